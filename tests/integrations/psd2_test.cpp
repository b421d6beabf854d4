// Bank-data consents and syncs of Tink and Yapily against loopback stand-ins of both services: the
// consent start, the public callback with its browser cookie, the sealed token, and transactions
// staged as bank lines.
#include <algorithm>
#include <thread>

#include "core/crypto.hpp"
#include "core/log.hpp"
#include "core/time.hpp"
#include "integrations/fixture.hpp"
#include "integrations/providers/commerce.hpp"
#include "integrations/providers/exact_json.hpp"
#include "integrations/providers/tink.hpp"
#include "integrations/providers/yapily.hpp"
#include "integrations/python_crypto.hpp"

namespace integrations_test {
namespace {

using testing_support::HeaderList;

// This host is not contacted: callback() below asks the test server for the same path. The address
// matters for the links and request bodies, where its encoded form is compared.
constexpr std::string_view kRedirect = "https://boeken.example.nl/api/v1/integrations/psd2/callback";
const std::string kStart = "/api/v1/integrations/psd2/start-consent?company_id=acme";

// Builds a transaction in Tink's nested form, where the amount is a digit string plus a count of
// decimals: "-1250" with scale "2" is -12.50. Tests pass an empty id or odd digits to get lines
// that can't be staged.
Json tink_transaction(const std::string& id, const std::string& unscaled, const std::string& scale = "2") {
  return Json::object({{"id", id},
                       {"amount", Json::object({{"value", Json::object({{"unscaledValue", unscaled}, {"scale", scale}})},
                                                {"currencyCode", "EUR"}})},
                       {"descriptions", Json::object({{"display", "Betaling " + id}})},
                       {"dates", Json::object({{"booked", "2025-01-10"}})},
                       {"counterparties", Json::object({{"payer", Json::object({{"name", "Jansen BV"}})}})}});
}

// Drives consents through the HTTP API as a user and a browser would, and reads the database
// directly for what the API doesn't return. The usual order is create, script the fake, start,
// callback, sync; activate_tink bundles the middle steps.
class Psd2 : public IntegrationsApi {
 protected:
  // Numbers the integrations within one test, so two of the same provider get different names,
  // such as "tink 1" and "tink 2".
  int created_ = 0;
  // Gives "<null>" when the query yields no value and "<error>" when it fails, so a broken
  // statement can't pass for an absent value.
  std::string text(const std::string& sql) {
    return server.pool()
        .with_connection([&](storage::Connection& c) -> core::Result<std::string> {
          return TRY(c.query_text(sql)).value_or("<null>");
        })
        .value_or("<error>");
  }
  // Points the integration at the fake and sets the redirect address, replacing those two settings
  // if the caller passed them. Returns an empty id when the reply has none, after the status check
  // has reported the failure.
  std::string create(const std::string& provider, Json credentials, Json config = Json::object()) {
    config.set("mock_base_url", fake.url());
    config.set("redirect_uri", std::string(kRedirect));
    auto reply = post("/api/v1/integrations?company_id=acme", Json::object({{"provider", provider},
                                                                           {"name", provider + " " + std::to_string(++created_)},
                                                                           {"credentials", std::move(credentials)},
                                                                           {"config", std::move(config)}}));
    EXPECT_EQ(reply.status, 200) << reply.body;
    return reply.json()["id"].as_string() ? *reply.json()["id"].as_string() : std::string();
  }
  // The secret contains "&" and "=", which would split the token request's form body if they were
  // sent unencoded.
  std::string create_tink() {
    return create("tink", Json::object({{"client_id", "qv-client"}, {"client_secret", "s&cret=1"}}));
  }

  struct Started {
    std::string consent_id;
    std::string url;
    std::string state;
    std::string cookie;  // "name=value" as the browser sends it back
  };
  // Starts a consent and collects what the callback needs. The state is read from the consent's
  // row and not cut from the link, because the Yapily link in these tests doesn't carry it.
  Started start(const std::string& id, const std::string& bank) {
    auto reply = post(kStart, Json::object({{"company_id", "acme"}, {"id", id}, {"bank_id", bank}}));
    EXPECT_EQ(reply.status, 200) << reply.body;
    Started out;
    out.consent_id = reply.json()["consent_id"].as_string() ? *reply.json()["consent_id"].as_string() : "";
    out.url = reply.json()["authorize_url"].as_string() ? *reply.json()["authorize_url"].as_string() : "";
    out.state = text("SELECT state FROM psd2_consents WHERE id = '" + out.consent_id + "'");
    const std::string set_cookie = reply.header("set-cookie").value_or("");
    // Drops the attributes after the first ";", which a browser keeps to itself.
    out.cookie = set_cookie.substr(0, set_cookie.find(';'));
    return out;
  }
  // The browser coming back from the bank.
  std::string callback(const std::string& query, const std::string& cookie) {
    // Failures redirect with 303 just like successes, so the returned location is what tells them
    // apart.
    HttpClient browser = server.client();
    HeaderList headers;
    // Another cookie goes in front, so the server has to pick its own out of a list. An empty
    // argument sends no cookie header at all.
    if (!cookie.empty()) headers.emplace_back("cookie", "theme=dark; " + cookie);
    auto reply = browser.get("/api/v1/integrations/psd2/callback?" + query, headers);
    EXPECT_EQ(reply.status, 303);
    return reply.header("location").value_or("");
  }
  static std::string outcome(const std::string& code) { return "/integraties.html?psd2=" + code; }
  std::string status_of(const std::string& consent_id) {
    return text("SELECT status FROM psd2_consents WHERE id = '" + consent_id + "'");
  }
  // A consent made active through the real callback.
  Started activate_tink(const std::string& id, const std::string& bank, const std::string& token) {
    // The token must be scripted before the callback, which is when the exchange takes place. A
    // later call replaces the script, which lets different banks get different tokens.
    fake.script("/api/v1/oauth/token", {200, {}, Json::object({{"access_token", token}}).dump(), {}});
    Started started = start(id, bank);
    EXPECT_EQ(callback("state=" + started.state + "&code=c-" + bank, started.cookie),
              outcome("integrations.psd2.consent_active"));
    return started;
  }
  Json sync(const std::string& id) {
    auto reply = post("/api/v1/integrations/sync?company_id=acme&id=" + id);
    EXPECT_EQ(reply.status, 200) << reply.body;
    return reply.json();
  }
};

// Follows one consent from the link through the token exchange to the stored row, then replays the
// callback to show that nothing more happens.
TEST_F(Psd2, TinkConsentRunsFromStartThroughCallbackToASealedActiveToken) {
  const std::string id = create_tink();
  const Started started = start(id, "NL-ING-1");
  EXPECT_TRUE(started.consent_id.starts_with("psd2_")) << started.consent_id;
  // 64 hex digits stand for 32 bytes.
  ASSERT_EQ(started.state.size(), 64U);
  EXPECT_EQ(started.state.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The redirect address is fully encoded, while the colons and comma of the scope stay as they
  // are. With no market in the request, NL is used.
  EXPECT_EQ(started.url, fake.url() + "/authorize/?client_id=qv-client&redirect_uri=https%3A%2F%2Fboeken.example.nl%2Fapi%2Fv1%2F"
                                      "integrations%2Fpsd2%2Fcallback&market=NL&state=" +
                             started.state + "&scope=accounts:read,transactions:read");
  EXPECT_TRUE(fake.received().empty());  // the link is only built
  // A second start for the same bank leaves the first one usable: the callback further down still
  // completes with the first state and cookie.
  auto again = post(kStart, Json::object({{"company_id", "acme"}, {"id", id}, {"bank_id", "NL-ING-1"}, {"market", "BE"}}));
  EXPECT_NE(again.json()["authorize_url"].as_string()->find("&market=BE&"), std::string::npos);
  const std::string set_cookie = again.header("set-cookie").value_or("");
  EXPECT_NE(set_cookie.find("; HttpOnly"), std::string::npos) << set_cookie;
  // Lax lets the cookie travel when the bank's page sends the browser back by a top-level
  // redirect; Strict would hold it back on such a cross-site visit.
  EXPECT_NE(set_cookie.find("; SameSite=Lax"), std::string::npos);
  EXPECT_NE(set_cookie.find("Path=/api/v1/integrations/psd2/callback"), std::string::npos);
  EXPECT_EQ(set_cookie.find(started.state), std::string::npos);  // the cookie holds a MAC, not the state

  // The token's own lifetime of 7200 seconds is not what ends up in expires_at, as the ninety-day
  // check below shows.
  fake.script("/api/v1/oauth/token", {200, {}, R"({"access_token":"tok-123","expires_in":7200})", {}});
  // The code holds an encoded "&". It has to be decoded from the query and encoded again in the
  // form body, or it would break into two fields.
  EXPECT_EQ(callback("state=" + started.state + "&code=auth%26code", started.cookie),
            outcome("integrations.psd2.consent_active"));
  const auto received = fake.received();
  // An assert and not an expect, because the lines after it index the first request.
  ASSERT_EQ(received.size(), 1U);
  EXPECT_EQ(received[0].method, "POST");
  EXPECT_EQ(received[0].target, "/api/v1/oauth/token");
  EXPECT_NE(received[0].head.find("Content-Type: application/x-www-form-urlencoded"), std::string::npos);
  EXPECT_EQ(received[0].body,
            "code=auth%26code&client_id=qv-client&client_secret=s%26cret%3D1&grant_type=authorization_code"
            "&redirect_uri=https%3A%2F%2Fboeken.example.nl%2Fapi%2Fv1%2Fintegrations%2Fpsd2%2Fcallback");

  EXPECT_EQ(status_of(started.consent_id), "active");
  EXPECT_EQ(text("SELECT error FROM psd2_consents WHERE id = '" + started.consent_id + "'"), "<null>");
  const std::string stored = text("SELECT external_consent_id FROM psd2_consents WHERE id = '" + started.consent_id + "'");
  // The prefix is ten characters long, which is what substr(10) below removes before decoding.
  ASSERT_TRUE(stored.starts_with("sealed:v1:")) << stored;
  EXPECT_EQ(stored.find("tok-123"), std::string::npos);
  // Another implementation opens it with the consent's id as associated data, and only with it.
  const auto blob = core::base64_decode(stored.substr(10));
  ASSERT_TRUE(blob);
  const std::string key_hex = core::hex_encode(*server.pool().seal_key());
  // The sealed blob is a 12-byte nonce followed by the AES-GCM ciphertext with its tag. A wrong
  // key or wrong associated data makes decrypt throw, which prints "refused". Hex keeps the binary
  // values intact inside the script text.
  auto python_open_with = [&](const std::string& aad) {
    return run_python("from cryptography.hazmat.primitives.ciphers.aead import AESGCM\nb=bytes.fromhex(\"" +
                      core::hex_encode(*blob) + "\")\ntry:\n print(AESGCM(bytes.fromhex(\"" + key_hex +
                      "\")).decrypt(b[:12], b[12:], b\"" + aad + "\").decode())\nexcept Exception:\n print(\"refused\")");
  };
  EXPECT_EQ(python_open_with(started.consent_id), "tok-123");
  // Since the consent's id is bound into the seal, a token copied to another consent's row would
  // not open.
  EXPECT_EQ(python_open_with("psd2_other"), "refused");
  const std::string expires = text("SELECT expires_at FROM psd2_consents WHERE id = '" + started.consent_id + "'");
  const auto expiry = core::Timestamp::parse_rfc3339(expires);
  ASSERT_TRUE(expiry) << expires;
  // Ninety days is 7,776,000 seconds. The margin of 120 covers the time between the callback and
  // this check.
  EXPECT_NEAR(static_cast<double>(core::now().seconds_until(*expiry)), 90.0 * 24 * 3600, 120.0);

  // The state is single use.
  EXPECT_EQ(callback("state=" + started.state + "&code=again", started.cookie), outcome("error.psd2.unknown_state"));
  // Still one request, so the replay was turned away before reaching the token endpoint, and the
  // active consent keeps its status.
  EXPECT_EQ(fake.received().size(), 1U);
  EXPECT_EQ(status_of(started.consent_id), "active");
}

// Walks through the ways a callback can fail and checks both the code the browser sees and the row
// it leaves behind. The first two consents stay pending through the early cases and are used up
// later, so the order of the steps matters.
TEST_F(Psd2, CallbacksThatCannotCompleteRedirectWithTheirCodeAndChangeOnlyTheirOwnRow) {
  const std::string id = create_tink();
  std::vector<std::string> logged;
  // Collects the log during the whole test, to be searched for the states at the end.
  core::log::set_listener([&](core::log::Level, std::string_view line) { logged.emplace_back(line); });

  // Without the starting browser's cookie, or with another one, nothing is claimed.
  const Started first = start(id, "NL-ING-1");
  // Both starts are for the same integration and bank, so the second cookie is genuine but belongs
  // to a different state.
  const Started second = start(id, "NL-ING-1");
  EXPECT_EQ(callback("state=" + first.state + "&code=x", ""), outcome("error.psd2.unknown_state"));
  EXPECT_EQ(callback("state=" + first.state + "&code=x", second.cookie), outcome("error.psd2.unknown_state"));
  std::string forged = first.cookie;
  // Picks a digit that differs from the current last one, so the cookie is changed whatever it
  // ended in.
  forged.back() = forged.back() == '0' ? '1' : '0';
  EXPECT_EQ(callback("state=" + first.state + "&code=x", forged), outcome("error.psd2.unknown_state"));
  // A refused cookie must leave the consent pending, otherwise a stranger who knows the state
  // could spoil it for the browser that started it.
  EXPECT_EQ(status_of(first.consent_id), "pending");

  // The query is what follows the state, code is the outcome in the redirect, and error_text is
  // what the row keeps.
  struct Case {
    std::string query;
    std::string code;
    std::string error_text;
  };
  const std::string long_error(300, 'e');
  // An error parameter counts even when empty, and wins over a code beside it. A text of 300
  // characters is kept as its first 200 plus an ellipsis, which is three bytes in UTF-8. An empty
  // code is treated like a missing one.
  const std::vector<Case> cases = {
      {"error=access_denied&code=abc", "error.psd2.consent_failed", "access_denied"},
      {"error=", "error.psd2.consent_failed", ""},
      {"error=" + long_error, "error.psd2.consent_failed", std::string(200, 'e') + "\xE2\x80\xA6"},
      {"code=", "error.psd2.no_code", "no_code_in_callback"},
      {"", "error.psd2.no_code", "no_code_in_callback"},
  };
  for (const auto& c : cases) {
    // A fresh consent per case, because a failed callback uses up its state.
    const Started attempt = start(id, "NL-RABO-1");
    // The "&" is left out for the empty query, so that case sends the state alone.
    EXPECT_EQ(callback("state=" + attempt.state + (c.query.empty() ? "" : "&" + c.query), attempt.cookie),
              outcome(c.code))
        << c.query;
    EXPECT_EQ(status_of(attempt.consent_id), "failed") << c.query;
    EXPECT_EQ(text("SELECT error FROM psd2_consents WHERE id = '" + attempt.consent_id + "'"), c.error_text) << c.query;
  }
  EXPECT_EQ(status_of(first.consent_id), "pending");

  // The exchange refused by Tink.
  fake.script("/api/v1/oauth/token", {400, {}, R"({"errorMessage":"code expired"})", {}});
  // The earlier refusals didn't claim this state, so it gets as far as the exchange. The row then
  // stores a fixed text and not the service's own message.
  EXPECT_EQ(callback("state=" + first.state + "&code=x", first.cookie), outcome("error.psd2.token_exchange_failed"));
  EXPECT_EQ(text("SELECT error FROM psd2_consents WHERE id = '" + first.consent_id + "'"), "token_exchange_failed");

  // A start left waiting longer than half an hour is expired by its callback.
  exec("UPDATE psd2_consents SET created_at = '" + core::now().plus_seconds(-31 * 60).to_rfc3339() +
       "' WHERE id = '" + second.consent_id + "'");
  // The row was set back 31 minutes, one past the limit. The browser gets the same answer as for
  // an unknown state; the expiry shows in the row alone.
  EXPECT_EQ(callback("state=" + second.state + "&code=x", second.cookie), outcome("error.psd2.unknown_state"));
  EXPECT_EQ(status_of(second.consent_id), "expired");

  // An integration deleted between start and callback.
  const Started orphan = start(id, "NL-ABN-1");
  exec("DELETE FROM integrations WHERE id = '" + id + "'");
  // The consent's row outlives its integration, so the callback can still find it and mark it
  // failed.
  EXPECT_EQ(callback("state=" + orphan.state + "&code=x", orphan.cookie), outcome("error.psd2.integration_missing"));
  EXPECT_EQ(status_of(orphan.consent_id), "failed");

  // The listener refers to the local vector, so it has to be removed before that goes out of
  // scope.
  core::log::set_listener(nullptr);
  for (const auto& line : logged) {
    EXPECT_EQ(line.find(first.state), std::string::npos) << line;
    EXPECT_EQ(line.find(second.state), std::string::npos) << line;
  }
}

// The state must be claimed before the token exchange and not after it, or both callbacks could
// send the code to Tink.
TEST_F(Psd2, TwoCallbacksWithOneStateActivateOnce) {
  const std::string id = create_tink();
  const Started started = start(id, "NL-ING-1");
  // The delay of 200 ms holds the winning exchange open, giving the other callback time to arrive
  // in the middle of it.
  fake.script("/api/v1/oauth/token", {200, {}, R"({"access_token":"tok"})", std::chrono::milliseconds(200)});
  std::vector<std::string> outcomes(2);
  std::vector<std::thread> browsers;
  for (int i = 0; i < 2; ++i) {
    // The index is captured by value because the loop goes on changing it. The vector already has
    // both elements, so the threads write to separate strings that don't move.
    browsers.emplace_back([&, i] { outcomes[i] = callback("state=" + started.state + "&code=c", started.cookie); });
  }
  for (auto& browser : browsers) browser.join();
  // Either browser may win, so the outcomes are sorted; "error" comes before "integrations".
  std::sort(outcomes.begin(), outcomes.end());
  EXPECT_EQ(outcomes, (std::vector<std::string>{outcome("error.psd2.unknown_state"),
                                                outcome("integrations.psd2.consent_active")}));
  EXPECT_EQ(fake.received().size(), 1U);  // one exchange
  EXPECT_EQ(count("SELECT COUNT(*) FROM psd2_consents WHERE status = 'active'"), 1);
}

// Two banks with their own tokens, one of them with two pages, go through a single sync. A second
// run then has to recognise what is already staged.
TEST_F(Psd2, TinkSyncStagesEveryPageOfEveryConsentedAccountOnce) {
  const std::string id = create_tink();
  // Without a consent the sync still answers 200 and explains itself in the note.
  EXPECT_EQ(sync(id)["note"], Json("integrations.psd2.no_active_consent"));
  const Started old_ing = activate_tink(id, "NL-ING-1", "tok-old");
  const Started ing = activate_tink(id, "NL-ING-1", "tok-ing");  // a new consent for the same bank
  activate_tink(id, "NL-RABO-1", "tok-rabo");
  // Activating a new consent for the same bank revokes the earlier one, while the consent for the
  // other bank leaves it alone.
  EXPECT_EQ(status_of(old_ing.consent_id), "revoked");
  EXPECT_EQ(status_of(ing.consent_id), "active");

  fake.handle([](const ProviderFake::Received& request, ProviderFake::Script& answer) {
    if (request.target.rfind("/data/v2/transactions?", 0) != 0) return false;
    const bool rabo = request.target.find("accountIdIn=NL-RABO-1&pageSize=100") != std::string::npos;
    const bool ing = request.target.find("accountIdIn=NL-ING-1&pageSize=100") != std::string::npos;
    // The token has to fit the account asked for, so a sync that mixed up the two consents would
    // get a 401.
    const std::string bearer = rabo ? "Bearer tok-rabo" : "Bearer tok-ing";
    // The recorded head stops before its final line break. Adding one lets the whole header value
    // be matched even when it is the last line, and keeps a longer token from passing.
    if ((!rabo && !ing) || (request.head + "\r\n").find("Authorization: " + bearer + "\r\n") == std::string::npos) {
      answer = {401, {}, R"({"errorMessage":"bad token"})", {}};
      return true;
    }
    Json page = Json::object();
    if (rabo) {
      page.set("transactions", Json::array({tink_transaction("r1", "100000", "2")}));
    } else if (request.target.find("&pageToken=p%2B2") == std::string::npos) {
      // Two of these four can't be staged: one has no id, the other an amount of just "-". "+5"
      // with scale 0 is 5.
      page.set("transactions", Json::array({tink_transaction("t1", "-1250"), tink_transaction("t2", "+5", "0"),
                                            tink_transaction("", "100"), tink_transaction("t3", "-", "2")}));
      // The plus must come back as "%2B". Sent bare, it would not match the test above and the
      // first page would be served again.
      page.set("nextPageToken", "p+2");
    } else {
      // Uses the simpler form of a transaction: no scale, a plain description and date, and no
      // counterparty.
      Json plain = Json::object({{"id", "t4"},
                                 {"amount", Json::object({{"value", Json::object({{"unscaledValue", "0"}})}})},
                                 {"description", "Rente"},
                                 {"date", "2025-01-11"}});
      page.set("transactions", Json::array({std::move(plain)}));
      // An empty token ends the paging just as a missing one does on the other bank's page.
      page.set("nextPageToken", "");
    }
    answer = {200, {}, page.dump(), {}};
    return true;
  });
  const Json first = sync(id);
  // The four are t1, t2 and t4 from the first bank and r1 from the second. The two unusable lines
  // aren't counted as skipped either.
  EXPECT_EQ(first["events_processed"], Json(4)) << first.dump();
  EXPECT_EQ(first["events_skipped"], Json(0));
  EXPECT_TRUE(first["note"].is_null());
  struct Line {
    std::string key, amount, side, description, counterparty, account;
  };
  // Amounts are stored without sign or trailing zeros, with the direction in its own column:
  // "-1250" with scale 2 becomes 12.5 Debit. Zero goes to Credit.
  const std::vector<Line> expected = {
      {"psd2:tink:t1", "12.5", "Debit", "Betaling t1", "Jansen BV", "NL-ING-1"},
      {"psd2:tink:t2", "5", "Credit", "Betaling t2", "Jansen BV", "NL-ING-1"},
      {"psd2:tink:t4", "0", "Credit", "Rente", "<null>", "NL-ING-1"},
      {"psd2:tink:r1", "1000", "Credit", "Betaling r1", "Jansen BV", "NL-RABO-1"},
  };
  for (const auto& line : expected) {
    const std::string where = " FROM bank_staging_lines WHERE company_id = 'acme' AND dedup_hash = '" + line.key + "'";
    EXPECT_EQ(text("SELECT amount" + where), line.amount) << line.key;
    EXPECT_EQ(text("SELECT debit_credit" + where), line.side) << line.key;
    EXPECT_EQ(text("SELECT description" + where), line.description) << line.key;
    EXPECT_EQ(text("SELECT IFNULL(counterparty_name, '<null>')" + where), line.counterparty) << line.key;
    EXPECT_EQ(text("SELECT bank_account_iban" + where), line.account) << line.key;
    EXPECT_EQ(text("SELECT status || '/' || IFNULL(counterparty_iban, '-')" + where), "unbooked/-") << line.key;
  }
  // The total shows that the unusable lines left no row under some other key.
  EXPECT_EQ(count("SELECT COUNT(*) FROM bank_staging_lines"), 4);

  // A line the user dismissed stays dismissed: the second run stages nothing again.
  exec("UPDATE bank_staging_lines SET status = 'dismissed' WHERE dedup_hash = 'psd2:tink:t2'");
  // The lines are recognised by their dedup_hash whatever their status, so the dismissed one is
  // counted among the four skipped.
  const Json second = sync(id);
  EXPECT_EQ(second["events_processed"], Json(0));
  EXPECT_EQ(second["events_skipped"], Json(4));
  EXPECT_EQ(count("SELECT COUNT(*) FROM bank_staging_lines"), 4);
  EXPECT_EQ(client.get("/api/v1/integrations/get?company_id=acme&id=" + id).json()["last_sync_status"], Json("no_changes"));

  // An expired access token is the service's refusal, kept as the run's error.
  fake.handle(nullptr);
  // The handler had to be taken away first, since it would have replaced this scripted answer for
  // the same path.
  fake.script("/data/v2/transactions", {401, {}, "{}", {}});
  auto refused = post("/api/v1/integrations/sync?company_id=acme&id=" + id);
  EXPECT_EQ(error_key(refused), "error.integrations.provider");
}

// Ties a Mollie payout to a bank line that came in through Tink. The payout is synced first and
// waits; once the line is staged, matching links the two and confirming the draft books the line.
TEST_F(Psd2, AStagedLineIsTheBankLineAMollieSettlementTiesTo) {
  integrations::installed_registry()->register_provider(integrations::providers::make_mollie_provider());
  const std::string mollie =
      create("mollie", Json::object({{"api_key", "live_abc"}}),
             Json::object({{"bank_account_id", "1100"}, {"bank_mollie_account_id", "1150"}}));
  exec("UPDATE integrations SET sync_journal_id = 'BANK' WHERE id = '" + mollie + "'");
  // With no payments, the settlement is the one thing this sync can bring in.
  fake.script("/payments", {200, {}, R"({"_embedded":{"payments":[]},"_links":{}})", {}});
  fake.script("/settlements",
              {200, {}, Json::object({{"_embedded", Json::object({{"settlements", Json::array({Json::object({
                                         {"resource", "settlement"},
                                         {"id", "stl_1"},
                                         {"reference", "1234.5678.90"},
                                         {"status", "paidout"},
                                         {"amount", Json::object({{"value", "150.00"}, {"currency", "EUR"}})},
                                         {"settledAt", "2025-01-09T07:00:00+00:00"}})})}})},
                                    {"_links", Json::object()}})
                           .dump(),
               {}});
  sync(mollie);  // the payout is there before its bank line
  const std::string waiting = "SELECT match_status FROM integration_events WHERE external_id = 'stl_1'";
  EXPECT_EQ(text(waiting), "settlement_pending_bank");
  // Nothing has been staged yet, so matching runs but finds no line.
  EXPECT_EQ(post("/api/v1/integrations/match-payouts?company_id=acme&id=" + mollie).body, R"({"matched":0})");

  const std::string tink = create_tink();
  activate_tink(tink, "NL-ING-1", "tok-ing");
  Json payout = tink_transaction("p1", "15000");
  payout.set("descriptions", Json::object({{"display", "MOLLIE B.V. PAYOUT 1234.5678.90"}}));
  // Both lines are 15000 with scale 2, the 150.00 of the settlement, and only p1 names its
  // reference. A match on the amount alone could take the wrong one.
  fake.script("/data/v2/transactions",
              {200, {}, Json::object({{"transactions", Json::array({tink_transaction("t1", "15000"), payout})}}).dump(), {}});
  EXPECT_EQ(sync(tink)["events_processed"], Json(2));
  const std::int64_t line = count("SELECT id FROM bank_staging_lines WHERE dedup_hash = 'psd2:tink:p1'");

  EXPECT_EQ(post("/api/v1/integrations/match-payouts?company_id=acme&id=" + mollie).body, R"({"matched":1})");
  EXPECT_EQ(text(waiting), "pending_review");
  // The event must point to the line with the reference and not to its twin of the same amount.
  EXPECT_EQ(count("SELECT bank_line_id FROM integration_events WHERE external_id = 'stl_1'"), line);
  const std::string draft = text("SELECT id FROM integration_events WHERE external_id = 'stl_1'");
  auto confirmed = post("/api/v1/integrations/drafts/confirm?company_id=acme&id=" + draft);
  ASSERT_EQ(confirmed.status, 200) << confirmed.body;
  // Confirming marks the line as booked and stores the id of the transaction named in the reply,
  // so the line can be traced to its entry.
  EXPECT_EQ(count("SELECT COUNT(*) FROM bank_staging_lines WHERE status = 'booked' AND booked_transaction_id = " +
                  std::to_string(confirmed.json()["transaction_id"].as_int64().value_or(-1))),
            1);
  EXPECT_EQ(text("SELECT status FROM bank_staging_lines WHERE dedup_hash = 'psd2:tink:p1'"), "booked");
  EXPECT_EQ(text("SELECT status FROM bank_staging_lines WHERE dedup_hash = 'psd2:tink:t1'"), "unbooked");
}

// Incomplete credentials are accepted when an integration is created and refused when it is used,
// so start, sync and test are tried in turn for both providers.
TEST_F(Psd2, BadCredentialsAndConfigurationAreRefusedBeforeAnyRequest) {
  const std::string no_secret = create("tink", Json::object({{"client_id", "qv-client"}}));
  const std::string yapily_no_id = create("yapily", Json::object({{"application_secret", "x"}}));
  for (const auto& id : {no_secret, yapily_no_id}) {
    EXPECT_EQ(error_key(post(kStart, Json::object({{"company_id", "acme"}, {"id", id}, {"bank_id", "B"}}))),
              "error.integrations.invalid_credentials");
    EXPECT_EQ(error_key(post("/api/v1/integrations/sync?company_id=acme&id=" + id)),
              "error.integrations.invalid_credentials");
    EXPECT_EQ(error_key(post("/api/v1/integrations/test?company_id=acme&id=" + id)),
              "error.integrations.invalid_credentials");
  }
  // The refusal comes before a consent row is written, so no pending consent is left behind.
  EXPECT_EQ(count("SELECT COUNT(*) FROM psd2_consents"), 0);
  EXPECT_TRUE(fake.received().empty());
  // Tink's test needs nothing but the two credentials.
  auto tested = post("/api/v1/integrations/test?company_id=acme&id=" + create_tink());
  EXPECT_EQ(tested.status, 200) << tested.body;
  EXPECT_TRUE(fake.received().empty());
}

// Yapily differs from Tink in two ways seen here: the start already makes a request, and the
// callback brings the consent token itself, with no code to exchange.
TEST_F(Psd2, YapilyConsentCompletesWithTheConsentTokenAndItsSyncReadsExactAmounts) {
  // The colon in the secret is deliberate input for Basic authentication, where only the first
  // colon separates the name from the password.
  const std::string id = create("yapily", Json::object({{"application_id", "app"}, {"application_secret", "se:cret"}}));
  fake.script("/account-auth-requests",
              {201, {}, R"({"data":{"id":"req-1","authorisationUrl":"https://auth.yapily.example/start?x=1"}})", {}});
  const Started started = start(id, "ing-sandbox");
  EXPECT_EQ(started.url, "https://auth.yapily.example/start?x=1");
  // Until the callback, this column holds the id of Yapily's request in plain text.
  EXPECT_EQ(text("SELECT external_consent_id FROM psd2_consents WHERE id = '" + started.consent_id + "'"), "req-1");
  const auto sent = fake.received();
  ASSERT_EQ(sent.size(), 1U);
  EXPECT_NE(sent[0].head.find("Authorization: Basic " + core::base64_encode(std::string_view("app:se:cret"))),
            std::string::npos);
  const Json body = *Json::parse(sent[0].body, 1 << 20);
  EXPECT_TRUE(body["applicationUserId"].as_string()->starts_with("quorvane-"));
  EXPECT_EQ(body["institutionId"], Json("ing-sandbox"));
  // The link comes from Yapily as it is, so the state travels in the callback address handed over
  // here.
  EXPECT_EQ(body["callback"], Json(std::string(kRedirect) + "?state=" + started.state));

  // No token endpoint is scripted, so the consent parameter has to be enough. The other two
  // parameters must not get in the way.
  EXPECT_EQ(callback("state=" + started.state + "&consent=yap-token&application-user-id=quorvane-1&institution=x",
                     started.cookie),
            outcome("integrations.psd2.consent_active"));
  EXPECT_EQ(status_of(started.consent_id), "active");

  fake.handle([](const ProviderFake::Received& request, ProviderFake::Script& answer) {
    if (request.target.rfind("/accounts/ing-sandbox/transactions?limit=100", 0) != 0) return false;
    // As in the Tink sync, the added line break makes this compare the complete header value.
    if ((request.head + "\r\n").find("consent: yap-token\r\n") == std::string::npos) {
      answer = {403, {}, R"({"error":"consent header missing"})", {}};
      return true;
    }
    if (request.target.find("&cursor=") == std::string::npos) {
      // The four differ in where the amount sits and how it is written: a number under
      // transactionAmount, a text at the top level, a text under transactionAmount, and a number
      // with an exponent.
      answer = {200, {},
                R"({"data":[{"id":"y1","transactionAmount":{"amount":-12.34,"currency":"EUR"},"description":null,)"
                R"("reference":"ref","bookingDateTime":"2025-01-03T10:00:00Z","payerDetails":{"name":"Klant"}},)"
                R"({"id":"y2","amount":"-7.5","reference":"Huur","date":"2025-01-04"},)"
                R"({"id":"y3","transactionAmount":{"amount":"5.00"}},)"
                R"({"id":"y4","amount":1E2}],"meta":{"pagination":{"next":"c/2"}}})",
                {}};
    } else {
      answer = {200, {}, R"({"data":[{"id":"y5","amount":0.1}],"meta":{"pagination":{"next":""}}})", {}};
    }
    return true;
  });
  const Json first = sync(id);
  // y1, y2, y4 and y5 are staged; y3 is left out and not counted.
  EXPECT_EQ(first["events_processed"], Json(4)) << first.dump();
  // The slash in the cursor has to be encoded when it is sent back.
  EXPECT_EQ(fake.received().back().target, "/accounts/ing-sandbox/transactions?limit=100&cursor=c%2F2");
  auto line = [&](const std::string& key) {
    // Joins the columns into one text to compare. Joining with NULL gives NULL in SQL, so without
    // IFNULL a line with no counterparty would look like a missing row.
    return text("SELECT amount || ' ' || debit_credit || ' [' || description || '] ' || statement_date || ' ' || "
                "IFNULL(counterparty_name, '-') FROM bank_staging_lines WHERE dedup_hash = 'psd2:yapily:" + key + "'");
  };
  // A description that is present but null stays empty and "ref" is not used, whereas y2, which
  // has no description field, takes its reference.
  EXPECT_EQ(line("y1"), "12.34 Debit [] 2025-01-03T10:00:00Z Klant");
  EXPECT_EQ(line("y2"), "7.5 Debit [Huur] 2025-01-04 -");
  EXPECT_EQ(line("y3"), "<null>");  // a text amount under transactionAmount and no top-level amount
  // 1E2 is stored as 100. The two spaces come from an empty date between the separators.
  EXPECT_EQ(line("y4"), "100 Credit []  -");
  EXPECT_EQ(line("y5"), "0.1 Credit []  -");
  EXPECT_EQ(sync(id)["events_skipped"], Json(4));
}

// Calls the mapping directly, with no server, to pin down which digits and scales are accepted.
TEST(Psd2Mapping, TinkAmountsKeepTheirUnscaledDigits) {
  // An amount of nullopt means that the transaction as a whole is not mapped.
  struct Case {
    Json unscaled;
    Json scale;
    std::optional<std::string> amount;
  };
  // A missing or unreadable scale counts as 2, so "5" becomes 0.05. The digits must be a JSON
  // string and fit a signed 64-bit integer: 9223372036854775807 is the largest accepted and one
  // more is refused, as is a scale of 29.
  const std::vector<Case> cases = {
      {"-1250", "2", "-12.50"},       {"+5", "0", "5"},           {"5", Json(), "0.05"},
      {"5", "x", "0.05"},             {"-", "2", std::nullopt},   {"", "2", std::nullopt},
      {"12a", "2", std::nullopt},     {Json(1250), "2", std::nullopt},
      {"9223372036854775807", "2", "92233720368547758.07"},
      {"9223372036854775808", "2", std::nullopt},
      {"1", "29", std::nullopt},
  };
  for (const auto& c : cases) {
    Json value = Json::object({{"unscaledValue", c.unscaled}});
    // A null scale in the table means that the field is left out, not sent as null.
    if (!c.scale.is_null()) value.set("scale", c.scale);
    const auto mapped =
        integrations::tink::map_tink_transaction(Json::object({{"id", "t"}, {"amount", Json::object({{"value", value}})}}));
    // The mapped amount still has its trailing zero, as in "-12.50"; the staged lines above show
    // 12.5.
    EXPECT_EQ(mapped ? std::optional(mapped->amount.to_string()) : std::nullopt, c.amount) << c.unscaled.dump();
  }
  // Having neither an id nor a value also yields nothing.
  EXPECT_FALSE(integrations::tink::map_tink_transaction(Json::object({{"amount", Json::object()}})));
}

// Amounts must come from the digits in the text, since going through a double could change them.
TEST(Psd2Mapping, JsonNumbersReadAsWritten) {
  const std::string text = R"({"a":-12.34,"b":[1E2,0.1,{"c/d":7}],"e":"9.99","f":123456789012345678901234567890123})";
  // Keeps the written form of the numbers by their path in the document, so the lookups below need
  // both the parsed value and the path leading to it.
  const auto numbers = integrations::exact::NumberTexts::of(text);
  const Json parsed = *Json::parse(text, 1 << 20);
  using integrations::exact::amount_at;
  EXPECT_EQ(amount_at(parsed, "", "a", numbers)->to_string(), "-12.34");
  EXPECT_EQ(amount_at(parsed, "", "e", numbers)->to_string(), "9.99");
  // Has 33 digits, while 2 to the power 96 has 29, so no amount is returned in place of a rounded
  // one.
  EXPECT_FALSE(amount_at(parsed, "", "f", numbers));  // beyond 96 bits
  // The exponent form is kept as written here; turning it into an amount is left to a later step.
  EXPECT_EQ(*numbers.find("/b/0"), "1E2");
  EXPECT_EQ(*numbers.find("/b/1"), "0.1");
  // The object is reached from inside the document, so its own path "/b/2" has to be passed along.
  // A slash within the key doesn't disturb the lookup.
  EXPECT_EQ(amount_at(parsed["b"][2], "/b/2", "c/d", numbers)->to_string(), "7");
}

}  // namespace
}  // namespace integrations_test
