// The installation-wide permission check. The probe route sits outside /api/v1/, where the
// authentication layer lets everything through, so the check's own refusals show; a second one
// behind the layer shows what an administration route sees.
#include "fixture.hpp"
#include "http/global_permission.hpp"

namespace {

using namespace auth_test;

class GlobalPermission : public ::testing::Test {
 protected:
  static ApiServer::Options options() {
    ApiServer::Options o;
    o.mount = [](http::Router& routes, const std::shared_ptr<const http::AppState>& state) {
      auto probe = [state](http::Request& request) -> core::Result<http::Response> {
        const std::string key(request.param("key").value_or(""));
        const std::string user = TRY(http::require_global_permission(*state, request, key));
        return http::Response::json(core::Json::object({{"user_id", user}}));
      };
      routes.get("/probe/global/:key", probe);
      routes.get("/api/v1/probe/global/:key", probe);
    };
    return o;
  }

  void SetUp() override {
    server.add_company("acme");
    admin = server.add_user({"root", {{"default", "Admin"}}, {}});
    acme_admin = server.add_user({"acme-root", {{"acme", "Admin"}}, {"acme"}});
    bookkeeper = server.add_user({"bk", {{"default", "Boekhouder"}}, {}});
    retired = server.add_user({"old", {{"default", "Admin"}}, {}, false});
  }

  static std::string granted(const std::string& user) { return R"({"user_id":")" + user + R"("})"; }

  core::ManualClock clock{kStart};
  ClockInstalled installed{clock};
  ApiServer server{options()};
  testing_support::HttpClient client = server.client();
  std::string admin, acme_admin, bookkeeper, retired;
};

TEST_F(GlobalPermission, PassesAnAdministratorOfCompanyDefaultOnly) {
  const std::string admin_session = server.add_session(admin);
  const std::string api_key = server.add_api_key(admin, "");
  struct Case {
    const char* what;
    HeaderList headers;
    const char* key;
    int status;
    std::string body;
  };
  const std::string no_session = error_reply("error.auth.no_session");
  const std::string invalid = error_reply("error.auth.invalid_session");
  const std::string admin_only = error_reply("error.access_denied.admin_only", "error.access_denied");
  const std::vector<Case> cases = {
      {"admin of default", {{"x-session-id", admin_session}}, "admin.users", 200, granted(admin)},
      {"Bearer session id", {{"authorization", "Bearer " + admin_session}}, "admin.audit", 200, granted(admin)},
      {"admin of another company", {{"x-session-id", server.add_session(acme_admin)}}, "admin.users", 403, admin_only},
      {"key without it", {{"x-session-id", server.add_session(bookkeeper)}}, "admin.users", 403, admin_only},
      {"key the bookkeeper holds", {{"x-session-id", server.add_session(bookkeeper)}}, "report.view", 200,
       granted(bookkeeper)},
      {"letter case differs", {{"x-session-id", admin_session}}, "Admin.Users", 403, admin_only},
      {"API key", {{"authorization", "Bearer " + api_key}}, "admin.users", 401, invalid},
      {"API key beside a session", {{"authorization", "Bearer " + api_key}, {"x-session-id", admin_session}},
       "admin.users", 401, invalid},
      {"no credentials", {}, "admin.users", 401, no_session},
      {"second factor pending", {{"x-session-id", server.add_session(admin, false)}}, "admin.users", 401, invalid},
      {"deactivated user", {{"x-session-id", server.add_session(retired)}}, "admin.users", 401, invalid},
      // An expiry equal to now still passes the authentication layer, but not this check.
      {"expires now", {{"x-session-id", server.add_session(admin, true, 0)}}, "admin.users", 401, invalid},
  };
  for (const auto& c : cases) {
    auto reply = client.get(std::string("/probe/global/") + c.key, c.headers);
    EXPECT_EQ(reply.status, c.status) << c.what;
    EXPECT_EQ(reply.body, c.body) << c.what;
  }
}

TEST_F(GlobalPermission, BehindTheAuthenticationLayer) {
  const std::string api_key = server.add_api_key(admin, "");
  EXPECT_EQ(client.get("/api/v1/probe/global/admin.users", {{"x-session-id", server.add_session(admin)}}).body,
            granted(admin));
  auto by_key = client.get("/api/v1/probe/global/admin.users", {{"authorization", "Bearer " + api_key}});
  EXPECT_EQ(by_key.status, 401);
  EXPECT_EQ(by_key.body, error_reply("error.auth.invalid_session"));
  // Removing the group takes effect at the next request: nothing is cached.
  const std::string session = server.add_session(admin);
  server.db().exec("DELETE FROM user_groups WHERE user_id = '" + admin + "'");
  EXPECT_EQ(client.get("/api/v1/probe/global/admin.users", {{"x-session-id", session}}).status, 403);
}

}  // namespace
