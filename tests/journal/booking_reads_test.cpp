// What a booking reads of its company's master data (the checks' switches, the periods, the
// accounts) is kept between bookings; whatever changes between two bookings, the second one
// answers as if it had read everything afresh.
#include "admin/routes.hpp"
#include "domain/booking_checks.hpp"
#include "fixture.hpp"

namespace journal_test {
namespace {

ApiServer::Options with_settings() {
  auto options = mount_options();
  auto journal = options.mount;
  options.mount = [journal](http::Router& routes, const std::shared_ptr<const http::AppState>& state) {
    journal(routes, state);
    routes.nest("/api/v1/settings", admin::settings_router(state));
  };
  return options;
}

// The message keys of a reply's warnings, in order.
std::vector<std::string> warning_keys(const HttpResponse& reply) {
  std::vector<std::string> keys;
  const Json body = reply.json();
  const auto* warnings = body["warnings"].as_array();
  if (warnings == nullptr) return {"(no warnings in the reply)"};
  for (const auto& warning : *warnings) keys.push_back(*warning["message_key"].as_string());
  return keys;
}

class BookingReads : public JournalApi {
 protected:
  BookingReads() : JournalApi(with_settings()) {
    add_periods(2024);
    exec("INSERT INTO relations (company_id, id, name) VALUES ('acme', 'R1', 'Klant een')");
  }

  // The warnings of a booking that must be stored.
  std::vector<std::string> warnings_of(const Json& body) {
    auto reply = book(body, "&force=true");
    EXPECT_EQ(reply.status, 200) << reply.body;
    return warning_keys(reply);
  }
  void save_setting(const std::string& company, const std::string& key, const std::string& value) {
    auto saved = post_json("/api/v1/settings?company_id=" + company,
                           Json::object({{"company_id", company}, {"key", key}, {"value", value}}),
                           company == "default" ? &admin_client : nullptr);
    ASSERT_EQ(saved.status, 200) << saved.body;
  }
};

const std::vector<std::string> kExplicit = {"check.private_account.explicit"};
const std::vector<std::string> kNone = {};

TEST_F(BookingReads, ASettingChangedBetweenTwoBookingsAppliesToTheSecond) {
  const Json lunch = simple_booking("2024-03-15", "12.50", "4000", "1100", "Privé lunch");
  ASSERT_EQ(warnings_of(lunch), kExplicit);
  ASSERT_EQ(warnings_of(lunch), kExplicit);

  // The company's own switch, through the settings area.
  save_setting("acme", "checks_private_account_enabled", "false");
  EXPECT_EQ(warnings_of(lunch), kNone);
  save_setting("acme", "checks_private_account_enabled", "true");
  EXPECT_EQ(warnings_of(lunch), kExplicit);

  // Company default's master switch stands for acme until acme has one of its own.
  save_setting("default", "checks_enabled", "off");
  EXPECT_EQ(warnings_of(lunch), kNone);
  save_setting("acme", "checks_enabled", "on");
  EXPECT_EQ(warnings_of(lunch), kExplicit);
  save_setting("default", "checks_enabled", "true");

  // Any other writer: SQL on the database itself, and the removal of the company's row.
  exec("UPDATE settings SET value = 'no' WHERE company_id = 'acme' AND key = 'checks_enabled'");
  EXPECT_EQ(warnings_of(lunch), kNone);
  exec("DELETE FROM settings WHERE company_id = 'acme' AND key = 'checks_enabled'");
  EXPECT_EQ(warnings_of(lunch), kExplicit);
}

TEST_F(BookingReads, APeriodClosedBetweenTwoBookingsRefusesTheSecond) {
  booked(simple_booking("2024-03-15", "10.00"));
  auto closed = post_empty("/api/v1/periods/close?company_id=acme&year=2024&period=3");
  ASSERT_EQ(closed.status, 200) << closed.body;
  auto refused = book(simple_booking("2024-03-15", "10.00"), "&force=true");
  EXPECT_EQ(refused.json()["error_key"], Json("error.period_closed")) << refused.body;

  // A booking that names an open period but is dated in one closed since the last booking.
  booked(simple_booking("2024-04-15", "10.00"));
  close_period(2024, 4);
  Json dated = simple_booking("2024-04-15", "10.00");
  dated.set("period_number", 5);
  refused = book(dated, "&force=true");
  EXPECT_EQ(refused.json()["error_key"], Json("error.period_closed")) << refused.body;
  EXPECT_EQ(count("SELECT COUNT(*) FROM transactions"), 2);
}

TEST_F(BookingReads, AnAccountChangedBetweenTwoBookingsCountsForTheSecond) {
  ASSERT_EQ(warnings_of(simple_booking("2024-03-15", "10.00", "8000", "1100", "Verkoop")), kNone);

  // Renamed as a private account: the next booking on it is told so.
  auto renamed = put_json("/api/v1/ledger/update?company_id=acme",
                          Json::object({{"company_id", "acme"},
                                        {"id", "4000"},
                                        {"description", "Privé opnamen"},
                                        {"account_type", "ProfitLoss"}}));
  ASSERT_EQ(renamed.status, 200) << renamed.body;
  EXPECT_EQ(warnings_of(simple_booking("2024-03-15", "10.00", "4000", "1100", "Opname")),
            std::vector<std::string>{"check.private_account.account_named_private"});

  // Removed: the next booking on it is refused.
  auto removed = del("/api/v1/ledger/delete?company_id=acme&id=1600");
  ASSERT_EQ(removed.status, 200) << removed.body;
  auto refused = book(simple_booking("2024-03-16", "10.00", "4000", "1600"), "&force=true");
  EXPECT_EQ(refused.status, 404) << refused.body;

  // Added: the next booking may use it.
  exec("INSERT INTO ledger_accounts (company_id, id, description, account_type) "
       "VALUES ('acme', '1600', 'Crediteuren', 'Balance')");
  booked(simple_booking("2024-03-17", "10.00", "4000", "1600"));
}

// The warnings a booking gets are those of the checks run afresh after its commit, on the road
// that reads every switch and account anew: bookings that need no database, bookings whose
// checks read history, a booking held back for approval, with or without the switches.
TEST_F(BookingReads, TheWarningsAreThoseOfTheChecksReadAfresh) {
  exec("INSERT INTO ledger_accounts (company_id, id, description, account_type) VALUES "
       "('acme', '0900', 'Prive-opnamen', 'Balance'), ('acme', '9000', 'Privé kosten', 'ProfitLoss'), "
       "('acme', '1500', 'Te betalen btw', 'Balance')");
  exec("INSERT INTO vat_codes (company_id, id, description, rate, to_pay_account_id) "
       "VALUES ('acme', 'H', 'Hoog', '21', '1500')");
  add_rule("r_large", R"({"type":"amount_over","amount":"1000","side":"debit"})", "hard");

  auto with_relation = [](Json body, const std::string& invoice) {
    Json lines = body["lines"];
    Json items = Json::array();
    for (auto line : *lines.as_array()) {
      line.set("relation_id", "R1");
      line.set("invoice_ref", invoice);
      items.push(std::move(line));
    }
    body.set("lines", std::move(items));
    return body;
  };
  const Json sale = booking("2024-03-10", {{"1300", "121.00", "Debit"}, {"8000", "100.00", "Credit"},
                                           {"1500", "21.00", "Credit"}},
                            "Factuur 1");
  std::vector<Json> bookings = {
      simple_booking("2024-03-15", "10.00"),
      booking("2024-03-15", {{"9000", "5.00", "Debit"}, {"4000", "5.00", "Debit"}, {"0900", "10.00", "Credit"}},
              "Boodschappen supermarkt"),
      booking("2024-03-15", {{"9000", "5.00", "Debit"}, {"9000", "5.00", "Debit"}, {"1100", "10.00", "Credit"}},
              "Privé"),
      simple_booking("2024-03-15", "5000.00", "9000", "1100", "Grote privé uitgave"),
  };
  for (int i = 0; i < 4; ++i) bookings.push_back(with_relation(sale, "F-" + std::to_string(i % 2)));
  // Ten times the usual revenue, at another rate.
  bookings.push_back(with_relation(booking("2024-03-12", {{"1300", "1090.00", "Debit"}, {"8000", "1000.00", "Credit"},
                                                          {"1500", "90.00", "Credit"}}),
                                   "F-9"));

  for (const char* switched_off : {"", "checks_private_account_enabled", "checks_duplicate_invoice_enabled"}) {
    const std::string switches = switched_off;
    if (!switches.empty()) save_setting("acme", switches, "false");
    for (const auto& body : bookings) {
      SCOPED_TRACE(switches + " " + body.dump());
      auto reply = book(body, "&force=true");
      ASSERT_EQ(reply.status, 200) << reply.body;
      const auto id = reply.json()["id"].as_int64().value_or(0);
      auto stored = server.db().storage().find_transaction("acme", id);
      ASSERT_TRUE(stored.has_value() && stored->has_value());
      const auto afresh = domain::check_stored_booking(server.pool(), id, "acme", **stored);
      EXPECT_EQ(reply.json()["warnings"], domain::warnings_to_json(afresh));
    }
    if (!switches.empty()) save_setting("acme", switches, "true");
  }
  // The table holds the cases it means to: a held booking, and warnings of every kind compared.
  EXPECT_GT(count("SELECT COUNT(*) FROM transactions WHERE is_posted = 0"), 0);
}

}  // namespace
}  // namespace journal_test
