/*
 * Runs one integration's sync from start to finish and decides which integrations are due for one.
 * A scheduled pass lists the due integrations, then sends each through run_sync, the same entry a
 * manual sync uses. run_sync takes the integration's mutex, and under it the row is read, the
 * provider called, the outcome recorded and the drafts auto-confirmed. The recorded last_sync_at
 * is what later decides when the integration is due again, and the recorded cursor is where the
 * next sync starts.
 */
#include "integrations/sync.hpp"

#include <fmt/format.h>

#include <map>
#include <memory>
#include <mutex>

#include "core/log.hpp"
#include "core/uuid.hpp"
#include "integrations/confirm.hpp"
#include "integrations/http_client.hpp"

namespace integrations {

namespace {

// One mutex per integration id, made on first use. Entries stay for the life of the process: one
// small entry per integration ever synced.
class RunLocks {
 public:
  // The inner mutex guards only the map and is released on return, so a long sync of one
  // integration doesn't hold up the lookup for another. Two callers with the same id get the same
  // mutex.
  std::shared_ptr<std::mutex> of(std::string_view integration_id) {
    std::lock_guard lock(mutex_);
    auto& entry = locks_[std::string(integration_id)];
    if (!entry) entry = std::make_shared<std::mutex>();
    return entry;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<std::mutex>, std::less<>> locks_;
};

// One instance for the process, built on the first call; the language makes that first
// construction thread-safe. The locks exclude runs within this process only.
RunLocks& run_locks() {
  static RunLocks locks;
  return locks;
}

// What a finished provider call leaves behind. error_key is set only after a failure and cursor
// only after a success, and record_run picks its UPDATE by that.
struct RunRecord {
  std::string status;
  std::optional<std::string> error_key;
  std::optional<std::string> cursor;
  std::int64_t events = 0;
};

// Makes separate writes for the integration row, the run row and, for scheduled runs, the audit
// row. A failure in one is logged or dropped and the next is still tried, so bookkeeping trouble
// doesn't change the result of the sync.
void record_run(storage::Pool& pool, const Integration& integration, std::string_view company_id,
                std::string_view trigger, const std::string& started_at, const RunRecord& record,
                const core::Clock& clock) {
  const std::string synced_at = now_text(clock);
  auto updated = pool.write([&](storage::Connection& c) -> core::Result<std::int64_t> {
    // After a failure last_cursor is left alone, so the next run starts from the last good
    // position. last_sync_at does move, which makes the interval count from the failed attempt.
    if (record.error_key) {
      return c.execute("UPDATE integrations SET last_sync_at=?1, last_sync_status=?2, last_sync_error=?3 WHERE id=?4",
                       synced_at, record.status, record.error_key, integration.id);
    }
    // A success without a new cursor falls through to the last UPDATE, which keeps the stored
    // cursor and doesn't overwrite it with NULL.
    if (record.cursor) {
      return c.execute("UPDATE integrations SET last_sync_at=?1, last_sync_status=?2, last_sync_error=NULL, "
                       "last_cursor=?3 WHERE id=?4",
                       synced_at, record.status, record.cursor, integration.id);
    }
    return c.execute("UPDATE integrations SET last_sync_at=?1, last_sync_status=?2, last_sync_error=NULL WHERE id=?3",
                     synced_at, record.status, integration.id);
  });
  if (!updated) core::log::warn("integrations: sync {}: integration row not updated: {}", integration.id, updated.error().display());

  auto run_id = core::new_uuid_v4();
  const std::string finished_at = now_text(clock);
  // Without an id there is no run row, but the integration row is already updated and the audit
  // row still follows.
  if (run_id) {
    auto inserted = pool.write([&](storage::Connection& c) {
      return c.execute("INSERT INTO integration_runs (id, integration_id, company_id, started_at, finished_at, status, "
                       "events_processed, error, trigger) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
                       *run_id, integration.id, company_id, started_at, finished_at, record.status, record.events,
                       record.error_key, trigger);
    });
    if (!inserted) core::log::warn("integrations: sync {}: run row not written: {}", integration.id, inserted.error().display());
  }
  if (trigger == "scheduled") {
    // Three events give "outcome=ok, events=3"; a failure gives "outcome=error, events=0, error="
    // and the key.
    std::string details = fmt::format("outcome={}, events={}", record.status, record.events);
    if (record.error_key) details += fmt::format(", error={}", *record.error_key);
    (void)pool.write([&](storage::Connection& c) {
      return c.execute("INSERT INTO audit_log (company_id, action, entity_type, entity_id, details) VALUES "
                       "(?1, 'integration.sync', 'integration', ?2, ?3)",
                       company_id, integration.id, details);
    });
  }
}

// The caller must hold this integration's mutex. The row is read under it, so last_cursor is the
// one the previous run stored and not an older copy.
IResult<SyncOutcome> run_locked(storage::Pool& pool, const Registry& registry, std::string_view integration_id,
                                std::string_view company_id, std::string_view trigger, const core::Clock& clock) {
  auto found = TRY(fetch_integration(pool, integration_id, company_id));
  if (!found) return ifail(IntegrationError::not_found(std::string(integration_id)));
  const Integration& integration = *found;
  if (!integration.enabled) return ifail(IntegrationError::config("integration disabled"));
  const ProviderHandle provider = TRY(registry.require(integration.provider));
  const core::Json credentials = TRY(load_credentials(pool, integration.id));
  TRY(check_mock_base_url(integration.config));

  // Every check above returns before this point and records nothing. last_sync_at then stays as it
  // was, so a due integration that fails a check is due again on the next pass.
  const std::string started_at = now_text(clock);
  const std::string company(company_id);
  const SyncContext context{pool,        integration.id,           company, integration.config,
                            credentials, integration.last_cursor, integration.sandbox};
  // Kept in a variable and not unwrapped with TRY, because a failed call must still be recorded
  // below.
  IResult<SyncOutcome> result = provider->sync(context);

  RunRecord record;
  if (result) {
    // Zero events is a success too, stored as "no_changes", and its new cursor is kept just the
    // same.
    record.status = result->events_processed > 0 ? "ok" : "no_changes";
    record.cursor = result->new_cursor;
    record.events = static_cast<std::int64_t>(result->events_processed);
  } else {
    core::log::error("integrations: sync {} ({}) failed: {}", integration.id, integration.provider,
                     result.error().display());
    record.status = "error";
    record.error_key = std::string(error_key(result.error()));
  }
  // Recorded before the auto-confirm, so the run's status and event count describe the provider
  // call alone. The number of drafts booked goes only to the log.
  record_run(pool, integration, company_id, trigger, started_at, record, clock);

  if (result) {
    const std::int64_t booked = auto_confirm_drafts(pool, integration.id, company_id);
    if (booked > 0) core::log::info("integrations: auto-confirmed {} drafts for integration {}", booked, integration.id);
  }
  return result;
}

}  // namespace

IResult<SyncOutcome> run_sync(storage::Pool& pool, const Registry& registry, std::string_view integration_id,
                              std::string_view company_id, std::string_view trigger, const core::Clock& clock,
                              RunOverlap overlap) {
  // Declared before the lock, so the lock is released first and the mutex still exists at that
  // moment.
  auto mutex = run_locks().of(integration_id);
  std::unique_lock lock(*mutex, std::defer_lock);
  if (overlap == RunOverlap::Skip) {
    // A skipped run comes back as an error, so the scheduled pass counts it under failed although
    // nothing was tried.
    if (!lock.try_lock()) return ifail(IntegrationError::config("sync already running"));
  } else {
    // std::mutex isn't recursive: code called during a sync must not call run_sync for the same
    // integration and wait, or it would block on itself.
    lock.lock();
  }
  return run_locked(pool, registry, integration_id, company_id, trigger, clock);
}

IResult<std::vector<Integration>> list_due(storage::Pool& pool, const core::Timestamp& now) {
  return with_db(pool, [&](storage::Connection& c) -> IResult<std::vector<Integration>> {
    auto row = DB_TRY(c.prepare(fmt::format("SELECT {} FROM integrations WHERE enabled = 1", kIntegrationColumns)));
    std::vector<Integration> decoded;
    while (DB_TRY(row.step())) {
      auto integration = integration_from_row(row);
      if (!integration) {
        // Position 0 is the id, the first name in kIntegrationColumns. It is read from the row
        // because no decoded record exists.
        core::log::warn("integrations: integrations_loop: skipping integration {}: {}", row.text_at(0),
                        integration.error().display());
        continue;
      }
      decoded.push_back(std::move(*integration));
    }
    std::vector<Integration> due;
    for (auto& integration : decoded) {
      if (!integration.last_sync_at) {
        due.push_back(std::move(integration));
        continue;
      }
      auto last = core::Timestamp::parse_rfc3339(*integration.last_sync_at);
      if (!last) {
        due.push_back(std::move(integration));
        continue;
      }
      // A failed run is retried after the integration's own interval, like a good one: a provider
      // back from an outage is read again at once instead of after a growing wait.
      const std::int64_t elapsed_minutes = last->seconds_until(now) / 60;
      if (elapsed_minutes >= integration.sync_interval_minutes) {
        due.push_back(std::move(integration));
      }
    }
    return due;
  });
}

// With no providers registered it returns before touching the database. If the list can't be read,
// the report stays at zero.
PassReport run_scheduled_pass(storage::Pool& pool, const Registry& registry, const core::Clock& clock) {
  PassReport report;
  if (registry.kinds().empty()) return report;
  auto due = list_due(pool, clock.now());
  if (!due) {
    core::log::warn("integrations: integrations_loop: list_due failed: {}", due.error().display());
    return report;
  }
  report.due = due->size();
  if (!due->empty()) core::log::info("integrations: integrations_loop: {} integratie(s) due voor sync", due->size());
  for (const Integration& integration : *due) {
    // Passes only the ids, since run_sync reads the row afresh. An integration disabled or removed
    // since the list was made fails its check there and counts as failed, so synced plus failed
    // adds up to due.
    auto result = run_sync(pool, registry, integration.id, integration.company_id, "scheduled", clock, RunOverlap::Skip);
    if (result) {
      ++report.synced;
    } else {
      ++report.failed;
      core::log::warn("integrations: integrations_loop: sync {} ({}) failed: {}", integration.id, integration.provider,
                      result.error().display());
    }
  }
  return report;
}

}  // namespace integrations
