// The rights a route declares, checked by the frame over the real server: keys in the company the
// request works on (from the query, the body or the path), a session where one is required, the
// order against decoding, and the frame's refusal of a route that answers without admitting its
// company.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/json.hpp"
#include "decode/body.hpp"
#include "decode/query.hpp"
#include "decode/query_records.hpp"
#include "fixtures/api_server.hpp"
#include "http/admit.hpp"
#include "http/auth.hpp"
#include "http/company.hpp"
#include "http/server.hpp"

namespace {

using testing_support::ApiServer;
using testing_support::HeaderList;
using testing_support::HttpResponse;

core::Result<http::Response> company_reply(const std::string& company) {
  return http::Response::json(core::Json::object({{"company", company}}));
}

// The company the body names, for the probes that take theirs from the body.
struct BodyCompany {
  std::optional<std::string> company_id;
};
constexpr auto describe(decode::Tag<BodyCompany>) {
  return decode::record<BodyCompany>("BodyCompany", decode::optional("company_id", &BodyCompany::company_id));
}

// With `large`, the two upload probes take bodies of up to 32 MiB.
void mount(http::Router& routes, const std::shared_ptr<const http::AppState>& state, bool large = false) {
  using namespace http::rights;
  http::Router area;
  const auto upload = [&area, large](std::string_view pattern, http::Rights rights, http::Handler handler) {
    if (large) {
      area.post(pattern, std::move(rights), http::LargeBody{.bytes_max = 32u * 1024 * 1024}, std::move(handler));
    } else {
      area.post(pattern, std::move(rights), std::move(handler));
    }
  };
  auto query_company = [](http::Request& request) { return company_reply(http::target_company(request)); };
  area.get("/view", key("report.view"), query_company);
  area.get("/create", key("booking.create"), query_company);
  area.get("/upload-or-create", any_key({"client.upload", "booking.create"}), query_company);
  area.get("/view-by-session", key("report.view").session_only(), query_company);
  upload("/book", key("booking.create").from_body(), [state](http::Request& request) -> core::Result<http::Response> {
    auto body = decode::decode_body<BodyCompany>(request.header("content-type"), request.body);
    if (!body) return http::rejection_response(body.error());
    return company_reply(TRY(http::admit(*state, request, body->company_id)));
  });
  area.post("/book-only-body", key("booking.create").body_only(),
            [state](http::Request& request) -> core::Result<http::Response> {
              auto body = decode::decode_body<BodyCompany>(request.header("content-type"), request.body);
              if (!body) return http::rejection_response(body.error());
              return company_reply(TRY(http::admit(*state, request, body->company_id)));
            });
  // A handler that forgets to admit the body's company.
  area.post("/forgetful", key("booking.create").from_body(),
            [](http::Request&) -> core::Result<http::Response> { return company_reply("nobody checked"); });
  area.get("/decoded", key("booking.create").after_decoding(),
           [state](http::Request& request) -> core::Result<http::Response> {
             auto query = decode::decode_query<decode::RequiredYearQuery>(request.query);
             if (!query) return http::rejection_response(query.error());
             return company_reply(TRY(http::admit(*state, request)));
           });
  area.get("/companies/:id", signed_in().from_path(), query_company);
  upload("/upload", key("booking.create"), query_company);
  routes.nest("/api/v1/probe", std::move(area));
}

ApiServer::Options options(bool single_user = false) {
  ApiServer::Options o;
  o.single_user = single_user;
  o.mount = [](http::Router& routes, const std::shared_ptr<const http::AppState>& state) { mount(routes, state); };
  return o;
}

class Rights : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.add_company("acme");
    server_.add_company("beta");
    reader_ = server_.add_user({"reader", {{"acme", "Readonly"}}, {"acme"}});
    both_ = server_.add_user({"both", {{"acme", "Readonly"}, {"acme", "Klant"}}, {"acme"}});
    clerk_ = server_.add_user({"clerk", {{"acme", "Boekhouder"}, {"beta", "Boekhouder"}}, {"acme", "beta"}});
    client_user_ = server_.add_user({"klant", {{"acme", "Klant"}}, {"acme"}});
    admin_ = server_.add_user({"admin", {{"default", "Admin"}}, {}});
  }

  HeaderList session(const std::string& user) { return {{"x-session-id", server_.add_session(user)}}; }
  static HeaderList bearer(const std::string& token) { return {{"authorization", "Bearer " + token}}; }
  HttpResponse get(const std::string& target, const HeaderList& headers) { return client_.get(target, headers); }
  HttpResponse post(const std::string& target, const std::string& body, HeaderList headers) {
    headers.emplace_back("content-type", "application/json");
    return client_.post(target, body, headers);
  }
  static std::string error_of(const HttpResponse& reply) {
    const auto json = reply.json();
    const std::string* text = json["error"].as_string();
    return text ? *text : "<none>";
  }

  ApiServer server_{options()};
  testing_support::HttpClient client_ = server_.client();
  std::string reader_, both_, clerk_, admin_, client_user_;
};

// The frame keeps what it read of a session while nothing that answer depends on changes: a
// change to the session, the user, the user's companies or groups or a group's keys counts at the
// very next request, whichever statement made it (a delete without a condition and a cascade from
// a deleted user included).
TEST_F(Rights, AChangeToTheCallerCountsAtTheVeryNextRequest) {
  struct Case {
    std::string what;
    std::string sql;  // {user} and {session} stand for the case's user and stored session digest
    int status;
  };
  const std::vector<Case> cases = {
      {"signed out", "DELETE FROM sessions WHERE id = '{session}'", 401},
      {"every session ended at once", "DELETE FROM sessions", 401},
      {"second factor taken back", "UPDATE sessions SET verified = 0 WHERE id = '{session}'", 401},
      {"session cut short", "UPDATE sessions SET expires_at = '2000-01-01T00:00:00Z' WHERE id = '{session}'", 401},
      {"user deactivated", "UPDATE users SET active = 0 WHERE id = '{user}'", 401},
      {"user deleted", "DELETE FROM users WHERE id = '{user}'", 401},
      {"link to the company removed", "DELETE FROM user_companies WHERE user_id = '{user}'", 403},
      {"group left", "DELETE FROM user_groups WHERE user_id = '{user}'", 400},
      // Last: it takes the key from every reader of acme.
      {"the group lost the key",
       "DELETE FROM group_permissions WHERE company_id = 'acme' AND permission_key = 'report.view' AND group_id = "
       "(SELECT id FROM groups WHERE company_id = 'acme' AND name = 'Readonly')",
       400},
  };
  const std::string target = "/api/v1/probe/view?company_id=acme";
  int n = 0;
  for (const auto& c : cases) {
    const std::string user = server_.add_user({"changed-" + std::to_string(n++), {{"acme", "Readonly"}}, {"acme"}});
    const std::string id = server_.add_session(user);
    const HeaderList headers{{"x-session-id", id}};
    // Twice: the second answer comes from what the first one read.
    ASSERT_EQ(get(target, headers).status, 200) << c.what;
    ASSERT_EQ(get(target, headers).status, 200) << c.what;
    server_.db().exec(fmt::format(fmt::runtime(c.sql), fmt::arg("user", user),
                                  fmt::arg("session", http::session_digest(id))));
    EXPECT_EQ(get(target, headers).status, c.status) << c.what;
  }
}

TEST_F(Rights, AKeyIsHeldThroughTheCallersGroupsInTheCompanyTheRequestWorksOn) {
  struct Case {
    std::string what;
    HeaderList headers;
    std::string target;
    int status;
    std::string answer;  // the company worked on, or the error of the JSON refusal
  };
  const auto reader_key = bearer(server_.add_api_key(reader_, "acme"));
  const std::vector<Case> cases = {
      {"reader reads", session(reader_), "/api/v1/probe/view?company_id=acme", 200, "acme"},
      {"reader may not book", session(reader_), "/api/v1/probe/create?company_id=acme", 400, "error.permission_denied"},
      {"another company is refused before any key", session(reader_), "/api/v1/probe/view?company_id=beta", 403,
       "error.access_denied.company"},
      {"two groups give the union of their keys", session(both_), "/api/v1/probe/upload-or-create?company_id=acme",
       200, "acme"},
      {"any of the keys will do", session(clerk_), "/api/v1/probe/upload-or-create?company_id=beta", 200, "beta"},
      // Admin of default reaches every company but holds no key where it is in no group.
      {"admin of default in a client company", session(admin_), "/api/v1/probe/view?company_id=acme", 400,
       "error.permission_denied"},
      {"admin of default at home", session(admin_), "/api/v1/probe/create", 200, "default"},
      {"an API key carries its user's keys", reader_key, "/api/v1/probe/view?company_id=acme", 200, "acme"},
      {"and no more", reader_key, "/api/v1/probe/create?company_id=acme", 400, "error.permission_denied"},
      {"a route that needs a session refuses a key alone", reader_key,
       "/api/v1/probe/view-by-session?company_id=acme", 400, "error.unauthorized"},
      {"which a session passes", session(reader_), "/api/v1/probe/view-by-session?company_id=acme", 200, "acme"},
  };
  for (const auto& c : cases) {
    auto reply = get(c.target, c.headers);
    EXPECT_EQ(reply.status, c.status) << c.what << ": " << reply.body;
    if (c.status == 200) {
      EXPECT_EQ(reply.json()["company"], core::Json(c.answer)) << c.what;
    } else {
      EXPECT_EQ(error_of(reply), c.answer) << c.what;
    }
  }

  // The groups are read afresh: a key taken away is gone at the next request.
  const auto reader = session(reader_);
  server_.db().exec("DELETE FROM user_groups WHERE user_id = '" + reader_ + "'");
  EXPECT_EQ(get("/api/v1/probe/view?company_id=acme", reader).status, 400);
}

TEST_F(Rights, ABodysCompanyIsCheckedOnceDecodedAndIsTheCompanyOfTheAuditRow) {
  server_.flush_audit();
  const auto clerk = session(clerk_);
  // The body's company over the query's; the query's when the body names none.
  EXPECT_EQ(post("/api/v1/probe/book?company_id=beta", R"({"company_id":"acme"})", clerk).json()["company"],
            core::Json("acme"));
  EXPECT_EQ(post("/api/v1/probe/book?company_id=beta", "{}", clerk).json()["company"], core::Json("beta"));
  // A route that reads no query takes the body's company alone: "default" here, which the clerk
  // may not reach, whatever the query names.
  auto defaulted = post("/api/v1/probe/book-only-body?company_id=beta", "{}", clerk);
  EXPECT_EQ(defaulted.status, 403);
  EXPECT_EQ(error_of(defaulted), "error.access_denied.company");
  server_.flush_audit();
  EXPECT_EQ(server_.db().count("SELECT COUNT(*) FROM audit_log WHERE entity_type = 'probe' AND company_id = 'acme'"),
            1);
  EXPECT_EQ(server_.db().count("SELECT COUNT(*) FROM audit_log WHERE entity_type = 'probe' AND company_id = 'beta'"),
            1);

  const auto client = session(client_user_);
  auto elsewhere = post("/api/v1/probe/book", R"({"company_id":"beta"})", client);
  EXPECT_EQ(elsewhere.status, 403);
  EXPECT_EQ(error_of(elsewhere), "error.access_denied.company");
  auto keyless = post("/api/v1/probe/book", R"({"company_id":"acme"})", client);
  EXPECT_EQ(keyless.status, 400);
  EXPECT_EQ(error_of(keyless), "error.permission_denied");
  // A body that does not decode is refused as such before the permission check.
  EXPECT_EQ(post("/api/v1/probe/book", R"({"company_id":7})", client).status, 422);

  // A route that answers without admitting its company is refused by the frame and audits nothing.
  server_.flush_audit();
  const auto rows = server_.db().count("SELECT COUNT(*) FROM audit_log");
  EXPECT_EQ(post("/api/v1/probe/forgetful", R"({"company_id":"acme"})", clerk).status, 500);
  server_.flush_audit();
  EXPECT_EQ(server_.db().count("SELECT COUNT(*) FROM audit_log"), rows);
}

TEST_F(Rights, AQueryThatDoesNotDecodeIsRefusedBeforeAPermissionCheckedAfterDecoding) {
  const auto reader = session(reader_);
  auto undecoded = get("/api/v1/probe/decoded?company_id=acme&year=soon", reader);
  EXPECT_EQ(undecoded.status, 400);
  EXPECT_EQ(undecoded.header("content-type").value_or(""), "text/plain; charset=utf-8");
  EXPECT_EQ(error_of(get("/api/v1/probe/decoded?company_id=acme&year=2025", reader)), "error.permission_denied");
  EXPECT_EQ(get("/api/v1/probe/decoded?company_id=acme&year=2025", session(clerk_)).status, 200);
}

TEST_F(Rights, ACompanyInThePathIsCheckedAsAHandlerWould) {
  EXPECT_EQ(get("/api/v1/probe/companies/acme", session(reader_)).json()["company"], core::Json("acme"));
  auto refused = get("/api/v1/probe/companies/beta", session(reader_));
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(error_of(refused), "error.access_denied.company");
  EXPECT_EQ(get("/api/v1/probe/companies/beta", bearer(server_.add_api_key(reader_, "acme"))).status, 403);
}

// A company the caller may not address is refused alike on every road it can name it: the query
// string (a session or a key, bound elsewhere or not), the body, the path.
TEST_F(Rights, ACompanyRefusedThroughTheQueryAnswersAsThroughTheBody) {
  const auto client = session(client_user_);
  const auto by_body = post("/api/v1/probe/book", R"({"company_id":"beta"})", client);
  ASSERT_EQ(by_body.status, 403);
  EXPECT_EQ(by_body.body,
            R"({"error":"error.access_denied.company","error_key":"error.access_denied","error_params":{}})");
  struct Case {
    std::string what;
    std::string method;
    std::string target;
    HeaderList who;
  };
  const std::vector<Case> cases = {
      {"session, read", "GET", "/api/v1/probe/view?company_id=beta", client},
      {"session, body route with the query's company", "POST", "/api/v1/probe/book?company_id=beta", client},
      {"session, path", "GET", "/api/v1/probe/companies/beta", client},
      {"key bound to acme", "GET", "/api/v1/probe/view?company_id=beta", bearer(server_.add_api_key(clerk_, "acme"))},
      {"key whose owner may not reach beta", "GET", "/api/v1/probe/view?company_id=beta",
       bearer(server_.add_api_key(client_user_, ""))},
  };
  for (const Case& test : cases) {
    HeaderList headers = test.who;
    headers.emplace_back("content-type", "application/json");
    const auto reply = client_.send({test.method, test.target, headers, test.method == "GET" ? "" : "{}"});
    EXPECT_EQ(reply.status, 403) << test.what;
    EXPECT_EQ(reply.body, by_body.body) << test.what;
    EXPECT_EQ(reply.header("content-type"), by_body.header("content-type")) << test.what;
  }
  // Credentials are still refused bare.
  const auto unknown = get("/api/v1/probe/view?company_id=beta", {{"x-session-id", "no-such-session"}});
  EXPECT_EQ(unknown.status, 401);
  EXPECT_EQ(unknown.body, "");
}

TEST(RightsInSingleUserMode, EveryKeyPassesButACompanyStillNeedsReaching) {
  ApiServer server(options(true));
  server.add_company("acme");
  const std::string nobody = server.add_user({"nobody", {}, {}});
  auto client = server.client();
  const HeaderList headers = {{"x-session-id", server.add_session(nobody)}};
  EXPECT_EQ(client.get("/api/v1/probe/create", headers).status, 200);
  EXPECT_EQ(client.get("/api/v1/probe/create?company_id=acme", headers).status, 403);
}

// A body past the default cap is taken only from a caller who may use the route: the refusal is
// given on the head, before any of the body is sent. A route whose company comes with the body
// asks the key in some company the caller works in; the company itself waits for the body.
TEST(RightsOnTheHead, ALargeBodyIsTakenOnlyFromACallerWhoMayUseTheRoute) {
  ApiServer::Options o = options();
  o.mount = [](http::Router& routes, const std::shared_ptr<const http::AppState>& state) {
    mount(routes, state, /*large=*/true);
  };
  ApiServer server(std::move(o));
  server.add_company("acme");
  server.add_company("beta");
  const std::string clerk = server.add_user({"clerk", {{"acme", "Boekhouder"}}, {"acme"}});
  const std::string client_user = server.add_user({"klant", {{"acme", "Klant"}}, {"acme"}});
  const std::string clerk_key = server.add_api_key(clerk, "acme");
  const std::string beta_key = server.add_api_key(clerk, "beta");

  struct Case {
    std::string name;
    std::string target;
    std::string credentials;  // a header line, or none
    int status;               // 100: the server asks for the body
  };
  const std::vector<Case> cases = {
      {"anonymous", "/api/v1/probe/book", "", 401},
      {"client, key in the query's company", "/api/v1/probe/upload?company_id=acme",
       "x-session-id: " + server.add_session(client_user), 400},
      {"client, key in no company", "/api/v1/probe/book", "x-session-id: " + server.add_session(client_user), 400},
      {"key bound to a company without the key", "/api/v1/probe/book", "authorization: Bearer " + beta_key, 400},
      {"clerk", "/api/v1/probe/book", "x-session-id: " + server.add_session(clerk), 100},
      {"clerk by key", "/api/v1/probe/book", "authorization: Bearer " + clerk_key, 100},
      {"clerk, query", "/api/v1/probe/upload?company_id=acme", "x-session-id: " + server.add_session(clerk), 100},
  };
  for (const auto& c : cases) {
    testing_support::HttpConnection connection("127.0.0.1", server.port());
    std::string head = "POST " + c.target + " HTTP/1.1\r\nhost: 127.0.0.1\r\ncontent-type: application/json\r\n"
                       "content-length: 33554432\r\nexpect: 100-continue\r\n";
    if (!c.credentials.empty()) head += c.credentials + "\r\n";
    ASSERT_TRUE(connection.write_raw(head + "\r\n")) << c.name;
    const auto reply = connection.read_response();
    ASSERT_TRUE(reply.has_value()) << c.name;
    EXPECT_EQ(reply->status, c.status) << c.name << ": " << reply->body;
    if (c.status == 400 && reply->status == 400) {
      EXPECT_EQ(reply->json()["error"], core::Json("error.permission_denied")) << c.name;
    }
  }
}

TEST(RightsText, NamesEachDeclarationAsTheRouteListShowsIt) {
  using namespace http::rights;
  EXPECT_EQ(open().text(), "public");
  EXPECT_EQ(signed_in().text(), "signed_in");
  EXPECT_EQ(any_key({"report.view", "client.view"}).text(), "key:report.view|client.view");
  EXPECT_EQ(key("bank.import").session_only().text(), "key:bank.import;session");
  EXPECT_EQ(global("admin.users").text(), "global:admin.users");
  EXPECT_EQ(signed_in().company_text(), "query");
  EXPECT_EQ(key("x.y").from_body().company_text(), "body");
  EXPECT_EQ(key("x.y").body_only().company_text(), "body_only");
  EXPECT_EQ(signed_in().from_path().company_text(), "path");
  EXPECT_EQ(global("x.y").no_company().company_text(), "none");
}

}  // namespace
