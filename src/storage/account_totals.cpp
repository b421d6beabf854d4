#include "storage/account_totals.hpp"

#include <fmt/format.h>

#include <map>
#include <set>
#include <tuple>

#include "core/log.hpp"
#include "storage/account_totals_queries.hpp"
#include "storage/db.hpp"

namespace storage {

namespace {

using namespace account_totals_queries;
using core::DomainError;
using core::Result;

constexpr std::string_view kCellColumns = "fiscal_year, is_posted, account_id, period_number, debit, credit, invalid_amount";

using CellKey = std::tuple<std::int32_t, bool, std::string, std::int32_t>;  // year, posted, account, period

struct CellFold {
  core::DecimalSum debit;
  core::DecimalSum credit;
  std::optional<std::string> invalid_amount;
};

using Folds = std::map<CellKey, CellFold>;

CellKey key_at(const Statement& row) {
  return {static_cast<std::int32_t>(row.int64_at(0)), row.int64_at(1) != 0, row.text_at(2),
          static_cast<std::int32_t>(row.int64_at(3))};
}

// A line counts exactly as the statements' own fold of the lines counts it: the stored text read
// as a plain decimal; an unreadable amount counts for nothing and is remembered (the first one).
void fold_line(CellFold& fold, std::string_view side, std::string_view amount_text) {
  auto amount = core::Decimal::parse_plain(amount_text);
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
  while (TRY(rows.step())) fold_line(folds[key_at(rows)], rows.text_at(4), rows.text_at(5));
  return {};
}

Result<Folds> fold_company(Connection& c, std::string_view company_id) {
  Folds folds;
  auto rows = TRY(c.prepare(kCompanyLines));
  rows.bind_all(company_id);
  TRY(fold_rows(rows, folds));
  return folds;
}

Result<AccountPeriodTotal> total_of(const CellKey& key, const CellFold& fold) {
  AccountPeriodTotal total;
  std::tie(total.fiscal_year, total.posted, total.account_id, total.period_number) = key;
  total.debit = TRY(fold.debit.result());
  total.credit = TRY(fold.credit.result());
  total.invalid_amount = fold.invalid_amount;
  return total;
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

Result<void> store_cell(Connection& c, std::string_view company_id, const AccountPeriodTotal& total) {
  TRY(c.execute(fmt::format("INSERT INTO account_period_totals (company_id, {}) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) "
                            "ON CONFLICT (company_id, fiscal_year, is_posted, account_id, period_number) DO UPDATE "
                            "SET debit = excluded.debit, credit = excluded.credit, "
                            "invalid_amount = excluded.invalid_amount",
                            kCellColumns),
                company_id, total.fiscal_year, total.posted ? 1 : 0, total.account_id, total.period_number,
                total.debit.to_string(), total.credit.to_string(), total.invalid_amount));
  return {};
}

Result<void> drop_cell(Connection& c, std::string_view company_id, const CellKey& key) {
  const auto& [year, posted, account, period] = key;
  TRY(c.execute("DELETE FROM account_period_totals WHERE company_id = ?1 AND fiscal_year = ?2 AND is_posted = ?3 "
                "AND account_id = ?4 AND period_number = ?5",
                company_id, year, posted ? 1 : 0, account, period));
  return {};
}

Result<std::optional<AccountPeriodTotal>> stored_cell(Connection& c, std::string_view company_id, const CellKey& key) {
  const auto& [year, posted, account, period] = key;
  auto row = TRY(c.prepare(fmt::format(
      "SELECT {} FROM account_period_totals WHERE company_id = ?1 AND fiscal_year = ?2 AND is_posted = ?3 "
      "AND account_id = ?4 AND period_number = ?5",
      kCellColumns)));
  row.bind_all(company_id, year, posted ? 1 : 0, account, period);
  if (!TRY(row.step())) return std::optional<AccountPeriodTotal>{};
  return std::optional<AccountPeriodTotal>{TRY(total_from_row(row))};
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

Result<std::set<CellKey>> cells_of(Connection& c, std::string_view company_id, std::span<const std::int64_t> ids) {
  std::set<CellKey> keys;
  for (auto& [key, fold] : TRY(fold_bookings(c, company_id, ids))) keys.insert(key);
  return keys;
}

// New bookings: their lines are added to what the cells hold.
Result<void> add_bookings(Connection& c, std::string_view company_id, std::span<const std::int64_t> ids) {
  for (auto& [key, fold] : TRY(fold_bookings(c, company_id, ids))) {
    if (auto stored = TRY(stored_cell(c, company_id, key))) {
      CellFold sum;
      sum.debit.add(stored->debit);
      sum.credit.add(stored->credit);
      sum.debit.add(TRY(fold.debit.result()));
      sum.credit.add(TRY(fold.credit.result()));
      sum.invalid_amount = stored->invalid_amount ? stored->invalid_amount : fold.invalid_amount;
      TRY(store_cell(c, company_id, TRY(total_of(key, sum))));
    } else {
      TRY(store_cell(c, company_id, TRY(total_of(key, fold))));
    }
  }
  return {};
}

// Each cell again from all of its lines; a cell left without lines goes.
Result<void> recompute_cells(Connection& c, std::string_view company_id, const std::set<CellKey>& keys) {
  for (const CellKey& key : keys) {
    const auto& [year, posted, account, period] = key;
    auto rows = TRY(c.prepare(kCellLines));
    rows.bind_all(company_id, year, posted ? 1 : 0, account, period);
    Folds folds;
    TRY(fold_rows(rows, folds));
    if (folds.empty()) {
      TRY(drop_cell(c, company_id, key));
    } else {
      TRY(store_cell(c, company_id, TRY(total_of(key, folds.begin()->second))));
    }
  }
  return {};
}

Result<void> rebuild_company(Connection& c, std::string_view company_id) {
  const Folds folds = TRY(fold_company(c, company_id));
  TRY(c.execute("DELETE FROM account_period_totals WHERE company_id = ?1", company_id));
  for (const auto& [key, fold] : folds) TRY(store_cell(c, company_id, TRY(total_of(key, fold))));
  return {};
}

std::string describe(const CellKey& key) {
  const auto& [year, posted, account, period] = key;
  return fmt::format("account {} year {} period {} ({})", account, year, period, posted ? "posted" : "not posted");
}

std::string describe(const std::optional<AccountPeriodTotal>& total) {
  if (!total) return "no cell";
  return fmt::format("debit {} credit {}{}", total->debit.to_string(), total->credit.to_string(),
                     total->invalid_amount ? " with an unreadable amount" : "");
}

}  // namespace

Result<void> write_booking_lines(Connection& c, std::string_view company_id, LinesChange kind,
                                 std::span<const std::int64_t> ids,
                                 const std::function<Result<void>()>& change) {
  switch (kind) {
    case LinesChange::Added:
      TRY(change());
      return add_bookings(c, company_id, ids);
    case LinesChange::Replaced: {
      // The cells the bookings leave and the cells they enter (another period, year, account or
      // posted flag) are all recomputed.
      std::set<CellKey> keys = TRY(cells_of(c, company_id, ids));
      TRY(change());
      keys.merge(TRY(cells_of(c, company_id, ids)));
      return recompute_cells(c, company_id, keys);
    }
    case LinesChange::Company:
      TRY(change());
      return rebuild_company(c, company_id);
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

Result<std::optional<std::string>> compare_totals_with_lines(Connection& c, std::string_view company_id) {
  std::map<CellKey, AccountPeriodTotal> expected;
  for (const auto& [key, fold] : TRY(fold_company(c, company_id))) expected.emplace(key, TRY(total_of(key, fold)));
  std::map<CellKey, AccountPeriodTotal> stored;
  auto rows = TRY(c.prepare(fmt::format("SELECT {} FROM account_period_totals WHERE company_id = ?1", kCellColumns)));
  rows.bind_all(company_id);
  while (TRY(rows.step())) {
    // A stored text that is no decimal is a difference in itself, not a failure to compare.
    auto total = total_from_row(rows);
    if (!total) return std::optional<std::string>{fmt::format("{}: {}", describe(key_at(rows)), total.error().text())};
    stored.emplace(key_at(rows), std::move(*total));
  }
  std::set<CellKey> keys;
  for (const auto& [key, total] : expected) keys.insert(key);
  for (const auto& [key, total] : stored) keys.insert(key);
  // Equal texts, not equal values: 1.50 where the lines give 1.5 is a difference.
  auto text_of = [](const std::map<CellKey, AccountPeriodTotal>& cells, const CellKey& key) {
    auto found = cells.find(key);
    return found == cells.end() ? std::optional<AccountPeriodTotal>{} : std::optional{found->second};
  };
  for (const CellKey& key : keys) {
    const auto want = text_of(expected, key);
    const auto have = text_of(stored, key);
    if (describe(want) != describe(have) || (want && have && want->invalid_amount != have->invalid_amount)) {
      return std::optional<std::string>{
          fmt::format("{}: the lines give {}, the totals hold {}", describe(key), describe(want), describe(have))};
    }
  }
  return std::optional<std::string>{};
}

Result<bool> account_totals_built(Connection& c) {
  return TRY(c.query_int("SELECT COUNT(*) FROM account_period_totals_built")).value_or(0) > 0;
}

Result<void> build_missing_account_totals(Pool& pool) {
  if (TRY(pool.with_connection([](Connection& c) { return account_totals_built(c); }))) return {};
  core::log::info("Building the account totals per period from the booking lines");
  return pool.transaction_alone([](Connection& c) -> Result<void> {
    TRY(c.execute("DELETE FROM account_period_totals"));
    std::vector<std::string> companies;
    {
      auto rows = TRY(c.prepare("SELECT DISTINCT company_id FROM transactions"));
      while (TRY(rows.step())) companies.push_back(rows.text_at(0));
    }
    for (const auto& company : companies) TRY(rebuild_company(c, company));
    TRY(c.execute("INSERT OR REPLACE INTO account_period_totals_built (id) VALUES (1)"));
    return {};
  });
}

core::Result<void> copy_account_totals(Connection& c, std::string_view source_company, std::string_view target_company) {
  TRY(c.execute("DELETE FROM account_period_totals WHERE company_id = ?1", target_company));
  TRY(c.execute("INSERT INTO account_period_totals (company_id, fiscal_year, is_posted, account_id, period_number, "
                "debit, credit, invalid_amount) SELECT ?1, fiscal_year, is_posted, account_id, period_number, debit, "
                "credit, invalid_amount FROM account_period_totals WHERE company_id = ?2",
                target_company, source_company));
  return {};
}

}  // namespace storage
