// Every DomainError kind answered by a handler behind the real server: status, the exact JSON body
// (member order included), and the cause of Storage and Internal failures in the log only.
#include <gtest/gtest.h>

#include <mutex>

#include "core/log.hpp"
#include "fixtures/api_server.hpp"
#include "probe_routes.hpp"

namespace {

using testing_support::ApiServer;

class ErrorReply : public ::testing::Test {
 protected:
  void SetUp() override {
    ApiServer::Options options;
    options.mount = probe::mount;
    server_ = std::make_unique<ApiServer>(options);
    const auto user = server_->add_user({"admin", {{"default", "Admin"}}, {}});
    session_ = server_->add_session(user);
  }

  testing_support::HttpResponse fetch(const std::string& kind, std::string body = {}) {
    auto client = server_->client();
    return client.send({"GET", "/api/v1/probe/error/" + kind, {{"x-session-id", session_}}, std::move(body)});
  }

  std::unique_ptr<ApiServer> server_;
  std::string session_;
};

TEST_F(ErrorReply, AnswersEachKindWithItsStatusKeyAndParameters) {
  struct Case {
    std::string kind;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"not_found", 404,
       R"({"error":"Relation 'R1' not found","error_key":"error.not_found","error_params":{"entity":"Relation","id":"R1"}})"},
      {"already_exists", 409,
       R"({"error":"Journal 'MEM' already exists","error_key":"error.already_exists","error_params":{"entity":"Journal","id":"MEM"}})"},
      {"period_closed", 403,
       R"({"error":"Period 3 of year 2024 is closed","error_key":"error.period_closed","error_params":{"year":2024,"period":3}})"},
      {"not_balanced", 400,
       R"({"error":"Transaction not balanced: debit 100.00 != credit 90.5","error_key":"error.not_balanced","error_params":{"debit":"100.00","credit":"90.5"}})"},
      {"auth_key", 401, R"({"error":"error.auth.no_session","error_key":"error.auth.no_session","error_params":{}})"},
      {"auth_text", 401, R"({"error":"bad password","error_key":"error.auth_failed","error_params":{}})"},
      {"access", 403,
       R"({"error":"error.access_denied.company","error_key":"error.access_denied","error_params":{}})"},
      {"rate", 429, R"({"error":"error.export.rate_limited","error_key":"error.rate_limited","error_params":{}})"},
      {"storage", 500,
       "{\"error\":\"Internal storage error \u2014 see server logs\",\"error_key\":\"error.storage\",\"error_params\":{}}"},
      {"import", 400, R"({"error":"bad file","error_key":"error.import","error_params":{}})"},
      {"export", 400, R"({"error":"too big","error_key":"error.export","error_params":{}})"},
      {"internal", 500,
       "{\"error\":\"Internal error \u2014 see server logs\",\"error_key\":\"error.internal\",\"error_params\":{}}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    auto reply = fetch(c.kind);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.body);
    EXPECT_EQ(reply.header("content-type"), "application/json");
    EXPECT_EQ(reply.header("x-content-type-options"), "nosniff");
  }
}

// A refusal that frees after a wait names it in Retry-After, the body unchanged; one that knows
// no wait says a second, and no other kind carries the header.
TEST_F(ErrorReply, ARateLimitedRefusalSaysWhenToComeBack) {
  const std::string body = R"({"error":"error.export.rate_limited","error_key":"error.rate_limited","error_params":{}})";
  auto waited = fetch("rate_wait");
  EXPECT_EQ(waited.status, 429);
  EXPECT_EQ(waited.body, body);
  EXPECT_EQ(waited.header_values("retry-after"), std::vector<std::string>{"42"});
  EXPECT_EQ(fetch("rate").header("retry-after"), "1");
  for (const std::string kind : {"not_found", "access", "auth_key", "storage"}) {
    EXPECT_FALSE(fetch(kind).header("retry-after")) << kind;
  }
}

TEST_F(ErrorReply, UnpacksValidationKeysAndParameters) {
  struct Case {
    std::string text;
    std::string key;
    std::string params;
  };
  const Case cases[] = {
      {"error.invalid_date|year=2024&month=13&day=1", "error.invalid_date",
       R"({"year":"2024","month":"13","day":"1"})"},
      {"Invalid input", "error.validation", "{}"},
      {"Error.x", "error.validation", "{}"},
      {"errors", "error.validation", "{}"},
      {"error", "error.validation", "{}"},
      {"error.", "error.", "{}"},
      {"error.x", "error.x", "{}"},
      {"error.x|", "error.x", "{}"},
      {"error.x|a=1=2", "error.x", R"({"a":"1=2"})"},
      {"error.x|a=1&a=2", "error.x", R"({"a":"2"})"},
      {"error.x|a=1&b=&a=3", "error.x", R"({"a":"3","b":""})"},
      {"error.x|flag&b=2", "error.x", R"({"b":"2"})"},
      {"error.x|a=1|b=2", "error.x", R"({"a":"1|b=2"})"},
      {"error.x|=v&&", "error.x", R"({"":"v"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto reply = fetch("validation", c.text);
    EXPECT_EQ(reply.status, 400);
    core::Json error_text(c.text);
    EXPECT_EQ(reply.body, R"({"error":)" + error_text.dump() + R"(,"error_key":")" + c.key +
                              R"(","error_params":)" + c.params + "}");
  }
}

TEST_F(ErrorReply, LogsTheCauseOfStorageAndInternalFailuresOnly) {
  std::mutex mutex;
  std::vector<std::string> lines;
  core::log::set_listener([&](core::log::Level level, std::string_view line) {
    if (level != core::log::Level::Error) return;
    std::lock_guard lock(mutex);
    lines.emplace_back(line);
  });
  auto storage = fetch("storage");
  auto internal = fetch("internal");
  core::log::set_listener(nullptr);

  EXPECT_EQ(storage.body.find("secret"), std::string::npos);
  EXPECT_EQ(internal.body.find("boom"), std::string::npos);
  std::lock_guard lock(mutex);
  auto logged = [&](std::string_view text) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) { return line == text; });
  };
  EXPECT_TRUE(logged("Storage error: disk I/O error at /var/secret/path"));
  EXPECT_TRUE(logged("Internal error: boom"));
}

}  // namespace
