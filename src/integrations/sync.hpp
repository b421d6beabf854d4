// One sync of one integration (on request or by schedule) and the scheduled pass over all due
// integrations.
//
// Runs of one integration never overlap: a manual sync waits for a running one to end, the
// scheduled pass skips an integration that is being synced. So the provider never fetches the
// same page twice at once and the auto-confirm pass never meets itself.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/time.hpp"
#include "integrations/error.hpp"
#include "integrations/provider.hpp"
#include "integrations/store.hpp"
#include "storage/db.hpp"

namespace integrations {

enum class RunOverlap { Wait, Skip };

// Checks the integration (exists in the company, enabled, provider registered, credentials
// readable, no test address outside the test switch) and returns those errors at once, writing
// nothing. Otherwise calls the provider, records the run on the integration, in integration_runs
// and (trigger exactly "scheduled") in audit_log, runs auto-confirm after a sync that did not fail,
// and returns the provider's own result. The stored error is the error's key, never its text.
// With RunOverlap::Skip and a run of the same integration under way: Config "sync already running".
IResult<SyncOutcome> run_sync(storage::Pool& pool, const Registry& registry, std::string_view integration_id,
                              std::string_view company_id, std::string_view trigger, const core::Clock& clock,
                              RunOverlap overlap = RunOverlap::Wait);

// The enabled integrations due at `now`: never synced, an unreadable last_sync_at, or whole
// minutes elapsed >= the interval, whether the last run failed or not. A row that cannot be decoded is skipped with a WARN; it never holds up the others.
IResult<std::vector<Integration>> list_due(storage::Pool& pool, const core::Timestamp& now);

struct PassReport {
  std::size_t due = 0;
  std::size_t synced = 0;
  std::size_t failed = 0;
};

// One pass of the integrations loop: every due integration synced one after another with the
// trigger "scheduled"; one failure never stops the others.
PassReport run_scheduled_pass(storage::Pool& pool, const Registry& registry, const core::Clock& clock);

}  // namespace integrations
