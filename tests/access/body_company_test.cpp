// Routes whose company comes from the body, with the body's company_id left out, sent as white
// space or sent empty, and the query naming company acme or nothing. Each route reads a blank body
// company its own way: as a company named (which nobody may address, so the request is refused
// and nothing is written), as company "default", or as no company at all (the query's then).
// Every route the live table declares so must have its row here, so a route added later is
// caught until someone says what a blank company does on it.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "app/routes.hpp"
#include "core/crypto.hpp"
#include "fixtures/api_server.hpp"
#include "fixtures/whole_table.hpp"
#include "http/permissions.hpp"
#include "storage/fiscal_periods.hpp"
#include "support/books_invariant.hpp"

namespace {

using testing_support::ApiServer;
using testing_support::whole_table;
using testing_support::HttpRequest;
using testing_support::HttpResponse;

// What a body company_id sent blank ("" or white space only) does on a route.
enum class Blank {
  Refused,  // it names a company of its own, which no caller reaches: refused, nothing written
  Default,  // company "default", whatever the query names
  Query,    // as if the body named none: the query's company, else "default"
};

struct BodyRoute {
  const char* method;
  const char* target;  // path, with a query of its own where the route needs one
  Blank blank;
  // The body's other members (JSON text without braces); {n} becomes a number fresh for each call.
  const char* members;
  // SQL run in each company before every call ({c} the company, {u} the caller), so that a call
  // has something of its own to change.
  const char* setup = "";
  bool company_required = false;  // the body record refuses a body without company_id
};


const std::vector<BodyRoute>& body_routes() {
  static const std::vector<BodyRoute> routes = {
      {"POST", "/api/v1/bank/match-rules", Blank::Refused,
       R"("name":"Regel {n}","description_pattern":"huur","target_account_id":"4000")"},
      {"POST", "/api/v1/bank/match-rules/", Blank::Refused,
       R"("name":"Regel {n}","description_pattern":"huur","target_account_id":"4000")"},
      // Rule ids are the installation's: each company has its own rule, and {w} in the path names
      // the rule of the company the request is meant to write in.
      {"PUT", "/api/v1/bank/match-rules/rule_{w}", Blank::Refused,
       R"("name":"Regel {n}","description_pattern":"huur","target_account_id":"4000")",
       "INSERT OR IGNORE INTO bank_match_rules (id, company_id, name, description_pattern, target_account_id) "
       "VALUES ('rule_{c}', '{c}', 'Regel', 'huur', '4000')"},
      {"POST", "/api/v1/integrations", Blank::Default,
       R"("provider":"mollie","name":"Mollie {n}","credentials":{},"config":{})"},
      {"POST", "/api/v1/integrations/", Blank::Default,
       R"("provider":"mollie","name":"Mollie {n}","credentials":{},"config":{})"},
      {"POST", "/api/v1/journals/book?force=true", Blank::Default,
       R"("id":0,"journal_id":"MEMO","description":"Huur {n}","period_number":3,"fiscal_year":2025,)"
       R"("date":"2025-03-10","lines":[{"line_nr":1,"account_id":"4000","effective_date":"2025-03-10",)"
       R"("description":"Huur","amount":"100.00","debit_credit":"Debit"},{"line_nr":2,"account_id":"1100",)"
       R"("effective_date":"2025-03-10","description":"Bank","amount":"100.00","debit_credit":"Credit"}])",
       "", true},
      {"POST", "/api/v1/groups/create", Blank::Refused, R"("name":"Groep {n}")"},
      {"POST", "/api/v1/groups/update", Blank::Refused, R"("id":"grp_x","description":"Omschrijving {n}")"},
      {"POST", "/api/v1/groups/delete", Blank::Refused, R"("id":"grp_weg")",
       "INSERT OR IGNORE INTO groups (id, company_id, name) VALUES ('grp_weg', '{c}', 'Weg')"},
      {"POST", "/api/v1/groups/set-permissions", Blank::Refused, R"("group_id":"grp_x","permissions":["report.view"])",
       "DELETE FROM group_permissions WHERE company_id = '{c}' AND group_id = 'grp_x'"},
      {"POST", "/api/v1/groups/add-user", Blank::Refused, R"("group_id":"grp_x","user_id":"{u}")",
       "DELETE FROM user_groups WHERE company_id = '{c}' AND group_id = 'grp_x'"},
      {"POST", "/api/v1/groups/remove-user", Blank::Refused, R"("group_id":"grp_x","user_id":"{u}")",
       "INSERT OR IGNORE INTO user_groups (company_id, user_id, group_id) VALUES ('{c}', '{u}', 'grp_x')"},
      {"POST", "/api/v1/analysis/dimensions", Blank::Refused, R"("code":"D{n}","name":"Dimensie {n}")"},
      {"POST", "/api/v1/analysis/dimensions/update", Blank::Refused, R"("id":"dim_t","name":"Dimensie {n}")"},
      {"POST", "/api/v1/analysis/dimensions/delete", Blank::Refused, R"("id":"dim_weg")",
       "INSERT OR IGNORE INTO analysis_dimensions (id, company_id, code, name) VALUES ('dim_weg', '{c}', 'WEG', 'Weg')"},
      {"POST", "/api/v1/analysis/values", Blank::Refused, R"("dimension_id":"dim_t","code":"W{n}","name":"Waarde {n}")"},
      {"POST", "/api/v1/analysis/values/update", Blank::Refused, R"("id":"val_t","name":"Waarde {n}")"},
      {"POST", "/api/v1/analysis/values/delete", Blank::Refused, R"("id":"val_weg")",
       "INSERT OR IGNORE INTO analysis_values (id, company_id, dimension_id, code, name) "
       "VALUES ('val_weg', '{c}', 'dim_t', 'WEG', 'Weg')"},
      {"POST", "/api/v1/analysis/lines/tag", Blank::Refused,
       R"("transaction_id":1,"line_nr":1,"dimension_id":"dim_t","value_id":"val_t")",
       "DELETE FROM transaction_line_analysis WHERE company_id = '{c}'"},
      {"POST", "/api/v1/analysis/lines/tag-batch", Blank::Refused,
       R"("tags":[{"transaction_id":1,"line_nr":2,"dimension_id":"dim_t","value_id":"val_t"}])",
       "DELETE FROM transaction_line_analysis WHERE company_id = '{c}'"},
      {"POST", "/api/v1/analysis/lines/untag", Blank::Refused, R"("transaction_id":1,"line_nr":1,"dimension_id":"dim_t")",
       "INSERT OR IGNORE INTO transaction_line_analysis (company_id, transaction_id, line_nr, dimension_id, value_id) "
       "VALUES ('{c}', 1, 1, 'dim_t', 'val_t')"},
      {"POST", "/api/v1/custom-reports/create", Blank::Refused,
       R"("name":"Rapport {n}","config":{"rows":{"type":"account"},"columns":{"type":"total"}})"},
      {"POST", "/api/v1/custom-reports/update", Blank::Refused, R"("id":"rep_t","name":"Rapport {n}")"},
      {"POST", "/api/v1/custom-reports/delete", Blank::Refused, R"("id":"rep_weg")",
       "INSERT OR IGNORE INTO saved_reports (id, company_id, name, config_json) VALUES ('rep_weg', '{c}', 'Weg', "
       "'{\"rows\":{\"type\":\"account\"},\"columns\":{\"type\":\"total\"}}')"},
      // Reads by POST: what lands is the audit row of the company worked on.
      {"POST", "/api/v1/custom-reports/run", Blank::Refused, R"("id":"rep_t")"},
      {"POST", "/api/v1/custom-reports/preview", Blank::Refused,
       R"("config":{"rows":{"type":"account"},"columns":{"type":"total"}})"},
      {"POST", "/api/v1/settings", Blank::Query, R"("key":"default_currency","value":"C{n}")"},
      {"POST", "/api/v1/settings/", Blank::Query, R"("key":"default_currency","value":"C{n}")"},
      {"POST", "/api/v1/approvals/rules/create", Blank::Refused,
       R"("name":"Regel {n}","trigger":{"type":"amount_over","amount":"1000","side":"debit"},"approver_group_id":"grp_t",)"
       R"("mode":"soft")"},
      {"POST", "/api/v1/approvals/rules/update", Blank::Refused, R"("id":"apr_t","name":"Regel {n}")"},
      {"POST", "/api/v1/approvals/rules/delete", Blank::Refused, R"("id":"apr_weg")",
       "INSERT OR IGNORE INTO approval_rules (id, company_id, name, approver_group_id) "
       "VALUES ('apr_weg', '{c}', 'Weg', 'grp_t')"},
      {"POST", "/api/v1/approvals/decide", Blank::Refused, R"("id":"areq_t","decision":"reject")",
       "INSERT OR REPLACE INTO approval_requests (id, company_id, transaction_id, rule_id, mode, required_group_id, "
       "status) VALUES ('areq_t', '{c}', 1, 'apr_t', 'soft', 'grp_t', 'pending')"},
  };
  return routes;
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// The target with `company_id` added to its query; unchanged for no company.
std::string with_query_company(const std::string& target, const std::string& company) {
  if (company.empty()) return target;
  return target + (target.find('?') == std::string::npos ? "?" : "&") + "company_id=" + company;
}


class BodyCompany : public ::testing::Test {
 protected:
  BodyCompany() : server_(whole_table()) {
    server_.add_company("acme");
    // A caller who works in acme and in default, holding every key in both through a group of its
    // own (not Admin of default, which would open every company).
    user_ = server_.add_user({"beide", {}, {"acme", "default"}});
    auto& db = server_.db();
    for (const std::string company : {"acme", "default"}) {
      db.exec("INSERT INTO groups (id, company_id, name) VALUES ('grp_t', '" + company + "', 'Alles'), ('grp_x', '" +
              company + "', 'Kaal')");
      for (const auto& permission : http::all_permissions()) {
        db.exec("INSERT INTO group_permissions (company_id, group_id, permission_key) VALUES ('" + company +
                "', 'grp_t', '" + std::string(permission.key) + "')");
      }
      db.exec("INSERT INTO user_groups (company_id, user_id, group_id) VALUES ('" + company + "', '" + user_ +
              "', 'grp_t')");
      db.exec("INSERT INTO ledger_accounts (company_id, id, description, account_type) VALUES ('" + company +
              "', '4000', 'Huisvesting', 'ProfitLoss'), ('" + company + "', '1100', 'Bank', 'Balance')");
      db.exec("INSERT INTO journals (company_id, id, description, journal_type) VALUES ('" + company +
              "', 'MEMO', 'Memo', 'Memorial')");
      EXPECT_TRUE(storage::create_fiscal_periods(server_.pool(), company, 2025).has_value());
      db.exec("INSERT INTO analysis_dimensions (id, company_id, code, name) VALUES ('dim_t', '" + company +
              "', 'KP', 'Kostenplaats')");
      db.exec("INSERT INTO analysis_values (id, company_id, dimension_id, code, name) VALUES ('val_t', '" + company +
              "', 'dim_t', 'NO', 'Noord')");
      db.exec("INSERT INTO saved_reports (id, company_id, name, config_json) VALUES ('rep_t', '" + company +
              "', 'Per rekening', '{\"rows\":{\"type\":\"account\"},\"columns\":{\"type\":\"total\"}}')");
      db.exec("INSERT INTO approval_rules (id, company_id, name, trigger_json, approver_group_id) VALUES ('apr_t', '" +
              company + "', 'Boven duizend', '{\"type\":\"amount_over\",\"amount\":\"1000\",\"side\":\"debit\"}', "
              "'grp_t')");
    }
  }

  // Booking 1 of each company, for the tags, booked as users book.
  void book_first(const std::string& session) {
    for (const std::string company : {"acme", "default"}) {
      auto booked = server_.client().post(
          "/api/v1/journals/book?force=true&company_id=" + company,
          R"({"company_id":")" + company +
              R"(","id":0,"journal_id":"MEMO","description":"Huur","period_number":1,"fiscal_year":2025,)"
              R"("date":"2025-01-15","lines":[{"line_nr":1,"account_id":"4000","effective_date":"2025-01-15",)"
              R"("description":"Huur","amount":"50.00","debit_credit":"Debit"},{"line_nr":2,"account_id":"1100",)"
              R"("effective_date":"2025-01-15","description":"Bank","amount":"50.00","debit_credit":"Credit"}]})",
          {{"x-session-id", session}, {"content-type", "application/json"}});
      ASSERT_EQ(booked.status, 200) << booked.body;
      ASSERT_EQ(booked.json()["id"], core::Json(1)) << booked.body;
    }
  }

  void prepare(const BodyRoute& route) {
    if (*route.setup == '\0') return;
    for (const std::string company : {"acme", "default"}) {
      server_.db().exec(replaced(replaced(route.setup, "{c}", company), "{u}", user_));
    }
  }

  // The route's body with the company member given (or none) in front of its other members.
  std::string body_of(const BodyRoute& route, const std::string& company_member, int n) const {
    return "{" + company_member + replaced(replaced(route.members, "{n}", std::to_string(n)), "{u}", user_) + "}";
  }

  // Per company, a digest of every row of every table with a company column.
  std::map<std::string, std::string> digests() {
    server_.flush_audit();
    std::map<std::string, std::vector<std::string>> rows;
    auto done = server_.pool().with_connection([&](storage::Connection& c) -> core::Result<void> {
      std::vector<std::string> tables;
      auto list = TRY(c.prepare(
          "SELECT m.name FROM sqlite_master m WHERE m.type = 'table' AND EXISTS "
          "(SELECT 1 FROM pragma_table_info(m.name) p WHERE p.name = 'company_id') ORDER BY m.name"));
      while (TRY(list.step())) tables.push_back(list.text_at(0));
      for (const auto& table : tables) {
        auto select = TRY(c.prepare("SELECT company_id, * FROM \"" + table + "\""));
        while (TRY(select.step())) {
          std::string row = table + ":";
          for (int i = 1; i < select.column_count(); ++i) row += select.text_at(i) + "|";
          rows[select.text_at(0)].push_back(std::move(row));
        }
      }
      return {};
    });
    EXPECT_TRUE(done.has_value());
    std::map<std::string, std::string> out;
    for (auto& [company, lines] : rows) {
      std::sort(lines.begin(), lines.end());
      std::string all;
      for (const auto& line : lines) all += line + "\n";
      out[company] = core::sha256_hex(all);
    }
    return out;
  }

  static std::set<std::string> changed(const std::map<std::string, std::string>& before,
                                       const std::map<std::string, std::string>& after) {
    std::set<std::string> companies;
    for (const auto& [company, digest] : after) {
      auto was = before.find(company);
      if (was == before.end() || was->second != digest) companies.insert(company);
    }
    for (const auto& [company, digest] : before) {
      if (!after.contains(company)) companies.insert(company);
    }
    return companies;
  }

  ApiServer server_;
  std::string user_;
};

// "200, written in acme", "403 error.access_denied.company, nothing written".
std::string outcome(const HttpResponse& reply, const std::set<std::string>& landed) {
  std::string text = std::to_string(reply.status);
  if (reply.status >= 400) {
    const auto json = reply.json();
    const std::string* error = json["error"].as_string();
    text += " " + (error ? *error : std::string("<no error>"));
  }
  if (landed.empty()) return text + ", nothing written";
  text += ", written in";
  for (const auto& company : landed) text += " " + (company.empty() ? std::string("\"\"") : company);
  return text;
}

TEST_F(BodyCompany, EveryBodyRouteHasARowHere) {
  std::set<std::string> listed;
  for (const auto& route : body_routes()) {
    std::string path = route.target;
    path = path.substr(0, path.find('?'));
    if (path.ends_with("/rule_{w}")) path = replaced(path, "rule_{w}", ":id");
    listed.insert(std::string(route.method) + " " + path);
  }
  std::set<std::string> live;
  for (const auto& [method, pattern, rights] : app::build_api_routes(server_.state()).list()) {
    if (rights.company() != http::CompanySource::Body) continue;
    const std::string name = std::string(http::method_name(method)) + " " + pattern;
    live.insert(name);
    EXPECT_TRUE(listed.contains(name)) << "no row for " << name;
  }
  for (const auto& name : listed) EXPECT_TRUE(live.contains(name)) << name << " is no body route";
}

TEST_F(BodyCompany, ABlankBodyCompanyIsReadAsEachRouteReadsIt) {
  struct Company {
    const char* name;
    const char* member;  // the company_id member of the body, or nothing
  };
  const std::vector<Company> sent = {{"absent", ""}, {"white space", R"("company_id":"  ",)"}, {"empty", R"("company_id":"",)"}};
  const std::vector<std::pair<const char*, std::string>> queries = {{"query acme", "acme"}, {"no query", ""}};

  auto client = server_.client();
  const std::string session = server_.add_session(user_);
  book_first(session);
  int n = 0;
  for (const auto& route : body_routes()) {
    for (const auto& company : sent) {
      const bool absent = *company.member == '\0';
      if (absent && route.company_required) continue;
      for (const auto& [query_name, query_company] : queries) {
        const std::string where =
            std::string(route.method) + " " + route.target + ", body company " + company.name + ", " + query_name;
        // Where the request should work: the query's company (else default) when the body names
        // none, else what the route makes of a blank company.
        std::string works_in = query_company.empty() ? std::string("default") : query_company;
        if (!absent && route.blank == Blank::Default) works_in = "default";
        std::string expected = "200, written in " + works_in;
        if (!absent && route.blank == Blank::Refused) expected = "403 error.access_denied.company, nothing written";

        prepare(route);
        const std::string target = with_query_company(replaced(route.target, "{w}", works_in), query_company);
        const std::string body = body_of(route, company.member, ++n);
        const auto before = digests();
        const auto reply = client.send(HttpRequest{route.method, target,
                                                   {{"x-session-id", session}, {"content-type", "application/json"}},
                                                   body});
        const auto landed = changed(before, digests());
        EXPECT_EQ(outcome(reply, landed), expected) << where << ": " << reply.body;
      }
    }
  }

  // The installation's administrator may address every company, and is refused a blank one the
  // same way.
  const std::string root = server_.add_user({"root", {{"default", "Admin"}}, {}});
  const std::string root_session = server_.add_session(root);
  for (const auto& route : body_routes()) {
    if (route.blank != Blank::Refused) continue;
    prepare(route);
    const std::string body = body_of(route, R"("company_id":"",)", ++n);
    const auto before = digests();
    const std::string target = with_query_company(replaced(route.target, "{w}", "acme"), "acme");
    const auto reply = client.send(HttpRequest{route.method, target,
                                               {{"x-session-id", root_session}, {"content-type", "application/json"}},
                                               body});
    EXPECT_EQ(outcome(reply, changed(before, digests())), "403 error.access_denied.company, nothing written")
        << "root: " << route.method << " " << route.target << ": " << reply.body;
  }
  EXPECT_TRUE(testing_support::books_balance(server_.pool(), "acme"));
  EXPECT_TRUE(testing_support::books_balance(server_.pool(), "default"));
}

}  // namespace
