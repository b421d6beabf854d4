// The shared check that the books balance must itself see the faults it exists for.
#include "support/books_invariant.hpp"
#include "support/database.hpp"

namespace {

class BooksInvariant : public ::testing::Test {
 protected:
  void SetUp() override { db.add_company("acme"); }
  void add_booking(int id, const std::vector<std::pair<std::string, std::string>>& lines) {
    db.exec("INSERT INTO transactions (company_id, id, journal_id, description, period_number, fiscal_year, date) "
            "VALUES ('acme', " + std::to_string(id) + ", 'MEMO', 'x', 1, 2024, '2024-01-01')");
    int nr = 0;
    for (const auto& [amount, side] : lines) {
      db.exec("INSERT INTO transaction_lines (company_id, transaction_id, line_nr, account_id, effective_date, "
              "description, amount, debit_credit) VALUES ('acme', " + std::to_string(id) + ", " +
              std::to_string(++nr) + ", '4000', '2024-01-01', 'x', '" + amount + "', '" + side + "')");
    }
  }
  testing_support::TestDatabase db;
};

TEST_F(BooksInvariant, HoldsForBalancedBooksAndCatchesEachFault) {
  add_booking(1, {{"100.00", "Debit"}, {"60", "Credit"}, {"40.0", "Credit"}});
  EXPECT_TRUE(testing_support::books_balance(db.pool(), "acme"));

  add_booking(2, {{"10.00", "Debit"}, {"9.99", "Credit"}});
  auto unbalanced = testing_support::books_balance(db.pool(), "acme");
  EXPECT_FALSE(unbalanced);
  EXPECT_NE(std::string(unbalanced.message()).find("booking 2 does not balance: debit 10.00 credit 9.99"),
            std::string::npos)
      << unbalanced.message();

  db.exec("DELETE FROM transactions WHERE id = 2");
  add_booking(3, {});
  EXPECT_FALSE(testing_support::books_balance(db.pool(), "acme"));

  db.exec("DELETE FROM transactions WHERE id = 3");
  add_booking(4, {{"abc", "Debit"}, {"abc", "Credit"}});
  EXPECT_FALSE(testing_support::books_balance(db.pool(), "acme"));
}

}  // namespace
