// The login area on the real server over a migrated temporary database, with a clock the tests
// move by hand (the login limiter, lock times and session expiries all read it).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "auth/routes.hpp"
#include "core/crypto.hpp"
#include "core/time.hpp"
#include "fixtures/api_server.hpp"
#include "http/auth.hpp"

namespace auth_test {

using testing_support::ApiServer;
using testing_support::HeaderList;
using testing_support::HttpResponse;

inline const core::Timestamp kStart =
    *core::Timestamp::from_utc(core::Date::parse("2025-03-10").value(), 9, 0, 0);

// Installs the clock as the process clock for its lifetime. It must be built before the server,
// whose login limiter takes the process clock when it is made.
class ClockInstalled {
 public:
  explicit ClockInstalled(const core::Clock& clock) { core::set_default_clock(&clock); }
  ~ClockInstalled() { core::set_default_clock(nullptr); }
  ClockInstalled(const ClockInstalled&) = delete;
  ClockInstalled& operator=(const ClockInstalled&) = delete;
};

// The JSON error reply of a refusal whose text is `key` (the reply's error_key is the key itself
// unless given).
inline std::string error_reply(const std::string& key, const std::string& error_key = "") {
  return R"({"error":")" + key + R"(","error_key":")" + (error_key.empty() ? key : error_key) +
         R"(","error_params":{}})";
}

class AuthApi : public ::testing::Test {
 protected:
  explicit AuthApi(bool single_user = false) : server_(options(single_user)) {}
  explicit AuthApi(ApiServer::Options server_options) : server_(std::move(server_options)) {}

  static ApiServer::Options options(bool single_user) {
    ApiServer::Options o;
    o.single_user = single_user;
    o.mount = [](http::Router& routes, const std::shared_ptr<const http::AppState>& state) {
      routes.nest("/api/v1/auth", auth::auth_router(state));
    };
    return o;
  }

  ApiServer& server() { return server_; }
  testing_support::TestDatabase& db() { return server_.db(); }

  // A user as the fixture makes one, with a real password hash.
  std::string add_user(const ApiServer::UserSpec& user, const std::string& password) {
    const std::string id = server_.add_user(user);
    auto hash = core::hash_password(password);
    EXPECT_TRUE(hash.has_value());
    auto done = server_.pool().write([&](storage::Connection& c) {
      return c.execute("UPDATE users SET password_hash = ?1 WHERE id = ?2", *hash, id);
    });
    EXPECT_TRUE(done.has_value());
    return id;
  }

  // Rows of refused logins gather before they are written: each login's rows are flushed after its
  // reply, so that the log keeps the order of the attempts.
  HttpResponse login(const std::string& username, const std::string& password, HeaderList headers = {}) {
    auto reply = client.post_json("/api/v1/auth/login",
                                  core::Json::object({{"username", username}, {"password", password}}),
                                  std::move(headers));
    server_.pool().flush_later();
    return reply;
  }

  std::string text(const std::string& sql) {
    auto value = server_.pool().with_connection([&](storage::Connection& c) { return c.query_text(sql); });
    EXPECT_TRUE(value.has_value());
    return value && *value ? **value : "<null>";
  }

  // The audit rows of the login area, "action|entity_type|entity_id|details" in insertion order.
  std::vector<std::string> audit_rows() {
    server_.pool().flush_later();
    std::vector<std::string> rows;
    auto done = server_.pool().with_connection([&](storage::Connection& c) -> core::Result<void> {
      auto s = TRY(c.prepare(
          "SELECT action, entity_type, entity_id, COALESCE(details, '<null>') FROM audit_log "
          "WHERE company_id = 'system' ORDER BY id"));
      while (TRY(s.step())) {
        rows.push_back(s.text_at(0) + "|" + s.text_at(1) + "|" + s.text_at(2) + "|" + s.text_at(3));
      }
      return {};
    });
    EXPECT_TRUE(done.has_value());
    return rows;
  }

  static HeaderList session(const std::string& id) { return {{"x-session-id", id}}; }

  core::ManualClock clock{kStart};

 private:
  ClockInstalled installed_{clock};
  ApiServer server_;

 protected:
  testing_support::HttpClient client = server_.client();
};

}  // namespace auth_test
