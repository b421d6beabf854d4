// POST /book: each confirmed entry becomes one booking on the bank account and its counter
// account, through the journal service's rules (balance, open periods) and the approval engine
// with the sending user as requester, and its staged line (named by its id, or found by its
// texts) is marked booked; a line booked before is refused. One request is one database
// transaction: it books every entry or none.
#include <fmt/format.h>

#include "approvals/booking.hpp"
#include "approvals/notify.hpp"
#include "approvals/requester.hpp"
#include "bank/handlers.hpp"
#include "bank/model.hpp"
#include "bank/requests.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "decode/body.hpp"
#include "http/admit.hpp"
#include "http/company.hpp"
#include "http/error_reply.hpp"
#include "journal/exchange.hpp"
#include "storage/fiscal_periods.hpp"

namespace bank {

namespace {

using core::DomainError;
using core::Json;
using core::Result;
using http::AppState;
using http::Request;
using http::Response;

constexpr std::string_view kAlreadyBookedEntity = "bank_staging_line";
// Equal entries of one file are numbered; no file holds more equal entries than this.
constexpr std::uint32_t kOccurrencesMax = 10'000;
constexpr std::size_t kEntriesMax = 5'000;

struct PreparedEntry {
  storage::Transaction transaction;
  std::string date_text;
  std::string amount_text;
  core::Decimal amount;
  std::string side;
  std::string description;
  std::optional<std::int64_t> staging_id;
};

Result<PreparedEntry> prepare(const BookRequest& request, const std::string& company, const BookEntry& entry) {
  auto date = core::Date::parse(entry.date);
  if (!date) return core::fail(DomainError::import_error(fmt::format("Invalid date: {}", date.error())));
  auto amount = core::Decimal::parse_plain(entry.amount);
  if (!amount) return core::fail(DomainError::import_error(fmt::format("Invalid amount: {}", amount.error())));
  const bool received = entry.credit_debit == "Credit";
  const auto bank_side = received ? storage::DebitCredit::Debit : storage::DebitCredit::Credit;
  const auto counter_side = received ? storage::DebitCredit::Credit : storage::DebitCredit::Debit;

  PreparedEntry prepared;
  prepared.date_text = entry.date;
  prepared.amount_text = entry.amount;
  prepared.amount = *amount;
  prepared.side = received ? "Credit" : "Debit";
  prepared.description = entry.description;
  prepared.staging_id = entry.staging_id;
  storage::Transaction& t = prepared.transaction;
  t.company_id = company;
  t.journal_id = request.journal_id;
  t.description = entry.description;
  t.date = *date;
  t.currency = entry.currency;

  storage::TransactionLine bank_line;
  bank_line.line_nr = 1;
  bank_line.account_id = request.bank_account_id;
  bank_line.effective_date = *date;
  bank_line.description = entry.description;
  bank_line.amount = *amount;
  bank_line.debit_credit = bank_side;
  t.lines.push_back(bank_line);

  if (!entry.splits) {
    storage::TransactionLine counter;
    counter.line_nr = 2;
    counter.account_id = entry.counter_account_id;
    counter.effective_date = *date;
    counter.description = entry.description;
    counter.amount = *amount;
    counter.debit_credit = counter_side;
    counter.doc_ref = entry.invoice_ref;
    counter.relation_id = entry.relation_id;
    counter.invoice_ref = entry.invoice_ref;
    t.lines.push_back(std::move(counter));
    return prepared;
  }
  core::Decimal total;
  for (std::size_t i = 0; i < entry.splits->size(); ++i) {
    const BookEntrySplit& split = (*entry.splits)[i];
    auto part = core::Decimal::parse_plain(split.amount);
    if (!part) {
      return core::fail(DomainError::validation(
          fmt::format("Invalid split[{}].amount '{}': {}", i, split.amount, part.error())));
    }
    total = TRY(total.add(*part));
    storage::TransactionLine line;
    line.line_nr = static_cast<std::int64_t>(i) + 2;
    line.account_id = entry.counter_account_id;
    line.effective_date = *date;
    line.description = fmt::format("{} (factuur {})", entry.description, split.invoice_ref);
    line.amount = *part;
    line.debit_credit = counter_side;
    line.doc_ref = split.invoice_ref;
    line.relation_id = entry.relation_id;
    line.invoice_ref = split.invoice_ref;
    t.lines.push_back(std::move(line));
  }
  // Splits must add up to the bank amount exactly: a difference, however small, would leave
  // the booking's debit and credit unequal.
  if (total != *amount) {
    return core::fail(DomainError::validation(fmt::format("Som van splits ({}) klopt niet met bank-regel bedrag ({})",
                                                          total.to_string(), amount->to_string())));
  }
  return prepared;
}

struct StagedLine {
  std::int64_t id = 0;
  std::optional<std::string> currency;
};

// The staged lines of an entry by its texts, in the order they were staged: an MT940 line whose
// description comes from the subfields of its :86: field is keyed on the text read before those
// were read, so its key cannot be recomputed from the description that the request sends back.
Result<storage::Statement> staged_lines_by_text(storage::Connection& c, const std::string& company,
                                                const PreparedEntry& entry) {
  auto rows = TRY(c.prepare(
      "SELECT id, status, currency FROM bank_staging_lines WHERE company_id = ?1 AND statement_date = ?2 "
      "AND amount = ?3 AND debit_credit = ?4 AND description = ?5 ORDER BY id LIMIT ?6"));
  rows.bind_all(company, entry.date_text, entry.amount_text, entry.side, entry.description,
                static_cast<std::int64_t>(kOccurrencesMax));
  return rows;
}

core::DomainError already_booked(const PreparedEntry& entry) {
  return DomainError::already_exists(std::string(kAlreadyBookedEntity), entry.date_text);
}

// The line an entry names by its id: one of the company's, with the entry's date, side and amount
// (its description the user may have edited, the payer's name added), not booked yet. A line set
// aside is booked all the same, and marked: named, it is no longer set aside.
Result<StagedLine> staged_line_by_id(storage::Connection& c, const std::string& company, const PreparedEntry& entry) {
  const std::int64_t id = *entry.staging_id;
  auto row = TRY(c.prepare("SELECT status, currency, statement_date, amount, debit_credit FROM bank_staging_lines "
                           "WHERE company_id = ?1 AND id = ?2"));
  row.bind_all(company, id);
  if (!TRY(row.step())) return core::fail(DomainError::not_found("BankStagingLine", std::to_string(id)));
  const auto date = core::Date::parse(row.text_at(2));
  const auto amount = core::Decimal::parse_plain(row.text_at(3));
  if (!date || *date != entry.transaction.date || !amount || *amount != entry.amount || row.text_at(4) != entry.side) {
    return core::fail(DomainError::validation(
        fmt::format("staging_id {} is the line of {}, {} {}, not of the entry's {}, {} {}", id, row.text_at(2),
                    row.text_at(4), row.text_at(3), entry.date_text, entry.side, entry.amount_text)));
  }
  if (row.text_at(0) == "booked") return core::fail(already_booked(entry));
  return StagedLine{id, row.is_null_at(1) ? std::nullopt : std::optional<std::string>(row.text_at(1))};
}

// Whether a booked line of the entry's date, amount and side was booked under the entry's
// description: the entry is that line sent again with the text the user gave it then.
Result<bool> booked_under_description(storage::Connection& c, const std::string& company, const PreparedEntry& entry) {
  const auto row = TRY(c.query_int(
      "SELECT 1 FROM bank_staging_lines s JOIN transactions t ON t.company_id = s.company_id "
      "AND t.id = s.booked_transaction_id WHERE s.company_id = ?1 AND s.statement_date = ?2 AND s.amount = ?3 "
      "AND s.debit_credit = ?4 AND s.status = 'booked' AND t.description = ?5 LIMIT 1",
      company, entry.date_text, entry.amount_text, entry.side, entry.description));
  return row.has_value();
}

// The staged line an entry books: the one it names, else the first unbooked one among the equal
// entries of its file. AlreadyExists when the line is booked already (an earlier request booked
// it), found by the text it was read with or by the one it was booked with.
Result<std::optional<StagedLine>> find_staged_line(storage::Connection& c, const std::string& company,
                                                   const PreparedEntry& entry) {
  if (entry.staging_id) return std::optional<StagedLine>(TRY(staged_line_by_id(c, company, entry)));
  bool booked_seen = false;
  bool keyed = false;
  auto take = [&](const storage::Statement& row) -> std::optional<StagedLine> {
    const std::string status = row.text_at(1);
    if (status == "booked") booked_seen = true;
    if (status != "unbooked") return std::nullopt;
    return StagedLine{row.int64_at(0), row.is_null_at(2) ? std::nullopt : std::optional<std::string>(row.text_at(2))};
  };
  for (std::uint32_t occurrence = 1; occurrence <= kOccurrencesMax; ++occurrence) {
    const std::string hash = staging_dedup_hash(company, entry.date_text, entry.amount_text, entry.side,
                                                entry.description, occurrence);
    auto row = TRY(c.prepare("SELECT id, status, currency FROM bank_staging_lines WHERE company_id = ?1 AND dedup_hash = ?2"));
    row.bind_all(company, hash);
    if (!TRY(row.step())) break;
    keyed = true;
    if (auto line = take(row)) return line;
  }
  if (!keyed) {
    auto rows = TRY(staged_lines_by_text(c, company, entry));
    while (TRY(rows.step())) {
      if (auto line = take(rows)) return line;
    }
  }
  if (booked_seen || TRY(booked_under_description(c, company, entry))) return core::fail(already_booked(entry));
  return std::optional<StagedLine>{};
}

Result<Response> book(const AppState& state, const BookRequest& request, const std::string& company,
                      const std::optional<std::string>& requested_by) {
  if (request.entries.size() > kEntriesMax) {
    return core::fail(DomainError::validation("error.bank.too_many_entries"));
  }
  std::vector<PreparedEntry> entries;
  entries.reserve(request.entries.size());
  for (const BookEntry& entry : request.entries) entries.push_back(TRY(prepare(request, company, entry)));

  // The statement's currency: sent with the entry, else the one its staged line was read in.
  TRY(state.pool->with_connection([&](storage::Connection& c) -> Result<void> {
    for (PreparedEntry& entry : entries) {
      if (entry.transaction.currency) continue;
      if (entry.staging_id) {
        auto named = TRY(c.prepare("SELECT currency FROM bank_staging_lines WHERE company_id = ?1 AND id = ?2"));
        named.bind_all(company, *entry.staging_id);
        if (TRY(named.step()) && !named.is_null_at(0)) entry.transaction.currency = named.text_at(0);
        continue;
      }
      auto row = TRY(c.prepare("SELECT currency FROM bank_staging_lines WHERE company_id = ?1 AND dedup_hash = ?2"));
      row.bind_all(company, staging_dedup_hash(company, entry.date_text, entry.amount_text, entry.side, entry.description));
      if (TRY(row.step())) {
        if (!row.is_null_at(0)) entry.transaction.currency = row.text_at(0);
        continue;
      }
      auto by_text = TRY(staged_lines_by_text(c, company, entry));
      if (TRY(by_text.step()) && !by_text.is_null_at(2)) entry.transaction.currency = by_text.text_at(2);
    }
    return {};
  }));
  // A foreign-currency line is converted at the stored rate of its date, and refused without one.
  for (PreparedEntry& entry : entries) TRY(journal::resolve_exchange_rate(*state.pool, entry.transaction));

  std::vector<approvals::ApprovalNotice> notices;
  const std::int64_t count = TRY(state.pool->transaction([&](storage::Connection& c) -> Result<std::int64_t> {
    std::int64_t booked = 0;
    for (PreparedEntry& entry : entries) {
      storage::Transaction& t = entry.transaction;
      // The period of the date in the company's own fiscal calendar.
      const storage::FiscalPeriodRef period = TRY(storage::fiscal_period_of_date(c, company, t.date));
      t.fiscal_year = period.fiscal_year;
      t.period_number = static_cast<std::uint8_t>(period.period);
      const auto line = TRY(find_staged_line(c, company, entry));
      const std::int64_t id = TRY(approvals::book_under_rules(c, t, requested_by, notices)).id;
      if (line) {
        TRY(c.execute("UPDATE bank_staging_lines SET status = 'booked', booked_transaction_id = ?1, "
                      "booked_at = datetime('now') WHERE company_id = ?2 AND id = ?3 AND status <> 'booked'",
                      id, company, line->id));
      }
      ++booked;
    }
    return booked;
  }));
  approvals::send_approval_notices(*state.pool, notices);
  return Response::json(Json::object({{"status", "booked"}, {"count", count}}));
}

}  // namespace

Result<Response> post_book(const AppState& state, Request& request) {
  auto body = decode::decode_body<BookRequest>(request.header("content-type"), request.body);
  if (!body) return http::rejection_response(body.error());
  const std::string company = TRY(http::admit(state, request, body->company_id));
  auto reply = book(state, *body, company, approvals::requester_of(request));
  if (!reply && reply.error().is(core::ErrorKind::AlreadyExists) && reply.error().entity() == kAlreadyBookedEntity) {
    return Response::json(Json::object({{"error", "error.bank.already_booked"},
                                        {"error_key", "error.bank.already_booked"},
                                        {"error_params", Json::object()}}),
                          409);
  }
  return reply;
}

}  // namespace bank
