// The request records of the journal, transaction and period routes. The bookkeeping records a
// body carries (Transaction, Journal) are described once in http/shared_records.hpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "decode/record.hpp"

namespace journal {

// POST /book: `force` confirms a booking after a duplicate warning.
struct BookQuery {
  // Off unless the client asks for it, so a request without the key goes through the duplicate
  // search.
  bool force = false;
};
// Pairs the key a client sends with the member it fills. The Tag argument selects the overload for
// the record type, so a new field needs both a member and an entry in the description.
constexpr auto describe(decode::Tag<BookQuery>) {
  using R = BookQuery;
  return decode::record<R>("BookQuery", decode::defaulted("force", &R::force));
}

// Everything is optional here; get_transactions supplies the paging defaults, page 1 and 50 per
// page, and cuts per_page to kTransactionsPerPageMax.
struct TransactionListQuery {
  std::optional<std::string> company_id;
  std::optional<std::string> journal_id;
  std::optional<std::int32_t> fiscal_year;
  std::optional<std::uint8_t> period_number;
  std::optional<std::string> search;
  std::optional<std::uint32_t> page;
  std::optional<std::uint32_t> per_page;
  std::optional<std::string> sort_by;
  std::optional<std::string> sort_dir;
};
constexpr auto describe(decode::Tag<TransactionListQuery>) {
  using R = TransactionListQuery;
  return decode::record<R>(
      "TransactionListQuery", decode::optional("company_id", &R::company_id),
      decode::optional("journal_id", &R::journal_id), decode::optional("fiscal_year", &R::fiscal_year),
      decode::optional("period_number", &R::period_number), decode::optional("search", &R::search),
      decode::optional("page", &R::page), decode::optional("per_page", &R::per_page),
      decode::optional("sort_by", &R::sort_by), decode::optional("sort_dir", &R::sort_dir));
}

// Listing and creating the periods of a year.
struct PeriodsQuery {
  std::optional<std::string> company_id;
  // Left empty when the client names no year; the period handlers then use kDefaultYear.
  std::optional<std::int32_t> year;
  std::optional<std::uint8_t> period;
};
constexpr auto describe(decode::Tag<PeriodsQuery>) {
  using R = PeriodsQuery;
  return decode::record<R>("PeriodsQuery", decode::optional("company_id", &R::company_id),
                           decode::optional("year", &R::year), decode::optional("period", &R::period));
}

// Closing cannot be undone, so the period to close is always named in full: a bare POST must
// never close some default period.
struct PeriodCloseQuery {
  std::optional<std::string> company_id;
  // The zeros here and below are only initial values, not defaults for a client to rely on: both
  // fields are described as required.
  std::int32_t year = 0;
  std::uint8_t period = 0;
};
constexpr auto describe(decode::Tag<PeriodCloseQuery>) {
  using R = PeriodCloseQuery;
  return decode::record<R>("PeriodsQuery", decode::optional("company_id", &R::company_id),
                           decode::required("year", &R::year), decode::required("period", &R::period));
}

// The id names the booking to reverse. The company passes through http::admit before it is used,
// and the reason is handed to reverse_entry as decoded.
struct ReverseBody {
  std::optional<std::string> company_id;
  std::int64_t id = 0;
  std::optional<std::string> reason;
};
constexpr auto describe(decode::Tag<ReverseBody>) {
  using R = ReverseBody;
  return decode::record<R>("ReverseBody", decode::optional("company_id", &R::company_id),
                           decode::required("id", &R::id), decode::defaulted("reason", &R::reason));
}

// Decoding takes any text as status; post_transaction_review checks it against the accepted words
// before writing.
struct ReviewBody {
  std::optional<std::string> company_id;
  std::int64_t id = 0;
  std::string status;
  std::optional<std::string> note;
};
constexpr auto describe(decode::Tag<ReviewBody>) {
  using R = ReviewBody;
  return decode::record<R>("ReviewBody", decode::optional("company_id", &R::company_id),
                           decode::required("id", &R::id), decode::required("status", &R::status),
                           decode::optional("note", &R::note));
}

// One action and one note for all the ids. Decoding does not limit the list or the action:
// post_transactions_bulk refuses an empty list, more than kBulkIdsMax ids and unknown actions. The
// note is used for review marks and ignored by a delete.
struct BulkBody {
  std::optional<std::string> company_id;
  std::vector<std::int64_t> ids;
  std::string action;
  std::optional<std::string> note;
};
constexpr auto describe(decode::Tag<BulkBody>) {
  using R = BulkBody;
  return decode::record<R>("BulkBody", decode::optional("company_id", &R::company_id),
                           decode::required("ids", &R::ids), decode::required("action", &R::action),
                           decode::optional("note", &R::note));
}

}  // namespace journal
