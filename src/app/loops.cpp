/*
 * Registers the server's periodic work with the supervisor and holds two small helpers for it.
 * Each registration is a function that builds a periodic_loop from a first wait and a cycle; the
 * cycle does one pass and returns the wait before the next. Most loops return a fixed period from
 * LoopTiming, while the backup and mailbox loops derive theirs from what their pass returns. The
 * loops share the pool and the clock.
 */
#include "app/loops.hpp"

#include "app/backup_loop.hpp"
#include "app/vat_deadline.hpp"
#include "companies/weekly_summary.hpp"
#include "core/log.hpp"
#include "domain/integrity.hpp"
#include "integrations/sync.hpp"
#include "mailbox/poll.hpp"
#include "templates/booking.hpp"

namespace app {

namespace {

// The mailbox pass never asks for more than this many minutes.
constexpr std::int64_t kMailboxMinutesMax = 15;

}  // namespace

// With a minute of 60000 ms, a pass that returns 0 waits 60000 ms and one that returns 40 waits
// 900000 ms, the cap of 15 minutes.
milliseconds mailbox_wait(std::int64_t minutes, milliseconds minute) {
  return minute * std::clamp<std::int64_t>(minutes, 1, kMailboxMinutesMax);
}

std::int64_t clean_up_expired_sessions(storage::Pool& pool, const core::Clock& clock) {
  const std::string now = clock.now().to_rfc3339();
  // The comparison is between texts, so it follows time only while both sides use the same offset
  // and precision. A session that expires exactly at now stays until a later pass.
  auto removed = pool.write([&](storage::Connection& c) { return c.execute("DELETE FROM sessions WHERE expires_at < ?1", now); });
  if (!removed) return 0;
  if (*removed > 0) core::log::info("Cleaned up {} expired sessions", *removed);
  return *removed;
}

void start_background_loops(Supervisor& supervisor, const LoopInputs& inputs, const LoopTiming& timing) {
  const auto pool = inputs.pool;
  // Only this pointer is copied into the loops, so the clock must outlive them; the pool is kept
  // alive by the shared_ptr copies.
  const core::Clock* clock = inputs.clock;

  // The captures are copied into the inner function, not moved, so this one can be called again
  // and build a complete new loop.
  supervisor.spawn_supervised("backup_loop", [pool, clock, timing, file = inputs.database_file,
                                              encryptor = inputs.backup_encryptor,
                                              file_encryptor = inputs.backup_file_encryptor] {
    return periodic_loop(timing.backup_first, [pool, clock, timing, file, encryptor, file_encryptor] {
      return run_backup_cycle(*pool, file, *clock, timing.backup_hour, encryptor, file_encryptor);
    });
  });
  supervisor.spawn_supervised("recurring_loop", [pool, clock, timing] {
    return periodic_loop(timing.recurring_first, [pool, clock, timing] {
      if (templates::recurring_pass(*pool, *clock) == 0) core::log::debug("recurring_loop: nothing to do");
      return timing.recurring_period;
    });
  });
  supervisor.spawn_supervised("session_cleanup_loop", [pool, clock, timing] {
    return periodic_loop(timing.session_first, [pool, clock, timing] {
      clean_up_expired_sessions(*pool, *clock);
      return timing.session_period;
    });
  });
  supervisor.spawn_supervised("notification_loop", [pool, clock, timing] {
    return periodic_loop(timing.notification_first, [pool, clock, timing] {
      run_vat_deadline_cycle(*pool, *clock);
      return timing.notification_period;
    });
  });
  supervisor.spawn_supervised("mailbox_loop", [pool, timing] {
    return periodic_loop(timing.mailbox_first, [pool, timing] {
      return mailbox_wait(mailbox::mailbox_poll_pass(*pool), timing.mailbox_minute);
    });
  });
  supervisor.spawn_supervised("integrity_loop", [pool, clock, timing] {
    return periodic_loop(timing.integrity_first, [pool, clock, timing] {
      domain::run_integrity_pass(*pool, *clock);
      return timing.integrity_period;
    });
  });
  supervisor.spawn_supervised("weekly_summary_loop", [pool, clock, timing] {
    return periodic_loop(timing.weekly_first, [pool, clock, timing] {
      companies::weekly_summary_pass(*pool, *clock);
      core::log::debug("weekly_summary_loop: pass done");
      return timing.weekly_period;
    });
  });
  supervisor.spawn_supervised("integrations_loop", [pool, clock, timing] {
    return periodic_loop(timing.integrations_first, [pool, clock, timing] {
      // The report only decides the debug line; the wait is the same whether or not something was
      // due.
      const auto report = integrations::run_scheduled_pass(*pool, *integrations::installed_registry(), *clock);
      if (report.due == 0) core::log::debug("integrations_loop: nothing to do");
      return timing.integrations_period;
    });
  });
}

}  // namespace app
