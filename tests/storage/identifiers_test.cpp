#include "storage/identifiers.hpp"

#include <gtest/gtest.h>

#include "support/database.hpp"

namespace {

TEST(Identifiers, QuotedNamesSurviveQuotesAndKeywords) {
  EXPECT_EQ(storage::quote_identifiers({"id", "order", "a\"b", ""}),
            (std::vector<std::string>{"\"id\"", "\"order\"", "\"a\"\"b\"", "\"\""}));

  // The quoted form really names the column in SQLite, also when the name holds a quote.
  testing_support::TestDatabase db(false);
  const std::string table = storage::quote_identifier("t\"x");
  const std::string column = storage::quote_identifier("select\"; DROP TABLE users; --");
  db.exec("CREATE TABLE " + table + " (" + column + " TEXT)");
  db.exec("INSERT INTO " + table + " (" + column + ") VALUES ('kept')");
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM " + table + " WHERE " + column + " = 'kept'"), 1);
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM sqlite_master WHERE name = 'users'"), 1);
}

}  // namespace
