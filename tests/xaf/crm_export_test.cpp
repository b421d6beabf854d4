// The audit file of a company whose relations a CRM sync made: their ids of 36 characters, an
// account id and a bank account number beyond the schema's 35, through the download, the
// accountant package and an import of the file, over the real server with a loopback Pipedrive.
#include "exchange/routes.hpp"
#include "integrations/provider_fake.hpp"
#include "integrations/routes.hpp"
#include "xaf/fixture.hpp"
#include "xaf/writer.hpp"

namespace xaf_test {
namespace {

// Takes relations from a CRM sync through the audit file and back into a second company. The
// fixture starts a server with the integration and export routes added to the usual ones, and a
// scripted Pipedrive reply supplies two organizations. The test then reads the ids the sync
// stored, books on them, and compares the direct download, a repeated download and the copy in the
// accountant package. The order matters: the ids exist only after the sync, and both the bookings
// and the expected short forms are built from them.
ApiServer::Options crm_options() {
  ::setenv("QUORVANE_ALLOW_TEST_URLS", "1", 1);  // the loopback Pipedrive
  ApiServer::Options options = mount_options();
  // Copied before the member is replaced, and captured by value: the lambda runs after this
  // function has returned, and calling through the replaced member would make it call itself.
  auto books = options.mount;
  options.mount = [books](http::Router& routes, const std::shared_ptr<const http::AppState>& state) {
    books(routes, state);
    routes.nest("/api/v1/integrations", integrations::integrations_router(state));
    routes.nest("/api/v1/exports", exchange::exports_router(state));
  };
  return options;
}

// One entry of a ZIP archive, read back with Python's zipfile.
std::string zip_entry(const std::string& archive, const std::string& name) {
  // The process id keeps test processes that run side by side apart. Within one process the path
  // is the same each time, so calls must not overlap.
  const auto file = std::filesystem::temp_directory_path() / ("qv-xaf-" + std::to_string(::getpid()) + ".zip");
  const auto entry = std::filesystem::path(file.string() + ".entry");
  {
    // The inner block closes the stream, so the whole archive is on disk before Python opens it.
    std::ofstream out(file, std::ios::binary);
    out << archive;
  }
  // With -c, argv[0] is "-c" itself, so the archive is argv[1], the entry name argv[2] and the
  // output argv[3]. The single quotes hold only while no argument contains one.
  const std::string command = "python3 -c \"import zipfile,sys; open(sys.argv[3], 'wb').write(zipfile.ZipFile("
                              "sys.argv[1]).read(sys.argv[2]))\" '" + file.string() + "' '" + name + "' '" +
                              entry.string() + "'";
  // EXPECT rather than ASSERT, because ASSERT returns without a value and this function returns a
  // string.
  EXPECT_EQ(std::system(command.c_str()), 0) << name;
  const std::string bytes = read_file(entry);
  std::filesystem::remove(file);
  std::filesystem::remove(entry);
  return bytes;
}

// The file without its creation date, which is all two exports of one day may differ in.
std::string undated(std::string xml) {
  const std::regex created("<dateCreated>[^<]*</dateCreated>");
  return std::regex_replace(xml, created, "");
}

class CrmExport : public XafApi {
 protected:
  // The base is built first and its argument before that, so the environment variable and the
  // extra routes are in place when the server is made.
  CrmExport() : XafApi(crm_options()) {
    server.add_company("beta");
    join("beta");
  }

  integrations_test::ProviderFake fake;
};

TEST_F(CrmExport, RelationsFromACrmSyncGoIntoTheAuditFileInTheirShortForm) {
  QV_NEEDS_TESTDATA();
  auto created = admin.post_json(
      "/api/v1/integrations?company_id=beta",
      Json::object({{"provider", "pipedrive"},
                    {"name", "Pipedrive"},
                    {"credentials", Json::object({{"api_token", "tok"}})},
                    {"config", Json::object({{"mock_base_url", fake.url()}})}}));
  ASSERT_EQ(created.status, 200) << created.body;
  const Json page = Json::object(
      {{"success", true},
       {"data", Json::array({Json::object({{"id", 1}, {"name", "Acme BV"}}), Json::object({{"id", 2}, {"name", "Beta"}})})},
       {"additional_data",
        Json::object({{"pagination", Json::object({{"start", 0}, {"limit", 500}, {"more_items_in_collection", false}})}})}});
  // The token in the path is the one stored in the credentials above, and the page reports no
  // further items, so one scripted reply is enough.
  fake.script("/organizations?api_token=tok&start=0&limit=500", {200, {}, page.dump(), {}});
  auto synced = admin.post_json("/api/v1/integrations/sync?company_id=beta&id=" + *created.json()["id"].as_string(),
                                Json::object());
  ASSERT_EQ(synced.status, 200) << synced.body;

  std::vector<std::string> relations;
  (void)server.pool().with_connection([&](storage::Connection& c) -> core::Result<void> {
    // Sorted by id, so that the expected short forms below stand in a fixed order to compare with
    // the file.
    auto rows = TRY(c.prepare("SELECT id FROM relations WHERE company_id = 'beta' ORDER BY id"));
    while (TRY(rows.step())) relations.push_back(rows.text_at(0));
    return {};
  });
  // The query's own result is discarded; a failed read shows up here as a short list, before
  // relations[0] and relations[1] are used.
  ASSERT_EQ(relations.size(), 2u);
  // One character over the limit of 35: with shorter ids the checks on short forms would prove
  // nothing.
  for (const auto& id : relations) ASSERT_EQ(id.size(), 36u) << id;

  const std::string revenue = "8000 Omzet diensten binnenland hoog tarief";  // 42 characters
  const std::string iban = "NL91ABNA0417164300 ter attentie van de crediteurenadministratie";
  add_account("beta", "1300", "Debiteuren", "Balance");
  add_account("beta", "1500", "Te betalen btw", "Balance");
  add_account("beta", revenue, "Omzet", "ProfitLoss");
  add_journal("beta", "VERK", "Verkoop", "Sales");
  exec("INSERT INTO vat_codes (company_id, id, description, rate, to_pay_account_id, to_claim_account_id) "
       "VALUES ('beta', 'H21', 'Hoog', '21', '" + revenue + "', '1500')");
  exec("INSERT INTO relation_bank_accounts (company_id, relation_id, account_nr, bank_id) VALUES ('beta', '" +
       relations[0] + "', '" + iban + "', 'ABNANL2A')");
  ASSERT_TRUE(storage::create_fiscal_periods(server.pool(), "beta", 2026).has_value());
  book(booking("beta", "VERK", "2026-03-10", 3,
               {{"1300", "121.00", "Debit", "debiteur", relations[0]}, {revenue, "121.00", "Credit", "omzet", relations[0]}},
               "Factuur 1"));
  // The revenue line names no relation here, so the two bookings have 2 + 1 = 3 lines that do.
  book(booking("beta", "VERK", "2026-04-10", 4,
               {{"1300", "60.50", "Debit", "debiteur", relations[1]}, {revenue, "60.50", "Credit"}}, "Factuur 2"));

  auto reply = admin.get("/api/v1/xaf/export?company_id=beta&year=2026");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(schema_errors(reply.body), "");
  for (const auto& id : relations) EXPECT_EQ(reply.body.find(id), std::string::npos) << id;
  EXPECT_EQ(reply.body.find(revenue), std::string::npos);
  EXPECT_EQ(reply.body.find(iban), std::string::npos);

  // The masters carry the short forms; every relation a line names is among them.
  const auto masters = element_texts(reply.body, "custSupID");
  std::vector<std::string> expected_masters;
  for (const auto& id : relations) expected_masters.push_back(xaf::xaf_identifier(id));
  // Masters and booking lines share this tag, so the list also holds the line references. The
  // masters come first in the file, hence the comparison of the first two; the size check keeps
  // begin() + 2 inside the list.
  ASSERT_GE(masters.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(masters.begin(), masters.begin() + 2), expected_masters);
  std::size_t named = 0;
  for (const auto& transaction : transactions_in_file(reply.body)) {
    for (const auto& line : transaction) {
      if (!line.relation) continue;
      ++named;
      EXPECT_NE(std::find(expected_masters.begin(), expected_masters.end(), *line.relation), expected_masters.end())
          << *line.relation;
    }
  }
  // Without this count the loop would also pass on a file whose lines name no relation at all.
  EXPECT_EQ(named, 3u);
  EXPECT_EQ(element_texts(reply.body, "vatToPayAccID"), std::vector<std::string>{xaf::xaf_identifier(revenue)});
  EXPECT_EQ(element_texts(reply.body, "bankAccNr"), std::vector<std::string>{xaf::xaf_identifier(iban)});

  // Every export of the company writes the same ids: the download again and the accountant package.
  auto again = admin.get("/api/v1/xaf/export?company_id=beta&year=2026");
  ASSERT_EQ(again.status, 200);
  EXPECT_EQ(undated(again.body), undated(reply.body));
  auto package = admin.get("/api/v1/exports/accountant?company_id=beta&year=2026");
  ASSERT_EQ(package.status, 200) << package.body;
  const std::string packaged = zip_entry(package.body, "xaf-2026.xml");
  EXPECT_EQ(undated(packaged), undated(reply.body));
  EXPECT_EQ(schema_errors(packaged), "");

  // Imported elsewhere, the file gives its short forms back as the ids, with the same balances.
  auto imported = upload("/api/v1/xaf/import?company_id=copy", {reply.body});
  ASSERT_EQ(imported.status, 200) << imported.body;
  EXPECT_EQ(imported.json()["relations"], Json(2));
  join("copy");
  EXPECT_EQ(count("SELECT COUNT(*) FROM relations WHERE company_id = 'copy' AND id IN ('" + expected_masters[0] +
                  "', '" + expected_masters[1] + "')"),
            2);
  // The copy knows its accounts by the ids in the file, so the original's keys are converted
  // first: 1300 stays 1300, while the 42-character revenue account becomes its short form.
  std::map<std::string, std::string> original;
  for (const auto& [account, balance] : trial_balance("beta", 2026)) original[xaf::xaf_identifier(account)] = balance;
  EXPECT_EQ(trial_balance("copy", 2026), original);
}

}  // namespace
}  // namespace xaf_test
