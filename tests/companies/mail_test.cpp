// The summary mails through a real SMTP server (aiosmtpd), read back with Python's email package:
// the monthly profit and loss, the weekly summary on request and by the weekly pass, and the
// mail after a period close.
#include <fstream>

#include "companies/fixture.hpp"
#include "companies/weekly_summary.hpp"
#include "mail/smtp_sink.hpp"
#include "support/temp_dir.hpp"

namespace companies_test {
namespace {

using testing_support::ReceivedMail;

class MailApi : public CompaniesApi {
 protected:
  void SetUp() override {
    set("default", "smtp_host", "127.0.0.1");
    set("default", "smtp_port", std::to_string(sink.port()));
    set("default", "smtp_tls", "none");
    set("default", "smtp_from", "Quorvane <boekhouding@example.nl>");
    created("acme", "Acme BV");
    set("acme", "company_name", "Acme BV");
    add_account("acme", "1100", "Bank", "Balance");
    add_account("acme", "1000", "Omzet verkopen hardware en software 2026!", "ProfitLoss");
    add_account("acme", "800", "Kantoorkosten", "ProfitLoss");
    add_account("acme", "8000", "Omzet diensten", "ProfitLoss");
  }

  // What a mail program shows of the message: To, Subject and the decoded text.
  Json read(const ReceivedMail& mail) {
    const auto file = (dir.path() / "mail.eml").string();
    std::ofstream(file, std::ios::binary) << mail.raw;
    int status = -1;
    const std::string script = (testing_support::source_dir() / "tests" / "companies" / "read_mail.py").string();
    auto parsed = Json::parse(run_program({"/usr/bin/python3", script, file}, &status), 1 << 20);
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(parsed.has_value());
    return parsed ? *parsed : Json();
  }

  // The query names the company the caller works in, as clients do; the body names the company
  // to mail about, which the handler checks again.
  HttpResponse monthly(HttpClient& client, const Json& body, const std::string& query_company = "acme") {
    return client.post_json("/api/v1/email/send-monthly-pl?company_id=" + query_company, body);
  }
  HttpResponse weekly(HttpClient& client, const Json& body, const std::string& query_company = "acme") {
    return client.post_json("/api/v1/email/send-weekly-summary?company_id=" + query_company, body);
  }

  testing_support::SmtpSink sink;
  testing_support::TempDir dir;
};

std::string read_text_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST_F(MailApi, MonthlyProfitAndLossMatchesTheLayoutByteForByte) {
  set("acme", "accountant_email", "accountant@example.nl");
  booked("acme", "2026-03-02", {{"1100", "1000.00", "Debit"}, {"1000", "1000.00", "Credit"}});
  booked("acme", "2026-03-03", {{"800", "1234567.89", "Debit"}, {"1100", "1234567.89", "Credit"}});
  booked("acme", "2026-03-04", {{"1100", "1233567.89", "Debit"}, {"8000", "1233567.89", "Credit"}});
  // An account whose month nets to zero is left out; another month does not count.
  booked("acme", "2026-03-05", {{"8000", "50.00", "Debit"}, {"8000", "50.00", "Credit"}});
  booked("acme", "2026-04-01", {{"1100", "7.00", "Debit"}, {"8000", "7.00", "Credit"}});

  auto reply = monthly(admin_client, Json::object({{"company_id", "acme"}, {"year", 2026}, {"month", 3}}));
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.json(), Json::object({{"status", "sent"}, {"to", "accountant@example.nl"}}));
  const auto mails = sink.wait_for(1);
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].recipients, std::vector<std::string>{"accountant@example.nl"});
  const Json shown = read(mails[0]);
  EXPECT_EQ(shown["subject"], Json("Winst & Verlies maart 2026 \u2014 Acme BV"));
  EXPECT_EQ(shown["content_type"], Json("text/plain"));
  const std::string fixture =
      read_text_file((testing_support::source_dir() / "tests" / "companies" / "monthly_pl_fixture.txt").string());
  EXPECT_EQ(*shown["body"].as_string(), fixture);
}

TEST_F(MailApi, MonthlyRefusalsSendNothing) {
  // No recipient anywhere: the missing recipient is named before the month.
  auto no_recipient = monthly(admin_client, Json::object({{"company_id", "acme"}, {"year", 2026}, {"month", 13}}));
  EXPECT_EQ(no_recipient.status, 400) << no_recipient.body;
  EXPECT_EQ(no_recipient.json()["error"], Json("accountant_email is not configured"));

  set("acme", "accountant_email", "accountant@example.nl");
  auto month = monthly(admin_client, Json::object({{"company_id", "acme"}, {"year", 2026}, {"month", 13}}));
  EXPECT_EQ(month.status, 400);
  EXPECT_EQ(month.json()["error_key"], Json("error.invalid_month"));
  EXPECT_EQ(month.json()["error_params"], Json::object({{"month", "13"}}));
  EXPECT_EQ(monthly(admin_client, Json::object({{"company_id", "acme"}, {"year", 2026}, {"month", 256}})).status, 422);
  EXPECT_EQ(monthly(admin_client, Json::object({{"company_id", "acme"}, {"month", 3}})).status, 422);
  EXPECT_EQ(admin_client.post("/api/v1/email/send-monthly-pl", "{\"year\":", {{"content-type", "application/json"}})
                .status,
            400);

  // A bookkeeper mails the stored address only; another address needs settings administration.
  const std::string bookkeeper = server.add_user({"boekhouder", {{"acme", "Boekhouder"}}, {"acme"}});
  HttpClient client = as(bookkeeper);
  auto elsewhere = monthly(client, Json::object({{"company_id", "acme"}, {"year", 2026}, {"month", 3}, {"to", "x@evil.example"}}));
  EXPECT_EQ(elsewhere.status, 400);
  EXPECT_EQ(elsewhere.json()["error_key"], Json("error.validation"));
  // A company the caller may not address, named in the body.
  created("beta");
  auto other = monthly(client, Json::object({{"company_id", "beta"}, {"year", 2026}, {"month", 3}}));
  EXPECT_EQ(other.status, 403);
  EXPECT_TRUE(sink.messages().empty());

  auto stored = monthly(client, Json::object({{"company_id", "acme"}, {"year", 2026}, {"month", 3}, {"to", "accountant@example.nl"}}));
  EXPECT_EQ(stored.status, 200) << stored.body;
  auto by_admin = monthly(admin_client, Json::object({{"company_id", "acme"}, {"year", 2026}, {"month", 3}, {"to", "eigenaar@example.nl"}}));
  EXPECT_EQ(by_admin.status, 200) << by_admin.body;
  EXPECT_EQ(sink.wait_for(2).size(), 2u);
}

TEST_F(MailApi, WeeklySummaryCoversThePreviousWeekFromAnyDay) {
  set("acme", "weekly_summary_recipient", "eigenaar@example.nl");
  exec("INSERT INTO journals (company_id, id, description, journal_type) VALUES ('acme', 'OPEN', 'Opening', 'Opening')");
  clock.set(noon(2026, 1, 20));
  booked("acme", "2026-01-05", {{"1100", "100.00", "Debit"}, {"8000", "100.00", "Credit"}});
  booked("acme", "2026-01-11", {{"800", "250.50", "Debit"}, {"1100", "250.50", "Credit"}});
  booked("acme", "2026-01-12", {{"1100", "9.00", "Debit"}, {"8000", "9.00", "Credit"}});
  booked("acme", "2026-01-06", {{"1100", "5000.00", "Debit"}, {"8000", "5000.00", "Credit"}}, "OPEN");
  exec("INSERT INTO mailbox_messages (company_id, imap_uid, received_at, status) VALUES "
       "('acme', 1, '2026-01-05T00:00:00+00:00', 'processed'), "
       "('acme', 2, '2026-01-11T23:59:59.500+00:00', 'processed'), "
       "('acme', 3, '2026-01-12T00:00:00+00:00', 'pending'), "
       "('acme', 4, '2025-12-01T08:00:00+00:00', 'pending')");

  const std::string expected_body =
      "Beste,\n\nKort weekoverzicht voor Acme BV (05-01-2026 t/m 11-01-2026):\n\n"
      "BOEKINGEN\n---------\n"
      "  Aantal boekingen        : 2\n"
      "  Totaal debet            : \u20ac 350,50\n\n"
      "MAILBOX (BONNEN)\n----------------\n"
      "  Ontvangen deze week     : 2\n"
      "  Wachtend op verwerking  : 2\n\n"
      "WINST & VERLIES (week)\n----------------------\n"
      "  Opbrengsten             : \u20ac 100,00\n"
      "  Kosten                  : \u20ac 250,50\n"
      "  Resultaat (verlies)     : \u20ac -150,50\n"
      "\nAutomatisch verzonden door Quorvane.\n";
  for (unsigned day = 12; day <= 18; ++day) {
    clock.set(noon(2026, 1, day));
    auto reply = weekly(admin_client, Json::object({{"company_id", "acme"}}));
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.json(), Json::object({{"status", "sent"}, {"to", "eigenaar@example.nl"}}));
    const auto mails = sink.wait_for(day - 11);
    ASSERT_EQ(mails.size(), day - 11);
    const Json shown = read(mails.back());
    EXPECT_EQ(shown["subject"], Json("Weekoverzicht 05-01 t/m 11-01 \u2014 Acme BV")) << day;
    EXPECT_EQ(*shown["body"].as_string(), expected_body) << day;
    EXPECT_EQ(setting("acme", "weekly_summary_last_sent_at"), clock.now().to_rfc3339());
  }
  EXPECT_EQ(setting("acme", "weekly_summary_last_sent_at"), "2026-01-18T12:00:00+00:00");

  clock.set(noon(2026, 1, 19));
  ASSERT_EQ(weekly(admin_client, Json::object({{"company_id", "acme"}})).status, 200);
  EXPECT_EQ(read(sink.wait_for(8).back())["subject"], Json("Weekoverzicht 12-01 t/m 18-01 \u2014 Acme BV"));

  // Nobody to mail: refused, nothing stored.
  created("beta");
  auto none = weekly(admin_client, Json::object({{"company_id", "beta"}}));
  EXPECT_EQ(none.status, 400);
  EXPECT_EQ(none.json()["error_key"], Json("error.weekly_summary.no_recipient"));
  EXPECT_EQ(setting("beta", "weekly_summary_last_sent_at"), "<none>");
}

TEST_F(MailApi, WeeklyPassMailsEachCompanyOnceOnItsWeekday) {
  set("default", "weekly_summary_enabled", "true");
  set("default", "weekly_summary_day", "Monday");
  set("default", "accountant_email", "kantoor@example.nl");
  created("beta", "Beta BV");
  set("beta", "weekly_summary_enabled", "True");  // not exactly "true": off
  created("gamma", "Gamma BV");
  set("gamma", "weekly_summary_day", "ma");  // not a day name: Monday
  // A what-if copy of acme is a company row like any other and gets its own mail.
  exec("INSERT INTO companies (id, name, parent_company_id, is_scenario) VALUES "
       "('acme__scn_20260101_090000', 'Acme BV \u2014 Plan', 'acme', 1)");

  clock.set(noon(2026, 1, 13));  // a Tuesday
  companies::weekly_summary_pass(server.pool(), clock);
  EXPECT_TRUE(sink.messages().empty());

  clock.set(noon(2026, 1, 12));  // Monday
  companies::weekly_summary_pass(server.pool(), clock);
  // "default" is mailed first; the others are judged by their own last send, not by default's.
  // "system" holds no books and gets no mail, although it takes default's settings as any company does.
  const auto mails = sink.wait_for(4);
  std::vector<std::string> subjects;
  for (const auto& mail : mails) subjects.push_back(*read(mail)["subject"].as_string());
  std::sort(subjects.begin(), subjects.end());
  EXPECT_EQ(subjects, (std::vector<std::string>{"Weekoverzicht 05-01 t/m 11-01 \u2014 Acme BV",
                                                "Weekoverzicht 05-01 t/m 11-01 \u2014 acme__scn_20260101_090000",
                                                "Weekoverzicht 05-01 t/m 11-01 \u2014 default",
                                                "Weekoverzicht 05-01 t/m 11-01 \u2014 gamma"}));
  EXPECT_EQ(setting("acme", "weekly_summary_last_sent_at"), "2026-01-12T12:00:00+00:00");
  EXPECT_EQ(setting("system", "weekly_summary_last_sent_at"), "<none>");

  // Later passes of the day send nothing more; 23 hours after a send the guard has passed.
  clock.set(*core::Timestamp::from_utc(*core::Date::from_ymd(2026, 1, 12), 23, 0, 0));
  companies::weekly_summary_pass(server.pool(), clock);
  EXPECT_EQ(sink.messages().size(), 4u);
  set("acme", "weekly_summary_last_sent_at", "2026-01-11T23:00:00+00:00");
  set("gamma", "weekly_summary_last_sent_at", "2026-01-12T01:00:01+00:00");
  companies::weekly_summary_pass(server.pool(), clock);
  const auto after = sink.wait_for(5);
  ASSERT_EQ(after.size(), 5u);
  EXPECT_EQ(read(after.back())["subject"], Json("Weekoverzicht 05-01 t/m 11-01 \u2014 Acme BV"));
}

TEST_F(MailApi, PeriodCloseMailsTheMonthAndAFailedMailLeavesTheCloseStanding) {
  set("acme", "email_on_period_close", "true");
  set("acme", "accountant_email", "accountant@example.nl");
  booked("acme", "2026-03-03", {{"1100", "10.00", "Debit"}, {"8000", "10.00", "Credit"}});
  auto closed = admin_client.post("/api/v1/periods/close?company_id=acme&year=2026&period=3", "");
  ASSERT_EQ(closed.status, 200) << closed.body;
  EXPECT_EQ(closed.json()["email_status"], Json("sent to accountant@example.nl"));
  const auto mails = sink.wait_for(1);
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(read(mails[0])["subject"], Json("Winst & Verlies maart 2026 \u2014 Acme BV"));

  set("default", "smtp_port", "1");  // nothing listens there
  auto second = admin_client.post("/api/v1/periods/close?company_id=acme&year=2026&period=4", "");
  ASSERT_EQ(second.status, 200) << second.body;
  EXPECT_EQ(second.json()["email_status"].as_string()->rfind("failed: Failed to send email: ", 0), 0u)
      << second.body;
  EXPECT_EQ(count("SELECT COUNT(*) FROM fiscal_periods WHERE company_id = 'acme' AND fiscal_year = 2026 "
                  "AND period_number = 4 AND status = 'Closed'"),
            1);
  EXPECT_EQ(sink.messages().size(), 1u);
}

}  // namespace
}  // namespace companies_test
