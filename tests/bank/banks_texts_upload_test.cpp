// The banks' statements as they wrote them, through the real server: the payer of a received
// payment, every statement of a file with its own account and signed balances, the counterparty
// that each bank labels or places in its free text, amounts with thousands separators and de
// Volksbank's quoted texts. What is staged keeps the keys of the texts read before.
#include <set>

#include "bank/fixture.hpp"
#include "core/crypto.hpp"

namespace bank_test {
namespace {

// Uploads go through the bank route for company acme. The replies show what was parsed, while
// staged_rows and key let a test check what reached bank_staging_lines as well.
class BanksTexts : public BankApi {
 protected:
  // The query is pasted straight behind company_id=acme, so an extra parameter has to bring its
  // own "&". A status other than 200 is recorded without ending the test, and the error body is
  // then returned as if it were the parsed reply.
  Json upload_text(const std::string& name, const std::string& content, const std::string& query = "") {
    auto reply = upload(name, content, "company_id=acme" + query);
    EXPECT_EQ(reply.status, 200) << name << ": " << reply.body.substr(0, 300);
    return reply.json();
  }
  // The file is uploaded under its bare name; the directories serve just to find it in the test
  // data.
  Json upload_json(const std::string& file, const std::string& query = "") {
    return upload_text(std::filesystem::path(file).filename().string(), read_testdata(file), query);
  }
  // The staged lines of acme in staging order, the columns asked for as text ("null" for NULL).
  std::vector<std::vector<std::string>> staged_rows(const std::string& columns) {
    std::vector<std::vector<std::string>> rows;
    // The lambda spells out its Result type because TRY returns a database error through it. Such
    // an error fails the expectation below, and the caller gets the rows read up to then.
    auto read = server.pool().with_connection([&](storage::Connection& c) -> core::Result<void> {
      // The column list is pasted into the SQL as it stands, so pass literals from the tests.
      auto query = TRY(c.prepare("SELECT " + columns + " FROM bank_staging_lines WHERE company_id = 'acme' ORDER BY id"));
      while (TRY(query.step())) {
        std::vector<std::string> row;
        // NULL is asked for before the text is read, which keeps it apart from an empty string.
        for (int i = 0; i < query.column_count(); ++i) row.push_back(query.is_null_at(i) ? "null" : query.text_at(i));
        rows.push_back(std::move(row));
      }
      return {};
    });
    EXPECT_TRUE(read.has_value());
    return rows;
  }
  // Rebuilds the dedup_hash of a staged line of acme. The hash is over the exact spelling, so "15"
  // and "15.00" give different keys, and so does a changed separator, order of fields or quote in
  // the text.
  static std::string key(const std::string& date, const std::string& amount, const std::string& side,
                         const std::string& text) {
    return core::sha256_hex("acme|" + date + "|" + amount + "|" + side + "|" + text);
  }
};

TEST_F(BanksTexts, CamtEntriesNameTheOtherSideOfTheMovementAndOverdrawnBalancesAreNegative) {
  QV_NEEDS_TESTDATA();
  const Json genkgo = upload_json("camt053/genkgo-camt/camt053.v2.minimal.xml");
  const Json& statement = genkgo["statements"][0];
  EXPECT_EQ(statement["entries"][0]["credit_debit"], Json("Credit"));
  EXPECT_EQ(statement["entries"][0]["counterparty_name"], Json("NAME NAME"));
  // CAMT writes a balance without a sign and marks it as debit or credit beside the amount, so the
  // minus has to come from that mark.
  EXPECT_EQ(statement["closing_balance"], Json("-27.00"));

  const Json own = upload_text("partijen.xml", fixture_file("camt053_parties.xml"));
  const Json& s = own["statements"][0];
  EXPECT_EQ(s["opening_balance"], Json("-500.00"));
  EXPECT_EQ(s["closing_balance"], Json("-135.00"));
  // For money received the other side is the debtor, for the payment in the next entry it is the
  // creditor. Taking the same party for both would name the account holder in one of them.
  const Json& received = s["entries"][0];
  EXPECT_EQ(received["counterparty_name"], Json("Van Dijk Installatie B.V."));
  EXPECT_EQ(received["counterparty_iban"], Json("NL20INGB0001234567"));
  EXPECT_EQ(received["counterparty_bic"], Json("INGBNL2A"));
  const Json& paid = s["entries"][1];
  EXPECT_EQ(paid["counterparty_name"], Json("Molen De Hoop"));
  EXPECT_EQ(paid["counterparty_iban"], Json("NL44RABO0123456789"));
  EXPECT_EQ(paid["counterparty_bic"], Json("RABONL2U"));
  // What is staged carries the payer, not the account holder.
  const auto rows = staged_rows("counterparty_name, counterparty_iban, description");
  // The table still holds the line of the first upload as rows[0], so the four entries of the
  // second file are rows[1] to rows[4], and its entry 0 is compared with rows[1].
  ASSERT_EQ(rows.size(), 5U);
  EXPECT_EQ(rows[1], (std::vector<std::string>{"Van Dijk Installatie B.V.", "NL20INGB0001234567", "Factuur 2024-031"}));
  EXPECT_EQ(rows[2], (std::vector<std::string>{"Molen De Hoop", "NL44RABO0123456789", "Meel april"}));
}

TEST_F(BanksTexts, Mt940StatementsOfAFileEachWithItsOwnAccountBalancesAndEntries) {
  QV_NEEDS_TESTDATA();
  const Json rabo = upload_json("mt940/fruitl00p-php-mt940/Engine/Rabo/sample");
  ASSERT_EQ(rabo["statements"].size(), 39U);
  EXPECT_EQ(rabo["statements"][9]["closing_balance"], Json("-3550.00"));
  // Despite its name, account_iban carries an older domestic account number just as the bank wrote
  // it, dots included.
  EXPECT_EQ(rabo["statements"][14]["account_iban"], Json("1700.59.286"));
  EXPECT_EQ(rabo["statements"][14]["currency"], Json("USD"));
  EXPECT_EQ(rabo["statements"][14]["entries"].size(), 4U);
  EXPECT_EQ(upload_json("mt940/fruitl00p-php-mt940/Engine/Rabo/sample2")["statements"][0]["opening_balance"],
            Json("-1000.12"));

  // The Rabo files above staged their lines under acme too. Without this delete they would stand
  // before the rows compared at the end.
  exec("DELETE FROM bank_staging_lines");
  const Json two = upload_json("mt940/zilverline-mt940/two_accounts.txt");
  const Json& statements = two["statements"];
  // Four statements give three staged lines: two from the first and one from the last. The two in
  // between add none, yet they keep their places in the reply.
  ASSERT_EQ(statements.size(), 4U);
  EXPECT_EQ(statements[0]["account_iban"], Json("1567.50.961"));
  EXPECT_EQ(statements[0]["entries"].size(), 2U);
  EXPECT_EQ(statements[0]["entries"][0]["counterparty_name"], Json("Belastingdienst Apeldoor"));
  EXPECT_EQ(statements[3]["account_iban"], Json("1325.76.155"));
  EXPECT_EQ(statements[3]["opening_balance"], Json("-12.00"));
  EXPECT_EQ(statements[3]["entries"].size(), 1U);
  // Each staged line under the account of its own statement.
  EXPECT_EQ(staged_rows("bank_account_iban, amount"),
            (std::vector<std::vector<std::string>>{
                {"1567.50.961", "6098.75"}, {"1567.50.961", "500.00"}, {"1325.76.155", "250.00"}}));
}

TEST_F(BanksTexts, Mt940FreeTextsGiveTheCounterpartyEachBankLabelsOrPlaces) {
  QV_NEEDS_TESTDATA();
  const Json knab = upload_json("mt940/fruitl00p-php-mt940/Engine/Knab/sample");
  const Json& entries = knab["statements"][0]["entries"];
  EXPECT_EQ(entries[1]["counterparty_name"], Json("SOME NAME"));
  EXPECT_EQ(entries[1]["counterparty_iban"], Json("NL52RABO0326203011"));
  // The second line of the field is joined on without a space: "TEST PURCHAS" and "567890" become
  // "TEST PURCHAS567890".
  EXPECT_EQ(entries[1]["description"],
            Json("61385002542767281000000000000000000 6676341986995664 TEST PURCHAS567890"));
  EXPECT_EQ(entries[3]["counterparty_name"], Json("POS"));
  // Staged with its new texts under the key of the text read before: the field's first line.
  EXPECT_EQ(count("SELECT COUNT(*) FROM bank_staging_lines WHERE dedup_hash = '" +
                  key("2015-12-03", "15", "Debit",
                      "61385002542767281000000000000000000 6676341986995664 TEST PURCHAS") +
                  "' AND counterparty_name = 'SOME NAME' AND counterparty_iban = 'NL52RABO0326203011' AND "
                  "description = '61385002542767281000000000000000000 6676341986995664 TEST PURCHAS567890'"),
            1);

  const Json abn = upload_json("mt940/zilverline-mt940/abn/abnamro_structured.txt");
  const Json& ideal = abn["statements"][1]["entries"][0];
  // The amount comes back without added decimals: "4", not "4.00".
  EXPECT_EQ(ideal["amount"], Json("4"));
  EXPECT_EQ(ideal["counterparty_name"], Json("NS GROEP INZAKE NSR IDEA"));
  EXPECT_EQ(ideal["counterparty_iban"], Json("NL70ABNA0888888888"));

  const Json triodos = upload_json("mt940/zilverline-mt940/triodos_iban.txt");
  const Json& first = triodos["statements"][0]["entries"][0];
  EXPECT_EQ(first["counterparty_iban"], Json("NL12RABO0888888888"));
  // as_string gives a null pointer when the value is no string, so an entry without a name passes.
  // What may not happen is that a subfield code such as ">20" is left at the front of the name.
  const std::string* name = first["counterparty_name"].as_string();
  EXPECT_TRUE(name == nullptr || !name->starts_with(">2")) << first.dump();
}

TEST_F(BanksTexts, CsvThousandsSeparatorsThroughASavedProfileAndDeVolksbankQuotes) {
  QV_NEEDS_TESTDATA();
  // The 2009 ING layout saved as a profile: comma, a header, the date as 02-02-2009, the amount
  // in column 6 and Af/Bij in column 5.
  HttpClient admin = as(admin_session);
  // Columns count from 0. The amounts carry no sign of their own here, so amount_is_signed is
  // false and the side is read from credit_debit_column.
  const Json profile = Json::object({{"id", "ing2009"}, {"name", "ING 2009"}, {"delimiter", ","}, {"has_header", true},
                                     {"date_column", 0}, {"date_format", "%d-%m-%Y"}, {"amount_column", 6},
                                     {"description_column", 8}, {"amount_is_signed", false},
                                     {"credit_debit_column", 5}});
  ASSERT_EQ(post_json("/api/v1/bank/profiles", profile, &admin).status, 200);
  // A saved profile is chosen as "csv_" followed by its id, here "ing2009".
  const Json ing = upload_json("csv/banana-netherlands/testcases/csv_ing_example_format1_20090202.csv",
                               "&format=csv_ing2009");
  // A multiset makes the comparison independent of the order of the entries, while a row that is
  // read twice still fails it.
  std::multiset<std::string> rows;
  for (const Json& e : *ing["statements"][0]["entries"].as_array()) {
    rows.insert(*e["date"].as_string() + " " + *e["amount"].as_string() + " " + *e["credit_debit"].as_string());
  }
  // The rows of csv/banana-netherlands/testexpected/csv_ing_example_format1_20090202.txt.
  EXPECT_EQ(rows, (std::multiset<std::string>{"2009-01-30 2000132.35 Credit", "2009-01-29 13.45 Debit",
                                              "2009-01-29 45.89 Debit", "2009-01-30 32.25 Credit",
                                              "2009-02-02 31.90 Debit"}));

  exec("DELETE FROM bank_staging_lines");
  const Json asn = upload_json("csv/ofxstatement-dutch/transactie-historie_NL00ASNB9999999999_20220717204133.csv",
                               "&format=asn");
  for (const Json& e : *asn["statements"][0]["entries"].as_array()) {
    const std::string& description = *e["description"].as_string();
    EXPECT_FALSE(description.starts_with('\'') || description.ends_with('\'')) << description;
  }
  EXPECT_EQ(asn["statements"][0]["entries"][2]["description"], Json("Kosten gebruik betaalrekening inclusief 1 betaalpas"));
  // The key is taken over the text with its quotes, the stored description is without them. A line
  // staged when the quotes were still kept therefore has the same key as the line read now.
  EXPECT_EQ(count("SELECT COUNT(*) FROM bank_staging_lines WHERE dedup_hash = '" +
                  key("2022-06-25", "2.20", "Debit", "'Kosten gebruik betaalrekening inclusief 1 betaalpas'") +
                  "' AND description = 'Kosten gebruik betaalrekening inclusief 1 betaalpas'"),
            1);
  // Apostrophes inside a text are no quoting: the name 't Hoekje has one that is never closed, and
  // 'Huur 't Hoekje juni' loses its outer pair but keeps the inner one. A reader that took each
  // apostrophe as a CSV quote would run past the commas and shift the columns.
  const Json inner = upload_text("asn.csv",
                                 "17-06-2022,NL00ASNB9999999999,NL11ABNA0000000000,'t Hoekje,,,,EUR,354.21,EUR,-20.00,"
                                 "17-06-2022,17-06-2022,9856,IDM,51402299,,'Huur 't Hoekje juni',26\n",
                                 "&format=regiobank");
  EXPECT_EQ(inner["statements"][0]["entries"][0]["description"], Json("Huur 't Hoekje juni"));
}

}  // namespace
}  // namespace bank_test
