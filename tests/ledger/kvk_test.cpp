// The trade-register lookup against a small register on a loopback port that answers as the
// register's search API does: the request it sends, the summary it answers, its refusals, and
// which addresses the API key may be sent to.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "fixture.hpp"
#include "http/server.hpp"
#include "ledger/kvk_lookup.hpp"
#include "storage/settings.hpp"

namespace ledger_test {
namespace {

using core::Json;

// Sends lookups through the API as anna while FakeRegister, on a loopback port of its own, chooses
// a reply by the query string and records what arrived. The address and key reach the lookup
// through settings of company default, so a test steers it by calling configure before lookup and
// then compares the reply with the recorded requests. The recording happens on the register's
// server threads, which is why the list is shared under a mutex. Two tests go beneath the route:
// one calls the lookup function with a short time limit, the other hands JSON documents straight
// to the parser.
constexpr const char* kApiKey = "geheime-sleutel-42";

// Answers by the number asked for, and remembers every request it saw.
class FakeRegister {
 public:
  FakeRegister() {
    http::ServerOptions options;
    options.address = "127.0.0.1";
    // Port 0 lets the system pick a free port; base_url reads the real one back once the server
    // has started.
    options.port = 0;
    options.worker_threads = 2;
    // Longer than the 1.5 seconds the answer for 88888888 sleeps, as that answer can still be
    // running when its test has given up after 0.3 seconds.
    options.drain_timeout = std::chrono::milliseconds(3'000);
    auto started = http::Server::start(options, [this](http::Request& request) { return answer(request); });
    if (!started) throw std::runtime_error(started.error().display());
    server_ = std::move(started).value();
  }
  // The handler reaches mutex_ and seen_ through this, and both are destroyed before server_, so
  // the server has to stop before the members go.
  ~FakeRegister() { server_->stop(); }

  std::string base_url() const { return fmt::format("http://127.0.0.1:{}/api/v1/zoeken", server_->port()); }

  std::vector<http::Request> requests() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  http::Response answer(http::Request& request) {
    {
      // The lock ends with this block, before an answer is built, so the sleep for 88888888 does
      // not hold up requests() or a second worker.
      std::lock_guard lock(mutex_);
      seen_.push_back(request);
    }
    // The whole query is compared, so an extra parameter or a number that was not trimmed ends at
    // the 400 below.
    const std::string& query = request.query;
    auto json = [](std::string body, int status = 200) { return http::Response::json_text(std::move(body), status); };
    if (query == "kvkNummer=12345678") {
      return json(R"({"pagina":1,"resultaten":[{"kvkNummer":"12345678","handelsnaam":"Bakkerij De Korenbloem",)"
                  R"("naam":"De Korenbloem B.V.","rechtsvorm":"Besloten Vennootschap","adressen":[)"
                  R"({"type":"correspondentieadres","straatnaam":"Postbus","huisnummer":99,"postcode":"1000AA",)"
                  R"("plaats":"Amsterdam","land":"Nederland"},)"
                  R"({"type":"bezoekadres","straatnaam":"Dorpsstraat","huisnummer":12,"postcode":"1234AB",)"
                  R"("plaats":"Ons Dorp","land":"Nederland"}]}]})");
    }
    // Here "resultaten" is an object, which sends the reader on to the list under "_embedded"; the
    // postcode is a number, and the summary leaves it out.
    if (query == "kvkNummer=22222222") {
      return json(R"({"resultaten":{"niet":"een lijst"},"_embedded":{"resultaten":[{"naam":"Alleen Naam",)"
                  R"("adressen":[{"straatnaam":"Kade","huisnummer":"7a","postcode":1234,"plaats":"Delft"}]}]}})");
    }
    if (query == "kvkNummer=33333333") return json(R"({"resultaten":[]})");
    if (query == "kvkNummer=44444444") {
      // Carries what the excerpt has to deal with: punctuation, a line break, the key itself and
      // more text than the excerpt may hold.
      return http::Response::text(
          404, std::string("Geen resultaat & meer|tekst\r\n voor sleutel ") + kApiKey + " " + std::string(300, 'x'));
    }
    if (query == "kvkNummer=55555555") return json(R"({"fout":"ongeldige sleutel"})", 401);
    if (query == "kvkNummer=66666666") return http::Response::text(500, "intern");
    if (query == "kvkNummer=77777777") return http::Response::text(200, "<html>geen json</html>");
    if (query == "kvkNummer=88888888") {
      std::this_thread::sleep_for(std::chrono::milliseconds(1'500));
      return json(R"({"resultaten":[]})");
    }
    return json("{}", 400);
  }

  std::unique_ptr<http::Server> server_;
  std::mutex mutex_;
  std::vector<http::Request> seen_;
};

class Kvk : public LedgerApi {
 protected:
  void SetUp() override {
    LedgerApi::SetUp();
    // The three extra slashes stay in force for each test that does not call configure again, so
    // the recorded target shows whether they were all removed.
    configure(register_.base_url() + "///", kApiKey);
  }

  // A failed ASSERT leaves only this helper; the calling test runs on with whatever was stored
  // before.
  void configure(const std::string& url, const std::string& key) {
    ASSERT_TRUE(storage::set_setting(server_->pool(), "default", "kvk_api_url", url).has_value());
    ASSERT_TRUE(storage::set_setting(server_->pool(), "default", "kvk_api_key", key).has_value());
  }

  HttpResponse lookup(const std::string& nr) {
    return get("/api/v1/relations/lookup-kvk?company_id=acme&nr=" + testing_support::url_encode(nr), anna_);
  }

  FakeRegister register_;
};

TEST_F(Kvk, AsksTheRegisterOnceAndSummarisesTheFirstResult) {
  auto found = lookup("  12345678 ");
  EXPECT_EQ(found.status, 200);
  // The visiting address is second in the register's list, behind the postal one, so it is found
  // by type and not by place. The trade name wins over "naam", and street and house number are
  // joined into one text.
  EXPECT_EQ(found.body, R"({"kvk_nummer":"12345678","naam":"Bakkerij De Korenbloem",)"
                        R"("rechtsvorm":"Besloten Vennootschap","straat":"Dorpsstraat 12","postcode":"1234AB",)"
                        R"("plaats":"Ons Dorp","land":"Nederland"})");

  auto seen = register_.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, http::Method::Get);
  // Every "/" at the end of the configured address goes before the number is added.
  EXPECT_EQ(seen[0].target, "/api/v1/zoeken?kvkNummer=12345678");
  EXPECT_EQ(seen[0].header("apikey").value_or(""), kApiKey);
  EXPECT_FALSE(seen[0].header("user-agent").has_value());
  EXPECT_FALSE(seen[0].header("accept").has_value());

  EXPECT_EQ(lookup("22222222").body, R"({"kvk_nummer":"22222222","naam":"Alleen Naam","straat":"Kade 7a",)"
                                     R"("plaats":"Delft"})");
  EXPECT_EQ(lookup("33333333").body, R"({"kvk_nummer":"33333333"})");
}

TEST_F(Kvk, RefusalsAndRegisterErrors) {
  struct Case {
    std::string nr;
    int status;
    std::string key;
    Json params = Json::object();
  };
  // The fourth number is written in full-width digits: eight digits to Unicode, but not the ASCII
  // ones the check wants. The page that is not JSON comes with status 200, so it counts as a
  // storage error without parameters and not as a refusal by the register.
  const std::vector<Case> cases = {
      {"1234567", 400, "error.kvk.invalid_number"},
      {"123456789", 400, "error.kvk.invalid_number"},
      {"1234567a", 400, "error.kvk.invalid_number"},
      {"\uff11\uff12\uff13\uff14\uff15\uff16\uff17\uff18", 400, "error.kvk.invalid_number"},
      {"55555555", 400, "error.kvk.api_key_invalid",
       Json::object({{"status", "401"}, {"body", R"({"fout":"ongeldige sleutel"})"}})},
      {"66666666", 400, "error.kvk.lookup_failed", Json::object({{"status", "500"}, {"body", "intern"}})},
      {"77777777", 500, "error.storage"},
  };
  for (const auto& c : cases) {
    auto reply = lookup(c.nr);
    EXPECT_EQ(reply.status, c.status) << c.nr << ": " << reply.body;
    EXPECT_EQ(reply.json()["error_key"], Json(c.key)) << c.nr;
    EXPECT_EQ(reply.json()["error_params"], c.params) << c.nr << ": " << reply.body;
  }
  EXPECT_EQ(get("/api/v1/relations/lookup-kvk?company_id=acme", anna_).json()["error_key"],
            Json("error.kvk.invalid_number"));

  // The register's text reaches the caller only as a short, clean excerpt, without the key.
  auto missing = lookup("44444444");
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.json()["error_key"], Json("error.kvk.not_found"));
  EXPECT_EQ(missing.json()["error_params"]["status"], Json("404"));
  const std::string body = *missing.json()["error_params"]["body"].as_string();
  // The "&", the "|" and the line break each end up as a single space together with the blanks
  // around them, and the key becomes "***". This start is 43 characters long, so 157 of the 300
  // x's fit within the limit of 200.
  const std::string start = "Geen resultaat meer tekst voor sleutel *** ";
  EXPECT_EQ(body, start + std::string(200 - start.size(), 'x'));
  EXPECT_EQ(missing.body.find(kApiKey), std::string::npos);

  // Without a key nothing is sent; an invalid number is refused before the key is looked at.
  const auto sent = register_.requests().size();
  configure(register_.base_url(), "");
  EXPECT_EQ(lookup("12345678").json()["error_key"], Json("error.kvk.api_key_missing"));
  EXPECT_EQ(lookup("123").json()["error_key"], Json("error.kvk.invalid_number"));
  EXPECT_EQ(register_.requests().size(), sent);
}

TEST_F(Kvk, TheKeyGoesOnlyWhereTheInstallationAllows) {
  // A company's own address for the register is never used: only company default's counts.
  ASSERT_TRUE(storage::set_setting(server_->pool(), "acme", "kvk_api_url", "http://192.0.2.1/zoeken").has_value());
  ASSERT_TRUE(storage::set_setting(server_->pool(), "acme", "kvk_api_key", "andere-sleutel").has_value());
  // The address stored for acme belongs to a range reserved for documentation, so a 200 can only
  // come from the register of company default.
  EXPECT_EQ(lookup("33333333").status, 200);
  ASSERT_EQ(register_.requests().size(), 1u);
  EXPECT_EQ(register_.requests()[0].header("apikey").value_or(""), kApiKey);

  // Plain http to another host would show the key to the network.
  configure("http://192.0.2.1/api/v1/zoeken", kApiKey);
  auto refused = lookup("33333333");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.json()["error_key"], Json("error.kvk.url_not_allowed"));

  struct Case {
    const char* url;
    bool with_test_urls;
    bool without;
  };
  // The flag adds loopback addresses written as numbers, over http or https, and nothing else. The
  // name localhost is refused either way, as is plain http to the register's own host.
  const std::vector<Case> cases = {
      {"https://api.kvk.nl/api/v1/zoeken", true, true},
      {"https://api.kvk.nl/test/api/v1/zoeken", true, true},
      {"http://api.kvk.nl/api/v1/zoeken", false, false},
      {"http://127.0.0.1:8080/zoeken", true, false},
      {"https://127.0.0.2/zoeken", true, false},
      {"http://[::1]:8080/zoeken", true, false},
      {"http://localhost:8080/zoeken", false, false},
      {"ftp://127.0.0.1/zoeken", false, false},
      {"api.kvk.nl/api/v1/zoeken", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ledger::is_allowed_register_url(c.url, true), c.with_test_urls) << c.url;
    EXPECT_EQ(ledger::is_allowed_register_url(c.url, false), c.without) << c.url;
  }

  // The loopback register is a test address: honoured only while the environment allows those.
  configure(register_.base_url(), kApiKey);
  // The variable belongs to the whole process and is read at the time of the lookup. It is set
  // again before the reply is checked, so the tests that follow can still reach their loopback
  // register.
  ASSERT_EQ(unsetenv("QUORVANE_ALLOW_TEST_URLS"), 0);
  auto without = lookup("33333333");
  ASSERT_EQ(setenv("QUORVANE_ALLOW_TEST_URLS", "1", 1), 0);
  EXPECT_EQ(without.json()["error_key"], Json("error.kvk.url_not_allowed"));
  EXPECT_EQ(register_.requests().size(), 1u);
}

TEST_F(Kvk, ASlowRegisterRunsIntoTheTimeOut) {
  ledger::KvkClientOptions options;
  // Well under the 1500 milliseconds the register sleeps, so the limit ends the call before an
  // answer can arrive.
  options.total_timeout = std::chrono::milliseconds(300);
  auto result = ledger::lookup_kvk(server_->pool(), "88888888", options);
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().is(core::ErrorKind::Storage));
  EXPECT_TRUE(result.error().text().starts_with("kvk lookup failed: ")) << result.error().text();
  EXPECT_EQ(result.error().text().find(kApiKey), std::string::npos);
}

TEST(KvkSummary, ReadsTheResultAndItsAddressAsTheRegisterWritesThem) {
  struct Case {
    const char* document;
    const char* summary;
  };
  // A member of the wrong kind is left out without spoiling the rest. House numbers 12.5 and
  // 18446744073709551615, the largest unsigned 64-bit value, leave just the street, and a house
  // number without a street gives no "straat" at all. The address type is compared with its case:
  // "Bezoekadres" is passed over for the later "bezoekadres". An empty "resultaten" still leads to
  // "_embedded".
  const std::vector<Case> cases = {
      {R"({})", R"({"kvk_nummer":"12345678"})"},
      {R"({"resultaten":[{"handelsnaam":7,"naam":"Naam"}]})", R"({"kvk_nummer":"12345678","naam":"Naam"})"},
      {R"({"resultaten":[{"rechtsvorm":"Eenmanszaak","adressen":[{"straatnaam":"Laan","huisnummer":""}]}]})",
       R"({"kvk_nummer":"12345678","rechtsvorm":"Eenmanszaak","straat":"Laan"})"},
      {R"({"resultaten":[{"adressen":[{"straatnaam":"Laan","huisnummer":12.5}]}]})",
       R"({"kvk_nummer":"12345678","straat":"Laan"})"},
      {R"({"resultaten":[{"adressen":[{"straatnaam":"Laan","huisnummer":18446744073709551615}]}]})",
       R"({"kvk_nummer":"12345678","straat":"Laan"})"},
      {R"({"resultaten":[{"adressen":[{"huisnummer":3,"postcode":"1234AB","land":"Nederland"}]}]})",
       R"({"kvk_nummer":"12345678","postcode":"1234AB","land":"Nederland"})"},
      {R"({"resultaten":[{"adressen":{"straatnaam":"Geen lijst"}}]})", R"({"kvk_nummer":"12345678"})"},
      {R"({"resultaten":[{"adressen":[{"type":"Bezoekadres","plaats":"Eerste"},{"type":"bezoekadres",)"
       R"("plaats":"Tweede"}]},{"naam":"Niet de eerste"}]})",
       R"({"kvk_nummer":"12345678","plaats":"Tweede"})"},
      {R"({"resultaten":[],"_embedded":{"resultaten":[{"naam":"Ingebed"}]}})",
       R"({"kvk_nummer":"12345678","naam":"Ingebed"})"},
  };
  for (const auto& c : cases) {
    auto document = Json::parse(c.document, 4096);
    ASSERT_TRUE(document.has_value()) << c.document;
    // Comparing the dumped text fixes the order of the members as well as their values.
    EXPECT_EQ(ledger::parse_kvk_search_response(*document, "12345678").dump(), c.summary) << c.document;
  }
}

}  // namespace
}  // namespace ledger_test
