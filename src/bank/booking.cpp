// POST /book: each confirmed entry becomes one booking on the bank account and its counter
// account, through the journal service's rules (balance, open periods) and the approval engine
// with the sending user as requester, and its staged line (named by its id, or found by its
// texts) is marked booked; a line booked before is refused, naming the line and its booking. An
// entry's side is one of the statement readers' side words, any other text refused. One request is
// one database transaction: it books every entry or none.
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

// An entry's side in the words the statement readers take, which the bank's own files write and
// the upload's reply sends back as "Credit" or "Debit". Any other text is refused naming the field,
// the text and the entry (counted from 0), rather than read as money paid.
Response side_refusal(std::size_t index, const std::string& text) {
  return Response::json(
      Json::object({{"error", fmt::format("Invalid entries[{}].credit_debit '{}': expected {}", index, text, kSideWords)},
                    {"error_key", "error.validation"},
                    {"error_params", Json::object({{"field", "credit_debit"},
                                                   {"value", text},
                                                   {"entry", static_cast<std::int64_t>(index)}})}}),
      400);
}

Result<PreparedEntry> prepare(const BookRequest& request, const std::string& company, const BookEntry& entry,
                              CreditDebit side) {
  auto date = core::Date::parse(entry.date);
  if (!date) return core::fail(DomainError::import_error(fmt::format("Invalid date: {}", date.error())));
  auto amount = core::Decimal::parse_plain(entry.amount);
  if (!amount) return core::fail(DomainError::import_error(fmt::format("Invalid amount: {}", amount.error())));
  const bool received = side == CreditDebit::Credit;
  const auto bank_side = received ? storage::DebitCredit::Debit : storage::DebitCredit::Credit;
  const auto counter_side = received ? storage::DebitCredit::Credit : storage::DebitCredit::Debit;

  PreparedEntry prepared;
  prepared.date_text = entry.date;
  prepared.amount_text = entry.amount;
  prepared.amount = *amount;
  prepared.side = std::string(side_text(side));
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

// A staged line booked before, and the booking it is booked in.
struct BookedLine {
  std::int64_t id = 0;
  std::optional<std::int64_t> transaction_id;
};

// What an entry finds: the line it books, none, or its line booked already.
struct Lookup {
  std::optional<StagedLine> line;
  std::optional<BookedLine> booked;
};

std::optional<std::int64_t> optional_int64_at(const storage::Statement& row, int column) {
  return row.is_null_at(column) ? std::nullopt : std::optional<std::int64_t>(row.int64_at(column));
}

// The staged lines of an entry by its texts, in the order they were staged: an MT940 line whose
// description comes from the subfields of its :86: field is keyed on the text read before those
// were read, so its key cannot be recomputed from the description that the request sends back.
// Columns: id, status, currency, booked_transaction_id.
Result<storage::Statement> staged_lines_by_text(storage::Connection& c, const std::string& company,
                                                const PreparedEntry& entry) {
  auto rows = TRY(c.prepare(
      "SELECT id, status, currency, booked_transaction_id FROM bank_staging_lines WHERE company_id = ?1 "
      "AND statement_date = ?2 AND amount = ?3 AND debit_credit = ?4 AND description = ?5 ORDER BY id LIMIT ?6"));
  rows.bind_all(company, entry.date_text, entry.amount_text, entry.side, entry.description,
                static_cast<std::int64_t>(kOccurrencesMax));
  return rows;
}

// The line an entry names by its id: one of the company's, with the entry's date, side and amount
// (its description the user may have edited, the payer's name added), not booked yet. A line set
// aside is booked all the same, and marked: named, it is no longer set aside.
Result<Lookup> staged_line_by_id(storage::Connection& c, const std::string& company, const PreparedEntry& entry) {
  const std::int64_t id = *entry.staging_id;
  auto row = TRY(c.prepare("SELECT status, currency, statement_date, amount, debit_credit, booked_transaction_id "
                           "FROM bank_staging_lines WHERE company_id = ?1 AND id = ?2"));
  row.bind_all(company, id);
  if (!TRY(row.step())) return core::fail(DomainError::not_found("BankStagingLine", std::to_string(id)));
  const auto date = core::Date::parse(row.text_at(2));
  const auto amount = core::Decimal::parse_plain(row.text_at(3));
  if (!date || *date != entry.transaction.date || !amount || *amount != entry.amount || row.text_at(4) != entry.side) {
    return core::fail(DomainError::validation(
        fmt::format("staging_id {} is the line of {}, {} {}, not of the entry's {}, {} {}", id, row.text_at(2),
                    row.text_at(4), row.text_at(3), entry.date_text, entry.side, entry.amount_text)));
  }
  if (row.text_at(0) == "booked") return Lookup{std::nullopt, BookedLine{id, optional_int64_at(row, 5)}};
  return Lookup{StagedLine{id, row.is_null_at(1) ? std::nullopt : std::optional<std::string>(row.text_at(1))}, {}};
}

// The booked line of the entry's date, amount and side that was booked under the entry's
// description, if any: the entry is that line sent again with the text the user gave it then.
Result<std::optional<BookedLine>> booked_under_description(storage::Connection& c, const std::string& company,
                                                           const PreparedEntry& entry) {
  auto row = TRY(c.prepare(
      "SELECT s.id, s.booked_transaction_id FROM bank_staging_lines s JOIN transactions t "
      "ON t.company_id = s.company_id AND t.id = s.booked_transaction_id WHERE s.company_id = ?1 "
      "AND s.statement_date = ?2 AND s.amount = ?3 AND s.debit_credit = ?4 AND s.status = 'booked' "
      "AND t.description = ?5 ORDER BY s.id LIMIT 1"));
  row.bind_all(company, entry.date_text, entry.amount_text, entry.side, entry.description);
  if (!TRY(row.step())) return std::optional<BookedLine>{};
  return std::optional<BookedLine>(BookedLine{row.int64_at(0), optional_int64_at(row, 1)});
}

// The staged line an entry books: the one it names, else the first unbooked one among the equal
// entries of its file. The line booked already where an earlier request booked it, found by the
// text it was read with or by the one it was booked with.
Result<Lookup> find_staged_line(storage::Connection& c, const std::string& company, const PreparedEntry& entry) {
  if (entry.staging_id) return staged_line_by_id(c, company, entry);
  std::optional<BookedLine> booked;
  bool keyed = false;
  // Rows of the columns id, status, currency, booked_transaction_id.
  auto take = [&](const storage::Statement& row) -> std::optional<StagedLine> {
    const std::string status = row.text_at(1);
    if (status == "booked" && !booked) booked = BookedLine{row.int64_at(0), optional_int64_at(row, 3)};
    if (status != "unbooked") return std::nullopt;
    return StagedLine{row.int64_at(0), row.is_null_at(2) ? std::nullopt : std::optional<std::string>(row.text_at(2))};
  };
  for (std::uint32_t occurrence = 1; occurrence <= kOccurrencesMax; ++occurrence) {
    const std::string hash = staging_dedup_hash(company, entry.date_text, entry.amount_text, entry.side,
                                                entry.description, occurrence);
    auto row = TRY(c.prepare("SELECT id, status, currency, booked_transaction_id FROM bank_staging_lines "
                             "WHERE company_id = ?1 AND dedup_hash = ?2"));
    row.bind_all(company, hash);
    if (!TRY(row.step())) break;
    keyed = true;
    if (auto line = take(row)) return Lookup{std::move(line), {}};
  }
  if (!keyed) {
    auto rows = TRY(staged_lines_by_text(c, company, entry));
    while (TRY(rows.step())) {
      if (auto line = take(rows)) return Lookup{std::move(line), {}};
    }
  }
  if (!booked) booked = TRY(booked_under_description(c, company, entry));
  return Lookup{std::nullopt, booked};
}

// The refusal of an entry whose line is booked already: the entry (counted from 0), its staged
// line, and the booking the line is booked in, or, where an earlier entry of the same request
// booked it, that entry, since the request stores none of its bookings.
struct AlreadyBooked {
  std::size_t entry = 0;
  BookedLine line;
  std::optional<std::size_t> by_entry;
};

Response already_booked_reply(const AlreadyBooked& refusal) {
  Json params = Json::object({{"entry", static_cast<std::int64_t>(refusal.entry)}, {"staging_id", refusal.line.id}});
  if (refusal.by_entry) {
    params.set("booked_by_entry", static_cast<std::int64_t>(*refusal.by_entry));
  } else if (refusal.line.transaction_id) {
    params.set("booked_transaction_id", *refusal.line.transaction_id);
  }
  return Response::json(Json::object({{"error", "error.bank.already_booked"},
                                      {"error_key", "error.bank.already_booked"},
                                      {"error_params", std::move(params)}}),
                        409);
}

Result<Response> book(const AppState& state, const BookRequest& request, const std::string& company,
                      const std::optional<std::string>& requested_by) {
  if (request.entries.size() > kEntriesMax) {
    return core::fail(DomainError::validation("error.bank.too_many_entries"));
  }
  std::vector<PreparedEntry> entries;
  entries.reserve(request.entries.size());
  for (std::size_t i = 0; i < request.entries.size(); ++i) {
    const BookEntry& entry = request.entries[i];
    const auto side = side_of_word(entry.credit_debit);
    if (!side) return side_refusal(i, entry.credit_debit);
    entries.push_back(TRY(prepare(request, company, entry, *side)));
  }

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
  std::optional<AlreadyBooked> refused;
  const auto count = state.pool->transaction([&](storage::Connection& c) -> Result<std::int64_t> {
    refused.reset();
    notices.clear();
    // The bookings of this request by the entry that made them: a line one of them booked is
    // refused as booked by that entry.
    std::vector<std::pair<std::int64_t, std::size_t>> booked_here;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      storage::Transaction& t = entries[i].transaction;
      // The period of the date in the company's own fiscal calendar.
      const storage::FiscalPeriodRef period = TRY(storage::fiscal_period_of_date(c, company, t.date));
      t.fiscal_year = period.fiscal_year;
      t.period_number = static_cast<std::uint8_t>(period.period);
      const Lookup found = TRY(find_staged_line(c, company, entries[i]));
      if (found.booked) {
        refused = AlreadyBooked{i, *found.booked, std::nullopt};
        for (const auto& [id, entry] : booked_here) {
          if (found.booked->transaction_id == id) refused->by_entry = entry;
        }
        return core::fail(DomainError::already_exists(std::string(kAlreadyBookedEntity), entries[i].date_text));
      }
      const std::int64_t id = TRY(approvals::book_under_rules(c, t, requested_by, notices)).id;
      booked_here.emplace_back(id, i);
      if (found.line) {
        TRY(c.execute("UPDATE bank_staging_lines SET status = 'booked', booked_transaction_id = ?1, "
                      "booked_at = datetime('now') WHERE company_id = ?2 AND id = ?3 AND status <> 'booked'",
                      id, company, found.line->id));
      }
    }
    return static_cast<std::int64_t>(entries.size());
  });
  if (refused) return already_booked_reply(*refused);
  if (!count) return core::fail(count.error());
  approvals::send_approval_notices(*state.pool, notices);
  return Response::json(Json::object({{"status", "booked"}, {"count", *count}}));
}

}  // namespace

Result<Response> post_book(const AppState& state, Request& request) {
  auto body = decode::decode_body<BookRequest>(request.header("content-type"), request.body);
  if (!body) return http::rejection_response(body.error());
  const std::string company = TRY(http::admit(state, request, body->company_id));
  return book(state, *body, company, approvals::requester_of(request));
}

}  // namespace bank
