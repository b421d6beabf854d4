// The layers around every API route: security headers, CORS, request logging, and where 405 and
// 404 are answered.
#include <gtest/gtest.h>

#include <mutex>

#include "core/log.hpp"
#include "fixtures/api_server.hpp"
#include "probe_routes.hpp"

namespace {

using testing_support::ApiServer;
using testing_support::HttpResponse;

const std::pair<std::string, std::string> kSecurityHeaders[] = {
    {"x-content-type-options", "nosniff"},
    {"x-frame-options", "DENY"},
    {"x-xss-protection", "1; mode=block"},
    {"referrer-policy", "strict-origin-when-cross-origin"},
    {"permissions-policy", "camera=(), microphone=(), geolocation=()"},
};

void expect_security_headers(const HttpResponse& reply) {
  for (const auto& [name, value] : kSecurityHeaders) {
    EXPECT_EQ(reply.header_values(name), std::vector<std::string>{value}) << name << " on " << reply.status;
  }
}

class Layers : public ::testing::Test {
 protected:
  void SetUp() override {
    ApiServer::Options options;
    options.mount = probe::mount;
    server_ = std::make_unique<ApiServer>(options);
    session_ = server_->add_session(server_->add_user({"admin", {{"default", "Admin"}}, {}}));
  }
  std::unique_ptr<ApiServer> server_;
  std::string session_;
};

TEST_F(Layers, EveryApiReplyCarriesTheSecurityHeadersRefusalsIncluded) {
  auto client = server_->client();
  auto refused = client.get("/api/v1/probe/whoami");
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.body, "");
  EXPECT_FALSE(refused.header("content-type"));
  expect_security_headers(refused);

  client.set_default_header("x-session-id", session_);
  auto ok = client.get("/api/v1/probe/whoami");
  EXPECT_EQ(ok.status, 200);
  expect_security_headers(ok);
  expect_security_headers(client.post("/api/v1/probe/refuse", ""));
  // 405 comes after authentication, so it too passes the header layers.
  auto wrong_method = client.del("/api/v1/audit");
  EXPECT_EQ(wrong_method.status, 405);
  EXPECT_EQ(wrong_method.header("allow"), "GET");
  expect_security_headers(wrong_method);

  // A handler's own value stays; the other four are still added.
  auto framed = client.get("/api/v1/probe/frame-options");
  EXPECT_EQ(framed.header_values("x-frame-options"), std::vector<std::string>{"SAMEORIGIN"});
  EXPECT_EQ(framed.header("referrer-policy"), "strict-origin-when-cross-origin");
}

TEST_F(Layers, MethodNotAllowedAndNotFoundOnlyAfterAuthentication) {
  auto client = server_->client();
  EXPECT_EQ(client.del("/api/v1/audit").status, 401);
  // A path under the API that no route has is the API's all the same, with its layers' headers.
  auto unknown = client.get("/api/v1/no-such-area");
  EXPECT_EQ(unknown.status, 401);
  expect_security_headers(unknown);
  client.set_default_header("x-session-id", session_);
  auto not_found = client.get("/api/v1/no-such-area");
  EXPECT_EQ(not_found.status, 404);
  EXPECT_EQ(not_found.body, "");
  expect_security_headers(not_found);
}

TEST(CorsPolicy, ReadsTheOriginSetting) {
  using http::CorsPolicy;
  auto unset = CorsPolicy::from_setting(std::nullopt);
  EXPECT_FALSE(unset.any_origin);
  EXPECT_TRUE(unset.allows("http://localhost:8080"));
  EXPECT_TRUE(unset.allows("http://127.0.0.1"));
  EXPECT_FALSE(unset.allows("http://localhost:3000"));

  EXPECT_TRUE(CorsPolicy::from_setting("  *  ").any_origin);
  auto commas = CorsPolicy::from_setting(" , ,, ");
  EXPECT_FALSE(commas.any_origin);
  EXPECT_TRUE(commas.origins.empty());
  EXPECT_EQ(CorsPolicy::from_setting("https://a.example,,https://b.example").origins,
            (std::vector<std::string>{"https://a.example", "https://b.example"}));
  // A wildcard among origins, and an entry with a control character, are skipped.
  EXPECT_EQ(CorsPolicy::from_setting("https://a.example, *, https://b\x01.example").origins,
            (std::vector<std::string>{"https://a.example"}));
  EXPECT_EQ(CorsPolicy::from_setting("").origins.size(), 4u);
}

TEST_F(Layers, PreflightIsAnsweredWithoutCredentials) {
  auto client = server_->client();
  auto preflight = client.send({"OPTIONS",
                                "/api/v1/audit/export",
                                {{"origin", "http://localhost:8080"},
                                 {"access-control-request-method", "GET"},
                                 {"access-control-request-headers", "x-session-id"}},
                                {}});
  EXPECT_EQ(preflight.status, 200);
  EXPECT_EQ(preflight.header("access-control-allow-origin"), "http://localhost:8080");
  EXPECT_EQ(preflight.header("access-control-allow-methods"), "*");
  EXPECT_EQ(preflight.header("access-control-allow-headers"), "*");
  EXPECT_FALSE(preflight.header("access-control-allow-credentials"));
  expect_security_headers(preflight);

  // From an origin that is not allowed the browser gets no permission, and auth is still not run.
  auto foreign = client.send({"OPTIONS",
                              "/api/v1/audit/export",
                              {{"origin", "http://localhost:3000"}, {"access-control-request-method", "GET"}},
                              {}});
  EXPECT_EQ(foreign.status, 200);
  EXPECT_FALSE(foreign.header("access-control-allow-origin"));

  // A refusal by authentication still carries the CORS answer.
  auto refused = client.get("/api/v1/audit", {{"origin", "http://127.0.0.1:8080"}});
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.header("access-control-allow-origin"), "http://127.0.0.1:8080");
}

TEST(CorsAnyOrigin, AnswersWithAWildcard) {
  ApiServer::Options options;
  options.cors = http::CorsPolicy::from_setting("*");
  ApiServer server(options);
  auto reply = server.client().get("/api/v1/audit", {{"origin", "https://anything.example"}});
  EXPECT_EQ(reply.status, 401);
  EXPECT_EQ(reply.header("access-control-allow-origin"), "*");
}

TEST_F(Layers, LogsServerErrorsWithoutQueryValues) {
  std::mutex mutex;
  std::vector<std::string> errors;
  core::log::set_listener([&](core::log::Level level, std::string_view line) {
    std::lock_guard lock(mutex);
    if (level == core::log::Level::Error) errors.emplace_back(line);
  });
  auto reply = server_->client().get("/api/v1/probe/error/storage?token=s3cret&company_id=default",
                                     {{"x-session-id", session_}});
  core::log::set_listener(nullptr);
  EXPECT_EQ(reply.status, 500);

  std::lock_guard lock(mutex);
  auto line = std::find_if(errors.begin(), errors.end(),
                           [](const std::string& text) { return text.starts_with("request failed:"); });
  ASSERT_NE(line, errors.end());
  EXPECT_NE(line->find("GET /api/v1/probe/error/storage?token=\u2026&company_id=\u2026 status=500"), std::string::npos)
      << *line;
  for (const auto& text : errors) EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
}

}  // namespace
