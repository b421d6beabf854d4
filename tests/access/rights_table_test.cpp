// The rights of every route of the live route table. First against the table written route by
// route in expected_rights.inc (never read back from the code); then each route is called by the
// five system groups of one company (Admin, Boekhouder, Readonly, Api through an API key, Klant)
// and each call must be let through or refused exactly as the declared rights say. The cases the
// rights were written for follow by name.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "app/routes.hpp"
#include "fixtures/api_server.hpp"
#include "fixtures/whole_table.hpp"
#include "http/auth.hpp"
#include "http/permissions.hpp"
#include "storage/fiscal_periods.hpp"
#include "support/books_invariant.hpp"

namespace {

using testing_support::ApiServer;
using testing_support::whole_table;
using testing_support::HeaderList;
using testing_support::HttpRequest;
using testing_support::HttpResponse;

// One row of the written table. company and rights are compared as plain text with what
// company_text() and text() return for the live route, so a row has to spell them exactly as those
// two methods do.
struct ExpectedRights {
  const char* method;
  const char* pattern;
  const char* company;
  const char* rights;
};

// The preprocessor pastes the rows in here, so each entry of the included file must be an
// initialiser of the four fields in their declared order: method, pattern, company, rights.
constexpr ExpectedRights kExpected[] = {
#include "expected_rights.inc"
};


// Builds the key on which routes are matched: method name, one space, pattern, as in "GET
// /api/v1/companies". The test below joins the same text by hand for the expected rows, and
// handler_asks_more compares against it, so a change of the separator has to be made in all three
// places.
std::string route_name(http::Method method, const std::string& pattern) {
  return std::string(http::method_name(method)) + " " + pattern;
}

// Compares in both directions: a live route must have a row with equal texts, and a row must have
// a live route. A new route without a row, a row left behind by a removed route and a changed
// right each fail with the name of the route.
TEST(RightsTable, EveryRouteDeclaresTheRightsWrittenDownForIt) {
  ApiServer server(whole_table());
  std::map<std::string, std::pair<std::string, std::string>> expected;
  for (const auto& row : kExpected) {
    const std::string name = std::string(row.method) + " " + row.pattern;
    // emplace keeps the entry already there and returns false in .second, so a second row for one
    // route is reported here; otherwise it would be dropped without a trace and its rights never
    // compared.
    EXPECT_TRUE(expected.emplace(name, std::pair{std::string(row.company), std::string(row.rights)}).second)
        << "two rows for " << name;
  }
  std::set<std::string> live;
  for (const auto& route : app::build_api_routes(server.state()).list()) {
    const std::string name = route_name(route.method, route.pattern);
    // Collected for the reverse check after the loop, which looks for rows that no live route
    // answers to.
    live.insert(name);
    auto row = expected.find(name);
    if (row == expected.end()) {
      ADD_FAILURE() << "no expected rights for " << name << " (declared " << route.rights.company_text() << " "
                    << route.rights.text() << ")";
      // row is the end iterator here and must not be dereferenced by the comparisons below; the
      // loop goes on so that one run reports all routes that lack a row.
      continue;
    }
    EXPECT_EQ(route.rights.company_text(), row->second.first) << name;
    EXPECT_EQ(route.rights.text(), row->second.second) << name;
  }
  for (const auto& [name, row] : expected) EXPECT_TRUE(live.contains(name)) << "no live route " << name;
}

// ---- every route, called by the five system groups of one company -------------------------

struct Caller {
  std::string group;  // the system group in company acme
  // Chooses what headers_of sends: true gives the token as a bearer header, false opens a session
  // for user.
  bool by_key = false;
  // What add_user returned for this caller; it is handed on to add_session and add_api_key.
  std::string user;
  std::string token;  // the API key, for the key
};

// What a refusal by the frame looks like: a bare 401/403, or the JSON error of a rights check.
bool is_rights_refusal(const HttpResponse& reply) {
  // The bare form comes first because an empty body has no JSON in which to look up an error. A
  // bare 400 does not count as this form and goes on to the checks below.
  if ((reply.status == 401 || reply.status == 403) && reply.body.empty()) return true;
  // 400 belongs in this list: a caller who lacks a key is answered with 400 and
  // error.permission_denied, not with 403.
  if (reply.status != 400 && reply.status != 401 && reply.status != 403) return false;
  // A missing header becomes a text that fails the prefix test. Testing the prefix instead of the
  // whole value lets a charset after the media type pass.
  if (!reply.header("content-type").value_or("").starts_with("application/json")) return false;
  const auto json = reply.json();
  const std::string* error = json["error"].as_string();
  if (!error) return false;
  // Any other error key counts as an answer from behind the rights check, for instance a complaint
  // about the arguments, even if its status is 400 or 403.
  for (std::string_view refusal : {"error.permission_denied", "error.access_denied.admin_only",
                                   "error.access_denied.company", "error.unauthorized", "error.auth.invalid_session"}) {
    if (*error == refusal) return true;
  }
  return false;
}

// The answer a route that needs a session user gives a request by key alone.
std::pair<int, std::string> no_session_answer(http::NoSessionAnswer answer) {
  // error.unauthorized comes with 401 for AuthFailed and with 400 for Unauthorized, so callers
  // must compare both halves of the pair. Without a default label a compiler can warn about an
  // enumerator that is not handled; Unauthorized leaves the switch for the return below it.
  switch (answer) {
    case http::NoSessionAnswer::AuthFailed: return {401, "error.unauthorized"};
    case http::NoSessionAnswer::PermissionDenied: return {403, "error.permission_denied"};
    case http::NoSessionAnswer::InvalidSession: return {401, "error.auth.invalid_session"};
    case http::NoSessionAnswer::Unauthorized: break;
  }
  return {400, "error.unauthorized"};
}

// Routes whose handler asks more than the declared rights for some requests (the comments of
// their rows say what): a caller the declaration lets through may still be refused there.
bool handler_asks_more(const std::string& route) {
  // The match is on the whole text that route_name builds. A hit only drops the check that a
  // permitted caller is not refused; the refusals the declared rights demand are still checked for
  // these routes.
  for (std::string_view more : {"POST /api/v1/bank/profiles", "DELETE /api/v1/bank/profiles/delete",
                                 "POST /api/v1/journals/parse-saldibalans"}) {
    if (route == more) return true;
  }
  return false;
}

// Sets up one server with company acme and the five callers before each test. The company is added
// first, since the accounts, journal, periods, users and key that follow all refer to it by id.
class RightsWalk : public ::testing::Test {
 protected:
  RightsWalk() : server_(whole_table()) {
    server_.add_company("acme");
    auto& db = server_.db();
    // Two accounts, a journal and the periods of 2025 give a booking somewhere to land. The case
    // about the company of the body books on 4000 and 1100 in MEMO, period 3 of 2025, and depends
    // on these rows.
    db.exec("INSERT INTO ledger_accounts (company_id, id, description, account_type) VALUES "
            "('acme', '4000', 'Huisvesting', 'ProfitLoss'), ('acme', '1100', 'Bank', 'Balance')");
    db.exec("INSERT INTO journals (company_id, id, description, journal_type) "
            "VALUES ('acme', 'MEMO', 'Memo', 'Memorial')");
    // EXPECT and not ASSERT, because GoogleTest's fatal assertions return from the enclosing
    // function and cannot be used in a constructor.
    EXPECT_TRUE(storage::create_fiscal_periods(server_.pool(), "acme", 2025).has_value());
    for (const char* group : {"Admin", "Boekhouder", "Readonly", "Klant"}) {
      // The braces give the user name, the memberships as pairs of company and group, and the
      // companies the user is linked to.
      const std::string user = server_.add_user({std::string(group) + "-acme", {{"acme", group}}, {"acme"}});
      callers_.push_back({group, false, user, ""});
    }
    const std::string api_user = server_.add_user({"Api-acme", {{"acme", "Api"}}, {"acme"}});
    callers_.push_back({"Api", true, api_user, server_.add_api_key(api_user, "acme")});
  }

  // A session caller gets a new session at each call, so a route in the walk that ends the session
  // it was called with does not spoil the requests after it. The key caller sends the same token
  // each time.
  HeaderList headers_of(const Caller& caller) {
    if (caller.by_key) return {{"authorization", "Bearer " + caller.token}};
    return {{"x-session-id", server_.add_session(caller.user)}};
  }

  // Applies the rights' own rule to the keys of the caller's system group. With two keys needed
  // and one held, the answer is false if all_keys() is set and true if not. For an empty key list
  // all_of yields true and any_of false, so ask this only for Kind::Key, as the walk does.
  bool holds_needed(const Caller& caller, const http::Rights& rights) {
    const auto held = http::system_group_permissions(caller.group);
    const auto holds = [&](std::string_view key) { return std::find(held.begin(), held.end(), key) != held.end(); };
    return rights.all_keys() ? std::all_of(rights.keys().begin(), rights.keys().end(), holds)
                             : std::any_of(rights.keys().begin(), rights.keys().end(), holds);
  }

  ApiServer server_;
  std::vector<Caller> callers_;
};

// Fills in a pattern segment by segment: "/api/v1/x/:year/:step_key" becomes
// "/api/v1/x/2025/bank_imported". The text before the leading slash is an empty first segment with
// start 0, which adds no slash; each later segment puts its own slash in front.
std::string with_params(const std::string& pattern, const http::Rights& rights) {
  std::string path;
  std::size_t start = 0;
  // With <= a trailing slash survives. For "/a/", of size 3, start reaches 3 and one more round
  // with an empty segment puts the last slash back; then start is 4 and the loop ends. After a
  // last segment without a slash, start is size + 1 at once.
  while (start <= pattern.size()) {
    auto end = pattern.find('/', start);
    if (end == std::string::npos) end = pattern.size();
    std::string segment = pattern.substr(start, end - start);
    // The named parameters are tested before the general rule, which would turn them into "1" as
    // well. 2025 is the year for which the fixture made fiscal periods.
    if (segment == ":year") segment = "2025";
    else if (segment == ":step_key") segment = "bank_imported";
    else if (segment == ":id" && rights.company() == http::CompanySource::Path && !rights.checked_after_decoding()) {
      // Here :id is the company in which the rights are asked. With "1" the question would be put
      // for a company in which none of the callers has a place, and the refusal would say nothing
      // about their keys.
      segment = "acme";
    } else if (!segment.empty() && (segment[0] == ':' || segment[0] == '*')) {
      // The record need not exist: a 404 is no rights refusal and stays below 500, so it passes
      // for a caller who is let through.
      segment = "1";
    }
    if (start > 0) path += "/";
    path += segment;
    start = end + 1;
  }
  return path;
}

// Sends each route that is not public once per caller and works out the expected refusal from the
// declared rights alone. Where none is expected, any reply below 500 that is not a rights refusal
// will do, since the arguments are dummies that a handler may well turn down.
TEST_F(RightsWalk, EachSystemGroupIsLetThroughOrRefusedAsTheRightsSay) {
  auto client = server_.client();
  // The same body goes with every method, GET included. The company stands in the body and in the
  // query, so a route finds it in whichever of the two it looks.
  const std::string body = core::Json::object({{"company_id", "acme"}}).dump();
  int checked = 0;
  for (const auto& [method, pattern, rights] : app::build_api_routes(server_.state()).list()) {
    if (rights.kind() == http::Rights::Kind::Public) continue;
    const std::string route = route_name(method, pattern);
    for (const auto& caller : callers_) {
      const std::string where = caller.group + ": " + route;
      // The scenario list names its company as parent_company_id; every other route ignores that key.
      HttpRequest request{std::string(http::method_name(method)),
                          with_params(pattern, rights) + "?company_id=acme&parent_company_id=acme", headers_of(caller),
                          body};
      request.headers.emplace_back("content-type", "application/json");
      const auto reply = client.send(request);
      ++checked;
      // Asked before the expected refusal is worked out, so it holds for admitted and refused
      // callers alike.
      EXPECT_LT(reply.status, 500) << where << ": " << reply.body;

      // The frame's refusals, in the order it asks.
      const bool read_only_write = caller.group == "Readonly" && http::is_write_method(method) &&
                                   !pattern.starts_with("/api/v1/auth/");
      // A write by Readonly is stopped with an empty 403 whatever the keys of the route are, so
      // there is no error key to compare. Routes under /api/v1/auth/ are exempt and go on to the
      // ordinary checks.
      if (read_only_write) {
        EXPECT_EQ(reply.status, 403) << where;
        EXPECT_EQ(reply.body, "") << where;
        continue;
      }
      // Stays empty if the rights let the caller through; otherwise it holds the status and the
      // error key of the refusal. A kind other than Global or Key sets nothing except for a key
      // caller without the session it needs.
      std::optional<std::pair<int, std::string>> refusal;
      // The lack of a session is settled before any permission key, so this branch has to come
      // first. On a Global route the key caller gets 401 with error.auth.invalid_session, where
      // the session callers get the 403 of the next branch.
      if (caller.by_key && (rights.needs_session() || rights.kind() == http::Rights::Kind::Global)) {
        refusal = no_session_answer(rights.kind() == http::Rights::Kind::Global ? http::NoSessionAnswer::InvalidSession
                                                                               : rights.no_session_answer());
      } else if (rights.kind() == http::Rights::Kind::Global) {
        // Every caller here belongs to company acme only: nobody holds a key in company default.
        refusal = std::pair{403, std::string("error.access_denied.admin_only")};
      } else if (rights.kind() == http::Rights::Kind::Key && !holds_needed(caller, rights)) {
        refusal = std::pair{400, std::string("error.permission_denied")};
      }

      if (!refusal) {
        // For the routes named there a refusal may come from the handler, so it would prove
        // nothing about the declaration.
        if (!handler_asks_more(route)) {
          EXPECT_FALSE(is_rights_refusal(reply)) << where << ": " << reply.status << " " << reply.body;
        }
        continue;
      }
      // A missing session is noticed before decoding on these routes too, so a key caller who
      // needs one is held to the exact answer further down.
      if (rights.checked_after_decoding() && !(caller.by_key && rights.needs_session())) {
        // Checked once the request is decoded: a request the walk cannot make decode is refused
        // as such first. Whatever the answer, it is no success.
        EXPECT_GE(reply.status, 400) << where << ": " << reply.body;
        // The error is compared only if the reply is a rights refusal at all; the status is left
        // open apart from the lower limit of 400.
        if (is_rights_refusal(reply)) {
          EXPECT_EQ(reply.json()["error"], core::Json(refusal->second)) << where;
        }
        continue;
      }
      EXPECT_EQ(reply.status, refusal->first) << where << ": " << reply.body;
      EXPECT_EQ(reply.json()["error"], core::Json(refusal->second)) << where << ": " << reply.body;
    }
  }
  // Keeps a walk over an empty or much shortened table from passing unnoticed. With five callers
  // per route, more than 1500 requests take at least 301 routes that are not public.
  EXPECT_GT(checked, 1500);
  // The walk sends real writes, some by callers who hold the rights for them, so the books of both
  // companies are checked for balance once it is done.
  EXPECT_TRUE(testing_support::books_balance(server_.pool(), "acme"));
  EXPECT_TRUE(testing_support::books_balance(server_.pool(), "default"));
}

// ---- the cases the rights were written for ----------------------------------------------------

class RightsCases : public RightsWalk {
 protected:
  // Sends one request as the caller of the given system group, through a new client and with the
  // content type only if there is a body. An unknown group fails the test and yields a default
  // reply, so the test carries on to its own checks.
  HttpResponse as(const std::string& group, const std::string& method, const std::string& target,
                  const std::string& body = "") {
    for (const auto& caller : callers_) {
      if (caller.group != group) continue;
      HttpRequest request{method, target, headers_of(caller), body};
      if (!body.empty()) request.headers.emplace_back("content-type", "application/json");
      return server_.client().send(request);
    }
    ADD_FAILURE() << "no caller of group " << group;
    return {};
  }
  // A session of a new member of company acme in a group of its own holding just `keys`.
  HeaderList member_holding(const std::string& name, std::initializer_list<std::string_view> keys) {
    // The id is made from the name, "Kaal" giving "grp_Kaal", so two members in one test need
    // different names. The name goes into the SQL between quotes as it is and must not contain an
    // apostrophe.
    const std::string group = "grp_" + name;
    server_.db().exec("INSERT INTO groups (id, company_id, name) VALUES ('" + group + "', 'acme', '" + name + "')");
    for (auto key : keys) {
      server_.db().exec("INSERT INTO group_permissions (company_id, group_id, permission_key) VALUES ('acme', '" +
                        group + "', '" + std::string(key) + "')");
    }
    // The user is linked to acme but gets no system group. The only membership is the one inserted
    // next, so the keys held are exactly those passed in.
    const std::string user = server_.add_user({name, {}, {"acme"}});
    server_.db().exec("INSERT INTO user_groups (company_id, user_id, group_id) VALUES ('acme', '" + user + "', '" +
                      group + "')");
    return {{"x-session-id", server_.add_session(user)}};
  }
  static std::string error_of(const HttpResponse& reply) {
    const auto json = reply.json();
    const std::string* error = json["error"].as_string();
    return error ? *error : "<none>";
  }
};

// Each refusal is checked by status and error key. For the scenario and the checklist the rows are
// counted as well, because a refusal sent after the write would pass the first two checks.
TEST_F(RightsCases, AClientMayNotChangeTheBooksEvidenceScenariosOrTheYearEnd) {
  // No document 1 was made here: the key must be asked for before the document is looked up, or
  // the reply would be about a missing record.
  auto deleted = as("Klant", "DELETE", "/api/v1/documents/delete?company_id=acme&id=1");
  EXPECT_EQ(deleted.status, 400);
  EXPECT_EQ(error_of(deleted), "error.permission_denied");
  auto scenario = as("Klant", "POST", "/api/v1/scenarios", R"({"company_id":"acme","label":"Wat als"})");
  EXPECT_EQ(scenario.status, 400);
  EXPECT_EQ(error_of(scenario), "error.permission_denied");
  EXPECT_EQ(server_.db().count("SELECT COUNT(*) FROM companies WHERE is_scenario = 1"), 0);
  auto ticked = as("Klant", "PUT", "/api/v1/yearend/2026/checklist/bank_imported", R"({"company_id":"acme"})");
  EXPECT_EQ(ticked.status, 400);
  EXPECT_EQ(error_of(ticked), "error.permission_denied");
  EXPECT_EQ(server_.db().count("SELECT COUNT(*) FROM year_end_checklist"), 0);
}

TEST_F(RightsCases, ReadsTheParametersLeaveOpenAreOpen) {
  auto saved =
      as("Boekhouder", "POST", "/api/v1/settings", R"({"company_id":"acme","key":"default_currency","value":"USD"})");
  EXPECT_EQ(saved.status, 200) << saved.body;
  // Readonly gets a 200 on both, so neither read asks for a key that this group lacks.
  EXPECT_EQ(as("Readonly", "GET", "/api/v1/mailbox/messages?company_id=acme").status, 200);
  EXPECT_EQ(as("Readonly", "GET", "/api/v1/settings/version-check").status, 200);
  // The counterpart: also a plain read, but one whose key Readonly does not hold.
  auto dashboard = as("Readonly", "GET", "/api/v1/client/dashboard?company_id=acme");
  EXPECT_EQ(dashboard.status, 400);
  EXPECT_EQ(error_of(dashboard), "error.permission_denied");

  // A member of a company in a group of its own without any key reads what no key guards.
  const HeaderList session = member_holding("Kaal", {});
  auto client = server_.client();
  for (const char* target : {"/api/v1/time-entries/?company_id=acme", "/api/v1/approvals/rules?company_id=acme",
                             "/api/v1/approvals/for-transaction?company_id=acme&transaction_id=1",
                             "/api/v1/annual-report/text-defaults?legal_form=bv"}) {
    auto reply = client.get(target, session);
    // Only a rights refusal or a server error fails here. A 404 for transaction 1, which this test
    // never makes, would pass.
    EXPECT_FALSE(is_rights_refusal(reply)) << target << ": " << reply.status << " " << reply.body;
    EXPECT_LT(reply.status, 500) << target << ": " << reply.body;
  }
}

// The annual report is read with report.view in its company, whatever the reading route, and its
// PDF, an export, with report.export; the default texts of a legal form belong to no company and
// stay open (above).
TEST_F(RightsCases, EveryReadOfTheAnnualReportNeedsReportView) {
  // Each member holds one key at most, so every refusal or admission below can be put down to a
  // single key.
  const HeaderList bare = member_holding("Kaal", {});
  const HeaderList viewer = member_holding("Kijker", {"report.view"});
  const HeaderList exporter = member_holding("Exporteur", {"report.export"});
  auto client = server_.client();
  int reads = 0;
  for (const auto& [method, pattern, rights] : app::build_api_routes(server_.state()).list()) {
    // Reads by POST: the depreciation schedule is computed, nothing stored.
    const bool read = method == http::Method::Get || pattern.ends_with("/fixed-assets/calculate-depreciation");
    // The reads are picked out of the live table by prefix, so a read added under this prefix
    // later is covered without a change here.
    if (!pattern.starts_with("/api/v1/annual-report/") || !read || pattern.ends_with("/text-defaults")) continue;
    ++reads;
    // The query gives the year under two names, along with an id and a section id, so that one
    // target serves all the reads.
    const std::string target = pattern + "?company_id=acme&fiscal_year=2025&year=2025&id=1&section_id=1";
    const std::string name = route_name(method, pattern);
    HttpRequest request{std::string(http::method_name(method)), target, bare, "{}"};
    // The PDF is an export: the export key opens it, the viewing key alone does not.
    const bool export_route = pattern.ends_with("/pdf");
    // Two members must be refused: the one without keys and the one holding the other key. For the
    // PDF that is viewer, for the remaining reads exporter.
    for (const HeaderList* without : {&bare, export_route ? &viewer : &exporter}) {
      // The assignment replaces the whole list, so no session of the previous member lingers and
      // the content type has to be added again.
      request.headers = *without;
      request.headers.emplace_back("content-type", "application/json");
      const auto refused = client.send(request);
      EXPECT_EQ(refused.status, 400) << name << ": " << refused.body;
      EXPECT_EQ(error_of(refused), "error.permission_denied") << name;
    }
    request.headers = export_route ? exporter : viewer;
    request.headers.emplace_back("content-type", "application/json");
    const auto read_reply = client.send(request);
    EXPECT_FALSE(is_rights_refusal(read_reply)) << name << ": " << read_reply.status << " " << read_reply.body;
    EXPECT_LT(read_reply.status, 500) << name << ": " << read_reply.body;
  }
  // Fails if the prefix or suffix tests stop matching and the loop above checks next to nothing.
  EXPECT_GE(reads, 15);
}

// The Api caller has a valid key but no session. Which refusal it gets depends on the route:
// reading and asking give the PermissionDenied pair of no_session_answer, resolve and reopen the
// AuthFailed pair.
TEST_F(RightsCases, QuestionsNeedAPersonNotAKey) {
  struct Case {
    std::string method;
    std::string target;
    std::string body;
    int status;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"GET", "/api/v1/transactions/1/questions?company_id=acme", "", 403, "error.permission_denied"},
      {"GET", "/api/v1/questions/threads?company_id=acme", "", 403, "error.permission_denied"},
      {"POST", "/api/v1/transactions/1/questions", R"({"company_id":"acme","body":"Waarom?"})", 403,
       "error.permission_denied"},
      {"POST", "/api/v1/transactions/1/questions/resolve?company_id=acme", "", 401, "error.unauthorized"},
      {"POST", "/api/v1/transactions/1/questions/reopen?company_id=acme", "", 401, "error.unauthorized"},
  };
  for (const auto& c : cases) {
    auto reply = as("Api", c.method, c.target, c.body);
    EXPECT_EQ(reply.status, c.status) << c.target << ": " << reply.body;
    EXPECT_EQ(error_of(reply), c.error) << c.target;
  }
  EXPECT_EQ(server_.db().count("SELECT COUNT(*) FROM transaction_questions"), 0);
}

TEST_F(RightsCases, AKeyBoundToACompanySeesThatCompanyOnly) {
  auto listed = as("Api", "GET", "/api/v1/companies");
  ASSERT_EQ(listed.status, 200) << listed.body;
  const auto items = listed.json()["items"];
  // Fatal, because items[0] is read next.
  ASSERT_EQ(items.size(), 1u) << listed.body;
  EXPECT_EQ(items[0]["id"], core::Json("acme"));
  EXPECT_EQ(as("Api", "GET", "/api/v1/ledger?company_id=default").status, 403);
}

// The query says beta and the body says acme. The user is Boekhouder in both companies, so the
// rights alone would not reveal a mix-up; the rows counted per company show which one was used.
TEST_F(RightsCases, TheCompanyOfTheBodyIsTheCompanyWrittenAndAudited) {
  server_.add_company("beta");
  server_.db().exec("INSERT INTO ledger_accounts (company_id, id, description, account_type) VALUES "
                    "('beta', '4000', 'Huisvesting', 'ProfitLoss'), ('beta', '1100', 'Bank', 'Balance')");
  const std::string both =
      server_.add_user({"both", {{"acme", "Boekhouder"}, {"beta", "Boekhouder"}}, {"acme", "beta"}});
  const HeaderList session = {{"x-session-id", server_.add_session(both)}, {"content-type", "application/json"}};
  // A balanced entry, 100.00 debit on 4000 against 100.00 credit on 1100, using the journal and
  // the period that the fixture made for acme.
  const std::string booking =
      R"({"company_id":"acme","id":0,"journal_id":"MEMO","description":"Huur","period_number":3,"fiscal_year":2025,)"
      R"("date":"2025-03-10","lines":[{"line_nr":1,"account_id":"4000","effective_date":"2025-03-10",)"
      R"("description":"Huur","amount":"100.00","debit_credit":"Debit"},{"line_nr":2,"account_id":"1100",)"
      R"("effective_date":"2025-03-10","description":"Bank","amount":"100.00","debit_credit":"Credit"}]})";
  auto client = server_.client();
  auto booked = client.post("/api/v1/journals/book?company_id=beta&force=true", booking, session);
  ASSERT_EQ(booked.status, 200) << booked.body;
  // Audit rows may still be waiting to be written when the reply is in; the counts below are taken
  // after the flush so that they cannot come too early.
  server_.flush_audit();
  EXPECT_EQ(server_.db().count("SELECT COUNT(*) FROM transactions WHERE company_id = 'acme'"), 1);
  auto audited_in = [&](const std::string& company) {
    return server_.db().count("SELECT COUNT(*) FROM audit_log WHERE entity_type = 'journals' AND company_id = '" +
                              company + "'");
  };
  EXPECT_EQ(audited_in("acme"), 1);
  EXPECT_EQ(audited_in("beta"), 0);

  // A user who reaches only beta names it in the body alone.
  const std::string beta_only = server_.add_user({"beta-admin", {{"beta", "Admin"}}, {"beta"}});
  auto created = client.post("/api/v1/integrations",
                             R"({"company_id":"beta","provider":"mollie","name":"Mollie","config":{}})",
                             {{"x-session-id", server_.add_session(beta_only)}, {"content-type", "application/json"}});
  // The query names no company, so rights that overlooked the body would refuse this user. Whether
  // the integration is then accepted is not checked.
  EXPECT_FALSE(is_rights_refusal(created)) << created.status << " " << created.body;
  EXPECT_TRUE(testing_support::books_balance(server_.pool(), "acme"));
}

TEST_F(RightsCases, InstallationWideApiKeysAreMadeWithABlankCompany) {
  // An Admin of company default with no company links.
  const std::string root = server_.add_user({"root", {{"default", "Admin"}}, {}});
  const HeaderList session = {{"x-session-id", server_.add_session(root)}, {"content-type", "application/json"}};
  auto client = server_.client();
  // Two spaces are a company that is given but blank. That differs from leaving the field out,
  // which is refused with 422 further down.
  auto wide = client.post("/api/v1/auth/api-keys", R"({"name":"overal","company_id":"  "})", session);
  ASSERT_EQ(wide.status, 200) << wide.body;
  EXPECT_EQ(wide.json()["company_id"], core::Json(""));
  auto listed = client.get("/api/v1/auth/api-keys", session);
  const core::Json keys_listed = listed.json();
  bool found = false;
  // The list may hold other keys, such as the one the fixture made, so the new one is searched by
  // name. found ends up true only if its company matches too.
  for (std::size_t i = 0; i < keys_listed["items"].size(); ++i) {
    const auto& item = keys_listed["items"][i];
    if (item["name"] == core::Json("overal")) found = item["company_id"] == core::Json("");
  }
  EXPECT_TRUE(found) << listed.body;
  // The key reaches every company.
  const std::string token = *wide.json()["api_key"].as_string();
  EXPECT_EQ(client.get("/api/v1/ledger?company_id=acme", {{"authorization", "Bearer " + token}}).status, 200);

  // Counted after the key that succeeded, so the last line shows that neither refused request
  // added one.
  const auto keys = server_.db().count("SELECT COUNT(*) FROM api_keys");
  auto ghost = client.post("/api/v1/auth/api-keys", R"({"name":"spook","company_id":"ghost"})", session);
  EXPECT_EQ(ghost.status, 404);
  EXPECT_EQ(ghost.json()["error_params"]["entity"], core::Json("Company"));
  EXPECT_EQ(client.post("/api/v1/auth/api-keys", R"({"name":"zonder"})", session).status, 422);
  EXPECT_EQ(server_.db().count("SELECT COUNT(*) FROM api_keys"), keys);
}

}  // namespace
