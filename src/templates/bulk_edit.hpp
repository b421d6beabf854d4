// The bulk edit of bookings: the selection a filter makes, its preview, and the four actions,
// each applied with its audit row in one write transaction.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "storage/db.hpp"
#include "templates/bulk_requests.hpp"

namespace templates {

struct BulkSampleLine {
  std::int64_t transaction_id = 0;
  std::string date;
  std::string journal_id;
  std::string description;
  std::string line_account_id;
  std::string line_amount;
  std::string debit_credit;
  std::int32_t fiscal_year = 0;
  std::int32_t period_number = 0;
  bool period_closed = false;
};

struct BulkSelection {
  std::int64_t tx_count = 0;
  std::int64_t line_count = 0;
  std::int64_t closed_count = 0;  // selected lines of bookings in a closed period
  std::vector<BulkSampleLine> sample;
};

// The lines a selection keeps: those on the filter's account, or, where a caller names its own,
// those on any of `accounts` (the VAT accounts of a code). An empty list selects nothing.
struct LineAccounts {
  std::optional<std::vector<std::string>> accounts;  // nullopt: the filter's account_id, if any
};

// Counts and the newest `sample_max` lines (newest booking first, its lines in line order).
// A booking counts as closed when the period it names or the period its date lies in is closed.
core::Result<BulkSelection> select_bulk_targets(storage::Connection& c, std::string_view company_id,
                                                const BulkFilter& filter, const LineAccounts& lines,
                                                std::int64_t sample_max);

// The to-pay and to-claim accounts of a VAT code of the company; Validation
// "error.bulk_edit.vat_code_missing|code=<id>" for a code the company does not have.
struct VatAccounts {
  std::optional<std::string> to_pay;
  std::optional<std::string> to_claim;
};
core::Result<VatAccounts> vat_code_accounts(storage::Connection& c, std::string_view company_id,
                                            std::string_view code_id);

// The preview's reply: counts, sample and the action's warning key.
core::Result<core::Json> preview_bulk_edit(storage::Pool& pool, std::string_view company_id, const BulkRequest& request);

// The most documents and decoded bytes one attachment apply writes.
inline constexpr std::int64_t kAttachmentDocumentsMax = 500;
inline constexpr std::int64_t kAttachmentBytesTotalMax = 512LL * 1024 * 1024;
inline constexpr std::size_t kAttachmentBytesMax = 26'214'400;

// The apply: the action and its audit row commit together or not at all. `user_id` is the
// session's user (the documents' uploader and the audit details), none for an API key.
core::Result<core::Json> apply_bulk_edit(storage::Pool& pool, std::string_view company_id,
                                         const std::optional<std::string>& user_id, const BulkRequest& request);

// Strict RFC 4648 Base64 (padding required, no white space, no stray bits), with the reason a
// text is refused: "Invalid symbol B, offset P.", "Invalid input length: N",
// "Invalid last symbol B, offset P." or "Invalid padding".
std::expected<std::string, std::string> decode_base64_strict(std::string_view text);

}  // namespace templates
