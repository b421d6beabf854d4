// Installation-wide rights, declared on a route as a key held in company "default" and checked by
// the frame before the handler runs: who passes, and what a refusal looks like.
#include "fixture.hpp"
#include "http/admit.hpp"

namespace {

using namespace auth_test;

class GlobalPermission : public ::testing::Test {
 protected:
  static ApiServer::Options options() {
    ApiServer::Options o;
    o.mount = [](http::Router& routes, const std::shared_ptr<const http::AppState>&) {
      auto granted = [](http::Request& request) -> core::Result<http::Response> {
        return http::Response::json(core::Json::object({{"user_id", http::session_user(request)}}));
      };
      for (std::string_view key : {"admin.users", "admin.audit", "report.view", "Admin.Users"}) {
        routes.get("/api/v1/probe/global/" + std::string(key), http::rights::global(key).no_company(), granted);
      }
    };
    return o;
  }

  void SetUp() override {
    server.add_company("acme");
    admin = server.add_user({"root", {{"default", "Admin"}}, {}});
    acme_admin = server.add_user({"acme-root", {{"acme", "Admin"}}, {"acme"}});
    bookkeeper = server.add_user({"bk", {{"default", "Boekhouder"}}, {}});
  }

  static std::string granted(const std::string& user) { return R"({"user_id":")" + user + R"("})"; }

  core::ManualClock clock{kStart};
  ClockInstalled installed{clock};
  ApiServer server{options()};
  testing_support::HttpClient client = server.client();
  std::string admin, acme_admin, bookkeeper;
};

TEST_F(GlobalPermission, PassesAHolderOfTheKeyInCompanyDefaultOnly) {
  const std::string admin_session = server.add_session(admin);
  const std::string api_key = server.add_api_key(admin, "");
  struct Case {
    const char* what;
    HeaderList headers;
    const char* key;
    int status;
    std::string body;
  };
  const std::string invalid = error_reply("error.auth.invalid_session");
  const std::string admin_only = error_reply("error.access_denied.admin_only", "error.access_denied");
  const std::vector<Case> cases = {
      {"admin of default", {{"x-session-id", admin_session}}, "admin.users", 200, granted(admin)},
      {"admin of another company", {{"x-session-id", server.add_session(acme_admin)}}, "admin.users", 403, admin_only},
      {"key without it", {{"x-session-id", server.add_session(bookkeeper)}}, "admin.users", 403, admin_only},
      {"key the bookkeeper holds", {{"x-session-id", server.add_session(bookkeeper)}}, "report.view", 200,
       granted(bookkeeper)},
      {"letter case differs", {{"x-session-id", admin_session}}, "Admin.Users", 403, admin_only},
      // An API key is no session: it is answered as a session id that names none.
      {"API key", {{"authorization", "Bearer " + api_key}}, "admin.users", 401, invalid},
      {"API key beside a session", {{"authorization", "Bearer " + api_key}, {"x-session-id", admin_session}},
       "admin.users", 401, invalid},
      // A session id sent as a Bearer value is taken for an API key, which it is not.
      {"Bearer session id", {{"authorization", "Bearer " + admin_session}}, "admin.audit", 401, ""},
      {"no credentials", {}, "admin.users", 401, ""},
      {"second factor pending", {{"x-session-id", server.add_session(admin, false)}}, "admin.users", 401, ""},
  };
  for (const auto& c : cases) {
    auto reply = client.get(std::string("/api/v1/probe/global/") + c.key, c.headers);
    EXPECT_EQ(reply.status, c.status) << c.what;
    EXPECT_EQ(reply.body, c.body) << c.what;
  }
}

TEST_F(GlobalPermission, ReadsTheGroupsAfreshOnEveryRequest) {
  const std::string session = server.add_session(admin);
  EXPECT_EQ(client.get("/api/v1/probe/global/admin.users", {{"x-session-id", session}}).body, granted(admin));
  server.db().exec("DELETE FROM user_groups WHERE user_id = '" + admin + "'");
  EXPECT_EQ(client.get("/api/v1/probe/global/admin.users", {{"x-session-id", session}}).status, 403);
}

}  // namespace
