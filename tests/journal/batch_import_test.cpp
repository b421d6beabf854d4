// POST /api/v1/journals/book-batch (one booking per row, one result per row) and
// POST /api/v1/journals/import-entries (validate everything, then book entry by entry).
#include "domain/integrity.hpp"
#include "journal/fixture.hpp"

namespace journal_test {
namespace {

// Gives an empty string for a value that is not text, so a missing message fails as an ordinary
// mismatch instead of dereferencing nothing.
std::string text_of(const Json& value) { return value.as_string() ? *value.as_string() : ""; }

class BatchAndImport : public JournalApi {
 protected:
  // Account 1510 takes the VAT lines and R7 is the relation named on every row. Both are added
  // here so that the tests can refer to them.
  BatchAndImport() {
    exec("INSERT INTO ledger_accounts (company_id, id, description, account_type) VALUES ('acme', '1510', "
         "'Voorbelasting', 'Balance')");
    exec("INSERT INTO relations (company_id, id, name) VALUES ('acme', 'R7', 'Leverancier')");
  }
  // The last three arguments are sent even when left out, as default Json values, so the keys are
  // in the request without content.
  static Json row(const std::string& date, const std::string& amount, Json vat_rate = Json(),
                  Json vat_account = Json(), Json kind = Json()) {
    return Json::object({{"date", date},
                         {"journal_id", "INKOOP"},
                         {"description", "Papier"},
                         {"expense_account_id", "4000"},
                         {"counter_account_id", "1600"},
                         {"amount", amount},
                         {"vat_rate", std::move(vat_rate)},
                         {"vat_account_id", std::move(vat_account)},
                         {"kind", std::move(kind)},
                         {"relation_id", "R7"},
                         {"invoice_ref", "F-12"}});
  }
  HttpResponse batch(Json::Array rows) {
    return post_json("/api/v1/journals/book-batch?company_id=acme",
                     Json::object({{"company_id", "acme"}, {"items", Json(std::move(rows))}}));
  }
  // Both sides are given separately, so a test can fill neither, one or both and reach the check
  // that exactly one is positive.
  static Json line(const std::string& account, Json debit, Json credit) {
    return Json::object({{"account_id", account}, {"debit", std::move(debit)}, {"credit", std::move(credit)}});
  }
  // Without a journal the import books in MEMO, which the test of a valid set checks.
  static Json entry(const std::string& date, Json::Array lines, Json journal = Json()) {
    return Json::object({{"journal_id", std::move(journal)},
                         {"date", date},
                         {"description", "Memoriaal"},
                         {"lines", Json(std::move(lines))}});
  }
  HttpResponse import(Json::Array entries) {
    return post_json("/api/v1/journals/import-entries?company_id=acme",
                     Json::object({{"company_id", "acme"}, {"entries", Json(std::move(entries))}}));
  }
  // Puts a booking's lines in one string, such as "4000 Debit 100.00 Papier F-12", with "-" where
  // doc_ref is null. The inner query sorts by line_nr before group_concat joins the rows. Over no
  // rows group_concat gives null, which comes back here as an empty string, as does a failed
  // query.
  std::string lines_of(std::int64_t id) {
    auto value = server.pool().with_connection([&](storage::Connection& c) {
      return c.query_text(
          "SELECT group_concat(account_id || ' ' || debit_credit || ' ' || amount || ' ' || description || ' ' || "
          "COALESCE(doc_ref, '-'), ', ') FROM (SELECT * FROM transaction_lines WHERE company_id = 'acme' AND "
          "transaction_id = ?1 ORDER BY line_nr)",
          id);
    });
    return value && *value ? **value : "";
  }
};

TEST_F(BatchAndImport, BatchRowsAreIndependentBookings) {
  // The periods must exist before February can be closed.
  add_periods(2024);
  close_period(2024, 2);
  // 121.00 including 21% splits into 100.00 net and 21.00 VAT. The spaces around 1510 must not
  // reach the stored account, and the third row uses "Verkoop" to turn the sides around.
  auto reply = batch({row("2024-03-01", "121.00", Json(21), Json(" 1510 ")), row("2024-02-10", "50.00"),
                      row("2024-03-02", "121.00", Json(21), Json("1510"), Json("Verkoop"))});
  ASSERT_EQ(reply.status, 200) << reply.body;
  // The row in the closed period uses up no number: the third row gets id 2 while its index stays
  // 2, its place in the request. Comparing the whole body also fixes the order of the keys.
  EXPECT_EQ(reply.body,
            R"({"status":"done","total":3,"success":2,"failed":1,"items":[)"
            R"({"index":0,"status":"ok","id":1,"date":"2024-03-01"},)"
            R"({"index":1,"status":"failed","error":"Period 2 of year 2024 is closed - no mutations allowed"},)"
            R"({"index":2,"status":"ok","id":2,"date":"2024-03-02"}]})");
  // The VAT line has its own description and no document reference; the other two lines take both
  // from the row.
  EXPECT_EQ(lines_of(1), "4000 Debit 100.00 Papier F-12, 1510 Debit 21.00 BTW 21% -, 1600 Credit 121.00 Papier F-12");
  EXPECT_EQ(lines_of(2), "4000 Credit 100.00 Papier F-12, 1510 Credit 21.00 BTW 21% -, 1600 Debit 121.00 Papier F-12");
  EXPECT_EQ(count("SELECT COUNT(*) FROM transactions"), 2);
  // Two bookings of three lines each. The relation and invoice reference are on the VAT line too,
  // although its doc_ref is empty.
  EXPECT_EQ(count("SELECT COUNT(*) FROM transaction_lines WHERE relation_id = 'R7' AND invoice_ref = 'F-12'"), 6);
  EXPECT_EQ(count("SELECT COUNT(*) FROM transactions WHERE date = '2024-02-10'"), 0);

  // A batch without rows is simply done, whereas an import without entries is a validation error.
  auto empty = batch({});
  EXPECT_EQ(empty.body, R"({"status":"done","total":0,"success":0,"failed":0,"items":[]})");
}

TEST_F(BatchAndImport, BatchRowMessagesAndVatRounding) {
  struct Case {
    Json row;
    const char* outcome;  // the error, or the lines of the booking
  };
  // The VAT is rounded to cents and the net is what remains. For 10.00 at 21%, 10 * 21 / 121 =
  // 1.7355 gives 1.74 and leaves 8.26. Halves go to the even cent: 0.05 at 100% holds 0.025 VAT
  // and books 0.02, while 0.15 holds 0.075 and books 0.08. For 0.009 at 255%, 0.0065 becomes 0.01
  // and the net is -0.001. A rate of zero needs no VAT account and gives two lines.
  const std::vector<Case> cases = {
      {row("2024-13-01", "10"), "invalid date '2024-13-01': "},
      {row("2024-03-01", "abc"), "invalid amount 'abc': "},
      {row("2024-03-01", "0"), "amount must be positive"},
      {row("2024-03-01", "-5"), "amount must be positive"},
      {row("2024-03-01", "10", Json(9)), "vat_account_id required when vat_rate is set"},
      {row("2024-03-01", "10", Json(9), Json("  ")), "vat_account_id required when vat_rate is set"},
      {row("2024-03-01", "1000000000000000"),
       "Validation error: Line 1 amount 1000000000000000 has more than 15 digits before the point"},
      // The net is not rounded: it can turn negative, and the booking's validation refuses it.
      {row("2024-03-01", "0.009", Json(255), Json("1510")), "Validation error: Line 1 has negative amount -0.001"},
      {row("2024-03-01", "10.00", Json(21), Json("1510")),
       "4000 Debit 8.26 Papier F-12, 1510 Debit 1.74 BTW 21% -, 1600 Credit 10.00 Papier F-12"},
      {row("2024-03-01", "0.05", Json(100), Json("1510")),
       "4000 Debit 0.03 Papier F-12, 1510 Debit 0.02 BTW 100% -, 1600 Credit 0.05 Papier F-12"},
      {row("2024-03-01", "0.15", Json(100), Json("1510")),
       "4000 Debit 0.07 Papier F-12, 1510 Debit 0.08 BTW 100% -, 1600 Credit 0.15 Papier F-12"},
      {row("2024-03-01", "7", Json(0), Json(), Json("sale")), "4000 Debit 7 Papier F-12, 1600 Credit 7 Papier F-12"},
  };
  // Each case is a batch of its own, so a refused row has index 0 and cannot affect the next case.
  for (const auto& c : cases) {
    auto reply = batch({c.row});
    ASSERT_EQ(reply.status, 200) << reply.body;
    const Json item = reply.json()["items"][0];
    // The reply chooses the comparison, but a wrong outcome still fails: booked lines never equal
    // an error text, nor does an error start with booked lines. Errors are matched by their start
    // only, because the date and amount readers add wording of their own.
    if (item["status"] == Json("ok")) {
      EXPECT_EQ(lines_of(item["id"].as_int64().value_or(0)), c.outcome);
    } else {
      EXPECT_TRUE(text_of(item["error"]).starts_with(c.outcome)) << reply.body;
      EXPECT_EQ(item["index"], Json(0));
    }
  }
  // Only the last four cases book; the refused ones leave no header behind.
  EXPECT_EQ(count("SELECT COUNT(*) FROM transactions"), 4);
  // Blank ids, in the order they are checked.
  Json blanks = row("2024-03-01", "10");
  // Both ids are blank, yet the row reports only the journal. Once that is filled in, the expense
  // account comes up, so a row stops at its first problem.
  blanks.set("journal_id", " ");
  blanks.set("expense_account_id", "");
  EXPECT_EQ(batch({blanks}).json()["items"][0]["error"], Json("journal_id required"));
  blanks.set("journal_id", "X");
  EXPECT_EQ(batch({blanks}).json()["items"][0]["error"], Json("expense_account_id required"));
}

TEST_F(BatchAndImport, ImportBooksAValidSetWithNumbersInOrder) {
  // 100.00 and 100 balance as numbers while each keeps its own spelling in storage. In the second
  // entry the line with debit -10 and credit 25.5 counts as a credit, since only that side is
  // positive; the negative side is dropped.
  auto reply = import({entry("2024-03-01", {line(" 4000 ", Json("100.00"), Json()), line("1100", Json(), Json("100"))}),
                       entry("2024-03-02", {line("1300", Json("-10"), Json("25.5")), line("8000", Json("25.50"), Json())},
                             Json("VERKOOP"))});
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.body, R"({"status":"created","count":2,"ids":[1,2]})");
  EXPECT_EQ(count("SELECT COUNT(*) FROM transactions WHERE id = 1 AND journal_id = 'MEMO'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM transactions WHERE id = 2 AND journal_id = 'VERKOOP'"), 1);
  EXPECT_EQ(lines_of(1), "4000 Debit 100.00 Memoriaal -, 1100 Credit 100 Memoriaal -");
  EXPECT_EQ(lines_of(2), "1300 Credit 25.5 Memoriaal -, 8000 Debit 25.50 Memoriaal -");
}

TEST_F(BatchAndImport, ImportProblemsAreAllReportedAndNothingIsBooked) {
  // Each entry shows a different problem, and an entry already refused for another reason gets no
  // balance error as well: entries 0, 2 and 5 do not balance either. Entry 4 is a cent short, with
  // 60.00 + 39.99 = 99.99 against 100.00. The unknown account of entry 1 is reported after all the
  // others, so the errors are not sorted by entry.
  auto reply = import({
      entry("2024-02-30", {line("4000", Json("1"), Json())}),
      entry("2024-03-01", {line("9999", Json("5"), Json()), line("1100", Json(), Json("5"))}),
      entry("2024-03-01", {line(" ", Json("5"), Json()), line("1100", Json("x"), Json()),
                           line("1100", Json(), Json("5,0")), line("1100", Json("5"), Json("5")),
                           line("1100", Json(), Json())}),
      entry("2024-03-01", {}),
      entry("2024-03-01", {line("4000", Json("100.00"), Json()), line("1100", Json(), Json("60.00")),
                           line("1300", Json(), Json("39.99"))}),
      entry("2024-03-01", {line("4000", Json("1000000000000000"), Json()), line("1100", Json(), Json("1"))}),
  });
  // Validation problems come with status 200; a caller has to read the status in the body.
  ASSERT_EQ(reply.status, 200) << reply.body;
  const Json body = reply.json();
  EXPECT_EQ(body["status"], Json("validation_error"));
  std::vector<std::string> seen;
  for (std::size_t i = 0; i < body["errors"].size(); ++i) {
    const Json e = body["errors"][i];
    // A missing index turns into -1, which matches no expected string, so it cannot pass for entry
    // 0.
    std::string where = std::to_string(e["entry_index"].as_int64().value_or(-1));
    // Errors about one line read "2.1", and errors about the whole entry read "3".
    if (e.find("line_index")) where += "." + std::to_string(e["line_index"].as_int64().value_or(-1));
    std::string message = text_of(e["message"]);
    // The readers' own wording after the colon is theirs; the start is fixed.
    if (message.starts_with("invalid ")) message = message.substr(0, message.find(':') + 1);
    seen.push_back(where + " " + message);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "0 invalid date '2024-02-30':",
                      "2.0 account_id required",
                      "2.1 invalid debit 'x':",
                      "2.2 invalid credit '5,0':",
                      "2.3 exactly one of debit/credit must be positive",
                      "2.4 exactly one of debit/credit must be positive",
                      "3 entry has no lines",
                      "4 entry does not balance: debit 100.00 \u2260 credit 99.99",
                      "5.0 Line 1 amount 1000000000000000 has more than 15 digits before the point",
                      "1.0 account '9999' does not exist",
                  }));
  // For an error about the entry itself the key is absent, not present with a null value.
  EXPECT_EQ(body["errors"][0].find("line_index"), nullptr);

  // There is no entry to point at, but the error still carries index 0.
  auto empty = import({});
  EXPECT_EQ(empty.body, R"({"status":"validation_error","errors":[{"entry_index":0,"message":"no entries provided"}]})");
  EXPECT_EQ(count("SELECT COUNT(*) FROM transactions"), 0);
}

TEST_F(BatchAndImport, ImportEntryRefusedWhileBookingLeavesTheOthersBooked) {
  // A closed period is not among the problems that validation finds. It is met only while booking,
  // which is how a valid set can end up partly booked.
  add_periods(2024);
  close_period(2024, 2);
  auto balanced = [](const std::string& date) {
    return entry(date, {line("4000", Json("10"), Json()), line("1100", Json(), Json("10"))});
  };
  auto reply = import({balanced("2024-03-01"), balanced("2024-02-15"), balanced("2024-03-03")});
  ASSERT_EQ(reply.status, 200) << reply.body;
  // The ids close up to 1 and 2 although the entry between them was refused, so ids do not line up
  // with the request; entry_index does.
  EXPECT_EQ(reply.body, R"({"status":"partial_success","ids":[1,2],"errors":[{"entry_index":1,)"
                        R"("message":"Period 2 of year 2024 is closed - no mutations allowed"}]})");
  EXPECT_EQ(count("SELECT COUNT(*) FROM transactions WHERE date IN ('2024-03-01', '2024-03-03')"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM transactions WHERE date = '2024-02-15'"), 0);

  // Every valid entry refused: still a partial success, with no numbers.
  auto none = import({balanced("2024-02-01"), balanced("2024-02-28")});
  ASSERT_EQ(none.status, 200) << none.body;
  EXPECT_EQ(none.json()["status"], Json("partial_success"));
  EXPECT_EQ(none.json()["ids"].size(), 0u);
  EXPECT_EQ(none.json()["errors"].size(), 2u);
  // Still the two bookings of the first import.
  EXPECT_EQ(count("SELECT COUNT(*) FROM transactions"), 2);
  // A value here means the check could run on the books after partial imports; its findings are
  // not inspected.
  auto check = domain::run_integrity_check(server.pool(), "acme");
  ASSERT_TRUE(check.has_value()) << check.error().display();
}

TEST_F(BatchAndImport, AmountsAreBoundedOnEveryRoadSoReadsNeverOverflow) {
  // Refused on /book and on update, naming the line; nothing stored or changed.
  auto refused = book(booking("2024-03-01", {{"4000", "5", "Debit"}, {"1100", "1000000000000000", "Credit"},
                                             {"4000", "999999999999995", "Debit"}}),
                      "&force=true");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, R"({"error":"Line 2 amount 1000000000000000 has more than 15 digits before the point",)"
                          R"("error_key":"error.validation","error_params":{}})");
  // Fifteen digits before the point is the most a line may have; the decimals do not count towards
  // it.
  const std::string largest = "999999999999999.99";
  const auto id = booked(simple_booking("2024-03-01", largest));
  // The update names an existing booking, so it is refused for its amount and not for a missing
  // id.
  Json update = simple_booking("2024-03-01", "79228162514264337593543950335");
  update.set("id", id);
  auto updated = put_json("/api/v1/transactions/update?company_id=acme", update);
  EXPECT_EQ(updated.status, 400) << updated.body;
  EXPECT_EQ(updated.json()["error"], Json("Line 1 amount 79228162514264337593543950335 has more than 15 digits "
                                          "before the point"));

  // The largest amount, many times over: every read over the lines still answers.
  for (int i = 0; i < 30; ++i) booked(simple_booking("2024-03-01", largest, "4000", "1100", "Groot " + std::to_string(i)));
  // Account 4000 now has 31 of the largest debits, the first booking and 30 more, and each of
  // these reads has to handle them.
  EXPECT_EQ(client.get("/api/v1/ledger/entries?company_id=acme&id=4000").status, 200);
  EXPECT_EQ(client.get("/api/v1/ledger?company_id=acme").status, 200);
  EXPECT_EQ(client.get("/api/v1/transactions?company_id=acme").status, 200);
  auto balance = client.get("/api/v1/ledger/balance?company_id=acme&id=4000&fiscal_year=2024");
  EXPECT_EQ(balance.status, 200);
  // 31 * 999999999999999.99 = 30999999999999999.69. A total may thus have 17 digits where a line
  // may have 15, and it must be exact to the cent. It also shows that the refused update left the
  // first booking's amount alone.
  EXPECT_NE(balance.body.find("\"debit\":\"30999999999999999.69\""), std::string::npos) << balance.body;
  auto check = domain::run_integrity_check(server.pool(), "acme");
  ASSERT_TRUE(check.has_value()) << check.error().display();
}

}  // namespace
}  // namespace journal_test
