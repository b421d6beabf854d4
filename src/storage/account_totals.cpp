#include "storage/account_totals.hpp"

#include <fmt/format.h>

#include <array>
#include <map>
#include <set>
#include <span>
#include <tuple>
#include <vector>

#include "core/log.hpp"
#include "storage/account_totals_queries.hpp"
#include "storage/db.hpp"
#include "storage/decimal_sum.hpp"
#include "storage/records.hpp"

namespace storage {

namespace {

using namespace account_totals_queries;
using core::DomainError;
using core::Result;


using CellKey = std::tuple<std::int32_t, bool, std::string, std::int32_t>;  // year, posted, account, period
using MonthKey = std::tuple<bool, std::string, std::string>;                // posted, month, account
// year, posted, period, date, account
using DayKey = std::tuple<std::int32_t, bool, std::int32_t, std::string, std::string>;

struct CellFold {
  core::DecimalSum debit;
  core::DecimalSum credit;
  std::optional<std::string> invalid_amount;
};

// The lines folded every way at once: per fiscal period, per calendar month and per day of a
// period.
struct Folds {
  std::map<CellKey, CellFold> periods;
  std::map<MonthKey, CellFold> months;
  std::map<DayKey, CellFold> days;
};

CellKey key_at(const Statement& row) {
  return {static_cast<std::int32_t>(row.int64_at(0)), row.int64_at(1) != 0, row.text_at(2),
          static_cast<std::int32_t>(row.int64_at(3))};
}

// A line row (see account_totals_queries) to its month cell's key.
MonthKey month_key_of_line(const Statement& row) { return {row.int64_at(1) != 0, row.text_at(6), row.text_at(2)}; }

// A line row to its day cell's key.
DayKey day_key_of_line(const Statement& row) {
  return {static_cast<std::int32_t>(row.int64_at(0)), row.int64_at(1) != 0, static_cast<std::int32_t>(row.int64_at(3)),
          row.text_at(7), row.text_at(2)};
}

// A line counts exactly as the statements' own fold of the lines counts it: the stored text read
// as a plain decimal (`amount`, read once for the cells of every kind); an unreadable amount
// counts for nothing and is remembered (the first one).
using LineAmount = std::expected<core::Decimal, std::string>;

void fold_line(CellFold& fold, std::string_view side, const LineAmount& amount) {
  if (!amount) {
    if (!fold.invalid_amount) fold.invalid_amount = amount.error();
    return;
  }
  if (side == "Debit") {
    fold.debit.add(*amount);
  } else if (side == "Credit") {
    fold.credit.add(*amount);
  }
}

Result<void> fold_rows(Statement& rows, Folds& folds) {
  while (TRY(rows.step())) {
    const std::string side = rows.text_at(4);
    const LineAmount amount = core::Decimal::parse_plain(rows.text_view_at(5));
    fold_line(folds.periods[key_at(rows)], side, amount);
    fold_line(folds.months[month_key_of_line(rows)], side, amount);
    fold_line(folds.days[day_key_of_line(rows)], side, amount);
  }
  return {};
}

Result<Folds> fold_company(Connection& c, std::string_view company_id) {
  Folds folds;
  auto rows = TRY(c.prepare(kCompanyLines));
  rows.bind_all(company_id);
  TRY(fold_rows(rows, folds));
  return folds;
}

struct Sums {
  core::Decimal debit;
  core::Decimal credit;
  std::optional<std::string> invalid_amount;
};

// A cell's total that does not fit a decimal exactly (it would have to be rounded) refuses the
// change that needs it, as the booking's own check refuses such a total of its lines.
DomainError out_of_range(const std::string& cell) {
  return DomainError::validation(fmt::format("The total of {} would leave the decimal range", cell));
}


Result<core::Decimal> stored_amount(std::string_view text) {
  auto value = core::Decimal::parse_plain(text);
  if (!value) return core::fail(DomainError::storage(fmt::format("Invalid account total in DB: {}", value.error())));
  return *value;
}

Result<AccountPeriodTotal> total_from_row(const Statement& row) {
  AccountPeriodTotal total;
  total.fiscal_year = static_cast<std::int32_t>(row.int64_at(0));
  total.posted = row.int64_at(1) != 0;
  total.account_id = row.text_at(2);
  total.period_number = static_cast<std::int32_t>(row.int64_at(3));
  total.debit = TRY(stored_amount(row.text_at(4)));
  total.credit = TRY(stored_amount(row.text_at(5)));
  if (!row.is_null_at(6)) total.invalid_amount = row.text_at(6);
  return total;
}

// The debit, credit and refusal columns of a stored cell from `first` on.
Result<Sums> sums_from_row(const Statement& row, int first) {
  Sums sums;
  sums.debit = TRY(stored_amount(row.text_view_at(first)));
  sums.credit = TRY(stored_amount(row.text_view_at(first + 1)));
  if (!row.is_null_at(first + 2)) sums.invalid_amount = row.text_at(first + 2);
  return sums;
}

// ---- the two tables, as one shape ---------------------------------------------------------------

// Binds the arguments to ?first, ?first+1, ... in order: one row of a statement that writes several.
template <class... Args>
void bind_from(Statement& row, int first, const Args&... args) {
  int index = first;
  (row.bind(index++, args), ...);
}

// What differs between the period cells and the month cells: their key, its columns and
// statements. Everything else (adding bookings, recomputing cells, comparing with the lines) is
// the same for both.
struct PeriodCells {
  using Key = CellKey;
  static std::map<Key, CellFold>& of(Folds& folds) { return folds.periods; }
  static const std::map<Key, CellFold>& of(const Folds& folds) { return folds.periods; }

  static Key key_from_row(const Statement& row) { return key_at(row); }

  // The upsert of cells (see upsert_sql): its insert up to the rows, the key it conflicts on, the
  // columns of a row, and a cell's values bound to them from `first` on.
  static constexpr std::string_view kInsert =
      "INSERT INTO account_period_totals (company_id, fiscal_year, is_posted, account_id, period_number, debit, "
      "credit, invalid_amount) VALUES ";
  static constexpr std::string_view kConflict =
      " ON CONFLICT (company_id, fiscal_year, is_posted, account_id, period_number) DO UPDATE SET ";
  static constexpr int kColumns = 8;
  static void bind_row(Statement& row, int first, std::string_view company_id, const Key& key, const Sums& sums) {
    const auto& [year, posted, account, period] = key;
    bind_from(row, first, company_id, year, posted ? 1 : 0, account, period, sums.debit, sums.credit,
              sums.invalid_amount);
  }

  static Result<void> drop(Connection& c, std::string_view company_id, const Key& key) {
    const auto& [year, posted, account, period] = key;
    TRY(c.execute("DELETE FROM account_period_totals WHERE company_id = ?1 AND fiscal_year = ?2 AND is_posted = ?3 "
                  "AND account_id = ?4 AND period_number = ?5",
                  company_id, year, posted ? 1 : 0, account, period));
    return {};
  }

  // The cell's lines, folded.
  static Result<Folds> fold_lines(Connection& c, std::string_view company_id, const Key& key) {
    const auto& [year, posted, account, period] = key;
    auto rows = TRY(c.prepare(kCellLines));
    rows.bind_all(company_id, year, posted ? 1 : 0, account, period);
    Folds folds;
    TRY(fold_rows(rows, folds));
    return folds;
  }

  static constexpr std::string_view kStoredCells =
      "SELECT fiscal_year, is_posted, account_id, period_number, debit, credit, invalid_amount "
      "FROM account_period_totals WHERE company_id = ?1";
  static constexpr int kFirstSumColumn = 4;

  static std::string describe(const Key& key) {
    const auto& [year, posted, account, period] = key;
    return fmt::format("account {} year {} period {} ({})", account, year, period, posted ? "posted" : "not posted");
  }
};

struct MonthCells {
  using Key = MonthKey;
  static std::map<Key, CellFold>& of(Folds& folds) { return folds.months; }
  static const std::map<Key, CellFold>& of(const Folds& folds) { return folds.months; }

  static Key key_from_row(const Statement& row) { return {row.int64_at(0) != 0, row.text_at(1), row.text_at(2)}; }

  static constexpr std::string_view kInsert =
      "INSERT INTO account_month_totals (company_id, is_posted, month, account_id, debit, credit, invalid_amount) "
      "VALUES ";
  static constexpr std::string_view kConflict =
      " ON CONFLICT (company_id, is_posted, month, account_id) DO UPDATE SET ";
  static constexpr int kColumns = 7;
  static void bind_row(Statement& row, int first, std::string_view company_id, const Key& key, const Sums& sums) {
    const auto& [posted, month, account] = key;
    bind_from(row, first, company_id, posted ? 1 : 0, month, account, sums.debit, sums.credit, sums.invalid_amount);
  }

  static Result<void> drop(Connection& c, std::string_view company_id, const Key& key) {
    const auto& [posted, month, account] = key;
    TRY(c.execute("DELETE FROM account_month_totals WHERE company_id = ?1 AND is_posted = ?2 AND month = ?3 "
                  "AND account_id = ?4",
                  company_id, posted ? 1 : 0, month, account));
    return {};
  }

  static Result<Folds> fold_lines(Connection& c, std::string_view company_id, const Key& key) {
    const auto& [posted, month, account] = key;
    Folds folds;
    if (month.empty()) {
      auto rows = TRY(c.prepare(kOddDateCellLines));
      rows.bind_all(company_id, posted ? 1 : 0, account);
      TRY(fold_rows(rows, folds));
    } else {
      // Every date of the month starts with "YYYY-MM-", and "." follows "-".
      auto rows = TRY(c.prepare(kMonthCellLines));
      rows.bind_all(company_id, posted ? 1 : 0, account, month + "-", month + ".", month);
      TRY(fold_rows(rows, folds));
    }
    return folds;
  }

  static constexpr std::string_view kStoredCells =
      "SELECT is_posted, month, account_id, debit, credit, invalid_amount FROM account_month_totals "
      "WHERE company_id = ?1";
  static constexpr int kFirstSumColumn = 3;

  static std::string describe(const Key& key) {
    const auto& [posted, month, account] = key;
    return fmt::format("account {} month {} ({})", account, month.empty() ? "of an unreadable date" : month,
                       posted ? "posted" : "not posted");
  }
};

// The day cells: one per fiscal year, posted flag, period, booking date (the text as stored) and
// account. They give a figure that starts or ends inside a period, and show a booking dated
// outside the period it names.
struct DayCells {
  using Key = DayKey;
  static std::map<Key, CellFold>& of(Folds& folds) { return folds.days; }
  static const std::map<Key, CellFold>& of(const Folds& folds) { return folds.days; }

  static Key key_from_row(const Statement& row) {
    return {static_cast<std::int32_t>(row.int64_at(0)), row.int64_at(1) != 0,
            static_cast<std::int32_t>(row.int64_at(2)), row.text_at(3), row.text_at(4)};
  }

  static constexpr std::string_view kInsert =
      "INSERT INTO account_day_totals (company_id, fiscal_year, is_posted, period_number, date, account_id, debit, "
      "credit, invalid_amount) VALUES ";
  static constexpr std::string_view kConflict =
      " ON CONFLICT (company_id, fiscal_year, is_posted, period_number, date, account_id) DO UPDATE SET ";
  static constexpr int kColumns = 9;
  static void bind_row(Statement& row, int first, std::string_view company_id, const Key& key, const Sums& sums) {
    const auto& [year, posted, period, date, account] = key;
    bind_from(row, first, company_id, year, posted ? 1 : 0, period, date, account, sums.debit, sums.credit,
              sums.invalid_amount);
  }

  static Result<void> drop(Connection& c, std::string_view company_id, const Key& key) {
    const auto& [year, posted, period, date, account] = key;
    TRY(c.execute("DELETE FROM account_day_totals WHERE company_id = ?1 AND fiscal_year = ?2 AND is_posted = ?3 "
                  "AND period_number = ?4 AND date = ?5 AND account_id = ?6",
                  company_id, year, posted ? 1 : 0, period, date, account));
    return {};
  }

  static Result<Folds> fold_lines(Connection& c, std::string_view company_id, const Key& key) {
    const auto& [year, posted, period, date, account] = key;
    auto rows = TRY(c.prepare(kDayCellLines));
    rows.bind_all(company_id, year, posted ? 1 : 0, period, date, account);
    Folds folds;
    TRY(fold_rows(rows, folds));
    return folds;
  }

  static constexpr std::string_view kStoredCells =
      "SELECT fiscal_year, is_posted, period_number, date, account_id, debit, credit, invalid_amount "
      "FROM account_day_totals WHERE company_id = ?1";
  static constexpr int kFirstSumColumn = 5;

  static std::string describe(const Key& key) {
    const auto& [year, posted, period, date, account] = key;
    return fmt::format("account {} year {} period {} date {} ({})", account, year, period, date,
                       posted ? "posted" : "not posted");
  }
};

// How an upsert of cells ends: each cell becomes its sums (replace) or gains them (add).
constexpr std::string_view kCellReplace =
    "debit = excluded.debit, credit = excluded.credit, invalid_amount = excluded.invalid_amount";
constexpr std::string_view kCellAdd =
    "debit = decimal_add(debit, excluded.debit), credit = decimal_add(credit, excluded.credit), "
    "invalid_amount = COALESCE(invalid_amount, excluded.invalid_amount)";

// New cells of one kind are added by one statement of up to this many rows, as a booking's lines
// name a few accounts: a statement costs more than a row.
constexpr std::size_t kCellsPerStatement = 8;

// The upsert of `rows` cells of one kind, its parameters numbered from ?1 on, row by row.
template <class Cells>
std::string upsert_sql(std::size_t rows, std::string_view ending) {
  std::string sql(Cells::kInsert);
  int parameter = 0;
  for (std::size_t row = 0; row < rows; ++row) {
    sql += row == 0 ? "(" : ", (";
    for (int column = 0; column < Cells::kColumns; ++column) {
      if (column > 0) sql += ", ";
      sql += fmt::format("?{}", ++parameter);
    }
    sql += ')';
  }
  sql += Cells::kConflict;
  sql += ending;
  return sql;
}

// The statement that adds `rows` (1..kCellsPerStatement) cells, and the one that replaces a cell.
template <class Cells>
std::string_view add_cells_sql(std::size_t rows) {
  static const auto statements = [] {
    std::array<std::string, kCellsPerStatement> texts;
    for (std::size_t n = 1; n <= kCellsPerStatement; ++n) texts[n - 1] = upsert_sql<Cells>(n, kCellAdd);
    return texts;
  }();
  return statements[rows - 1];
}

template <class Cells>
std::string_view replace_cell_sql() {
  static const std::string statement = upsert_sql<Cells>(1, kCellReplace);
  return statement;
}

template <class Cells>
Result<void> write_cell(Connection& c, std::string_view sql, std::string_view company_id,
                        const typename Cells::Key& key, const Sums& sums) {
  auto statement = TRY(c.prepare(sql));
  Cells::bind_row(statement, 1, company_id, key, sums);
  TRY(statement.run());
  return {};
}

// The cell's sums; the cell is described only for a refusal, as a booking writes several cells.
template <class Cells>
Result<Sums> sums_of(const CellFold& fold, const typename Cells::Key& key) {
  if (fold.debit.overflowed() || fold.credit.overflowed()) return core::fail(out_of_range(Cells::describe(key)));
  return Sums{TRY(fold.debit.result()), TRY(fold.credit.result()), fold.invalid_amount};
}

template <class Cells>
Result<void> store_folds(Connection& c, std::string_view company_id, const Folds& folds) {
  for (const auto& [key, fold] : Cells::of(folds)) {
    TRY(write_cell<Cells>(c, replace_cell_sql<Cells>(), company_id, key, TRY(sums_of<Cells>(fold, key))));
  }
  return {};
}

// Whether a write failed because a cell's stored total and what it gains leave the decimal range.
bool left_the_decimal_range(const Result<void>& written) {
  return !written && written.error().is(core::ErrorKind::Storage) &&
         written.error().text().find(kDecimalAddOutOfRange) != std::string::npos;
}

// Cells added together in one statement (a stored text that is no decimal fails it). Where a sum
// leaves the decimal range, the statement has changed nothing, and the cells are added again one
// by one to name the first that cannot take its sums.
template <class Cells>
Result<void> add_cells(Connection& c, std::string_view company_id,
                       std::span<const std::pair<const typename Cells::Key*, Sums>> cells) {
  if (cells.empty()) return {};
  auto written = [&]() -> Result<void> {
    auto statement = TRY(c.prepare(add_cells_sql<Cells>(cells.size())));
    int first = 1;
    for (const auto& [key, sums] : cells) {
      Cells::bind_row(statement, first, company_id, *key, sums);
      first += Cells::kColumns;
    }
    TRY(statement.run());
    return {};
  }();
  if (!left_the_decimal_range(written) || !c.in_transaction()) return written;
  for (const auto& [key, sums] : cells) {
    auto alone = write_cell<Cells>(c, add_cells_sql<Cells>(1), company_id, *key, sums);
    if (left_the_decimal_range(alone)) return core::fail(out_of_range(Cells::describe(*key)));
    TRY(std::move(alone));
  }
  return written;
}

// New bookings: their lines are added to what the cells hold, kCellsPerStatement cells a
// statement, in key order. A cell whose sums leave the decimal range refuses the change after the
// cells before it are written, as where each cell has a statement of its own.
template <class Cells>
Result<void> add_to_cells(Connection& c, std::string_view company_id, const Folds& added) {
  std::vector<std::pair<const typename Cells::Key*, Sums>> pending;
  pending.reserve(std::min(Cells::of(added).size(), kCellsPerStatement));
  for (const auto& [key, fold] : Cells::of(added)) {
    auto sums = sums_of<Cells>(fold, key);
    if (!sums) {
      TRY(add_cells<Cells>(c, company_id, pending));
      return core::fail(std::move(sums).error());
    }
    pending.emplace_back(&key, std::move(*sums));
    if (pending.size() == kCellsPerStatement) {
      TRY(add_cells<Cells>(c, company_id, pending));
      pending.clear();
    }
  }
  return add_cells<Cells>(c, company_id, pending);
}

// New bookings' lines added to the cells of every kind.
Result<void> add_to_all_cells(Connection& c, std::string_view company_id, const Folds& added) {
  TRY(add_to_cells<PeriodCells>(c, company_id, added));
  TRY(add_to_cells<MonthCells>(c, company_id, added));
  return add_to_cells<DayCells>(c, company_id, added);
}

// Each cell again from all of its lines; a cell left without lines goes.
template <class Cells>
Result<void> recompute_cells(Connection& c, std::string_view company_id, const std::set<typename Cells::Key>& keys) {
  for (const auto& key : keys) {
    const Folds folds = TRY(Cells::fold_lines(c, company_id, key));
    auto found = Cells::of(folds).find(key);
    if (found == Cells::of(folds).end()) {
      TRY(Cells::drop(c, company_id, key));
    } else {
      TRY(write_cell<Cells>(c, replace_cell_sql<Cells>(), company_id, key, TRY(sums_of<Cells>(found->second, key))));
    }
  }
  return {};
}

std::string describe_sums(const std::optional<Sums>& sums) {
  if (!sums) return "no cell";
  return fmt::format("debit {} credit {}{}", sums->debit.to_string(), sums->credit.to_string(),
                     sums->invalid_amount ? " with an unreadable amount" : "");
}

// The first difference between the stored cells of one kind and the cells the lines give.
template <class Cells>
Result<std::optional<std::string>> compare_cells(Connection& c, std::string_view company_id, const Folds& folds) {
  using Key = typename Cells::Key;
  std::map<Key, Sums> expected;
  for (const auto& [key, fold] : Cells::of(folds)) expected.emplace(key, TRY(sums_of<Cells>(fold, key)));
  std::map<Key, Sums> stored;
  auto rows = TRY(c.prepare(Cells::kStoredCells));
  rows.bind_all(company_id);
  while (TRY(rows.step())) {
    // A stored text that is no decimal is a difference in itself, not a failure to compare.
    auto sums = sums_from_row(rows, Cells::kFirstSumColumn);
    const Key key = Cells::key_from_row(rows);
    if (!sums) return std::optional<std::string>{fmt::format("{}: {}", Cells::describe(key), sums.error().text())};
    stored.emplace(key, std::move(*sums));
  }
  std::set<Key> keys;
  for (const auto& [key, sums] : expected) keys.insert(key);
  for (const auto& [key, sums] : stored) keys.insert(key);
  auto find = [](const std::map<Key, Sums>& cells, const Key& key) {
    auto found = cells.find(key);
    return found == cells.end() ? std::optional<Sums>{} : std::optional{found->second};
  };
  // Equal texts, not equal values: 1.50 where the lines give 1.5 is a difference.
  for (const Key& key : keys) {
    const auto want = find(expected, key);
    const auto have = find(stored, key);
    if (describe_sums(want) != describe_sums(have) || (want && have && want->invalid_amount != have->invalid_amount)) {
      return std::optional<std::string>{fmt::format("{}: the lines give {}, the totals hold {}", Cells::describe(key),
                                                    describe_sums(want), describe_sums(have))};
    }
  }
  return std::optional<std::string>{};
}

// A new booking's lines folded as fold_bookings folds its stored rows: the header's year, period
// and date text as the insert binds them, posted, each line's account, side and amount text (its
// base amount where it has one). nullopt for a date outside the years 0..9999, whose text carries
// a sign that SQLite's date() reads its own way (the month of kBookingLines); such a booking's
// rows are read back instead.
std::optional<Folds> fold_new_booking(const Transaction& t) {
  const std::int32_t year = t.date.year();
  if (year < 0 || year > 9999) return std::nullopt;
  const std::string date = t.date.to_string();
  const std::string month = date.substr(0, 7);
  Folds folds;
  for (const auto& line : t.lines) {
    const std::string_view side = to_string(line.debit_credit);
    const LineAmount amount = core::Decimal::parse_plain(line.amount_in_base().to_string());
    fold_line(folds.periods[CellKey{t.fiscal_year, true, line.account_id, t.period_number}], side, amount);
    fold_line(folds.months[MonthKey{true, month, line.account_id}], side, amount);
    fold_line(folds.days[DayKey{t.fiscal_year, true, t.period_number, date, line.account_id}], side, amount);
  }
  return folds;
}

Result<Folds> fold_bookings(Connection& c, std::string_view company_id, std::span<const std::int64_t> ids) {
  Folds folds;
  for (const std::int64_t id : ids) {
    auto rows = TRY(c.prepare(kBookingLines));
    rows.bind_all(company_id, id);
    TRY(fold_rows(rows, folds));
  }
  return folds;
}

struct TouchedCells {
  std::set<CellKey> periods;
  std::set<MonthKey> months;
  std::set<DayKey> days;
};

Result<void> add_cells_of(Connection& c, std::string_view company_id, std::span<const std::int64_t> ids,
                          TouchedCells& touched) {
  const Folds folds = TRY(fold_bookings(c, company_id, ids));
  for (const auto& [key, fold] : folds.periods) touched.periods.insert(key);
  for (const auto& [key, fold] : folds.months) touched.months.insert(key);
  for (const auto& [key, fold] : folds.days) touched.days.insert(key);
  return {};
}

// Which kinds of cells a rebuild writes anew.
struct CellKinds {
  bool periods = true;
  bool months = true;
  bool days = true;
  bool any() const { return periods || months || days; }
};

Result<void> rebuild_company(Connection& c, std::string_view company_id, CellKinds kinds) {
  const Folds folds = TRY(fold_company(c, company_id));
  const bool periods = kinds.periods;
  const bool months = kinds.months;
  if (periods) {
    TRY(c.execute("DELETE FROM account_period_totals WHERE company_id = ?1", company_id));
    TRY(store_folds<PeriodCells>(c, company_id, folds));
  }
  if (months) {
    TRY(c.execute("DELETE FROM account_month_totals WHERE company_id = ?1", company_id));
    TRY(store_folds<MonthCells>(c, company_id, folds));
  }
  if (kinds.days) {
    TRY(c.execute("DELETE FROM account_day_totals WHERE company_id = ?1", company_id));
    TRY(store_folds<DayCells>(c, company_id, folds));
  }
  return {};
}

Result<bool> period_totals_built(Connection& c) {
  return TRY(c.query_int("SELECT COUNT(*) FROM account_period_totals_built")).value_or(0) > 0;
}

Result<bool> month_totals_built(Connection& c) {
  return TRY(c.query_int("SELECT COUNT(*) FROM account_month_totals_built")).value_or(0) > 0;
}

Result<bool> day_totals_built(Connection& c) {
  return TRY(c.query_int("SELECT COUNT(*) FROM account_day_totals_built")).value_or(0) > 0;
}

}  // namespace

Result<void> write_new_booking_lines(Connection& c, const Transaction& t, std::int64_t number,
                                     const std::function<Result<void>()>& insert) {
  TRY(insert());
  if (auto folds = fold_new_booking(t)) return add_to_all_cells(c, t.company_id, *folds);
  return add_to_all_cells(c, t.company_id, TRY(fold_bookings(c, t.company_id, {&number, 1})));
}

Result<void> write_booking_lines(Connection& c, std::string_view company_id, LinesChange kind,
                                 std::span<const std::int64_t> ids,
                                 const std::function<Result<void>()>& change) {
  switch (kind) {
    case LinesChange::Added:
      TRY(change());
      return add_to_all_cells(c, company_id, TRY(fold_bookings(c, company_id, ids)));
    case LinesChange::Replaced: {
      // The cells the bookings leave and the cells they enter (another period, month, year,
      // account or posted flag) are all recomputed.
      TouchedCells touched;
      TRY(add_cells_of(c, company_id, ids, touched));
      TRY(change());
      TRY(add_cells_of(c, company_id, ids, touched));
      TRY(recompute_cells<PeriodCells>(c, company_id, touched.periods));
      TRY(recompute_cells<MonthCells>(c, company_id, touched.months));
      return recompute_cells<DayCells>(c, company_id, touched.days);
    }
    case LinesChange::Company:
      TRY(change());
      return rebuild_company(c, company_id, CellKinds{});
  }
  return {};
}

Result<std::vector<AccountPeriodTotal>> read_posted_year_totals(Connection& c, std::string_view company_id,
                                                                std::int32_t fiscal_year) {
  auto rows = TRY(c.prepare(kPostedYearCells));
  rows.bind_all(company_id, fiscal_year);
  std::vector<AccountPeriodTotal> totals;
  while (TRY(rows.step())) totals.push_back(TRY(total_from_row(rows)));
  return totals;
}

Result<bool> for_each_period_cell(Connection& c, std::string_view company_id, std::int32_t first_year,
                                  std::int32_t last_year, CountedBookings counted,
                                  const std::function<void(const PeriodCell&)>& each) {
  if (!TRY(period_totals_built(c))) return false;
  auto rows = TRY(c.prepare(kYearsCells));
  rows.bind_all(company_id, first_year, last_year, counted == CountedBookings::Posted ? 1 : 0);
  PeriodCell cell;
  while (TRY(rows.step())) {
    if (!rows.is_null_at(5)) return false;
    cell.fiscal_year = static_cast<std::int32_t>(rows.int64_at(0));
    cell.account_id = rows.text_view_at(1);
    cell.period_number = static_cast<std::int32_t>(rows.int64_at(2));
    cell.debit = TRY(stored_amount(rows.text_view_at(3)));
    cell.credit = TRY(stored_amount(rows.text_view_at(4)));
    each(cell);
  }
  return true;
}

Result<void> for_each_posted_day_cell(Connection& c, std::string_view company_id, std::int32_t fiscal_year,
                                      std::int32_t period_number, DaysOf which, std::string_view first,
                                      std::string_view last, const std::function<void(const PostedDayCell&)>& each) {
  const std::string_view sql = which == DaysOf::Within    ? kPostedDayCellsWithin
                               : which == DaysOf::Outside ? kPostedDayCellsOutside
                                                          : kPostedDayCellsAll;
  auto rows = TRY(c.prepare(sql));
  rows.bind_all(company_id, fiscal_year, period_number);
  if (which != DaysOf::All) rows.bind_all(company_id, fiscal_year, period_number, first, last);
  PostedDayCell cell;
  while (TRY(rows.step())) {
    cell.date = rows.text_view_at(0);
    cell.account_id = rows.text_view_at(1);
    cell.debit = TRY(stored_amount(rows.text_view_at(2)));
    cell.credit = TRY(stored_amount(rows.text_view_at(3)));
    cell.invalid_amount.reset();
    if (!rows.is_null_at(4)) cell.invalid_amount = rows.text_view_at(4);
    each(cell);
  }
  return {};
}

Result<bool> for_each_posted_month_cell(Connection& c, std::string_view company_id, std::string_view first_month,
                                        std::string_view last_month,
                                        const std::function<void(const PostedMonthCell&)>& each) {
  if (!TRY(month_totals_built(c))) return false;
  if (TRY(c.query_int(kPostedOddDateCell, company_id)).has_value()) return false;
  auto rows = TRY(c.prepare(kPostedMonthCells));
  rows.bind_all(company_id, first_month, last_month);
  PostedMonthCell cell;
  while (TRY(rows.step())) {
    if (!rows.is_null_at(4)) return false;
    cell.month = rows.text_view_at(0);
    cell.account_id = rows.text_view_at(1);
    cell.debit = TRY(stored_amount(rows.text_view_at(2)));
    cell.credit = TRY(stored_amount(rows.text_view_at(3)));
    each(cell);
  }
  return true;
}

Result<std::optional<std::string>> compare_totals_with_lines(Connection& c, std::string_view company_id) {
  const Folds folds = TRY(fold_company(c, company_id));
  if (auto difference = TRY(compare_cells<PeriodCells>(c, company_id, folds))) return difference;
  if (auto difference = TRY(compare_cells<MonthCells>(c, company_id, folds))) return difference;
  return compare_cells<DayCells>(c, company_id, folds);
}

Result<bool> account_totals_built(Connection& c) {
  return TRY(period_totals_built(c)) && TRY(month_totals_built(c)) && TRY(day_totals_built(c));
}

Result<void> build_missing_account_totals(Pool& pool) {
  const CellKinds missing = TRY(pool.with_connection([](Connection& c) -> Result<CellKinds> {
    return CellKinds{!TRY(period_totals_built(c)), !TRY(month_totals_built(c)), !TRY(day_totals_built(c))};
  }));
  if (!missing.any()) return {};
  std::vector<std::string_view> kinds;
  if (missing.periods) kinds.push_back("period");
  if (missing.months) kinds.push_back("month");
  if (missing.days) kinds.push_back("day");
  core::log::info("Building the account totals per {} from the booking lines", fmt::join(kinds, ", "));
  return pool.transaction_alone([&](Connection& c) -> Result<void> {
    if (missing.periods) TRY(c.execute("DELETE FROM account_period_totals"));
    if (missing.months) TRY(c.execute("DELETE FROM account_month_totals"));
    if (missing.days) TRY(c.execute("DELETE FROM account_day_totals"));
    std::vector<std::string> companies;
    {
      auto rows = TRY(c.prepare("SELECT DISTINCT company_id FROM transactions"));
      while (TRY(rows.step())) companies.push_back(rows.text_at(0));
    }
    for (const auto& company : companies) TRY(rebuild_company(c, company, missing));
    if (missing.periods) TRY(c.execute("INSERT OR REPLACE INTO account_period_totals_built (id) VALUES (1)"));
    if (missing.months) TRY(c.execute("INSERT OR REPLACE INTO account_month_totals_built (id) VALUES (1)"));
    if (missing.days) TRY(c.execute("INSERT OR REPLACE INTO account_day_totals_built (id) VALUES (1)"));
    return {};
  });
}

core::Result<void> copy_account_totals(Connection& c, std::string_view source_company, std::string_view target_company) {
  TRY(c.execute("DELETE FROM account_period_totals WHERE company_id = ?1", target_company));
  TRY(c.execute("INSERT INTO account_period_totals (company_id, fiscal_year, is_posted, account_id, period_number, "
                "debit, credit, invalid_amount) SELECT ?1, fiscal_year, is_posted, account_id, period_number, debit, "
                "credit, invalid_amount FROM account_period_totals WHERE company_id = ?2",
                target_company, source_company));
  TRY(c.execute("DELETE FROM account_month_totals WHERE company_id = ?1", target_company));
  TRY(c.execute("INSERT INTO account_month_totals (company_id, is_posted, month, account_id, debit, credit, "
                "invalid_amount) SELECT ?1, is_posted, month, account_id, debit, credit, invalid_amount "
                "FROM account_month_totals WHERE company_id = ?2",
                target_company, source_company));
  TRY(c.execute("DELETE FROM account_day_totals WHERE company_id = ?1", target_company));
  TRY(c.execute("INSERT INTO account_day_totals (company_id, fiscal_year, is_posted, period_number, date, account_id, "
                "debit, credit, invalid_amount) SELECT ?1, fiscal_year, is_posted, period_number, date, account_id, "
                "debit, credit, invalid_amount FROM account_day_totals WHERE company_id = ?2",
                target_company, source_company));
  return {};
}

}  // namespace storage
