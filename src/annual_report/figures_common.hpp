// What the report figures share inside this area: amount texts, the strict date and year
// checks, the read transaction, and the pieces the document is assembled from.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "annual_report/report.hpp"
#include "annual_report/rules.hpp"
#include "core/date.hpp"
#include "core/decimal.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "storage/db.hpp"

namespace annual_report {

// Rounded half to even to at most two decimals, the scale the rounded value carries, "-" only
// before a non-zero value.
std::string amount_text(const core::Decimal& amount);
core::Json amount_json(const core::Decimal& amount);
// Stored decimal text, or 0 when it is not a decimal.
core::Decimal decimal_or_zero(std::string_view text);
// An amount text of a document read back: 0 when missing, not a string or not a decimal.
core::Decimal amount_of(const core::Json* value);

// Exactly "YYYY-MM-DD" naming a real day; anything else is Validation "Invalid date: {text}".
core::Result<core::Date> parse_date_field(std::string_view text);
std::optional<core::Date> parse_date_strict(std::string_view text);

// Years the books can hold: 1 to 9999. Validation "Invalid year: {year}" otherwise.
core::Result<void> check_year(std::int32_t year);
bool is_bookable_year(std::int32_t year);

// A read transaction on one connection: every statement inside sees the same state of the books.
// Ended with COMMIT when fn succeeds, rolled back otherwise.
template <class F>
auto read_consistently(storage::Connection& c, F&& fn) -> decltype(fn()) {
  TRY(c.exec("BEGIN"));
  auto result = fn();
  if (result) {
    if (auto done = c.exec("COMMIT"); !done) {
      (void)c.exec("ROLLBACK");
      return core::fail(done.error());
    }
  } else {
    (void)c.exec("ROLLBACK");
  }
  return result;
}

// ---- section groups -----------------------------------------------------------------------------

struct AccountLine {
  std::string account_id;
  std::string description;
  std::optional<std::string> sub_label;
  core::Decimal current;   // rounded to cents, as shown
  core::Decimal previous;
};

struct SectionEntry {
  std::int64_t id = 0;
  std::string label;
  bool show_detail = false;
  bool calculated = false;
  core::Decimal current_total;  // rounded, as shown
  core::Decimal previous_total;
  std::vector<AccountLine> accounts;
  bool received_result = false;
};

struct SectionGroup {
  std::string parent;
  std::vector<SectionEntry> sections;
  core::Decimal total_current;  // rounded, as shown
  core::Decimal total_previous;
  core::Decimal exact_current;  // unrounded sums of the balances
  core::Decimal exact_previous;
};

// Debit minus credit of every placed account of the company in the fiscal year and the year
// before, from one pass over the two years' posted lines (an account without lines is absent).
struct YearPair {
  core::Decimal current;
  core::Decimal previous;
};
using PlacedBalances = std::unordered_map<std::string, YearPair>;
core::Result<PlacedBalances> placed_account_balances(storage::Connection& c, std::string_view company_id,
                                                     std::int32_t fiscal_year);

// Every section of `parent` with its accounts' balances in both years (debit minus credit,
// negated when `negate`), section sums and group sums exact, shown rounded. A mapped account that
// is not in the ledger is NotFound "LedgerAccount".
core::Result<SectionGroup> load_section_group(storage::Connection& c, std::string_view company_id,
                                              std::string_view parent, const PlacedBalances& balances,
                                              bool negate);
// The sums of both fail rather than drop a term when a total would leave the decimal range.
core::Result<void> strip_result_accounts(SectionGroup& group, const std::vector<ExclusionMatchRule>& rules);
// Adds each year's result to every section labelled "Eigen vermogen" (ASCII case ignored).
core::Result<void> apply_result_destination(SectionGroup& group, const core::Decimal& result_current,
                                            const core::Decimal& result_previous);
core::Json section_group_json(const SectionGroup& group);

// ---- partners and fixed assets ------------------------------------------------------------------

std::vector<std::string> present_account_ids(const std::optional<std::string>& capital_account_id,
                                             const std::optional<std::string>& current_account_id);

// The partners' capital of the report, with `result` shared out by each partner's share.
core::Result<core::Json> build_partner_capital(storage::Connection& c, std::string_view company_id,
                                               std::int32_t fiscal_year, const core::Decimal& result);

core::Result<core::Json> build_fixed_asset_schedule(storage::Connection& c, std::string_view company_id,
                                                    std::int32_t fiscal_year);

}  // namespace annual_report
