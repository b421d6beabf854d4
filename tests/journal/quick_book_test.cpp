// POST /api/v1/transactions/quick-book: the VAT split, the VAT account found through the
// company's VAT codes and their rate periods, and the refusals.
#include "journal/fixture.hpp"

namespace journal_test {
namespace {

class QuickBook : public JournalApi {
 protected:
  QuickBook() {
    exec("INSERT INTO ledger_accounts (company_id, id, description, account_type) VALUES ('acme', '1510', "
         "'Voorbelasting hoog', 'Balance'), ('acme', '1511', 'Voorbelasting laag', 'Balance'), ('acme', '1520', "
         "'Af te dragen hoog', 'Balance'), ('acme', '1521', 'Af te dragen laag', 'Balance')");
    exec("INSERT INTO vat_codes (company_id, id, description, rate, to_pay_account_id, to_claim_account_id) VALUES "
         "('acme', 'V21', 'Hoog', '21', '1520', '1510'), ('acme', 'V9', 'Laag', '9.00', '1521', '1511')");
    // The low code carried 21 % for the first half of 2024.
    exec("INSERT INTO vat_rate_periods (company_id, vat_code_id, rate, valid_from, valid_to) VALUES "
         "('acme', 'V9', '21.0', '2024-01-01', '2024-06-30')");
  }
  HttpResponse quick(const std::string& kind, const std::string& amount, int rate,
                     const std::string& date = "2024-03-15", const std::string& company = "acme") {
    // The query addresses acme, so the handler's own check judges the body's company.
    return post_json("/api/v1/transactions/quick-book?company_id=acme",
                     Json::object({{"company_id", company},
                                   {"kind", kind},
                                   {"amount_inc_vat", amount},
                                   {"vat_rate", rate},
                                   {"date", date},
                                   {"category_account_id", kind == "income" ? "8000" : "4000"},
                                   {"payment_account_id", "1100"}}));
  }
  std::string text(const std::string& sql) {
    auto value = server.pool().with_connection([&](storage::Connection& c) { return c.query_text(sql); });
    EXPECT_TRUE(value.has_value()) << sql;
    return value ? value->value_or("") : "";
  }
  // "account side amount" per line, in line order, and the journal of booking `id`.
  std::string lines_of(std::int64_t id) {
    return text(
        "SELECT t.journal_id || ':' || group_concat(l.account_id || ' ' || l.debit_credit || ' ' || l.amount || ' ' "
        "|| l.description, ', ') FROM transactions t JOIN (SELECT * FROM transaction_lines ORDER BY line_nr) l "
        "ON l.company_id = t.company_id AND l.transaction_id = t.id WHERE t.company_id = 'acme' AND t.id = " +
        std::to_string(id));
  }
};

TEST_F(QuickBook, ExpenseAndIncomeSplitTheVatOntoTheCodesAccounts) {
  auto expense = quick("expense", "100", 21);
  ASSERT_EQ(expense.status, 200) << expense.body;
  EXPECT_EQ(expense.body,
            R"({"status":"created","id":1,"vat_amount":"17.36","net_amount":"82.64","vat_account_used":"1510"})");
  EXPECT_EQ(lines_of(1), "INKOOP:4000 Debit 82.64 Uitgave, 1510 Debit 17.36 Uitgave, 1100 Credit 100 Uitgave");

  auto income = quick("income", "100", 21);
  ASSERT_EQ(income.status, 200) << income.body;
  EXPECT_EQ(income.body,
            R"({"status":"created","id":2,"vat_amount":"17.36","net_amount":"82.64","vat_account_used":"1520"})");
  EXPECT_EQ(lines_of(2), "VERKOOP:1100 Debit 100 Inkomst, 8000 Credit 82.64 Inkomst, 1520 Credit 17.36 Inkomst");
}

TEST_F(QuickBook, SplitsAndLookupsOverRatesDatesAndCodes) {
  struct Case {
    const char* amount;
    int rate;
    const char* date;
    const char* vat;
    const char* net;
    Json account;
    int lines;
  };
  const std::vector<Case> cases = {
      {"0.15", 20, "2024-03-15", "0.02", "0.13", Json(), 2},  // the exact 0.025 goes to the even cent
      {"121", 21, "2024-03-15", "21", "100", Json("1510"), 3},
      {"50.00", 0, "2024-03-15", "0", "50.00", Json(), 2},
      {"0.01", 21, "2024-03-15", "0.00", "0.01", Json(), 2},  // VAT rounds to nothing: no lookup
      {"109", 9, "2024-03-15", "9", "100", Json("1511"), 3},
      {"30", 30, "2024-03-15", "6.92", "23.08", Json(), 2},
      // The first code by id matches 21 through its own rate; after the period only that one.
      {"121", 21, "2024-08-01", "21", "100", Json("1510"), 3},
  };
  for (const auto& c : cases) {
    auto reply = quick("expense", c.amount, c.rate, c.date);
    ASSERT_EQ(reply.status, 200) << c.amount << " " << reply.body;
    const Json body = reply.json();
    EXPECT_EQ(body["vat_amount"], Json(c.vat)) << c.amount;
    EXPECT_EQ(body["net_amount"], Json(c.net)) << c.amount;
    EXPECT_EQ(body["vat_account_used"], c.account) << c.amount;
    const auto id = body["id"].as_int64().value_or(0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM transaction_lines WHERE company_id = 'acme' AND transaction_id = " +
                    std::to_string(id)),
              c.lines)
        << c.amount;
  }
  // Without a VAT account the gross stays on the category: 0.15 on both lines.
  EXPECT_EQ(lines_of(1), "INKOOP:4000 Debit 0.15 Uitgave, 1100 Credit 0.15 Uitgave");

  // A rate period decides on its own dates: the low code matches 21 only inside it.
  exec("DELETE FROM vat_codes WHERE id = 'V21'");
  EXPECT_EQ(quick("expense", "121", 21, "2024-05-01").json()["vat_account_used"], Json("1511"));
  EXPECT_EQ(quick("expense", "121", 21, "2024-07-01").json()["vat_account_used"], Json());
}

TEST_F(QuickBook, DescriptionAndRelationReachEveryLine) {
  exec("INSERT INTO relations (company_id, id, name) VALUES ('acme', 'R1', 'Leverancier')");
  Json body = Json::object({{"kind", "expense"},
                            {"amount_inc_vat", "12.10"},
                            {"vat_rate", 21},
                            {"date", "2024-03-15"},
                            {"description", ""},
                            {"category_account_id", "4000"},
                            {"payment_account_id", "1100"},
                            {"relation_id", "R1"},
                            {"company_id", "acme"}});
  ASSERT_EQ(post_json("/api/v1/transactions/quick-book?company_id=acme", body).status, 200);
  EXPECT_EQ(count("SELECT COUNT(*) FROM transaction_lines WHERE description = '' AND relation_id = 'R1'"), 3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM transactions WHERE description = ''"), 1);
}

TEST_F(QuickBook, RefusalsStoreNothing) {
  server.add_company("other");
  add_periods(2024);
  close_period(2024, 2);
  struct Case {
    const char* name;
    std::string kind;
    std::string amount;
    int rate;
    std::string date;
    std::string company;
    int status;
    std::string key;
  };
  const std::vector<Case> cases = {
      {"kind before company", "Expense", "100", 21, "2024-03-15", "other", 400, "error.quickbook.invalid_kind"},
      {"foreign company", "expense", "100", 21, "2024-03-15", "other", 403, "error.access_denied"},
      {"comma", "expense", "12,50", 21, "2024-03-15", "acme", 400, "error.quickbook.invalid_amount"},
      {"zero", "expense", "0", 21, "2024-03-15", "acme", 400, "error.quickbook.amount_zero"},
      {"negative", "income", "-5", 21, "2024-03-15", "acme", 400, "error.quickbook.amount_zero"},
      {"rate 31", "expense", "100", 31, "2024-03-15", "acme", 400, "error.quickbook.vat_rate_too_high"},
      {"date", "expense", "100", 21, "15-03-2024", "acme", 400, "error.quickbook.invalid_date"},
      {"closed", "expense", "100", 21, "2024-02-10", "acme", 403, "error.period_closed"},
      // Three decimals and a VAT line: 8.26 + 1.74 against 10.005.
      {"unbalanced", "expense", "10.005", 21, "2024-03-15", "acme", 400, "error.not_balanced"},
      {"too large", "expense", "1000000000000000", 0, "2024-03-15", "acme", 400, "error.validation"},
  };
  for (const auto& c : cases) {
    auto reply = quick(c.kind, c.amount, c.rate, c.date, c.company);
    EXPECT_EQ(reply.status, c.status) << c.name << ": " << reply.body;
    EXPECT_EQ(reply.json()["error_key"], Json(c.key)) << c.name << ": " << reply.body;
  }
  EXPECT_EQ(quick("expense", "1000000000000000", 0).json()["error"],
            Json("Line 1 amount 1000000000000000 has more than 15 digits before the point"));
  // Not a whole number from 0 to 255: the body itself is unreadable.
  EXPECT_EQ(quick("expense", "100", 256).status, 422);
  EXPECT_EQ(count("SELECT COUNT(*) FROM transactions"), 0);

  // Without a VAT line three decimals book; 30 % is the highest rate accepted.
  EXPECT_EQ(quick("expense", "10.005", 0).status, 200);
  EXPECT_EQ(quick("expense", "10", 30).status, 200);
}

TEST_F(QuickBook, YearAndPeriodFollowTheFiscalYear) {
  exec("INSERT INTO settings (company_id, key, value) VALUES ('acme', 'fiscal_year_start_month', '7')");
  add_periods(2024);  // July 2024 up to June 2025
  auto reply = quick("expense", "100", 21, "2025-03-10");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(text("SELECT fiscal_year || '/' || period_number FROM transactions"), "2024/9");
  // Where no period holds the date, the year and period its months give it: March 2026 is the ninth
  // month of the year that starts in July 2025.
  ASSERT_EQ(quick("expense", "100", 21, "2026-03-10").status, 200);
  EXPECT_EQ(text("SELECT fiscal_year || '/' || period_number FROM transactions WHERE id = 2"), "2025/9");
}

}  // namespace
}  // namespace journal_test
