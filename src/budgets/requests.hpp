// The request records of the budget area: the bodies of its writes and the queries of its reads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "decode/record.hpp"

namespace budgets {

// One cell to set. The record only carries the values: the range of the month and the form of the
// amount are checked by post_budget.
struct UpsertBody {
  std::optional<std::string> company_id;
  std::int32_t fiscal_year = 0;
  std::string account_id;
  std::uint8_t month = 0;
  // Kept as text, since the table stores it as sent; a numeric type here could lose digits or
  // trailing zeros.
  std::string amount;
  // Written along with the amount, so saving a cell without a note also replaces the note it had.
  std::optional<std::string> note;
};
// Ties the names in the request to the members. A member added to the struct needs an entry here
// as well, or no request can fill it; the same holds for the other describe functions below.
constexpr auto describe(decode::Tag<UpsertBody>) {
  using R = UpsertBody;
  return decode::record<R>("UpsertBody", decode::optional("company_id", &R::company_id),
                           decode::required("fiscal_year", &R::fiscal_year),
                           decode::required("account_id", &R::account_id), decode::required("month", &R::month),
                           decode::required("amount", &R::amount), decode::defaulted("note", &R::note));
}

// One cell of a bulk write; company and year come from the enclosing BulkBody.
struct BulkItem {
  std::string account_id;
  // A month outside 1 to 12 makes the handler skip the item without refusing the others.
  std::uint8_t month = 0;
  std::string amount;  // empty or blank clears the cell
  std::optional<std::string> note;
};
constexpr auto describe(decode::Tag<BulkItem>) {
  using R = BulkItem;
  return decode::record<R>("BulkItem", decode::required("account_id", &R::account_id),
                           decode::required("month", &R::month), decode::required("amount", &R::amount),
                           decode::defaulted("note", &R::note));
}

// The single fiscal_year applies to all items, so changing two years takes two requests.
struct BulkBody {
  std::optional<std::string> company_id;
  std::int32_t fiscal_year = 0;
  std::vector<BulkItem> items;
};
constexpr auto describe(decode::Tag<BulkBody>) {
  using R = BulkBody;
  return decode::record<R>("BulkBody", decode::optional("company_id", &R::company_id),
                           decode::required("fiscal_year", &R::fiscal_year), decode::required("items", &R::items));
}

// The two years must differ; the handler refuses the copy otherwise.
struct CopyFromBody {
  std::optional<std::string> company_id;
  std::int32_t source_year = 0;
  std::int32_t target_year = 0;
  std::optional<std::string> multiplier;  // decimal text; absent, null or blank means 1
  // True empties the target year first; false keeps its existing cells and fills the gaps.
  bool overwrite = false;
};
constexpr auto describe(decode::Tag<CopyFromBody>) {
  using R = CopyFromBody;
  return decode::record<R>("CopyFromBody", decode::optional("company_id", &R::company_id),
                           decode::required("source_year", &R::source_year),
                           decode::required("target_year", &R::target_year),
                           decode::defaulted("multiplier", &R::multiplier),
                           decode::defaulted("overwrite", &R::overwrite));
}

// Used for both preview and sending; with dry_run set, the recipient in to is neither checked nor
// used.
struct AlertParams {
  std::optional<std::string> company_id;
  std::int32_t year = 0;
  std::optional<std::uint8_t> through_month;  // absent: the current UTC month
  std::optional<std::string> to;              // absent: the company's notification_email
  bool dry_run = false;
};
constexpr auto describe(decode::Tag<AlertParams>) {
  using R = AlertParams;
  return decode::record<R>("AlertParams", decode::optional("company_id", &R::company_id),
                           decode::required("year", &R::year), decode::defaulted("through_month", &R::through_month),
                           decode::defaulted("to", &R::to), decode::defaulted("dry_run", &R::dry_run));
}

// Account, year and month together point at one cell of the company's grid.
struct BudgetDeleteQuery {
  std::optional<std::string> company_id;
  std::int32_t fiscal_year = 0;
  std::string account_id;
  std::uint8_t month = 0;
};
constexpr auto describe(decode::Tag<BudgetDeleteQuery>) {
  using R = BudgetDeleteQuery;
  return decode::record<R>("BudgetDeleteQuery", decode::optional("company_id", &R::company_id),
                           decode::required("fiscal_year", &R::fiscal_year),
                           decode::required("account_id", &R::account_id), decode::required("month", &R::month));
}

// Without account_id the variance covers the accounts that have a budget or bookings in the year.
struct BudgetVarianceQuery {
  std::optional<std::string> company_id;
  std::int32_t year = 0;
  std::optional<std::string> account_id;
};
constexpr auto describe(decode::Tag<BudgetVarianceQuery>) {
  using R = BudgetVarianceQuery;
  return decode::record<R>("BudgetVarianceQuery", decode::optional("company_id", &R::company_id),
                           decode::required("year", &R::year), decode::optional("account_id", &R::account_id));
}

}  // namespace budgets
