// The year's depreciation of every asset in the register: as a schedule to look at, and booked as
// one memorial entry per company and year.
#include <fmt/format.h>

#include "annual_report/figures_common.hpp"
#include "annual_report/figures_handlers.hpp"
#include "annual_report/figures_booking.hpp"
#include "approvals/notify.hpp"
#include "approvals/requester.hpp"
#include "annual_report/frame.hpp"
#include "decode/query.hpp"
#include "decode/query_records.hpp"
#include "domain/setting_accounts.hpp"
#include "http/company.hpp"
#include "storage/repositories.hpp"
#include "storage/settings.hpp"
#include "http/admit.hpp"

namespace annual_report {

using core::Decimal;
using core::DomainError;
using core::Json;
using core::Result;
using http::Request;
using http::Response;

namespace {

struct AssetRow {
  std::string id;
  std::string description;
  std::optional<std::string> category;
  std::string purchase_date;
  Decimal price;
  Decimal residual;
  std::string method;
  std::int64_t years = 0;
  std::optional<std::string> expense_account_id;
  std::optional<std::string> accumulated_account_id;
  DepreciationFigures figures;
};

// Every asset of the company with its figures for the year. One stored date that is not
// "YYYY-MM-DD" fails the whole request: a schedule or entry that silently left it out would be
// wrong.
Result<std::vector<AssetRow>> assets_with_figures(storage::Connection& c, std::string_view company_id,
                                                  std::int32_t year, std::string_view order) {
  auto rows = TRY(c.prepare(fmt::format(
      "SELECT id, description, category, purchase_date, purchase_price, depreciation_method, depreciation_years, "
      "disposed_date, residual_value, expense_account_id, accumulated_depreciation_account_id "
      "FROM fixed_assets WHERE company_id = ?1 ORDER BY {}",
      order)));
  rows.bind(1, company_id);
  std::vector<AssetRow> assets;
  while (TRY(rows.step())) {
    AssetRow asset;
    asset.id = rows.text_at(0);
    asset.description = rows.text_at(1);
    asset.category = rows.optional_text("category");
    asset.purchase_date = rows.text_at(3);
    const core::Date purchase = TRY(parse_date_field(asset.purchase_date));
    std::optional<core::Date> disposal;
    if (!rows.is_null_at(7) && !rows.text_at(7).empty()) disposal = TRY(parse_date_field(rows.text_at(7)));
    asset.price = decimal_or_zero(rows.text_at(4));
    asset.residual = decimal_or_zero(rows.text_at(8));
    asset.method = rows.text_at(5);
    asset.years = rows.int64_at(6);
    asset.expense_account_id = rows.optional_text("expense_account_id");
    asset.accumulated_account_id = rows.optional_text("accumulated_depreciation_account_id");
    asset.figures =
        TRY(compute_depreciation(asset.price, asset.residual, purchase, disposal, asset.method, asset.years, year));
    assets.push_back(std::move(asset));
  }
  return assets;
}

}  // namespace

HandlerResult post_annual_report_calculate_depreciation(const http::AppState& state, Request& request) {
  auto query = decode::decode_query<decode::RequiredYearQuery>(request.query);
  if (!query) return http::rejection_response(query.error());
  TRY(check_year(query->year));
  const std::string company = http::target_company(request);
  const auto assets = TRY(state.pool->with_connection([&](storage::Connection& c) {
    return assets_with_figures(c, company, query->year, "purchase_date, description");
  }));
  core::DecimalSum depreciation, accumulated, book_value;
  Json schedule = Json::array();
  for (const AssetRow& asset : assets) {
    depreciation.add(asset.figures.depreciation_this_year);
    accumulated.add(asset.figures.accumulated_depreciation);
    book_value.add(asset.figures.book_value_end_of_year);
    schedule.push(Json::object({{"asset_id", asset.id},
                                {"description", asset.description},
                                {"category", asset.category},
                                {"purchase_date", asset.purchase_date},
                                {"purchase_price", asset.price.to_string()},
                                {"residual_value", asset.residual.to_string()},
                                {"depreciation_method", asset.method},
                                {"depreciation_years", asset.years},
                                {"depreciation_this_year", asset.figures.depreciation_this_year.to_string()},
                                {"accumulated_depreciation", asset.figures.accumulated_depreciation.to_string()},
                                {"book_value_end_of_year", asset.figures.book_value_end_of_year.to_string()},
                                {"months_in_year", asset.figures.months_in_year},
                                {"fully_depreciated", asset.figures.fully_depreciated}}));
  }
  return Response::json(Json::object({{"year", query->year},
                                      {"company_id", company},
                                      {"total_depreciation", TRY(depreciation.result()).to_string()},
                                      {"total_accumulated", TRY(accumulated.result()).to_string()},
                                      {"total_book_value", TRY(book_value.result()).to_string()},
                                      {"asset_count", static_cast<std::int64_t>(assets.size())},
                                      {"schedule", std::move(schedule)}}));
}

HandlerResult post_annual_report_post_depreciation(const http::AppState& state, Request& request) {
  auto query = decode::decode_query<decode::RequiredYearQuery>(request.query);
  if (!query) return http::rejection_response(query.error());
  const std::int32_t year = query->year;
  if (!is_bookable_year(year)) {
    return core::fail(DomainError::validation(fmt::format("error.invalid_date|year={}&month=12&day=31", year)));
  }
  const std::string company = http::target_company(request);
  const std::string memo_journal = storage::get_setting(*state.pool, company, "memo_journal", "MEMO");
  const std::string expense_default =
      storage::get_setting(*state.pool, company, "depreciation_expense_account", "44400");
  const std::string accumulated_default =
      storage::get_setting(*state.pool, company, "depreciation_accumulated_account", "00400");
  const std::string description = fmt::format("Afschrijving {}", year);
  const core::Date entry_date = *core::Date::from_ymd(year, 12, 31);

  struct Outcome {
    std::optional<std::int64_t> existing;
    std::optional<approvals::RuledBooking> booked;
    Decimal total;
    std::int64_t asset_count = 0;
  };
  std::vector<approvals::ApprovalNotice> notices;
  // The once-per-year test, the figures and the insert share one write transaction, so two
  // requests at the same moment book the year once.
  const Outcome outcome = TRY(state.pool->transaction([&](storage::Connection& c) -> Result<Outcome> {
    Outcome result;
    result.existing = TRY(c.query_int(
        "SELECT id FROM transactions WHERE company_id = ?1 AND fiscal_year = ?2 AND journal_id = ?3 "
        "AND description LIKE ?4 LIMIT 1",
        company, year, memo_journal, description + "%"));
    if (result.existing) return result;
    const auto assets = TRY(assets_with_figures(c, company, year, "purchase_date, id"));
    storage::Transaction entry;
    entry.company_id = company;
    entry.journal_id = memo_journal;
    entry.description = description + " - vaste activa";
    entry.period_number = 12;
    entry.fiscal_year = year;
    entry.date = entry_date;
    core::DecimalSum total;
    for (const AssetRow& asset : assets) {
      const Decimal& amount = asset.figures.depreciation_this_year;
      if (!amount.is_positive()) continue;
      const std::string text = fmt::format("{} ({})", asset.description, asset.id);
      storage::TransactionLine debit;
      debit.line_nr = static_cast<std::int64_t>(entry.lines.size()) + 1;
      debit.account_id = asset.expense_account_id.value_or(expense_default);
      debit.effective_date = entry_date;
      debit.description = text;
      debit.amount = amount;
      debit.debit_credit = storage::DebitCredit::Debit;
      storage::TransactionLine credit = debit;
      credit.line_nr = debit.line_nr + 1;
      credit.account_id = asset.accumulated_account_id.value_or(accumulated_default);
      credit.debit_credit = storage::DebitCredit::Credit;
      entry.lines.push_back(std::move(debit));
      entry.lines.push_back(std::move(credit));
      total.add(amount);
      ++result.asset_count;
    }
    if (entry.lines.empty()) return result;
    result.total = TRY(total.result());
    // An asset's own accounts were asked for when it was saved; the defaults come from settings.
    const domain::SettingAccount defaults[] = {{"depreciation_expense_account", expense_default},
                                               {"depreciation_accumulated_account", accumulated_default}};
    TRY(domain::require_setting_accounts(c, entry, defaults));
    // The memo journal of the settings, made when the company has none of that id, as the stock
    // correction makes its own.
    TRY(storage::ensure_journal(c, {company, memo_journal, "Memoriaal", storage::JournalType::Memorial}));
    result.booked = TRY(book_entry(c, entry, approvals::requester_of(request), notices));
    return result;
  }));
  approvals::send_approval_notices(*state.pool, notices);

  if (outcome.existing) {
    return Response::json(Json::object({{"status", "already_posted"},
                                        {"transaction_id", *outcome.existing},
                                        {"year", year},
                                        {"message", "Afschrijvings-boeking voor dit jaar bestaat al."}}));
  }
  if (!outcome.booked) {
    return Response::json(Json::object({{"status", "no_depreciation"},
                                        {"year", year},
                                        {"message", "Geen activa met afschrijving in dit jaar."}}));
  }
  return Response::json(Json::object({{"status", "posted"},
                                      {"transaction_id", outcome.booked->id},
                                      {"year", year},
                                      {"total_depreciation", outcome.total.to_string()},
                                      {"asset_count", outcome.asset_count},
                                      {"journal_id", memo_journal},
                                      {"approval", approvals::to_json(outcome.booked->approval)}}));
}

}  // namespace annual_report
