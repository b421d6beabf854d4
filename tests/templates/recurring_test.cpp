// The recurring sweep over the real server and the pass of the recurring loop, with the clock
// pinned: catching up missed dates, the claim that keeps two sweeps from booking a date twice,
// the cap per sweep, a template that cannot be booked skipped, and the pass's log lines.
#include <algorithm>
#include <mutex>
#include <thread>
#include <utility>

#include "core/log.hpp"
#include "templates/schedule.hpp"
#include "templates/booking.hpp"
#include "templates/fixture.hpp"

namespace templates_test {
namespace {

// Collects log messages of level Info and above for as long as it lives. The listener holds a
// pointer to this object, so the destructor must remove it before the members go.
class LogLines {
 public:
  LogLines() {
    core::log::set_listener([this](core::log::Level level, std::string_view message) {
      // Messages may come from another thread while a test reads, so both sides take the lock.
      std::lock_guard lock(mutex_);
      // The view is copied into a string, because it need not outlive the call.
      if (level >= core::log::Level::Info) lines_.emplace_back(message);
    });
  }
  ~LogLines() { core::log::set_listener(nullptr); }
  // Returns a copy taken under the lock, so a test can search it while logging goes on.
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Turns the rent template into a recurring one. The interval is passed on as given, an empty one
// included, and recurring_day is left out of the body when no day is given.
Json recurring(const std::string& id, const std::string& interval, const std::string& next_run,
               std::optional<int> day = std::nullopt) {
  Json body = rent_template(id);
  body.set("is_recurring", true);
  body.set("recurrence_interval", interval);
  body.set("next_run_date", next_run);
  if (day) body.set("recurring_day", *day);
  return body;
}

// Three templates with different schedules meet one sweep. Two are behind and book every date up
// to the clock's day; the third is due a day later and must stay untouched.
TEST_F(TemplatesApi, SweepCatchesUpMissedMonthsAndRestsOnTheNextDate) {
  set_clock(utc("2024-04-15", 23, 30));  // 01:30 on the 16th in Amsterdam: still the 15th in UTC
  saved(recurring("huur", "monthly", "2024-01-31"));
  // An empty interval steps by month, and day 31 is asked for explicitly.
  saved(recurring("huur31", "", "2024-01-31", 31));
  saved(recurring("morgen", "monthly", "2024-04-16"));

  auto swept = run_recurring();
  ASSERT_EQ(swept.status, 200) << swept.body;
  const Json reply = swept.json();
  EXPECT_EQ(reply["count"], Json(2));
  EXPECT_EQ(reply["items"].size(), 2u);
  // Each step starts from the date before it. January 31 is held to February 29, and without a
  // recurring day the 29 then carries on into March. The inner ORDER BY fixes the order in which
  // the dates are joined.
  EXPECT_EQ(text_of("SELECT group_concat(date, ' ') FROM (SELECT t.date FROM transactions t WHERE t.description = "
                    "'Vaste boeking \u2014 huur' ORDER BY t.id)"),
            "2024-01-31 2024-02-29 2024-03-29");
  // With recurring day 31 the short month does not stick: February gives the 29th, March returns
  // to the 31st.
  EXPECT_EQ(text_of("SELECT group_concat(date, ' ') FROM (SELECT t.date FROM transactions t WHERE t.description = "
                    "'Vaste boeking \u2014 huur31' ORDER BY t.id)"),
            "2024-01-31 2024-02-29 2024-03-31");
  // last_run_date is the day of the sweep, 2024-04-15, not the last date booked. next_run_date is
  // the first date after that day, and the template that was not due has no last run.
  EXPECT_EQ(text_of("SELECT group_concat(id || '=' || next_run_date || '/' || IFNULL(last_run_date, '-'), ' ') FROM "
                    "(SELECT * FROM booking_templates ORDER BY id)"),
            "huur=2024-04-29/2024-04-15 huur31=2024-04-30/2024-04-15 morgen=2024-04-16/-");
  for (const auto& item : *reply["items"].as_array()) {
    EXPECT_EQ(item["created_transaction_ids"].size(), 3u) << item.dump();
  }
  // A second sweep the same day finds nothing due.
  EXPECT_EQ(run_recurring().json().dump(), R"({"status":"ok","count":0,"items":[],"skipped":[]})");
  // Three dates for each of the two due templates, with nothing added by the second sweep.
  EXPECT_EQ(count_rows("SELECT COUNT(*) FROM transactions"), 6);
}

// Runs the pass twice: first with templates that can all be booked, then with one the journal
// refuses, to show that the refusal stops neither its own company nor the other.
TEST_F(TemplatesApi, PassLogsEachCompanyAndSkipsOnlyTheTemplateItCannotBook) {
  set_clock(utc("2024-04-15"));
  server.add_company("beta");
  saved(recurring("huur", "monthly", "2024-01-31"));
  // Built here but saved only after the first pass, so that pass has nothing to skip.
  Json debet = recurring("aaa-debet", "monthly", "2024-04-01");
  debet.set("lines", Json::array({line("4000", "5.00", "debet"), line("1100", "5.00", "Credit")}));
  // Beta gets its own accounts, journal and template straight in the database, in one transaction,
  // because the fixture's save helper names acme in its query.
  ASSERT_TRUE(server.pool().transaction([&](storage::Connection& c) -> core::Result<void> {
    TRY(c.execute("INSERT INTO ledger_accounts (company_id, id, description, account_type) VALUES "
                  "('beta', '0500', 'Eigen vermogen', 'Balance'), ('beta', '1000', 'Kas', 'Balance')"));
    TRY(c.execute("INSERT INTO journals (company_id, id, description, journal_type) VALUES ('beta', 'MEMO', 'Memo', "
                  "'Memorial')"));
    // The lines go through the templates' own writer, so the column holds the form the booking
    // code reads.
    TRY(c.execute("INSERT INTO booking_templates (id, company_id, name, journal_id, lines, is_recurring, "
                  "next_run_date) VALUES ('b', 'beta', 'b', 'MEMO', ?1, 1, '2024-04-15')",
                  templates::write_template_lines({{"0500", "x", "1.00", "Debit", std::nullopt},
                                                   {"1000", "y", "1.00", "Credit", std::nullopt}})));
    return {};
  }));
  {
    // Scoped so that this listener is removed before the second one below is set.
    LogLines log;
    templates::recurring_pass(server.pool(), clock);
    const auto lines = log.lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Recurring sweep: 1 template(s) processed for company beta"),
              lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Recurring sweep: 1 template(s) processed for company acme"),
              lines.end());
    // The dates 2024-01-31, 2024-02-29 and 2024-03-29; the next one, 2024-04-29, lies after the
    // clock.
    EXPECT_EQ(count_rows("SELECT COUNT(*) FROM transactions WHERE company_id = 'acme'"), 3);
  }
  // Saving accepts the side "debet"; it is refused only when the template is booked.
  ASSERT_EQ(save(debet).status, 200);
  // Puts both good templates back on the clock's day, so each has exactly one date due in the
  // second pass.
  exec("UPDATE booking_templates SET next_run_date = '2024-04-15' WHERE id IN ('huur', 'b')");
  // The template the journal refuses is named once with its company and the journal's words;
  // acme's other template and beta are booked all the same.
  LogLines log;
  templates::recurring_pass(server.pool(), clock);
  const auto lines = log.lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "Recurring template aaa-debet of company acme skipped: Validation error: invalid "
                       "debit_credit 'debet' in template aaa-debet"),
            1)
      << testing::PrintToString(lines);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Recurring sweep: 1 template(s) processed for company acme"),
            lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Recurring sweep: 1 template(s) processed for company beta"),
            lines.end());
  // A skipped template keeps its due date, so a later pass tries it again.
  EXPECT_EQ(text_of("SELECT next_run_date FROM booking_templates WHERE id = 'aaa-debet'"), "2024-04-01");
  // One booking on 2024-04-15 and one monthly step; together with the three from the first pass
  // acme holds four.
  EXPECT_EQ(text_of("SELECT next_run_date FROM booking_templates WHERE id = 'huur'"), "2024-05-15");
  EXPECT_EQ(count_rows("SELECT COUNT(*) FROM transactions WHERE company_id = 'acme'"), 4);
  EXPECT_TRUE(testing_support::books_balance(server.pool(), "beta"));
}

// Two requests sweep the same six due templates at the same time. The replies and the stored rows
// must both show that no template was processed twice.
TEST_F(TemplatesApi, TwoSweepsAtOnceBookEachDateOnce) {
  set_clock(utc("2024-04-15"));
  for (int i = 0; i < 6; ++i) saved(recurring("t" + std::to_string(i), "weekly", "2024-01-01"));
  // Sized up front so each thread writes its own element; the replies are read only after both
  // joins.
  std::vector<HttpResponse> replies(2);
  // A client keeps one connection and is not shared between threads: the second sweep has its own.
  HttpClient other = server.client();
  // A second session of the same user, so both sweeps act with the same rights on the same
  // company.
  other.set_default_header("x-session-id", server.add_session(user));
  {
    std::thread first([&] { replies[0] = run_recurring(); });
    std::thread second([&] { replies[1] = run_recurring(&other); });
    first.join();
    second.join();
  }
  std::int64_t items = 0;
  for (const auto& reply : replies) {
    ASSERT_EQ(reply.status, 200) << reply.body;
    // A reply without a count adds -1, which pulls the sum away from the expected six.
    items += reply.json()["count"].as_int64().value_or(-1);
  }
  EXPECT_EQ(items, 6);  // each template claimed by exactly one of the two
  // 2024-01-01 to 2024-04-15 weekly: 16 dates per template, booked once.
  EXPECT_EQ(count_rows("SELECT COUNT(*) FROM transactions"), 6 * 16);
  // The description carries the template id, so a description and date that occur twice would be
  // one template booked twice for that date.
  EXPECT_EQ(count_rows("SELECT COUNT(*) FROM (SELECT description, date FROM transactions GROUP BY description, date "
                       "HAVING COUNT(*) > 1)"),
            0);
}

// The template is ten years behind. One sweep stops after a hundred dates and stores where it got
// to, and the next sweep continues from there.
TEST_F(TemplatesApi, FarBehindTemplateBooksAHundredPerSweepAndGoesOn) {
  set_clock(utc("2024-04-15"));
  saved(recurring("week", "weekly", "2014-04-14"));
  auto first = run_recurring();
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.json()["items"][0]["created_transaction_ids"].size(), 100u);
  // A hundred weeks are 700 days: from 2014-04-14 the first date not yet booked is 2016-03-14.
  EXPECT_EQ(text_of("SELECT next_run_date FROM booking_templates WHERE id = 'week'"), "2016-03-14");
  auto second = run_recurring();
  EXPECT_EQ(second.json()["items"][0]["created_transaction_ids"].size(), 100u);
  EXPECT_EQ(count_rows("SELECT COUNT(*) FROM transactions"), 200);
  // The second hundred starts on 2016-03-14, and its last date lies 99 weeks, or 693 days, later.
  EXPECT_EQ(text_of("SELECT MAX(date) FROM transactions"), "2018-02-05");
}

// A template due in a closed period is skipped: none of its bookings are stored, it stays due,
// and the templates beside it are booked; every later pass names it again until it is mended.
TEST_F(TemplatesApi, ATemplateDueInAClosedPeriodIsSkippedAndTheOthersAreBooked) {
  set_clock(utc("2024-04-15"));
  add_periods(2024);
  exec("UPDATE fiscal_periods SET status = 'Closed' WHERE company_id = 'acme' AND fiscal_year = 2024 AND "
       "period_number = 3");
  saved(recurring("huur", "monthly", "2024-01-31"));  // its third date, 2024-03-29, lies in March
  saved(recurring("licentie", "monthly", "2024-04-01"));
  saved(recurring("schoonmaak", "weekly", "2024-04-08"));
  auto swept = run_recurring();
  ASSERT_EQ(swept.status, 200) << swept.body;
  const Json reply = swept.json();
  // Only booked templates are counted; the refused one appears under skipped.
  EXPECT_EQ(reply["count"], Json(2));
  ASSERT_EQ(reply["skipped"].size(), 1u) << reply.dump();
  EXPECT_EQ(reply["skipped"][0]["template_id"], Json("huur"));
  EXPECT_EQ(reply["skipped"][0]["error"], Json("Period 3 of year 2024 is closed"));
  // January 31 and February 29 lie in open periods, yet they are not kept either: a template's
  // dates are booked together or not at all.
  EXPECT_EQ(count_rows("SELECT COUNT(*) FROM transactions WHERE description = 'Vaste boeking \u2014 huur'"), 0);
  EXPECT_EQ(count_rows("SELECT COUNT(*) FROM transactions"), 3);  // 04-01, and 04-08 and 04-15
  // Neither date has moved, which is what keeps the template due.
  EXPECT_EQ(text_of("SELECT next_run_date || '/' || IFNULL(last_run_date, '-') FROM booking_templates "
                    "WHERE id = 'huur'"),
            "2024-01-31/-");

  LogLines log;
  // The other two have moved on to 2024-05-01 and 2024-04-22, so only the refused template is
  // still due and the pass reports zero.
  EXPECT_EQ(templates::recurring_pass(server.pool(), clock), 0u);
  const auto lines = log.lines();
  // The log line carries the longer wording, while the sweep's reply above ends at "is closed".
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "Recurring template huur of company acme skipped: Period 3 of year 2024 is closed - no "
                       "mutations allowed"),
            1)
      << testing::PrintToString(lines);
  EXPECT_TRUE(testing_support::books_balance(server.pool(), "acme"));
}

}  // namespace
}  // namespace templates_test
