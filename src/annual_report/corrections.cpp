// Bringing the books to a figure the accountant settled outside the system: a partner's opening
// capital, or the closing stock. The difference is booked as one two-line entry.
#include <fmt/format.h>

#include <algorithm>

#include "annual_report/figures_booking.hpp"
#include "annual_report/figures_common.hpp"
#include "annual_report/figures_handlers.hpp"
#include "annual_report/frame.hpp"
#include "annual_report/requests.hpp"
#include "approvals/held.hpp"
#include "approvals/notify.hpp"
#include "approvals/requester.hpp"
#include "decode/body.hpp"
#include "http/company.hpp"
#include "reports/totals.hpp"
#include "storage/named_records.hpp"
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

std::optional<Decimal> plain_decimal(std::string_view text) {
  if (!parse_decimal_field(text, "")) return std::nullopt;
  auto parsed = Decimal::parse_plain(text);
  return parsed ? std::optional<Decimal>(*parsed) : std::nullopt;
}

storage::Transaction two_line_entry(std::string company, std::string journal, std::string description,
                                    std::uint8_t period, std::int32_t year, const core::Date& date,
                                    const Decimal& amount, bool first_is_credit, std::string first_account,
                                    std::string first_text, std::string second_account, std::string second_text) {
  storage::Transaction entry;
  entry.company_id = std::move(company);
  entry.journal_id = std::move(journal);
  entry.description = std::move(description);
  entry.period_number = period;
  entry.fiscal_year = year;
  entry.date = date;
  storage::TransactionLine first;
  first.line_nr = 1;
  first.account_id = std::move(first_account);
  first.effective_date = date;
  first.description = std::move(first_text);
  first.amount = amount.abs();
  first.debit_credit = first_is_credit ? storage::DebitCredit::Credit : storage::DebitCredit::Debit;
  storage::TransactionLine second = first;
  second.line_nr = 2;
  second.account_id = std::move(second_account);
  second.description = std::move(second_text);
  second.debit_credit = first_is_credit ? storage::DebitCredit::Debit : storage::DebitCredit::Credit;
  entry.lines = {std::move(first), std::move(second)};
  return entry;
}

}  // namespace

HandlerResult post_annual_report_capital_correction(const http::AppState& state, Request& request) {
  auto body = decode::decode_body<BookCorrectionBody>(request.header("content-type"), request.body);
  if (!body) return http::rejection_response(body.error());
  const std::string company = TRY(http::admit(state, request, body->company_id));
  const auto target = plain_decimal(body->target_opening_balance);
  if (!target) {
    return core::fail(DomainError::validation(
        fmt::format("target_opening_balance '{}' is geen geldig getal", body->target_opening_balance)));
  }
  const std::int32_t year = body->fiscal_year;
  if (!is_bookable_year(year)) {
    return core::fail(DomainError::validation(fmt::format("error.invalid_date|year={}&month=1&day=1", year)));
  }
  const core::Date date = *core::Date::from_ymd(year, 1, 1);
  const std::string default_journal = storage::get_setting(*state.pool, company, "opening_journal", "BEGIN");

  struct Outcome {
    Decimal measured;
    Decimal difference;
    std::string target_account;
    std::optional<approvals::RuledBooking> booked;
  };
  std::vector<approvals::ApprovalNotice> notices;
  // Measuring and booking in one write transaction: a second identical request measures the
  // first one's entry and answers "no-op" instead of booking the difference twice, also while an
  // approval rule holds that entry back (it enters the books once approved).
  const Outcome outcome = TRY(state.pool->transaction([&](storage::Connection& c) -> Result<Outcome> {
    // The company's own journal is made when it is missing; a journal the caller names must exist.
    TRY(storage::require_named(c, storage::Named::Journal, company, body->journal_id));
    auto partner = TRY(c.prepare(
        "SELECT name, capital_account_id, current_account_id FROM stakeholders WHERE id = ?1 AND company_id = ?2"));
    partner.bind_all(body->stakeholder_id, company);
    if (!TRY(partner.step())) return core::fail(DomainError::not_found("Stakeholder", body->stakeholder_id));
    const std::string name = partner.text_at(0);
    const auto capital_account = partner.optional_text("capital_account_id");
    const auto current_account = partner.optional_text("current_account_id");
    Outcome result;
    if (body->target_account_id) {
      result.target_account = *body->target_account_id;
    } else if (capital_account) {
      result.target_account = *capital_account;
    } else {
      return core::fail(
          DomainError::validation("Geen target_account_id opgegeven en vennoot heeft geen capital_account_id"));
    }
    if (result.target_account == body->offset_account_id) {
      return core::fail(DomainError::validation("target_account_id en offset_account_id moeten verschillend zijn"));
    }
    auto measured_accounts = present_account_ids(capital_account, current_account);
    if (measured_accounts.empty()) measured_accounts.push_back(result.target_account);
    result.measured =
        TRY(fetch_account_lines(c, company, year, measured_accounts, Counted::PostedAndAwaitingApproval))
            .opening_balance;
    result.difference = TRY(target->sub(result.measured));
    if (result.difference.is_zero()) return result;

    const std::string journal = body->journal_id.value_or(default_journal);
    TRY(storage::ensure_journal(c, {company, journal, "Opening balance", storage::JournalType::Opening}));
    const storage::Transaction entry = two_line_entry(
        company, journal, body->description.value_or(fmt::format("Kapitaal-correctie {} volgens accountant {}", name, year)),
        0, year, date, result.difference, result.difference.is_positive(), result.target_account,
        fmt::format("Correctie opening 1-1-{}", year), body->offset_account_id,
        fmt::format("Tegenrekening kapitaal-correctie {}", name));
    // An opening correction: period 0 on 1 January of the year, whatever its periods.
    result.booked = TRY(book_entry(c, entry, approvals::requester_of(request), notices, domain::PeriodFit::AsGiven));
    return result;
  }));
  approvals::send_approval_notices(*state.pool, notices);

  if (!outcome.booked) {
    return Response::json(Json::object({{"status", "no-op"},
                                        {"current_opening_balance", outcome.measured.to_string()},
                                        {"target_opening_balance", target->to_string()},
                                        {"correction_amount", "0"}}));
  }
  return Response::json(Json::object({{"status", "booked"},
                                      {"transaction_id", outcome.booked->id},
                                      {"current_opening_balance_before", outcome.measured.to_string()},
                                      {"target_opening_balance", target->to_string()},
                                      {"correction_amount", outcome.difference.to_string()},
                                      {"target_account_id", outcome.target_account},
                                      {"approval", approvals::to_json(outcome.booked->approval)}}));
}

HandlerResult post_annual_report_voorraad_mutation(const http::AppState& state, Request& request) {
  auto body = decode::decode_body<BookVoorraadMutationBody>(request.header("content-type"), request.body);
  if (!body) return http::rejection_response(body.error());
  const std::string company = TRY(http::admit(state, request, body->company_id));
  if (body->voorraad_account_id == body->kostprijs_account_id) {
    return core::fail(DomainError::validation("voorraad_account_id en kostprijs_account_id moeten verschillend zijn"));
  }
  std::optional<Decimal> given;
  std::optional<Decimal> target;
  if (body->mutation_amount) {
    given = plain_decimal(*body->mutation_amount);
    if (!given) {
      return core::fail(
          DomainError::validation(fmt::format("mutation_amount '{}' is geen geldig getal", *body->mutation_amount)));
    }
  } else if (!body->target_closing_balance) {
    return core::fail(DomainError::validation("Geef mutation_amount óf target_closing_balance mee"));
  } else {
    target = plain_decimal(*body->target_closing_balance);
    if (!target) {
      return core::fail(DomainError::validation(
          fmt::format("target_closing_balance '{}' is geen geldig getal", *body->target_closing_balance)));
    }
  }
  // The period is stored as sent: period 0 (an opening correction) is dated in January and a
  // period after the twelfth (a year-end correction such as period 13) in December. Periods 1 to
  // 11 are dated on the 28th, which every month has.
  const std::uint8_t period = body->period_number.value_or(12);
  const std::int32_t year = body->fiscal_year;
  const unsigned month = std::clamp<unsigned>(period, 1, 12);
  const std::optional<core::Date> date =
      is_bookable_year(year) ? core::Date::from_ymd(year, month, period == 12 ? 31 : 28) : std::nullopt;
  if (!date) {
    return core::fail(DomainError::validation(fmt::format("Ongeldige periode/datum: {}/{}", period, year)));
  }
  const std::string default_journal = storage::get_setting(*state.pool, company, "memo_journal", "MEMO");

  struct Outcome {
    std::optional<Decimal> present;
    Decimal mutation;
    std::optional<approvals::RuledBooking> booked;
  };
  std::vector<approvals::ApprovalNotice> notices;
  const Outcome outcome = TRY(state.pool->transaction([&](storage::Connection& c) -> Result<Outcome> {
    // As above: the memorial journal is made when missing, a named one must exist.
    TRY(storage::require_named(c, storage::Named::Journal, company, body->journal_id));
    Outcome result;
    if (given) {
      result.mutation = *given;
    } else {
      auto exists = TRY(c.query_int("SELECT 1 FROM ledger_accounts WHERE company_id = ?1 AND id = ?2", company,
                                    body->voorraad_account_id));
      if (!exists) return core::fail(DomainError::not_found("LedgerAccount", body->voorraad_account_id));
      // The posted lines and those an approval rule holds back, as the capital correction
      // measures: a repeat of a held correction finds the target reached.
      auto lines = TRY(c.prepare(fmt::format(
          "SELECT tl.debit_credit, COALESCE(tl.base_amount, tl.amount) FROM transaction_lines tl "
          "JOIN transactions t ON t.company_id = tl.company_id AND t.id = tl.transaction_id "
          "WHERE tl.company_id = ?1 AND tl.account_id = ?2 AND t.fiscal_year = ?3 AND {}",
          approvals::kPostedOrAwaitingApproval)));
      lines.bind_all(company, body->voorraad_account_id, year);
      reports::DebitCreditSum sum;
      while (TRY(lines.step())) sum.add(lines.text_at(0), lines.text_at(1));
      result.present = TRY(TRY(sum.result()).balance());
      result.mutation = TRY(target->sub(*result.present));
    }
    if (result.mutation.is_zero()) return result;
    const std::string journal = body->journal_id.value_or(default_journal);
    TRY(storage::ensure_journal(c, {company, journal, "Memoriaal", storage::JournalType::Memorial}));
    const storage::Transaction entry = two_line_entry(
        company, journal, body->description.value_or(fmt::format("Voorraadmutatie {} (correctie naar target)", year)),
        period, year, *date, result.mutation, result.mutation.is_negative(), body->voorraad_account_id,
        "Voorraad correctie", body->kostprijs_account_id, "Kostprijs aanpassing");
    // The period as sent (see above): a year-end correction may name one after the year's last.
    result.booked = TRY(book_entry(c, entry, approvals::requester_of(request), notices, domain::PeriodFit::AsGiven));
    return result;
  }));
  approvals::send_approval_notices(*state.pool, notices);

  const Json present = outcome.present ? Json(outcome.present->to_string()) : Json();
  const Json target_json = target ? Json(target->to_string()) : Json();
  if (!outcome.booked) {
    return Response::json(Json::object({{"status", "no-op"},
                                        {"current_closing_balance", present},
                                        {"target_closing_balance", target_json},
                                        {"correction_amount", "0"}}));
  }
  return Response::json(Json::object({{"status", "booked"},
                                      {"transaction_id", outcome.booked->id},
                                      {"current_closing_balance_before", present},
                                      {"target_closing_balance", target_json},
                                      {"correction_amount", outcome.mutation.to_string()},
                                      {"voorraad_account_id", body->voorraad_account_id},
                                      {"kostprijs_account_id", body->kostprijs_account_id},
                                      {"approval", approvals::to_json(outcome.booked->approval)}}));
}

}  // namespace annual_report
