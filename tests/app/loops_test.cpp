// The supervisor, the eight loops with shrunken timing, and the session clean-up.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "app/loops.hpp"
#include "app/supervisor.hpp"
#include "startup_fixture.hpp"
#include "storage/backup.hpp"
#include "storage/settings.hpp"
#include "support/database.hpp"
#include "support/eventually.hpp"

namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using testing_support::LogCapture;

using testing_support::eventually;

// The first instance throws on cycle 1, the second on cycle 2, and the third keeps cycling.
// Waiting for three instances and four cycles therefore proves that the third got past its first
// cycle before the stop. The 50 ms pause keeps the two replacements quick.
TEST(SupervisorTest, AFailedOrEndedInstanceIsLoggedAndReplacedAfterThePause) {
  LogCapture log;
  std::atomic<int> instances{0};
  std::atomic<int> cycles{0};
  app::Supervisor supervisor(milliseconds(50));
  // The supervisor calls this factory again for each replacement, so the counter tells the
  // instances apart. The cycle lambda outlives the factory call and must copy `number`; a
  // reference to that local would dangle. The two atomics may be captured by reference because
  // they are declared before the supervisor and so are destroyed after it.
  supervisor.spawn_supervised("flaky_loop", [&] {
    const int number = ++instances;
    return app::periodic_loop(milliseconds(0), [&, number]() -> milliseconds {
      ++cycles;
      if (number == 1) throw std::runtime_error("disk on fire");
      // An int has no what(), so this takes the path for exceptions not derived from
      // std::exception, logged as "unknown failure".
      if (number == 2) throw 42;
      return milliseconds(10);
    });
  });
  supervisor.spawn_supervised("short_loop", [] { return [](const app::StopSignal&) {}; });
  ASSERT_TRUE(eventually([&] { return instances >= 3 && cycles >= 4; }));
  supervisor.stop();
  EXPECT_TRUE(log.contains(core::log::Level::Error, "background-task 'flaky_loop' panicked: disk on fire — restart in"));
  EXPECT_TRUE(log.contains(core::log::Level::Error, "background-task 'flaky_loop' panicked: unknown failure"));
  EXPECT_TRUE(log.contains(core::log::Level::Info, "background-task 'short_loop' returned normally — restart in"));
  EXPECT_EQ(instances.load(), 3);  // the third instance kept cycling until the stop
}

TEST(SupervisorTest, StoppingEndsLongWaitsAtOnce) {
  app::Supervisor supervisor;
  std::atomic<bool> ran{false};
  supervisor.spawn_supervised("slow_loop", [&] {
    // The first argument is the wait before the first cycle. The stop thus has to interrupt that
    // wait, and `ran` staying false shows that interrupting it does not run a cycle early.
    return app::periodic_loop(std::chrono::hours(1), [&] {
      ran = true;
      return milliseconds(std::chrono::hours(24));
    });
  });
  // At once: not after the hour the loop waits for (the bound leaves a busy machine its time).
  const auto started = std::chrono::steady_clock::now();
  supervisor.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - started, milliseconds(30'000));
  EXPECT_FALSE(ran.load());
}

TEST(LoopsTest, TheMailboxWaitIsAtLeastOneMinute) {
  // Pairs of configured minutes and expected seconds. The wait is bounded on both sides: 5 gives 5
  // × 60,000 ms = 300 s, 0 and -3 are raised to one minute, and 99 gives the same 900 s as 15.
  const std::vector<std::pair<std::int64_t, std::int64_t>> cases = {{15, 900}, {5, 300}, {1, 60}, {0, 60}, {-3, 60}, {99, 900}};
  for (const auto& [minutes, seconds] : cases) {
    EXPECT_EQ(app::mailbox_wait(minutes, milliseconds(60'000)), milliseconds(seconds * 1000)) << minutes;
  }
}

TEST(LoopsTest, SessionCleanUpRemovesOnlyExpiredSessions) {
  testing_support::TestDatabase db;
  const core::Timestamp now = core::Timestamp::from_unix_seconds(1'746'093'600);
  db.exec("INSERT INTO users (id, username, password_hash, display_name, role) VALUES ('u1', 'jan', 'x', 'Jan', 'Admin')");
  // Two rows sit on either side of the boundary: "b" expired one millisecond ago and must go, "c"
  // expires exactly now and must stay. A comparison in whole seconds could not tell them apart.
  for (const auto& [id, expires] : std::vector<std::pair<std::string, core::Timestamp>>{
           {"a", now.plus_seconds(-3600)}, {"b", now.plus_millis(-1)}, {"c", now}, {"d", now.plus_seconds(60)}}) {
    db.exec("INSERT INTO sessions (id, user_id, expires_at) VALUES ('" + id + "', 'u1', '" + expires.to_rfc3339() + "')");
  }
  core::ManualClock clock(now);
  LogCapture log;
  EXPECT_EQ(app::clean_up_expired_sessions(db.pool(), clock), 2);
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM sessions"), 2);  // the one expiring exactly now stays
  EXPECT_EQ(log.messages(core::log::Level::Info), std::vector<std::string>{"Cleaned up 2 expired sessions"});
  // A pass that finds nothing returns 0 and stays silent, so the message count remains one.
  EXPECT_EQ(app::clean_up_expired_sessions(db.pool(), clock), 0);
  EXPECT_EQ(log.messages(core::log::Level::Info).size(), 1u);
}

TEST(LoopsTest, AllEightLoopsRunTheirFirstCyclesInOrderOfTheirWaits) {
  testing_support::TestDatabase db;
  // Must be stored before the loops start, since the backup loop begins its first cycle without
  // waiting.
  ASSERT_TRUE(storage::set_setting(db.pool(), "default", "backup_enabled", "true").has_value());
  db.exec("INSERT INTO users (id, username, password_hash, display_name, role) VALUES ('u1', 'jan', 'x', 'Jan', 'Admin')");
  db.exec("INSERT INTO sessions (id, user_id, expires_at) VALUES ('old', 'u1', '2000-01-01T00:00:00+00:00')");
  // The idle messages awaited below are logged at Debug.
  core::log::set_level(core::log::Level::Debug);
  LogCapture log;

  app::LoopTiming timing;
  timing.restart_pause = milliseconds(50);
  timing.backup_hour = milliseconds(3'600'000);
  timing.recurring_first = timing.mailbox_first = timing.weekly_first = timing.integrations_first = milliseconds(20);
  timing.integrity_first = timing.notification_first = milliseconds(20);
  // Long enough after the start that the backup of a small database is done first on a busy
  // machine too.
  timing.session_first = milliseconds(3'000);
  app::LoopInputs inputs;
  inputs.pool = db.shared_pool();
  inputs.database_file = db.dir() / "test.db";
  app::Supervisor supervisor(timing.restart_pause);
  app::start_background_loops(supervisor, inputs, timing);

  // The backup loop has no first wait: its backup is there before the session clean-up runs.
  auto backup_file = [&]() -> std::optional<fs::path> {
    std::error_code ec;
    // The error_code overload yields an empty range while the backups folder does not exist yet,
    // so polling continues instead of throwing.
    for (const auto& entry : fs::directory_iterator(db.dir() / "backups", ec)) {
      if (storage::is_backup_file_name(entry.path())) return entry.path();
    }
    return std::nullopt;
  };
  ASSERT_TRUE(eventually([&] { return backup_file().has_value(); }));
  // The expired session is still there, which shows that the backup came before the clean-up and
  // its 3,000 ms wait.
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM sessions"), 1);
  EXPECT_TRUE(storage::check_database_file(*backup_file()).has_value());
  ASSERT_TRUE(eventually([&] { return db.count("SELECT COUNT(*) FROM sessions") == 0; }));
  for (const char* idle : {"recurring_loop: nothing to do", "mailbox_loop: nothing to do",
                           "weekly_summary_loop: pass done", "integrations_loop: nothing to do"}) {
    EXPECT_TRUE(eventually([&] { return log.contains(core::log::Level::Debug, idle); })) << idle;
  }
  // The integrity loop is observed through the setting it stores, not through a log line.
  EXPECT_TRUE(eventually([&] {
    return storage::get_setting(db.pool(), "default", "integrity_last_check", "") != "";
  }));
  supervisor.stop();
  core::log::set_level(core::log::Level::Info);
  // A panicking loop is logged at Error, as the first test shows, so an empty list also covers
  // loops without a check of their own. Stopping first keeps them from logging during this check.
  EXPECT_TRUE(log.messages(core::log::Level::Error).empty());
}

}  // namespace
