// No secret that passes through the access and login routes (API keys, invitation tokens,
// temporary and reset passwords, reset codes, TOTP secrets) is kept in the database files or
// written to the log, at any level.
#include <filesystem>
#include <fstream>
#include <mutex>

#include "core/log.hpp"
#include "fixture.hpp"
#include "mail/deferred.hpp"
#include "mail/smtp_sink.hpp"
#include "storage/settings.hpp"

namespace {

using namespace access_test;
using core::Json;

class Secrets : public AccessApi {};

// Takes each secret through its route while the log is captured, then searches for its plain
// bytes. The order counts: the mails are awaited, the audit is flushed and the checkpoint made
// before the files are read, so that nothing is still on its way to disk.
TEST_F(Secrets, StayOutOfTheDatabaseFilesAndTheLog) {
  std::mutex mutex;
  std::string logged;
  const auto level = core::log::level();
  core::log::set_level(core::log::Level::Trace);
  // Log lines can come from the server's threads while this one goes on, so both the append here
  // and the search at the end take the mutex.
  core::log::set_listener([&](core::log::Level, std::string_view line) {
    std::lock_guard lock(mutex);
    logged.append(line).push_back('\n');
  });
  testing_support::SmtpSink sink;
  auto& pool = server().pool();
  // Mail is pointed at the local sink, from which the reset code is read back later.
  ASSERT_TRUE(storage::set_setting(pool, "default", "smtp_host", "127.0.0.1"));
  ASSERT_TRUE(storage::set_setting(pool, "default", "smtp_port", std::to_string(sink.port())));
  ASSERT_TRUE(storage::set_setting(pool, "default", "smtp_tls", "none"));
  server().db().exec("UPDATE users SET email = 'admin@example.nl' WHERE id = '" + admin + "'");

  std::vector<std::string> secrets;
  auto key = client.post_json("/api/v1/auth/api-keys", Json::object({{"name", "k"}, {"company_id", "acme"}}));
  secrets.push_back(*key.json()["api_key"].as_string());
  auto invite = client.post_json("/api/v1/auth/invite-client",
                                 Json::object({{"company_id", "acme"}, {"email", "k@example.nl"}, {"display_name", "K"}}));
  secrets.push_back(*invite.json()["token"].as_string());
  auto accepted = server().client().post_json("/api/v1/auth/accept-invite",
                                              Json::object({{"token", secrets.back()}, {"password", "klant-wachtwoord-1"}}));
  ASSERT_EQ(accepted.status, 200) << accepted.body;
  secrets.push_back("klant-wachtwoord-1");
  const std::string klant = *accepted.json()["user_id"].as_string();
  auto reset = client.put("/api/v1/auth/users/reset-password", Json::object({{"user_id", klant}}).dump(),
                          {{"content-type", "application/json"}});
  secrets.push_back(*reset.json()["temporary_password"].as_string());
  auto totp = client.post_json("/api/v1/auth/totp/setup", Json::object({{"password", "admin-wachtwoord"}}));
  ASSERT_EQ(totp.status, 200) << totp.body;
  secrets.push_back(*totp.json()["secret"].as_string());
  ASSERT_EQ(server().client().post_json("/api/v1/auth/forgot-password", Json::object({{"email", "admin@example.nl"}})).status,
            200);
  mail::wait_for_deferred_mails();
  const auto mails = sink.wait_for(2);
  ASSERT_EQ(mails.size(), 2u);
  const std::string body = mails[1].body();
  const auto start = body.find("password:\r\n\r\n");
  ASSERT_NE(start, std::string::npos);
  // 13 is the length of the marker: 9 characters for "password:" and 4 for the two line ends. The
  // assertion above is needed first, since npos + 13 would wrap round to a small offset.
  secrets.push_back(body.substr(start + 13, 73));
  // A request that carries the key and a wrong login that carries a password.
  EXPECT_EQ(server().client().get("/api/v1/groups/list?company_id=acme", {{"authorization", "Bearer " + secrets[0]}}).status,
            200);
  EXPECT_EQ(login("admin", "verkeerd-geheim-wachtwoord").status, 401);
  secrets.push_back("verkeerd-geheim-wachtwoord");
  server().flush_audit();
  // The listener refers to mutex and logged, so it has to be gone before they are.
  core::log::set_listener(nullptr);
  core::log::set_level(level);
  ASSERT_TRUE(pool.checkpoint());

  std::string files;
  // All regular files below the directory are read as raw bytes, so files lying beside the main
  // database file are searched too.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(server().db().dir().path())) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    files.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // With nothing read, every search below would succeed.
  ASSERT_FALSE(files.empty());
  for (const auto& secret : secrets) {
    // An empty text is found at position 0 of any string and a short one can turn up by chance, so
    // the search means something only for a secret of some length.
    ASSERT_GE(secret.size(), 12u);
    EXPECT_EQ(files.find(secret), std::string::npos) << "in the database files: " << secret;
    std::lock_guard lock(mutex);
    EXPECT_EQ(logged.find(secret), std::string::npos) << "in the log: " << secret;
  }
}

}  // namespace
