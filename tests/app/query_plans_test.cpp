// The indexes of the bookings and their lines, against the queries the system really runs: a
// database upgraded from the previous release ends with the schema of a new one, and every query
// the routes run on the bookings or lines of one company finds its rows through an index.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "app/routes.hpp"
#include "app/seeding.hpp"
#include "core/file_bytes.hpp"
#include "core/json.hpp"
#include "core/time.hpp"
#include "fixtures/api_server.hpp"
#include "fixtures/whole_table.hpp"
#include "storage/companies.hpp"
#include "storage/fiscal_periods.hpp"
#include "storage/migrations.hpp"
#include "support/temp_dir.hpp"

namespace {

using core::Json;
using testing_support::ApiServer;
using testing_support::HttpClient;
using testing_support::HttpResponse;

// A file of the checkout, whole.
std::string source_file(const std::string& relative) {
  // The path is resolved against the source directory given at build time, so the working
  // directory doesn't matter. An unreadable file records a failure without stopping the test, and
  // the caller goes on with an empty string.
  auto bytes = core::read_file_bytes(std::filesystem::path(QUORVANE_SOURCE_DIR) / relative, relative);
  EXPECT_TRUE(bytes.has_value()) << relative;
  return bytes.value_or(std::string());
}

// Every entry of the schema (tables, indexes, triggers, views) by type and name, with its SQL.
std::map<std::string, std::string> schema_of(storage::Pool& pool) {
  auto rows = pool.with_connection([](storage::Connection& c) -> core::Result<std::map<std::string, std::string>> {
    // Indexes that SQLite makes itself for PRIMARY KEY and UNIQUE constraints have a NULL sql and
    // are left out here, as are its internal tables such as sqlite_sequence.
    auto statement = TRY(c.prepare(
        "SELECT type, name, sql FROM sqlite_master WHERE sql IS NOT NULL AND name NOT LIKE 'sqlite_%'"));
    // The key joins type and name, as in "index idx_transactions_date", so a table and an index
    // can't overwrite each other's entry.
    std::map<std::string, std::string> entries;
    while (TRY(statement.step())) entries[statement.text_at(0) + " " + statement.text_at(1)] = statement.text_at(2);
    return entries;
  });
  // A failed read is reported here and then yields an empty map, which is why the caller also
  // checks the size of what it gets.
  EXPECT_TRUE(rows.has_value());
  return rows.value_or(std::map<std::string, std::string>{});
}

// Takes a database through the whole start-up order: connect, migrate, make the two companies,
// then run the migrations that come after seeding. Both sides of the upgrade test go through it,
// so a difference between them can only come from what the file held beforehand. Returns null when
// no connection can be made.
std::shared_ptr<storage::Pool> started(const std::string& url_text) {
  auto url = storage::DatabaseUrl::parse(url_text);
  EXPECT_TRUE(url.has_value());
  auto pool = storage::Pool::connect(*url);
  EXPECT_TRUE(pool.has_value());
  if (!pool) return nullptr;
  const auto migrated = storage::run_migrations(**pool);
  // The streamed operands are evaluated only when the expectation fails, so failure is
  // dereferenced only when it is set.
  EXPECT_FALSE(migrated.failure) << migrated.failure->script << ": " << migrated.failure->reason;
  EXPECT_TRUE(storage::ensure_company(**pool, "default", "Mijn Administratie").has_value());
  EXPECT_TRUE(storage::ensure_company(**pool, "system", "System").has_value());
  const auto after = storage::run_migrations_after_seeding(**pool);
  EXPECT_FALSE(after.failure);
  return std::move(*pool);
}

// One database starts empty and the other starts with the older schema. Both go through started(),
// and their schemas are then compared in both directions.
TEST(SchemaUpgrade, ADatabaseOfThePreviousReleaseEndsWithTheSchemaOfANewOne) {
  testing_support::TempDir dir;
  const auto fresh = started("sqlite:" + (dir / "new.db").string());
  ASSERT_NE(fresh, nullptr);

  // The previous release's schema, as its start-up left it, in a file of its own.
  const std::string upgraded_url = "sqlite:" + (dir / "upgraded.db").string();
  {
    // The inner block lets go of this pool before started() opens the same file through a pool of
    // its own.
    auto url = storage::DatabaseUrl::parse(upgraded_url);
    ASSERT_TRUE(url.has_value());
    auto pool = storage::Pool::connect(*url);
    ASSERT_TRUE(pool.has_value());
    const std::string release = source_file("tests/fixtures/storage/release_schema.sql");
    // An empty or wrong fixture would turn the upgrade into a second fresh install, and the
    // comparison would pass without testing anything. An index known to be in the release's script
    // rules that out.
    ASSERT_NE(release.find("CREATE INDEX idx_transactions_date"), std::string::npos);
    ASSERT_TRUE((*pool)->write([&](storage::Connection& c) { return c.exec(release); }).has_value());
  }
  const auto upgraded = started(upgraded_url);
  ASSERT_NE(upgraded, nullptr);

  const auto want = schema_of(*fresh);
  const auto have = schema_of(*upgraded);
  // Two empty maps would compare as equal, so the fresh schema must first show a plausible number
  // of entries.
  EXPECT_GT(want.size(), 100U);
  // Entries are compared by their full SQL text, so an index with the right name but other
  // columns, or even other spacing, counts as a difference.
  for (const auto& [entry, sql] : want) {
    const auto found = have.find(entry);
    if (found == have.end()) {
      ADD_FAILURE() << "missing after the upgrade: " << entry;
    } else {
      EXPECT_EQ(found->second, sql) << entry;
    }
  }
  // The reverse direction finds what the first loop can't: a table, index or trigger of the older
  // schema that the migrations didn't drop.
  for (const auto& [entry, sql] : have) {
    EXPECT_TRUE(want.contains(entry)) << "left over after the upgrade: " << entry << "\n" << sql;
  }
}

// The statements every connection of the process prepares and runs, from the moment it is made
// until it is dropped, through a trace hook that SQLite installs on each new connection.
class StatementLog {
 public:
  // The registration holds for the whole process but reaches only connections opened after it, so
  // the log must exist before the pool does. The pointer is set first, so that the hook finds the
  // log from the first statement on. The cast is there because SQLite declares the entry point
  // without parameters yet calls it with three.
  StatementLog() {
    active_ = this;
    sqlite3_auto_extension(reinterpret_cast<void (*)()>(&StatementLog::on_open));
  }
  // Unregistering stops new connections from being hooked. Connections still open keep their hook,
  // and the null pointer makes it return without recording.
  ~StatementLog() {
    sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(&StatementLog::on_open));
    active_ = nullptr;
  }
  // A copy's destructor would unregister the hook and clear the pointer while the first log is
  // still in use.
  StatementLog(const StatementLog&) = delete;
  StatementLog& operator=(const StatementLog&) = delete;

  // What the test is doing, noted beside each statement first run during it.
  void step(std::string name) {
    // The hook runs on whichever thread runs the statement, so the step name and the map share one
    // mutex.
    std::lock_guard lock(mutex_);
    step_ = std::move(name);
  }
  // Each distinct statement text, with the step that first ran it.
  std::map<std::string, std::string> statements() {
    // Returns a copy, so that a caller can loop over it and run statements of its own without
    // holding the lock that the hook takes.
    std::lock_guard lock(mutex_);
    return statements_;
  }

 private:
  // SQLite calls this for each connection being opened, and a result other than SQLITE_OK would
  // make the opening fail. No context pointer is passed, since on_statement finds the log through
  // active_.
  static int on_open(sqlite3* db, char**, const void*) {
    sqlite3_trace_v2(db, SQLITE_TRACE_STMT, &StatementLog::on_statement, nullptr);
    return SQLITE_OK;
  }
  static int on_statement(unsigned, void*, void* statement, void* text) {
    StatementLog* log = active_;
    // This is the text as prepared, with its placeholders and not the bound values. A statement
    // run with a hundred different values is therefore one entry, and the company filter can look
    // for the "?".
    const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(statement));
    // A trigger's statements come as a comment naming the trigger.
    if (log == nullptr || sql == nullptr || std::string_view(static_cast<const char*>(text)).starts_with("--")) {
      return 0;
    }
    std::lock_guard lock(log->mutex_);
    // Keeps the first step only: a statement first run under "bookings" stays there even when a
    // later GET runs it again.
    log->statements_.try_emplace(sql, log->step_);
    return 0;
  }

  // Static because the C callbacks have no object to work on, which also means that only one log
  // can be active at a time.
  static inline StatementLog* active_ = nullptr;
  std::mutex mutex_;
  // Covers what runs before the first call of step(), such as the migrations and the fixture's
  // SetUp.
  std::string step_ = "set-up";
  std::map<std::string, std::string> statements_;
};

// The names a statement gives the bookings or their lines: the tables' own, and their aliases.
std::set<std::string> names_of_booking_tables(const std::string& sql) {
  // Group 1 is the table and group 4 the word after it. "FROM transactions t JOIN
  // transaction_lines AS l" gives transactions, t, transaction_lines and l. An underscore counts
  // as a word character, so idx_transactions_date doesn't match.
  static const std::regex table(R"(\b(transactions|transaction_lines)\b(\s+(AS\s+)?([A-Za-z_][A-Za-z0-9_]*))?)",
                                std::regex::icase);
  // Words that may follow a table name without being its alias: in "UPDATE transactions SET" the
  // word SET must not be taken for one.
  static const std::set<std::string> keywords = {
      "WHERE", "JOIN", "LEFT", "INNER", "CROSS", "ON", "GROUP", "ORDER", "LIMIT", "SET", "USING", "INDEXED", "NOT",
      "UNION", "WHEN", "AND", "OR", "VALUES", "SELECT", "FROM", "EXCEPT", "INTERSECT", "HAVING", "WINDOW", "NATURAL",
      "DEFAULT", "RETURNING", "OUTER"};
  std::set<std::string> names;
  for (auto it = std::sregex_iterator(sql.begin(), sql.end(), table); it != std::sregex_iterator(); ++it) {
    names.insert((*it)[1].str());
    if ((*it)[4].matched) {
      std::string alias = (*it)[4].str();
      // Upper case serves only the keyword test. The alias is stored as the statement spells it,
      // because the query plan prints it that way and the later lookup is case-sensitive.
      std::string upper = alias;
      for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      if (!keywords.contains(upper)) names.insert(alias);
    }
  }
  return names;
}

// A statement on the bookings or lines of one company (the company a parameter): the dump of the
// whole database, the schema scripts and the installation's counts over all companies read every
// company's rows on purpose.
bool is_query_of_one_companys_books(const std::string& sql) {
  static const std::regex table(R"(\b(transactions|transaction_lines)\b)", std::regex::icase);
  static const std::regex statement(R"(^\s*(SELECT|WITH|INSERT|UPDATE|DELETE|REPLACE)\b)", std::regex::icase);
  // Matches "t.company_id = ?1" and "company_id IN (?", but not a join such as "l.company_id =
  // t.company_id", which doesn't limit the statement to one company.
  static const std::regex company(R"(company_id\s*(=|IN\s*\()\s*\?)", std::regex::icase);
  return std::regex_search(sql, statement) && std::regex_search(sql, table) && std::regex_search(sql, company);
}

// Runs a server with two companies on a fixed clock while the log records each statement its
// connections run.
class QueryPlans : public ::testing::Test {
 protected:
  QueryPlans()
      : clock(*core::Timestamp::from_utc(*core::Date::parse("2024-06-15"), 10, 0, 0)),
        server(options()),
        admin(server.client()) {
    // The default clock is global, so the destructor sets it back to null before the clock member
    // is destroyed.
    core::set_default_clock(&clock);
  }
  ~QueryPlans() override { core::set_default_clock(nullptr); }

  static ApiServer::Options options() {
    ApiServer::Options options = testing_support::whole_table();
    options.body_size_max_bytes = 16 * 1024 * 1024;
    return options;
  }

  void SetUp() override {
    // A fatal failure in SetUp makes gtest skip the test body, so the test never runs on
    // half-filled books.
    ASSERT_TRUE(app::seed_bank_profiles(server.pool()).has_value());
    // Both companies get the same account, journal and relation ids, so only company_id tells
    // their rows apart.
    for (const std::string company : {"acme", "beta"}) {
      server.add_company(company);
      server.db().exec("INSERT INTO ledger_accounts (company_id, id, description, account_type) VALUES "
                       "('" + company + "', '1100', 'Bank', 'Balance'), ('" + company + "', '1300', 'Debiteuren', 'Balance'), "
                       "('" + company + "', '1600', 'Crediteuren', 'Balance'), ('" + company + "', '1500', 'Btw', 'Balance'), "
                       "('" + company + "', '4000', 'Inkoop', 'ProfitLoss'), ('" + company + "', '8000', 'Omzet', 'ProfitLoss')");
      server.db().exec("INSERT INTO journals (company_id, id, description, journal_type) VALUES "
                       "('" + company + "', 'BANK', 'Bank', 'Bank'), ('" + company + "', 'VERK', 'Verkoop', 'Sales'), "
                       "('" + company + "', 'INK', 'Inkoop', 'Purchase'), ('" + company + "', 'MEMO', 'Memoriaal', 'Memorial')");
      server.db().exec("INSERT INTO relations (company_id, id, name) VALUES ('" + company + "', 'REL1', 'Jansen & Zn'), "
                       "('" + company + "', 'REL2', 'Koffie Compagnie B.V.')");
      // The test dates its bookings in both years, so each company needs the periods of both.
      for (const int year : {2023, 2024}) {
        ASSERT_TRUE(storage::create_fiscal_periods(server.pool(), company, year).has_value());
      }
    }
    server.db().exec("INSERT INTO relation_bank_accounts (company_id, relation_id, account_nr) VALUES "
                     "('acme', 'REL1', 'NL02RABO0123456789')");
    server.db().exec("INSERT INTO groups (id, company_id, name) VALUES ('grp_controller', 'acme', 'Controller')");
    admin_id = server.add_user({"beheerder",
                                {{"default", "Admin"}, {"acme", "Admin"}, {"acme", "Controller"}, {"beta", "Admin"}},
                                {"acme", "beta"}});
    // As a default header, the session goes along with each request made through admin.
    admin.set_default_header("x-session-id", server.add_session(admin_id));
  }

  // A booking of two lines (or three with VAT) on `date`, through the booking route.
  void book(const std::string& company, const std::string& journal, const std::string& date, const std::string& debit,
            const std::string& credit, const std::string& amount, const std::string& relation = {},
            const std::string& invoice = {}, const std::string& query = "force=true") {
    Json lines = Json::array();
    std::int64_t nr = 0;
    for (const auto& [account, side] : {std::pair{debit, "Debit"}, std::pair{credit, "Credit"}}) {
      Json line = Json::object({{"line_nr", ++nr},
                                {"account_id", account},
                                {"effective_date", date},
                                {"description", "Factuur " + invoice},
                                {"amount", amount},
                                {"debit_credit", side}});
      if (!relation.empty()) line.set("relation_id", relation);
      if (!invoice.empty()) line.set("invoice_ref", invoice);
      if (!invoice.empty()) line.set("doc_ref", invoice);
      lines.push(std::move(line));
    }
    // Period and year are cut from the date, which must be written as YYYY-MM-DD: "2024-06-01"
    // gives period 6 of 2024.
    const Json body = Json::object({{"company_id", company},
                                    {"id", 0},
                                    {"journal_id", journal},
                                    {"description", "Boeking " + invoice},
                                    {"period_number", std::stoi(date.substr(5, 2))},
                                    {"fiscal_year", std::stoi(date.substr(0, 4))},
                                    {"date", date},
                                    {"lines", std::move(lines)}});
    const auto reply = admin.post_json("/api/v1/journals/book?company_id=" + company + "&" + query, body);
    EXPECT_EQ(reply.status, 200) << reply.body;
  }

  // Asks SQLite for the plan without running the statement, so an INSERT or DELETE from the log
  // changes nothing here. The placeholders can stay unbound. Each step of the plan becomes one
  // line of the result.
  std::string plan_text(const std::string& sql) {
    auto plan = server.pool().with_connection([&](storage::Connection& c) -> core::Result<std::string> {
      auto explain = TRY(c.prepare("EXPLAIN QUERY PLAN " + sql));
      std::string steps;
      while (TRY(explain.step())) steps += explain.text("detail").value_or("?") + "\n";
      return steps;
    });
    EXPECT_TRUE(plan.has_value()) << sql << ": " << (plan ? "" : plan.error().display());
    return plan.value_or("");
  }

  // Members are built in this order and destroyed in reverse: admin needs the server, and the log
  // outlives the server and its connections.
  core::ManualClock clock;
  StatementLog log;  // before the server, so that every connection of its pool is traced
  ApiServer server;
  HttpClient admin;
  std::string admin_id;
};

// Works in three stages: fill the books, send requests through the reading and checking routes
// while the log records, then plan each recorded statement and fail on a full scan of the bookings
// or their lines.
TEST_F(QueryPlans, EveryQueryOfOneCompanysBooksGoesThroughAnIndex) {
  // The books of two companies, over two years: sales with open and paid invoices, purchases,
  // a reversal, a booking held for approval, a bank statement matched against the open items.
  log.step("bookings");
  for (const std::string company : {"acme", "beta"}) {
    for (int month = 1; month <= 12; ++month) {
      const std::string mm = (month < 10 ? "0" : "") + std::to_string(month);
      // Nothing pays the 2023 sales, so they stay open items. March, for example, is a sale of
      // 103.00 and a purchase of 43.50.
      book(company, "VERK", "2023-" + mm + "-10", "1300", "8000", std::to_string(100 + month) + ".00", "REL1",
           "F2023-" + mm);
      book(company, "INK", "2023-" + mm + "-12", "4000", "1600", std::to_string(40 + month) + ".50", "REL2",
           "I2023-" + mm);
    }
    for (int month = 1; month <= 6; ++month) {
      const std::string mm = "0" + std::to_string(month);
      book(company, "VERK", "2024-" + mm + "-10", "1300", "8000", std::to_string(200 + month) + ".00", "REL1",
           "F2024-0" + mm);
      // Credits 1300 for the same amount, relation and invoice as the sale above, so F2024-003 of
      // 203.00 is paid in full by its bank booking.
      book(company, "BANK", "2024-" + mm + "-20", "1100", "1300", std::to_string(200 + month) + ".00", "REL1",
           "F2024-0" + mm);
      book(company, "MEMO", "2024-" + mm + "-28", "4000", "1100", "12.50");
    }
  }
  // A sale without a payment, for the amount of 121.00 that the read requests below also ask for.
  book("acme", "VERK", "2024-02-10", "1300", "8000", "121.00", "REL1", "F2024-017");

  log.step("reversal");
  {
    // Booking 3 is also the one the read requests below ask for by id.
    const auto reversed = admin.post_json("/api/v1/transactions/reverse",
                                          Json::object({{"company_id", "acme"}, {"id", 3}, {"reason", "Fout"}}));
    EXPECT_EQ(reversed.status, 200) << reversed.body;
  }
  log.step("approval");
  {
    const auto rule = admin.post_json(
        "/api/v1/approvals/rules/create?company_id=acme",
        Json::object({{"name", "Grote posten"},
                      {"trigger", Json::object({{"type", "amount_over"}, {"amount", "5000"}, {"side", "debit"}})},
                      {"approver_group_id", "grp_controller"},
                      {"mode", "hard"}}));
    EXPECT_EQ(rule.status, 200) << rule.body;
    // The 9000.00 exceeds the rule's 5000, while the bookings above stay at 206.00 or less. This
    // call also replaces the default force=true.
    book("acme", "MEMO", "2024-06-01", "4000", "1100", "9000.00", {}, {}, "force=false");
  }
  log.step("bank statement");
  {
    const std::string statement = source_file("tests/fixtures/bank/camt053_shop.xml");
    // The multipart body is written out by hand: the boundary in the header must equal the one in
    // the body, where it is preceded by two dashes and, at the end, also followed by two.
    const auto parsed = admin.post("/api/v1/bank/parse?company_id=acme",
                                   "--QvBoundary7\r\nContent-Disposition: form-data; name=\"file\"; "
                                   "filename=\"afschrift.xml\"\r\nContent-Type: application/octet-stream\r\n\r\n" +
                                       statement + "\r\n--QvBoundary7--\r\n",
                                   {{"content-type", "multipart/form-data; boundary=QvBoundary7"}});
    EXPECT_EQ(parsed.status, 200) << parsed.body;
  }

  // Every route that reads, once with the least it needs and once with every filter it takes.
  const std::string least =
      "company_id=acme&year=2024&fiscal_year=2024&date=2024-06-15&period=6&quarter=2"
      "&q=Factuur&id=3&transaction_id=3&line_nr=1&amount=121.00&section_id=1&legal_form=bv&code=x&token=x&state=x"
      "&provider=x&vat_code_id=x&value_id=x";
  // Account 1300, relation REL1, journal VERK and the years 2023 and 2024 all exist in the books,
  // so these filters meet real rows.
  const std::string every =
      least +
      "&from=2024-01-01&to=2024-12-31&account_id=1300&relation_id=REL1&journal_id=VERK&search=Factuur"
      "&filter=Factuur&status=open&kind=debtors"
      "&date_from=2024-01-01&date_to=2024-12-31&year1=2023&year2=2024&years=2&as_of=2024-06-30&up_to_period=6"
      "&period_number=6&per_page=10&page=2&sort_by=amount&sort_dir=asc&min_open=1&weeks=4&payment_days=30"
      "&include_archived=true&type=sales";
  int answered = 0;
  // The list comes from the application's own route table, so a new GET route is covered without a
  // change here.
  for (const auto& route : app::build_api_routes(server.state()).list()) {
    // A pattern with a colon needs a value in its path. Two such routes are called by hand after
    // this loop.
    if (route.method != http::Method::Get || route.pattern.find(':') != std::string::npos) continue;
    for (const std::string* query : {&least, &every}) {
      log.step("GET " + route.pattern);
      const auto reply = admin.get(route.pattern + "?" + *query);
      // A route may refuse this shared set of parameters, so answers are only counted. A route can
      // count twice, once for each query.
      if (reply.status == 200) ++answered;
    }
  }
  EXPECT_GT(answered, 150);
  for (const std::string path : {"/api/v1/transactions/3/questions", "/api/v1/yearend/2024/checklist"}) {
    log.step("GET " + path);
    const auto reply = admin.get(path + "?company_id=acme");
    EXPECT_EQ(reply.status, 200) << path << ": " << reply.body;
  }

  log.step("client list");
  // The loop over the routes sends either no filter or "Factuur", so these two values need
  // requests of their own.
  for (const std::string filter : {"private", "business"}) {
    const auto reply = admin.get("/api/v1/client/transactions?company_id=acme&filter=" + filter);
    EXPECT_EQ(reply.status, 200) << reply.body;
  }
  log.step("checked booking");
  // Goes through booking with force=false, and its 150.00 stays under the approval rule's 5000.
  book("acme", "VERK", "2024-06-11", "1300", "8000", "150.00", "REL2", "F2024-100", "force=false");
  log.step("year-end close");
  {
    const auto closed = admin.post("/api/v1/yearend/2023/close?company_id=acme&result_account_id=8000"
                                   "&capital_account_id=1600", "");
    EXPECT_EQ(closed.status, 200) << closed.body;
  }

  log.step("integrity");
  {
    const auto checked = admin.post_json("/api/v1/integrity/check-now", Json::object());
    EXPECT_EQ(checked.status, 200) << checked.body;
    // The result isn't looked at; the call is here for the statements it runs.
    storage::check_company_integrity(server.pool());
  }

  // Each statement on the books, planned as the database plans it.
  int planned = 0;
  for (const auto& [sql, step] : log.statements()) {
    if (!is_query_of_one_companys_books(sql)) continue;
    ++planned;
    const std::string plan = plan_text(sql);
    const std::set<std::string> names = names_of_booking_tables(sql);
    std::istringstream steps(plan);
    for (std::string line; std::getline(steps, line);) {
      // SQLite writes SCAN for a step that reads a whole table or index and SEARCH for one that
      // reads only part of it.
      const auto at = line.find("SCAN ");
      if (at == std::string::npos) continue;
      std::string rest = line.substr(at + 5);
      // The name must follow SCAN directly: "SCAN t USING INDEX x" gives "t", and a bare "SCAN t"
      // gives "t" as well, since a failed find takes the rest of the line.
      const std::string scanned = rest.substr(0, rest.find(' '));
      // Scans of other tables, or of a subquery's result, are allowed.
      if (!names.contains(scanned)) continue;
      // A statement of one company never reads the whole table, nor the whole of an index.
      ADD_FAILURE() << step << ": " << line << "\n" << sql << "\n" << plan;
    }
  }
  // If the filter matched nothing, the loop would pass without having checked a single plan.
  EXPECT_GT(planned, 50);
  // The capture saw the roads it is meant to see.
  std::set<std::string> steps;
  // A step appears here only if it was the first to run some statement on the books. Changing the
  // order of the steps above can therefore remove a name from this set, even though its route
  // still runs the same queries.
  for (const auto& [sql, step] : log.statements()) {
    if (is_query_of_one_companys_books(sql)) steps.insert(step);
  }
  for (const char* step : {"bookings", "reversal", "approval", "bank statement", "integrity", "client list",
                           "GET /api/v1/transactions", "GET /api/v1/search", "GET /api/v1/ledger/entries",
                           "GET /api/v1/bank/open-items", "GET /api/v1/reports/debtors", "GET /api/v1/action-items",
                           "GET /api/v1/recap", "GET /api/v1/client/dashboard", "GET /api/v1/approvals/pending",
                           "GET /api/v1/vat/icp", "GET /api/v1/exports/accountant"}) {
    EXPECT_TRUE(steps.contains(step)) << step;
  }
}

}  // namespace
