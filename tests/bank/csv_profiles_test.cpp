// The built-in CSV profiles on each bank's own export, through the real server: small files of our
// own written to each bank's layout (ABN AMRO's tab-separated TXT without a header line, Triodos
// without one, de Volksbank's, Knab's title and header lines), every entry as the file holds it,
// and staged under the key of the text as the bank wrote it. Then the profiles' fixed number of
// leading lines, as the routes show and take it.
#include "bank/fixture.hpp"
#include "core/crypto.hpp"

namespace bank_test {
namespace {

using Text = std::optional<std::string>;

struct Entry {
  std::string date;
  std::string amount;  // signed, as the bank writes the movement
  Text name;
  Text iban;
  Text bic;
  std::string description;
  Text key;  // the text the line is staged under where it is not the description
};

struct Export {
  std::string fixture;
  std::vector<std::string> formats;
  std::vector<Entry> entries;
};

Json json_of(const Text& text) { return text ? Json(*text) : Json(); }

class CsvProfiles : public BankApi {
 protected:
  Json profile(const std::string& id) {
    auto list = client.get("/api/v1/bank/profiles?company_id=acme");
    EXPECT_EQ(list.status, 200) << list.body;
    const Json listed = list.json();
    for (const Json& p : *listed["items"].as_array()) {
      if (p["id"] == Json(id)) return p;
    }
    ADD_FAILURE() << "no profile " << id;
    return Json();
  }
  // Saves a profile as the administrator, over the user's profiles of earlier cases: refused with
  // `status` and nothing stored, or stored so that the row meets `stored`, an SQL condition.
  void expect_saved(HttpClient& admin, const Json& body, int status, const std::string& stored) {
    exec("DELETE FROM bank_profiles WHERE is_builtin = 0");
    auto saved = post_json("/api/v1/bank/profiles", body, &admin);
    EXPECT_EQ(saved.status, status) << saved.body;
    if (status != 200) {
      EXPECT_EQ(count("SELECT COUNT(*) FROM bank_profiles WHERE is_builtin = 0"), 0);
      return;
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM bank_profiles WHERE is_builtin = 0 AND " + stored), 1);
  }
};

const std::vector<Export>& exports() {
  static const std::vector<Export> list = {
      // ABN AMRO: the counterparty of a SEPA payment in the description, as subfields or labelled in
      // columns of 32 characters; a card payment names none.
      {"csv_abn_amro.tab",
       {"abn", "csv_abn"},
       {{"2024-01-02", "250.00", "Bakkerij de Molen", "NL91RABO0315273637", "RABONL2U", "Factuur 2024-001",
         "/TRTP/SEPA OVERBOEKING/IBAN/NL91RABO0315273637/BIC/RABONL2U/NAME/Bakkerij de Molen/REMI/Factuur "
         "2024-001/EREF/NOTPROVIDED"},
        {"2024-01-03", "-25.00", "J. Jansen", "NL02ABNA0123456789", "ABNANL2A", "Huur januari Kenmerk: 2024-01",
         "SEPA Overboeking                IBAN: NL02ABNA0123456789        BIC: ABNANL2A                   Naam: J. "
         "Jansen                 Omschrijving: Huur januari      Kenmerk: 2024-01"},
        {"2024-01-04", "-12.45", {}, {}, {}, "BEA   NR:AB1234   04.01.24/12.00 Albert Heijn 1234 AMSTERDAM,PAS123", {}},
        {"2024-01-05", "-100.00", "Belastingdienst", "NL86INGB0002445588", "INGBNL2A",
         "SEPA Acceptgirobetaling Betalingskenm.: 1234567890123456",
         "SEPA Acceptgirobetaling         IBAN: NL86INGB0002445588        BIC: INGBNL2A                   Naam: "
         "Belastingdienst           Betalingskenm.: 1234567890123456"},
        {"2024-01-08", "75.00", "Garage Smit", "NL44INGB0001234567", "INGBNL2A", "Order 77 onderhoud",
         "/TRTP/iDEAL/IBAN/NL44INGB0001234567/BIC/INGBNL2A/NAME/Garage Smit/REMI/Order 77 onderhoud/EREF/20240108-77"}}},
      // Triodos: no header line, a Credit/Debet column, Windows-1252 text.
      {"csv_triodos.csv",
       {"triodos"},
       {{"2024-01-02", "250.00", "Stichting Groen", "NL91RABO0315273637", {}, "Gift januari", {}},
        {"2024-01-03", "-45.50", "Caf\u00e9 de Hoek", "NL44INGB0001234567", {}, "Lunch 3 januari", {}},
        {"2024-01-04", "-7.50", {}, {}, {}, "Kosten betaalrekening", {}},
        {"2024-01-25", "25.78", "A. de Vries", "NL95TRIO0123456789", {}, "Example Credit", {}}}},
      // De Volksbank (SNS, ASN, RegioBank): no header line, the amount in field 10, the description
      // in 17 between single quotes.
      {"csv_volksbank.csv",
       {"sns", "asn", "regiobank"},
       {{"2024-01-02", "250.00", "Bakkerij de Molen", "NL91RABO0315273637", {}, "Factuur 2024-001", "'Factuur 2024-001'"},
        {"2024-01-03", "-25.00", "J. Jansen", "NL02ABNA0123456789", {}, "Huur januari", "'Huur januari'"},
        {"2024-01-04", "-2.20", {}, {}, {}, "Kosten gebruik betaalrekening", "'Kosten gebruik betaalrekening'"},
        {"2024-01-05", "-20.00", "'t Hoekje", "NL44INGB0001234567", {}, "Huur 't Hoekje januari",
         "'Huur 't Hoekje januari'"}}},
      // Knab: a title line, then the header line.
      {"csv_knab.csv",
       {"knab"},
       {{"2024-01-02", "250.00", "Bakkerij de Molen", "NL91RABO0315273637", {}, "Factuur 2024-001", {}},
        {"2024-01-03", "-25.00", "J. Jansen", "NL02ABNA0123456789", {}, "Huur januari", {}},
        {"2024-01-04", "-1234.56", "Garage Smit", "NL44INGB0001234567", {}, "Onderhoud", {}}}},
  };
  return list;
}

TEST_F(CsvProfiles, EachBanksExportGivesEveryEntryAsWrittenAndStagesEachOnce) {
  std::size_t files = 0, fields = 0, differ = 0;
  for (const Export& x : exports()) {
    for (const std::string& format : x.formats) {
      SCOPED_TRACE(x.fixture + " as " + format);
      exec("DELETE FROM bank_staging_lines");
      auto reply = upload(x.fixture, fixture_file(x.fixture), "company_id=acme&format=" + format);
      ASSERT_EQ(reply.status, 200) << reply.body.substr(0, 300);
      const Json file = reply.json();
      ASSERT_EQ(file["statements"].size(), 1U);
      const Json& entries = file["statements"][0]["entries"];
      ASSERT_EQ(entries.size(), x.entries.size()) << "an entry of the file is lost";
      const std::vector<std::string> keys = staged_keys();
      ASSERT_EQ(keys.size(), x.entries.size());
      ++files;
      for (std::size_t i = 0; i < x.entries.size(); ++i) {
        SCOPED_TRACE(i);
        const Entry& want = x.entries[i];
        const Json& e = entries[i];
        const bool debit = want.amount.starts_with('-');
        const std::string amount = debit ? want.amount.substr(1) : want.amount;
        const std::string side = debit ? "Debit" : "Credit";
        const std::vector<std::pair<std::string, std::string>> compared = {
            {e["date"].dump(), Json(want.date).dump()},
            {e["amount"].dump(), Json(amount).dump()},
            {e["credit_debit"].dump(), Json(side).dump()},
            {e["counterparty_name"].dump(), json_of(want.name).dump()},
            {e["counterparty_iban"].dump(), json_of(want.iban).dump()},
            {e["counterparty_bic"].dump(), json_of(want.bic).dump()},
            {e["description"].dump(), Json(want.description).dump()},
            {keys[i], core::sha256_hex("acme|" + want.date + "|" + amount + "|" + side + "|" +
                                       want.key.value_or(want.description))}};
        for (const auto& [got, expected] : compared) {
          ++fields;
          if (got == expected) continue;
          ++differ;
          ADD_FAILURE() << got << " where " << expected << " was expected";
        }
      }
      // The same file again stages nothing.
      ASSERT_EQ(upload(x.fixture, fixture_file(x.fixture), "company_id=acme&format=" + format).status, 200);
      EXPECT_EQ(staged(), static_cast<std::int64_t>(x.entries.size()));
    }
  }
  std::cout << "bank CSV fixtures: " << files << " uploads, " << fields << " fields compared, " << differ
            << " differ\n";
}

// A profile skips a fixed number of leading lines, the header among them; 0 with a header keeps
// looking for the header line. Today's bodies, in both forms, still save.
TEST_F(CsvProfiles, AProfileSkipsItsFixedNumberOfLeadingLines) {
  EXPECT_EQ(profile("knab")["skip_lines"].dump(), "2");
  for (const std::string id : {"abn", "triodos", "ing", "rabo", "bunq", "sns", "camt053"}) {
    EXPECT_EQ(profile(id)["skip_lines"].dump(), "0") << id;
  }
  EXPECT_EQ(profile("abn")["has_header"].dump(), "false");
  EXPECT_EQ(profile("triodos")["has_header"].dump(), "false");

  HttpClient admin = as(admin_session);
  const Json body = Json::object({{"id", "preambule"}, {"name", "Met voorwoord"}, {"delimiter", ";"},
                                  {"has_header", true}, {"date_column", 0}, {"date_format", "%d-%m-%Y"},
                                  {"amount_column", 1}, {"description_column", 2}, {"amount_is_signed", true},
                                  {"skip_lines", 3}});
  ASSERT_EQ(post_json("/api/v1/bank/profiles", body, &admin).status, 200);
  EXPECT_EQ(profile("preambule")["skip_lines"].dump(), "3");
  // Two lines of the bank's own and the header; a blank line counts as one of them.
  const std::string text = "Rekeningoverzicht;;\n\nDatum;Bedrag;Omschrijving\n05-03-2024;12,50;Rente\n06-03-2024;-1,00;Kosten\n";
  auto read = upload("x.csv", text, "company_id=acme&format=preambule");
  ASSERT_EQ(read.status, 200) << read.body;
  const Json file = read.json();
  const Json& entries = file["statements"][0]["entries"];
  ASSERT_EQ(entries.size(), 2U);
  EXPECT_EQ(entries[0]["description"], Json("Rente"));
  EXPECT_EQ(entries[1]["credit_debit"], Json("Debit"));

  struct Case {
    std::string name;
    Json body;
    int status;
    std::int64_t skip_lines;
  };
  Json without = body;
  without.set("skip_lines", Json());
  Json negative = body;
  negative.set("skip_lines", -1);
  const Json array = Json::array({"reeks", "Reeks", Json(), ";", true, 0, "%d-%m-%Y", 1, 2, Json(), Json(), Json(),
                                  true, Json()});
  Json array_with = array;
  array_with.push(1);
  Json object_without = Json::object();
  for (const auto& member : *body.as_object()) {
    if (member.key != "skip_lines") object_without.set(member.key, member.value);
  }
  const std::vector<Case> cases = {{"an object without skip_lines", object_without, 200, 0},
                                   {"the array form of today", array, 200, 0},
                                   {"the array form with skip_lines", array_with, 200, 1},
                                   {"skip_lines null", without, 422, -1},
                                   {"a negative skip_lines", negative, 400, -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_saved(admin, c.body, c.status, "skip_lines = " + std::to_string(c.skip_lines));
  }
}

// A profile names its own-account column, its balance column and whether the balance is the one
// after its line's entry; the built-in rows say theirs, and today's bodies, in both forms, still
// save without them.
TEST_F(CsvProfiles, AProfileNamesItsOwnAccountAndBalanceColumns) {
  const auto columns = [&](const std::string& id) {
    const Json p = profile(id);
    return p["account_column"].dump() + " " + p["balance_column"].dump() + " " + p["balance_after_entry"].dump();
  };
  EXPECT_EQ(columns("ing"), "2 9 true");
  EXPECT_EQ(columns("rabo"), "0 7 true");
  EXPECT_EQ(columns("abn"), "0 4 true");
  EXPECT_EQ(columns("sns"), "1 8 false");
  EXPECT_EQ(columns("knab"), "0 null true");
  EXPECT_EQ(columns("camt053"), "null null true");

  HttpClient admin = as(admin_session);
  const Json body = Json::object({{"id", "saldo"}, {"name", "Saldo vooraf"}, {"delimiter", ";"}, {"has_header", true},
                                  {"date_column", 0}, {"date_format", "%d-%m-%Y"}, {"amount_column", 2},
                                  {"description_column", 3}, {"amount_is_signed", true}, {"account_column", 1},
                                  {"balance_column", 4}, {"balance_after_entry", false}});
  ASSERT_EQ(post_json("/api/v1/bank/profiles", body, &admin).status, 200);
  EXPECT_EQ(columns("saldo"), "1 4 false");
  auto read = upload("x.csv",
                     "Datum;Rekening;Bedrag;Omschrijving;Saldo vooraf\n05-03-2024;NL12BANK0123456789;-12,50;Koffie;100,00\n"
                     "06-03-2024;NL12BANK0123456789;20,00;Terug;87,50\n",
                     "company_id=acme&format=saldo");
  ASSERT_EQ(read.status, 200) << read.body;
  const Json statement = read.json()["statements"][0];
  EXPECT_EQ(statement["account_iban"], Json("NL12BANK0123456789"));
  EXPECT_EQ(statement["opening_balance"], Json("100.00"));
  EXPECT_EQ(statement["closing_balance"], Json("107.50"));

  struct Case {
    std::string name;
    Json body;
    int status;
    std::string stored;  // what the saved row holds, as an SQL condition
  };
  Json object_without = Json::object();
  for (const auto& member : *body.as_object()) {
    if (member.key != "account_column" && member.key != "balance_column" && member.key != "balance_after_entry") {
      object_without.set(member.key, member.value);
    }
  }
  const Json array = Json::array({"reeks", "Reeks", Json(), ";", true, 0, "%d-%m-%Y", 1, 2, Json(), Json(), Json(),
                                  true, Json(), 0});
  Json array_with = array;
  for (const Json& value : {Json(3), Json(4), Json(false)}) array_with.push(value);
  const auto with = [&](const std::string& key, Json value) {
    Json changed = body;
    changed.set(key, std::move(value));
    return changed;
  };
  const std::string defaults = "account_column IS NULL AND balance_column IS NULL AND balance_after_entry = 1";
  const std::vector<Case> cases = {
      {"an object without them", object_without, 200, defaults},
      {"the array form of today", array, 200, defaults},
      {"the array form with them", array_with, 200, "account_column = 3 AND balance_column = 4 AND balance_after_entry = 0"},
      {"a null column", with("balance_column", Json()), 200,
       "account_column = 1 AND balance_column IS NULL AND balance_after_entry = 0"},
      {"a negative account column", with("account_column", -1), 400, ""},
      {"a negative balance column", with("balance_column", -2), 400, ""},
      {"balance_after_entry null", with("balance_after_entry", Json()), 422, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_saved(admin, c.body, c.status, c.stored);
  }
}

}  // namespace
}  // namespace bank_test
