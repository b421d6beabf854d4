// An audit file's opening balance through POST /import: booked once as the year's opening, the
// trial balance after the import the file's own, a repeat import named, and the openings that
// cannot be booked as written refused or named. The fixture tests/fixtures/xaf/opening_2024.xaf
// (valid by the official schema) opens three accounts, one of which (0900) has no other line.
#include "storage/settings.hpp"
#include "xaf/fixture.hpp"

namespace xaf_test {
namespace {

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

class OpeningBalance : public XafApi {
 protected:
  void SetUp() override {
    xml = fixture_file("opening_2024.xaf");
    ASSERT_FALSE(xml.empty());
  }

  // The one opening booking of the company's year: journal, date, period, description, lines.
  std::string opening_of(const std::string& company) {
    auto text = server.pool().with_connection([&](storage::Connection& c) {
      return c.query_text(
          "SELECT t.journal_id || ' ' || t.date || ' ' || t.period_number || ' ' || t.description || ' ' || "
          "(SELECT group_concat(l.account_id || ' ' || l.debit_credit || ' ' || l.amount, ', ') FROM "
          "(SELECT * FROM transaction_lines WHERE company_id = t.company_id AND transaction_id = t.id "
          "ORDER BY line_nr) l) FROM transactions t WHERE t.company_id = ?1 AND t.period_number = 0",
          company);
    });
    return text && *text ? **text : std::string("(none)");
  }

  std::string xml;
};

TEST_F(OpeningBalance, IsBookedOnceAsTheYearsOpeningAndARepeatImportIsNamed) {
  QV_NEEDS_TESTDATA();  // the file is held to the official schema of the shared test data
  EXPECT_EQ(schema_errors(xml), "");
  auto reply = upload("/api/v1/xaf/import?company_id=fiets", {xml});
  ASSERT_EQ(reply.status, 200) << reply.body;
  const Json json = reply.json();
  // The opening is one booking more, of three lines, in the journal the company opens its years
  // in (BEGIN, made as an opening journal).
  EXPECT_EQ(json["transactions"], Json(4));
  EXPECT_EQ(json["transaction_lines"], Json(9));
  EXPECT_EQ(json["journals"], Json(3));
  EXPECT_EQ(json["opening_balance_mode_applied"], Json("merge"));
  EXPECT_EQ(json["warnings"].dump(), "[]");
  EXPECT_EQ(opening_of("fiets"), "BEGIN 2024-01-01 0 Beginbalans 2024 0100 Debit 15000.00, 0900 Credit 7500.00, "
                                 "0500 Credit 7500.00");
  EXPECT_EQ(count("SELECT COUNT(*) FROM journals WHERE company_id = 'fiets' AND id = 'BEGIN' AND "
                  "journal_type = 'Opening'"),
            1);
  join("fiets");
  const auto file_balances = balances_in_file(xml);
  EXPECT_EQ(file_balances.at("0900"), "-7500");  // the account whose only line is its opening
  EXPECT_EQ(file_balances.at("1100"), "260");
  EXPECT_EQ(trial_balance("fiets", 2024), file_balances);

  // The same file again, as the user who sent it twice would: the stored opening is kept, and
  // the reply says how many of the file's bookings the company holds already. They are booked
  // once more all the same.
  auto again = upload("/api/v1/xaf/import?company_id=fiets", {xml});
  ASSERT_EQ(again.status, 200) << again.body;
  const Json second = again.json();
  EXPECT_EQ(second["opening_balance_overlap_detected"], Json(true));
  EXPECT_EQ(second["opening_balance_mode_applied"], Json("keep_existing"));
  EXPECT_EQ(second["opening_balance_rows_skipped"], Json(1));
  EXPECT_EQ(second["transactions"], Json(3));
  EXPECT_EQ(second["journals"], Json(0));
  EXPECT_EQ(second["warnings"].dump(), R"([{"message_key":"warning.xaf.imported_before","params":{"transactions":3}}])");
  EXPECT_EQ(count("SELECT COUNT(*) FROM transactions WHERE company_id = 'fiets'"), 7);
  EXPECT_EQ(count("SELECT COUNT(*) FROM transactions WHERE company_id = 'fiets' AND period_number = 0"), 1);

  // A booking is the same booking only in its journal, with its number and its total: the file
  // with one booking's amount changed counts the two that stay.
  const std::string changed = replaced(replaced(xml, "<amnt>950.00</amnt>", "<amnt>951.00</amnt>"),
                                       "<amnt>950.00</amnt>", "<amnt>951.00</amnt>");
  auto third = upload("/api/v1/xaf/import?company_id=fiets", {changed});
  ASSERT_EQ(third.status, 200) << third.body;
  EXPECT_EQ(third.json()["warnings"].dump(),
            R"([{"message_key":"warning.xaf.declared_totals_differ","params":{"section":"transactions",)"
            R"("figure":"totalDebit","declared":"3370.00","lines":"3371.00"}},)"
            R"({"message_key":"warning.xaf.declared_totals_differ","params":{"section":"transactions",)"
            R"("figure":"totalCredit","declared":"3370.00","lines":"3371.00"}},)"
            R"({"message_key":"warning.xaf.imported_before","params":{"transactions":2}}])");
}

TEST_F(OpeningBalance, TheOpeningTakesTheModeOfTheStoredOpening) {
  // Under overwrite the stored opening goes and the file's takes its place, once.
  ASSERT_EQ(upload("/api/v1/xaf/import?company_id=fiets", {xml}).status, 200);
  join("fiets");
  const std::string other = replaced(replaced(xml, "<amnt>15000.00</amnt>", "<amnt>16000.00</amnt>"),
                                     "<accID>0500</accID>\n        <amnt>7500.00</amnt>",
                                     "<accID>0500</accID>\n        <amnt>8500.00</amnt>");
  auto overwritten = upload("/api/v1/xaf/import?company_id=fiets&opening_balance_mode=overwrite", {other});
  ASSERT_EQ(overwritten.status, 200) << overwritten.body;
  EXPECT_EQ(overwritten.json()["opening_balance_mode_applied"], Json("overwrite"));
  EXPECT_EQ(opening_of("fiets"), "BEGIN 2024-01-01 0 Beginbalans 2024 0100 Debit 16000.00, 0900 Credit 7500.00, "
                                 "0500 Credit 8500.00");
  // Under merge it is booked beside the stored one.
  auto merged = upload("/api/v1/xaf/import?company_id=fiets&opening_balance_mode=merge", {xml});
  ASSERT_EQ(merged.status, 200) << merged.body;
  EXPECT_EQ(merged.json()["opening_balance_rows_skipped"], Json(0));
  EXPECT_EQ(count("SELECT COUNT(*) FROM transactions WHERE company_id = 'fiets' AND period_number = 0"), 2);
}

TEST_F(OpeningBalance, AnOpeningThatCannotBeBookedAsWrittenIsRefusedAndOneThatDiffersIsNamed) {
  const std::string opening_transaction =
      "<journal>\n        <jrnID>BB</jrnID>\n        <desc>Beginbalans</desc>\n        <jrnTp>O</jrnTp>\n"
      "        <transaction><nr>1</nr><periodNumber>0</periodNumber><trDt>2024-01-01</trDt><trLine><nr>1</nr>"
      "<accID>0100</accID><docRef/><effDate>2024-01-01</effDate><amnt>1.00</amnt><amntTp>D</amntTp></trLine>"
      "<trLine><nr>2</nr><accID>0500</accID><docRef/><effDate>2024-01-01</effDate><amnt>1.00</amnt>"
      "<amntTp>C</amntTp></trLine></transaction>\n      </journal>\n      <journal>\n        <jrnID>VK</jrnID>";
  struct Case {
    std::string name;
    std::string file;
    int status;
    std::string answer;  // the error, or the warnings
  };
  const std::vector<Case> cases = {
      {"opening that does not balance", replaced(xml, "<amnt>15000.00</amnt>", "<amnt>15000.01</amnt>"), 400,
       "Opening balance (journal BEGIN): Transaction not balanced: debit 15000.01 != credit 15000.00"},
      {"opening line on an account the chart lacks", replaced(xml, "<accID>0900</accID>\n        <amnt>",
                                                              "<accID>0990</accID>\n        <amnt>"),
       400, "Opening balance (journal BEGIN): line 2 names account 0990, which does not exist"},
      {"an opening balance and opening transactions", replaced(xml, "<journal>\n        <jrnID>VK</jrnID>",
                                                               opening_transaction),
       400,
       "The file holds an opening balance and opening transactions (transaction 1 of journal BB): importing both "
       "would book its opening twice"},
      {"opening dated otherwise", replaced(xml, "<opBalDate>2024-01-01", "<opBalDate>2023-12-31"), 200,
       R"([{"message_key":"warning.xaf.opening_balance_date","params":{"opening_balance_date":"2023-12-31",)"
       R"("booked_on":"2024-01-01"}}])"},
      {"declared figures that differ from the lines",
       replaced(replaced(xml, "<totalDebit>15000.00</totalDebit>", "<totalDebit>14000.00</totalDebit>"),
                "<linesCount>6</linesCount>", "<linesCount>5</linesCount>"),
       200,
       R"([{"message_key":"warning.xaf.declared_totals_differ","params":{"section":"openingBalance",)"
       R"("figure":"totalDebit","declared":"14000.00","lines":"15000.00"}},)"
       R"({"message_key":"warning.xaf.declared_totals_differ","params":{"section":"transactions",)"
       R"("figure":"linesCount","declared":"5","lines":"6"}}])"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string company = "fiets" + std::to_string(++n);
    auto reply = upload("/api/v1/xaf/import?company_id=" + company, {c.file});
    ASSERT_EQ(reply.status, c.status) << reply.body;
    if (c.status == 200) {
      EXPECT_EQ(reply.json()["warnings"].dump(), c.answer);
      // The lines are stored as written, and the opening on the year's first day.
      EXPECT_EQ(opening_of(company).substr(0, 19), "BEGIN 2024-01-01 0 ");
      join(company);
      EXPECT_EQ(trial_balance(company, 2024), balances_in_file(c.file));
      continue;
    }
    EXPECT_EQ(reply.json()["error_key"], Json("error.import"));
    EXPECT_EQ(reply.json()["error"], Json(c.answer));
    EXPECT_EQ(count("SELECT COUNT(*) FROM companies WHERE id = '" + company + "'"), 0);
  }
}

// An opening of more lines than one page of its writing holds (4 096) is booked whole, one line per
// obLine; a fault on its last page refuses it before anything of the file is stored.
TEST_F(OpeningBalance, AnOpeningOfManyPagesIsBookedWholeOrNotAtAll) {
  auto with_lines = [&](const std::string& last) {
    std::string lines;
    for (int i = 0; i < 5'000; ++i) {
      lines += "<obLine><nr>" + std::to_string(2 * i + 1) + "</nr><accID>0100</accID><amnt>" + std::to_string(i % 97 + 1) +
               ".50</amnt><amntTp>D</amntTp></obLine>";
      if (i + 1 < 5'000) {
        lines += "<obLine><nr>" + std::to_string(2 * i + 2) + "</nr><accID>0500</accID><amnt>-" +
                 std::to_string(i % 97 + 1) + ".50</amnt><amntTp>D</amntTp></obLine>";
      }
    }
    std::string file = xml;
    const auto first = file.find("<obLine>");
    file.replace(first, file.find("</openingBalance>") - first, lines + last);
    return file;
  };
  const std::string last_amount = std::to_string(4'999 % 97 + 1) + ".50";
  const std::string balanced =
      with_lines("<obLine><nr>10000</nr><accID>0500</accID><amnt>" + last_amount + "</amnt><amntTp>C</amntTp></obLine>");
  auto reply = upload("/api/v1/xaf/import?company_id=fiets", {balanced});
  ASSERT_EQ(reply.status, 200) << reply.body.substr(0, 300);
  EXPECT_EQ(count("SELECT COUNT(*) FROM transaction_lines l JOIN transactions t ON t.company_id = l.company_id AND "
                  "t.id = l.transaction_id WHERE t.company_id = 'fiets' AND t.period_number = 0"),
            10'000);
  // A negative amount on its side is the same amount on the other.
  EXPECT_EQ(count("SELECT COUNT(*) FROM transaction_lines WHERE company_id = 'fiets' AND account_id = '0500' AND "
                  "debit_credit = 'Credit' AND amount NOT LIKE '-%'"),
            5'000);
  join("fiets");
  EXPECT_EQ(trial_balance("fiets", 2024), balances_in_file(balanced));

  const std::vector<std::pair<std::string, std::string>> faults = {
      {"<obLine><nr>10000</nr><accID>0500</accID><amnt>" + last_amount + "1</amnt><amntTp>C</amntTp></obLine>",
       "Opening balance (journal BEGIN): Transaction not balanced"},
      {"<obLine><nr>10000</nr><accID>0990</accID><amnt>" + last_amount + "</amnt><amntTp>C</amntTp></obLine>",
       "Opening balance (journal BEGIN): line 10000 names account 0990, which does not exist"},
  };
  for (const auto& [last, error] : faults) {
    SCOPED_TRACE(error);
    auto refused = upload("/api/v1/xaf/import?company_id=fiets2", {with_lines(last)});
    EXPECT_EQ(refused.status, 400);
    EXPECT_TRUE(refused.json()["error"].as_string() && refused.json()["error"].as_string()->starts_with(error))
        << refused.body;
    EXPECT_EQ(count("SELECT COUNT(*) FROM companies WHERE id = 'fiets2'"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM transaction_lines WHERE company_id = 'fiets2'"), 0);
  }
}

// The opening goes to the file's own opening journal where it lists one, else to the journal the
// company's setting names, made as an opening journal when the company lacks it.
TEST_F(OpeningBalance, TheOpeningsJournalIsTheFilesOrTheCompanysOwn) {
  QV_NEEDS_TESTDATA();  // the file is held to the official schema of the shared test data
  const std::string with_journal = replaced(
      xml, "<journal>\n        <jrnID>VK</jrnID>",
      "<journal>\n        <jrnID>OB</jrnID>\n        <desc>Openingsbalans</desc>\n        <jrnTp>O</jrnTp>\n"
      "      </journal>\n      <journal>\n        <jrnID>VK</jrnID>");
  EXPECT_EQ(schema_errors(with_journal), "");
  auto own = upload("/api/v1/xaf/import?company_id=fiets", {with_journal});
  ASSERT_EQ(own.status, 200) << own.body;
  EXPECT_EQ(own.json()["journals"], Json(3));
  EXPECT_EQ(opening_of("fiets").substr(0, 3), "OB ");
  EXPECT_EQ(count("SELECT COUNT(*) FROM journals WHERE company_id = 'fiets' AND id = 'BEGIN'"), 0);

  ASSERT_TRUE(storage::set_setting(server.pool(), "acme", "opening_journal", "OPEN").has_value());
  auto setting = upload("/api/v1/xaf/import?company_id=acme", {xml});
  ASSERT_EQ(setting.status, 200) << setting.body;
  EXPECT_EQ(opening_of("acme").substr(0, 5), "OPEN ");
  EXPECT_EQ(count("SELECT COUNT(*) FROM journals WHERE company_id = 'acme' AND id = 'OPEN' AND "
                  "journal_type = 'Opening'"),
            1);
}

}  // namespace
}  // namespace xaf_test
