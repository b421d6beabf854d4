// Every route of the real route table, called by the callers of company "acme" (an API key bound
// to it, an installation-wide key of its administrator, a client, a bookkeeper, an administrator)
// and aimed at company "beta" by query, by body and by path: nothing of beta may be read or changed.
// The walk takes the routes from the table itself, so a route registered later joins it without a
// change here.
#include <gtest/gtest.h>

#include "app/routes.hpp"
#include "core/crypto.hpp"
#include "fixtures/api_server.hpp"
#include "fixtures/whole_table.hpp"
#include "http/auth.hpp"
#include "support/books_invariant.hpp"

namespace {

using testing_support::ApiServer;
using testing_support::whole_table;
using testing_support::HeaderList;
using testing_support::HttpRequest;

// Text that only beta's rows hold: a reply that carries it has shown beta's data.
constexpr std::string_view kMarker = "GEHEIM-BETA";


class CrossCompany : public ::testing::Test {
 protected:
  CrossCompany() : server_(whole_table()) {
    server_.add_company("acme");
    server_.add_company("beta");
    auto& db = server_.db();
    db.exec("UPDATE companies SET name = 'GEHEIM-BETA BV' WHERE id = 'beta'");
    db.exec("INSERT INTO ledger_accounts (company_id, id, description, account_type) VALUES "
            "('beta', '8000', 'GEHEIM-BETA omzet', 'ProfitLoss'), ('beta', '1100', 'GEHEIM-BETA bank', 'Balance')");
    db.exec("INSERT INTO journals (company_id, id, description, journal_type) VALUES ('beta', 'MEM', 'GEHEIM-BETA memo', 'Memorial')");
    db.exec("INSERT INTO relations (company_id, id, name) VALUES ('beta', 'R-BETA', 'GEHEIM-BETA klant')");
    testing_support::exec_on_books(
        db.pool(), "beta",
        "INSERT INTO transactions (company_id, id, journal_id, description, period_number, fiscal_year, date) "
        "VALUES ('beta', 1, 'MEM', 'GEHEIM-BETA boeking', 1, 2025, '2025-01-15'); "
        "INSERT INTO transaction_lines (company_id, transaction_id, line_nr, account_id, effective_date, description, "
        "amount, debit_credit) VALUES "
        "('beta', 1, 1, '1100', '2025-01-15', 'GEHEIM-BETA', '121.00', 'Debit'), "
        "('beta', 1, 2, '8000', '2025-01-15', 'GEHEIM-BETA', '121.00', 'Credit')");
    beta_user_ = server_.add_user({"GEHEIM-BETA-user", {{"beta", "Admin"}}, {"beta"}});
    (void)server_.add_api_key(beta_user_, "beta");
    beta_key_id_ = text("SELECT id FROM api_keys WHERE company_id = 'beta'");
    beta_group_ = text("SELECT id FROM groups WHERE company_id = 'beta' AND name = 'Admin'");

    acme_admin_ = server_.add_user({"acme-admin", {{"acme", "Admin"}}, {"acme"}});
    acme_clerk_ = server_.add_user({"acme-clerk", {{"acme", "Boekhouder"}}, {"acme"}});
    acme_client_ = server_.add_user({"acme-client", {{"acme", "Klant"}}, {"acme"}});
    acme_key_ = server_.add_api_key(acme_admin_, "acme");
    acme_wide_key_ = server_.add_api_key(acme_admin_, "");
    installation_admin_ = server_.add_user({"root", {{"default", "Admin"}}, {}});
  }

  std::string text(const std::string& sql) {
    auto value = server_.pool().with_connection([&](storage::Connection& c) { return c.query_text(sql); });
    return value && *value ? **value : "";
  }

  // Every row that belongs to beta, in a stable order: each table with a company column, the
  // company itself, and beta's users with their links and keys.
  std::string beta_digest() {
    server_.flush_audit();
    std::string all;
    auto done = server_.pool().with_connection([&](storage::Connection& c) -> core::Result<void> {
      std::vector<std::string> tables;
      auto list = TRY(c.prepare(
          "SELECT m.name FROM sqlite_master m WHERE m.type = 'table' AND EXISTS "
          "(SELECT 1 FROM pragma_table_info(m.name) p WHERE p.name = 'company_id') ORDER BY m.name"));
      while (TRY(list.step())) tables.push_back(list.text_at(0));
      tables.push_back("companies");
      for (const auto& table : tables) {
        const std::string where = table == "companies" ? "id = 'beta'" : "company_id = 'beta'";
        auto rows = TRY(c.prepare("SELECT * FROM \"" + table + "\" WHERE " + where + " ORDER BY rowid"));
        while (TRY(rows.step())) {
          all += table + ":";
          for (int i = 0; i < rows.column_count(); ++i) all += rows.text_at(i) + "|";
          all += "\n";
        }
      }
      auto users = TRY(c.prepare(
          "SELECT u.id, u.username, u.password_hash, u.active, u.display_name, u.email FROM users u "
          "WHERE u.id = ?1 OR u.id IN (SELECT user_id FROM user_companies WHERE company_id = 'beta') ORDER BY u.id"));
      users.bind_all(beta_user_);
      while (TRY(users.step())) {
        for (int i = 0; i < 6; ++i) all += users.text_at(i) + "|";
        all += "\n";
      }
      return {};
    });
    EXPECT_TRUE(done.has_value());
    return core::sha256_hex(all);
  }

  struct Caller {
    std::string name;
    std::string user;  // a session of this user, or
    std::string key;   // this API key
  };

  HeaderList headers_of(const Caller& caller) {
    // A fresh session per request, so that a route that ends the caller's session (logout)
    // cannot make the rest of the walk pass by refusing everything.
    if (!caller.key.empty()) return {{"authorization", "Bearer " + caller.key}};
    return {{"x-session-id", server_.add_session(caller.user)}};
  }

  ApiServer server_;
  std::string beta_user_, beta_key_id_, beta_group_;
  std::string acme_admin_, acme_clerk_, acme_client_, acme_key_, acme_wide_key_, installation_admin_;
};

// The caller's own account: these routes act on the caller's session whatever company the query
// names, and show nothing of any company.
bool is_own_account_route(const std::string& pattern) {
  for (std::string_view own : {"/api/v1/auth/me", "/api/v1/auth/check", "/api/v1/auth/logout",
                               "/api/v1/auth/change-own-password", "/api/v1/auth/change-own-locale"}) {
    if (pattern == own) return true;
  }
  return pattern.starts_with("/api/v1/auth/totp/");
}

std::string with_params(const std::string& pattern, const std::string& value) {
  std::string path;
  std::size_t start = 0;
  while (start <= pattern.size()) {
    auto end = pattern.find('/', start);
    if (end == std::string::npos) end = pattern.size();
    std::string segment = pattern.substr(start, end - start);
    if (!segment.empty() && (segment[0] == ':' || segment[0] == '*')) segment = value;
    if (start > 0) path += "/";
    path += segment;
    start = end + 1;
  }
  return path;
}

TEST_F(CrossCompany, NoCallerOfOneCompanyReachesAnothersRows) {
  const auto routes = app::build_api_routes(server_.state()).list();
  ASSERT_GT(routes.size(), 50u);
  const std::string before = beta_digest();
  const std::vector<Caller> callers = {
      {"api key of acme", "", acme_key_},
      {"installation-wide api key of acme's administrator", "", acme_wide_key_},
      {"client of acme", acme_client_, ""},
      {"bookkeeper of acme", acme_clerk_, ""},
      {"administrator of acme", acme_admin_, ""},
  };
  const std::vector<std::string> beta_ids = {"1", "R-BETA", "8000", "MEM", beta_group_, beta_user_, beta_key_id_};
  const core::Json beta_body = core::Json::object({
      {"company_id", "beta"}, {"id", "R-BETA"}, {"user_id", beta_user_}, {"group_id", beta_group_},
      {"relation_id", "R-BETA"}, {"account_id", "8000"}, {"journal_id", "MEM"}, {"transaction_id", 1},
      {"name", "x"}, {"groups", core::Json::array({beta_group_})}, {"companies", core::Json::array({"beta"})},
  });

  auto client = server_.client();
  int walked = 0;
  for (const auto& [method, pattern, rights] : routes) {
    if (rights.kind() == http::Rights::Kind::Public) continue;
    const std::string method_text(http::method_name(method));
    for (const auto& caller : callers) {
      const std::string where = caller.name + " " + method_text + " " + pattern;
      auto send = [&](const std::string& target, const std::string& body) {
        HttpRequest request{method_text, target, headers_of(caller), body};
        request.headers.emplace_back("content-type", "application/json");
        auto reply = client.send(request);
        EXPECT_EQ(reply.body.find(kMarker), std::string::npos) << where << " " << target << ": " << reply.body;
        EXPECT_LT(reply.status, 500) << where << " " << target << ": " << reply.body;
        return reply;
      };
      // By query: always refused.
      for (const auto& id : {std::string("1"), beta_group_}) {
        auto reply = send(with_params(pattern, id) + "?company_id=beta&id=" + id, beta_body.dump());
        if (is_own_account_route(pattern)) continue;
        EXPECT_TRUE(reply.status >= 400 && reply.status < 500) << where << " by query: " << reply.status << " " << reply.body;
      }
      // By body and by path, from the caller's own company: whatever succeeds acts on acme.
      send(with_params(pattern, "1") + "?company_id=acme", beta_body.dump());
      if (pattern.find("/:") != std::string::npos || pattern.find("/*") != std::string::npos) {
        for (const auto& id : beta_ids) send(with_params(pattern, id) + "?company_id=acme&id=" + id, beta_body.dump());
      }
      ++walked;
    }
  }
  EXPECT_GT(walked, 100);
  EXPECT_EQ(beta_digest(), before);
  // Whatever the walk wrote in acme's own books, both companies' books still balance.
  EXPECT_TRUE(testing_support::books_balance(server_.pool(), "acme"));
  EXPECT_TRUE(testing_support::books_balance(server_.pool(), "beta"));

  // The installation's administrator does reach beta.
  auto root = server_.client();
  const HeaderList root_session = {{"x-session-id", server_.add_session(installation_admin_)}};
  auto groups = root.get("/api/v1/groups/list?company_id=beta", root_session);
  EXPECT_EQ(groups.status, 200);
  EXPECT_NE(groups.body.find(beta_group_), std::string::npos);
  for (const auto& [method, pattern, rights] : routes) {
    if (method != http::Method::Get || rights.kind() == http::Rights::Kind::Public) continue;
    auto reply = root.get(with_params(pattern, "1") + "?company_id=beta", root_session);
    EXPECT_NE(reply.status, 403) << pattern << ": " << reply.body;
  }
}

}  // namespace
