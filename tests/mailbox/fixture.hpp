// The mailbox area on the real server over a temporary database, with a real dovecot as the
// company's IMAP server: an administrator of "default" (who saves the IMAP settings through the
// settings API, as a user would), a bookkeeper of acme and one of beta.
#pragma once

#include "support/testdata.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "admin/routes.hpp"
#include "core/json.hpp"
#include "fixtures/api_server.hpp"
#include "mailbox/routes.hpp"
#include "support/books_invariant.hpp"
#include "support/dovecot.hpp"
#include "support/temp_dir.hpp"

namespace mailbox_test {

using testing_support::ApiServer;
using testing_support::Dovecot;
using testing_support::mail_with_pdf;
using testing_support::HeaderList;
using testing_support::HttpClient;
using testing_support::HttpResponse;

// Binary mode keeps the CRLF line ends and attachment bytes unchanged. A file that cannot be
// opened gives an empty string, not an error, so a mistyped fixture name shows up only later in
// the test.
inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline std::filesystem::path testdata() { return testing_support::testdata_root(); }

// Built from the source folder, so the tests do not depend on the directory they are started from.
inline std::filesystem::path mail_fixture(const std::string& name) {
  return testing_support::source_dir() / "tests" / "fixtures" / "mail" / name;
}
inline std::string eml(const std::string& name) { return read_file(mail_fixture(name)); }

// The marker lands in a PDF comment line, so different markers give files with different bytes. It
// must not hold a line break, which would end that comment.
inline std::string small_pdf(const std::string& marker = "") {
  return "%PDF-1.4\n% " + marker + "\n1 0 obj << >> endobj\ntrailer << >>\n%%EOF\n";
}

// Each test gets its own dovecot, server and users. Tests act through HTTP with the header lists
// below, and use server_->db() to prepare or inspect rows directly.
class MailboxApi : public ::testing::Test {
 protected:
  static constexpr const char* kPassword = "Wachtwoord-7f3!q";

  // The environment variable is set before the server is built, so that it is in place for
  // whatever the server does. It applies to the whole test process and is not reset afterwards.
  void SetUp() override {
    ::setenv("QUORVANE_ALLOW_TEST_URLS", "1", 1);
    dovecot_ = std::make_unique<Dovecot>();
    dovecot_->add_user("acme", kPassword);
    ApiServer::Options options;
    // Mounts the mailbox routes plus the settings routes, which save_setting needs.
    options.mount = [](http::Router& routes, const std::shared_ptr<const http::AppState>& state) {
      mailbox::mount_routes(routes, state);
      routes.nest("/api/v1/settings", admin::settings_router(state));
    };
    server_ = std::make_unique<ApiServer>(options);
    server_->add_company("acme");
    server_->add_company("beta");
    // Root is an administrator of all three companies, because save_setting sends each company's
    // settings with this one session.
    admin_ = {{"x-session-id", server_->add_session(server_->add_user({"root", {{"default", "Admin"}, {"acme", "Admin"}, {"beta", "Admin"}}, {}}))}};
    anna_id_ = server_->add_user({"anna", {{"acme", "Boekhouder"}}, {"acme"}});
    anna_ = {{"x-session-id", server_->add_session(anna_id_)}};
    bert_ = {{"x-session-id", server_->add_session(server_->add_user({"bert", {{"beta", "Boekhouder"}}, {"beta"}}))}};
    client_ = std::make_unique<HttpClient>(server_->client());
  }

  // Saves one setting of a company through the settings API as the administrator.
  void save_setting(const std::string& company, const std::string& key, const std::string& value) {
    const auto body = core::Json::object({{"company_id", company}, {"key", key}, {"value", value}}).dump();
    auto reply = client_->post("/api/v1/settings?company_id=" + company, body, json(admin_));
    // On failure this returns from the helper alone; the test goes on with the setting unsaved.
    ASSERT_EQ(reply.status, 200) << key << ": " << reply.body;
  }

  // acme's mailbox on the test dovecot.
  void configure_acme(const std::string& folder = "INBOX", const std::string& password = kPassword) {
    save_setting("acme", "mailbox_imap_host", "127.0.0.1");
    save_setting("acme", "mailbox_imap_port", std::to_string(dovecot_->port()));
    save_setting("acme", "mailbox_imap_username", "acme");
    // The default equals the password given to add_user in SetUp; a test can pass another one to
    // configure a login that does not match.
    save_setting("acme", "mailbox_imap_password", password);
    save_setting("acme", "mailbox_imap_folder", folder);
  }

  // Takes the list by value, so adding the content type leaves admin_, anna_ and bert_ unchanged.
  static HeaderList json(HeaderList headers) {
    headers.emplace_back("content-type", "application/json");
    return headers;
  }

  // The authentication layer checks the company of the query, the handler the body's: a client
  // names it in both.
  HttpResponse post(const std::string& path, const core::Json& body, const HeaderList& who) {
    std::string target = path;
    // Adds the query only if the body has a company_id string and the path has no query yet: a
    // body for "acme" sent to "/api/v1/mailbox/filters" goes to
    // "/api/v1/mailbox/filters?company_id=acme". A path with its own query is kept, so a test can
    // make the two differ. The value is not URL-escaped.
    if (const core::Json* company = body.find("company_id"); company != nullptr && company->is_string() &&
                                                             path.find('?') == std::string::npos) {
      target += "?company_id=" + *company->as_string();
    }
    return client_->post(target, body.dump(), json(who));
  }
  // A null `who` stands for Anna; a default argument cannot name the member anna_ itself.
  HttpResponse poll_now(const std::string& company = "acme", const HeaderList* who = nullptr) {
    return post("/api/v1/mailbox/poll-now", core::Json::object({{"company_id", company}}), who ? *who : anna_);
  }
  core::Json poll_ok() {
    auto reply = poll_now();
    // ASSERT_EQ cannot be used in a function that returns a value, so after a failure the error
    // reply's JSON is returned and the test continues.
    EXPECT_EQ(reply.status, 200) << reply.body;
    return reply.json();
  }
  // Always asks as Anna. The argument replaces the whole query, so a caller that leaves out the
  // status gets the pending messages only.
  core::Json messages(const std::string& query = "company_id=acme&status=all") {
    auto reply = client_->get("/api/v1/mailbox/messages?" + query, anna_);
    EXPECT_EQ(reply.status, 200) << reply.body;
    return reply.json();
  }
  std::int64_t count(const std::string& sql) { return server_->db().count(sql); }

  // Checks both companies, so a change that lands in the wrong company's books is noticed too.
  void expect_books_balance() {
    EXPECT_TRUE(testing_support::books_balance(server_->pool(), "acme"));
    EXPECT_TRUE(testing_support::books_balance(server_->pool(), "beta"));
  }

  // Members are destroyed in reverse order: first the client, then the server, and dovecot last,
  // so the IMAP server outlives the server that polls it.
  std::unique_ptr<Dovecot> dovecot_;
  std::unique_ptr<ApiServer> server_;
  std::unique_ptr<HttpClient> client_;
  HeaderList admin_;
  HeaderList anna_;
  HeaderList bert_;
  std::string anna_id_;
};

}  // namespace mailbox_test
