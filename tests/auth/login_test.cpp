// Password login over loopback HTTP: the address and user limits, the lockout kept in the user's
// row, and what each outcome leaves in the audit log. Time moves only by the test's clock.
#include "fixture.hpp"
#include "storage/settings.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include "core/log.hpp"
#include "support/eventually.hpp"

namespace {

using namespace auth_test;

class Login : public AuthApi {
 protected:
  void SetUp() override { anna = add_user({"anna", {{"default", "Boekhouder"}}, {"default"}}, "juist-wachtwoord"); }

  std::string attempts() { return text("SELECT failed_login_attempts || '/' || COALESCE(locked_until, 'open') FROM users WHERE username = 'anna'"); }

  std::string anna;
  const std::string invalid = error_reply("error.auth.invalid_credentials");
  const std::string limited = error_reply("error.auth.rate_limited", "error.rate_limited");
  const std::string locked = error_reply("error.auth.rate_limited");
};

TEST_F(Login, WrongPasswordsLockTheAccountUntilTheLockHasPassed) {
  // Four failures a minute apart, a fifth at ten minutes: the fifth locks for 15 minutes.
  for (int i = 1; i <= 4; ++i) {
    auto reply = login("anna", "fout");
    EXPECT_EQ(reply.status, 401);
    EXPECT_EQ(reply.body, invalid);
    EXPECT_EQ(attempts(), std::to_string(i) + "/open");
    clock.advance_seconds(60);
  }
  clock.set(kStart.plus_seconds(600));
  EXPECT_EQ(login("anna", "fout").body, invalid);
  const core::Timestamp lock_end = kStart.plus_seconds(600 + 900);
  EXPECT_EQ(attempts(), "5/" + lock_end.to_rfc3339());

  // Five hits of this address within the window: the limiter answers before the password counts.
  auto refused = login("anna", "juist-wachtwoord");
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.body, limited);

  // At 16 minutes the first four hits have aged out of the window, but the lock still runs.
  clock.set(kStart.plus_seconds(16 * 60));
  auto blocked = login("anna", "juist-wachtwoord");
  EXPECT_EQ(blocked.status, 401);
  EXPECT_EQ(blocked.body, locked);
  EXPECT_EQ(attempts(), "5/" + lock_end.to_rfc3339());

  // Once the lock has run out a single wrong password locks again at once ...
  clock.set(lock_end.plus_seconds(1));
  EXPECT_EQ(login("anna", "fout").body, invalid);
  const core::Timestamp relock_end = lock_end.plus_seconds(1 + 900);
  EXPECT_EQ(attempts(), "6/" + relock_end.to_rfc3339());
  EXPECT_EQ(login("anna", "juist-wachtwoord").body, locked);

  // ... and after that lock the right password opens the account and clears the count.
  clock.set(relock_end.plus_seconds(-1));
  EXPECT_EQ(login("anna", "juist-wachtwoord").body, locked);
  clock.set(relock_end);  // the lock ends at that instant
  auto opened = login("anna", "juist-wachtwoord");
  EXPECT_EQ(opened.status, 200) << opened.body;
  EXPECT_EQ(attempts(), "0/open");

  // The attempts at the locked account at 16 and 25 minutes share a row; the one at 40 minutes
  // falls in a window of its own.
  const std::vector<std::string> rows = audit_rows();
  ASSERT_EQ(rows.size(), 10u);
  EXPECT_EQ(rows[0], "login_failed|user|" + anna + "|wrong password, ip=127.0.0.1, attempt=1");
  EXPECT_EQ(rows[4], "login_failed|user|" + anna + "|wrong password, ip=127.0.0.1, attempt=5");
  EXPECT_EQ(rows[5], "login_blocked|ip|127.0.0.1|rate limited");
  EXPECT_EQ(rows[6], "login_blocked|user|" + anna + "|account locked, refusals=2");
  EXPECT_EQ(rows[7], "login_failed|user|" + anna + "|wrong password, ip=127.0.0.1, attempt=6");
  EXPECT_EQ(rows[8], "login_blocked|user|" + anna + "|account locked");
  EXPECT_EQ(rows[9], "login|user|" + anna + "|anna, ip=127.0.0.1");
}

TEST_F(Login, AnUnknownNameIsAnsweredLikeAWrongPasswordAndCounts) {
  auto reply = login("Anna", "juist-wachtwoord");  // names are matched with their letter case
  EXPECT_EQ(reply.status, 401);
  EXPECT_EQ(reply.body, invalid);
  EXPECT_EQ(attempts(), "0/open");
  EXPECT_EQ(audit_rows(), (std::vector<std::string>{"login_failed|user|Anna|unknown user, ip=127.0.0.1"}));

  // The name's own key fills up as well as the address's.
  for (int i = 0; i < 4; ++i) login("Anna", "x");
  auto refused = login("Anna", "x");
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(audit_rows().back(), "login_blocked|ip|127.0.0.1|rate limited");
  server().state()->login_limiter->reset_rate_limit("127.0.0.1");
  EXPECT_EQ(login("Anna", "x").status, 429);
  EXPECT_EQ(audit_rows().back(), "login_blocked|user|Anna|rate limited");
  // Another name from the same (now cleared) address is not held back by Anna's key.
  EXPECT_EQ(login("anna", "juist-wachtwoord").status, 200);
}

// Forty wrong passwords sent at once: the limit holds, because each attempt reserves its hit
// before the password work and the lockout is decided by the update that counts it.
TEST_F(Login, AConcurrentBurstGetsNoMorePasswordChecksThanTheLimit) {
  std::vector<std::thread> threads;
  std::atomic<int> refused{0};
  for (int i = 0; i < 20; ++i) {
    threads.emplace_back([&] {
      auto own = server().client();
      auto reply = own.post_json("/api/v1/auth/login", core::Json::object({{"username", "anna"}, {"password", "fout"}}));
      if (reply.status == 429) ++refused;
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(refused.load(), 15);
  EXPECT_EQ(attempts().substr(0, 2), "5/");
  int checked = 0;
  for (const auto& row : audit_rows()) checked += row.starts_with("login_failed|") ? 1 : 0;
  EXPECT_EQ(checked, 5);
}

// Refused attempts that change nothing (an unknown name, a locked account, a full limiter) are
// answered without waiting for the disk: their rows gather with others. So they answer while the
// writer is held, and their rows arrive once it is free again.
TEST_F(Login, RefusalsThatChangeNothingAnswerWhileTheWriterIsHeld) {
  const std::string lock_end = kStart.plus_seconds(900).to_rfc3339();
  struct Case {
    std::string name;
    std::string username;
    int status;
    std::string body;
    std::string row;
  };
  const std::vector<Case> cases = {
      {"locked account", "anna", 401, locked, "login_blocked|user|" + anna + "|account locked"},
      {"unknown name", "nobody", 401, invalid, "login_failed|user|nobody|unknown user, ip=127.0.0.1"},
      {"full limiter", "anna", 429, limited, "login_blocked|ip|127.0.0.1|rate limited"},
  };
  db().exec("UPDATE users SET locked_until = '" + lock_end + "' WHERE username = 'anna'");
  // Four hits of this address: the unknown name is the fifth, and then the limiter is full.
  for (int i = 0; i < 4; ++i) login("nobody" + std::to_string(i), "x");
  for (const auto& c : cases) {
    std::atomic<bool> answered{false};
    HttpResponse reply;
    std::thread attempt;
    {
      auto paused = server().pool().pause_writer();
      ASSERT_TRUE(paused);
      attempt = std::thread([&] {
        auto own = server().client();
        reply = own.post_json("/api/v1/auth/login",
                              core::Json::object({{"username", c.username}, {"password", "juist-wachtwoord"}}));
        answered = true;
      });
      EXPECT_TRUE(testing_support::eventually([&] { return answered.load(); }))
          << c.name << ": the reply waited for the writer";
    }
    attempt.join();
    EXPECT_EQ(reply.status, c.status) << c.name;
    EXPECT_EQ(reply.body, c.body) << c.name;
    EXPECT_EQ(audit_rows().back(), c.row) << c.name;
  }
}

// A success forgets the user's failures and its own reserved hit on the address, nothing more:
// the failures of the address stay until they age out, whoever signs in meanwhile. Otherwise a
// user who signs in now and then could try other users' passwords without end.
TEST_F(Login, ASignInTakesBackOnlyItsOwnHitOnTheAddress) {
  add_user({"bob", {{"default", "Boekhouder"}}, {"default"}}, "bobs-wachtwoord");
  add_user({"carla", {{"default", "Boekhouder"}}, {"default"}}, "carlas-wachtwoord");
  struct Step {
    std::int64_t minute;
    std::string username, password;
    int status;
  };
  const std::vector<Step> steps = {
      // Four wrong guesses at other names, then a right sign-in of one's own.
      {0, "bob", "raden-1", 401},
      {0, "carla", "raden-2", 401},
      {0, "niemand", "raden-3", 401},
      {0, "bob", "raden-4", 401},
      {0, "anna", "juist-wachtwoord", 200},
      // Again: the fifth wrong guess in all is answered, and from then on the address is held.
      {1, "carla", "raden-5", 401},
      {1, "bob", "raden-6", 429},
      {1, "niemand", "raden-7", 429},
      {1, "anna", "juist-wachtwoord", 429},
      {14, "anna", "juist-wachtwoord", 429},
      // The first four have aged out; the fifth still counts.
      {15, "anna", "juist-wachtwoord", 200},
      {15, "niemand", "raden-8", 401},
      {15, "niemand", "raden-9", 401},
      {15, "niemand", "raden-10", 401},
      {15, "niemand", "raden-11", 401},
      {15, "niemand", "raden-12", 429},
  };
  for (const auto& step : steps) {
    clock.set(kStart.plus_seconds(step.minute * 60));
    EXPECT_EQ(login(step.username, step.password).status, step.status)
        << "minute " << step.minute << ", " << step.username << " " << step.password;
  }
  // The user's own failures were forgotten by the success.
  for (int i = 0; i < 4; ++i) login("anna", "fout");
  EXPECT_EQ(attempts(), "0/open");
}

TEST_F(Login, SixUsersSignInFromOneAddressAndLeaveItsAllowanceWhole) {
  std::vector<std::string> names = {"anna"};
  for (int i = 2; i <= 6; ++i) {
    names.push_back("gebruiker-" + std::to_string(i));
    add_user({names.back(), {{"default", "Readonly"}}, {"default"}}, "juist-wachtwoord");
  }
  for (const auto& name : names) EXPECT_EQ(login(name, "juist-wachtwoord").status, 200) << name;
  // The five failures the address is allowed are all still there.
  for (int i = 1; i <= 5; ++i) EXPECT_EQ(login("niemand", "raden").status, 401) << i;
  EXPECT_EQ(login("anna", "juist-wachtwoord").status, 429);
}

// A held address or name leaves one row per window, whatever the number of refusals, with the
// number folded into it, and one warning; a locked account likewise.
TEST_F(Login, RefusalsOfAHeldKeyFoldIntoOneRowAndOneWarningPerWindow) {
  std::vector<std::string> warnings;
  std::mutex warnings_mutex;
  core::log::set_listener([&](core::log::Level level, std::string_view line) {
    if (level != core::log::Level::Warn) return;
    std::lock_guard lock(warnings_mutex);
    warnings.emplace_back(line);
  });
  struct Window {
    std::string name;
    std::function<void()> fill;          // brings the key to its limit
    std::function<HttpResponse()> send;  // one refused attempt
    int refusals;
    std::string row;
    std::string warning;
  };
  ASSERT_TRUE(storage::set_setting(server().pool(), "default", "trusted_proxies", "127.0.0.1"));
  int forwarded = 0;
  const auto from_elsewhere = [&] {
    return HeaderList{{"x-forwarded-for", "198.51.100." + std::to_string(++forwarded)}};
  };
  const std::vector<Window> windows = {
      {"address",
       [&] {
         for (int i = 0; i < 5; ++i) login("niemand-" + std::to_string(i), "x");
       },
       [&] { return login("niemand", "x"); }, 200, "login_blocked|ip|127.0.0.1|rate limited, refusals=200",
       "Login rate-limited for IP 127.0.0.1"},
      {"the same address in its next window",
       [&] {
         for (int i = 0; i < 5; ++i) login("niemand-" + std::to_string(i), "x");
       },
       [&] { return login("niemand", "x"); }, 3, "login_blocked|ip|127.0.0.1|rate limited, refusals=3",
       "Login rate-limited for IP 127.0.0.1"},
      {"user name from many addresses",
       [&] {
         for (int i = 0; i < 5; ++i) login("Anna", "x", from_elsewhere());
       },
       [&] { return login("Anna", "x", from_elsewhere()); }, 40, "login_blocked|user|Anna|rate limited, refusals=40",
       "Login rate-limited for user Anna"},
      {"locked account",
       [&] { db().exec("UPDATE users SET locked_until = '9999-01-01T00:00:00+00:00' WHERE username = 'anna'"); },
       [&] { return login("anna", "juist-wachtwoord", from_elsewhere()); }, 30,
       "login_blocked|user|" + anna + "|account locked, refusals=30",
       "Password attempt for locked account anna from 198.51.100."},
  };
  for (const auto& window : windows) {
    clock.advance_seconds(16 * 60);  // every earlier hit and window has run out
    window.fill();
    const std::size_t rows_before = audit_rows().size();
    {
      std::lock_guard lock(warnings_mutex);
      warnings.clear();
    }
    for (int i = 0; i < window.refusals; ++i) {
      const int status = window.send().status;
      EXPECT_TRUE(status == 429 || status == 401) << window.name << ": " << status;
    }
    const auto rows = audit_rows();
    ASSERT_EQ(rows.size(), rows_before + 1) << window.name;
    EXPECT_EQ(rows.back(), window.row) << window.name;
    std::lock_guard lock(warnings_mutex);
    ASSERT_EQ(warnings.size(), 1u) << window.name;
    EXPECT_TRUE(warnings[0].starts_with(window.warning)) << window.name << ": " << warnings[0];
  }
  core::log::set_listener(nullptr);
}

TEST_F(Login, ADeactivatedAccountIsRefusedWithoutCounting) {
  db().exec("UPDATE users SET active = 0 WHERE username = 'anna'");
  for (const char* password : {"fout", "juist-wachtwoord"}) {
    auto reply = login("anna", password);
    EXPECT_EQ(reply.status, 401);
    EXPECT_EQ(reply.body, error_reply("error.auth.account_deactivated"));
  }
  EXPECT_EQ(attempts(), "0/open");
  EXPECT_TRUE(audit_rows().empty());
  EXPECT_EQ(server().state()->login_limiter->key_count(), 0u);
}

TEST_F(Login, AnUnreadableStoredHashIsAnAuthenticationFailure) {
  db().exec("UPDATE users SET password_hash = 'plain' WHERE username = 'anna'");
  auto reply = login("anna", "juist-wachtwoord");
  EXPECT_EQ(reply.status, 401);
  const auto json = reply.json();
  EXPECT_EQ(json["error_key"], core::Json("error.auth_failed"));
  const std::string* error = json["error"].as_string();
  ASSERT_NE(error, nullptr);
  EXPECT_TRUE(error->starts_with("Password verification failed: Invalid password hash: ")) << *error;
  // The attempt was counted before the hash was read, as every attempt that reaches the check is.
  EXPECT_EQ(attempts(), "1/open");
}

TEST_F(Login, ASecondFactorLeavesThePendingSessionOnly) {
  db().exec("UPDATE users SET totp_enabled = 1 WHERE username = 'anna'");
  auto reply = login("anna", "juist-wachtwoord");
  ASSERT_EQ(reply.status, 200) << reply.body;
  const std::string id = *reply.json()["session_id"].as_string();
  EXPECT_EQ(reply.body, R"({"status":"requires_2fa","session_id":")" + id +
                            R"(","message":"TOTP verification required"})");
  EXPECT_EQ(db().count("SELECT COUNT(*) FROM sessions WHERE verified = 0 AND id = '" + http::session_digest(id) + "'"), 1);
  EXPECT_EQ(client.get("/api/v1/auth/me", session(id)).status, 401);
  EXPECT_EQ(audit_rows().back(), "login_2fa_pending|user|" + anna + "|anna, ip=127.0.0.1");
}

// Forwarding headers name the client only when the peer is a proxy the installation trusts;
// otherwise a client could pick a fresh address for every guess.
TEST_F(Login, ForwardedAddressesCountOnlyFromTrustedProxies) {
  for (int i = 0; i < 5; ++i) {
    const std::string forwarded = "203.0.113." + std::to_string(i);
    EXPECT_EQ(login("nobody" + std::to_string(i), "x", {{"x-forwarded-for", forwarded}, {"x-real-ip", forwarded}}).body,
              invalid);
  }
  EXPECT_EQ(login("someone", "x", {{"x-forwarded-for", "203.0.113.99"}}).status, 429);
  EXPECT_EQ(audit_rows().front(), "login_failed|user|nobody0|unknown user, ip=127.0.0.1");

  // Behind a trusted proxy the forwarded address is the client, with its own allowance.
  ASSERT_TRUE(storage::set_setting(server().pool(), "default", "trusted_proxies", "127.0.0.1"));
  auto through_proxy = login("anna", "juist-wachtwoord", {{"x-forwarded-for", "198.51.100.7"}});
  EXPECT_EQ(through_proxy.status, 200) << through_proxy.body;
  EXPECT_EQ(audit_rows().back(), "login|user|" + anna + "|anna, ip=198.51.100.7");
}

// Proxies named by a range, as operators write them: each client such a proxy forwards has its own
// allowance, so six sign-ins forwarded for six clients are not refused as one. A range that does
// not hold the peer believes none of its headers: the sixth is refused then.
TEST_F(Login, AProxyRangeCountsEachForwardedClientApart) {
  const std::pair<std::string, bool> cases[] = {
      {"127.0.0.0/8", true},
      {"10.0.0.0/8, ::ffff:127.0.0.0/104", true},
      {"::1 127.0.0.1/32", true},
      {"10.0.0.0/8", false},
  };
  int client = 0;
  for (const auto& [proxies, apart] : cases) {
    ASSERT_TRUE(storage::set_setting(server().pool(), "default", "trusted_proxies", proxies));
    std::vector<int> statuses;
    for (int i = 1; i <= 6; ++i) {
      const std::string forwarded = "198.51.100." + std::to_string(++client);
      statuses.push_back(login("nobody" + std::to_string(client), "x", {{"x-forwarded-for", forwarded}}).status);
    }
    const std::vector<int> expected = apart ? std::vector<int>(6, 401) : std::vector<int>{401, 401, 401, 401, 401, 429};
    EXPECT_EQ(statuses, expected) << proxies;
  }
}

// Behind proxies the client names nothing but the entries before the one the nearest proxy
// appends: however many it sends, the client is the address its proxy saw. Each client below sends
// a chain of its own entries (fresh on each try, then its victim's address over and over), to
// which the proxy appends the client's real address: its sixth wrong sign-in is refused, and the
// victim it named still signs in, its row naming the victim's own address.
TEST_F(Login, AForwardedChainNamesTheAddressItsProxySawHoweverLong) {
  ASSERT_TRUE(storage::set_setting(server().pool(), "default", "trusted_proxies", "127.0.0.0/8"));
  const auto chain = [](std::size_t forged, const std::string& entry, const std::string& real) {
    std::string value;
    for (std::size_t i = 0; i < forged; ++i) value += entry + ", ";
    return value + real;
  };
  int row = 0;
  for (const std::size_t forged : {0u, 1u, 63u, 64u, 200u}) {
    ++row;
    const std::string real = "203.0.113." + std::to_string(row);
    const std::string victim = "198.51.100." + std::to_string(row);
    std::vector<int> statuses;
    for (int i = 1; i <= 6; ++i) {
      const std::string own = "192.0.2." + std::to_string(row * 10 + i);
      const std::string name = "nobody-" + std::to_string(row) + "-" + std::to_string(i);
      statuses.push_back(login(name, "x", {{"x-forwarded-for", chain(forged, own, real)}}).status);
    }
    EXPECT_EQ(statuses, (std::vector<int>{401, 401, 401, 401, 401, 429})) << forged << " forged entries";
    const auto rows = audit_rows();
    for (int i = 1; i <= 5; ++i) {
      const std::string failed = "login_failed|user|nobody-" + std::to_string(row) + "-" + std::to_string(i) +
                                 "|unknown user, ip=" + real;
      EXPECT_NE(std::find(rows.begin(), rows.end(), failed), rows.end()) << failed;
    }
    for (int i = 1; i <= 6; ++i) {
      login("victim-" + std::to_string(row) + "-" + std::to_string(i), "x",
            {{"x-forwarded-for", chain(forged, victim, real)}});
    }
    const auto signed_in = login("anna", "juist-wachtwoord", {{"x-forwarded-for", victim}});
    EXPECT_EQ(signed_in.status, 200) << forged << " forged entries: " << signed_in.body;
    EXPECT_EQ(audit_rows().back(), "login|user|" + anna + "|anna, ip=" + victim) << forged;
  }
}

// One IPv6 host holds a whole /64: its addresses share one allowance, so rotating through them
// buys no guesses. The rows still name each address in full. The refusal says when to come back.
TEST_F(Login, TheAddressesOfOneIpv6Slash64ShareOneAllowanceAndTheRefusalSaysWhenItFrees) {
  ASSERT_TRUE(storage::set_setting(server().pool(), "default", "trusted_proxies", "127.0.0.1"));
  const auto from = [](const std::string& address) { return HeaderList{{"x-forwarded-for", address}}; };
  std::vector<int> statuses;
  for (int i = 1; i <= 8; ++i) {
    clock.advance_seconds(10);  // the first hit at 10 s, the last at 80 s
    statuses.push_back(login("nobody" + std::to_string(i), "x", from("2001:db8::" + std::to_string(i))).status);
  }
  EXPECT_EQ(statuses, (std::vector<int>{401, 401, 401, 401, 401, 429, 429, 429}));
  const auto rows = audit_rows();
  ASSERT_EQ(rows.size(), 6u);
  EXPECT_EQ(rows[0], "login_failed|user|nobody1|unknown user, ip=2001:db8::1");
  EXPECT_EQ(rows[4], "login_failed|user|nobody5|unknown user, ip=2001:db8::5");
  EXPECT_EQ(rows[5], "login_blocked|ip|2001:db8::6|rate limited, refusals=3");

  // The first hit (at 10 s) leaves the window at 910 s; it is now 80 s.
  auto refused = login("anna", "juist-wachtwoord", from("2001:db8::ffff:1"));
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.body, limited);
  EXPECT_EQ(refused.header("retry-after"), "830");
  // Another /64 of the same network is another client; a name held by its own key says so too.
  EXPECT_EQ(login("anna", "juist-wachtwoord", from("2001:db8:0:1::1")).status, 200);
  for (int i = 0; i < 5; ++i) login("Bert", "x", from("2001:db8:" + std::to_string(i + 2) + "::1"));
  clock.advance_seconds(100);
  auto held_name = login("Bert", "x", from("2001:db8:99::1"));
  EXPECT_EQ(held_name.status, 429);
  EXPECT_EQ(held_name.header("retry-after"), "800");
  // At the moment the window frees the address is let in again.
  clock.set(kStart.plus_seconds(910));
  EXPECT_EQ(login("anna", "juist-wachtwoord", from("2001:db8::2")).status, 200);
}

}  // namespace
