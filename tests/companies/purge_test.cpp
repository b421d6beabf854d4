// The company purge: the confirmation, the reserved companies, the counts, what goes and what
// stays, and that it happens whole or not at all.
#include <set>


#include "companies/fixture.hpp"
#include "companies/purge.hpp"

namespace companies_test {
namespace {

class PurgeApi : public CompaniesApi {
 protected:
  // acme with 2 relations, 3 accounts, 2 bookings of 2 lines, its own settings, groups, members,
  // an API key and history; beta beside it with a booking of its own.
  void SetUp() override {
    created("acme", "Acme BV");
    created("beta", "Beta BV");
    for (const std::string company : {"acme", "beta"}) {
      add_account(company, "1100", "Bank", "Balance");
      add_account(company, "1300", "Debiteuren", "Balance");
      add_account(company, "8000", "Omzet", "ProfitLoss");
      booked(company, "2026-05-04", {{"1300", "100.00", "Debit"}, {"8000", "100.00", "Credit"}});
    }
    booked("acme", "2026-05-05", {{"1100", "100.00", "Debit"}, {"1300", "100.00", "Credit"}});
    exec("INSERT INTO relations (company_id, id, name) VALUES ('acme', 'R1', 'Klant een'), ('acme', 'R2', 'Klant twee')");
    set("acme", "company_name", "Acme BV");
    member = server.add_user({"boekhouder", {{"acme", "Boekhouder"}}, {"acme"}});
    server.add_api_key(member, "acme");
    exec("INSERT INTO audit_log (company_id, action, entity_type, entity_id) VALUES ('acme', 'create', 'x', '1')");
  }

  HttpResponse purge(const std::string& query) { return admin_client.post("/api/v1/companies/purge?" + query, ""); }

  std::int64_t rows_of(const std::string& table, const std::string& company = "acme") {
    return count("SELECT COUNT(*) FROM \"" + table + "\" WHERE company_id = '" + company + "'");
  }

  std::string member;
};

TEST_F(PurgeApi, EmptiesEveryCompanyTableItsHistoryIncluded) {
  // The list names every table that has a company_id column: a new table must be placed in it.
  std::set<std::string> schema;
  auto read = server.pool().with_connection([&](storage::Connection& c) -> core::Result<void> {
    auto s = TRY(c.prepare("SELECT m.name FROM sqlite_master m WHERE m.type = 'table' AND EXISTS "
                           "(SELECT 1 FROM pragma_table_info(m.name) WHERE name = 'company_id')"));
    while (TRY(s.step())) schema.insert(s.text_at(0));
    return {};
  });
  ASSERT_TRUE(read.has_value());
  std::set<std::string> listed;
  for (auto table : companies::purged_tables()) EXPECT_TRUE(listed.insert(std::string(table)).second) << table;
  EXPECT_EQ(listed, schema);

  const std::int64_t journals = rows_of("journals");
  auto reply = purge("company_id=acme&confirm=YES");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.json(),
            Json::object({{"status", "purged"},
                          {"company_id", "acme"},
                          {"deleted", Json::object({{"relaties", 2},
                                                    {"rekeningen", 3},
                                                    {"boekingen", 2},
                                                    {"boekingsregels", 4},
                                                    {"dagboeken", journals},
                                                    {"btw_codes", 0},
                                                    {"documenten", 0}})},
                          {"scenarios", Json::array()},
                          {"message",
                           "All data for this company has been permanently deleted. Use XAF import to restore from "
                           "backup."}}));

  for (auto table : companies::purged_tables()) EXPECT_EQ(rows_of(std::string(table)), 0) << table;
  EXPECT_EQ(count("SELECT COUNT(*) FROM companies WHERE id = 'acme'"), 0);
  EXPECT_EQ(admin_client.get("/api/v1/companies/acme").status, 404);
  // Its history goes with it; the purge is recorded under "system".
  server.flush_audit();
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE company_id = 'acme'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE company_id = 'system' AND action = 'purge' AND "
                  "entity_type = 'company' AND entity_id = 'acme' AND details = 'Purged: 2 relations, 2 transactions'"),
            1);
  // The neighbour keeps everything.
  EXPECT_EQ(rows_of("transactions", "beta"), 1);
  EXPECT_EQ(rows_of("groups", "beta"), 5);
  EXPECT_EQ(count("SELECT COUNT(*) FROM users WHERE id = '" + member + "'"), 1);

  // A second purge finds nothing and still answers.
  auto again = purge("company_id=acme&confirm=YES");
  ASSERT_EQ(again.status, 200);
  EXPECT_EQ(again.json()["deleted"]["boekingen"], Json(0));
}

TEST_F(PurgeApi, RefusalsChangeNothing) {
  const std::int64_t before = rows_of("transactions") + rows_of("settings") + rows_of("groups");
  for (const std::string query : {"company_id=acme", "company_id=acme&confirm=yes", "company_id=acme&confirm=Yes"}) {
    auto reply = purge(query);
    EXPECT_EQ(reply.status, 400) << query;
    EXPECT_EQ(reply.json()["error"], Json("Add ?confirm=YES to confirm deletion. This is irreversible!"));
    EXPECT_EQ(reply.json()["error_key"], Json("error.validation"));
  }
  auto system = purge("company_id=System&confirm=YES");
  EXPECT_EQ(system.status, 400);
  EXPECT_EQ(system.json()["error_key"], Json("error.company.reserved_system"));
  auto fallback = purge("company_id=default&confirm=YES");
  EXPECT_EQ(fallback.status, 400);
  EXPECT_EQ(fallback.json()["error_key"], Json("error.company.reserved_default"));
  EXPECT_EQ(purge("confirm=YES").status, 400);

  HttpClient bookkeeper = as(member);
  auto refused = bookkeeper.post("/api/v1/companies/purge?company_id=acme&confirm=YES", "");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(rows_of("transactions") + rows_of("settings") + rows_of("groups"), before);
  EXPECT_GT(count("SELECT COUNT(*) FROM companies WHERE id = 'default'"), 0);
}

TEST_F(PurgeApi, AFailureHalfwayLeavesTheCompanyWhole) {
  // A delete that fails late in the run (the settings come near the end) must undo the ones before.
  exec("CREATE TRIGGER keep_acme_settings BEFORE DELETE ON settings WHEN OLD.company_id = 'acme' "
       "BEGIN SELECT RAISE(ABORT, 'settings are kept'); END");
  const std::int64_t transactions = rows_of("transactions");
  auto reply = purge("company_id=acme&confirm=YES");
  EXPECT_EQ(reply.status, 500) << reply.body;
  EXPECT_EQ(rows_of("transactions"), transactions);
  EXPECT_EQ(rows_of("transaction_lines"), 4);
  EXPECT_EQ(rows_of("groups"), 5);
  EXPECT_EQ(count("SELECT COUNT(*) FROM companies WHERE id = 'acme'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE action = 'purge'"), 0);
}

}  // namespace
}  // namespace companies_test
