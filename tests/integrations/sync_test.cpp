// Test, sync and run history against the loopback fake, and the scheduled pass with an injected
// clock.
#include <thread>

#include "core/log.hpp"
#include "integrations/fixture.hpp"
#include "integrations/sync.hpp"

namespace integrations_test {
namespace {

// Drives integrations from the API, and in the last test from the scheduler, against a fake
// service, then compares what each path leaves behind: the answer, the run history, the
// integration's own row and the audit log. A test usually creates an integration, scripts the
// fake's answer, triggers the work and reads the state back. The fake keeps the requests it
// received, and their number shows whether a call was retried or never left the server. Times are
// set by SQL and a manual clock, so due moments are exact to the second.
class Sync : public IntegrationsApi {};

TEST_F(Sync, ASyncStoresItemsRecordsAManualRunAndSendsTheStoredKey) {
  const std::string id = create_integration("Shop");
  script_items(Json::array({item("tr_1", "10.00", "low"), item("tr_2", "5.50", "low")}), "cursor-2");
  std::vector<std::string> logged;
  // The listener holds a reference to the local vector. It is removed right after the sync and
  // before the first ASSERT, which could leave the function with the listener still installed.
  core::log::set_listener([&](core::log::Level, std::string_view line) { logged.emplace_back(line); });
  auto synced = post("/api/v1/integrations/sync?company_id=acme&id=" + id);
  core::log::set_listener(nullptr);
  ASSERT_EQ(synced.status, 200) << synced.body;
  EXPECT_EQ(synced.body, R"({"events_processed":2,"events_skipped":0,"new_cursor":"cursor-2","note":null})");
  const auto received = fake.received();
  // One request although the answer named a next cursor: a run fetches one page and leaves the
  // rest to the following run.
  ASSERT_EQ(received.size(), 1U);
  EXPECT_EQ(received[0].target, "/v2/items");
  EXPECT_NE(received[0].head.find("User-Agent: Quorvane/0.95.17"), std::string::npos) << received[0].head;
  EXPECT_NE(received[0].head.find("Authorization: Bearer live_secret_123"), std::string::npos);
  // The key has to reach the service in the header above but must not show up in any line logged
  // during the sync.
  for (const auto& line : logged) EXPECT_EQ(line.find("live_secret_123"), std::string::npos) << line;

  auto runs = client.get("/api/v1/integrations/runs?company_id=acme&id=" + id);
  ASSERT_EQ(runs.json()["items"].size(), 1U);
  const Json run = runs.json()["items"][0];
  EXPECT_EQ(run["trigger"], Json("manual"));
  EXPECT_EQ(run["status"], Json("ok"));
  EXPECT_EQ(run["events_processed"], Json(2));
  EXPECT_TRUE(run["error"].is_null());
  const Json row = client.get("/api/v1/integrations/get?company_id=acme&id=" + id).json();
  EXPECT_EQ(row["last_sync_status"], Json("ok"));
  EXPECT_EQ(row["last_cursor"], Json("cursor-2"));

  // The next run resumes from the cursor; items already stored are skipped, nothing is re-stored.
  script_items(Json::array({item("tr_2", "5.50", "low")}));
  auto again = post("/api/v1/integrations/sync?company_id=acme&id=" + id);
  EXPECT_EQ(again.body, R"({"events_processed":0,"events_skipped":1,"new_cursor":null,"note":null})");
  // The fake still holds the request of the first sync, so the newest one is at the back.
  EXPECT_EQ(fake.received().back().target, "/v2/items?from=cursor-2");
  // This answer had no next cursor, hence the null above. A null must not erase the stored cursor,
  // or the following run would start from the beginning.
  EXPECT_EQ(client.get("/api/v1/integrations/get?company_id=acme&id=" + id).json()["last_cursor"], Json("cursor-2"));
  // Three items were delivered in two runs, but tr_2 came twice, so two rows remain.
  EXPECT_EQ(count("SELECT COUNT(*) FROM integration_events"), 2);
  // Audit rows are flushed before counting, otherwise the zero could hold merely because a row was
  // still on its way.
  server.flush_audit();
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE action = 'integration.sync'"), 0);  // manual runs write none
}

TEST_F(Sync, ASlowServiceIsANetworkErrorAndTheRunHoldsTheKeyOnly) {
  // The client gives up after 300 ms while the fake waits 2000 ms, a gap wide enough for a slow
  // machine.
  const std::string id = create_integration("Shop", Json::object({{"timeout_ms", 300}}));
  fake.script("/v2/items", {200, {}, "{}", std::chrono::milliseconds(2000)});
  auto synced = post("/api/v1/integrations/sync?company_id=acme&id=" + id);
  EXPECT_EQ(synced.status, 400);
  EXPECT_EQ(error_key(synced), "error.integrations.network");
  // The caller gets the error key and not the transport's own wording; the run and the integration
  // row below hold the same key.
  EXPECT_EQ(synced.body.find("Timeout"), std::string::npos);
  const Json run = client.get("/api/v1/integrations/runs?company_id=acme&id=" + id).json()["items"][0];
  EXPECT_EQ(run["status"], Json("error"));
  EXPECT_EQ(run["error"], Json("error.integrations.network"));
  EXPECT_EQ(run["events_processed"], Json(0));
  EXPECT_EQ(client.get("/api/v1/integrations/get?company_id=acme&id=" + id).json()["last_sync_error"],
            Json("error.integrations.network"));
  EXPECT_EQ(fake.received().size(), 1U);  // a time-out is not retried
}

TEST_F(Sync, GetsAreRetriedTwiceOnServerErrors) {
  const std::string id = create_integration("Shop");
  // Retry-After: 0 asks for no pause, which keeps the test quick. The first attempt and two
  // retries make the three requests expected below, and the last 503 then surfaces as a provider
  // error.
  fake.script("/v2/items", {503, {"Retry-After: 0"}, "busy", {}});
  auto synced = post("/api/v1/integrations/sync?company_id=acme&id=" + id);
  EXPECT_EQ(error_key(synced), "error.integrations.provider");
  EXPECT_EQ(fake.received().size(), 3U);
}

TEST_F(Sync, TestAnswersOkOrTheProvidersRefusalAndRecordsNoRun) {
  const std::string id = create_integration("Shop");
  fake.script("/v2/me", {200, {}, "{}", {}});
  auto ok = post("/api/v1/integrations/test?company_id=acme&id=" + id);
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.body, R"({"status":"ok"})");
  // Scripting the same path again replaces the earlier answer, so the second test meets the 401.
  fake.script("/v2/me", {401, {}, "{}", {}});
  EXPECT_EQ(error_key(post("/api/v1/integrations/test?company_id=acme&id=" + id)), "error.integrations.invalid_credentials");
  EXPECT_EQ(count("SELECT COUNT(*) FROM integration_runs"), 0);
  server.flush_audit();
  // The filter on 'ok' counts the first test only; the refused one must not be recorded as a
  // success.
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE action = 'integration.test' AND details = 'ok'"), 1);
}

TEST_F(Sync, RefusalsBeforeTheProviderWriteNothing) {
  const std::string id = create_integration("Shop");
  // A disabled integration is refused with a config error although its credentials and provider
  // are in order.
  post("/api/v1/integrations/update?company_id=acme&id=" + id, Json::object({{"enabled", false}}));
  EXPECT_EQ(error_key(post("/api/v1/integrations/sync?company_id=acme&id=" + id)), "error.integrations.config");
  EXPECT_EQ(error_key(post("/api/v1/integrations/sync?company_id=acme&id=nope")), "error.integrations.not_found");
  EXPECT_EQ(error_key(client.get("/api/v1/integrations/runs?company_id=acme&id=nope")),
            "error.integrations.not_found");
  // A provider refuses missing credentials before any request.
  auto stripe = post("/api/v1/integrations?company_id=acme",
                     Json::object({{"provider", "stripe"}, {"name", "S"}, {"credentials", Json::object()}}));
  const std::string stripe_id = *stripe.json()["id"].as_string();
  EXPECT_EQ(error_key(post("/api/v1/integrations/test?company_id=acme&id=" + stripe_id)),
            "error.integrations.invalid_credentials");
  // One byte is too short to hold even the 12-byte nonce, so the blob can't be opened and the sync
  // ends before the provider is called.
  exec("UPDATE integrations SET credentials_encrypted = X'00' WHERE id = '" + stripe_id + "'");
  EXPECT_EQ(error_key(post("/api/v1/integrations/sync?company_id=acme&id=" + stripe_id)), "error.integrations.crypto");
  // A failure inside the provider leaves an error run, as the slow-service test shows; these
  // refusals come earlier and leave no run at all.
  EXPECT_EQ(count("SELECT COUNT(*) FROM integration_runs"), 0);
  EXPECT_EQ(fake.received().size(), 0U);
}

TEST_F(Sync, TheScheduledPassSyncsWhatIsDueAndOneFailureStopsNothing) {
  const std::string due = create_integration("Due");
  const std::string waiting = create_integration("Waiting");
  const std::string broken = create_integration("Broken");
  const std::string failing = create_integration("Failing");
  // Nothing is expected to listen on port 1 of the loopback address, so the connection is refused
  // at once and gives a network error without a wait.
  exec("UPDATE integrations SET config_json = '{\"mock_base_url\":\"http://127.0.0.1:1\"}' WHERE id = '" + failing + "'");
  exec("UPDATE integrations SET last_sync_at = '2024-06-01T14:45:00+00:00' WHERE id IN ('" + due + "', '" + waiting + "')");
  // Overrides the time just set for both. With an interval of 15 minutes, Due falls due at
  // 15:00:00 and Waiting one second later, at 15:00:01.
  exec("UPDATE integrations SET last_sync_at = '2024-06-01T14:45:01+00:00' WHERE id = '" + waiting + "'");
  // This row was never synced, so it would be due at once if its config could be parsed. Listing
  // must leave it out without failing for the others.
  exec("UPDATE integrations SET config_json = 'not json' WHERE id = '" + broken + "'");
  script_items(Json::array({item("tr_1", "1.00", "low")}));

  core::ManualClock clock(core::Timestamp::parse_rfc3339("2024-06-01T14:59:59+00:00").value());
  auto early = integrations::list_due(server.pool(), core::Timestamp::parse_rfc3339("2024-06-01T14:59:00+00:00").value());
  ASSERT_TRUE(early.has_value());
  ASSERT_EQ(early->size(), 1U);  // the failing one, never synced; the broken row skipped
  EXPECT_EQ((*early)[0].id, failing);
  auto at_three = integrations::list_due(server.pool(), core::Timestamp::parse_rfc3339("2024-06-01T15:00:00+00:00").value());
  // The limit is inclusive: 14:45:00 plus 15 minutes is due at exactly 15:00:00. Due joins the
  // failing one, and Waiting is still a second short.
  ASSERT_EQ(at_three->size(), 2U);

  // list_due is given its moment directly, but the pass reads the clock, so the clock must be
  // moved before the pass runs.
  clock.set(core::Timestamp::parse_rfc3339("2024-06-01T15:00:00+00:00").value());
  const auto report = integrations::run_scheduled_pass(server.pool(), *integrations::installed_registry(), clock);
  EXPECT_EQ(report.due, 2U);
  EXPECT_EQ(report.synced, 1U);
  // The failure is counted in the report and doesn't end the pass, so the two outcomes add up to
  // the two that were due.
  EXPECT_EQ(report.failed, 1U);
  EXPECT_EQ(count("SELECT COUNT(*) FROM integration_runs WHERE trigger = 'scheduled' AND integration_id = '" + due + "'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM integration_runs WHERE status = 'error' AND integration_id = '" + failing + "'"), 1);
  // A scheduled run writes an audit row with its outcome, unlike a manual one. The single event is
  // tr_1.
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE action = 'integration.sync' AND details = 'outcome=ok, events=1'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE action = 'integration.sync' AND "
                  "details = 'outcome=error, events=0, error=error.integrations.network'"),
            1);

  // The failing one waits its own interval of 15 minutes, as a good run does, and no longer.
  auto later = [&](const char* at) {
    auto list = integrations::list_due(server.pool(), core::Timestamp::parse_rfc3339(at).value());
    bool found = false;
    for (const auto& i : *list) found = found || i.id == failing;
    return found;
  };
  // The failed run at 15:00:00 also counts as the last sync, so 15 minutes later is 15:15:00 and
  // one second earlier is too soon.
  EXPECT_FALSE(later("2024-06-01T15:14:59+00:00"));
  EXPECT_TRUE(later("2024-06-01T15:15:00+00:00"));
  // A second failure in a row changes nothing.
  clock.set(core::Timestamp::parse_rfc3339("2024-06-01T15:15:00+00:00").value());
  // Runs at the exact moment the failing one is due again. A second error run is added, and the
  // next turn is 15:30:00, so repeated failures don't lengthen the wait.
  integrations::run_scheduled_pass(server.pool(), *integrations::installed_registry(), clock);
  EXPECT_EQ(count("SELECT COUNT(*) FROM integration_runs WHERE status = 'error' AND integration_id = '" + failing + "'"), 2);
  EXPECT_FALSE(later("2024-06-01T15:29:59+00:00"));
  EXPECT_TRUE(later("2024-06-01T15:30:00+00:00"));
}

}  // namespace
}  // namespace integrations_test
