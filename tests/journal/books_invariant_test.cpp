// The shared check that the books balance must itself see the faults it exists for.
#include "support/books_invariant.hpp"
#include "support/database.hpp"

namespace {

class BooksInvariant : public ::testing::Test {
 protected:
  void SetUp() override { db.add_company("acme"); }
  void add_booking(int id, const std::vector<std::pair<std::string, std::string>>& lines) {
    on_books("INSERT INTO transactions (company_id, id, journal_id, description, period_number, fiscal_year, date) "
            "VALUES ('acme', " + std::to_string(id) + ", 'MEMO', 'x', 1, 2024, '2024-01-01')");
    int nr = 0;
    for (const auto& [amount, side] : lines) {
      on_books("INSERT INTO transaction_lines (company_id, transaction_id, line_nr, account_id, effective_date, "
              "description, amount, debit_credit) VALUES ('acme', " + std::to_string(id) + ", " +
              std::to_string(++nr) + ", '4000', '2024-01-01', 'x', '" + amount + "', '" + side + "')");
    }
  }
  void on_books(const std::string& sql) { testing_support::exec_on_books(db.pool(), "acme", sql); }
  testing_support::TestDatabase db;
};

TEST_F(BooksInvariant, HoldsForBalancedBooksAndCatchesEachFault) {
  add_booking(1, {{"100.00", "Debit"}, {"60", "Credit"}, {"40.0", "Credit"}});
  EXPECT_TRUE(testing_support::books_balance(db.pool(), "acme"));

  // Account totals that no longer match the lines, down to the scale of a figure.
  db.exec("UPDATE account_period_totals SET debit = '100.0' WHERE company_id = 'acme'");
  auto stale = testing_support::books_balance(db.pool(), "acme");
  EXPECT_FALSE(stale);
  EXPECT_NE(std::string(stale.message()).find("the lines give debit 100.00 credit 100.0, the totals hold debit 100.0"),
            std::string::npos)
      << stale.message();
  db.exec("UPDATE account_period_totals SET debit = '100.00' WHERE company_id = 'acme'");
  EXPECT_TRUE(testing_support::books_balance(db.pool(), "acme"));

  add_booking(2, {{"10.00", "Debit"}, {"9.99", "Credit"}});
  auto unbalanced = testing_support::books_balance(db.pool(), "acme");
  EXPECT_FALSE(unbalanced);
  EXPECT_NE(std::string(unbalanced.message()).find("booking 2 does not balance: debit 10.00 credit 9.99"),
            std::string::npos)
      << unbalanced.message();

  on_books("DELETE FROM transactions WHERE id = 2");
  add_booking(3, {});
  EXPECT_FALSE(testing_support::books_balance(db.pool(), "acme"));

  on_books("DELETE FROM transactions WHERE id = 3");
  add_booking(4, {{"abc", "Debit"}, {"abc", "Credit"}});
  EXPECT_FALSE(testing_support::books_balance(db.pool(), "acme"));
}

}  // namespace
