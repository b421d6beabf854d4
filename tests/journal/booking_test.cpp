// POST /api/v1/journals/book: booking one entry, its refusals, the duplicate warning, foreign
// currency and the approval hold.
#include "journal/fixture.hpp"

namespace journal_test {
namespace {

class Booking : public JournalApi {};

TEST_F(Booking, BalancedEntryIsCreatedUnderTheCompanysNextNumber) {
  auto first = book(simple_booking("2024-03-15", "121.00"));
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.body, R"({"status":"created","id":1,"warnings":[],"approval":{"count":0,"hard_locked":false}})");

  // Blanks around the company are trimmed; the next number follows.
  Json padded = simple_booking("2024-03-16", "10.00");
  padded.set("company_id", "  acme ");
  auto second = book(padded);
  ASSERT_EQ(second.status, 200) << second.body;
  EXPECT_EQ(second.json()["id"], Json(2));

  EXPECT_EQ(count("SELECT COUNT(*) FROM transactions WHERE company_id = 'acme' AND is_posted = 1"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM transaction_lines WHERE company_id = 'acme' AND transaction_id = 1 "
                  "AND amount = '121.00'"),
            2);
}

TEST_F(Booking, RefusedEntriesStoreNothing) {
  add_periods(2024);
  close_period(2024, 3);
  const auto no_lines = booking("2024-04-15", {});
  struct Case {
    const char* name;
    Json body;
    int status;
    const char* expected_body;
  };
  const std::vector<Case> cases = {
      {"unbalanced", booking("2024-04-15", {{"4000", "100.00", "Debit"}, {"1100", "90.50", "Credit"}}), 400,
       R"({"error":"Transaction not balanced: debit 100.00 != credit 90.50","error_key":"error.not_balanced",)"
       R"("error_params":{"debit":"100.00","credit":"90.50"}})"},
      {"no lines", no_lines, 400,
       R"({"error":"Transaction must have at least one line","error_key":"error.validation","error_params":{}})"},
      {"negative", booking("2024-04-15", {{"4000", "-5", "Debit"}, {"1100", "-5", "Credit"}}), 400,
       R"({"error":"Line 1 has negative amount -5","error_key":"error.validation","error_params":{}})"},
      {"blank account", booking("2024-04-15", {{"4000", "5", "Debit"}, {" ", "5", "Credit"}}), 400,
       R"({"error":"Line 2 has empty account_id","error_key":"error.validation","error_params":{}})"},
      {"closed period", simple_booking("2024-03-15", "50.00"), 403,
       R"({"error":"Period 3 of year 2024 is closed","error_key":"error.period_closed",)"
       R"("error_params":{"year":2024,"period":3}})"},
  };
  for (const auto& c : cases) {
    auto reply = book(c.body, "&force=true");
    EXPECT_EQ(reply.status, c.status) << c.name;
    EXPECT_EQ(reply.body, c.expected_body) << c.name;
  }

  // Naming an open period does not let a date in a closed one through.
  Json period_13 = simple_booking("2024-03-15", "50.00");
  period_13.set("period_number", 13);
  auto dated = book(period_13, "&force=true");
  EXPECT_EQ(dated.status, 403);
  EXPECT_EQ(dated.json()["error_params"], Json::object({{"year", 2024}, {"period", 3}}));

  // A company the bookkeeper may not address.
  server.add_company("other");
  Json elsewhere = simple_booking("2024-04-15", "50.00");
  elsewhere.set("company_id", "other");
  EXPECT_EQ(book(elsewhere).status, 403);

  // A user without booking.create.
  const std::string client_user = server.add_user({"klant", {{"acme", "Klant"}}, {"acme"}});
  HttpClient customer = server.client();
  customer.set_default_header("x-session-id", server.add_session(client_user));
  auto refused = post_json("/api/v1/journals/book?company_id=acme", simple_booking("2024-04-15", "50.00"), &customer);
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.json()["error_key"], Json("error.permission_denied"));

  EXPECT_EQ(count("SELECT COUNT(*) FROM transactions"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sequences"), 0);
}

TEST_F(Booking, UndecodableRequestsAreRefusedBeforeTheHandler) {
  auto forced_one = post_json("/api/v1/journals/book?company_id=acme&force=1", simple_booking("2024-04-15", "1.00"));
  EXPECT_EQ(forced_one.status, 400);
  EXPECT_EQ(forced_one.body, "Failed to deserialize query string: provided string was not `true` or `false`");

  std::string number_amount = simple_booking("2024-04-15", "1.00").dump();
  number_amount.replace(number_amount.find(R"("amount":"1.00")"), 15, R"("amount":100.5)");
  auto number = written(
      client.post("/api/v1/journals/book?company_id=acme", number_amount, {{"content-type", "application/json"}}));
  EXPECT_EQ(number.status, 422);
  EXPECT_TRUE(number.body.starts_with("Failed to deserialize the JSON body into the target type: lines[0].amount"))
      << number.body;

  Json without_id = simple_booking("2024-04-15", "1.00");
  without_id.erase("id");
  auto missing = post_json("/api/v1/journals/book?company_id=acme", without_id);
  EXPECT_EQ(missing.status, 422);
  EXPECT_NE(missing.body.find("missing field `id`"), std::string::npos) << missing.body;
  EXPECT_EQ(count("SELECT COUNT(*) FROM transactions"), 0);
}

TEST_F(Booking, LikelyDuplicateWithinThreeDaysIsReportedUnlessForced) {
  const auto earlier = booked(booking("2024-05-07", {{"4000", "500.00", "Debit"}, {"1600", "500.00", "Credit"}},
                                      "Factuur drukker"));
  booked(booking("2024-05-06", {{"4000", "500.00", "Debit"}, {"1600", "500.00", "Credit"}}, "Te vroeg"));
  // The same line but another debit total is no duplicate.
  booked(booking("2024-05-08", {{"4000", "500.00", "Debit"}, {"4000", "100.00", "Debit"}, {"1600", "600.00", "Credit"}},
                 "Groter"));
  // Amounts are compared as stored text: 500 is not 500.00.
  booked(booking("2024-05-09", {{"4000", "500", "Debit"}, {"1600", "500", "Credit"}}, "Zonder decimalen"));
  // Another currency's 500.00 is another amount, either way round.
  exec("INSERT INTO exchange_rates (from_currency, to_currency, rate, date) VALUES ('USD', 'EUR', '0.90', '2024-05-01')");
  Json dollars = booking("2024-05-09", {{"4000", "500.00", "Debit"}, {"1600", "500.00", "Credit"}}, "Dollars");
  dollars.set("currency", "USD");
  auto in_dollars = book(dollars);
  EXPECT_EQ(in_dollars.json()["status"], Json("created")) << in_dollars.body;

  const Json again = booking("2024-05-10", {{"4000", "500.00", "Debit"}, {"1600", "500.00", "Credit"}});
  auto warning = book(again);
  ASSERT_EQ(warning.status, 200) << warning.body;
  EXPECT_EQ(warning.body,
            R"({"status":"duplicate_warning","candidates":[{"id":)" + std::to_string(earlier) +
                R"(,"date":"2024-05-07","description":"Factuur drukker","journal_id":"MEMO","amount":"500.00"}],)"
                "\"message\":\"Lijkt op een eerdere boeking \u2014 bevestig om toch op te slaan\"}");
  EXPECT_EQ(count("SELECT COUNT(*) FROM transactions WHERE date = '2024-05-10'"), 0);

  auto forced = book(again, "&force=true");
  EXPECT_EQ(forced.json()["status"], Json("created")) << forced.body;

  // Zero debits never look like anything.
  auto zero = book(booking("2024-05-10", {{"4000", "0.00", "Debit"}, {"1600", "0.00", "Credit"}}));
  EXPECT_EQ(zero.json()["status"], Json("created")) << zero.body;
}

TEST_F(Booking, ForeignCurrencyCarriesItsRateAndBaseAmounts) {
  exec("INSERT INTO exchange_rates (from_currency, to_currency, rate, date) VALUES "
       "('USD', 'EUR', '1.10', '2024-03-01'), ('USD', 'EUR', '1.20', '2024-03-20'), "
       "('EUR', 'GBP', '0.80', '2024-01-01')");
  auto in_usd = [](const std::string& date, const std::string& currency) {
    Json body = simple_booking(date, "100.00");
    body.set("currency", currency);
    return body;
  };
  const auto usd = booked(in_usd("2024-03-15", "USD"));
  const auto gbp = booked(in_usd("2024-03-15", "GBP"));
  auto detail = [&](std::int64_t id) {
    return client.get("/api/v1/transactions/get?company_id=acme&id=" + std::to_string(id)).json();
  };
  EXPECT_EQ(detail(usd)["exchange_rate"], Json("1.10"));
  EXPECT_EQ(detail(usd)["currency"], Json("USD"));
  EXPECT_EQ(detail(usd)["lines"][0]["base_amount"], Json("110.00"));
  // Only the reverse pair is stored: 1 / 0.80.
  EXPECT_EQ(detail(gbp)["exchange_rate"], Json("1.25"));
  EXPECT_EQ(detail(gbp)["lines"][1]["base_amount"], Json("125.00"));

  auto missing = book(in_usd("2024-02-28", "USD"), "&force=true");
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.body, R"({"error":"error.currency.rate_not_found|currency=USD&date=2024-02-28",)"
                          R"("error_key":"error.currency.rate_not_found",)"
                          R"("error_params":{"currency":"USD","date":"2024-02-28"}})");

  // A booking in the base currency loses whatever rate and base amounts it was sent with.
  Json eur = in_usd("2024-03-15", "EUR");
  eur.set("exchange_rate", "2");
  const auto in_eur = booked(eur);
  EXPECT_EQ(detail(in_eur).find("exchange_rate"), nullptr);
  EXPECT_EQ(count("SELECT COUNT(*) FROM transaction_lines WHERE transaction_id = " + std::to_string(in_eur) +
                  " AND base_amount IS NOT NULL"),
            0);
}

// A currency is three letters A to Z, a code in lower case being the same code, and a rate is
// above zero; anything else is refused naming the field, and nothing is stored. The booking and
// its change take the same rule.
TEST_F(Booking, ACurrencyIsThreeLettersAndARateAboveZero) {
  exec("INSERT INTO exchange_rates (from_currency, to_currency, rate, date) VALUES ('USD', 'EUR', '1.10', "
       "'2024-03-01')");
  auto in = [](const std::string& currency, std::optional<std::string> rate) {
    Json body = simple_booking("2024-03-15", "100.00");
    body.set("currency", currency);
    if (rate) body.set("exchange_rate", *rate);
    return body;
  };
  auto stored = [&](std::int64_t id) {
    const Json t = client.get("/api/v1/transactions/get?company_id=acme&id=" + std::to_string(id)).json();
    return t["currency"].dump() + " " + t["exchange_rate"].dump() + " " + t["lines"][0]["base_amount"].dump();
  };
  EXPECT_EQ(stored(booked(in("ZZZ", "1.5"))), R"("ZZZ" "1.5" "150.00")");
  EXPECT_EQ(stored(booked(in("usd", std::nullopt))), R"("USD" "1.10" "110.00")");
  EXPECT_EQ(stored(booked(in("Usd", "0.9"))), R"("USD" "0.9" "90.00")");
  const auto kept = count("SELECT COUNT(*) FROM transactions");

  const std::vector<std::tuple<std::string, std::optional<std::string>, std::string>> refused = {
      {"ZZ", "1", "currency"},        {"US$", "1", "currency"},    {std::string(40, 'A'), "1", "currency"},
      {"<B>X", "1", "currency"},      {"US D", "1", "currency"},   {"\xc3\x9cSD", "1", "currency"},
      {"USD", "0", "exchange_rate"},  {"USD", "-0.5", "exchange_rate"}, {"ZZZ", "0.000", "exchange_rate"},
      {"EUR", "0", "exchange_rate"},
  };
  for (const auto& [currency, rate, field] : refused) {
    auto reply = book(in(currency, rate), "&force=true");
    EXPECT_EQ(reply.status, 400) << currency << " " << rate.value_or("-") << ": " << reply.body;
    EXPECT_EQ(reply.json()["error_key"], Json("error.validation")) << reply.body;
    EXPECT_EQ(reply.json()["error_params"]["field"], Json(field)) << reply.body;
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM transactions"), kept);
  EXPECT_EQ(count("SELECT COUNT(*) FROM transactions WHERE currency NOT IN ('EUR', 'USD', 'ZZZ')"), 0);

  // A change of a booking is held to the same rule.
  const auto id = booked(simple_booking("2024-03-16", "10.00"));
  Json changed = in("<b>x", "1");
  changed.set("id", id);
  auto update = put_json("/api/v1/transactions/update?company_id=acme", changed);
  EXPECT_EQ(update.status, 400) << update.body;
  EXPECT_EQ(update.json()["error_params"]["field"], Json("currency")) << update.body;
  EXPECT_EQ(count("SELECT COUNT(*) FROM transactions WHERE currency <> 'EUR' AND id = " + std::to_string(id)), 0);
}

TEST_F(Booking, HardApprovalRuleHoldsTheBookingBack) {
  add_rule("r_large", R"({"type":"amount_over","amount":"1000","side":"debit"})", "hard");
  auto held = book(simple_booking("2024-03-15", "5000.00"));
  ASSERT_EQ(held.status, 200) << held.body;
  EXPECT_EQ(held.json()["approval"], Json::object({{"count", 1}, {"hard_locked", true}}));
  EXPECT_EQ(count("SELECT is_posted FROM transactions WHERE id = 1"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM approval_requests WHERE transaction_id = 1 AND status = 'pending'"), 1);

  auto small = book(simple_booking("2024-03-16", "10.00"));
  EXPECT_EQ(small.json()["approval"], Json::object({{"count", 0}, {"hard_locked", false}}));
}

TEST_F(Booking, ApprovalEngineFailureStoresNothing) {
  // An enabled hard rule that cannot be read stops the engine; the booking must not slip through.
  add_rule("r_broken", "not a trigger", "hard");
  auto reply = book(simple_booking("2024-03-15", "10.00"));
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(count("SELECT COUNT(*) FROM transactions"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM approval_requests"), 0);
}

TEST_F(Booking, ApiKeysBookWithTheRightsOfTheirUserInTheirOwnCompanyOnly) {
  server.add_company("other");
  auto machine = server.add_user({"webshop", {{"acme", "Api"}, {"other", "Readonly"}}, {"acme", "other"}});
  HttpClient shop = server.client();
  shop.set_default_header("authorization", "Bearer " + server.add_api_key(machine, "acme"));
  auto reply = post_json("/api/v1/journals/book?company_id=acme&force=true", simple_booking("2024-03-15", "42.00"),
                         &shop);
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.json()["status"], Json("created"));

  // The same key cannot address another company, and a key of a user without booking rights
  // there books nothing.
  auto other = post_json("/api/v1/journals/book?company_id=other&force=true", simple_booking("2024-03-15", "1.00"),
                         &shop);
  EXPECT_EQ(other.status, 403);
  HttpClient reader = server.client();
  reader.set_default_header("authorization", "Bearer " + server.add_api_key(machine, "other"));
  auto refused = post_json("/api/v1/journals/book?company_id=other&force=true",
                           booking("2024-03-15", {{"4000", "1.00", "Debit"}, {"1100", "1.00", "Credit"}}, "x", "other"),
                           &reader);
  EXPECT_EQ(refused.status, 400) << refused.body;
  EXPECT_EQ(refused.json()["error_key"], Json("error.permission_denied"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM transactions"), 1);
}

}  // namespace
}  // namespace journal_test
