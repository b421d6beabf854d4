// Quick booking, batch bookings and the import of prepared entries: the faster roads into the
// journal. Each builds ordinary bookings and stores them through book_entries (the import through
// book_each), so the same validation, period checks and approval gate apply as to a booking made
// line by line.
#include <fmt/format.h>

#include <set>

#include "approvals/requester.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "decode/body.hpp"
#include "domain/journal_service.hpp"
#include "http/admit.hpp"
#include "http/company.hpp"
#include "journal/bookings.hpp"
#include "journal/entry_handlers.hpp"
#include "journal/entry_requests.hpp"
#include "vat/rates.hpp"

namespace journal {

using core::Decimal;
using core::DomainError;
using core::Json;
using core::Result;
using http::AppState;
using http::Request;
using http::Response;
using storage::DebitCredit;

std::optional<Decimal> vat_in_gross(const Decimal& gross, std::uint32_t rate_percent) {
  const Decimal rate = Decimal::from_int(rate_percent);
  auto product = gross.checked_mul(rate);
  if (!product) return std::nullopt;
  auto vat = product->checked_div(Decimal::from_int(100 + static_cast<std::int64_t>(rate_percent)));
  if (!vat) return std::nullopt;
  return vat->round_dp(2, core::RoundingStrategy::HalfEven);
}

std::optional<VatSplit> split_vat_inclusive(const Decimal& gross, std::uint32_t rate_percent) {
  if (rate_percent == 0) return VatSplit{Decimal(), gross};
  auto vat = vat_in_gross(gross, rate_percent);
  if (!vat) return std::nullopt;
  auto net = gross.checked_sub(*vat);
  if (!net) return std::nullopt;
  return VatSplit{*vat, net->round_dp(2, core::RoundingStrategy::HalfEven)};
}

namespace {

constexpr std::uint8_t kQuickVatRateMax = 30;

// Builds the lines of one booking, numbered from 1 in the order they are added, with the fields
// every line of a derived booking shares.
class LineBuilder {
 public:
  LineBuilder(const core::Date& date, std::optional<std::string> relation_id, std::optional<std::string> invoice_ref)
      : date_(date), relation_id_(std::move(relation_id)), invoice_ref_(std::move(invoice_ref)) {}

  storage::TransactionLine& add(std::string account_id, std::string description, const Decimal& amount,
                                DebitCredit side) {
    storage::TransactionLine line;
    line.line_nr = static_cast<std::int64_t>(lines_.size()) + 1;
    line.account_id = std::move(account_id);
    line.effective_date = date_;
    line.description = std::move(description);
    line.amount = amount;
    line.debit_credit = side;
    line.relation_id = relation_id_;
    line.invoice_ref = invoice_ref_;
    lines_.push_back(std::move(line));
    return lines_.back();
  }
  std::vector<storage::TransactionLine> take() { return std::move(lines_); }

 private:
  core::Date date_;
  std::optional<std::string> relation_id_;
  std::optional<std::string> invoice_ref_;
  std::vector<storage::TransactionLine> lines_;
};

storage::Transaction derived_transaction(std::string company_id, std::string journal_id, std::string description,
                                         const core::Date& date) {
  storage::Transaction transaction;
  transaction.company_id = std::move(company_id);
  transaction.journal_id = std::move(journal_id);
  transaction.description = std::move(description);
  transaction.date = date;
  // Placeholders: book_entries sets the fiscal year and period the date falls in.
  transaction.fiscal_year = date.year();
  transaction.period_number = static_cast<std::uint8_t>(date.month());
  return transaction;
}

// --- quick booking ---------------------------------------------------------------------------

DomainError quick_error(std::string_view key) { return DomainError::validation(std::string(key)); }

}  // namespace

Result<Response> post_transaction_quick_book(const AppState& state, Request& request) {
  auto decoded = decode::decode_body<QuickBookBody>(request.header("content-type"), request.body);
  if (!decoded) return http::rejection_response(decoded.error());
  QuickBookBody body = std::move(*decoded);
  // The kind is judged first, before the company: a malformed request is malformed for anyone.
  if (body.kind != "income" && body.kind != "expense") return core::fail(quick_error("error.quickbook.invalid_kind"));
  const bool income = body.kind == "income";
  const std::string company = TRY(http::admit(state, request, body.company_id));

  auto gross = Decimal::parse_plain(body.amount_inc_vat);
  if (!gross) return core::fail(quick_error("error.quickbook.invalid_amount"));
  if (!gross->is_positive()) return core::fail(quick_error("error.quickbook.amount_zero"));
  if (body.vat_rate > kQuickVatRateMax) return core::fail(quick_error("error.quickbook.vat_rate_too_high"));
  auto date = core::Date::parse(body.date);
  if (!date) return core::fail(quick_error("error.quickbook.invalid_date"));

  // An amount far beyond what the books accept cannot be split; it is left whole, and the
  // booking's own validation refuses its line.
  const VatSplit split = split_vat_inclusive(*gross, body.vat_rate).value_or(VatSplit{Decimal(), *gross});
  std::optional<std::string> vat_account;
  if (split.vat.is_positive()) {
    vat_account = TRY(state.pool->with_connection([&](storage::Connection& c) {
      return vat::find_vat_account(c, company, body.date, Decimal::from_int(body.vat_rate),
                                   income ? vat::VatSide::ToPay : vat::VatSide::ToClaim);
    }));
  }
  const bool vat_line = split.vat.is_positive() && vat_account.has_value();
  // Without a VAT account the gross stays on the category, so the booking still balances.
  const Decimal category_amount = vat_line ? split.net : (split.vat.is_positive() ? *gross : split.net);

  const std::string description = body.description ? *body.description : (income ? "Inkomst" : "Uitgave");
  LineBuilder lines(*date, body.relation_id, std::nullopt);
  if (income) {
    lines.add(body.payment_account_id, description, *gross, DebitCredit::Debit);
    lines.add(body.category_account_id, description, category_amount, DebitCredit::Credit);
    if (vat_line) lines.add(*vat_account, description, split.vat, DebitCredit::Credit);
  } else {
    lines.add(body.category_account_id, description, category_amount, DebitCredit::Debit);
    if (vat_line) lines.add(*vat_account, description, split.vat, DebitCredit::Debit);
    lines.add(body.payment_account_id, description, *gross, DebitCredit::Credit);
  }
  std::vector<storage::Transaction> booking{derived_transaction(company, income ? "VERKOOP" : "INKOOP", description, *date)};
  booking.front().lines = lines.take();

  BookedSet booked = book_entries(*state.pool, booking, PeriodSource::FromDate, approvals::requester_of(request));
  if (booked.refusal) return core::fail(std::move(booked.refusal->error));
  return Response::json(Json::object({{"status", "created"},
                                      {"id", booked.ids.front()},
                                      {"vat_amount", split.vat.to_string()},
                                      {"net_amount", split.net.to_string()},
                                      {"vat_account_used", vat_line ? Json(*vat_account) : Json()}}));
}

// --- batch bookings ----------------------------------------------------------------------------

namespace {

bool is_sale(const std::optional<std::string>& kind) {
  const std::string lowered = core::to_lower_ascii(kind.value_or("purchase"));
  return lowered == "sales" || lowered == "verkoop";
}

// One row of a batch as a booking, or the message that says why it cannot be one.
std::expected<storage::Transaction, std::string> build_batch_booking(const std::string& company_id,
                                                                     const BatchRow& row) {
  auto date = core::Date::parse(row.date);
  if (!date) return std::unexpected(fmt::format("invalid date '{}': {}", row.date, date.error()));
  auto amount = Decimal::parse_plain(row.amount);
  if (!amount) return std::unexpected(fmt::format("invalid amount '{}': {}", row.amount, amount.error()));
  if (!amount->is_positive()) return std::unexpected(std::string("amount must be positive"));
  if (core::is_blank(row.journal_id)) return std::unexpected(std::string("journal_id required"));
  if (core::is_blank(row.expense_account_id)) return std::unexpected(std::string("expense_account_id required"));
  if (core::is_blank(row.counter_account_id)) return std::unexpected(std::string("counter_account_id required"));
  const bool sale = is_sale(row.kind);

  const std::uint32_t rate = row.vat_rate.value_or(0);
  std::string vat_account;
  Decimal vat;
  if (rate != 0) {
    vat_account = std::string(core::trim(row.vat_account_id.value_or("")));
    if (vat_account.empty()) return std::unexpected(std::string("vat_account_id required when vat_rate is set"));
    // Beyond the decimal range the whole amount stays on the expense line, which the booking's
    // validation then refuses as too large.
    vat = vat_in_gross(*amount, rate).value_or(Decimal());
  }
  // The net is what remains of the gross; it is not rounded, so net plus VAT is always the gross.
  const Decimal net = amount->checked_sub(vat).value_or(*amount);

  const DebitCredit expense_side = sale ? DebitCredit::Credit : DebitCredit::Debit;
  const DebitCredit counter_side = sale ? DebitCredit::Debit : DebitCredit::Credit;
  LineBuilder lines(*date, row.relation_id, row.invoice_ref);
  lines.add(row.expense_account_id, row.description, net, expense_side).doc_ref = row.invoice_ref;
  if (rate != 0) lines.add(vat_account, fmt::format("BTW {}%", rate), vat, expense_side);
  lines.add(row.counter_account_id, row.description, *amount, counter_side).doc_ref = row.invoice_ref;

  storage::Transaction transaction = derived_transaction(company_id, row.journal_id, row.description, *date);
  transaction.lines = lines.take();
  return transaction;
}

}  // namespace

Result<Response> post_journal_book_batch(const AppState& state, Request& request) {
  auto decoded = decode::decode_body<BatchBody>(request.header("content-type"), request.body);
  if (!decoded) return http::rejection_response(decoded.error());
  const std::string company = TRY(http::admit(state, request, decoded->company_id));

  Json::Array results;
  results.reserve(decoded->items.size());
  std::int64_t success = 0;
  for (std::size_t index = 0; index < decoded->items.size(); ++index) {
    const BatchRow& row = decoded->items[index];
    auto failed = [&](std::string error) {
      results.push_back(Json::object({{"index", index}, {"status", "failed"}, {"error", std::move(error)}}));
    };
    auto built = build_batch_booking(company, row);
    if (!built) {
      failed(std::move(built).error());
      continue;
    }
    // Each row is a booking of its own, durable before the next row is read.
    std::vector<storage::Transaction> booking{std::move(*built)};
    BookedSet booked = book_entries(*state.pool, booking, PeriodSource::FromDate, approvals::requester_of(request));
    if (booked.refusal) {
      failed(item_error_text(booked.refusal->error));
      continue;
    }
    ++success;
    results.push_back(Json::object({{"index", index},
                                    {"status", "ok"},
                                    {"id", booked.ids.front()},
                                    {"date", booking.front().date.to_string()}}));
  }
  const auto total = static_cast<std::int64_t>(decoded->items.size());
  return Response::json(Json::object({{"status", "done"},
                                      {"total", total},
                                      {"success", success},
                                      {"failed", total - success},
                                      {"items", Json(std::move(results))}}));
}

}  // namespace journal

// --- import of prepared entries --------------------------------------------------------------

namespace journal {

namespace {

struct ImportProblem {
  std::size_t entry_index = 0;
  std::optional<std::size_t> line_index;
  std::string message;
};

Json errors_of(const std::vector<ImportProblem>& problems) {
  Json::Array errors;
  errors.reserve(problems.size());
  for (const auto& problem : problems) {
    Json error = Json::object({{"entry_index", problem.entry_index}});
    if (problem.line_index) error.set("line_index", *problem.line_index);
    error.set("message", problem.message);
    errors.push_back(std::move(error));
  }
  return Json(std::move(errors));
}

Json problems_reply(const std::vector<ImportProblem>& problems) {
  return Json::object({{"status", "validation_error"}, {"errors", errors_of(problems)}});
}

// A valid entry as the booking it becomes, with its position in the import.
struct ValidEntry {
  std::size_t entry_index = 0;
  storage::Transaction transaction;
};

// The checks of one entry that need no database; the entry's booking when it passes them.
std::optional<storage::Transaction> validate_import_entry(const std::string& company, const ImportEntry& entry,
                                                          std::size_t entry_index,
                                                          std::vector<ImportProblem>& problems) {
  auto date = core::Date::parse(entry.date);
  if (!date) {
    problems.push_back({entry_index, std::nullopt, fmt::format("invalid date '{}': {}", entry.date, date.error())});
    return std::nullopt;
  }
  const std::string journal =
      entry.journal_id && !core::is_blank(*entry.journal_id) ? *entry.journal_id : std::string("MEMO");
  if (entry.lines.empty()) {
    problems.push_back({entry_index, std::nullopt, "entry has no lines"});
    return std::nullopt;
  }
  storage::Transaction transaction = derived_transaction(company, journal, entry.description, *date);
  core::DecimalSum debit_total;
  core::DecimalSum credit_total;
  bool lines_valid = true;
  for (std::size_t line_index = 0; line_index < entry.lines.size(); ++line_index) {
    const ImportLine& line = entry.lines[line_index];
    auto problem = [&](std::string message) {
      problems.push_back({entry_index, line_index, std::move(message)});
      lines_valid = false;
    };
    const std::string account{core::trim(line.account_id)};
    if (account.empty()) {
      problem("account_id required");
      continue;
    }
    const std::string debit_text = line.debit.value_or("0");
    auto debit = Decimal::parse_plain(debit_text);
    if (!debit) {
      problem(fmt::format("invalid debit '{}': {}", debit_text, debit.error()));
      continue;
    }
    const std::string credit_text = line.credit.value_or("0");
    auto credit = Decimal::parse_plain(credit_text);
    if (!credit) {
      problem(fmt::format("invalid credit '{}': {}", credit_text, credit.error()));
      continue;
    }
    if (debit->is_positive() == credit->is_positive()) {
      problem("exactly one of debit/credit must be positive");
      continue;
    }
    const bool is_debit = debit->is_positive();
    const Decimal& amount = is_debit ? *debit : *credit;
    if (!domain::is_bookable_amount(amount)) {
      problem(fmt::format("Line {} amount {} has more than {} digits before the point", line_index + 1,
                          amount.to_string(), domain::kAmountIntegerDigitsMax));
      continue;
    }
    storage::TransactionLine stored;
    stored.line_nr = static_cast<std::int64_t>(line_index) + 1;
    stored.account_id = account;
    stored.amount = amount;
    stored.debit_credit = is_debit ? DebitCredit::Debit : DebitCredit::Credit;
    stored.description =
        line.description && !core::is_blank(*line.description) ? *line.description : entry.description;
    stored.relation_id = line.relation_id;
    stored.invoice_ref = line.invoice_ref;
    stored.effective_date = *date;
    core::DecimalSum& total = is_debit ? debit_total : credit_total;
    const bool was_overflowed = total.overflowed();
    total.add(amount);
    // A total that would have to be rounded cannot be compared: the line that makes it so is
    // the problem, as the booking's own check would name it.
    if (total.overflowed()) {
      if (!was_overflowed) {
        problem(fmt::format("Line {} makes the {} total leave the decimal range", line_index + 1,
                            is_debit ? "debit" : "credit"));
      }
      lines_valid = false;
      continue;
    }
    transaction.lines.push_back(std::move(stored));
  }
  if (!lines_valid) return std::nullopt;
  // Neither total overflowed: a line that made one do so is a problem of its own above.
  const Decimal debit_sum = debit_total.result().value_or(Decimal());
  const Decimal credit_sum = credit_total.result().value_or(Decimal());
  if (debit_sum != credit_sum) {
    problems.push_back({entry_index, std::nullopt,
                        fmt::format("entry does not balance: debit {} \u2260 credit {}", debit_sum.to_string(),
                                    credit_sum.to_string())});
    return std::nullopt;
  }
  return transaction;
}

// The check that reads the books, in one query: every account named exists. Problems are appended
// by entry, then by line. Closed periods are left to the booking of each entry, which reports them
// for that entry alone.
Result<void> check_accounts_exist(storage::Connection& c, const std::string& company,
                                  const std::vector<ValidEntry>& entries, std::vector<ImportProblem>& problems) {
  // All account ids go in as one JSON array: one statement whatever their number.
  std::set<std::string> named;
  for (const auto& entry : entries) {
    for (const auto& line : entry.transaction.lines) named.insert(line.account_id);
  }
  Json::Array ids;
  ids.reserve(named.size());
  for (const auto& id : named) ids.emplace_back(id);
  auto statement = TRY(c.prepare(
      "SELECT id FROM ledger_accounts WHERE company_id = ?1 AND id IN (SELECT value FROM json_each(?2))"));
  statement.bind_all(company, Json(std::move(ids)).dump());
  std::set<std::string> existing;
  while (TRY(statement.step())) existing.insert(statement.text_at(0));

  for (const auto& entry : entries) {
    for (std::size_t line_index = 0; line_index < entry.transaction.lines.size(); ++line_index) {
      const auto& account = entry.transaction.lines[line_index].account_id;
      if (!existing.contains(account)) {
        problems.push_back({entry.entry_index, line_index, fmt::format("account '{}' does not exist", account)});
      }
    }
  }
  return {};
}

}  // namespace

Result<Response> post_journal_import_entries(const AppState& state, Request& request) {
  auto decoded = decode::decode_body<ImportEntriesBody>(request.header("content-type"), request.body);
  if (!decoded) return http::rejection_response(decoded.error());
  const std::string company = TRY(http::admit(state, request, decoded->company_id));

  std::vector<ImportProblem> problems;
  if (decoded->entries.empty()) {
    problems.push_back({0, std::nullopt, "no entries provided"});
    return Response::json(problems_reply(problems));
  }
  std::vector<ValidEntry> valid;
  valid.reserve(decoded->entries.size());
  for (std::size_t index = 0; index < decoded->entries.size(); ++index) {
    if (auto transaction = validate_import_entry(company, decoded->entries[index], index, problems)) {
      valid.push_back({index, std::move(*transaction)});
    }
  }
  if (!valid.empty()) {
    TRY(state.pool->with_connection(
        [&](storage::Connection& c) { return check_accounts_exist(c, company, valid, problems); }));
  }
  if (!problems.empty()) return Response::json(problems_reply(problems));

  // Each entry is a booking of its own: an entry the journal refuses (a closed period, say) is
  // reported and the others are still booked. They are committed a few at a time, so that
  // an import shares its disk syncs and still holds up other users' bookings only briefly.
  std::vector<storage::Transaction> bookings;
  bookings.reserve(valid.size());
  for (auto& entry : valid) bookings.push_back(std::move(entry.transaction));
  const auto outcomes = book_each(*state.pool, bookings, approvals::requester_of(request));
  Json::Array ids;
  ids.reserve(valid.size());
  std::vector<ImportProblem> refusals;
  for (std::size_t n = 0; n < valid.size(); ++n) {
    if (!outcomes[n]) {
      refusals.push_back({valid[n].entry_index, std::nullopt, item_error_text(outcomes[n].error())});
      continue;
    }
    ids.emplace_back(*outcomes[n]);
  }
  if (!refusals.empty()) {
    return Response::json(Json::object(
        {{"status", "partial_success"}, {"ids", Json(std::move(ids))}, {"errors", errors_of(refusals)}}));
  }
  const std::size_t count = ids.size();
  return Response::json(Json::object({{"status", "created"}, {"count", count}, {"ids", Json(std::move(ids))}}));
}

}  // namespace journal
