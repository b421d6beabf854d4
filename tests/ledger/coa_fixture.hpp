// The template and account-rules areas on the real server over a temporary database, with the
// companies and callers their tests need.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/log.hpp"
#include "fixtures/api_server.hpp"
#include "ledger/account_rules.hpp"
#include "ledger/coa_routes.hpp"

namespace coa_test {

using testing_support::ApiServer;
using testing_support::HeaderList;
using testing_support::HttpClient;
using testing_support::HttpResponse;

class CoaApi : public ::testing::Test {
 protected:
  void SetUp() override {
    ApiServer::Options options;
    options.mount = [](http::Router& routes, const std::shared_ptr<const http::AppState>& state) {
      routes.nest("/api/v1/coa-templates", ledger::coa_templates_router(state));
      routes.nest("/api/v1/account-rules", ledger::account_rules_router(state));
    };
    server_ = std::make_unique<ApiServer>(options);
    server_->add_company("acme");
    server_->add_company("beta");
    // A bookkeeper of acme only: ledger.manage there, no installation rights.
    const std::string anna = server_->add_user({"anna", {{"acme", "Boekhouder"}}, {"acme"}});
    // A bookkeeper of both companies.
    both_user_ = server_->add_user({"bert", {{"acme", "Boekhouder"}, {"beta", "Boekhouder"}}, {"acme", "beta"}});
    // A machine user of acme, without ledger.manage.
    const std::string machine = server_->add_user({"mach", {{"acme", "Api"}}, {"acme"}});
    // The installation's administrator: Admin of company default.
    const std::string root = server_->add_user({"root", {{"default", "Admin"}}, {"default"}});
    client_ = std::make_unique<HttpClient>(server_->client());
    anna_ = session_of(anna);
    bert_ = session_of(both_user_);
    machine_ = session_of(machine);
    root_ = session_of(root);
  }

  HeaderList session_of(const std::string& user) { return {{"x-session-id", server_->add_session(user)}}; }
  HeaderList key_of(const std::string& user, const std::string& company) {
    return {{"authorization", "Bearer " + server_->add_api_key(user, company)}};
  }

  HttpResponse get(const std::string& target, const HeaderList& who) { return client_->get(target, who); }
  HttpResponse del(const std::string& target, const HeaderList& who) { return client_->del(target, who); }
  HttpResponse post(const std::string& target, const std::string& json, const HeaderList& who) {
    return client_->post(target, json, with_json(who));
  }
  HttpResponse put(const std::string& target, const std::string& json, const HeaderList& who) {
    return client_->put(target, json, with_json(who));
  }

  void exec(const std::string& sql) { server_->db().exec(sql); }
  std::int64_t count(const std::string& sql) { return server_->db().count(sql); }

  // The local templates folder of this server: "templates" beside its database file.
  std::filesystem::path templates_dir() const { return server_->db().dir().path() / "templates"; }
  void write_local(const std::string& name, const std::string& text) {
    std::filesystem::create_directories(templates_dir());
    std::ofstream(templates_dir() / name, std::ios::binary) << text;
  }

  std::unique_ptr<ApiServer> server_;
  std::unique_ptr<HttpClient> client_;
  std::string both_user_;
  HeaderList anna_, bert_, machine_, root_;

 private:
  static HeaderList with_json(HeaderList headers) {
    headers.emplace_back("content-type", "application/json");
    return headers;
  }
};

// A small valid template document; `accounts` and `journals` are JSON array texts.
inline std::string template_doc(const std::string& id, const std::string& accounts, const std::string& journals,
                                const std::string& extra = "") {
  return R"({"schema_version":"1.0","id":")" + id + R"(","name":{"nl":"Test )" + id +
         R"("},"description":{"nl":"Om te testen"},"country":"NL","accounts":)" + accounts +
         R"(,"journals":)" + journals + extra + "}";
}

// The WARN lines logged while it lives.
class WarningCapture {
 public:
  WarningCapture() {
    core::log::set_listener([this](core::log::Level level, std::string_view line) {
      if (level != core::log::Level::Warn) return;
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    });
  }
  ~WarningCapture() { core::log::set_listener(nullptr); }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace coa_test
