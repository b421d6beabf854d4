// The annual report of one fiscal year beside the year before: as a JSON document and as an A4
// PDF, with what feeds it (section groups, partners' capital, the fixed-asset schedule). Public
// so that other areas (the accountant's bulk export) print the very same document.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/date.hpp"
#include "core/decimal.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "storage/db.hpp"

namespace annual_report {

// The document: company header, balance with its check, profit and loss with the three results,
// texts, partners' capital and the fixed-asset schedule. All reads run inside one read
// transaction, so every figure comes from the same moment of the books.
core::Result<core::Json> build_annual_report_data(storage::Pool& pool, std::string_view company_id,
                                                  std::int32_t fiscal_year, bool post_result_destination,
                                                  bool exclude_result_accounts);

struct AnnualReportPdf {
  std::string file_name;  // "jaarrekening-{year}-{company}.pdf", the company id unchanged
  std::string bytes;
};
core::Result<AnnualReportPdf> build_annual_report_pdf(storage::Pool& pool, std::string_view company_id,
                                                      std::int32_t fiscal_year, bool post_result_destination,
                                                      bool exclude_result_accounts);

// The PDF's amount text: "-" for any zero, else two decimals cut (not rounded), "." between
// thousands, "," before the decimals, a negative amount in parentheses.
std::string format_report_amount(const core::Decimal& amount);

// ---- depreciation ------------------------------------------------------------------------------

struct DepreciationFigures {
  core::Decimal depreciation_this_year;
  core::Decimal accumulated_depreciation;
  core::Decimal book_value_end_of_year;
  std::int64_t months_in_year = 0;
  bool fully_depreciated = false;
};

// Straight-line depreciation by whole months (the purchase and the disposal month count in
// full): annual = (price - residual) / years rounded to cents, monthly = annual / 12 rounded to
// four places, each year's amount rounded to cents and capped at what is left to depreciate.
core::Result<DepreciationFigures> compute_depreciation(const core::Decimal& purchase_price,
                                                       const core::Decimal& residual_value,
                                                       const core::Date& purchase_date,
                                                       const std::optional<core::Date>& disposal_date,
                                                       std::string_view depreciation_method,
                                                       std::int64_t depreciation_years, std::int32_t fiscal_year);

// ---- partners' capital --------------------------------------------------------------------------

struct AccountYearTotals {
  core::Decimal opening_balance;   // credit minus debit of the opening lines
  core::Decimal year_debit_total;  // debit of the other lines
  core::Decimal year_credit_total;
};

// Which bookings a measure counts: the posted ones, or those and the ones a hard approval rule
// holds back while a request of it is pending (approvals/held.hpp), which a correction measures
// so that its repeat does not book again what awaits approval.
enum class Counted { Posted, PostedAndAwaitingApproval };

// The posted lines (or as `counted` says) of one fiscal year on the accounts (at least one). A
// line is an opening line when its booking lies in period 0 or in a journal of type "Opening".
core::Result<AccountYearTotals> fetch_account_lines(storage::Connection& c, std::string_view company_id,
                                                    std::int32_t fiscal_year,
                                                    const std::vector<std::string>& account_ids,
                                                    Counted counted = Counted::Posted);

}  // namespace annual_report
