// The walk: an administrator sets up a fresh installation, a bookkeeper keeps a client's books for
// a quarter from real files, the client signs in with a second factor, the accountant closes the
// quarter, files the VAT, exports and re-imports the audit file, and the administrator backs the
// installation up, restores it elsewhere and restarts it. Every figure is checked the way a
// bookkeeper checks it: books that balance, and the sums worked out by hand.
#include <signal.h>

#include "walk.hpp"
#include "support/testdata.hpp"

namespace walk_test {
namespace {

constexpr const char* kAdminName = "beheerder";
constexpr const char* kAdminPassword = "Sterk-Wachtwoord-2026";
constexpr const char* kClientEmail = "klant@example.nl";
constexpr const char* kClientPassword = "klant-geheim-1";

class Walk : public ::testing::Test {
 protected:
  void book(Session& as, const Json& body) {
    const std::string company = *body["company_id"].as_string();
    auto reply = as.post("/api/v1/journals/book?company_id=" + company + "&force=true", body);
    ASSERT_EQ(reply.status, 200) << reply.body;
    ASSERT_EQ(reply.json()["status"], Json("created")) << reply.body;
    EXPECT_TRUE(office.books_balance(company));
  }

  // The receipt a shop hands over, photographed: rendered by ImageMagick, read back by tesseract.
  std::string receipt_png() {
    const fs::path png = work.path() / "bon.png";
    run("convert -size 760x470 xc:white -font DejaVu-Sans -pointsize 30 -fill black "
        "-annotate +30+50 'Kantoorboekhandel De Pen B.V.' -annotate +30+110 'Datum 20-01-2014' "
        "-annotate +30+170 'Printpapier 10,33' -annotate +30+230 'BTW 21% 2,17' -annotate +30+290 'Totaal 12,50' '" +
        png.string() + "' 2>&1");
    return slurp(png);
  }

  Installation office;
  testing_support::TempDir work;
};

TEST_F(Walk, ABookkeepingQuarterFromSetUpToRestoredBackup) {
  QV_NEEDS_TESTDATA();
  // --- Set up: an empty folder, the first start, the first administrator.
  office.start();
  auto anonymous = office.client();
  EXPECT_EQ(anonymous.get("/api/v1/auth/needs-setup").body, R"({"needs_setup":true})");
  auto setup = anonymous.post_json("/api/v1/auth/setup",
                                   Json::object({{"username", kAdminName}, {"password", kAdminPassword}}));
  ASSERT_EQ(setup.status, 200) << setup.body;
  EXPECT_EQ(anonymous.get("/api/v1/auth/needs-setup").body, R"({"needs_setup":false})");
  const Json admin_login = sign_in(office, kAdminName, kAdminPassword);
  Session admin(office, *admin_login["session_id"].as_string());
  // A company grants nobody anything by being created: the administrator puts himself in its Admin
  // group through the user administration, as the office does for every new client.
  const auto join = [&](const std::string& company) {
    std::string group;
    const Json groups = admin.get_json("/api/v1/groups/list?company_id=" + company);
    for (const Json& item : *groups["items"].as_array()) {
      if (item["name"] == Json("Admin")) group = *item["id"].as_string();
    }
    ASSERT_FALSE(group.empty()) << company << groups.dump();
    auto joined = admin.put("/api/v1/auth/users/groups", Json::object({{"company_id", company},
                                                                        {"user_id", admin_login["user"]["id"]},
                                                                        {"groups", Json::array({group})}}));
    ASSERT_EQ(joined.status, 200) << joined.body;
  };

  // --- A client company with the chart of a freelancer's services.
  auto created = admin.post("/api/v1/companies", Json::object({{"id", "klant"}, {"name", "De Pen Advies"}}));
  ASSERT_EQ(created.status, 200) << created.body;
  join("klant");
  auto applied = admin.post("/api/v1/coa-templates/apply?company_id=klant",
                            Json::object({{"company_id", "klant"}, {"template_id", "zzp-dienst"}}));
  ASSERT_EQ(applied.status, 200) << applied.body;
  EXPECT_GE(applied.json()["result"]["accounts_created"].as_int64().value_or(0), 30) << applied.body;
  EXPECT_EQ(applied.json()["result"]["journals_created"], Json(4)) << applied.body;

  // --- Demonstration books in another company, for a first look around.
  auto seeded = admin.post("/api/v1/demo/seed", Json::object({{"company_id", "demo"}}));
  ASSERT_EQ(seeded.status, 200) << seeded.body;
  EXPECT_EQ(seeded.body, R"({"status":"seeded","company_id":"demo","accounts":13,"journals":4,"relations":4,)"
                         R"("transactions":9,"templates":1})");
  EXPECT_TRUE(office.books_balance("demo"));
  join("demo");
  {
    const Json pl = admin.get_json("/api/v1/reports/profit-loss?company_id=demo");
    // Sales 100.00 + 2500.00 + 500.00; costs 82.64 + 3 x 50.00.
    EXPECT_EQ(decimal(pl["total_revenue"]).normalized().to_string(), "3100") << pl.dump();
    EXPECT_EQ(decimal(pl["total_expenses"]).normalized().to_string(), "232.64") << pl.dump();
    EXPECT_EQ(decimal(pl["net_result"]).normalized().to_string(), "2867.36") << pl.dump();
    const Json debtors = admin.get_json("/api/v1/bank/open-items?company_id=demo");
    EXPECT_TRUE(debtors.dump().find("INV-099") != std::string::npos) << debtors.dump();
  }

  // --- The client is invited, accepts, and turns on a second factor.
  auto invited = admin.post("/api/v1/auth/invite-client", Json::object({{"company_id", "klant"},
                                                                         {"email", kClientEmail},
                                                                         {"display_name", "Karel de Pen"}}));
  ASSERT_EQ(invited.status, 200) << invited.body;
  const std::string token = *invited.json()["token"].as_string();
  auto accepted = anonymous.post_json("/api/v1/auth/accept-invite",
                                      Json::object({{"token", token}, {"password", kClientPassword}}));
  ASSERT_EQ(accepted.status, 200) << accepted.body;
  std::string totp_secret;
  {
    Session client(office, *sign_in(office, kClientEmail, kClientPassword)["session_id"].as_string());
    auto totp = client.post("/api/v1/auth/totp/setup", Json::object({{"password", kClientPassword}}));
    ASSERT_EQ(totp.status, 200) << totp.body;
    totp_secret = *totp.json()["secret"].as_string();
    auto verified = client.post("/api/v1/auth/totp/verify", Json::object({{"code", totp_code(totp_secret, unix_now())},
                                                                          {"password", kClientPassword}}));
    ASSERT_EQ(verified.status, 200) << verified.body;
  }
  // A code is good once: each sign-in takes the next step's code (accepted one step ahead), after
  // waiting until that step lies past the last one used, as a user waits for the app's next code.
  std::int64_t last_step = unix_now() / 30;
  const auto client_login = [&](Installation& at) -> std::string {
    const Json pending = sign_in(at, kClientEmail, kClientPassword);
    EXPECT_EQ(pending["status"], Json("requires_2fa")) << pending.dump();
    while ((unix_now() + 30) / 30 <= last_step) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const std::int64_t moment = unix_now() + 30;
    last_step = moment / 30;
    auto done = at.client().post_json(
        "/api/v1/auth/totp/login",
        Json::object({{"session_id", pending["session_id"]}, {"code", totp_code(totp_secret, moment)}}));
    EXPECT_EQ(done.status, 200) << done.body;
    return done.status == 200 ? *done.json()["session_id"].as_string() : std::string();
  };
  {
    Session client(office, client_login(office));
    EXPECT_EQ(client.get("/api/v1/client/dashboard?company_id=klant").status, 200);
    EXPECT_EQ(client.get("/api/v1/client/dashboard?company_id=demo").status, 403);
    EXPECT_EQ(client.get("/api/v1/reports/trial-balance?company_id=demo&fiscal_year=2014").status, 403);
  }

  // --- The bookkeeper catches up on January 2014: the year, the opening balance, an invoice.
  ASSERT_EQ(admin.post_empty("/api/v1/periods?company_id=klant&year=2014").status, 200);
  auto relation = admin.post("/api/v1/relations?company_id=klant",
                             Json::object({{"company_id", "klant"},
                                           {"id", "MEDIA"},
                                           {"name", "3rd party Media"},
                                           {"tax_registration_country", "NL"},
                                           {"street_address", Json::object({{"street", "Mediaweg 1"},
                                                                            {"city", "Hilversum"},
                                                                            {"postal_code", "1217AA"},
                                                                            {"country", "NL"}})},
                                           {"bank_accounts", Json::array()}}));
  ASSERT_EQ(relation.status, 200) << relation.body;
  book(admin, booking("klant", "MEMO", "2014-01-01", "Beginbalans",
                      {{"11000", "15568.27", "Debit"}, {"20000", "15568.27", "Credit"}}));
  book(admin, booking("klant", "VERKOOP", "2014-01-02", "Factuur 2014-001 advieswerk",
                      {{"13000", "1405.31", "Debit", "MEDIA", "2014-001"},
                       {"80000", "1161.41", "Credit"},
                       {"15010", "243.90", "Credit"}}));

  // --- A real bank statement (CAMT.053) is read, matched and booked as suggested.
  const std::string statement = slurp(testing_support::testdata_root() / "camt053" / "oca-bank-statement-import" /
                                      "test-camt053");
  auto parsed = admin.post_multipart("/api/v1/bank/parse?company_id=klant", {{"file", "afschrift.xml", statement}});
  ASSERT_EQ(parsed.status, 200) << parsed.body;
  ASSERT_EQ(parsed.json()["statements"][0]["entries"].size(), 3u) << parsed.body;
  const Json staged = admin.get_json("/api/v1/bank/staging?company_id=klant")["items"];
  ASSERT_EQ(staged.size(), 3u) << staged.dump();
  Json entries = Json::array();
  for (const Json& item : *staged.as_array()) {
    Json entry = Json::object({{"date", item["date"]},
                               {"amount", item["amount"]},
                               {"credit_debit", item["credit_debit"]},
                               {"description", item["description"]}});
    const std::string amount = *item["amount"].as_string();
    if (amount == "1405.31") {
      // The customer's payment is recognised as the open invoice.
      EXPECT_EQ(item["suggested_relation_id"], Json("MEDIA")) << item.dump();
      EXPECT_EQ(item["suggested_invoice_ref"], Json("2014-001")) << item.dump();
      EXPECT_EQ(item["suggested_account_id"], Json("13000")) << item.dump();
      entry.set("counter_account_id", item["suggested_account_id"]);
      entry.set("relation_id", item["suggested_relation_id"]);
      entry.set("invoice_ref", item["suggested_invoice_ref"]);
    } else {
      // Nothing to recognise the insurer and the direct debit by: the bookkeeper picks the account.
      entry.set("counter_account_id", amount == "754.25" ? "47200" : "47990");
    }
    entries.push(std::move(entry));
  }
  auto bank_booked = admin.post("/api/v1/bank/book?company_id=klant",
                                Json::object({{"company_id", "klant"},
                                              {"journal_id", "BANK"},
                                              {"bank_account_id", "11000"},
                                              {"fiscal_year", 2014},
                                              {"entries", std::move(entries)}}));
  ASSERT_EQ(bank_booked.status, 200) << bank_booked.body;
  EXPECT_EQ(bank_booked.body, R"({"status":"booked","count":3})");
  EXPECT_TRUE(office.books_balance("klant"));
  EXPECT_EQ(admin.get_json("/api/v1/bank/open-items?company_id=klant")["count"], Json(0));

  // --- A purchase from a photographed receipt, paid privately: OCR by tesseract, booked as read.
  for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
           {"ocr_enabled", "true"}, {"ocr_engine", "tesseract"}}) {
    auto saved = admin.post("/api/v1/settings", Json::object({{"key", key}, {"value", value}}));
    ASSERT_EQ(saved.status, 200) << key << ": " << saved.body;
  }
  auto read = admin.post_multipart("/api/v1/ocr/extract?company_id=klant", {{"file", "bon.png", receipt_png()}});
  ASSERT_EQ(read.status, 200) << read.body;
  const Json receipt = read.json();
  EXPECT_EQ(receipt["source"], Json("tesseract"));
  ASSERT_EQ(receipt["total"], Json("12.50")) << receipt["raw_text"].dump();
  ASSERT_EQ(receipt["vat_amount"], Json("2.17")) << receipt["raw_text"].dump();
  ASSERT_EQ(receipt["date"], Json("2014-01-20")) << receipt["raw_text"].dump();
  const core::Decimal net = *decimal(receipt["total"]).sub(decimal(receipt["vat_amount"]));
  book(admin, booking("klant", "INKOOP", *receipt["date"].as_string(), "Printpapier De Pen",
                      {{"45200", net.to_string(), "Debit"},
                       {"15200", *receipt["vat_amount"].as_string(), "Debit"},
                       {"22000", *receipt["total"].as_string(), "Credit"}}));

  // --- The quarter's VAT return: the boxes from the mapping, each from the ledger.
  for (const auto& [box, account] : std::vector<std::pair<std::string, std::string>>{
           {"1a-omzet", "80000"}, {"1a-btw", "15010"}, {"5b-btw", "15200"}}) {
    auto mapped = admin.post("/api/v1/vat/ob-mapping?company_id=klant",
                             Json::object({{"company_id", "klant"}, {"rubriek", box},
                                           {"account_ids", Json::array({account})}}));
    ASSERT_EQ(mapped.status, 200) << box << ": " << mapped.body;
  }
  std::map<std::string, core::Decimal> boxes;
  const Json mapping = admin.get_json("/api/v1/vat/ob-mapping?company_id=klant");
  for (const Json& item : *mapping["items"].as_array()) {
    core::Decimal sum;
    for (const Json& account : *item["account_ids"].as_array()) {
      const Json balance = admin.get_json("/api/v1/ledger/balance?company_id=klant&fiscal_year=2014&up_to_period=3&id=" +
                                          *account.as_string());
      sum = *sum.add(decimal(balance["balance"]));
    }
    boxes[*item["rubriek"].as_string()] = sum;
  }
  EXPECT_EQ(boxes["1a-omzet"].negated().to_string(), "1161.41");
  EXPECT_EQ(boxes["1a-btw"].negated().to_string(), "243.90");
  EXPECT_EQ(boxes["5b-btw"].to_string(), "2.17");
  // 5c: the VAT owed less the VAT paid on purchases.
  EXPECT_EQ(boxes["1a-btw"].negated().sub(boxes["5b-btw"])->to_string(), "241.73");

  // --- The accountant closes the quarter and files its return; the quarter is then shut.
  for (int period = 1; period <= 3; ++period) {
    auto closed = admin.post_empty("/api/v1/periods/close?company_id=klant&year=2014&period=" + std::to_string(period));
    ASSERT_EQ(closed.status, 200) << closed.body;
  }
  auto filed = admin.post("/api/v1/vat/return-status",
                          Json::object({{"company_id", "klant"}, {"fiscal_year", 2014}, {"period_type", "quarter"},
                                        {"period_number", 1}, {"reference", "OB-2014-Q1"}}));
  ASSERT_EQ(filed.status, 200) << filed.body;
  EXPECT_EQ(admin.get_json("/api/v1/vat/return-status?company_id=klant&fiscal_year=2014")["filed"].size(), 1u);
  auto late = admin.post("/api/v1/journals/book?company_id=klant&force=true",
                         booking("klant", "MEMO", "2014-02-10", "Te laat", {{"47990", "1.00", "Debit"}, {"22000", "1.00", "Credit"}}));
  EXPECT_EQ(late.status, 403) << late.body;
  EXPECT_EQ(late.json()["error_key"], Json("error.period_closed"));

  // --- The trial balance and the profit and loss, as a bookkeeper checks them.
  const Json trial = admin.get_json("/api/v1/reports/trial-balance?company_id=klant&fiscal_year=2014");
  EXPECT_EQ(trial["total_debit"], trial["total_credit"]) << trial.dump();
  const auto balances = trial_balance(admin, "klant", 2014);
  core::Decimal all;
  for (const auto& [account, balance] : balances) all = *all.add(*core::Decimal::parse(balance));
  EXPECT_EQ(all.normalized().to_string(), "0") << trial.dump();
  // The bank: the opening balance plus the statement's three movements.
  const auto balance_of = [&](const std::string& account) {
    auto found = balances.find(account);
    return found == balances.end() ? std::string("absent") : found->second;
  };
  EXPECT_EQ(balance_of("11000"), "15555.28");
  EXPECT_EQ(balance_of("22000"), "-12.5");
  EXPECT_EQ(balance_of("13000") == "0" || balance_of("13000") == "absent", true) << balance_of("13000");
  const Json pl = admin.get_json("/api/v1/reports/profit-loss?company_id=klant&fiscal_year=2014");
  EXPECT_EQ(decimal(pl["total_revenue"]).to_string(), "1161.41") << pl.dump();
  // 754.25 insurance + 664.05 direct debit + 10.33 paper.
  EXPECT_EQ(decimal(pl["total_expenses"]).to_string(), "1428.63") << pl.dump();
  EXPECT_EQ(decimal(pl["net_result"]).to_string(), "-267.22") << pl.dump();
  // The balance sheet before the result is booked to equity: the accounts' assets less liabilities
  // is the result, a loss of 267.22 that its own line sets beside the assets.
  const Json sheet = admin.get_json("/api/v1/reports/balance-sheet?company_id=klant&fiscal_year=2014");
  EXPECT_EQ(decimal(sheet["total_assets"]).to_string(), "15824.67") << sheet.dump();
  EXPECT_EQ(decimal(sheet["total_assets"]).sub(decimal(sheet["total_liabilities"]))->to_string(), "0.00")
      << sheet.dump();
  const Json& result_line = sheet["assets"][sheet["assets"].size() - 1];
  EXPECT_EQ(result_line["account_id"], Json("")) << sheet.dump();
  EXPECT_EQ(result_line["amount"], Json("267.22")) << sheet.dump();

  // --- The audit file: exported, valid by the official schema, and read back into a new company.
  auto exported = admin.get("/api/v1/xaf/export?company_id=klant&year=2014");
  ASSERT_EQ(exported.status, 200) << exported.body.substr(0, 500);
  const fs::path xaf = work.path() / "klant-2014.xaf";
  spit(xaf, exported.body);
  const fs::path xsd = testing_support::testdata_root() / "xaf" / "xsd" / "XmlAuditfileFinancieel3.2.xsd";
  EXPECT_EQ(run("xmllint --noout --schema '" + xsd.string() + "' '" + xaf.string() + "' 2>&1"),
            xaf.string() + " validates");
  auto imported = admin.post_multipart("/api/v1/xaf/import?company_id=kopie", {{"file", "klant-2014.xaf", exported.body}});
  ASSERT_EQ(imported.status, 200) << imported.body;
  join("kopie");
  EXPECT_TRUE(office.books_balance("kopie"));
  EXPECT_EQ(trial_balance(admin, "kopie", 2014), balances);

  // --- An encrypted backup, restored into a fresh installation elsewhere.
  ASSERT_EQ(admin.post("/api/v1/settings", Json::object({{"key", "backup_encryption_password"},
                                                          {"value", "back-up-wachtwoord"}}))
                .status,
            200);
  auto made = admin.post_empty("/api/v1/settings/backup-now");
  ASSERT_EQ(made.status, 200) << made.body;
  EXPECT_EQ(made.json()["encrypted"], Json(true)) << made.body;
  const std::string name = fs::path(*made.json()["file"].as_string()).filename().string();
  auto downloaded = admin.get("/api/v1/settings/backup/download?filename=" + name);
  ASSERT_EQ(downloaded.status, 200);
  EXPECT_EQ(downloaded.body.find("SQLite format 3"), std::string::npos) << "the backup is not encrypted";

  // The operator keeps the key file with the backups: without it the secrets sealed in the database
  // (the client's second factor among them) cannot be opened on another machine.
  Installation elsewhere;
  fs::create_directories(elsewhere.database().parent_path());
  fs::copy_file(office.database().string() + ".key", elsewhere.database().string() + ".key");
  elsewhere.start();
  ASSERT_EQ(elsewhere.client()
                .post_json("/api/v1/auth/setup", Json::object({{"username", "nieuw"}, {"password", "Nieuw-Wachtwoord-1"}}))
                .status,
            200);
  {
    Session fresh(elsewhere, *sign_in(elsewhere, "nieuw", "Nieuw-Wachtwoord-1")["session_id"].as_string());
    auto staged_restore = fresh.post_multipart("/api/v1/settings/backup/restore",
                                               {{"password", "", "back-up-wachtwoord"}, {"file", name, downloaded.body}});
    ASSERT_EQ(staged_restore.status, 200) << staged_restore.body;
  }
  elsewhere.stop();
  elsewhere.start();
  {
    Session restored(elsewhere, *sign_in(elsewhere, kAdminName, kAdminPassword)["session_id"].as_string());
    EXPECT_EQ(trial_balance(restored, "klant", 2014), balances);
    EXPECT_TRUE(elsewhere.books_balance("klant"));
    // The client still signs in there with the same second factor.
    Session client(elsewhere, client_login(elsewhere));
    EXPECT_EQ(client.get("/api/v1/client/dashboard?company_id=klant").status, 200);
  }

  // --- The office's own server restarts and shows the same books.
  office.stop();
  office.start();
  Session again(office, admin.id());
  EXPECT_EQ(trial_balance(again, "klant", 2014), balances);
  EXPECT_TRUE(office.books_balance("klant"));
}

}  // namespace
}  // namespace walk_test
