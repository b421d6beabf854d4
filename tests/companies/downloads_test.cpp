// The two database downloads, checked with the sqlite3 program: the file is a sound copy holding
// the latest booking, and the dump replays into an empty database with every row.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <cmath>

#include "companies/fixture.hpp"
#include "storage/sql_dump.hpp"
#include "support/temp_dir.hpp"

namespace companies_test {
namespace {

class DownloadsApi : public CompaniesApi {
 protected:
  void SetUp() override {
    created("acme", "Acme BV");
    add_account("acme", "1100", "Bank", "Balance");
    add_account("acme", "8000", "Omzet", "ProfitLoss");
    booked("acme", "2026-05-04", {{"1100", "250.00", "Debit"}, {"8000", "250.00", "Credit"}});
  }

  std::string write_file(const std::string& name, const std::string& bytes) {
    const auto path = (dir.path() / name).string();
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  std::string sqlite(const std::string& file, const std::string& sql) {
    int status = -1;
    std::string out = run_program({"sqlite3", "-bail", file, sql}, &status);
    EXPECT_EQ(status, 0) << sql << "\n" << out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  // Every table of the live database with its row count, "name=count" a line, sqlite_sequence too.
  std::string table_counts(const std::string& file) {
    const std::string tables = sqlite(file,
                                      "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name");
    std::string sql;
    std::istringstream lines(tables);
    for (std::string name; std::getline(lines, name);) {
      if (!sql.empty()) sql += " UNION ALL ";
      std::string quoted = "\"";
      for (char c : name) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
      quoted += "\"";
      std::string literal = "'";
      for (char c : name) literal += c == '\'' ? std::string("''") : std::string(1, c);
      literal += "'";
      sql += "SELECT " + literal + " || '=' || COUNT(*) FROM " + quoted;
    }
    return sqlite(file, sql);
  }

  testing_support::TempDir dir;
};

TEST_F(DownloadsApi, TheFileIsASoundCopyWithTheLatestBooking) {
  booked("acme", "2026-05-06", {{"1100", "10.00", "Debit"}, {"8000", "10.00", "Credit"}});
  auto reply = admin_client.get("/api/v1/companies/backup");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.header("content-type"), "application/x-sqlite3");
  const auto disposition = reply.header("content-disposition").value_or("");
  EXPECT_EQ(disposition.rfind("attachment; filename=\"quorvane-backup-", 0), 0u) << disposition;
  EXPECT_EQ(disposition.substr(disposition.size() - 4), ".db\"");

  const std::string file = write_file("copy.db", reply.body);
  EXPECT_EQ(sqlite(file, "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(sqlite(file, "SELECT COUNT(*) FROM transactions WHERE company_id = 'acme'"), "2");
  EXPECT_EQ(sqlite(file, "SELECT COUNT(*) FROM transaction_lines WHERE amount = '10.00'"), "2");
  // No temporary copy is left beside the database.
  for (const auto& entry : std::filesystem::directory_iterator(server.db().dir().path())) {
    EXPECT_EQ(entry.path().filename().string().find("download"), std::string::npos) << entry.path();
  }
  server.flush_audit();
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE action = 'download_database' AND details = 'user=" + admin +
                  "'"),
            1);
}

TEST_F(DownloadsApi, TheDumpReplaysIntoAnEmptyDatabaseWithEveryRow) {
  exec("CREATE TABLE dump_values (t TEXT, r REAL, b BLOB, i INTEGER, n, bad TEXT)");
  exec("INSERT INTO dump_values VALUES ('O''Brien', 5.0, X'0AFF', -3, NULL, CAST(X'41FF00' AS TEXT))");
  exec("INSERT INTO dump_values VALUES ('regel een\nregel twee', 0.1, X'', 'abc', 2.5, 'ok')");
  exec("CREATE TABLE \"we\"\"ird\" (\"co\"\"l\" INTEGER PRIMARY KEY AUTOINCREMENT, v)");
  exec("INSERT INTO \"we\"\"ird\" (v) VALUES (1), (2), (3)");
  exec("DELETE FROM \"we\"\"ird\" WHERE v = 3");
  exec("CREATE TABLE empty_table (x)");
  // Audit rows of the earlier requests are written a moment after their replies; the dump is to be
  // compared with a file that no longer changes.
  server.flush_audit();

  auto reply = admin_client.get("/api/v1/companies/backup-sql");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.header("content-type"), "application/sql; charset=utf-8");
  const std::string& dump = reply.body;
  EXPECT_EQ(dump.rfind("-- Quorvane database SQL dump\n-- Gegenereerd: ", 0), 0u);
  EXPECT_NE(dump.find("\n-- Compatible: SQLite 3 (round-trip). Andere engines (Postgres/MySQL) na lichte "
                      "schema-aanpassingen.\n\nPRAGMA foreign_keys=OFF;\nBEGIN TRANSACTION;\n\n"),
            std::string::npos);
  EXPECT_EQ(dump.substr(dump.size() - 8), "COMMIT;\n");
  EXPECT_NE(dump.find("-- Data: dump_values (2 rijen)\n"
                      "INSERT INTO \"dump_values\" (\"t\", \"r\", \"b\", \"i\", \"n\", \"bad\") VALUES "
                      "('O''Brien', 5, X'0AFF', -3, NULL, CAST(X'41FF00' AS TEXT));\n"
                      "INSERT INTO \"dump_values\" (\"t\", \"r\", \"b\", \"i\", \"n\", \"bad\") VALUES "
                      "('regel een\nregel twee', 0.1, X'', 'abc', 2.5, 'ok');\n\n"),
            std::string::npos)
      << dump.substr(0, 2000);
  EXPECT_NE(dump.find("INSERT INTO \"we\"\"ird\" (\"co\"\"l\", \"v\") VALUES (1, 1);"), std::string::npos);
  EXPECT_EQ(dump.find("-- Data: empty_table"), std::string::npos);
  EXPECT_NE(dump.find("CREATE TABLE empty_table (x);"), std::string::npos);
  // Rows before indexes and triggers, so the company triggers never judge a restored row.
  EXPECT_LT(dump.find("-- Data: transactions"), dump.find("CREATE INDEX"));
  EXPECT_LT(dump.find("-- Data: transactions"), dump.find("CREATE TRIGGER"));

  const std::string live = (server.db().dir().path() / "test.db").string();
  const std::string replayed = (dir.path() / "replayed.db").string();
  sqlite(replayed, ".read " + write_file("dump.sql", dump));
  EXPECT_EQ(table_counts(replayed), table_counts(live));
  EXPECT_EQ(sqlite(replayed, "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(sqlite(replayed, "SELECT seq FROM sqlite_sequence WHERE name = 'we\"ird'"), "3");
  EXPECT_EQ(sqlite(replayed, "SELECT hex(bad), typeof(bad), typeof(r), hex(b) FROM dump_values WHERE t = 'O''Brien'"),
            "41FF00|text|real|0AFF");
  EXPECT_EQ(sqlite(replayed, "SELECT count(*) FROM sqlite_master WHERE type IN ('index', 'trigger') AND sql IS NOT NULL"),
            sqlite(live, "SELECT count(*) FROM sqlite_master WHERE type IN ('index', 'trigger') AND sql IS NOT NULL"));
}

TEST_F(DownloadsApi, OnlySettingsAdministratorsDownloadAndTheExportAllowanceIsShared) {
  const std::string bookkeeper = server.add_user({"boekhouder", {{"acme", "Boekhouder"}}, {"acme"}});
  HttpClient client = as(bookkeeper);
  EXPECT_EQ(client.get("/api/v1/companies/backup").status, 403);
  EXPECT_EQ(client.get("/api/v1/companies/backup-sql").status, 403);
  HttpClient key_client = server.client();
  key_client.set_default_header("authorization", "Bearer " + server.add_api_key(admin, ""));
  EXPECT_EQ(key_client.get("/api/v1/companies/backup").status, 401);

  // Twenty costly exports in the window; the audit export and both downloads draw on one allowance.
  int answered = 0;
  for (int i = 0; i < 20; ++i) answered += admin_client.get("/api/v1/companies/backup").status == 200 ? 1 : 0;
  EXPECT_EQ(answered, 20);
  EXPECT_EQ(admin_client.get("/api/v1/companies/backup-sql").status, 429);
  EXPECT_EQ(admin_client.get("/api/v1/audit/export").status, 429);
}

TEST(SqlValues, RealsInPlainShortestForm) {
  struct Case {
    double value;
    std::string text;
  };
  for (const auto& c : std::vector<Case>{{5.0, "5"}, {2.5, "2.5"}, {0.1, "0.1"}, {-3.25, "-3.25"}, {1e21,
                                          "1000000000000000000000"}, {1.5e-7, "0.00000015"},
                                         {std::numeric_limits<double>::infinity(), "NULL"},
                                         {std::nan(""), "NULL"}}) {
    std::string out;
    storage::append_sql_real(out, c.value);
    EXPECT_EQ(out, c.text) << c.value;
  }
}

}  // namespace
}  // namespace companies_test
