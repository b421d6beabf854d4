// Password reset by mailed code and the second factor, over the real server with a real SMTP
// server (aiosmtpd) for the mail, oathtool for the codes an authenticator app would show and
// zbarimg to read the QR image.
#include <algorithm>
#include <cstdio>
#include <fstream>

#include "auth/totp.hpp"
#include "fixture.hpp"
#include "mail/deferred.hpp"
#include "mail/smtp_sink.hpp"
#include "storage/settings.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace auth_test;
using core::Json;

// The standard output of a command line (the tests' own fixed arguments only).
std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
  ::pclose(pipe);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

std::string oathtool_code(const std::string& secret, const core::Timestamp& at) {
  return run("oathtool --totp -b '" + secret + "' --now '@" + std::to_string(at.unix_seconds()) + "'");
}

class ResetAndTotp : public AuthApi {
 protected:
  void SetUp() override {
    anna = add_user({"anna", {{"default", "Boekhouder"}}, {"default"}}, "oud-wachtwoord");
    db().exec("UPDATE users SET email = 'Anna@Example.nl' WHERE id = '" + anna + "'");
    auto& pool = server().pool();
    ASSERT_TRUE(storage::set_setting(pool, "default", "smtp_host", "127.0.0.1"));
    ASSERT_TRUE(storage::set_setting(pool, "default", "smtp_port", std::to_string(sink.port())));
    ASSERT_TRUE(storage::set_setting(pool, "default", "smtp_tls", "none"));
  }

  HttpResponse post(const std::string& path, const Json& body, HeaderList headers = {}) {
    return client.post_json(path, body, std::move(headers));
  }

  // A body with anna's password beside the given members.
  static Json with_password(std::initializer_list<std::pair<std::string_view, Json>> members = {}) {
    Json body = Json::object(members);
    body.set("password", "oud-wachtwoord");
    return body;
  }

  std::string anna;
  testing_support::SmtpSink sink;
};

TEST_F(ResetAndTotp, AMailedCodeResetsThePasswordOnceAndEndsEverySession) {
  const HeaderList old_session = session(server().add_session(anna));
  auto known = post("/api/v1/auth/forgot-password", Json::object({{"email", "  ANNA@example.NL "}}));
  auto unknown = post("/api/v1/auth/forgot-password", Json::object({{"email", "nobody@example.nl"}}));
  EXPECT_EQ(known.status, 200);
  EXPECT_EQ(known.body, unknown.body);
  EXPECT_EQ(known.body,
            R"({"status":"ok","message":"If the email address is known to us, you will receive a password reset link."})");

  mail::wait_for_deferred_mails();
  auto mails = sink.wait_for(1);
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].recipients, std::vector<std::string>{"anna@example.nl"});
  EXPECT_EQ(mails[0].header("Subject"), "Quorvane - Password Reset");
  const std::string text = mails[0].body();
  const auto start = text.find("password:\r\n\r\n");
  ASSERT_NE(start, std::string::npos) << text;
  const std::string code = text.substr(start + 13, 73);
  EXPECT_EQ(code[36], '-');
  EXPECT_NE(text.find("Dear anna,"), std::string::npos);
  // Only the digest is kept.
  EXPECT_EQ(db().count("SELECT COUNT(*) FROM password_reset_tokens WHERE token = '" + code + "'"), 0);
  EXPECT_EQ(db().count("SELECT COUNT(*) FROM password_reset_tokens WHERE token = '" + core::sha256_hex(code) + "'"), 1);

  auto too_short = post("/api/v1/auth/reset-password-token", Json::object({{"token", code}, {"new_password", "vijf5"}}));
  EXPECT_EQ(too_short.body, error_reply("error.auth.password_min_length"));

  // Two resets with one code at once: exactly one wins.
  std::vector<std::thread> racers;
  std::atomic<int> won{0};
  for (int i = 0; i < 2; ++i) {
    racers.emplace_back([&] {
      auto own = server().client();
      auto reply = own.post_json("/api/v1/auth/reset-password-token",
                                 Json::object({{"token", code}, {"new_password", "nieuw-wachtwoord"}}));
      if (reply.status == 200) ++won;
    });
  }
  for (auto& racer : racers) racer.join();
  EXPECT_EQ(won.load(), 1);
  EXPECT_EQ(client.get("/api/v1/auth/me", old_session).status, 401);
  EXPECT_EQ(login("anna", "nieuw-wachtwoord").status, 200);
  auto reuse = post("/api/v1/auth/reset-password-token", Json::object({{"token", code}, {"new_password", "nog-een-keer"}}));
  EXPECT_EQ(reuse.status, 401);
  EXPECT_EQ(reuse.body, error_reply("error.auth.reset_code_used"));
  EXPECT_EQ(post("/api/v1/auth/reset-password-token", Json::object({{"token", code + " "}, {"new_password", "zeswoord"}})).body,
            error_reply("error.auth.invalid_reset_code"));
}

// The reset routes are open to anyone and limited per client address, an IPv6 host by its /64;
// a refusal says when the address may ask again.
TEST_F(ResetAndTotp, TheResetRoutesCountAnIpv6HostByItsSlash64AndSayWhenToComeBack) {
  ASSERT_TRUE(storage::set_setting(server().pool(), "default", "trusted_proxies", "127.0.0.1"));
  const auto from = [](int host) { return HeaderList{{"x-forwarded-for", "2001:db8:7::" + std::to_string(host)}}; };
  const Json forgot = Json::object({{"email", "nobody@example.nl"}});
  const Json reset = Json::object({{"token", "made-up"}, {"new_password", "nieuw-wachtwoord"}});
  for (int i = 1; i <= 5; ++i) {
    EXPECT_EQ(post("/api/v1/auth/forgot-password", forgot, from(i)).status, 200) << i;
    EXPECT_NE(post("/api/v1/auth/reset-password-token", reset, from(i)).status, 429) << i;
    clock.advance_seconds(60);
  }
  for (const std::string path : {"/api/v1/auth/forgot-password", "/api/v1/auth/reset-password-token"}) {
    auto refused = post(path, path.ends_with("forgot-password") ? forgot : reset, from(99));
    EXPECT_EQ(refused.status, 429) << path;
    EXPECT_EQ(refused.body, error_reply("error.auth.rate_limited", "error.rate_limited")) << path;
    EXPECT_EQ(refused.header("retry-after"), "600") << path;  // the first ask, 5 minutes ago
  }
  // Another /64 asks freely.
  EXPECT_EQ(post("/api/v1/auth/forgot-password", forgot, {{"x-forwarded-for", "2001:db8:8::1"}}).status, 200);
}

TEST_F(ResetAndTotp, TheSecondFactorEnrolsLogsInOncePerCodeAndLocksAfterWrongCodes) {
  add_user({"admin", {{"default", "Admin"}}, {}}, "x");
  const HeaderList own = session(server().add_session(anna));
  auto setup = post("/api/v1/auth/totp/setup", with_password(), own);
  ASSERT_EQ(setup.status, 200) << setup.body;
  const std::string secret = *setup.json()["secret"].as_string();
  ASSERT_EQ(secret.size(), 32u);
  const std::string uri = *setup.json()["qr_uri"].as_string();
  EXPECT_EQ(uri, "otpauth://totp/Quorvane:anna?secret=" + secret + "&issuer=Quorvane");
  // The secret is sealed at rest.
  EXPECT_EQ(text("SELECT totp_secret LIKE 'sealed:v1:%' FROM users WHERE id = '" + anna + "'"), "1");

  // The QR image holds exactly the URI.
  const std::string image = *setup.json()["qr_image"].as_string();
  ASSERT_TRUE(image.starts_with("data:image/png;base64,"));
  auto png = core::base64_decode(std::string_view(image).substr(22));
  ASSERT_TRUE(png);
  testing_support::TempDir dir;
  const auto file = dir.path() / "qr.png";
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(png->data()), static_cast<std::streamsize>(png->size()));
  EXPECT_EQ(run("zbarimg --quiet --raw '" + file.string() + "'"), uri);

  const std::string code = oathtool_code(secret, clock.now());
  ASSERT_EQ(code.size(), 6u);
  EXPECT_EQ(post("/api/v1/auth/totp/verify", with_password({{"code", "000000"}}), own).body,
            code == "000000" ? R"({"status":"ok","message":"Two-factor authentication has been activated."})"
                             : error_reply("error.auth.invalid_totp"));
  auto verified = post("/api/v1/auth/totp/verify", with_password({{"code", code}}), own);
  ASSERT_EQ(verified.body, R"({"status":"ok","message":"Two-factor authentication has been activated."})");

  // A login in the next step: the password gives a pending session, the code completes it.
  clock.advance_seconds(30);
  const std::string next = oathtool_code(secret, clock.now());
  auto pending = login("anna", "oud-wachtwoord");
  ASSERT_EQ(pending.json()["status"], Json("requires_2fa"));
  const std::string pending_id = *pending.json()["session_id"].as_string();
  EXPECT_EQ(client.get("/api/v1/auth/me", session(pending_id)).status, 401);
  auto completed = post("/api/v1/auth/totp/login", Json::object({{"session_id", pending_id}, {"code", next}}));
  ASSERT_EQ(completed.status, 200) << completed.body;
  EXPECT_EQ(completed.json()["user"]["username"], Json("anna"));
  EXPECT_EQ(client.get("/api/v1/auth/me", session(pending_id)).status, 200);

  // The same code once more, by a second login within its window: refused.
  auto second = *login("anna", "oud-wachtwoord").json()["session_id"].as_string();
  auto replay = post("/api/v1/auth/totp/login", Json::object({{"session_id", second}, {"code", next}}));
  EXPECT_EQ(replay.status, 401);
  EXPECT_EQ(replay.body, error_reply("error.auth.totp_reused"));

  // Wrong codes on one pending session: the limiter stops the sixth at once.
  auto third = *login("anna", "oud-wachtwoord").json()["session_id"].as_string();
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(post("/api/v1/auth/totp/login", Json::object({{"session_id", third}, {"code", "12345"}})).status, 401);
  }
  auto sixth = post("/api/v1/auth/totp/login", Json::object({{"session_id", third}, {"code", next}}));
  EXPECT_EQ(sixth.status, 429);
  EXPECT_EQ(sixth.header("retry-after"), "900");  // the clock stood still since the first of them
  // The wrong codes counted toward the account's lockout as well.
  EXPECT_EQ(text("SELECT failed_login_attempts FROM users WHERE id = '" + anna + "'"), "5");
  EXPECT_EQ(login("anna", "oud-wachtwoord").body, error_reply("error.auth.rate_limited"));
}

// A right code sent again within its step is no guess at the code: it is refused with a key of
// its own and counts on the pending session's limit like any attempt, but not toward the
// account's lock, which would otherwise shut the password sign-in as well.
TEST_F(ResetAndTotp, ACodeUsedAgainIsRefusedAsReusedWithoutLockingTheAccount) {
  const HeaderList own = session(server().add_session(anna));
  const std::string secret = *post("/api/v1/auth/totp/setup", with_password(), own).json()["secret"].as_string();
  const std::string code = oathtool_code(secret, clock.now());
  ASSERT_EQ(post("/api/v1/auth/totp/verify", with_password({{"code", code}}), own).status, 200);
  // Switching it on again with the code just used.
  EXPECT_EQ(post("/api/v1/auth/totp/verify", with_password({{"code", code}}), own).body,
            error_reply("error.auth.totp_reused"));

  const std::string pending = *login("anna", "oud-wachtwoord").json()["session_id"].as_string();
  for (int i = 0; i < 5; ++i) {
    auto reused = post("/api/v1/auth/totp/login", Json::object({{"session_id", pending}, {"code", code}}));
    EXPECT_EQ(reused.status, 401) << i;
    EXPECT_EQ(reused.body, error_reply("error.auth.totp_reused")) << i;
  }
  EXPECT_EQ(post("/api/v1/auth/totp/login", Json::object({{"session_id", pending}, {"code", code}})).status, 429);
  EXPECT_EQ(text("SELECT failed_login_attempts || '/' || COALESCE(locked_until, '-') FROM users WHERE id = '" +
                 anna + "'"),
            "0/-");
  const auto rows = audit_rows();
  EXPECT_EQ(std::count(rows.begin(), rows.end(), "totp_login_failed|user|" + anna + "|reused code"), 5);

  // The account stays open: the password and the next step's code sign in.
  clock.advance_seconds(30);
  auto again = login("anna", "oud-wachtwoord");
  ASSERT_EQ(again.json()["status"], Json("requires_2fa")) << again.body;
  EXPECT_EQ(post("/api/v1/auth/totp/login",
                 Json::object({{"session_id", again.json()["session_id"]}, {"code", oathtool_code(secret, clock.now())}}))
                .status,
            200);
}

// The step last used belongs to the secret it was used with: a new secret's first code is taken
// in that same step, whether the new secret replaces a switched-off factor or waits beside a
// working one.
TEST_F(ResetAndTotp, ANewSecretTakesItsFirstCodeInTheStepTheOldOneWasLastUsed) {
  for (const bool switched_off : {true, false}) {
    SCOPED_TRACE(switched_off ? "after switching off" : "beside the working secret");
    clock.advance_seconds(300);
    db().exec("UPDATE users SET totp_secret = NULL, totp_pending_secret = NULL, totp_enabled = 0, "
              "totp_last_counter = NULL WHERE id = '" + anna + "'");
    const HeaderList own = session(server().add_session(anna));
    const std::string old = *post("/api/v1/auth/totp/setup", with_password(), own).json()["secret"].as_string();
    ASSERT_EQ(post("/api/v1/auth/totp/verify", with_password({{"code", oathtool_code(old, clock.now())}}), own).status,
              200);
    if (switched_off) {
      ASSERT_EQ(post("/api/v1/auth/totp/disable", with_password(), own).status, 200);
    }
    const std::string fresh = *post("/api/v1/auth/totp/setup", with_password(), own).json()["secret"].as_string();
    auto verified = post("/api/v1/auth/totp/verify", with_password({{"code", oathtool_code(fresh, clock.now())}}), own);
    EXPECT_EQ(verified.status, 200) << verified.body;
    // Once verified, that code is used.
    EXPECT_EQ(post("/api/v1/auth/totp/verify", with_password({{"code", oathtool_code(fresh, clock.now())}}), own).body,
              error_reply("error.auth.totp_reused"));
  }
}

TEST_F(ResetAndTotp, ANewSecretWaitsUntilACodeFromItIsVerified) {
  const HeaderList own = session(server().add_session(anna));
  const std::string first = *post("/api/v1/auth/totp/setup", with_password(), own).json()["secret"].as_string();
  ASSERT_EQ(post("/api/v1/auth/totp/verify", with_password({{"code", oathtool_code(first, clock.now())}}), own).status,
            200);

  // Someone holding the session asks for a new secret: the old authenticator keeps working.
  const std::string second = *post("/api/v1/auth/totp/setup", with_password(), own).json()["secret"].as_string();
  ASSERT_NE(first, second);
  clock.advance_seconds(30);
  auto pending = *login("anna", "oud-wachtwoord").json()["session_id"].as_string();
  EXPECT_EQ(post("/api/v1/auth/totp/login", Json::object({{"session_id", pending}, {"code", oathtool_code(second, clock.now())}}))
                .status,
            401);
  clock.advance_seconds(30);
  EXPECT_EQ(post("/api/v1/auth/totp/login", Json::object({{"session_id", pending}, {"code", oathtool_code(first, clock.now())}}))
                .status,
            200);
  // Verified, the new one takes over.
  clock.advance_seconds(30);
  ASSERT_EQ(post("/api/v1/auth/totp/verify", with_password({{"code", oathtool_code(second, clock.now())}}), own).status,
            200);
  clock.advance_seconds(30);
  auto again = *login("anna", "oud-wachtwoord").json()["session_id"].as_string();
  EXPECT_EQ(post("/api/v1/auth/totp/login", Json::object({{"session_id", again}, {"code", oathtool_code(first, clock.now())}}))
                .status,
            401);
}

// Enrolling a second factor asks the password, as switching it off does: a stolen session alone
// cannot put the thief's authenticator on the account. Each change of the factor ends the user's
// other sessions.
TEST_F(ResetAndTotp, EnrolmentAsksThePasswordAndEndsTheOtherSessions) {
  const HeaderList own = session(server().add_session(anna));
  const auto secret_state = [&] {
    return text("SELECT (totp_secret IS NULL) || '/' || (totp_pending_secret IS NULL) || '/' || totp_enabled "
                "FROM users WHERE id = '" + anna + "'");
  };
  const std::string data = "Failed to deserialize the JSON body into the target type: ";
  struct Refused {
    std::string name;
    std::string path;
    std::string body;  // JSON text; empty: no body and no content type
    int status;
    std::string reply;
  };
  const std::vector<Refused> refused = {
      {"set-up without a body", "/api/v1/auth/totp/setup", "", 415,
       "Expected request with `Content-Type: application/json`"},
      {"set-up without the password", "/api/v1/auth/totp/setup", "{}", 422,
       data + "missing field `password` at line 1 column 2"},
      {"set-up with a wrong password", "/api/v1/auth/totp/setup", R"({"password":"fout"})", 401,
       error_reply("error.auth.wrong_password")},
  };
  for (const auto& c : refused) {
    HeaderList headers = own;
    if (!c.body.empty()) headers.emplace_back("content-type", "application/json");
    auto reply = client.post(c.path, c.body, headers);
    EXPECT_EQ(reply.status, c.status) << c.name;
    EXPECT_EQ(reply.body, c.reply) << c.name;
    EXPECT_EQ(secret_state(), "1/1/0") << c.name;
  }

  auto setup = post("/api/v1/auth/totp/setup", with_password(), own);
  ASSERT_EQ(setup.status, 200) << setup.body;
  const std::string secret = *setup.json()["secret"].as_string();
  const std::string code = oathtool_code(secret, clock.now());
  const HeaderList other = session(server().add_session(anna));
  // The right code with a wrong password, or without one, switches nothing on.
  auto wrong = post("/api/v1/auth/totp/verify", Json::object({{"code", code}, {"password", "fout"}}), own);
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(wrong.body, error_reply("error.auth.wrong_password"));
  auto bare = post("/api/v1/auth/totp/verify", Json::object({{"code", code}}), own);
  EXPECT_EQ(bare.status, 422);
  EXPECT_EQ(bare.body, data + "missing field `password` at line 1 column 17");
  EXPECT_EQ(secret_state(), "0/1/0");
  EXPECT_EQ(client.get("/api/v1/auth/me", other).status, 200);

  ASSERT_EQ(post("/api/v1/auth/totp/verify", with_password({{"code", code}}), own).status, 200);
  EXPECT_EQ(secret_state(), "0/1/1");
  EXPECT_EQ(client.get("/api/v1/auth/me", other).status, 401);
  EXPECT_EQ(client.get("/api/v1/auth/me", own).status, 200);

  const HeaderList third = session(server().add_session(anna));
  ASSERT_EQ(post("/api/v1/auth/totp/disable", with_password(), own).status, 200);
  EXPECT_EQ(secret_state(), "1/1/0");
  EXPECT_EQ(client.get("/api/v1/auth/me", third).status, 401);
  EXPECT_EQ(client.get("/api/v1/auth/me", own).status, 200);
}

// A right password whose code is still to come is no sign-in yet: its hit on the address and the
// name stays until the code completes it, so that knowing the password buys five tries at codes
// per window, not a new pending session after every four wrong codes.
TEST_F(ResetAndTotp, ASignInAwaitingItsCodeKeepsItsHitUntilTheCodeCompletesIt) {
  const std::string secret = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";
  db().exec("UPDATE users SET totp_secret = '" + secret + "', totp_enabled = 1 WHERE id = '" + anna + "'");
  // Six complete sign-ins: each takes its hit back once the code is in.
  for (int i = 0; i < 6; ++i) {
    clock.advance_seconds(30);
    auto pending = login("anna", "oud-wachtwoord");
    ASSERT_EQ(pending.status, 200) << i << ": " << pending.body;
    auto completed = post("/api/v1/auth/totp/login", Json::object({{"session_id", pending.json()["session_id"]},
                                                                    {"code", oathtool_code(secret, clock.now())}}));
    ASSERT_EQ(completed.status, 200) << i << ": " << completed.body;
  }
  // Five right passwords without their codes fill the allowance; the sixth is held.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(login("anna", "oud-wachtwoord").json()["status"], Json("requires_2fa")) << i;
  }
  EXPECT_EQ(login("anna", "oud-wachtwoord").status, 429);
}

TEST(TotpCodes, MatchTheRfcVectorsAndReadOnlyStrictBase32) {
  // RFC 4226 appendix D: key "12345678901234567890".
  const std::string ascii = "12345678901234567890";
  const std::vector<std::uint8_t> key(ascii.begin(), ascii.end());
  EXPECT_EQ(auth::hotp_code(key, 0), "755224");
  EXPECT_EQ(auth::hotp_code(key, 9), "520489");
  const std::string secret = auth::base32_encode(key);
  EXPECT_EQ(secret, "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ");
  // RFC 6238 appendix B at T = 59 s (SHA-1, last six digits of 94287082).
  auto step = auth::matching_totp_step(secret, "287082", 59);
  ASSERT_TRUE(step);
  EXPECT_EQ(*step, std::optional<std::int64_t>(1));
  for (std::string_view bad : {"gezdgnbvgy3tqojqgezdgnbvgy3tqojq", "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ====",
                               "GEZDGNBVGY3TQOJQ GEZDGNBVGY3TQOJQ", "GEZDGNBVGY3TQOJQGEZDGNBVG"}) {
    EXPECT_FALSE(auth::matching_totp_step(bad, "287082", 59)) << bad;
  }
  for (std::string_view wrong : {"28708", "287082 ", "", "0287082"}) {
    EXPECT_EQ(*auth::matching_totp_step(secret, wrong, 59), std::nullopt) << wrong;
  }
  EXPECT_FALSE(auth::totp_provisioning_uri("a:b", secret));
  EXPECT_EQ(*auth::totp_provisioning_uri("jan de vries", "S"), "otpauth://totp/Quorvane:jan%20de%20vries?secret=S&issuer=Quorvane");
}

}  // namespace
