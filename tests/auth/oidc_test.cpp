// Single sign-on over the real server against a loopback OpenID provider written with Debian's
// python3-jwt (discovery, a key set of two keys with kids, a token endpoint): provider
// administration, the redirect with PKCE, state, nonce and cookie, and the callback's checks.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <thread>

#include "auth/requests.hpp"
#include "auth/routes.hpp"
#include "fixture.hpp"
#include "support/temp_dir.hpp"
#include "support/eventually.hpp"

namespace {

using namespace auth_test;
using core::Json;

class FakeProvider {
 public:
  FakeProvider() {
    int to_child[2];
    int from_child[2];
    if (::pipe(to_child) != 0 || ::pipe(from_child) != 0) throw std::runtime_error("pipe");
    const std::string script = std::string(QUORVANE_SOURCE_DIR) + "/tests/auth/fake_idp.py";
    const std::string folder = dir_.path().string();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(to_child[0], 0);
      ::dup2(from_child[1], 1);
      ::close(to_child[1]);
      ::close(from_child[0]);
      const char* argv[] = {"/usr/bin/python3", script.c_str(), folder.c_str(), nullptr};
      ::execv(argv[0], const_cast<char* const*>(argv));
      ::_exit(127);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    stdin_fd_ = to_child[1];
    std::string line;
    pollfd p{from_child[0], POLLIN, 0};
    while (line.find('\n') == std::string::npos && ::poll(&p, 1, 30'000) > 0) {
      char c;
      if (::read(from_child[0], &c, 1) != 1) break;
      line.push_back(c);
    }
    ::close(from_child[0]);
    if (!line.starts_with("READY ")) throw std::runtime_error("fake provider did not start: " + line);
    port_ = std::stoi(line.substr(6));
  }
  ~FakeProvider() {
    ::close(stdin_fd_);
    int status = 0;
    for (int i = 0; i < 50 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i) ::usleep(100'000);
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
  }
  std::string issuer() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // How often the configuration document ("discovery") and the key set ("jwks") were fetched.
  Json fetches() const { return testing_support::HttpClient(static_cast<std::uint16_t>(port_)).get("/stats").json(); }
  // How many token requests have arrived, answered or not.
  std::int64_t token_requests() const {
    return testing_support::HttpClient(static_cast<std::uint16_t>(port_)).get("/token-requests").json()["count"].as_int64().value_or(-1);
  }
  // The form of the n-th token request as "name=value" lines, and its Authorization header.
  Json token_request(int n) const {
    std::ifstream in(dir_.path() / ("token-request-" + std::to_string(n) + ".json"));
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto parsed = Json::parse(text, 1 << 20);
    return parsed ? *parsed : Json();
  }

 private:
  testing_support::TempDir dir_;
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int port_ = 0;
};

std::string query_value(const std::string& url, const std::string& name) {
  const auto start = url.find((url.find('?' + name + '=') != std::string::npos ? "?" : "&") + name + "=");
  if (start == std::string::npos) return {};
  const auto value = start + name.size() + 2;
  const auto end = url.find('&', value);
  std::string raw = url.substr(value, end == std::string::npos ? std::string::npos : end - value);
  std::string out;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '%' && i + 2 < raw.size()) {
      out.push_back(static_cast<char>(std::stoi(raw.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(raw[i] == '+' ? ' ' : raw[i]);
    }
  }
  return out;
}

class SingleSignOn : public AuthApi {
 protected:
  static ApiServer::Options with_oauth() {
    auto options = AuthApi::options(false);
    // More workers than exchanges may run with one provider at once, so that a callback past that
    // number meets the refusal and not a full pool.
    options.worker_threads = 8;
    auto mount = options.mount;
    options.mount = [mount](http::Router& routes, const std::shared_ptr<const http::AppState>& state) {
      mount(routes, state);
      routes.nest("/api/v1/oauth", auth::oauth_router(state));
    };
    return options;
  }
  SingleSignOn() : AuthApi(with_oauth()) {}

  void SetUp() override {
    ::setenv("QUORVANE_ALLOW_TEST_URLS", "1", 1);
    // The provider stamps its tokens with the real time.
    clock.set(core::Timestamp::from_unix_seconds(static_cast<std::int64_t>(::time(nullptr))));
    set_public_base_url(own_base());
    admin = add_user({"admin", {{"default", "Admin"}}, {}}, "x");
    admin_session = session(server().add_session(admin));
    auto saved = client.post_json("/api/v1/oauth/providers",
                                  Json::object({{"id", "idp"}, {"name", "Test IdP"}, {"enabled", true},
                                                {"issuer_url", idp.issuer()}, {"client_id", "quorvane"},
                                                {"client_secret", "client-geheim"}, {"auto_create_users", true}}),
                                  admin_session);
    ASSERT_EQ(saved.body, R"({"status":"saved","id":"idp"})");
  }

  std::string own_base() { return "http://127.0.0.1:" + std::to_string(server().port()); }
  void set_public_base_url(const std::string& base) {
    db().exec("DELETE FROM settings WHERE company_id = 'default' AND key = 'public_base_url'");
    if (!base.empty()) {
      db().exec("INSERT INTO settings (company_id, key, value) VALUES ('default', 'public_base_url', '" + base + "')");
    }
  }

  struct Login {
    std::string location;
    std::string state;
    std::string nonce;
    std::string cookie;
  };
  Login start_login() { return start_login(client); }
  Login start_login(testing_support::HttpClient& from) {
    const std::string redirect = own_base() + "/api/v1/oauth/callback";
    auto reply = from.get("/api/v1/oauth/login?provider=idp&redirect_uri=" + testing_support::url_encode(redirect));
    EXPECT_EQ(reply.status, 307) << reply.body;
    Login login;
    login.location = reply.header("location").value_or("");
    login.state = query_value(login.location, "state");
    login.nonce = query_value(login.location, "nonce");
    const std::string cookie = reply.header("set-cookie").value_or("");
    login.cookie = cookie.substr(0, cookie.find(';'));
    return login;
  }
  static std::string code_of(const Json& plan) { return core::base64url_encode(plan.dump()); }
  HttpResponse callback(const Login& login, const Json& plan) { return callback(client, login, code_of(plan)); }
  HttpResponse callback(testing_support::HttpClient& from, const Login& login, const std::string& code) {
    return from.get("/api/v1/oauth/callback?code=" + code + "&state=" + testing_support::url_encode(login.state),
                    {{"cookie", login.cookie}});
  }
  std::int64_t users() { return db().count("SELECT COUNT(*) FROM users"); }

  FakeProvider idp;
  std::string admin;
  HeaderList admin_session;
};

TEST_F(SingleSignOn, ProvidersAreListedWithoutSecretsAndSavedWithTheSecretSealed) {
  auto list = client.get("/api/v1/oauth/providers");
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(list.body.find("client-geheim"), std::string::npos);
  EXPECT_EQ(list.json()["items"][0]["client_id"], Json("quorvane"));
  EXPECT_EQ(text("SELECT client_secret LIKE 'sealed:v1:%' FROM oauth_providers"), "1");
  // Saving is administration, whatever the public list suggests.
  EXPECT_EQ(client.post_json("/api/v1/oauth/providers", Json::object({{"id", "x"}})).status, 401);
  // "__KEEP__" keeps the secret only for the same issuer and client.
  auto moved = client.post_json("/api/v1/oauth/providers",
                                Json::object({{"id", "idp"}, {"name", "n"}, {"enabled", true},
                                              {"issuer_url", "https://elders.example"}, {"client_id", "quorvane"},
                                              {"client_secret", "__KEEP__"}}),
                                admin_session);
  EXPECT_EQ(moved.json()["error"], Json("error.oauth.provider_needs_secret"));
  auto bad = client.post_json("/api/v1/oauth/providers",
                              Json::object({{"id", "y"}, {"name", "n"}, {"enabled", true}, {"issuer_url", "geen url"},
                                            {"client_id", "c"}, {"client_secret", "s"}}),
                              admin_session);
  EXPECT_EQ(bad.status, 400);
  EXPECT_TRUE(bad.json()["error"].as_string()->starts_with("OIDC discovery failed for 'geen url': Invalid issuer URL: "));
  EXPECT_EQ(client.del("/api/v1/oauth/providers/delete?id=nope", admin_session).status, 404);
}

TEST_F(SingleSignOn, ALoginRedirectsWithPkceAndTheCallbackHandsOverAWorkingSession) {
  const Login login = start_login();
  ASSERT_TRUE(login.location.starts_with(idp.issuer() + "/authorize?response_type=code&client_id=quorvane&redirect_uri="));
  const auto order = {"response_type=", "client_id=", "redirect_uri=", "code_challenge=", "code_challenge_method=S256",
                      "scope=", "state=", "nonce="};
  std::size_t at = 0;
  for (const char* pair : order) {
    const auto found = login.location.find(pair, at);
    ASSERT_NE(found, std::string::npos) << pair;
    at = found;
  }
  EXPECT_EQ(query_value(login.location, "scope"), "openid email profile");
  EXPECT_TRUE(login.state.starts_with("idp|"));
  EXPECT_EQ(login.state.size(), 4u + 36u);
  EXPECT_TRUE(login.cookie.starts_with("qv_oauth_state="));

  auto page = callback(login, Json::object({{"sub", "s-1"}, {"email", "kees@example.nl"}, {"nonce", login.nonce},
                                            {"name", "Kees </script><script>alert(1)</script> 'x'"}}));
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_EQ(page.header("content-type"), "text/html; charset=utf-8");
  // The name cannot end the script early: the only closing tag is the page's own.
  EXPECT_EQ(page.body.find("</script>"), page.body.rfind("</script>"));
  const auto id_start = page.body.find("'sessionId','") + 13;
  const std::string session_id = page.body.substr(id_start, 36);
  auto me = client.get("/api/v1/auth/me", session(session_id));
  EXPECT_EQ(me.status, 200) << me.body;
  EXPECT_EQ(me.json()["username"], Json("kees@example.nl"));

  // The verifier that went to the token endpoint is the one whose challenge went out.
  const Json request = idp.token_request(1);
  std::string verifier;
  for (std::size_t i = 0; i < request["form"].size(); ++i) {
    if (request["form"][i][0] == Json("code_verifier")) verifier = *request["form"][i][1].as_string();
  }
  EXPECT_EQ(verifier.size(), 43u);
  EXPECT_EQ(core::base64url_encode(core::sha256(verifier)), query_value(login.location, "code_challenge"));
  EXPECT_EQ(request["authorization"], Json("Basic " + core::base64_encode(std::string("quorvane:client-geheim"))));

  // A created user reaches no company until an administrator links it.
  EXPECT_EQ(text("SELECT access_pending FROM users WHERE username = 'kees@example.nl'"), "1");
  // Signing in again finds the link.
  const Login again = start_login();
  EXPECT_EQ(callback(again, Json::object({{"sub", "s-1"}, {"nonce", again.nonce}, {"kid", "k2"}})).status, 200);
  EXPECT_EQ(db().count("SELECT COUNT(*) FROM users WHERE username = 'kees@example.nl'"), 1);
}

// A made account's name is bounded as every user name is: an address longer than a user name
// may be leaves the provider's id for the account as the name, and an id that long makes no
// account at all.
TEST_F(SingleSignOn, AMadeAccountsNameIsNoLongerThanAUserName) {
  const std::string long_address = std::string(auth::kUserNameBytesMax, 'k') + "@example.nl";
  struct Case {
    std::string subject;
    std::optional<std::string> email;
    int status;
    std::string username;  // of the made account; empty: none is made
  };
  const std::vector<Case> cases = {
      {"s-short", long_address, 200, "s-short"},
      {"s-fits", std::string(auth::kUserNameBytesMax - 11, 'f') + "@example.nl",
       200, std::string(auth::kUserNameBytesMax - 11, 'f') + "@example.nl"},
      {std::string(auth::kUserNameBytesMax + 1, 's'), std::nullopt, 401, ""},
  };
  for (const auto& c : cases) {
    const std::int64_t before = users();
    const Login login = start_login();
    Json plan = Json::object({{"sub", c.subject}, {"nonce", login.nonce}});
    if (c.email) plan.set("email", *c.email);
    auto reply = callback(login, plan);
    EXPECT_EQ(reply.status, c.status) << c.subject.substr(0, 10) << ": " << reply.body.substr(0, 200);
    EXPECT_EQ(users(), before + (c.username.empty() ? 0 : 1)) << c.subject.substr(0, 10);
    if (!c.username.empty()) {
      EXPECT_EQ(db().count("SELECT COUNT(*) FROM users WHERE username = '" + c.username + "'"), 1) << c.subject;
    }
  }
}

// An account the provider's address would name exists already, unlinked: the callback makes no
// second account and does not take that one over; it answers the conflict, naming the name.
TEST_F(SingleSignOn, AnAddressThatIsAlreadyALocalUserNameMakesNoAccount) {
  const std::string local = add_user({"kees@example.nl", {}, {}}, "x");
  const std::int64_t before = users();
  const Login login = start_login();
  auto reply = callback(login, Json::object({{"sub", "s-kees"}, {"email", "kees@example.nl"}, {"nonce", login.nonce}}));
  EXPECT_EQ(reply.status, 409) << reply.body.substr(0, 300);
  EXPECT_EQ(reply.json()["error_params"].dump(), Json::object({{"entity", "User"}, {"id", "kees@example.nl"}}).dump());
  EXPECT_EQ(users(), before);
  EXPECT_EQ(db().count("SELECT COUNT(*) FROM oauth_user_links"), 0);
  EXPECT_EQ(db().count("SELECT COUNT(*) FROM sessions WHERE user_id = '" + local + "'"), 0);
}

TEST_F(SingleSignOn, BadTokensAndReusedStatesWriteNothing) {
  const std::int64_t before = users();
  struct Case {
    std::string name;
    Json plan;  // the nonce is added per login
    std::string text_start;
  };
  const Case cases[] = {
      {"other audience", Json::object({{"sub", "a"}, {"aud", "someone-else"}}), "Token exchange failed: "},
      {"other issuer", Json::object({{"sub", "a"}, {"iss", "https://evil.example"}}), "Token exchange failed: "},
      {"expired", Json::object({{"sub", "a"}, {"exp_in", -10}}), "Token exchange failed: "},
      {"no id token", Json::object({{"sub", "a"}, {"no_id_token", true}}), "No ID token in response"},
      {"wrong nonce", Json::object({{"sub", "a"}, {"nonce", "other"}}), "Token exchange failed: "},
  };
  for (const auto& c : cases) {
    const Login login = start_login();
    Json plan = c.plan;
    if (plan["nonce"].is_null()) plan.set("nonce", login.nonce);
    auto reply = callback(login, plan);
    EXPECT_EQ(reply.status, 401) << c.name << ": " << reply.body;
    const Json json = reply.json();
    const std::string* text = json["error"].as_string();
    ASSERT_NE(text, nullptr) << c.name;
    EXPECT_TRUE(text->starts_with(c.text_start)) << c.name << ": " << *text;
    EXPECT_EQ(text->find("client-geheim"), std::string::npos);
  }
  // A state is good only in the browser that started the login: without its cookie, with the
  // cookie of another login or with a cookie altered by a byte, the callback finds nothing.
  const Login login = start_login();
  const Json ok = Json::object({{"sub", "b"}, {"nonce", login.nonce}});
  const std::string target = "/api/v1/oauth/callback?code=" + code_of(ok) + "&state=" + testing_support::url_encode(login.state);
  std::string altered = login.cookie;
  altered[altered.size() - 3] = altered[altered.size() - 3] == 'A' ? 'B' : 'A';
  const HeaderList wrong_cookies[] = {{}, {{"cookie", start_login().cookie}}, {{"cookie", altered}}};
  for (const auto& headers : wrong_cookies) {
    EXPECT_EQ(client.get(target, headers).json()["error"], Json("Invalid OAuth provider in state"));
  }
  EXPECT_EQ(users(), before);
  EXPECT_EQ(db().count("SELECT COUNT(*) FROM oauth_user_links"), 0);
  // The five failed exchanges have used up this address's allowance on the login limiter: the
  // callback is refused before its state is taken, and goes through once the allowance is back.
  const std::int64_t exchanges = idp.token_requests();
  EXPECT_EQ(callback(login, ok).status, 429);
  EXPECT_EQ(idp.token_requests(), exchanges);
  server().state()->login_limiter->reset_rate_limit("127.0.0.1");
  // In its own browser it signs in once; the same state a second time finds nothing.
  EXPECT_EQ(callback(login, ok).status, 200);
  EXPECT_EQ(callback(login, ok).json()["error"], Json("Invalid OAuth provider in state"));
  EXPECT_EQ(users(), before + 1);
}

// The provider hands the code to whatever address the login names, so the login names this
// server's own callback address only: public_base_url when set, else the address the request
// came to.
TEST_F(SingleSignOn, TheRedirectUriIsThisServersOwnCallbackAddress) {
  const auto login_with = [&](const std::optional<std::string>& redirect) {
    return client.get("/api/v1/oauth/login?provider=idp" +
                      (redirect ? "&redirect_uri=" + testing_support::url_encode(*redirect) : std::string()));
  };
  struct Case {
    std::string base;  // public_base_url; empty: not set
    std::optional<std::string> asked;
    std::string sent;  // the redirect_uri the provider is given; empty: refused with 401
  };
  // The test client sends "Host: 127.0.0.1".
  const Case cases[] = {
      {"https://boeken.example/", std::nullopt, "https://boeken.example/api/v1/oauth/callback"},
      {"https://boeken.example", "https://boeken.example/api/v1/oauth/callback", "https://boeken.example/api/v1/oauth/callback"},
      {"https://boeken.example", "http://127.0.0.1/api/v1/oauth/callback", ""},
      {"https://boeken.example", "https://evil.example/api/v1/oauth/callback", ""},
      {"https://boeken.example", "https://boeken.example/api/v1/oauth/callback?next=x", ""},
      {"", std::nullopt, "http://127.0.0.1/api/v1/oauth/callback"},
      {"", "http://127.0.0.1/api/v1/oauth/callback", "http://127.0.0.1/api/v1/oauth/callback"},
      {"", "https://evil.example/api/v1/oauth/callback", ""},
      {"", "http://127.0.0.1:9/api/v1/oauth/callback", ""},
  };
  for (const auto& c : cases) {
    set_public_base_url(c.base);
    auto reply = login_with(c.asked);
    const std::string label = c.base + " " + c.asked.value_or("(none)");
    if (c.sent.empty()) {
      EXPECT_EQ(reply.status, 401) << label;
      EXPECT_TRUE(reply.json()["error"].as_string()->starts_with("OIDC client error: Invalid redirect URI: ")) << label;
      EXPECT_FALSE(reply.header("set-cookie").has_value()) << label;
    } else {
      EXPECT_EQ(reply.status, 307) << label << ": " << reply.body;
      EXPECT_EQ(query_value(reply.header("location").value_or(""), "redirect_uri"), c.sent) << label;
    }
  }
}

// A configuration document that names another issuer than the one configured would let that
// issuer's tokens pass for the configured one's: discovery refuses it.
TEST_F(SingleSignOn, TheDiscoveredIssuerMustBeTheConfiguredOne) {
  auto saved = client.post_json("/api/v1/oauth/providers",
                                Json::object({{"id", "other"}, {"name", "Other"}, {"enabled", true},
                                              {"issuer_url", idp.issuer() + "/other-issuer"}, {"client_id", "quorvane"},
                                              {"client_secret", "s"}}),
                                admin_session);
  EXPECT_EQ(saved.status, 400);
  EXPECT_NE(saved.json()["error"].as_string()->find("names the issuer '" + idp.issuer() + "'"), std::string::npos)
      << saved.body;
  // A row that points there all the same signs nobody in.
  db().exec("UPDATE oauth_providers SET issuer_url = '" + idp.issuer() + "/other-issuer' WHERE id = 'idp'");
  auto login = client.get("/api/v1/oauth/login?provider=idp");
  EXPECT_EQ(login.status, 401);
  EXPECT_TRUE(login.json()["error"].as_string()->starts_with("OIDC client error: OIDC discovery error: ")) << login.body;
}

// Anonymous visitors can start sign-ins as fast as they like: none of them makes the server ask
// the provider again within the discovery's lifetime, and none crowds out a real sign-in.
TEST_F(SingleSignOn, ABurstOfAnonymousLoginsLeavesRealSignInsWorkingAndTheProviderAskedOnce) {
  // The provider save asked once, just now.
  EXPECT_EQ(idp.fetches(), Json::object({{"discovery", 1}, {"jwks", 1}}));
  constexpr int kVisitors = 4;
  constexpr int kLoginsEach = 2'550;  // more than any fixed table of pending logins would hold
  std::atomic<int> redirected{0};
  std::vector<std::thread> visitors;
  for (int v = 0; v < kVisitors; ++v) {
    visitors.emplace_back([&] {
      testing_support::HttpClient visitor = server().client();
      for (int i = 0; i < kLoginsEach; ++i) {
        if (visitor.get("/api/v1/oauth/login?provider=idp").status == 307) ++redirected;
      }
    });
  }
  for (auto& visitor : visitors) visitor.join();
  EXPECT_EQ(redirected, kVisitors * kLoginsEach);

  const Login login = start_login();
  auto page = callback(login, Json::object({{"sub", "real"}, {"email", "echt@example.nl"}, {"nonce", login.nonce}}));
  EXPECT_EQ(page.status, 200) << page.body;
  EXPECT_EQ(idp.fetches(), Json::object({{"discovery", 1}, {"jwks", 1}}));
}

// Every callback that gets as far as the token exchange sends the client secret to the provider
// and holds a worker until it answers, so anonymous callbacks count on the login limiter by the
// visitor's address, as passwords do; a sign-in that succeeds takes back its own hit only.
TEST_F(SingleSignOn, AnonymousCallbacksAreLimitedByAddressAndSignInsTakeBackTheirOwnHit) {
  const std::int64_t before = idp.token_requests();
  constexpr int kCallbacks = 800;
  std::vector<Login> logins;
  for (int i = 0; i < kCallbacks; ++i) logins.push_back(start_login());
  std::map<int, int> answers;
  for (const auto& login : logins) ++answers[callback(client, login, "bogus").status];
  const int allowance = static_cast<int>(server().state()->login_limiter->max_attempts());
  EXPECT_EQ(answers, (std::map<int, int>{{401, allowance}, {429, kCallbacks - allowance}}));
  EXPECT_EQ(idp.token_requests() - before, allowance);

  // Signing in does not use the allowance up: each success takes back the hit it reserved.
  server().state()->login_limiter->reset_rate_limit("127.0.0.1");
  for (int i = 0; i < allowance + 1; ++i) {
    const Login login = start_login();
    EXPECT_EQ(callback(login, Json::object({{"sub", "s-" + std::to_string(i)}, {"nonce", login.nonce}})).status, 200)
        << i;
  }
  add_user({"kees", {{"default", "Admin"}}, {}}, "kees-wachtwoord");
  EXPECT_EQ(login("kees", "kees-wachtwoord").status, 200);

  // Nor does it forget the failures before it: four failed callbacks and a sign-in leave four
  // hits, the next failure is the fifth, and then the address is held.
  const std::vector<std::pair<std::string, int>> steps = {
      {"bogus", 401}, {"bogus", 401}, {"bogus", 401}, {"bogus", 401}, {"good", 200}, {"bogus", 401}, {"good", 429}};
  int n = 0;
  for (const auto& [kind, status] : steps) {
    const Login login = start_login();
    const auto reply = kind == "bogus"
                           ? callback(client, login, "bogus")
                           : callback(login, Json::object({{"sub", "t-" + std::to_string(n)}, {"nonce", login.nonce}}));
    EXPECT_EQ(reply.status, status) << "step " << n << " (" << kind << ")";
    ++n;
  }
}

// A slow provider holds each exchange up to its time-out: at most four of one provider run at
// once, and a fifth is refused at once without asking the provider.
TEST_F(SingleSignOn, AFifthConcurrentExchangeWithOneProviderIsRefused) {
  constexpr int kRunning = 4;
  std::vector<Login> logins;
  for (int i = 0; i <= kRunning; ++i) logins.push_back(start_login());
  const std::int64_t before = idp.token_requests();
  std::vector<std::thread> slow;
  std::vector<int> statuses(kRunning, 0);
  for (int i = 0; i < kRunning; ++i) {
    slow.emplace_back([&, i] {
      testing_support::HttpClient visitor = server().client();
      const Json plan = Json::object({{"sub", "slow-" + std::to_string(i)}, {"nonce", logins[i].nonce}, {"delay", 3}});
      statuses[i] = callback(visitor, logins[i], code_of(plan)).status;
    });
  }
  testing_support::eventually([&] { return idp.token_requests() - before >= kRunning; });
  ASSERT_EQ(idp.token_requests() - before, kRunning);
  const Login& fifth = logins[kRunning];
  auto refused = callback(fifth, Json::object({{"sub", "fifth"}, {"nonce", fifth.nonce}}));
  EXPECT_EQ(refused.status, 429) << refused.body;
  EXPECT_EQ(idp.token_requests() - before, kRunning);
  for (auto& thread : slow) thread.join();
  EXPECT_EQ(statuses, std::vector<int>(kRunning, 200));
  // Once they are done the fifth visitor signs in with the same login.
  EXPECT_EQ(callback(fifth, Json::object({{"sub", "fifth"}, {"nonce", fifth.nonce}})).status, 200);
}

}  // namespace
