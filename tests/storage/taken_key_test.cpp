// A unique key taken, through the real storage layer: whatever statement meets it, the refusal
// is AlreadyExists naming the table's record and the value taken, never a storage failure.
#include <gtest/gtest.h>

#include "storage/db.hpp"
#include "support/database.hpp"

namespace {

using core::ErrorKind;

// One row of the table: statements that put a key in place, the one that meets it, and the refusal
// expected. The name only labels a failing row in the output.
struct Case {
  const char* name;
  std::vector<std::string> before;  // statements that succeed
  std::string taking;               // the statement that meets the key
  std::string entity;
  // Expected key text: the values of the key without the company, joined by slashes, so ('acme',
  // 2026, '4000', 6) becomes "2026/4000/6". Where the statement does not carry the value, the
  // column name stands here instead.
  std::string id;
};

TEST(TakenKey, EveryStatementThatMeetsAKeyNamesTheValueTaken) {
  testing_support::TestDatabase db;
  db.add_company("acme");
  // Holds code KP for acme. Three cases start from it, each meeting that code by another route: a
  // plain insert, an update and an insert fed by a select.
  const std::string dimension =
      "INSERT INTO analysis_dimensions (id, company_id, code, name) VALUES ('dim_1', 'acme', 'KP', 'Kostenplaats')";
  const std::vector<Case> cases = {
      {"a code of the company", {dimension},
       "INSERT INTO analysis_dimensions (id, company_id, code, name) VALUES ('dim_2', 'acme', 'KP', 'Ander')",
       "AnalysisDimension", "KP"},
      {"a text with a quote and a comma in it",
       {"INSERT INTO relations (company_id, id, name) VALUES ('acme', 'O''Brien, BV', 'x')"},
       "INSERT INTO relations (company_id, id, name) VALUES ('acme', 'O''Brien, BV', 'y')", "Relation",
       "O'Brien, BV"},
      {"a key of numbers and texts, values behind expressions",
       {"INSERT INTO budgets (company_id, fiscal_year, account_id, month, amount) VALUES ('acme', 2026, '4000', 6, "
        "'10.00')"},
       "INSERT INTO budgets (company_id, fiscal_year, account_id, month, amount) VALUES ('acme', 2026, '4000', 6, "
       "printf('%s', '20.00'))",
       "Budget", "2026/4000/6"},
      {"an update that keeps a column unless given",
       {dimension, "INSERT INTO analysis_dimensions (id, company_id, code, name) VALUES ('dim_2', 'acme', 'PR', 'P')"},
       "UPDATE analysis_dimensions SET code = COALESCE('KP', code), name = COALESCE(NULL, name) WHERE id = 'dim_2'",
       "AnalysisDimension", "KP"},
      {"a key whose value is not in the statement names its columns",
       {dimension},
       "INSERT INTO analysis_dimensions (id, company_id, code, name) SELECT 'dim_3', company_id, code, name FROM "
       "analysis_dimensions WHERE id = 'dim_1'",
       "AnalysisDimension", "code"},
  };
  for (const auto& c : cases) {
    // The cases reuse ids such as dim_1, so rows left by the previous case would make the
    // preparing statements fail.
    db.exec("DELETE FROM analysis_dimensions; DELETE FROM relations; DELETE FROM budgets");
    for (const auto& sql : c.before) db.exec(sql);
    // TRY hands the refusal out of the closure as the transaction's own result, so the checks
    // below see what a caller of the pool would see.
    auto taken = db.pool().transaction([&](storage::Connection& connection) -> core::Result<void> {
      TRY(connection.execute(c.taking));
      return {};
    });
    // Stops here when the statement succeeded, because the lines below read error(), which needs a
    // failed result.
    ASSERT_FALSE(taken.has_value()) << c.name;
    EXPECT_EQ(taken.error().kind(), ErrorKind::AlreadyExists) << c.name << ": " << taken.error().display();
    EXPECT_EQ(taken.error().entity(), c.entity) << c.name;
    EXPECT_EQ(taken.error().id(), c.id) << c.name;
  }
  // Other constraints stay what they were: a missing NOT NULL value is a storage failure.
  auto missing = db.pool().transaction([&](storage::Connection& connection) -> core::Result<void> {
    // Leaves out name, while id dim_9 and code Z are both free, so the missing value is the sole
    // reason to refuse.
    TRY(connection.execute("INSERT INTO analysis_dimensions (id, company_id, code) VALUES ('dim_9', 'acme', 'Z')"));
    return {};
  });
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), ErrorKind::Storage) << missing.error().display();
}

}  // namespace
