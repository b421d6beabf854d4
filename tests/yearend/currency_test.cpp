// The shared currencies and rates over the real server: who may change them, what a rate must
// be, conversion both ways, and the ECB rates and currency list taken from a loopback stand-in
// for the Frankfurter service.
#include <cstdlib>

#include "currencies/routes.hpp"
#include "integrations/provider_fake.hpp"
#include "yearend/fixture.hpp"

namespace yearend_test {
namespace {

using integrations_test::ProviderFake;

ApiServer::Options currency_options() {
  ApiServer::Options options = yearend_options();
  auto rest = options.mount;
  options.mount = [rest](http::Router& routes, const std::shared_ptr<const http::AppState>& state) {
    rest(routes, state);
    routes.nest("/api/v1/currency", currencies::currency_router(state));
  };
  return options;
}

class Currencies : public YearEndApi {
 protected:
  Currencies() : YearEndApi(currency_options()), firm(server.client()) {
    setenv("QUORVANE_ALLOW_TEST_URLS", "1", 1);
    // One of the firm's own bookkeepers: ledger.manage in company default.
    const auto id = server.add_user({"kantoor", {{"default", "Boekhouder"}, {"acme", "Boekhouder"}}, {"default", "acme"}});
    firm.set_default_header("x-session-id", server.add_session(id));
  }

  std::string rate_of(const std::string& from, const std::string& date) {
    return server.pool()
        .with_connection([&](storage::Connection& c) {
          return c.query_text("SELECT rate FROM exchange_rates WHERE from_currency = ?1 AND to_currency = 'EUR' AND date = ?2",
                              from, date);
        })
        .value_or(std::optional<std::string>())
        .value_or("<none>");
  }
  HttpResponse save_rate(HttpClient& as, const std::string& from, const std::string& rate, const std::string& date) {
    return as.post_json("/api/v1/currency/rates",
                        Json::object({{"from_currency", from}, {"to_currency", "EUR"}, {"rate", rate}, {"date", date}}));
  }

  HttpClient firm;
};

TEST_F(Currencies, RatesConvertBothWaysAndOnlyTheFirmWritesThem) {
  ASSERT_EQ(save_rate(firm, "USD", "0.921150", "2024-03-01").status, 200);
  auto back = client.get("/api/v1/currency/convert?amount=100&from=EUR&to=USD");
  EXPECT_EQ(back.body, R"({"amount":"100","rate":"1.085600","converted":"108.559952"})");
  auto forth = client.get("/api/v1/currency/convert?amount=250.00&from=USD&to=EUR&date=2024-03-01");
  EXPECT_EQ(forth.body, R"({"amount":"250.00","rate":"0.921150","converted":"230.28750000"})");
  auto before = client.get("/api/v1/currency/convert?amount=1&from=USD&date=2024-02-29");
  EXPECT_EQ(before.status, 404) << before.body;

  // What a rate must be; a bad one stored by other means counts as missing, never as 0.
  for (const auto& [rate, date] : std::vector<std::pair<std::string, std::string>>{
           {"abc", "2024-03-01"}, {"0", "2024-03-01"}, {"-1.2", "2024-03-01"}, {"0.85", "2024-3-1"}, {"0.85", "latest"}}) {
    auto refused = save_rate(firm, "GBP", rate, date);
    EXPECT_EQ(refused.status, 400) << rate << " " << date << " " << refused.body;
  }
  exec("INSERT INTO exchange_rates (from_currency, to_currency, rate, date) VALUES ('GBP', 'EUR', 'abc', '2024-01-01')");
  auto damaged = client.get("/api/v1/currency/convert?amount=10&from=GBP");
  EXPECT_EQ(damaged.status, 404) << damaged.body;
  EXPECT_EQ(damaged.json()["error_params"]["id"], Json("GBP -> EUR"));

  // A bookkeeper of a client company only reads the shared rates.
  auto denied = save_rate(client, "USD", "0.5", "2024-03-02");
  EXPECT_EQ(denied.status, 403) << denied.body;
  EXPECT_EQ(denied.json()["error"], Json("error.access_denied.admin_only"));
  EXPECT_EQ(rate_of("USD", "2024-03-02"), "<none>");
  auto listed = client.get("/api/v1/currency/rates?from=USD");
  EXPECT_EQ(listed.json()["items"][0]["rate"], Json("0.921150")) << listed.body;
}

// Both codes of a rate are three letters A to Z (lower case is the same code, stored in upper
// case); anything else is refused naming the field and nothing is stored.
TEST_F(Currencies, ARateIsBetweenTwoCurrencyCodes) {
  auto save = [&](const std::string& from, const std::string& to, const std::string& rate) {
    return firm.post_json("/api/v1/currency/rates",
                          Json::object({{"from_currency", from}, {"to_currency", to}, {"rate", rate}, {"date", "2024-03-01"}}));
  };
  auto pairs = [&] {
    return count_rows("SELECT COUNT(*) FROM exchange_rates");
  };
  ASSERT_EQ(save("ZZZ", "EUR", "2.5").status, 200);
  ASSERT_EQ(save("usd", "eur", "0.92").status, 200);
  EXPECT_EQ(rate_of("ZZZ", "2024-03-01"), "2.5");
  EXPECT_EQ(rate_of("USD", "2024-03-01"), "0.92");
  EXPECT_EQ(pairs(), 2);
  const std::vector<std::tuple<std::string, std::string, std::string, std::string>> refused = {
      {"ZZ", "EUR", "1", "from_currency"},   {"US$", "EUR", "1", "from_currency"},
      {std::string(40, 'A'), "EUR", "1", "from_currency"}, {"<B>X", "EUR", "1", "from_currency"},
      {"<b>x", "EUR", "1", "from_currency"}, {"USD", "ZZ", "1", "to_currency"},
      {"USD", "<B>X", "1", "to_currency"},   {"USD", "", "1", "to_currency"},
      {"USD", "EUR", "0", "rate"},           {"USD", "EUR", "-0.5", "rate"},
  };
  for (const auto& [from, to, rate, field] : refused) {
    auto reply = save(from, to, rate);
    EXPECT_EQ(reply.status, 400) << from << " " << to << " " << rate << ": " << reply.body;
    EXPECT_EQ(reply.json()["error_key"], Json("error.validation")) << reply.body;
    EXPECT_EQ(reply.json()["error_params"]["field"], Json(field)) << reply.body;
  }
  EXPECT_EQ(pairs(), 2);
  EXPECT_EQ(count_rows("SELECT COUNT(*) FROM exchange_rates WHERE rate = '0.92' AND from_currency = 'USD' AND "
                       "to_currency = 'EUR'"),
            1);
}

TEST_F(Currencies, CurrencyListSaveToggleAndDelete) {
  auto saved = firm.post_json("/api/v1/currency/currencies", Json::object({{"code", " usd "}, {"name", "US Dollar"}, {"symbol", "$"}}));
  EXPECT_EQ(saved.body, R"({"status":"saved","code":"USD"})");
  for (const std::string code : {"US", "EURO", "", "<B>", "U$D", "\xc3\x9cS"}) {
    auto bad = firm.post_json("/api/v1/currency/currencies", Json::object({{"code", code}, {"name", "x"}}));
    EXPECT_EQ(bad.json()["error_key"], Json("error.currency.invalid_code")) << code;
  }
  auto active_of = [&](const std::string& code) {
    const Json list = client.get("/api/v1/currency/currencies").json();
    for (const auto& item : *list["items"].as_array()) {
      if (item["code"] == Json(code)) return item["active"];
    }
    return Json();
  };
  ASSERT_EQ(firm.post_json("/api/v1/currency/currencies/toggle", Json::object({{"code", "USD"}, {"active", false}})).status, 200);
  EXPECT_EQ(active_of("USD"), Json(false));
  ASSERT_EQ(firm.post_json("/api/v1/currency/currencies/toggle", Json::object({{"code", "USD"}, {"active", true}})).status, 200);
  EXPECT_EQ(active_of("USD"), Json(true));

  // No company's own currency can go, whichever company keeps its books in it.
  exec("INSERT INTO settings (company_id, key, value) VALUES ('acme', 'base_currency', 'CHF')");
  for (const std::string code : {"EUR", "CHF"}) {
    auto kept = firm.del("/api/v1/currency/currencies/delete?code=" + code);
    EXPECT_EQ(kept.status, 400) << code;
    EXPECT_EQ(kept.json()["error_key"], Json("error.currency.cannot_delete_base")) << kept.body;
  }
  EXPECT_EQ(firm.del("/api/v1/currency/currencies/delete?code=GBP").status, 200);
  EXPECT_EQ(active_of("GBP"), Json());
  EXPECT_EQ(active_of("CHF"), Json(true));
  EXPECT_EQ(client.del("/api/v1/currency/currencies/delete?code=SEK").status, 403);
}

TEST_F(Currencies, EcbRatesAndCurrenciesFromTheService) {
  ProviderFake ecb;
  exec("INSERT INTO settings (company_id, key, value) VALUES ('default', 'exchange_rate_api_url', '" + ecb.url() + "')");
  ecb.script("/v1/latest", {200, {"Content-Type: application/json"},
                            R"({"amount":1.0,"base":"EUR","date":"2024-03-01","rates":{"USD":1.0856,"JPY":161.5,)"
                            R"("IDR":16935,"XAU":"abc","ZZZ":0}})"});
  auto fetched = firm.post("/api/v1/currency/fetch?currencies=USD,JPY,IDR,XAU,ZZZ", "");
  ASSERT_EQ(fetched.status, 200) << fetched.body;
  EXPECT_EQ(fetched.body, R"x({"status":"fetched","provider":"frankfurter","source":"European Central Bank (ECB)",)x"
                          R"x("date":"2024-03-01","rates_saved":3})x");
  EXPECT_EQ(rate_of("USD", "2024-03-01"), "0.921150");
  EXPECT_EQ(rate_of("JPY", "2024-03-01"), "0.00619195");
  EXPECT_EQ(rate_of("IDR", "2024-03-01"), "0.0000590493");
  ASSERT_FALSE(ecb.received().empty());
  EXPECT_EQ(ecb.received().back().target, "/v1/latest?base=EUR&symbols=USD,JPY,IDR,XAU,ZZZ");

  auto unknown = firm.post("/api/v1/currency/fetch?provider=Frankfurter", "");
  EXPECT_EQ(unknown.json()["error"], Json("Unknown provider: Frankfurter. Available: frankfurter"));
  auto missing = firm.post("/api/v1/currency/fetch?date=2024-03-01", "");
  EXPECT_EQ(missing.status, 400);
  EXPECT_TRUE(missing.json()["error"].as_string()->starts_with("Provider returned error 404 Not Found: " + ecb.url() +
                                                               "/v1/2024-03-01?base=EUR"))
      << missing.body;
  for (const std::string bad : {"date=2024-03-01%2F..%2Fx", "base=e%26r", "currencies=USD,US%26x=1"}) {
    auto refused = firm.post("/api/v1/currency/fetch?" + bad, "");
    EXPECT_EQ(refused.status, 400) << bad;
  }
  // Codes in lower case are the same codes: asked for and stored in upper case, where the
  // bookings and the revaluation look them up.
  auto lower = firm.post("/api/v1/currency/fetch?base=eur&currencies=usd", "");
  ASSERT_EQ(lower.status, 200) << lower.body;
  EXPECT_EQ(ecb.received().back().target, "/v1/latest?base=EUR&symbols=USD");
  EXPECT_EQ(count_rows("SELECT COUNT(*) FROM exchange_rates WHERE from_currency = 'USD' AND to_currency = 'EUR' "
                       "AND date = '2024-03-01'"),
            1);
  EXPECT_EQ(count_rows("SELECT COUNT(*) FROM exchange_rates WHERE to_currency <> 'EUR'"), 0);
  ecb.script("/v1/2024-02-29", {200, {}, "<html>no</html>"});
  auto html = firm.post("/api/v1/currency/fetch?date=2024-02-29", "");
  EXPECT_TRUE(html.json()["error"].as_string()->starts_with("Invalid JSON: ")) << html.body;

  // The currency list: three-letter codes only, new ones inactive, existing ones untouched.
  ecb.script("/v1/currencies", {200, {}, R"({"AUD":"Australian Dollar","ZAR":"South African Rand","XAUX":"Gold"})"});
  auto synced = firm.post("/api/v1/currency/currencies/sync", "");
  EXPECT_EQ(synced.body, R"({"status":"synced","total_available":3,"added":1})");
  EXPECT_EQ(count_rows("SELECT COUNT(*) FROM currencies WHERE code = 'ZAR' AND active = 0 AND symbol = 'ZAR'"), 1);
  EXPECT_EQ(count_rows("SELECT COUNT(*) FROM currencies WHERE code = 'XAUX'"), 0);
  ecb.script("/v1/currencies", {404, {}, R"({"NZD":"New Zealand Dollar"})"});
  auto gone = firm.post("/api/v1/currency/currencies/sync", "");
  EXPECT_EQ(gone.status, 400) << gone.body;
  EXPECT_EQ(count_rows("SELECT COUNT(*) FROM currencies WHERE code = 'NZD'"), 0);

  // An address the outbound rules refuse reads like a failed call of the route that asked.
  exec("UPDATE settings SET value = 'http://rates.example.com' WHERE company_id = 'default' AND "
       "key = 'exchange_rate_api_url'");
  auto refused_sync = firm.post("/api/v1/currency/currencies/sync", "");
  EXPECT_EQ(refused_sync.status, 400);
  EXPECT_TRUE(refused_sync.json()["error"].as_string()->starts_with("Could not fetch currencies: ")) << refused_sync.body;
  auto refused_fetch = firm.post("/api/v1/currency/fetch", "");
  EXPECT_TRUE(refused_fetch.json()["error"].as_string()->starts_with("Could not fetch rates: ")) << refused_fetch.body;
}

TEST_F(Currencies, RevaluationBooksOnlyTheChangeSinceTheLastOne) {
  add_periods(2025);
  add_account("80090", "Koersverschillen", "ProfitLoss");
  add_account("40090", "Koersverliezen", "ProfitLoss");
  exec("INSERT INTO relations (company_id, id, name) VALUES ('acme', 'K1', 'Klant BV')");
  // An invoice of 1000.00 USD booked at 0.90: 900.00 in the books.
  Json sale = reports_test::booking_body(
      {"2025-02-10", 2, "VRK", {{"1300", "1000.00", "Debit", "K1", "F-2025-7"}, {"8000", "1000.00", "Credit"}}, "USD"});
  sale.set("exchange_rate", "0.90");
  auto booked = client.post_json("/api/v1/journals/book?company_id=acme&force=true", sale);
  ASSERT_EQ(booked.status, 200) << booked.body;
  exec("INSERT INTO exchange_rates (from_currency, to_currency, rate, date) VALUES ('USD', 'EUR', '0.95', '2025-03-31'), "
       "('USD', 'EUR', '0.97', '2025-04-30'), ('USD', 'EUR', '0.99', '2025-05-31')");

  auto preview = client.get("/api/v1/currency/revalue/preview?company_id=acme&year=2025&period=3");
  ASSERT_EQ(preview.status, 200) << preview.body;
  EXPECT_EQ(preview.body, R"({"as_of":"2025-03-31","year":2025,"period":3,"count":1,"total_delta":"50.00","items":[)"
                          R"({"account_id":"1300","relation_id":"K1","invoice_ref":"F-2025-7","currency":"USD",)"
                          R"("original_amount":"1000.00","historical_base":"900.00","current_base":"950.00","delta":"50.00"}],)"
                          R"("missing_accounts":[]})");
  auto applied = client.post_json("/api/v1/currency/revalue/apply?company_id=acme&year=2025&period=3", Json::object({}));
  ASSERT_EQ(applied.status, 200) << applied.body;
  EXPECT_EQ(applied.json()["total_gain"], Json("50.00"));
  EXPECT_EQ(applied.json()["total_loss"], Json("0"));
  EXPECT_EQ(lines_of(applied.json()["transaction_id"].as_int64().value_or(0)),
            (std::vector<std::string>{"1300 Debit 50.00", "80090 Credit 50.00"}));
  EXPECT_TRUE(testing_support::books_balance(server.pool(), "acme"));

  auto again = client.post_json("/api/v1/currency/revalue/apply?company_id=acme&year=2025&period=3", Json::object({}));
  EXPECT_EQ(again.body, R"({"status":"no_adjustments","count":0})");
  auto april = client.post_json("/api/v1/currency/revalue/apply?company_id=acme&year=2025&period=4", Json::object({}));
  ASSERT_EQ(april.status, 200) << april.body;
  EXPECT_EQ(lines_of(april.json()["transaction_id"].as_int64().value_or(0)),
            (std::vector<std::string>{"1300 Debit 20.00", "80090 Credit 20.00"}));

  exec("UPDATE fiscal_periods SET status = 'Closed' WHERE company_id = 'acme' AND fiscal_year = 2025 AND period_number = 5");
  const auto before = count_rows("SELECT COUNT(*) FROM transactions WHERE company_id = 'acme'");
  auto closed = client.post_json("/api/v1/currency/revalue/apply?company_id=acme&year=2025&period=5", Json::object({}));
  EXPECT_EQ(closed.status, 403) << closed.body;
  EXPECT_EQ(closed.json()["error_key"], Json("error.period_closed"));
  EXPECT_EQ(count_rows("SELECT COUNT(*) FROM transactions WHERE company_id = 'acme'"), before);
  auto bad_period = client.get("/api/v1/currency/revalue/preview?company_id=acme&year=2025&period=13");
  EXPECT_EQ(bad_period.json()["error_key"], Json("error.invalid_period")) << bad_period.body;
}

}  // namespace
}  // namespace yearend_test
