// Budget against bookings made through the journal routes, and the overrun alert: the preview,
// the Dutch mail delivered to a real SMTP server (aiosmtpd), its refusals, and the alert that
// follows a period close.
#include <cstdio>
#include <fstream>
#include <map>

#include "budgets/fixture.hpp"
#include "mail/smtp_sink.hpp"
#include "support/temp_dir.hpp"

namespace budgets_test {
namespace {

using core::Decimal;

// The standard output of a program run with fixed arguments (test files, test-made values).
std::string output_of(const std::string& command) {
  // The shell runs the command and only its standard output is captured. If the pipe cannot be
  // opened the result is empty; the exit status is not looked at, so callers have to check that
  // the text they get is complete.
  std::FILE* pipe = ::popen(command.c_str(), "r");
  std::string out;
  if (pipe == nullptr) return out;
  char buffer[4096];
  std::size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, got);
  ::pclose(pipe);
  return out;
}

class VarianceApi : public BudgetsApi {
 protected:
  // Google Test runs this before each test body, so the periods of 2025 are there before a test
  // books anything.
  void SetUp() override { add_periods(2025); }

  Json variance(const std::string& query) {
    auto reply = client.get("/api/v1/budgets/variance?company_id=acme&" + query);
    // This has to be EXPECT, as an ASSERT can only stand in a function that returns void. A
    // refused request is therefore tested with client.get directly.
    EXPECT_EQ(reply.status, 200) << reply.body;
    return reply.json();
  }

  // The month objects of one account as "budget|actual|variance" texts, month 1 first.
  static std::vector<std::string> months(const Json& item) {
    // The amounts are joined as text and not as numbers, so a difference in decimals, "0" against
    // "0.00", fails the comparison.
    std::vector<std::string> out;
    for (const auto& m : *item["months"].as_array()) {
      out.push_back(*m["budget"].as_string() + "|" + *m["actual"].as_string() + "|" + *m["variance"].as_string());
    }
    return out;
  }
};

// Revenue counts credit minus debit, the other accounts debit minus credit. The variance is budget
// minus actual, so a positive one means money left on a cost account.
TEST_F(VarianceApi, ActualsFollowTheRevenueSignAndTotalsAreTheSumsOfTheMonths) {
  book({"2025-03-05", 3, "MEMO", {{"1100", "1000.00", "Debit"}, {"8000", "1000.00", "Credit"}}});
  book({"2025-03-06", 3, "MEMO", {{"8000", "200.00", "Debit"}, {"1100", "200.00", "Credit"}}});
  // The same amounts as on 8000, now on a cost account: 8000 ends at 800.00 and 4000 at -800.00,
  // which shows the sign depends on the kind of account.
  book({"2025-03-07", 3, "MEMO", {{"1100", "1000.00", "Debit"}, {"4000", "1000.00", "Credit"}}});
  book({"2025-03-08", 3, "MEMO", {{"4000", "200.00", "Debit"}, {"1100", "200.00", "Credit"}}});
  book({"2025-01-10", 1, "MEMO", {{"4500", "1499.50", "Debit"}, {"1100", "1499.50", "Credit"}}});
  cell(2025, "4500", 1, "1500");
  cell(2025, "4500", 2, "100");
  // Budgeted, then taken out of the chart: the cell stays with the account gone.
  exec("INSERT INTO ledger_accounts (company_id, id, description, account_type) VALUES ('acme', '9999', 'Weg', "
       "'ProfitLoss')");
  // The cell is written while 9999 is still in the chart; the row is then expected in the reply
  // with an empty description.
  cell(2025, "9999", 12, "7");
  exec("DELETE FROM ledger_accounts WHERE company_id = 'acme' AND id = '9999'");

  const Json all = variance("year=2025");
  std::vector<std::string> accounts;
  for (const auto& item : *all["items"].as_array()) accounts.push_back(*item["account_id"].as_string());
  // An account is listed when it has bookings (1100) or a budget (9999). Accounts of the chart
  // with neither, such as 200 and 4001, stay out.
  EXPECT_EQ(accounts, (std::vector<std::string>{"1100", "4000", "4500", "8000", "9999"}));

  // The hand-made table: account -> the months that are not all zero, and the three totals.
  struct Expected {
    std::map<int, std::string> months;
    std::string budget_total, actual_total, variance_total, description;
  };
  // For 1100, January's -1499.50 and March's 1600.00 add up to 100.50. For 4500 the budget is 1500
  // + 100 = 1600, and 1600 - 1499.50 leaves 100.50. Amounts without decimals are not padded.
  const std::map<std::string, Expected> expected = {
      {"1100", {{{1, "0|-1499.50|1499.50"}, {3, "0|1600.00|-1600.00"}}, "0", "100.50", "-100.50", "Bank"}},
      {"4000", {{{3, "0|-800.00|800.00"}}, "0", "-800.00", "800.00", "Huisvesting"}},
      {"4500", {{{1, "1500|1499.50|0.50"}, {2, "100|0|100"}}, "1600", "1499.50", "100.50", "Kantoorkosten"}},
      {"8000", {{{3, "0|800.00|-800.00"}}, "0", "800.00", "-800.00", "Omzet"}},
      {"9999", {{{12, "7|0|7"}}, "7", "0", "7", ""}},
  };
  for (const auto& item : *all["items"].as_array()) {
    const std::string id = *item["account_id"].as_string();
    const Expected& want = expected.at(id);
    const auto got = months(item);
    // The month texts of the reply are added up again, so the totals are held against the months
    // in the same reply as well as against the table made by hand.
    core::DecimalSum budget_sum, actual_sum;
    for (int m = 1; m <= 12; ++m) {
      auto found = want.months.find(m);
      // Month m sits at index m - 1, and a month the table does not name must be present as zeros:
      // twelve months are expected for each account.
      EXPECT_EQ(got[static_cast<std::size_t>(m - 1)], found == want.months.end() ? "0|0|0" : found->second)
          << id << " month " << m;
      budget_sum.add(*Decimal::parse(*item["months"][static_cast<std::size_t>(m - 1)]["budget"].as_string()));
      actual_sum.add(*Decimal::parse(*item["months"][static_cast<std::size_t>(m - 1)]["actual"].as_string()));
    }
    EXPECT_EQ(item["description"], Json(want.description)) << id;
    EXPECT_EQ(item["budget_total"], Json(want.budget_total)) << id;
    EXPECT_EQ(item["actual_total"], Json(want.actual_total)) << id;
    EXPECT_EQ(item["variance_total"], Json(want.variance_total)) << id;
    EXPECT_EQ(*Decimal::parse(*item["budget_total"].as_string()), *budget_sum.result()) << id;
    EXPECT_EQ(*Decimal::parse(*item["actual_total"].as_string()), *actual_sum.result()) << id;
  }

  const Json one = variance("year=2025&account_id=4500");
  ASSERT_EQ(one["items"].size(), 1u);
  EXPECT_EQ(one["items"][0]["account_id"], Json("4500"));
  // A year without cells or bookings is an empty list and not an error, while leaving the year out
  // is a 400.
  EXPECT_EQ(variance("year=2024").dump(), R"({"year":2024,"items":[]})");
  EXPECT_EQ(client.get("/api/v1/budgets/variance?company_id=acme").status, 400);
}

class AlertsApi : public VarianceApi {
 protected:
  // The order matters: the periods come before the booking, and account 4600 before its budget
  // cell. The sink is a member and so already exists when its port is read for the settings.
  void SetUp() override {
    VarianceApi::SetUp();
    exec("INSERT OR REPLACE INTO settings (company_id, key, value) VALUES ('default', 'smtp_host', '127.0.0.1'), "
         "('default', 'smtp_port', '" + std::to_string(sink.port()) + "'), ('default', 'smtp_tls', 'none'), "
         "('default', 'smtp_from', 'boekhouding@example.nl')");
    auto added = client.post_json("/api/v1/ledger?company_id=acme",
                                  Json::object({{"company_id", "acme"}, {"id", "4600"}, {"description", kLong},
                                                {"account_type", "ProfitLoss"}}));
    // A fatal failure in SetUp makes Google Test skip the test body, so no test runs on half of
    // the data.
    ASSERT_EQ(added.status, 200) << added.body;
    // 4000 used 1300.00 of 1000.00 in January, 4600 1253.40 of 1000; 4500 stays within.
    for (int month = 1; month <= 12; ++month) cell(2025, "4000", month, "1000.00");
    cell(2025, "4600", 1, "1000");
    cell(2025, "4500", 1, "500.00");
    // One balanced entry: 1300.00 + 1253.40 + 499.99 = 3053.39 against the bank.
    book({"2025-01-15", 1, "MEMO",
          {{"4000", "1300.00", "Debit"}, {"4600", "1253.40", "Debit"}, {"4500", "499.99", "Debit"},
           {"1100", "3053.39", "Credit"}}});
  }

  HttpResponse alert(const Json& body) { return client.post_json("/api/v1/budgets/send-alerts?company_id=acme", body); }
  // Writes straight to the table and replaces an earlier value of the same key, so a test can
  // change a setting halfway. The texts go into the SQL as they are and must not contain a single
  // quote.
  void set(const std::string& company, const std::string& key, const std::string& value) {
    exec("INSERT OR REPLACE INTO settings (company_id, key, value) VALUES ('" + company + "', '" + key + "', '" +
         value + "')");
  }

  // What a mail program shows: To, Subject and the decoded text.
  Json read(const testing_support::ReceivedMail& mail) {
    const auto file = (dir.path() / "mail.eml").string();
    // The stream is a temporary: it is closed at the end of this statement, so the file is
    // complete before Python reads it. Binary mode keeps the line ends of the mail unchanged.
    std::ofstream(file, std::ios::binary) << mail.raw;
    const auto script = testing_support::source_dir() / "tests" / "companies" / "read_mail.py";
    auto parsed = Json::parse(output_of("/usr/bin/python3 '" + script.string() + "' '" + file + "'"), 1 << 20);
    EXPECT_TRUE(parsed.has_value());
    // Text that does not parse gives an empty value, so the caller's comparisons fail instead of
    // reading through an empty result.
    return parsed ? *parsed : Json();
  }

  // Longer than the mail's description column on purpose, with an accented letter ahead of the
  // place where it is cut.
  static constexpr const char* kLong = "Reis- en verblijfkosten binnenland \u00e9n buitenland";
  testing_support::SmtpSink sink;
  testing_support::TempDir dir;
};

TEST_F(AlertsApi, PreviewListsOverrunsByUsedPercentageAndSendsNothing) {
  auto preview = alert(Json::object({{"company_id", "acme"}, {"year", 2025}, {"through_month", 1}, {"dry_run", true}}));
  ASSERT_EQ(preview.status, 200) << preview.body;
  // Highest percentage first. 1253.40 of 1000 is 125.34 and shows as 125.3, while 130 is exact and
  // gets no decimal. The budgets keep the text they were entered with, "1000.00" and "1000".
  EXPECT_EQ(preview.json().dump(),
            R"({"status":"preview","count":2,"items":[)"
            R"({"account_id":"4000","description":"Huisvesting","budget":"1000.00","actual":"1300.00","pct_used":"130"},)"
            R"({"account_id":"4600","description":")" + std::string(kLong) +
                R"(","budget":"1000","actual":"1253.40","pct_used":"125.3"}]})");

  // Through February 4000 used 65 %; 4600 has no February budget and stays at 125.3.
  auto february = alert(Json::object({{"company_id", "acme"}, {"year", 2025}, {"through_month", 2}, {"dry_run", true}}));
  ASSERT_EQ(february.json()["count"], Json(1)) << february.body;
  EXPECT_EQ(february.json()["items"][0]["account_id"], Json("4600"));

  // 499.99 of 500.00 is 99.998 %: no overrun at 100 although it would show as 100.0.
  set("acme", "budget_alert_threshold_pct", "99.998");
  // The array form follows the order company, year, month, address, dry run; the null stands for
  // an address that is not given.
  auto at_threshold = alert(Json::array({"acme", 2025, 1, nullptr, true}));
  // A percentage equal to the threshold counts as an overrun. The comparison uses the unrounded
  // 99.998, and only the text in the reply is rounded to 100.0.
  EXPECT_EQ(at_threshold.json()["count"], Json(3)) << at_threshold.body;
  EXPECT_EQ(at_threshold.json()["items"][2]["pct_used"], Json("100.0"));
  EXPECT_TRUE(sink.messages().empty());
}

TEST_F(AlertsApi, MailGoesToTheNotificationAddressInDutchWithFixedColumns) {
  // Without a dry_run field the request is a real one, so it needs an address to send to.
  auto missing = alert(Json::object({{"company_id", "acme"}, {"year", 2025}, {"through_month", 1}}));
  EXPECT_EQ(missing.status, 400);
  EXPECT_NE(missing.body.find(R"("error_key":"error.notification_email_missing")"), std::string::npos) << missing.body;

  set("acme", "notification_email", "eigenaar@example.nl");
  // Another address only for an administrator of the installation's settings.
  auto elsewhere = alert(Json::object({{"company_id", "acme"}, {"year", 2025}, {"through_month", 1}, {"to", "x@example.org"}}));
  EXPECT_EQ(elsewhere.status, 400) << elsewhere.body;
  EXPECT_NE(elsewhere.body.find("error.validation"), std::string::npos);
  // Neither the missing address nor the refused one may have led to a mail.
  EXPECT_TRUE(sink.messages().empty());

  auto sent = alert(Json::object({{"company_id", "acme"}, {"year", 2025}, {"through_month", 1}}));
  ASSERT_EQ(sent.status, 200) << sent.body;
  EXPECT_EQ(sent.json()["status"], Json("sent"));
  EXPECT_EQ(sent.json()["to"], Json("eigenaar@example.nl"));
  EXPECT_EQ(sent.json()["count"], Json(2));

  // The mail arrives at a separate server, so the test waits for it. The size is asserted first
  // because mails[0] is read next.
  const auto mails = sink.wait_for(1);
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].recipients, std::vector<std::string>{"eigenaar@example.nl"});
  const Json shown = read(mails[0]);
  EXPECT_EQ(shown["subject"], Json("Quorvane - Budget-overschrijding t/m januari 2025"));
  // The description is cut at 40 characters, not bytes: the accented letter takes two bytes in
  // UTF-8 but counts once. Here both budgets show two decimals, although 4600 was entered as
  // "1000".
  EXPECT_EQ(shown["body"],
            Json("Beste,\n\nHieronder staan de rekeningen die YTD t/m januari 2025 over de ingestelde budget-drempel "
                 "zijn:\n\n"
                 "  4000      Huisvesting                               130% gebruikt  (begroot \u20ac    1000.00, "
                 "werkelijk \u20ac    1300.00)\n"
                 "  4600      Reis- en verblijfkosten binnenland \u00e9n bu  125.3% gebruikt  (begroot \u20ac    1000.00, "
                 "werkelijk \u20ac    1253.40)\n"
                 "\n\nBekijk de volledige variantie-tabel op /budget.html in je Quorvane-installatie.\n"));

  // Nothing over budget: no mail.
  auto nothing = alert(Json::object({{"company_id", "acme"}, {"year", 2024}, {"through_month", 1}, {"to", "eigenaar@example.nl"}}));
  // The request names an address, yet the reply has null for it, as nothing was sent.
  EXPECT_EQ(nothing.json().dump(), R"({"status":"nothing_to_alert","count":0,"to":null,"items":[]})") << nothing.body;

  // A mail server that refuses is a server error, not a success.
  set("default", "smtp_port", "1");
  auto failed = alert(Json::object({{"company_id", "acme"}, {"year", 2025}, {"through_month", 1}}));
  EXPECT_EQ(failed.status, 500) << failed.body;
  // Still only the first mail: the run without overruns and the failed one added nothing.
  EXPECT_EQ(sink.messages().size(), 1u);
}

TEST_F(AlertsApi, ClosingAPeriodWithTheSettingOnSendsTheAlert) {
  set("acme", "notification_email", "eigenaar@example.nl");
  auto quiet = client.post("/api/v1/periods/close?company_id=acme&year=2025&period=1", "");
  ASSERT_EQ(quiet.status, 200) << quiet.body;
  // There are overruns and an address, but the setting is not on yet, so the close reports no
  // alert status at all.
  EXPECT_TRUE(quiet.json()["budget_alert_status"].is_null()) << quiet.body;

  set("acme", "budget_alert_enabled", "true");
  // Period 1 is closed for the second time. That is accepted, and the alert goes out on this close
  // too.
  auto closed = client.post("/api/v1/periods/close?company_id=acme&year=2025&period=1", "");
  ASSERT_EQ(closed.status, 200) << closed.body;
  EXPECT_EQ(closed.json()["budget_alert_status"], Json("sent 2 to eigenaar@example.nl")) << closed.body;
  EXPECT_EQ(sink.wait_for(1).size(), 1u);

  set("acme", "budget_alert_threshold_pct", "1000");
  auto within = client.post("/api/v1/periods/close?company_id=acme&year=2025&period=3", "");
  // The highest percentage in the data is 130, far below 1000, so the close reports that there was
  // nothing to send.
  EXPECT_EQ(within.json()["budget_alert_status"], Json("nothing_to_alert (0 within budget)")) << within.body;

  set("acme", "budget_alert_threshold_pct", "100");
  set("acme", "notification_email", "");
  auto failed = client.post("/api/v1/periods/close?company_id=acme&year=2025&period=2", "");
  // The close itself still succeeds when the alert cannot be sent; the failure is only told in the
  // status text.
  ASSERT_EQ(failed.status, 200) << failed.body;
  EXPECT_EQ(failed.json()["budget_alert_status"].as_string()->rfind("failed: ", 0), 0u) << failed.body;
}

// The used percentage against Python's decimal module: the exact quotient (the fewest decimals
// that make it exact, else 28 digits) rounded half to even to one decimal, never padded.
TEST_F(AlertsApi, UsedPercentageMatchesPythonDecimal) {
  // The cells of SetUp are dropped but its bookings stay. With the threshold at 0, low percentages
  // such as 12.2 are listed too.
  exec("DELETE FROM budgets WHERE company_id = 'acme'");
  set("acme", "budget_alert_threshold_pct", "0");
  // The first two are ties: 12.25 goes down to 12.2 and 12.35 up to 12.4. 999.95 of 1000 is 99.995
  // and must show as 100.0; the thirds and the seventh have no exact quotient.
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"4101", "122.50", "1000.00"}, {"4102", "123.50", "1000.00"}, {"4103", "1000.00", "3000.00"},
      {"4104", "2000.00", "3000.00"}, {"4105", "1.00", "7.00"},       {"4106", "0.05", "0.03"},
      {"4107", "999.95", "1000"},     {"4108", "1", "3"}};
  std::vector<reports_test::Line> lines;
  std::string script = "import decimal\nfrom decimal import Decimal as D\ndecimal.getcontext().prec = 28\n";
  core::DecimalSum total;
  for (const auto& [account, actual, budget] : cases) {
    auto added = client.post_json("/api/v1/ledger?company_id=acme",
                                  Json::object({{"company_id", "acme"}, {"id", account}, {"description", "Kosten"},
                                                {"account_type", "ProfitLoss"}}));
    ASSERT_EQ(added.status, 200) << added.body;
    cell(2025, account, 1, budget);
    lines.push_back({account, actual, "Debit"});
    total.add(*Decimal::parse(actual));
    // Python rounds only when the quotient has more than one decimal, which is the rule that
    // nothing is padded. The format 'f' prevents exponent notation.
    script += "q = D('" + actual + "') * 100 / D('" + budget + "')\n"
              "q = q.quantize(D('0.1'), rounding=decimal.ROUND_HALF_EVEN) if q.as_tuple().exponent < -1 else q\n"
              "print('" + account + "', '{:f}'.format(q))\n";
  }
  // A single credit for the sum of the debits, 4248.00, balances the entry.
  lines.push_back({"1100", total.result()->to_string(), "Credit"});
  book({"2025-01-20", 1, "MEMO", lines});

  const auto file = (dir.path() / "pct.py").string();
  std::ofstream(file) << script;
  std::map<std::string, std::string> python;
  std::istringstream rows(output_of("/usr/bin/python3 '" + file + "'"));
  for (std::string account, pct; rows >> account >> pct;) python[account] = pct;
  // If the script fails the map is empty or short. Without this check an empty map could equal an
  // empty list of ours and the test would pass on nothing.
  ASSERT_EQ(python.size(), cases.size());

  auto preview = alert(Json::object({{"company_id", "acme"}, {"year", 2025}, {"through_month", 1}, {"dry_run", true}}));
  ASSERT_EQ(preview.status, 200) << preview.body;
  std::map<std::string, std::string> ours;
  // The parsed reply gets a name so that it lives as long as the loop walks its items.
  const Json listed = preview.json();
  for (const auto& item : *listed["items"].as_array()) {
    // Only accounts that Python calculated are compared, so other rows in the preview do not
    // matter.
    if (python.contains(*item["account_id"].as_string())) ours[*item["account_id"].as_string()] = *item["pct_used"].as_string();
  }
  EXPECT_EQ(ours, python);
  EXPECT_EQ(ours["4101"], "12.2");  // a tie goes to the even digit
  EXPECT_EQ(ours["4103"], "33.3");
}

}  // namespace
}  // namespace budgets_test
