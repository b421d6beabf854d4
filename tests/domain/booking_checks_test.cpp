#include <gtest/gtest.h>

#include "domain/booking_checks.hpp"
#include "fixture.hpp"
#include "storage/settings.hpp"

namespace {

using namespace domain_test;
using storage::AccountType;

class BookingChecks : public DomainDatabase {
 protected:
  void SetUp() override {
    db.add_company("acme");
    add_account("acme", "1300", "Debiteuren", AccountType::Balance);
    add_account("acme", "1510", "Te betalen btw hoog", AccountType::Balance);
    add_account("acme", "1520", "Te betalen btw laag", AccountType::Balance);
    add_account("acme", "1600", "Crediteuren", AccountType::Balance);
    add_account("acme", "2900", "Privé opnamen", AccountType::Balance);
    add_account("acme", "4000", "Inkoop", AccountType::ProfitLoss);
    add_account("acme", "8000", "Omzet", AccountType::ProfitLoss);
    for (auto [code, account] : {std::pair{"H", "1510"}, std::pair{"L", "1520"}}) {
      storage::VatCode vat{"acme", code, code, dec("21"), account, std::nullopt};
      ASSERT_TRUE(db.storage().insert_vat_code(vat).has_value());
    }
  }

  // Stores the booking, then runs one check on it as the book route would.
  std::vector<domain::Warning> run_after_booking(const domain::BookingCheck& check, storage::Transaction t) {
    t.id = store(t);
    auto connection = db.pool().acquire();
    EXPECT_TRUE(connection.has_value());
    domain::CheckContext context{t.id, &**connection, t.company_id, t};
    return check.run(context);
  }

  static std::string params(const domain::Warning& w) { return w.params.dump(); }
};

// ---------------------------------------------------------------- frame

TEST_F(BookingChecks, SwitchValuesAreReadAsTheRecognisedWordsElseOn) {
  struct Case {
    const char* value;
    bool on;
  };
  const std::vector<Case> cases = {{"  YES  ", true}, {"ON", true},     {"1", true},    {"OFF", false},
                                   {"No", false},     {" 0 ", false},   {"false", false}, {"", true},
                                   {"2", true},       {"ja", true},     {"nee", true},  {"enabled", true}};
  for (const auto& c : cases) {
    ASSERT_TRUE(storage::set_setting(db.pool(), "acme", "checks_outlier_amount_enabled", c.value).has_value());
    EXPECT_EQ(domain::read_check_flags(db.pool(), "acme").outlier_amount, c.on) << '"' << c.value << '"';
  }
  // The company's own value wins over company "default"'s.
  ASSERT_TRUE(storage::set_setting(db.pool(), "default", "checks_enabled", "false").has_value());
  EXPECT_FALSE(domain::read_check_flags(db.pool(), "acme").enabled);
  ASSERT_TRUE(storage::set_setting(db.pool(), "acme", "checks_enabled", "true").has_value());
  EXPECT_TRUE(domain::read_check_flags(db.pool(), "acme").enabled);
}

TEST(BookingCheckSwitches, ASwitchWithoutAnyRowIsOn) {
  testing_support::TestDatabase unseeded(false);
  auto flags = domain::read_check_flags(unseeded.pool(), "default");
  EXPECT_TRUE(flags.enabled && flags.duplicate_invoice && flags.private_account && flags.vat_rate_consistency &&
              flags.outlier_amount);
}

TEST(EnabledChecks, TheMasterSwitchRulesAndTheOrderIsFixed) {
  auto names = [](const domain::CheckFlags& flags) {
    std::vector<std::string_view> list;
    for (const auto& check : domain::enabled_checks(flags)) list.push_back(check->name());
    return list;
  };
  EXPECT_EQ(names({}), (std::vector<std::string_view>{"duplicate_invoice", "private_account", "vat_rate_consistency",
                                                      "outlier_amount"}));
  EXPECT_TRUE(names({.enabled = false}).empty());
  EXPECT_EQ(names({.duplicate_invoice = false, .private_account = false, .vat_rate_consistency = false}),
            (std::vector<std::string_view>{"outlier_amount"}));
}

TEST_F(BookingChecks, WarningsAreGroupedByCheckAndAFailingCheckStopsNoOther) {
  // History that makes every check speak about one new sale to relation R1.
  for (const char* date : {"2024-03-01", "2024-04-01", "2024-05-01", "2024-05-10", "2024-05-20"}) {
    store(booking("acme", date,
                  {debit(1, "1300", "109.00", "R1"), credit(2, "8000", "100.00", "R1"), credit(3, "1510", "9.00", "R1")}));
  }
  store(booking("acme", "2024-02-01", {debit(1, "1300", "5", "R1", "F-77"), credit(2, "8000", "5")}));
  auto sale = booking("acme", "2024-06-01",
                      {credit(1, "8000", "1000.00", "R1"), credit(2, "1510", "210.00"),
                       debit(3, "1300", "1210.00", "R1", "F-77")},
                      "Boodschappen");
  sale.id = store(sale);
  auto checks = domain::enabled_checks({});

  auto keys = [](const std::vector<domain::Warning>& warnings) {
    std::vector<std::string> list;
    for (const auto& w : warnings) list.push_back(w.message_key);
    return list;
  };
  EXPECT_EQ(keys(domain::run_checks(checks, db.pool(), sale.id, "acme", sale)),
            (std::vector<std::string>{"check.duplicate_invoice.match", "check.private_account.suspicious_category",
                                      "check.vat_rate_consistency.diff", "check.outlier_amount.too_high",
                                      "check.outlier_amount.too_high"}));

  // With the VAT codes gone every query of the VAT check fails; the checks after it still run.
  db.exec("ALTER TABLE vat_codes RENAME TO vat_codes_away");
  EXPECT_EQ(keys(domain::run_checks(checks, db.pool(), sale.id, "acme", sale)),
            (std::vector<std::string>{"check.duplicate_invoice.match", "check.private_account.suspicious_category",
                                      "check.outlier_amount.too_high", "check.outlier_amount.too_high"}));
}

TEST_F(BookingChecks, AWarningIsWrittenWithItsMembersInOrder) {
  domain::Warning w{"outlier_amount", domain::Severity::Critical, "check.x.y",
                    core::Json::object({{"b", 1}, {"a", "2"}})};
  EXPECT_EQ(domain::warnings_to_json(std::vector<domain::Warning>{w}).dump(),
            R"([{"check_name":"outlier_amount","severity":"critical","message_key":"check.x.y","params":{"b":1,"a":"2"}}])");
  EXPECT_EQ(domain::warnings_to_json({}).dump(), "[]");
}

// ---------------------------------------------------------------- duplicate invoice

TEST_F(BookingChecks, DuplicateInvoiceMatchesTheSamePairWithinAYearEitherSide) {
  auto purchase = [](const char* date, std::string relation, std::string invoice) {
    return booking("acme", date, {debit(1, "4000", "100.00"), credit(2, "1600", "100.00", relation, invoice)});
  };
  // The new booking is dated 2024-03-01: its window runs from 2023-03-02 to 2025-03-01.
  const auto year_before = store(purchase("2023-03-02", "R1", "INV-7"));
  const auto year_after = store(purchase("2025-03-01", "R1", "INV-7"));
  store(purchase("2023-03-01", "R1", "INV-7"));   // a day too early
  store(purchase("2025-03-02", "R1", "INV-7"));   // a day too late
  store(purchase("2024-03-01", "R1", "inv-7"));   // other letter case
  store(purchase("2024-03-01", "R1", " INV-7"));  // surrounding space
  store(purchase("2024-03-01", "R2", "INV-8"));
  auto twice = booking("acme", "2024-01-10",
                       {debit(1, "4000", "1"), credit(2, "1600", "1", "R1", "INV-7"),
                        debit(3, "4000", "1", "R1", "INV-7")});  // one booking with the pair on two lines
  const auto both_lines = store(twice);

  auto t = booking("acme", "2024-03-01",
                   {debit(1, "4000", "100.00", "R1", "INV-7"), credit(2, "1600", "100.00", "R1", "INV-7"),
                    debit(3, "4000", "5.00", "R2", "INV-7"), credit(4, "1600", "5.00", "R2", "INV-9")});
  auto warnings = run_after_booking(domain::DuplicateInvoiceCheck{}, t);
  ASSERT_EQ(warnings.size(), 1u);  // the R2 pairs have no other booking
  const auto& w = warnings[0];
  EXPECT_EQ(w.check_name, "duplicate_invoice");
  EXPECT_EQ(w.severity, domain::Severity::Warning);
  EXPECT_EQ(w.message_key, "check.duplicate_invoice.match");
  ASSERT_EQ(w.params.size(), 3u);
  EXPECT_EQ(w.params.as_object()->at(0).key, "invoice_ref");
  EXPECT_EQ(w.params["invoice_ref"], core::Json("INV-7"));
  EXPECT_EQ(w.params["relation_id"], core::Json("R1"));
  std::vector<std::int64_t> matches;
  for (const auto& m : *w.params["matches"].as_array()) matches.push_back(*m.as_int64());
  std::sort(matches.begin(), matches.end());
  EXPECT_EQ(matches, (std::vector<std::int64_t>{year_before, year_after, both_lines}));
}

TEST_F(BookingChecks, DuplicateInvoiceIgnoresTheNewBookingItselfAndLinesWithoutAPair) {
  auto alone = booking("acme", "2024-03-01", {debit(1, "4000", "1"), credit(2, "1600", "1", "R1", "INV-1")});
  EXPECT_TRUE(run_after_booking(domain::DuplicateInvoiceCheck{}, alone).empty());
  store(booking("acme", "2024-03-01", {credit(1, "1600", "1", "R1", "")}));
  auto no_pair = booking("acme", "2024-03-02",
                         {debit(1, "4000", "1", std::nullopt, "INV-1"), credit(2, "1600", "1", "R1", "")});
  EXPECT_TRUE(run_after_booking(domain::DuplicateInvoiceCheck{}, no_pair).empty());
}

// ---------------------------------------------------------------- private expense

TEST_F(BookingChecks, PrivateExpenseFromTheDescription) {
  struct Case {
    const char* description;
    const char* key;  // nullptr: no warning
    const char* param;
    const char* value;
    domain::Severity severity;
  };
  using domain::Severity;
  const std::vector<Case> cases = {
      {"PRIVÉ boodschappen", "check.private_account.explicit", "keyword", "privé", Severity::Critical},
      {"Prive uitgave", "check.private_account.explicit", "keyword", "prive", Severity::Critical},
      {"PRIVATE lunch at restaurant", "check.private_account.explicit", "keyword", "private", Severity::Critical},
      {"Personal trainer", "check.private_account.explicit", "keyword", "personal", Severity::Critical},
      {"Lidl boodschappen", "check.private_account.suspicious_category", "category", "boodschappen",
       Severity::Warning},
      {"hotelovernachting", "check.private_account.suspicious_category", "category", "hotel", Severity::Warning},
      {"Dinerbon", "check.private_account.suspicious_category", "category", "diner", Severity::Warning},
      {"SUPERMARKTJE", "check.private_account.suspicious_category", "category", "supermarkt", Severity::Warning},
      {"Kamer via Booking.com", "check.private_account.suspicious_category", "category", "booking.com",
       Severity::Warning},
      {"Kantoorartikelen", nullptr, nullptr, nullptr, Severity::Warning},
      {"Privaat", nullptr, nullptr, nullptr, Severity::Warning},
      {"", nullptr, nullptr, nullptr, Severity::Warning},
  };
  for (const auto& c : cases) {
    auto t = booking("acme", "2024-03-01", {debit(1, "4000", "10"), credit(2, "1600", "10")}, c.description);
    auto warnings = run_after_booking(domain::PrivateAccountCheck{}, t);
    if (!c.key) {
      EXPECT_TRUE(warnings.empty()) << c.description;
      continue;
    }
    ASSERT_EQ(warnings.size(), 1u) << c.description;
    EXPECT_EQ(warnings[0].check_name, "private_account");
    EXPECT_EQ(warnings[0].message_key, c.key) << c.description;
    EXPECT_EQ(warnings[0].severity, c.severity) << c.description;
    EXPECT_EQ(warnings[0].params.dump(), core::Json::object({{c.param, c.value}}).dump()) << c.description;
  }
}

TEST_F(BookingChecks, PrivateExpenseFromAnAccountNamedPrivateOncePerAccount) {
  auto t = booking("acme", "2024-03-01",
                   {debit(1, "2900", "10"), debit(2, "2900", "5"), debit(3, "9999", "1"), credit(4, "1600", "16")},
                   "Privé opname Albert Heijn");
  auto warnings = run_after_booking(domain::PrivateAccountCheck{}, t);
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0].message_key, "check.private_account.explicit");
  EXPECT_EQ(warnings[1].message_key, "check.private_account.account_named_private");
  EXPECT_EQ(warnings[1].severity, domain::Severity::Info);
  EXPECT_EQ(params(warnings[1]), R"({"account_id":"2900","account_description":"Privé opnamen"})");

  auto neutral = booking("acme", "2024-03-02", {debit(1, "2900", "10"), credit(2, "1600", "10")}, "");
  warnings = run_after_booking(domain::PrivateAccountCheck{}, neutral);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].message_key, "check.private_account.account_named_private");
}

// ---------------------------------------------------------------- VAT-rate consistency

class VatRateConsistency : public BookingChecks {
 public:
  // An earlier sale to R1: revenue and VAT lines carrying the relation unless `debit_side_only`.
  void history(const char* date, const char* revenue, const char* vat, bool debit_side_only = false) {
    std::optional<std::string> on_credit = debit_side_only ? std::nullopt : std::optional<std::string>("R1");
    auto total = (dec(revenue).add(dec(vat))).value().to_string();
    store(booking("acme", date,
                  {debit(1, "1300", total, "R1"), credit(2, "8000", revenue, on_credit),
                   credit(3, "1510", vat, on_credit)}));
  }
  std::vector<domain::Warning> sale(const char* revenue, const char* vat, const char* date = "2024-07-01") {
    auto total = (dec(revenue).add(dec(vat))).value().to_string();
    return run_after_booking(domain::VatRateConsistencyCheck{},
                             booking("acme", date,
                                     {debit(1, "1300", total, "R1"), credit(2, "8000", revenue),
                                      credit(3, "1510", vat)}));
  }
};

TEST_F(VatRateConsistency, WarnsAtFivePointsAgainstThreeEarlierBookings) {
  for (const char* date : {"2024-01-03", "2024-03-01", "2024-06-30"}) history(date, "100.00", "9.00");
  history("2024-01-02", "100.00", "21.00");  // a day before the window
  auto warnings = sale("1000.00", "210.00");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].check_name, "vat_rate_consistency");
  EXPECT_EQ(warnings[0].message_key, "check.vat_rate_consistency.diff");
  EXPECT_EQ(params(warnings[0]), R"({"relation_id":"R1","current_pct":21,"history_pct":9,"history_txs":3})");

  // Four points apart is quiet, five is not.
  EXPECT_TRUE(sale("100.00", "13.00", "2024-07-02").empty());
  warnings = sale("100.00", "14.00", "2024-07-03");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].params["current_pct"], core::Json(14));
  // No VAT line at all: 0 % against the history.
  warnings = sale("100.00", "0", "2024-07-04");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].params["current_pct"], core::Json(0));
}

TEST_F(VatRateConsistency, RoundsTheNewShareHalfToEvenAndTheHistoryHalfAwayFromZero) {
  for (const char* date : {"2024-05-01", "2024-05-02", "2024-05-03"}) history(date, "200.00", "25.00");  // 12.5 %
  auto warnings = sale("1000.00", "25.00");  // 2.5 %
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(params(warnings[0]), R"({"relation_id":"R1","current_pct":2,"history_pct":13,"history_txs":3})");
}

// The history's shares are summed in euros: an export of 100000 yen (600.00 euros) without VAT
// beside two sales at 21 % is a share of 5 %, where the yen summed as euros would make it 0 %.
TEST_F(VatRateConsistency, SumsTheHistoryInTheBaseCurrency) {
  history("2024-05-01", "100.00", "21.00");
  history("2024-05-02", "100.00", "21.00");
  auto export_sale =
      booking("acme", "2024-05-03", {debit(1, "1300", "100000", "R1"), credit(2, "8000", "100000", "R1")});
  export_sale.currency = "JPY";
  for (auto& l : export_sale.lines) l.base_amount = dec("600.00");
  store(export_sale);
  auto warnings = sale("100.00", "21.00");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(params(warnings[0]), R"({"relation_id":"R1","current_pct":21,"history_pct":5,"history_txs":3})");
}

TEST_F(VatRateConsistency, StaysQuietWithoutEnoughComparableHistory) {
  struct Case {
    const char* name;
    std::function<void(VatRateConsistency&)> setup;
  };
  const std::vector<Case> cases = {
      {"two earlier bookings",
       [](VatRateConsistency& f) {
         f.history("2024-05-01", "100.00", "9.00");
         f.history("2024-05-02", "100.00", "9.00");
         f.history("2024-07-01", "100.00", "9.00");  // the booking's own day is outside the window
       }},
      {"relation only on the debit lines",
       [](VatRateConsistency& f) {
         for (const char* d : {"2024-05-01", "2024-05-02", "2024-05-03"}) f.history(d, "100.00", "9.00", true);
       }},
  };
  for (const auto& c : cases) {
    db.exec("DELETE FROM transactions WHERE company_id = 'acme'");
    c.setup(*this);
    EXPECT_TRUE(sale("1000.00", "210.00").empty()) << c.name;
  }
}

TEST_F(VatRateConsistency, NeedsRevenueAndARelationOnTheFirstRelatedLine) {
  for (const char* date : {"2024-05-01", "2024-05-02", "2024-05-03"}) history(date, "100.00", "9.00");
  // A purchase: costs and VAT on the debit side, no revenue.
  auto purchase = booking("acme", "2024-07-01",
                          {debit(1, "4000", "100.00", "R1"), debit(2, "1510", "21.00"), credit(3, "1600", "121.00")});
  EXPECT_TRUE(run_after_booking(domain::VatRateConsistencyCheck{}, purchase).empty());
  // The first line with a relation holds the empty text: nothing is looked up.
  auto empty_first = booking("acme", "2024-07-01",
                             {debit(1, "1300", "1210.00", ""), credit(2, "8000", "1000.00", "R1"),
                              credit(3, "1510", "210.00")});
  EXPECT_TRUE(run_after_booking(domain::VatRateConsistencyCheck{}, empty_first).empty());
}

// ---------------------------------------------------------------- outlier amount

class OutlierAmount : public BookingChecks {
 protected:
  void history(const std::string& relation, std::vector<const char*> amounts,
               storage::DebitCredit side = storage::DebitCredit::Debit, const char* date = "2024-02-01") {
    for (std::string_view amount : amounts) {
      // "BAD" stands for a stored amount that is no decimal at all.
      const bool bad = amount == "BAD";
      auto l = line(1, "4000", bad ? "999.125" : amount, side, relation);
      store(booking("acme", date, {l}));
      if (bad) db.exec("UPDATE transaction_lines SET amount = '12,50' WHERE amount = '999.125'");
    }
  }
  std::vector<domain::Warning> book(const std::string& relation, const char* amount,
                                    storage::DebitCredit side = storage::DebitCredit::Debit) {
    return run_after_booking(domain::OutlierAmountCheck{},
                             booking("acme", "2024-06-01", {line(1, "4000", amount, side, relation)}));
  }
};

TEST_F(OutlierAmount, TenTimesTheUpperMedianOrATenthOfIt) {
  struct Case {
    std::vector<const char*> history;
    const char* amount;
    const char* key;  // nullptr: no warning
    const char* median;
    int samples;
    const char* suggested;
  };
  const std::vector<Case> cases = {
      {{"100", "100", "100", "100", "100"}, "1000", "check.outlier_amount.too_high", "100", 5, "100"},
      {{"100", "100", "100", "100", "100"}, "999.99", nullptr, "", 0, ""},
      {{"100", "100", "100", "100", "100"}, "10", "check.outlier_amount.too_low", "100", 5, "100"},
      {{"100", "100", "100", "100", "100"}, "10.01", nullptr, "", 0, ""},
      {{"100", "100", "100", "100"}, "1000", nullptr, "", 0, ""},
      {{"100", "100", "100", "100", "0.00", "BAD"}, "1000", nullptr, "", 0, ""},
      // An even count takes the upper middle value: 4, not 3 or 3.5.
      {{"1", "2", "3", "4", "5", "6"}, "40", "check.outlier_amount.too_high", "4", 6, "4"},
      {{"1", "2", "3", "4", "5", "6"}, "39.99", nullptr, "", 0, ""},
      {{"12.34", "12.34", "12.34", "12.34", "12.34"}, "1.23", "check.outlier_amount.too_low", "12.34", 5, "12.30"},
      {{"12.34", "12.34", "12.34", "12.34", "12.34"}, "123.45", "check.outlier_amount.too_high", "12.34", 5, "12.34"},
      {{"100.00", "100.00", "100.00", "100.00", "100.00", "100.00", "100.00"}, "1250.00",
       "check.outlier_amount.too_high", "100.00", 7, "125.00"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const auto relation = "R" + std::to_string(++n);
    history(relation, c.history);
    auto warnings = book(relation, c.amount);
    if (!c.key) {
      EXPECT_TRUE(warnings.empty()) << relation << " " << c.amount;
      continue;
    }
    ASSERT_EQ(warnings.size(), 1u) << relation << " " << c.amount;
    EXPECT_EQ(warnings[0].check_name, "outlier_amount");
    EXPECT_EQ(warnings[0].message_key, c.key) << relation;
    auto expected = core::Json::object({{"account_id", "4000"},
                                        {"relation_id", relation},
                                        {"amount", c.amount},
                                        {"median", c.median},
                                        {"samples", c.samples},
                                        {"suggested_amount", c.suggested}});
    EXPECT_EQ(params(warnings[0]), expected.dump()) << relation;
  }
}

TEST_F(OutlierAmount, TheHistoryIsPerSideAndEndsTheDayBefore) {
  history("RC", {"100", "100", "100", "100", "100"}, storage::DebitCredit::Credit);
  EXPECT_TRUE(book("RC", "1000", storage::DebitCredit::Debit).empty());
  EXPECT_EQ(book("RC", "1000", storage::DebitCredit::Credit).size(), 1u);

  // Four in the window plus one on the booking's own day: too few. One exactly 365 days before: enough.
  history("RW", {"100", "100", "100", "100"});
  history("RW", {"100"}, storage::DebitCredit::Debit, "2024-06-01");
  EXPECT_TRUE(book("RW", "1000").empty());
  history("RW", {"100"}, storage::DebitCredit::Debit, "2023-06-02");
  EXPECT_EQ(book("RW", "1000").size(), 1u);
  history("RX", {"100", "100", "100", "100"});
  history("RX", {"100"}, storage::DebitCredit::Debit, "2023-06-01");  // 366 days before
  EXPECT_TRUE(book("RX", "1000").empty());
}

TEST_F(OutlierAmount, EachQualifyingLineIsJudgedOnItsOwn) {
  history("RA", {"100", "100", "100", "100", "100"});
  history("RB", {"50", "50", "50", "50", "50"}, storage::DebitCredit::Credit);
  auto t = booking("acme", "2024-06-01",
                   {debit(1, "4000", "1000", "RA"), credit(2, "4000", "5", "RB"), debit(3, "4000", "0", "RA"),
                    debit(4, "4000", "1000")});
  auto warnings = run_after_booking(domain::OutlierAmountCheck{}, t);
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0].message_key, "check.outlier_amount.too_high");
  EXPECT_EQ(warnings[0].params["relation_id"], core::Json("RA"));
  EXPECT_EQ(warnings[1].message_key, "check.outlier_amount.too_low");
  EXPECT_EQ(warnings[1].params["relation_id"], core::Json("RB"));
  EXPECT_EQ(warnings[1].params["suggested_amount"], core::Json("50"));
}

}  // namespace
