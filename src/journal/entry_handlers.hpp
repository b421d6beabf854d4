// Handlers of the faster roads into the journal, mounted by the journal and transaction routers.
#pragma once

#include "core/decimal.hpp"
#include "core/result.hpp"
#include "http/app_state.hpp"
#include "http/message.hpp"

namespace journal {

core::Result<http::Response> post_transaction_quick_book(const http::AppState& state, http::Request& request);
core::Result<http::Response> post_journal_book_batch(const http::AppState& state, http::Request& request);
core::Result<http::Response> post_journal_import_entries(const http::AppState& state, http::Request& request);
core::Result<http::Response> get_transaction_pdf(const http::AppState& state, http::Request& request);
core::Result<http::Response> post_journal_parse_saldibalans(const http::AppState& state, http::Request& request);

// The VAT held in a gross amount at a whole percentage: gross × rate ÷ (100 + rate), rounded to
// cents with halves to the even cent (never padded: 121 at 21 gives 21). Nullopt when the
// arithmetic leaves the decimal range.
std::optional<core::Decimal> vat_in_gross(const core::Decimal& gross, std::uint32_t rate_percent);

struct VatSplit {
  core::Decimal vat;
  core::Decimal net;
};
// Quick booking's split: rate 0 leaves the gross as the net; otherwise the VAT takes the rounding
// and the net, gross less VAT, is rounded to cents too.
std::optional<VatSplit> split_vat_inclusive(const core::Decimal& gross, std::uint32_t rate_percent);

}  // namespace journal
