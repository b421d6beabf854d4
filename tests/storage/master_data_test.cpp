#include <gtest/gtest.h>

#include "support/database.hpp"

namespace {

using core::Decimal;
using storage::AccountType;
using storage::LedgerAccount;
using storage::Relation;

Decimal dec(const char* text) { return Decimal::parse(text).value(); }

class MasterData : public ::testing::Test {
 protected:
  void SetUp() override { db.add_company("acme"); }

  void add_account(const char* id, const char* description, AccountType type,
                   std::optional<std::string> category = std::nullopt) {
    ASSERT_TRUE(db.storage().insert_ledger_account({"acme", id, description, type, category, std::nullopt}));
  }

  // A posted booking of one line on `account`; `posted` false holds it back like an approval does.
  void book_line(const char* account, const char* amount, const char* side, int period, bool posted = true,
                 const char* base_amount = nullptr, const char* relation = nullptr) {
    static int number = 0;
    ++number;
    db.exec(fmt::format("INSERT INTO transactions (company_id, id, journal_id, description, period_number, "
                        "fiscal_year, date, is_posted) VALUES ('acme', {}, 'MEMO', 'x', {}, 2024, '2024-01-01', {})",
                        number, period, posted ? 1 : 0));
    db.exec(fmt::format("INSERT INTO transaction_lines (company_id, transaction_id, line_nr, account_id, "
                        "effective_date, description, amount, debit_credit, base_amount, relation_id) VALUES "
                        "('acme', {}, 1, '{}', '2024-01-01', 'x', '{}', '{}', {}, {})",
                        number, account, amount, side, base_amount ? fmt::format("'{}'", base_amount) : "NULL",
                        relation ? fmt::format("'{}'", relation) : "NULL"));
  }

  testing_support::TestDatabase db;
};

TEST_F(MasterData, LedgerListFiltersSortsAndSearches) {
  add_account("1000", "Kas", AccountType::Balance, "liquide");
  add_account("1100", "Bank 100", AccountType::Balance, "liquide");
  add_account("4000", "Huur", AccountType::ProfitLoss);
  add_account("8000", "omzet 1000 klanten", AccountType::ProfitLoss);

  struct Case {
    const char* name;
    storage::LedgerAccountFilter filter;
    storage::PageRequest page;
    std::vector<std::string> ids;
    std::int64_t total;
  };
  std::vector<Case> cases = {
      {"default id ascending", {}, {}, {"1000", "1100", "4000", "8000"}, 4},
      {"desc only in lower case", {}, {std::nullopt, "DESC"}, {"1000", "1100", "4000", "8000"}, 4},
      {"desc", {}, {std::nullopt, "desc"}, {"8000", "4000", "1100", "1000"}, 4},
      {"sort by description", {}, {"description"}, {"1100", "4000", "1000", "8000"}, 4},
      {"capitals fall back to id", {}, {"DESCRIPTION", "desc"}, {"8000", "4000", "1100", "1000"}, 4},
      {"search in id and description", {"100", std::nullopt, std::nullopt}, {}, {"1000", "1100", "8000"}, 3},
      {"type filter", {std::nullopt, AccountType::ProfitLoss, std::nullopt}, {}, {"4000", "8000"}, 2},
      {"category filter", {std::nullopt, std::nullopt, "liquide"}, {}, {"1000", "1100"}, 2},
      {"page zero", {}, {std::nullopt, std::nullopt, 0, 10}, {}, 4},
      {"second page of two", {}, {std::nullopt, std::nullopt, 2, 2}, {"4000", "8000"}, 4},
  };
  for (const auto& c : cases) {
    auto list = db.storage().list_ledger_accounts("acme", c.filter, c.page);
    ASSERT_TRUE(list) << c.name;
    std::vector<std::string> ids;
    for (const auto& a : list->items) ids.push_back(a.id);
    EXPECT_EQ(ids, c.ids) << c.name;
    EXPECT_EQ(list->total, c.total) << c.name;
  }
}

TEST_F(MasterData, LedgerBalanceCountsPostedLinesWithTheirBaseAmount) {
  add_account("4000", "Huur", AccountType::ProfitLoss);
  book_line("4000", "100.00", "Debit", 1);
  book_line("4000", "50.5", "Credit", 2);
  book_line("4000", "10.00", "Debit", 3, /*posted=*/false);
  book_line("4000", "30.00", "Debit", 4, true, /*base_amount=*/"27.1234");

  auto whole_year = db.storage().ledger_account_balance("acme", "4000", 2024, std::nullopt).value();
  EXPECT_EQ(whole_year.debit.to_string(), "127.1234");
  EXPECT_EQ(whole_year.credit.to_string(), "50.5");
  EXPECT_EQ(whole_year.balance.to_string(), "76.6234");
  EXPECT_EQ(whole_year.description, "Huur");

  auto to_period_2 = db.storage().ledger_account_balance("acme", "4000", 2024, 2).value();
  EXPECT_EQ(to_period_2.balance.to_string(), "49.50");
  auto other_year = db.storage().ledger_account_balance("acme", "4000", 2023, std::nullopt).value();
  EXPECT_TRUE(other_year.debit.is_zero());

  auto missing = db.storage().ledger_account_balance("acme", "9999", 2024, std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "Not found: LedgerAccount with id '9999'");
}

TEST_F(MasterData, UsedAccountsAndRelationsCannotBeRemoved) {
  add_account("1000", "Kas", AccountType::Balance);
  Relation r;
  r.company_id = "acme";
  r.id = "R001";
  r.name = "Jansen";
  ASSERT_TRUE(db.storage().insert_relation(r));
  for (int i = 0; i < 2; ++i) book_line("1000", "1.00", "Debit", 1, true, nullptr, "R001");
  book_line("1000", "1.00", "Debit", 1);

  auto account = db.storage().remove_ledger_account("acme", "1000");
  ASSERT_FALSE(account);
  EXPECT_EQ(account.error().text(), "Cannot delete account '1000': 3 transaction lines reference it");
  auto relation = db.storage().remove_relation("acme", "R001");
  ASSERT_FALSE(relation);
  EXPECT_EQ(relation.error().text(), "Cannot delete relation 'R001': 2 transaction lines reference it");
  EXPECT_TRUE(db.storage().relation_exists("acme", "R001").value());
  EXPECT_TRUE(db.storage().remove_ledger_account("acme", "nothing"));
}

TEST_F(MasterData, RelationsRoundTripWithAddressesAndBankAccounts) {
  Relation r;
  r.company_id = "acme";
  r.id = "R1";
  r.name = "Bakkerij de Vries";
  r.email = "info@devries.nl";
  r.street_address = {"Dorpsstraat 1", "Utrecht", "3511AA", "NL"};
  r.postal_address = storage::Address{"Postbus 12", "", "3500AA", "NL"};
  r.bank_accounts = {{"NL91ABNA0417164300", "ABNANL2A"}, {"NL20INGB0001234567", std::nullopt}};
  ASSERT_TRUE(db.storage().insert_relation(r));

  auto found = db.storage().find_relation("acme", "R1").value().value();
  EXPECT_EQ(found.name, "Bakkerij de Vries");
  EXPECT_EQ(found.tax_registration_country, "NL");
  ASSERT_TRUE(found.postal_address);
  EXPECT_EQ(found.postal_address->street, "Postbus 12");
  EXPECT_EQ(found.postal_address->city, "");
  EXPECT_EQ(found.bank_accounts.size(), 2u);

  // Update replaces the bank accounts as a whole and can drop the postal address.
  r.postal_address.reset();
  r.bank_accounts = {};
  ASSERT_TRUE(db.storage().update_relation(r));
  found = db.storage().find_relation("acme", "R1").value().value();
  EXPECT_FALSE(found.postal_address);
  EXPECT_TRUE(found.bank_accounts.empty());

  // A NULL postal street means no postal address, even when the city is set.
  db.exec("UPDATE relations SET postal_address_city = 'Zeist' WHERE id = 'R1'");
  EXPECT_FALSE(db.storage().find_relation("acme", "R1").value()->postal_address);

  // The same account number twice: nothing of the relation is stored.
  Relation twice = r;
  twice.id = "R2";
  twice.bank_accounts = {{"NL01", std::nullopt}, {"NL01", std::nullopt}};
  EXPECT_FALSE(db.storage().insert_relation(twice));
  EXPECT_FALSE(db.storage().relation_exists("acme", "R2").value());
}

TEST_F(MasterData, RelationListSearchesNameAndIdAndSortsByCity) {
  auto add = [&](const char* id, const char* name, const char* city, const char* email) {
    Relation r;
    r.company_id = "acme";
    r.id = id;
    r.name = name;
    r.email = email;
    r.street_address.city = city;
    ASSERT_TRUE(db.storage().insert_relation(r));
  };
  add("R1", "Jansen", "Zwolle", "a@x.nl");
  add("R2", "Pietersen", "Amsterdam", "jansen@x.nl");
  add("JAN", "Klaassen", "Breda", "c@x.nl");

  struct Case {
    std::optional<std::string> search;
    storage::PageRequest page;
    std::vector<std::string> ids;
  };
  std::vector<Case> cases = {
      {std::nullopt, {}, {"JAN", "R1", "R2"}},
      {"jan", {}, {"JAN", "R1"}},  // name or id, not e-mail
      {"", {}, {"JAN", "R1", "R2"}},
      {std::nullopt, {"city"}, {"R2", "JAN", "R1"}},
      {std::nullopt, {"street_address_city"}, {"JAN", "R1", "R2"}},
      {std::nullopt, {"name", "desc"}, {"R2", "JAN", "R1"}},
  };
  for (const auto& c : cases) {
    auto list = db.storage().list_relations("acme", c.search, c.page).value();
    std::vector<std::string> ids;
    for (const auto& r : list.items) ids.push_back(r.id);
    EXPECT_EQ(ids, c.ids) << c.search.value_or("<none>") << " " << c.page.sort_by.value_or("");
  }
}

TEST_F(MasterData, VatCodesKeepTheirRateScale) {
  ASSERT_TRUE(db.storage().insert_vat_code({"acme", "H21", "Hoog", dec("21.00"), "1500", "1510"}));
  ASSERT_TRUE(db.storage().insert_vat_code({"acme", "L9", "Laag", dec("9"), std::nullopt, std::nullopt}));
  auto codes = db.storage().list_vat_codes("acme").value();
  ASSERT_EQ(codes.size(), 2u);
  EXPECT_EQ(codes[0].rate.to_string(), "21.00");
  EXPECT_EQ(codes[1].rate.to_string(), "9");
  db.exec("UPDATE vat_codes SET rate = 'hoog' WHERE id = 'H21'");
  auto broken = db.storage().list_vat_codes("acme");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().text().starts_with("Invalid rate: "));
  EXPECT_TRUE(db.storage().remove_vat_code("acme", "H21"));
  EXPECT_TRUE(db.storage().update_vat_code({"acme", "NONE", "x", dec("1"), std::nullopt, std::nullopt}));
}

}  // namespace
