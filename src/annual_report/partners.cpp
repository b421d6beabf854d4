// Partners' yearly profit shares, and how each partner's capital moved over a fiscal year: the
// overview on screen and the partners' capital of the annual report.
#include <fmt/format.h>

#include <unordered_map>

#include "annual_report/figures_common.hpp"
#include "annual_report/figures_handlers.hpp"
#include "annual_report/frame.hpp"
#include "annual_report/requests.hpp"
#include "approvals/held.hpp"
#include "decode/body.hpp"
#include "decode/query.hpp"
#include "decode/query_records.hpp"
#include "http/company.hpp"
#include "reports/totals.hpp"
#include "http/admit.hpp"

namespace annual_report {

using core::Decimal;
using core::DomainError;
using core::Json;
using core::Result;
using http::Request;
using http::Response;

Result<AccountYearTotals> fetch_account_lines(storage::Connection& c, std::string_view company_id,
                                              std::int32_t fiscal_year, const std::vector<std::string>& account_ids,
                                              Counted counted) {
  // A partner has at most two accounts; the numbered parameters are built from that count only.
  std::string placeholders;
  for (std::size_t i = 0; i < account_ids.size(); ++i) {
    if (i > 0) placeholders += ", ";
    placeholders += fmt::format("?{}", i + 3);
  }
  auto lines = TRY(c.prepare(fmt::format(
      "SELECT tl.debit_credit, COALESCE(tl.base_amount, tl.amount) AS amount, t.period_number, j.journal_type "
      "FROM transaction_lines tl JOIN transactions t ON tl.company_id = t.company_id AND tl.transaction_id = t.id "
      "LEFT JOIN journals j ON tl.company_id = j.company_id AND t.journal_id = j.id "
      "WHERE tl.company_id = ?1 AND t.fiscal_year = ?2 AND {} AND tl.account_id IN ({})",
      counted == Counted::Posted ? std::string_view("t.is_posted = 1") : approvals::kPostedOrAwaitingApproval,
      placeholders)));
  lines.bind_all(company_id, fiscal_year);
  for (std::size_t i = 0; i < account_ids.size(); ++i) lines.bind(static_cast<int>(i + 3), account_ids[i]);
  reports::DebitCreditSum opening;
  reports::DebitCreditSum year;
  while (TRY(lines.step())) {
    const bool is_opening = lines.int64_at(2) == 0 || (!lines.is_null_at(3) && lines.text_at(3) == "Opening");
    (is_opening ? opening : year).add(lines.text_at(0), lines.text_at(1));
  }
  const auto opening_sums = TRY(opening.result());
  const auto year_sums = TRY(year.result());
  return AccountYearTotals{TRY(opening_sums.credit.sub(opening_sums.debit)), year_sums.debit, year_sums.credit};
}

namespace {

struct YearOverride {
  Decimal share_pct;
  Decimal fixed_interest_amount;
};

Result<std::unordered_map<std::string, YearOverride>> year_overrides(storage::Connection& c,
                                                                     std::string_view company_id,
                                                                     std::int32_t fiscal_year) {
  auto rows = TRY(c.prepare(
      "SELECT stakeholder_id, share_pct, fixed_interest_amount FROM partner_profit_shares "
      "WHERE company_id = ?1 AND fiscal_year = ?2"));
  rows.bind_all(company_id, fiscal_year);
  std::unordered_map<std::string, YearOverride> overrides;
  while (TRY(rows.step())) {
    overrides[rows.text_at(0)] = {decimal_or_zero(rows.text_at(1)), decimal_or_zero(rows.text_at(2))};
  }
  return overrides;
}

struct Partner {
  std::string id;
  std::string name;
  std::string role;
  std::string share_pct;
  std::optional<std::string> capital_account_id;
  std::optional<std::string> current_account_id;
  std::optional<std::string> interest_rate_pct;
};

Result<std::vector<Partner>> read_partners(storage::Connection& c, std::string_view company_id) {
  auto rows = TRY(c.prepare(
      "SELECT id, name, role, share_pct, capital_account_id, current_account_id, interest_rate_pct "
      "FROM stakeholders WHERE company_id = ?1 ORDER BY sort_order, name"));
  rows.bind(1, company_id);
  std::vector<Partner> partners;
  while (TRY(rows.step())) {
    partners.push_back({rows.text_at(0), rows.text_at(1), rows.text_at(2), rows.text_at(3),
                        rows.optional_text("capital_account_id"), rows.optional_text("current_account_id"),
                        rows.optional_text("interest_rate_pct")});
  }
  return partners;
}

Decimal effective_share(const Partner& partner, const std::unordered_map<std::string, YearOverride>& overrides) {
  if (auto found = overrides.find(partner.id); found != overrides.end()) return found->second.share_pct;
  return decimal_or_zero(partner.share_pct);
}

// The year's result from the profit-and-loss lines, opening entries left out: credit minus debit,
// so a profit is positive.
Result<Decimal> net_result(storage::Connection& c, std::string_view company_id, std::int32_t fiscal_year) {
  auto lines = TRY(c.prepare(
      "SELECT tl.debit_credit, COALESCE(tl.base_amount, tl.amount) AS amount FROM transaction_lines tl "
      "JOIN transactions t ON tl.company_id = t.company_id AND tl.transaction_id = t.id "
      "JOIN ledger_accounts la ON tl.company_id = la.company_id AND tl.account_id = la.id "
      "LEFT JOIN journals j ON tl.company_id = j.company_id AND t.journal_id = j.id "
      "WHERE tl.company_id = ?1 AND t.fiscal_year = ?2 AND t.is_posted = 1 AND la.account_type = 'ProfitLoss' "
      "AND t.period_number <> 0 AND (j.journal_type IS NULL OR j.journal_type <> 'Opening')"));
  lines.bind_all(company_id, fiscal_year);
  reports::DebitCreditSum sum;
  while (TRY(lines.step())) sum.add(lines.text_at(0), lines.text_at(1));
  const auto totals = TRY(sum.result());
  return totals.credit.sub(totals.debit);
}

Result<Decimal> percent_of(const Decimal& amount, const Decimal& pct) {
  return TRY(amount.mul(pct)).div(Decimal::from_int(100));
}

}  // namespace

Result<Json> build_partner_capital(storage::Connection& c, std::string_view company_id, std::int32_t fiscal_year,
                                   const Decimal& result) {
  const auto partners = TRY(read_partners(c, company_id));
  const auto overrides = TRY(year_overrides(c, company_id, fiscal_year));
  Json entries = Json::array();
  for (const Partner& partner : partners) {
    const Decimal rate = partner.interest_rate_pct ? decimal_or_zero(*partner.interest_rate_pct) : Decimal{};
    const Decimal share = effective_share(partner, overrides);
    const auto accounts = present_account_ids(partner.capital_account_id, partner.current_account_id);
    AccountYearTotals totals;
    if (!accounts.empty()) totals = TRY(fetch_account_lines(c, company_id, fiscal_year, accounts));
    Decimal interest;
    if (auto found = overrides.find(partner.id); found != overrides.end()) {
      interest = found->second.fixed_interest_amount;
    } else {
      interest = TRY(percent_of(totals.opening_balance, rate)).round_dp(2);
    }
    const Decimal share_of_result = TRY(percent_of(result, share)).round_dp(2);
    const Decimal closing = TRY(TRY(TRY(TRY(totals.opening_balance.add(totals.year_credit_total))
                                            .sub(totals.year_debit_total))
                                        .add(interest))
                                    .add(share_of_result));
    entries.push(Json::object(
        {{"id", partner.id},
         {"name", partner.name},
         {"role", partner.role},
         {"share_pct", share.to_string()},
         {"capital_account_id", partner.capital_account_id},
         {"current_account_id", partner.current_account_id},
         {"interest_rate_pct", partner.interest_rate_pct.value_or("0")},
         {"capital_mutation", Json::object({{"opening_balance", amount_json(totals.opening_balance)},
                                            {"withdrawals", amount_json(totals.year_debit_total)},
                                            {"deposits", amount_json(totals.year_credit_total)},
                                            {"interest", amount_json(interest)},
                                            {"share_of_result", amount_json(share_of_result)},
                                            {"closing_balance", amount_json(closing)}})}}));
  }
  return entries;
}

HandlerResult get_annual_report_capital_mutations(const http::AppState& state, Request& request) {
  auto query = decode::decode_query<decode::RequiredFiscalYearQuery>(request.query);
  if (!query) return http::rejection_response(query.error());
  TRY(check_year(query->fiscal_year));
  const std::string company = http::target_company(request);
  const std::int32_t year = query->fiscal_year;

  auto reply = TRY(state.pool->with_connection([&](storage::Connection& c) -> Result<Json> {
    return read_consistently(c, [&]() -> Result<Json> {
      const Decimal net = TRY(net_result(c, company, year));
      const auto partners = TRY(read_partners(c, company));
      const auto overrides = TRY(year_overrides(c, company, year));
      Json entries = Json::array();
      for (const Partner& partner : partners) {
        const Decimal share = effective_share(partner, overrides);
        Decimal interest;
        if (auto found = overrides.find(partner.id); found != overrides.end()) {
          interest = found->second.fixed_interest_amount;
        }
        const auto accounts = present_account_ids(partner.capital_account_id, partner.current_account_id);
        if (accounts.empty()) {
          entries.push(Json::object({{"stakeholder_id", partner.id},
                                     {"name", partner.name},
                                     {"role", partner.role},
                                     {"share_pct", share.to_string()},
                                     {"error", "geen kapitaal- of rekening-courantrekening gekoppeld"}}));
          continue;
        }
        const auto totals = TRY(fetch_account_lines(c, company, year, accounts));
        const Decimal profit_share = TRY(percent_of(net, share));
        const Decimal closing = TRY(TRY(TRY(TRY(totals.opening_balance.add(totals.year_credit_total))
                                                .sub(totals.year_debit_total))
                                            .add(interest))
                                        .add(profit_share));
        Json ids = Json::array();
        for (const auto& id : accounts) ids.push(id);
        entries.push(Json::object({{"stakeholder_id", partner.id},
                                   {"name", partner.name},
                                   {"role", partner.role},
                                   {"share_pct", share.to_string()},
                                   {"account_ids", std::move(ids)},
                                   {"opening_balance", amount_json(totals.opening_balance)},
                                   {"withdrawals", amount_json(totals.year_debit_total)},
                                   {"contributions", amount_json(totals.year_credit_total)},
                                   {"interest_allowance", amount_json(interest)},
                                   {"profit_share_amount", amount_json(profit_share)},
                                   {"closing_balance", amount_json(closing)}}));
      }
      return Json::object({{"fiscal_year", year}, {"net_result", net.to_string()}, {"partners", std::move(entries)}});
    });
  }));
  return Response::json(reply);
}

// ---- profit shares ------------------------------------------------------------------------------

HandlerResult get_annual_report_profit_shares(const http::AppState& state, Request& request) {
  auto query = decode::decode_query<decode::FiscalYearQuery>(request.query);
  if (!query) return http::rejection_response(query.error());
  const std::string company = http::target_company(request);
  auto items = TRY(state.pool->with_connection([&](storage::Connection& c) -> Result<Json> {
    constexpr std::string_view kColumns =
        "SELECT id, stakeholder_id, fiscal_year, share_pct, fixed_interest_amount, notes FROM partner_profit_shares ";
    auto rows = TRY(c.prepare(query->fiscal_year
                                  ? std::string(kColumns) + "WHERE company_id = ?1 AND fiscal_year = ?2 "
                                                            "ORDER BY stakeholder_id"
                                  : std::string(kColumns) + "WHERE company_id = ?1 "
                                                            "ORDER BY fiscal_year DESC, stakeholder_id"));
    rows.bind(1, company);
    if (query->fiscal_year) rows.bind(2, *query->fiscal_year);
    Json list = Json::array();
    while (TRY(rows.step())) {
      Json item = Json::object({{"id", rows.int64_at(0)},
                                {"company_id", company},
                                {"stakeholder_id", rows.text_at(1)},
                                {"fiscal_year", rows.int64_at(2)},
                                {"share_pct", rows.text_at(3)},
                                {"fixed_interest_amount", rows.text_at(4)}});
      if (!rows.is_null_at(5)) item.set("notes", rows.text_at(5));
      list.push(std::move(item));
    }
    return list;
  }));
  return Response::json(Json::object({{"items", std::move(items)}}));
}

HandlerResult post_annual_report_profit_share(const http::AppState& state, Request& request) {
  auto body = decode::decode_body<ProfitShareRow>(request.header("content-type"), request.body);
  if (!body) return http::rejection_response(body.error());
  const std::string company = TRY(http::admit(state, request, body->company_id));
  TRY(check_year(body->fiscal_year));
  if (is_blank_text(body->stakeholder_id)) return core::fail(DomainError::validation("stakeholder_id is verplicht"));
  if (!parse_decimal_field(body->share_pct, "share_pct")) {
    return core::fail(DomainError::validation(fmt::format("share_pct '{}' is geen geldig getal", body->share_pct)));
  }
  const std::string& interest = body->fixed_interest_amount;
  if (!parse_decimal_field(interest, "fixed_interest_amount")) {
    return core::fail(
        DomainError::validation(fmt::format("fixed_interest_amount '{}' is geen geldig getal", interest)));
  }
  const std::int64_t id = TRY(state.pool->transaction([&](storage::Connection& c) -> Result<std::int64_t> {
    // The partner must be one of this company's: a foreign id would tie another company's
    // partner to this company's figures.
    auto owner = TRY(c.query_int("SELECT 1 FROM stakeholders WHERE id = ?1 AND company_id = ?2",
                                 body->stakeholder_id, company));
    if (!owner) return core::fail(DomainError::not_found("Stakeholder", body->stakeholder_id));
    auto saved = TRY(c.prepare(
        "INSERT INTO partner_profit_shares (company_id, stakeholder_id, fiscal_year, share_pct, "
        "fixed_interest_amount, notes, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, datetime('now')) "
        "ON CONFLICT(company_id, stakeholder_id, fiscal_year) DO UPDATE SET share_pct = excluded.share_pct, "
        "fixed_interest_amount = excluded.fixed_interest_amount, notes = excluded.notes, "
        "updated_at = datetime('now') RETURNING id"));
    saved.bind_all(company, body->stakeholder_id, body->fiscal_year, body->share_pct, interest, body->notes);
    if (!TRY(saved.step())) return core::fail(DomainError::storage("profit share upsert returned no row"));
    const std::int64_t row_id = saved.int64_at(0);
    TRY(saved.run());
    return row_id;
  }));
  return Response::json(Json::object({{"id", id}, {"status", "saved"}}));
}

HandlerResult delete_annual_report_profit_share(const http::AppState& state, Request& request) {
  auto query = decode::decode_query<decode::RequiredIdQuery>(request.query);
  if (!query) return http::rejection_response(query.error());
  const std::string company = http::target_company(request);
  const std::int64_t removed = TRY(state.pool->transaction([&](storage::Connection& c) -> Result<std::int64_t> {
    return c.execute("DELETE FROM partner_profit_shares WHERE id = ?1 AND company_id = ?2", query->id, company);
  }));
  if (removed == 0) return core::fail(DomainError::not_found("ProfitShare", std::to_string(query->id)));
  return Response::json(Json::object({{"status", "deleted"}}));
}

}  // namespace annual_report
