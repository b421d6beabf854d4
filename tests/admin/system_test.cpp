// Test mail to a real SMTP server, the update check against a loopback manifest server, and the
// system monitor.
#include <unistd.h>

#include "admin/update_check.hpp"
#include "admin_fixture.hpp"
#include "core/json.hpp"
#include "http/server.hpp"
#include "mail/smtp_sink.hpp"
#include "storage/settings.hpp"

namespace admin_test {
namespace {

// The three stages share the settings stored here: a mail that arrives, bodies refused for want of
// an address, and a send that fails. Blanking smtp_host must therefore stay behind the delivery,
// or the first stage would fail as well.
TEST_F(AdminRoutes, TestMailArrivesAndItsFailureReasonReachesTheCaller) {
  testing_support::SmtpSink sink;
  for (auto [key, value] : std::vector<std::pair<std::string, std::string>>{
           {"smtp_host", "127.0.0.1"}, {"smtp_port", std::to_string(sink.port())}, {"smtp_tls", "none"},
           {"smtp_from", "boekhouding@example.nl"}}) {
    // A setting that was not stored would only show up later as a puzzling send failure, so the
    // test stops here instead.
    ASSERT_TRUE(storage::set_setting(server.pool(), "default", key, value).has_value());
  }
  auto sent = client.post_json("/api/v1/settings/send-test-email", core::Json::object({{"to", "ik@example.nl"}}), as(admin));
  ASSERT_EQ(sent.status, 200) << sent.body;
  EXPECT_EQ(sent.body, R"({"status":"ok","message":"Test email sent successfully"})");
  auto received = sink.wait_for(1);
  // The size check is fatal because the lines below index received[0].
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].recipients, std::vector<std::string>{"ik@example.nl"});
  EXPECT_EQ(received[0].header("Subject"), "Quorvane - Test Email");
  EXPECT_NE(received[0].body().find("Als u dit bericht ontvangt, is de SMTP configuratie correct."), std::string::npos);

  // A missing, a null and an empty address get the same answer. The bodies are posted as raw text
  // so that each form reaches the route exactly as written.
  for (const char* body : {"{}", R"({"to":null})", R"({"to":""})"}) {
    auto refused = client.post("/api/v1/settings/send-test-email", body, {{"x-session-id", admin}, {"content-type", "application/json"}});
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.json()["error"], core::Json("Email address is required"));
  }
  ASSERT_TRUE(storage::set_setting(server.pool(), "default", "smtp_host", "").has_value());
  auto failed = client.post_json("/api/v1/settings/send-test-email", core::Json::object({{"to", "ik@example.nl"}}), as(admin));
  EXPECT_EQ(failed.status, 400);
  EXPECT_EQ(failed.json()["error_key"], core::Json("error.email_send_failed"));
  EXPECT_EQ(failed.json()["error_params"]["reason"], core::Json("Email not configured (smtp_host is empty)"));
  // smtp_host is still blank here, so 403 instead of 400 shows that the caller's right is settled
  // before the mail settings matter.
  EXPECT_EQ(client.post_json("/api/v1/settings/send-test-email", core::Json::object({{"to", "x@y.nl"}}), as(bookkeeper)).status, 403);
}

TEST_F(AdminRoutes, TheUpdateCheckComparesTheManifestsVersion) {
  ::setenv("QUORVANE_ALLOW_TEST_URLS", "1", 1);  // as the test runner sets it
  http::ServerOptions options;
  // Port 0 lets the system pick a free port. The real number is known only after the start and is
  // read back for the base URL.
  options.port = 0;
  options.worker_threads = 1;
  auto manifest_server = http::Server::start(options, [](http::Request& request) {
    if (request.path == "/fail") return http::Response::text(500, "kapot");
    // The leading v must not count in the comparison. Both this manifest and the 0.95.18 one fit
    // only a build from 0.95.17 up to but not including 0.95.18, so a version bump has to move
    // them along.
    if (request.path == "/same") return http::Response::json_text(R"({"latest":"v0.95.17"})");
    return http::Response::json_text(
        R"({"latest":"0.95.18","download_url":"https://example.nl/q.deb","notes":"Fixes","released_at":"2026-12-01"})");
  });
  ASSERT_TRUE(manifest_server.has_value());
  const std::string base = "http://127.0.0.1:" + std::to_string((*manifest_server)->port());
  // Stores the URL and then asks the route, so each call overwrites the previous URL. A failed
  // fetch still answers 200 and reports itself in the body. The checks are EXPECT because ASSERT
  // cannot be used in a lambda that returns a value.
  auto check = [&](const std::string& url) {
    EXPECT_TRUE(storage::set_setting(server.pool(), "default", "update_check_url", url).has_value());
    auto reply = client.get("/api/v1/settings/version-check", as(admin));
    EXPECT_EQ(reply.status, 200) << reply.body;
    return reply.json();
  };

  auto newer = check(base + "/release.json");
  // The trace stays in force until the end of the test, so later failures print this first reply
  // too.
  SCOPED_TRACE(newer.dump());
  EXPECT_EQ(newer["update_available"], core::Json(true));
  EXPECT_EQ(newer["latest"], core::Json("0.95.18"));
  EXPECT_EQ(newer["download_url"], core::Json("https://example.nl/q.deb"));
  EXPECT_EQ(newer["source"], core::Json(base + "/release.json"));
  EXPECT_EQ(check(base + "/same")["update_available"], core::Json(false));
  auto failed = check(base + "/fail");
  EXPECT_EQ(failed["check_failed"], core::Json(true));
  // The reason is built from the status, not from the body the manifest server sent.
  EXPECT_EQ(failed["reason"], core::Json("HTTP 500 Internal Server Error"));

  // Plain http outside the test switch is refused before any request.
  ::unsetenv("QUORVANE_ALLOW_TEST_URLS");
  // The manifest server is still running and would offer 0.95.18, so this failure comes from the
  // URL itself. The environment belongs to the whole process, which is why the switch goes back on
  // straight after the call.
  auto refused = check(base + "/release.json");
  ::setenv("QUORVANE_ALLOW_TEST_URLS", "1", 1);
  EXPECT_EQ(refused["check_failed"], core::Json(true));
  EXPECT_TRUE(refused["reason"].as_string()->starts_with("fetch: ")) << refused.dump();

  ASSERT_TRUE(storage::set_setting(server.pool(), "default", "update_check_enabled", "false").has_value());
  // Switched off, the reply shrinks to three fields, without latest or source. The version is
  // joined in between two raw strings, so QUORVANE_VERSION has to be a string literal.
  EXPECT_EQ(client.get("/api/v1/settings/version-check", as(admin)).body,
            R"({"current":")" QUORVANE_VERSION R"(","enabled":false,"update_available":false})");
  // Whether a newer version exists is no administrator's secret: every signed-in user may ask.
  EXPECT_EQ(client.get("/api/v1/settings/version-check", as(bookkeeper)).status, 200);

  using admin::parse_version;
  EXPECT_EQ(parse_version("v0.96.0"), (admin::VersionTriple{0, 96, 0}));
  // An empty part counts as 0 and keeps its place, so the 3 stays third.
  EXPECT_EQ(parse_version("1..3"), (admin::VersionTriple{1, 0, 3}));
  EXPECT_EQ(parse_version("1.2-rc1"), (admin::VersionTriple{1, 2, 0}));
  // The suffix is cut at the hyphen, so the 4 behind its dot does not become a part.
  EXPECT_EQ(parse_version("1.2.3-beta.4"), (admin::VersionTriple{1, 2, 3}));
  // A part too large to hold becomes 0 on its own, and the parts after it are still read.
  EXPECT_EQ(parse_version("99999999999.1.1"), (admin::VersionTriple{0, 1, 1}));
  EXPECT_EQ(parse_version(""), (admin::VersionTriple{0, 0, 0}));
}

TEST_F(AdminRoutes, TheMonitorShowsProcessDatabaseAndTheLastBackup) {
  // This one booking gives the two transaction_lines rows that the table count below expects.
  book("acme", 1, "10.00");
  auto empty = client.get("/api/v1/monitor/status", as(admin)).json();
  // Before the first backup the time and status are null while the figures are 0. This must be
  // read before backup-now runs.
  EXPECT_EQ(empty["backup"].dump(),
            R"({"last_at":null,"last_bytes":0,"last_duration_ms":0,"last_status":null,"last_encrypted":false})");
  ASSERT_EQ(client.post("/api/v1/settings/backup-now", "", as(admin)).status, 200);

  auto status = client.get("/api/v1/monitor/status", as(admin)).json();
  EXPECT_EQ(status["process"]["pid"].as_uint64(), static_cast<std::uint64_t>(::getpid()));
  EXPECT_GT(*status["process"]["rss_bytes"].as_uint64(), 0u);
  EXPECT_GT(*status["system"]["total_ram_bytes"].as_uint64(), 0u);
  EXPECT_EQ(status["database"]["path"], core::Json((server.db().dir() / "test.db").string()));
  EXPECT_GT(*status["database"]["db_bytes"].as_uint64(), 0u);
  // A table added to the monitor's list changes this number. The check is fatal because the next
  // line picks a table by position.
  ASSERT_EQ(status["database"]["tables"].size(), 14u);
  EXPECT_EQ(status["database"]["tables"][1].dump(), R"({"table":"transaction_lines","rows":2})");
  EXPECT_EQ(status["version"], core::Json(QUORVANE_VERSION));
  EXPECT_EQ(status["backup"]["last_status"], core::Json("ok"));
  EXPECT_GT(*status["backup"]["last_bytes"].as_int64(), 0);
  EXPECT_EQ(status["backup"]["last_encrypted"], core::Json(false));

  // Text that is not wholly a number reads as 0, not as the 12 it starts with, and the status page
  // keeps answering.
  ASSERT_TRUE(storage::set_setting(server.pool(), "default", "monitor.last_backup_bytes", "12ab").has_value());
  EXPECT_EQ(client.get("/api/v1/monitor/status", as(admin)).json()["backup"]["last_bytes"], core::Json(0));
  // A signed-in user without the right gets 403, while the caller from as_key() gets 401.
  EXPECT_EQ(client.get("/api/v1/monitor/status", as(bookkeeper)).status, 403);
  EXPECT_EQ(client.get("/api/v1/monitor/status", as_key()).status, 401);
}

}  // namespace
}  // namespace admin_test
