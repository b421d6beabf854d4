#include "currencies/revaluation.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <tuple>

#include "core/date.hpp"
#include "core/json.hpp"
#include "currencies/handlers.hpp"
#include "currencies/rates.hpp"
#include "currencies/requests.hpp"
#include "decode/query.hpp"
#include "domain/account_patterns.hpp"
#include "domain/journal_service.hpp"
#include "domain/setting_accounts.hpp"
#include "http/admit.hpp"
#include "http/company.hpp"
#include "reports/totals.hpp"
#include "storage/fiscal_periods.hpp"
#include "storage/repositories.hpp"
#include "storage/settings.hpp"

namespace currencies {

using core::Decimal;
using core::DomainError;
using core::Json;
using core::Result;
using http::Request;
using http::Response;

namespace {

using GroupKey = std::tuple<std::string, std::optional<std::string>, std::optional<std::string>, std::string>;

struct GroupSums {
  reports::DebitCreditSum foreign;
  reports::DebitCreditSum base;
};

const Decimal& open_threshold() {
  static const Decimal value = *Decimal::from_parts(5, 3);  // 0.005
  return value;
}
const Decimal& delta_threshold() {
  static const Decimal value = *Decimal::from_parts(1, 2);  // 0.01
  return value;
}

// The currency a revaluation line revalued, from its text "Koersverschil {currency} factuur {ref}".
std::optional<std::string> revalued_currency(std::string_view description) {
  constexpr std::string_view kHead = "Koersverschil ";
  if (!description.starts_with(kHead)) return std::nullopt;
  description.remove_prefix(kHead.size());
  const auto end = description.find(" factuur ");
  if (end == std::string_view::npos) return std::nullopt;
  return std::string(description.substr(0, end));
}

// The rate of the day into the base: direct, else 1 / the reverse rate at 8 places.
Result<std::optional<Decimal>> valuation_rate(storage::Connection& c, const std::string& currency,
                                              const std::string& base, std::string_view as_of) {
  if (auto direct = TRY(find_rate(c, currency, base, as_of))) return direct;
  auto reverse = TRY(find_rate(c, base, currency, as_of));
  if (!reverse) return std::optional<Decimal>();
  return std::optional<Decimal>(TRY(inverse_rate(*reverse, 8)));
}

Result<Decimal> rounded2(const Decimal& value) { return value.round_dp(2); }

}  // namespace

Result<std::vector<RevaluationLine>> compute_revaluation(storage::Connection& c, std::string_view company_id,
                                                         std::string_view as_of, std::int32_t year,
                                                         std::uint8_t period) {
  if (period < 1 || period > 12) {
    return core::fail(DomainError::validation(fmt::format("error.invalid_period|period={}", period)));
  }
  const std::string base = storage::get_setting(c, company_id, "base_currency", "EUR");
  const domain::DebtorCreditorAccounts accounts = TRY(domain::open_item_accounts(c, company_id));
  std::map<GroupKey, GroupSums> groups;

  auto lines = TRY(c.prepare(
      "SELECT tl.account_id, tl.relation_id, tl.invoice_ref, t.currency, tl.debit_credit, tl.amount, "
      "COALESCE(tl.base_amount, tl.amount) AS amount_base FROM transaction_lines tl "
      "JOIN transactions t ON t.company_id = tl.company_id AND t.id = tl.transaction_id "
      "JOIN ledger_accounts la ON la.company_id = tl.company_id AND la.id = tl.account_id "
      "WHERE tl.company_id = ?1 AND (la.id LIKE ?6 OR la.id LIKE ?7) AND tl.invoice_ref IS NOT NULL "
      "AND tl.invoice_ref <> '' AND t.currency <> ?2 AND ((t.fiscal_year < ?3) OR (t.fiscal_year = ?3 AND "
      "t.period_number <= ?4)) AND t.description NOT LIKE ?5"));
  lines.bind_all(company_id, base, year, period, std::string(kRevaluationPrefix) + "%", accounts.debtors.like(),
                 accounts.creditors.like());
  while (TRY(lines.step())) {
    auto& group = groups[{lines.text_at(0), lines.optional_text("relation_id"), lines.optional_text("invoice_ref"),
                          lines.text_at(3)}];
    group.foreign.add(lines.text_at(4), lines.text_at(5));
    group.base.add(lines.text_at(4), lines.text_at(6));
  }

  // Earlier revaluations up to the day: they moved the items' base value already.
  auto earlier = TRY(c.prepare(
      "SELECT tl.account_id, tl.relation_id, tl.invoice_ref, tl.description, tl.debit_credit, "
      "COALESCE(tl.base_amount, tl.amount) FROM transaction_lines tl "
      "JOIN transactions t ON t.company_id = tl.company_id AND t.id = tl.transaction_id "
      "WHERE tl.company_id = ?1 AND t.description LIKE ?2 AND t.date <= ?3 AND tl.invoice_ref IS NOT NULL "
      "AND tl.invoice_ref <> '' AND (tl.account_id LIKE ?4 OR tl.account_id LIKE ?5)"));
  earlier.bind_all(company_id, std::string(kRevaluationPrefix) + "%", as_of, accounts.debtors.like(),
                   accounts.creditors.like());
  while (TRY(earlier.step())) {
    auto currency = revalued_currency(earlier.text_at(3));
    if (!currency) continue;
    auto found = groups.find({earlier.text_at(0), earlier.optional_text("relation_id"),
                              earlier.optional_text("invoice_ref"), *currency});
    if (found != groups.end()) found->second.base.add(earlier.text_at(4), earlier.text_at(5));
  }

  std::vector<RevaluationLine> out;
  for (const auto& [key, sums] : groups) {
    const auto& [account, relation, invoice, currency] = key;
    Decimal open = TRY(TRY(sums.foreign.result()).balance());
    Decimal open_base = TRY(TRY(sums.base.result()).balance());
    // A payable's usual credit balance counts as a positive open amount.
    const bool payable = accounts.side_of(account) == domain::AccountSide::Creditors;
    if (payable) {
      open = open.negated();
      open_base = open_base.negated();
    }
    if (open.abs() < open_threshold()) continue;
    const auto rate = TRY(valuation_rate(c, currency, base, as_of));
    if (!rate) continue;
    RevaluationLine line{account, currency, relation, invoice, open, {}, {}, {}, payable};
    line.current_base = TRY(rounded2(TRY(open.mul(*rate))));
    line.historical_base = TRY(rounded2(open_base));
    line.delta = TRY(rounded2(TRY(line.current_base.sub(line.historical_base))));
    if (line.delta.abs() < delta_threshold()) continue;
    out.push_back(std::move(line));
  }
  return out;
}

namespace {

Json line_json(const RevaluationLine& line) {
  auto optional = [](const std::optional<std::string>& value) { return value ? Json(*value) : Json(); };
  return Json::object({{"account_id", line.account_id},
                       {"relation_id", optional(line.relation_id)},
                       {"invoice_ref", optional(line.invoice_ref)},
                       {"currency", line.currency},
                       {"original_amount", line.original_amount.to_string()},
                       {"historical_base", line.historical_base.to_string()},
                       {"current_base", line.current_base.to_string()},
                       {"delta", line.delta.to_string()}});
}

// The counter accounts the booking of `lines` takes from the settings: the gain account when a
// line gained, the loss account when one lost.
std::vector<domain::SettingAccount> counter_accounts(storage::Connection& c, std::string_view company,
                                                     const std::vector<RevaluationLine>& lines) {
  const bool gained = std::any_of(lines.begin(), lines.end(), [](const auto& l) { return l.delta.is_positive(); });
  const bool lost = std::any_of(lines.begin(), lines.end(), [](const auto& l) { return l.delta.is_negative(); });
  std::vector<domain::SettingAccount> accounts;
  if (gained) accounts.push_back({"fx_gain_account", storage::get_setting(c, company, "fx_gain_account", "80090")});
  if (lost) accounts.push_back({"fx_loss_account", storage::get_setting(c, company, "fx_loss_account", "40090")});
  return accounts;
}

// The last day of calendar month `period` of `year`, when the query names no day.
Result<std::string> as_of_text(const RevalueQuery& query) {
  if (query.as_of) return *query.as_of;
  if (query.period < 1 || query.period > 12) {
    return core::fail(DomainError::validation(fmt::format("error.invalid_period|period={}", query.period)));
  }
  const bool december = query.period == 12;
  auto first_next = core::Date::from_ymd(december ? query.year + 1 : query.year, december ? 1 : query.period + 1, 1);
  if (!first_next || query.year == INT32_MAX) {
    return core::fail(DomainError::validation(fmt::format("error.invalid_date|year={}&month={}&day=1", query.year,
                                                          query.period)));
  }
  return first_next->add_days(-1).to_string();
}

}  // namespace

Result<Response> get_revalue_preview(const http::AppState& state, Request& request) {
  auto query = decode::decode_query<RevalueQuery>(request.query);
  if (!query) return http::rejection_response(query.error());
  const std::string company = http::target_company(request);
  if (query->period < 1 || query->period > 12) {
    return core::fail(DomainError::validation(fmt::format("error.invalid_period|period={}", query->period)));
  }
  const std::string as_of = TRY(as_of_text(*query));
  std::vector<RevaluationLine> lines;
  std::vector<domain::SettingAccount> missing;
  TRY(state.pool->with_connection([&](storage::Connection& c) -> Result<void> {
    lines = TRY(compute_revaluation(c, company, as_of, query->year, query->period));
    // What the apply would refuse, said beforehand.
    missing = TRY(domain::missing_setting_accounts(c, company, counter_accounts(c, company, lines)));
    return {};
  }));
  Json missing_json = Json::array();
  for (const auto& account : missing) {
    missing_json.push(Json::object({{"setting", account.setting}, {"account_id", account.account_id}}));
  }
  Decimal total;
  Json items = Json::array();
  for (const auto& line : lines) {
    total = TRY(total.add(line.delta));
    items.push(line_json(line));
  }
  return Response::json(Json::object({{"as_of", as_of},
                                      {"year", query->year},
                                      {"period", static_cast<std::int64_t>(query->period)},
                                      {"count", static_cast<std::int64_t>(lines.size())},
                                      {"total_delta", total.to_string()},
                                      {"items", std::move(items)},
                                      {"missing_accounts", std::move(missing_json)}}));
}

Result<Response> post_revalue_apply(const http::AppState& state, Request& request) {
  auto query = decode::decode_query<RevalueQuery>(request.query);
  if (!query) return http::rejection_response(query.error());
  const std::string company = http::target_company(request);
  if (query->period < 1 || query->period > 12) {
    return core::fail(DomainError::validation(fmt::format("error.invalid_period|period={}", query->period)));
  }
  const std::string as_of = TRY(as_of_text(*query));
  auto date = core::Date::parse(as_of);
  if (!date) return core::fail(DomainError::validation("Invalid as_of: " + date.error()));

  struct Applied {
    std::optional<std::int64_t> id;
    std::size_t count = 0;
    Decimal gain;
    Decimal loss;
  };
  // Computed and booked in one write transaction: a second apply waits and then sees the first.
  const Applied applied = TRY(state.pool->transaction([&](storage::Connection& c) -> Result<Applied> {
    Applied out;
    const auto lines = TRY(compute_revaluation(c, company, as_of, query->year, query->period));
    out.count = lines.size();
    if (lines.empty()) return out;
    const std::string gain_account = storage::get_setting(c, company, "fx_gain_account", "80090");
    const std::string loss_account = storage::get_setting(c, company, "fx_loss_account", "40090");
    const std::string journal = storage::get_setting(c, company, "fx_journal_id", "MEMO");
    // The booking belongs to the fiscal period whose dates hold the day, which must be open.
    const auto booked_in = TRY(storage::fiscal_period_of_date(c, company, *date));

    storage::Transaction booking;
    booking.company_id = company;
    booking.journal_id = journal;
    booking.description = fmt::format("{}periode {}/{}", kRevaluationPrefix, query->period, query->year);
    booking.fiscal_year = booked_in.fiscal_year;
    booking.period_number = static_cast<std::uint8_t>(booked_in.period);
    booking.date = *date;
    for (const auto& line : lines) {
      const bool gain = line.delta.is_positive();
      const Decimal amount = line.delta.abs();
      (gain ? out.gain : out.loss) = TRY((gain ? out.gain : out.loss).add(amount));
      const bool item_debit = line.payable ? !gain : gain;
      const std::string text =
          fmt::format("Koersverschil {} factuur {}", line.currency, line.invoice_ref.value_or("-"));
      storage::TransactionLine item;
      item.line_nr = static_cast<std::int64_t>(booking.lines.size()) + 1;
      item.account_id = line.account_id;
      item.description = text;
      item.amount = amount;
      item.base_amount = amount;
      item.debit_credit = item_debit ? storage::DebitCredit::Debit : storage::DebitCredit::Credit;
      item.doc_ref = line.invoice_ref;
      item.relation_id = line.relation_id;
      item.invoice_ref = line.invoice_ref;
      item.effective_date = *date;
      storage::TransactionLine counter = item;
      counter.line_nr = item.line_nr + 1;
      counter.account_id = gain ? gain_account : loss_account;
      counter.debit_credit = item_debit ? storage::DebitCredit::Credit : storage::DebitCredit::Debit;
      counter.doc_ref.reset();
      booking.lines.push_back(std::move(item));
      booking.lines.push_back(std::move(counter));
    }
    // The journal's checks, without the approval rules: a revaluation is derived from the rates
    // and the open items, not asked for as a booking of its own, and holding it back would leave
    // the books at a rate that no longer holds. Its journal is the one the settings name, made
    // when the company has none of that id.
    const domain::SettingAccount counters[] = {{"fx_gain_account", gain_account}, {"fx_loss_account", loss_account}};
    TRY(domain::require_setting_accounts(c, booking, counters));
    TRY(storage::ensure_journal(c, {company, journal, "Memoriaal", storage::JournalType::Memorial}));
    out.id = TRY(domain::book_transaction(c, booking));
    return out;
  }));
  if (!applied.id) return Response::json(Json::object({{"status", "no_adjustments"}, {"count", 0}}));
  return Response::json(Json::object({{"status", "posted"},
                                      {"transaction_id", *applied.id},
                                      {"count", static_cast<std::int64_t>(applied.count)},
                                      {"total_gain", applied.gain.to_string()},
                                      {"total_loss", applied.loss.to_string()}}));
}

}  // namespace currencies
