// The access areas (groups, users, API keys, invitations) with the login area beside them, on the
// real server over a migrated temporary database: company "default" with its administrator, and
// two client companies "acme" and "beta".
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "access/routes.hpp"
#include "auth/routes.hpp"
#include "core/crypto.hpp"
#include "fixtures/api_server.hpp"

namespace access_test {

using testing_support::ApiServer;
using testing_support::HeaderList;
using testing_support::HttpResponse;

class AccessApi : public ::testing::Test {
 protected:
  AccessApi() : server_(options()) {
    server_.add_company("acme");
    server_.add_company("beta");
    admin = add_user({"admin", {{"default", "Admin"}}, {}}, "admin-wachtwoord");
    client = server_.client();
    client.set_default_header("x-session-id", server_.add_session(admin));
  }

  static ApiServer::Options options() {
    ApiServer::Options o;
    o.mount = [](http::Router& routes, const std::shared_ptr<const http::AppState>& state) {
      routes.nest("/api/v1/auth", auth::auth_router(state));
      routes.nest("/api/v1/auth", access_control::accounts_router(state));
      routes.nest("/api/v1/groups", access_control::groups_router(state));
    };
    return o;
  }

  ApiServer& server() { return server_; }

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

  HeaderList session_of(const std::string& user) { return {{"x-session-id", server_.add_session(user)}}; }

  std::int64_t count(const std::string& sql) { return server_.db().count(sql); }
  std::string text(const std::string& sql) {
    auto value = server_.pool().with_connection([&](storage::Connection& c) { return c.query_text(sql); });
    EXPECT_TRUE(value.has_value());
    return value && *value ? **value : "<null>";
  }

  static std::string error_key(const HttpResponse& reply) {
    const auto json = reply.json();
    const std::string* key = json["error"].as_string();
    return key ? *key : "<none>";
  }

  HttpResponse login(const std::string& username, const std::string& password) {
    auto anonymous = server_.client();
    return anonymous.post_json("/api/v1/auth/login",
                               core::Json::object({{"username", username}, {"password", password}}));
  }

 private:
  ApiServer server_;

 protected:
  std::string admin;
  testing_support::HttpClient client{0};
};

}  // namespace access_test
