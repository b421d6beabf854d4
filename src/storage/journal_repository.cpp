#include <fmt/format.h>

#include "core/currency_code.hpp"
#include "storage/account_totals.hpp"
#include "storage/paging.hpp"
#include "storage/repositories.hpp"

namespace storage {

namespace {

using core::DomainError;
using core::Result;

constexpr std::string_view kCounterName = "transaction_id";

Result<Journal> journal_from_row(const Statement& row) {
  auto type_text = TRY(row.text("journal_type"));
  auto type = parse_journal_type(type_text);
  if (!type) return core::fail(DomainError::storage(fmt::format("Unknown journal type in DB: {}", type_text)));
  Journal journal;
  journal.journal_type = *type;
  journal.company_id = TRY(row.text("company_id"));
  journal.id = TRY(row.text("id"));
  journal.description = TRY(row.text("description"));
  return journal;
}

Result<core::Date> date_from_db(std::string_view text) {
  auto date = core::Date::parse(text);
  if (!date) return core::fail(DomainError::storage(fmt::format("Invalid date in DB: {}", date.error())));
  return *date;
}

// Columns added by later migrations are read tolerantly: unreadable means absent.
std::optional<core::Decimal> tolerant_decimal(const Statement& row, std::string_view column) {
  auto text = row.optional_text(column);
  if (!text) return std::nullopt;
  auto parsed = core::Decimal::parse_plain(*text);
  if (!parsed) return std::nullopt;
  return *parsed;
}

Result<Transaction> transaction_from_row(const Statement& row) {
  Transaction t;
  t.date = TRY(date_from_db(TRY(row.text("date"))));
  t.period_number = static_cast<std::uint8_t>(TRY(row.int64("period_number")));
  t.fiscal_year = static_cast<std::int32_t>(TRY(row.int64("fiscal_year")));
  auto currency = row.optional_text("currency");
  if (currency && !currency->empty() && *currency != "EUR") t.currency = std::move(currency);
  t.exchange_rate = tolerant_decimal(row, "exchange_rate");
  t.reverses_id = row.optional_int64("reverses_id");
  t.company_id = TRY(row.text("company_id"));
  t.id = TRY(row.int64("id"));
  t.journal_id = TRY(row.text("journal_id"));
  t.description = TRY(row.text("description"));
  return t;
}

Result<TransactionLine> transaction_line_from_row(const Statement& row) {
  TransactionLine line;
  auto amount_text = TRY(row.text("amount"));
  auto amount = core::Decimal::parse_plain(amount_text);
  if (!amount) return core::fail(DomainError::storage(fmt::format("Invalid amount in DB: {}", amount.error())));
  line.amount = *amount;
  auto side_text = TRY(row.text("debit_credit"));
  auto side = parse_debit_credit(side_text);
  if (!side) return core::fail(DomainError::storage(fmt::format("Invalid debit_credit: {}", side_text)));
  line.debit_credit = *side;
  line.effective_date = TRY(date_from_db(TRY(row.text("effective_date"))));
  line.base_amount = tolerant_decimal(row, "base_amount");
  line.line_nr = TRY(row.int64("line_nr"));
  line.account_id = TRY(row.text("account_id"));
  line.doc_ref = row.optional_text("doc_ref");
  line.description = TRY(row.text("description"));
  line.relation_id = row.optional_text("relation_id");
  line.invoice_ref = row.optional_text("invoice_ref");
  return line;
}

Result<void> insert_lines(Connection& c, std::string_view company_id, std::span<const TransactionLine> lines,
                          std::int64_t number) {
  for (const auto& line : lines) {
    auto insert = TRY(c.prepare(
        "INSERT INTO transaction_lines (company_id, transaction_id, line_nr, account_id, doc_ref, "
        "effective_date, description, amount, debit_credit, relation_id, invoice_ref, base_amount) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)"));
    insert.bind_all(company_id, number, line.line_nr, line.account_id, line.doc_ref, line.effective_date,
                    line.description, line.amount, to_string(line.debit_credit), line.relation_id,
                    line.invoice_ref, line.base_amount);
    TRY(insert.run());
  }
  return {};
}

// A code in lower case is stored as the same code in upper case (core/currency_code.hpp), so that
// every rate, revaluation and report finds it under one spelling.
std::string stored_currency(const Transaction& t) {
  if (!t.currency) return "EUR";
  return core::currency_code(*t.currency).value_or(*t.currency);
}

Result<void> insert_header(Connection& c, const Transaction& t, std::int64_t number) {
  TRY(c.execute("INSERT INTO transactions (company_id, id, journal_id, description, period_number, fiscal_year, "
                "date, currency, exchange_rate, reverses_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)",
                t.company_id, number, t.journal_id, t.description, t.period_number, t.fiscal_year, t.date,
                stored_currency(t), t.exchange_rate, t.reverses_id));
  return {};
}

}  // namespace

Result<std::optional<Journal>> find_journal(Connection& c, std::string_view company_id,
                                            std::string_view journal_id) {
  auto query = TRY(c.prepare("SELECT * FROM journals WHERE company_id = ?1 AND id = ?2"));
  query.bind_all(company_id, journal_id);
  if (!TRY(query.step())) return std::optional<Journal>{};
  return std::optional<Journal>{TRY(journal_from_row(query))};
}

Result<std::vector<Journal>> list_journals(Connection& c, std::string_view company_id) {
  auto query = TRY(c.prepare("SELECT * FROM journals WHERE company_id = ?1 ORDER BY id"));
  query.bind_all(company_id);
  std::vector<Journal> journals;
  while (TRY(query.step())) journals.push_back(TRY(journal_from_row(query)));
  return journals;
}

Result<void> insert_journal(Connection& c, const Journal& journal) {
  TRY(c.execute("INSERT INTO journals (company_id, id, description, journal_type) VALUES (?1, ?2, ?3, ?4)",
                journal.company_id, journal.id, journal.description, to_string(journal.journal_type)));
  return {};
}

Result<void> ensure_journal(Connection& c, const Journal& journal) {
  TRY(c.execute("INSERT OR IGNORE INTO journals (company_id, id, description, journal_type) VALUES (?1, ?2, ?3, ?4)",
                journal.company_id, journal.id, journal.description, to_string(journal.journal_type)));
  return {};
}

Result<void> update_journal(Connection& c, const Journal& journal) {
  TRY(c.execute("UPDATE journals SET description = ?3, journal_type = ?4 WHERE company_id = ?1 AND id = ?2",
                journal.company_id, journal.id, journal.description, to_string(journal.journal_type)));
  return {};
}

Result<void> remove_journal(Connection& c, std::string_view company_id, std::string_view journal_id) {
  auto count = TRY(c.query_int("SELECT COUNT(*) FROM transactions WHERE company_id = ?1 AND journal_id = ?2",
                               company_id, journal_id))
                   .value_or(0);
  if (count > 0) {
    return core::fail(DomainError::validation(
        fmt::format("Cannot delete journal '{}': {} transactions exist", journal_id, count)));
  }
  TRY(c.execute("DELETE FROM journals WHERE company_id = ?1 AND id = ?2", company_id, journal_id));
  return {};
}

Result<std::vector<TransactionLine>> load_transaction_lines(Connection& c, std::string_view company_id,
                                                            std::int64_t transaction_id) {
  auto query = TRY(c.prepare(
      "SELECT * FROM transaction_lines WHERE company_id = ?1 AND transaction_id = ?2 ORDER BY line_nr"));
  query.bind_all(company_id, transaction_id);
  std::vector<TransactionLine> lines;
  while (TRY(query.step())) lines.push_back(TRY(transaction_line_from_row(query)));
  return lines;
}

Result<std::optional<Transaction>> find_transaction(Connection& c, std::string_view company_id,
                                                    std::int64_t id) {
  Transaction t;
  {
    auto query = TRY(c.prepare("SELECT * FROM transactions WHERE company_id = ?1 AND id = ?2"));
    query.bind_all(company_id, id);
    if (!TRY(query.step())) return std::optional<Transaction>{};
    t = TRY(transaction_from_row(query));
  }
  t.lines = TRY(load_transaction_lines(c, company_id, id));
  return std::optional<Transaction>{std::move(t)};
}

Result<PaginatedResult<Transaction>> list_transactions(Connection& c, std::string_view company_id,
                                                       const TransactionFilter& filter,
                                                       const PageRequest& page) {
  static constexpr std::string_view kWhere =
      "t.company_id = ?1 AND (?2 = 0 OR t.journal_id = ?3) AND (?4 = 0 OR t.fiscal_year = ?5) "
      "AND (?6 = 0 OR t.period_number = ?7) AND (?8 = 0 OR t.description LIKE ?9) "
      "AND (?10 = 0 OR t.date >= ?11) AND (?12 = 0 OR t.date <= ?13) AND (?14 = 0 OR t.is_posted = 1)";

  auto bind_filter = [&](Statement& s) {
    s.bind(1, company_id);
    s.bind(2, filter.journal_id ? 1 : 0).bind(3, filter.journal_id.value_or(""));
    s.bind(4, filter.fiscal_year ? 1 : 0).bind(5, filter.fiscal_year.value_or(0));
    s.bind(6, filter.period_number ? 1 : 0).bind(7, filter.period_number.value_or(0));
    s.bind(8, filter.search ? 1 : 0).bind(9, filter.search ? paging::like_pattern(*filter.search) : "");
    s.bind(10, filter.date_from ? 1 : 0).bind(11, filter.date_from ? filter.date_from->to_string() : "");
    s.bind(12, filter.date_to ? 1 : 0).bind(13, filter.date_to ? filter.date_to->to_string() : "");
    s.bind(14, filter.posted_only ? 1 : 0);
  };

  PaginatedResult<Transaction> result;
  result.page = page.page;
  result.per_page = page.per_page;
  {
    auto count = TRY(c.prepare(fmt::format("SELECT COUNT(*) FROM transactions t WHERE {}", kWhere)));
    bind_filter(count);
    if (TRY(count.step())) result.total = count.int64_at(0);
  }

  auto column = paging::sort_column(page.sort_by,
                                    {{"date", "t.date"}, {"journal_id", "t.journal_id"},
                                     {"description", "t.description"}},
                                    "t.id");
  auto direction = paging::sort_direction(page.sort_dir, "asc", "ASC", "DESC");
  {
    auto query = TRY(c.prepare(fmt::format("SELECT t.* FROM transactions t WHERE {} ORDER BY {} {} LIMIT ?15 OFFSET ?16",
                                           kWhere, column, direction)));
    bind_filter(query);
    query.bind(15, static_cast<std::int64_t>(page.per_page));
    query.bind(16, paging::offset(page.page, page.per_page));
    while (TRY(query.step())) result.items.push_back(TRY(transaction_from_row(query)));
  }
  for (auto& t : result.items) t.lines = TRY(load_transaction_lines(c, company_id, t.id));
  return result;
}

Result<std::int64_t> next_transaction_id(Connection& c, std::string_view company_id) {
  TRY(c.execute("INSERT INTO sequences (company_id, name, value) VALUES (?1, ?2, 1) "
                "ON CONFLICT(company_id, name) DO UPDATE SET value = value + 1",
                company_id, kCounterName));
  auto value = TRY(c.query_int("SELECT value FROM sequences WHERE company_id = ?1 AND name = ?2", company_id,
                               kCounterName));
  if (!value) return core::fail(DomainError::storage("transaction counter missing after increment"));
  return *value;
}

Result<std::int64_t> insert_transaction(Connection& c, const Transaction& t) {
  std::int64_t number = TRY(next_transaction_id(c, t.company_id));
  TRY(write_new_booking_lines(c, t, number, [&]() -> Result<void> {
    TRY(insert_header(c, t, number));
    return insert_lines(c, t.company_id, t.lines, number);
  }));
  return number;
}

Result<std::int64_t> insert_transaction_in_pages(Connection& c, const Transaction& header, const LinePages& pages) {
  const std::int64_t number = TRY(next_transaction_id(c, header.company_id));
  TRY(write_booking_lines(c, header.company_id, LinesChange::Added, {&number, 1}, [&]() -> Result<void> {
    TRY(insert_header(c, header, number));
    std::vector<TransactionLine> lines;
    for (std::size_t page = 0;; ++page) {
      lines.clear();
      if (!TRY(pages(page, lines))) return {};
      TRY(insert_lines(c, header.company_id, lines, number));
    }
  }));
  return number;
}

Result<void> update_transaction(Connection& c, const Transaction& t) {
  TRY(write_booking_lines(c, t.company_id, LinesChange::Replaced, {&t.id, 1}, [&]() -> Result<void> {
    TRY(c.execute("UPDATE transactions SET journal_id = ?3, description = ?4, period_number = ?5, fiscal_year = ?6, "
                  "date = ?7, currency = ?8, exchange_rate = ?9, updated_at = datetime('now') "
                  "WHERE company_id = ?1 AND id = ?2",
                  t.company_id, t.id, t.journal_id, t.description, t.period_number, t.fiscal_year, t.date,
                  stored_currency(t), t.exchange_rate));
    TRY(c.execute("DELETE FROM transaction_lines WHERE company_id = ?1 AND transaction_id = ?2", t.company_id, t.id));
    return insert_lines(c, t.company_id, t.lines, t.id);
  }));
  // Analysis tags name lines by number; a tag on a number the booking no longer has would sit on
  // nothing, and a later line under that number would inherit it, so it goes with the old line.
  TRY(c.execute("DELETE FROM transaction_line_analysis WHERE company_id = ?1 AND transaction_id = ?2 "
                "AND line_nr NOT IN (SELECT line_nr FROM transaction_lines WHERE company_id = ?1 "
                "AND transaction_id = ?2)",
                t.company_id, t.id));
  return {};
}

Result<void> remove_transaction(Connection& c, std::string_view company_id, std::int64_t id) {
  // The lines go with their booking (the foreign key cascades); they are deleted here first so
  // that nothing depends on the connection's foreign-key setting.
  return write_booking_lines(c, company_id, LinesChange::Replaced, {&id, 1}, [&]() -> Result<void> {
    TRY(c.execute("DELETE FROM transaction_lines WHERE company_id = ?1 AND transaction_id = ?2", company_id, id));
    TRY(c.execute("DELETE FROM transactions WHERE company_id = ?1 AND id = ?2", company_id, id));
    return {};
  });
}

}  // namespace storage
