// The quarterly VAT-return reminder: its calendar, and its mail through a real SMTP server.
#include <gtest/gtest.h>

#include "app/vat_deadline.hpp"
#include "mail/smtp_sink.hpp"
#include "startup_fixture.hpp"
#include "storage/settings.hpp"
#include "support/database.hpp"

namespace {

using testing_support::LogCapture;

// The parse result is dereferenced unchecked, so the text must be a valid date written like
// 2025-03-31.
core::Date date(const char* text) { return *core::Date::parse(text); }

// Noon local time on that day, so that the local date is the day whatever the machine's zone.
core::Timestamp noon(const char* text) {
  const auto day = date(text);
  // Noon UTC is taken first and then moved by the local offset at that moment. In a zone two hours
  // ahead, 12:00 UTC less 7200 seconds is 10:00 UTC, which local clocks show as 12:00.
  auto utc_noon = *core::Timestamp::from_utc(day, 12, 0, 0);
  return utc_noon.plus_seconds(-core::local_offset_seconds(utc_noon));
}

// Each deadline in the table is the last day of the month after the quarter. The deadline day
// itself still counts, with 0 days left, and the day after it belongs to the next quarter. From
// 2025-05-01 there are 30 days left in May, 30 in June and 31 in July, so 91. The year is the
// quarter's, not the deadline's: 2026-01-15 gives quarter 4 of 2025.
TEST(VatDeadlineTest, TheNextDeadlineAndItsQuarter) {
  struct Case {
    const char* today;
    std::uint32_t quarter;
    std::int32_t year;
    const char* deadline;
    std::int64_t days;
  };
  for (const auto& c : std::vector<Case>{{"2025-03-30", 1, 2025, "2025-04-30", 31},
                                         {"2025-03-31", 1, 2025, "2025-04-30", 30},
                                         {"2025-04-30", 1, 2025, "2025-04-30", 0},
                                         {"2025-05-01", 2, 2025, "2025-07-31", 91},
                                         {"2025-07-01", 2, 2025, "2025-07-31", 30},
                                         {"2025-11-01", 4, 2025, "2026-01-31", 91},
                                         {"2026-01-15", 4, 2025, "2026-01-31", 16},
                                         {"2026-01-31", 4, 2025, "2026-01-31", 0},
                                         {"2026-02-01", 1, 2026, "2026-04-30", 88}}) {
    const auto next = app::next_vat_deadline(date(c.today));
    EXPECT_EQ(next.quarter, c.quarter) << c.today;
    EXPECT_EQ(next.year, c.year) << c.today;
    EXPECT_EQ(next.deadline, date(c.deadline)) << c.today;
    EXPECT_EQ(next.days_left, c.days) << c.today;
  }
}

// Each test gets its own database and mail sink, because gtest builds a new fixture object per
// test. SetUp stores settings that point the mailer at the sink's port; a test overwrites them to
// provoke a failure.
class VatReminderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set("smtp_host", "127.0.0.1");
    set("smtp_port", std::to_string(sink.port()));
    set("smtp_tls", "none");
    set("notification_email", "beheer@example.nl");
  }
  void set(std::string_view key, std::string_view value) {
    ASSERT_TRUE(storage::set_setting(db.pool(), "default", key, value).has_value());
  }
  void cycle(const char* day) {
    core::ManualClock clock(noon(day));
    app::run_vat_deadline_cycle(db.pool(), clock);
  }

  testing_support::TestDatabase db;
  testing_support::SmtpSink sink;
};

TEST_F(VatReminderTest, TheReminderArrivesOnceInItsWindow) {
  cycle("2025-03-30");  // 31 days ahead: not yet
  cycle("2025-03-31");
  cycle("2025-03-31");  // a later cycle on the same day
  cycle("2025-04-30");  // the deadline day: already sent
  // Waits for two mails although one is expected, so a wrongly repeated reminder has up to 1.5
  // seconds to show up before the count is checked.
  auto mails = sink.wait_for(2, std::chrono::milliseconds(1'500));
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].recipients, std::vector<std::string>{"beheer@example.nl"});
  EXPECT_EQ(mails[0].header("Subject"), "Quorvane - OB-aangifte deadline Q1 2025");
  EXPECT_EQ(mails[0].body(),
            "De deadline voor de OB-aangifte Q1 2025 is over 30 dagen (30-04-2025).\r\n\r\nLog in om de aangifte te "
            "controleren.\r\n");
  EXPECT_EQ(storage::get_setting(db.pool(), "default", "ob_deadline_notified_2025_Q1", ""), "true");
}

TEST_F(VatReminderTest, AJanuaryReminderNamesTheQuarterOfThePreviousYear) {
  // 16 days ahead is well inside the window: a reminder does not need a cycle at exactly 30 days.
  cycle("2026-01-15");
  auto mails = sink.wait_for(1);
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].header("Subject"), "Quorvane - OB-aangifte deadline Q4 2025");
  EXPECT_TRUE(mails[0].body().starts_with("De deadline voor de OB-aangifte Q4 2025 is over 16 dagen (31-01-2026)."));
  EXPECT_EQ(storage::get_setting(db.pool(), "default", "ob_deadline_notified_2025_Q4", ""), "true");
}

TEST_F(VatReminderTest, NothingIsSentWithoutMailSettingsAndAFailedMailIsTriedAgain) {
  LogCapture log;
  set("smtp_host", "");
  cycle("2025-03-31");
  EXPECT_TRUE(log.messages(core::log::Level::Error).empty());

  set("smtp_host", "127.0.0.1");
  set("smtp_port", "1");  // nothing listens there
  cycle("2025-03-31");
  EXPECT_TRUE(log.contains(core::log::Level::Error, "Failed to send OB deadline email: Failed to send email: "));
  // The fallback is "false", so this also holds when the marker is absent. Were it set after a
  // failed mail, the cycle of the next day would send nothing.
  EXPECT_EQ(storage::get_setting(db.pool(), "default", "ob_deadline_notified_2025_Q1", "false"), "false");

  set("smtp_port", std::to_string(sink.port()));
  cycle("2025-04-01");
  EXPECT_EQ(sink.wait_for(1).size(), 1u);
  EXPECT_TRUE(log.contains(core::log::Level::Info, "OB deadline reminder sent to beheer@example.nl"));
}

}  // namespace
