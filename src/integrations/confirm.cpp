#include "integrations/confirm.hpp"

#include <fmt/format.h>

#include <vector>

#include "approvals/booking.hpp"
#include "approvals/notify.hpp"
#include "core/log.hpp"
#include "integrations/config.hpp"
#include "integrations/drafts.hpp"
#include "storage/fiscal_periods.hpp"

namespace integrations {

namespace {

// Stands for an IntegrationError inside the write closure, whose error type is DomainError; the
// closure's refusal rolls back its savepoint, and the caller answers the captured error.
core::DomainError refusal() { return core::DomainError::validation("integrations: draft refused"); }

IResult<storage::TransactionLine> to_transaction_line(std::int64_t line_nr, const SuggestedLine& line,
                                                      const core::Date& date) {
  storage::TransactionLine out;
  if (line.debit.is_positive()) {
    out.amount = line.debit;
    out.debit_credit = storage::DebitCredit::Debit;
  } else if (line.credit.is_positive()) {
    out.amount = line.credit;
    out.debit_credit = storage::DebitCredit::Credit;
  } else {
    return ifail(IntegrationError::config("zero-amount line"));
  }
  out.line_nr = line_nr;
  out.account_id = line.account_id;
  out.description = line.description;
  out.relation_id = line.relation_id;
  out.doc_ref = line.matched_transaction_id;
  out.invoice_ref = line.matched_transaction_id;
  out.effective_date = date;
  return out;
}

// A line that settles a matched invoice carries the reference of the invoice's own line on the
// same account and relation, so that the invoice and its payment meet as one open item and square
// it; the booking number of the invoice stays its document reference. An invoice booked without a
// reference there keeps the booking number as the reference too.
IResult<void> take_invoice_reference(storage::Connection& c, std::string_view company_id,
                                     storage::TransactionLine& line) {
  if (!line.doc_ref || line.doc_ref->empty() || line.doc_ref->size() > 18 ||
      line.doc_ref->find_first_not_of("0123456789") != std::string::npos) {
    return {};
  }
  auto row = DB_TRY(c.prepare(
      "SELECT invoice_ref FROM transaction_lines WHERE company_id = ?1 AND transaction_id = ?2 AND account_id = ?3 "
      "AND relation_id IS ?4 AND invoice_ref IS NOT NULL AND invoice_ref <> '' "
      "ORDER BY debit_credit = 'Debit' DESC, line_nr LIMIT 1"));
  row.bind_all(company_id, std::stoll(*line.doc_ref), line.account_id, line.relation_id);
  if (DB_TRY(row.step())) line.invoice_ref = row.text_at(0);
  return {};
}

struct DraftRow {
  std::string integration_id;
  std::string provider;
  std::string external_id;
  std::optional<std::string> suggestion;
  std::optional<std::string> status;
};

// Everything of the confirmation that reads and writes, on the writer's connection.
IResult<ConfirmedDraft> confirm_on(storage::Connection& c, std::string_view company_id, std::string_view draft_id,
                                   const std::optional<std::string>& journal_id, bool automatic,
                                   const std::optional<std::string>& requested_by,
                                   std::vector<approvals::ApprovalNotice>& notices,
                                   std::optional<core::DomainError>& journal_error) {
  DraftRow draft;
  {
    auto row = DB_TRY(c.prepare(
        "SELECT integration_id, provider, external_id, suggested_lines_json, match_status FROM integration_events "
        "WHERE id = ?1 AND company_id = ?2"));
    row.bind_all(draft_id, company_id);
    if (!DB_TRY(row.step())) return ifail(IntegrationError::not_found(std::string(draft_id), "IntegrationDraft"));
    draft = {row.text_at(0), row.text_at(1), row.text_at(2), row.optional_text("suggested_lines_json"),
             row.optional_text("match_status")};
  }
  if (draft.status != kMatchStatusPending) return ifail(IntegrationError::config("draft not in pending_review state"));
  auto suggestion = parse_suggested_booking(draft.suggestion);
  if (!suggestion) return ifail(IntegrationError::config("no valid booking suggestion"));
  if (!suggestion->issues.empty()) {
    return ifail(IntegrationError::config(
        fmt::format("suggestion has unresolved issues: {}", fmt::join(suggestion->issues, ", "))));
  }

  std::string journal;
  if (journal_id) {
    journal = *journal_id;
  } else {
    auto configured = DB_TRY(c.query_text("SELECT sync_journal_id FROM integrations WHERE id = ?1", draft.integration_id));
    if (!configured) return ifail(IntegrationError::config("no journal configured"));
    journal = *configured;
  }
  if (!DB_TRY(c.query_int("SELECT 1 FROM journals WHERE company_id = ?1 AND id = ?2", company_id, journal))) {
    // The journal the confirmation names is the caller's mistake; the integration's own, its setup's.
    if (journal_id) return ifail(IntegrationError::not_found(journal, "Journal"));
    return ifail(IntegrationError::config(fmt::format("journal {} not found", journal)));
  }

  auto date = core::Date::parse(suggestion->date);
  if (!date) return ifail(IntegrationError::config(fmt::format("invalid date {}", suggestion->date)));

  storage::Transaction t;
  t.company_id = std::string(company_id);
  t.journal_id = journal;
  t.description = suggestion->description;
  t.date = *date;
  for (std::size_t i = 0; i < suggestion->lines.size(); ++i) {
    t.lines.push_back(TRY(to_transaction_line(static_cast<std::int64_t>(i) + 1, suggestion->lines[i], *date)));
    TRY(take_invoice_reference(c, company_id, t.lines.back()));
  }
  for (const auto& line : t.lines) {
    if (!DB_TRY(c.query_int("SELECT 1 FROM ledger_accounts WHERE company_id = ?1 AND id = ?2", company_id,
                            line.account_id))) {
      return ifail(IntegrationError::config(fmt::format("account {} not found", line.account_id)));
    }
  }
  // The period of the date in the company's own fiscal calendar, not the calendar month.
  auto period = storage::fiscal_period_of_date(c, company_id, *date);
  if (!period) return ifail(from_database_error(period.error()));
  t.fiscal_year = period->fiscal_year;
  t.period_number = static_cast<std::uint8_t>(period->period);

  // One item of one provider is booked once, also when it reached the books through another
  // integration, an earlier state of the item or a re-created integration.
  if (DB_TRY(c.query_int("SELECT 1 FROM integration_events WHERE company_id = ?1 AND provider = ?2 AND "
                         "external_id = ?3 AND match_status IN ('confirmed', 'auto_booked') LIMIT 1",
                         company_id, draft.provider, draft.external_id))) {
    return ifail(IntegrationError::config("item already booked from another draft"));
  }

  const std::string status = automatic ? "auto_booked" : "confirmed";
  const std::int64_t claimed = DB_TRY(
      c.execute("UPDATE integration_events SET match_status = ?1 WHERE id = ?2 AND company_id = ?3 AND "
                "match_status = 'pending_review'",
                status, draft_id, company_id));
  if (claimed != 1) return ifail(IntegrationError::config("draft not in pending_review state"));

  // A confirmed draft is a booking a user makes: the one who confirms it, or nobody when the
  // integration's own policy confirmed it after a sync.
  auto ruled = approvals::book_under_rules(c, t, requested_by, notices);
  if (!ruled) {
    journal_error = ruled.error();
    return ifail(map_journal_error(ruled.error()));
  }
  const std::int64_t booked = ruled->id;
  DB_TRY(c.execute("UPDATE integration_events SET transaction_id = ?1 WHERE id = ?2 AND company_id = ?3",
                   std::to_string(booked), draft_id, company_id));
  // A payout draft tied to a bank line books that line with it: both are the same money, so the
  // line must not be booked a second time from the bank flow.
  if (auto line = DB_TRY(c.query_int("SELECT bank_line_id FROM integration_events WHERE id = ?1 AND company_id = ?2",
                                     draft_id, company_id))) {
    const std::int64_t marked = DB_TRY(c.execute(
        "UPDATE bank_staging_lines SET status = 'booked', booked_transaction_id = ?1, booked_at = datetime('now') "
        "WHERE company_id = ?2 AND id = ?3 AND status = 'unbooked'",
        booked, company_id, *line));
    if (marked != 1) return ifail(IntegrationError::config("bank line already booked"));
  }
  return ConfirmedDraft{std::string(draft_id), booked};
}

}  // namespace

IntegrationError map_journal_error(const core::DomainError& error) {
  core::log::warn("integrations: confirm_draft journal error: {}", error.display());
  switch (error.kind()) {
    case core::ErrorKind::Validation: return IntegrationError::config(error.text());
    case core::ErrorKind::PeriodClosed: return IntegrationError::config("period closed");
    case core::ErrorKind::NotBalanced: return IntegrationError::config("transaction not balanced");
    default: return IntegrationError::storage(error.display());
  }
}

IResult<ConfirmedDraft> confirm_draft(storage::Pool& pool, std::string_view company_id, std::string_view draft_id,
                                      const std::optional<std::string>& journal_id, bool automatic,
                                      const std::optional<std::string>& requested_by) {
  std::optional<IntegrationError> refused;
  std::optional<ConfirmedDraft> confirmed;
  std::vector<approvals::ApprovalNotice> notices;
  std::optional<core::DomainError> journal_error;
  auto written = pool.transaction([&](storage::Connection& c) -> core::Result<void> {
    notices.clear();
    auto result = confirm_on(c, company_id, draft_id, journal_id, automatic, requested_by, notices, journal_error);
    if (!result) {
      refused = std::move(result).error();
      return core::fail(refusal());
    }
    confirmed = std::move(*result);
    return {};
  });
  if (refused) return ifail(std::move(*refused));
  if (!written) return ifail(from_database_error(written.error()));
  approvals::send_approval_notices(pool, notices);
  return std::move(*confirmed);
}

std::int64_t auto_confirm_drafts(storage::Pool& pool, std::string_view integration_id, std::string_view company_id) {
  struct Candidate {
    std::string id;
    std::optional<std::string> confidence;
  };
  std::optional<std::string> config_json;
  std::vector<Candidate> candidates;
  bool readable = pool.with_connection([&](storage::Connection& c) -> core::Result<bool> {
                        auto row = TRY(c.prepare("SELECT config_json, sync_journal_id FROM integrations "
                                                 "WHERE id = ?1 AND company_id = ?2"));
                        row.bind_all(integration_id, company_id);
                        if (!TRY(row.step()) || row.is_null_at(1)) return false;
                        config_json = row.text_at(0);
                        return true;
                      }).value_or(false);
  if (!readable) return 0;
  const AutoConfirmMode mode = read_auto_confirm_mode(*config_json);
  if (mode == AutoConfirmMode::Never) return 0;
  auto read = pool.with_connection([&](storage::Connection& c) -> core::Result<void> {
    auto row = TRY(c.prepare("SELECT id, match_confidence FROM integration_events WHERE integration_id = ?1 AND "
                             "company_id = ?2 AND match_status = 'pending_review'"));
    row.bind_all(integration_id, company_id);
    while (TRY(row.step())) candidates.push_back({row.text_at(0), row.optional_text("match_confidence")});
    return {};
  });
  if (!read) return 0;

  std::int64_t count = 0;
  for (const auto& candidate : candidates) {
    const std::string confidence = candidate.confidence.value_or("");
    const bool allowed = confidence == "high" || (mode == AutoConfirmMode::Always &&
                                                  (confidence == "medium" || confidence == "low"));
    if (!allowed) continue;
    auto confirmed = confirm_draft(pool, company_id, candidate.id, std::nullopt, true, std::nullopt);
    if (confirmed) {
      ++count;
    } else {
      core::log::warn("integrations: auto-confirm: draft {} for integration {} failed: {}", candidate.id,
                      integration_id, confirmed.error().display());
    }
  }
  return count;
}

}  // namespace integrations
