// List, create, read, update and delete of configured integrations, the catalog and the provider
// list, test, sync, run history and payout matching.
#include <fmt/format.h>


#include "core/text.hpp"
#include "core/uuid.hpp"
#include "decode/query_records.hpp"
#include "http/admit.hpp"
#include "http/company.hpp"
#include "integrations/catalog.hpp"
#include "integrations/crypto.hpp"
#include "integrations/handlers.hpp"
#include "integrations/http_client.hpp"
#include "integrations/provider_services.hpp"
#include "integrations/requests.hpp"
#include "integrations/store.hpp"
#include "integrations/sync.hpp"
#include "storage/named_records.hpp"

namespace integrations {

namespace {

using core::Json;
using core::Result;
using http::AppState;
using http::Request;
using http::Response;

constexpr std::int64_t kIntervalMinutesMin = 5;

// Used by creation only: 5 passes, 4 is refused.
IResult<void> check_interval(std::int64_t minutes) {
  if (minutes < kIntervalMinutesMin) return ifail(IntegrationError::config("sync_interval_minutes < 5"));
  return {};
}

// Turns the credentials into the encrypted blob that the table stores. The key is fetched first,
// so a missing key ends the call before any clear text is written out.
IResult<std::vector<std::uint8_t>> seal_credentials(const storage::Pool& pool, const Json& credentials) {
  const core::SealKey key = TRY(master_key_of(pool));
  std::string clear = credentials.dump();
  auto blob = encrypt_secret(key, clear);
  // The encryption result is held in blob and returned afterwards, so the clear text is wiped
  // whether encryption worked or failed.
  core::wipe(clear);
  return blob;
}

// Loads a row again after a write, so that the answer shows what was stored. The flag sets the
// meaning of a missing row: right after an insert it is a storage failure, after an update it is
// an ordinary not_found. The lookup goes by id alone, so callers must have settled the company
// beforehand.
IResult<Integration> read_back(storage::Pool& pool, const std::string& id, bool missing_is_not_found) {
  auto row = TRY(fetch_integration_by_id(pool, id));
  if (!row) {
    if (missing_is_not_found) return ifail(IntegrationError::not_found(id));
    return ifail(IntegrationError::storage("created row vanished"));
  }
  return std::move(*row);
}

// Looks the row up under both id and company and turns an empty result into not_found. Handlers
// call it before helpers that take only an integration id.
IResult<Integration> require_integration(storage::Pool& pool, const std::string& id, const std::string& company) {
  auto found = TRY(fetch_integration(pool, id, company));
  if (!found) return ifail(IntegrationError::not_found(id));
  return std::move(*found);
}

// Validates, seals the credentials, inserts, reads back and audits, in that order. The checks on
// provider, interval and config all come before the key is fetched or the database is written, so
// a refused request leaves no row behind.
IResult<Json> create(const AppState& state, const CreatePayload& body, const std::string& company) {
  auto entry = find_catalog_entry(body.provider);
  if (!entry) return ifail(IntegrationError::unknown_provider(body.provider));
  if (entry->status == CatalogStatus::ComingSoon) {
    return ifail(IntegrationError::config("provider not yet available (status=coming_soon)"));
  }
  // Being in the catalog is not enough; the kind must also be in the registry, or the row would
  // have no provider to serve it.
  TRY(installed_registry()->require(body.provider));
  TRY(check_interval(body.sync_interval_minutes));
  // A missing config is stored as an empty object, so later readers find an object and not null.
  const Json config = body.config.value_or(Json::object());
  TRY(check_mock_base_url(config));
  auto id = core::new_uuid_v4();
  if (!id) return ifail(IntegrationError::storage(id.error().display()));
  const std::string now = now_text(core::default_clock());
  const auto blob = TRY(seal_credentials(*state.pool, body.credentials));
  const std::string config_text = config.dump();
  auto inserted = state.pool->write([&](storage::Connection& c) -> Result<void> {
    // The journal is checked on the same connection as the insert and ahead of it; a failure here
    // leaves the callback before anything is inserted.
    TRY(storage::require_named(c, storage::Named::Journal, company, body.sync_journal_id));
    auto statement = TRY(c.prepare(
        "INSERT INTO integrations (id, company_id, provider, name, enabled, sandbox, credentials_encrypted, "
        "config_json, sync_journal_id, sync_interval_minutes, created_at, updated_at) VALUES "
        "(?1, ?2, ?3, ?4, 1, ?5, ?6, ?7, ?8, ?9, ?10, ?10)"));
    // bind_all fills parameters 1 to 5 in order, the blob takes 6 and the rest are numbered by
    // hand. The enabled column is a literal 1 in the SQL and has no parameter, so a new
    // integration starts enabled. A new column means renumbering these calls together with the
    // SQL.
    statement.bind_all(*id, company, body.provider, body.name, body.sandbox ? 1 : 0);
    statement.bind_blob(6, blob);
    // Parameter 10 appears twice in the statement, so created_at and updated_at start out equal.
    statement.bind(7, config_text).bind(8, body.sync_journal_id).bind(9, body.sync_interval_minutes).bind(10, now);
    TRY(statement.run());
    return {};
  });
  if (!inserted) return ifail(from_database_error(inserted.error()));
  // Passes false because the row was inserted just above, so its absence cannot be the client's
  // mistake.
  const Integration row = TRY(read_back(*state.pool, *id, false));
  // The audit detail names the provider and the name only, keeping credentials and config out of
  // the log.
  audit_integration(*state.pool, company, "create", row.id, fmt::format("provider={}, name={}", row.provider, row.name));
  return serialize_integration(row);
}

// A partial update: each field left out of the body keeps its stored value, and the merged set is
// then written back. If only a name is sent, for example, the interval and config are rewritten as
// they were. Credentials are the exception, as they are left out of the statement altogether when
// not given.
IResult<Json> update(const AppState& state, const IntegrationUpdate& body, const std::string& id,
                     const std::string& company) {
  const Integration current = TRY(require_integration(*state.pool, id, company));
  const std::string name = body.name.value_or(current.name);
  const bool enabled = body.enabled.value_or(current.enabled);
  const bool sandbox = body.sandbox.value_or(current.sandbox);
  const Json config = body.config ? *body.config : current.config;
  // An id left out of the body keeps the stored journal.
  const std::optional<std::string> journal = body.sync_journal_id ? body.sync_journal_id : current.sync_journal_id;
  const std::int64_t interval = body.sync_interval_minutes.value_or(current.sync_interval_minutes);
  // Unlike creation, an update takes any interval, zero and negatives included: the scheduler
  // decides from it when the integration is due.
  TRY(check_mock_base_url(config));
  const std::string now = now_text(core::default_clock());
  const std::string config_text = config.dump();
  std::optional<std::vector<std::uint8_t>> blob;
  // A JSON null counts as no credentials sent, so blob stays empty and the stored secret is kept
  // rather than replaced by an encrypted null.
  if (body.credentials && !body.credentials->is_null()) blob = TRY(seal_credentials(*state.pool, *body.credentials));
  auto written = state.pool->write([&](storage::Connection& c) -> Result<void> {
    // Receives the journal from the body and not the merged one, so a journal kept from the stored
    // row is not checked again.
    TRY(storage::require_named(c, storage::Named::Journal, company, body.sync_journal_id));
    if (!blob) {
      // This form leaves credentials_encrypted untouched. The company in the WHERE clause keeps
      // the write inside the company whose row was read above.
      TRY(c.execute("UPDATE integrations SET name=?1, enabled=?2, sandbox=?3, config_json=?4, sync_journal_id=?5, "
                    "sync_interval_minutes=?6, updated_at=?7 WHERE id=?8 AND company_id=?9",
                    name, enabled ? 1 : 0, sandbox ? 1 : 0, config_text, journal, interval, now, id, company));
      return {};
    }
    auto statement = TRY(c.prepare(
        "UPDATE integrations SET name=?1, enabled=?2, sandbox=?3, credentials_encrypted=?4, config_json=?5, "
        "sync_journal_id=?6, sync_interval_minutes=?7, updated_at=?8 WHERE id=?9 AND company_id=?10"));
    // The blob sits at 4, so every later parameter is one higher than in the statement without
    // credentials: config is 5 here and 4 there. Both statements must be changed together.
    statement.bind_all(name, enabled ? 1 : 0, sandbox ? 1 : 0);
    statement.bind_blob(4, *blob);
    statement.bind(5, config_text).bind(6, journal).bind(7, interval).bind(8, now).bind(9, id).bind(10, company);
    TRY(statement.run());
    return {};
  });
  if (!written) return ifail(from_database_error(written.error()));
  // The number of updated rows is not looked at above, so a row deleted since it was first read
  // shows up here as not_found, before an audit entry is written.
  const Integration row = TRY(read_back(*state.pool, id, true));
  audit_integration(*state.pool, company, "update", id, std::nullopt);
  return serialize_integration(row);
}

// Runs a live check against the provider with the stored settings and blocks until it answers.
// Only a successful test is audited, because each failure returns earlier.
IResult<Json> test(const AppState& state, const std::string& id, const std::string& company) {
  const Integration integration = TRY(require_integration(*state.pool, id, company));
  auto provider = installed_registry()->get(integration.provider);
  if (!provider) return ifail(IntegrationError::unknown_provider(integration.provider));
  const Json credentials = TRY(load_credentials(*state.pool, integration.id));
  // Checked again although saving checked it too: the test switch may have been on when the config
  // was stored and be off now.
  TRY(check_mock_base_url(integration.config));
  // The context only borrows, so integration and credentials must remain named locals until
  // test_connection returns.
  const SyncContext context{*state.pool,  integration.id,           company, integration.config,
                            credentials, integration.last_cursor, integration.sandbox};
  TRY(provider->test_connection(context));
  audit_integration(*state.pool, company, "test", integration.id, "ok");
  return Json::object({{"status", "ok"}});
}

}  // namespace

// The query is decoded only to reject a malformed one; the company comes from target_company.
Result<Response> get_integrations(const AppState& state, Request& request) {
  auto query = decode::decode_query<decode::CompanyQuery>(request.query);
  // A decoding failure is returned as a finished response, while later failures travel as errors
  // through TRY. The other handlers with a query do the same.
  if (!query) return http::rejection_response(query.error());
  const std::string company = http::target_company(request);
  const auto rows = TRY(as_api(list_integrations(*state.pool, company)));
  Json items = Json::array();
  for (const auto& row : rows) items.push(serialize_integration(row));
  return Response::json(Json::object({{"items", std::move(items)}}));
}

Result<Response> post_integration(const AppState& state, Request& request) {
  auto query = decode::decode_query<decode::CompanyQuery>(request.query);
  if (!query) return http::rejection_response(query.error());
  auto body = decode::decode_body<CreatePayload>(request.header("content-type"), request.body);
  if (!body) return http::rejection_response(body.error());
  // The body's company over the query's: the company written is the one checked. A company sent
  // blank is company "default", as the company check reads a blank one, whatever the query names.
  std::optional<std::string_view> named = body->company_id;
  // A body without a company leaves `named` empty and the choice to admit. A body company of
  // spaces becomes "default" even if the query names another.
  if (named && core::trim_unicode(*named).empty()) named = "default";
  // The admitted company, not the raw text of the body, is what goes into the new row.
  const std::string company = TRY(http::admit(state, request, named));
  return Response::json(TRY(as_api(create(state, *body, company))));
}

Result<Response> get_integration(const AppState& state, Request& request) {
  auto query = decode::decode_query<decode::RequiredTextIdQuery>(request.query);
  if (!query) return http::rejection_response(query.error());
  const std::string company = http::target_company(request);
  const Integration row = TRY(as_api(require_integration(*state.pool, query->id, company)));
  return Response::json(serialize_integration(row));
}

// Both query and body are decoded before the database is touched, so a malformed body is rejected
// even when the id does not exist.
Result<Response> post_integration_update(const AppState& state, Request& request) {
  auto query = decode::decode_query<decode::RequiredTextIdQuery>(request.query);
  if (!query) return http::rejection_response(query.error());
  auto body = decode::decode_body<IntegrationUpdate>(request.header("content-type"), request.body);
  if (!body) return http::rejection_response(body.error());
  const std::string company = http::target_company(request);
  return Response::json(TRY(as_api(update(state, *body, query->id, company))));
}

// Deletes in one statement without reading the row first, and tells the outcome from the number of
// rows removed.
Result<Response> post_integration_delete(const AppState& state, Request& request) {
  auto query = decode::decode_query<decode::RequiredTextIdQuery>(request.query);
  if (!query) return http::rejection_response(query.error());
  const std::string company = http::target_company(request);
  auto deleted = state.pool->write([&](storage::Connection& c) {
    return c.execute("DELETE FROM integrations WHERE id=?1 AND company_id=?2", query->id, company);
  });
  if (!deleted) return core::fail(integration_error_to_api_error(from_database_error(deleted.error())));
  // Zero rows means that the id is unknown or belongs to another company; the client gets the same
  // not_found for both. Returning here also keeps deletions that did not happen out of the audit.
  if (*deleted == 0) return core::fail(integration_error_to_api_error(IntegrationError::not_found(query->id)));
  audit_integration(*state.pool, company, "delete", query->id, std::nullopt);
  return Response::json(Json::object({{"deleted", true}}));
}

// Uses neither state nor request, so the answer is the same for every company.
Result<Response> get_integration_catalog(const AppState&, Request&) {
  // A kind counts as registered only once its provider is built: a stand-in that refuses every
  // test and sync must not be offered as usable.
  const auto& registry = installed_registry();
  Json items = Json::array();
  for (const auto& entry : integrations_catalog()) {
    Json item = serialize_catalog_entry(entry);
    item.set("in_registry", registry->is_built(entry.kind));
    items.push(std::move(item));
  }
  return Response::json(Json::object({{"items", std::move(items)}}));
}

Result<Response> get_integration_providers(const AppState&, Request&) {
  const auto& registry = installed_registry();
  Json providers = Json::array();
  for (const auto& kind : registry->kinds()) {
    // kinds and get are separate lookups, so an empty handle is allowed for. The fallback has the
    // same form as the provider's default label key.
    auto provider = registry->get(kind);
    providers.push(Json::object(
        {{"kind", kind}, {"label_key", provider ? provider->label_key() : "integrations.provider." + kind}}));
  }
  return Response::json(Json::object({{"providers", std::move(providers)}}));
}

Result<Response> post_integration_test(const AppState& state, Request& request) {
  auto query = decode::decode_query<decode::RequiredTextIdQuery>(request.query);
  if (!query) return http::rejection_response(query.error());
  const std::string company = http::target_company(request);
  return Response::json(TRY(as_api(test(state, query->id, company))));
}

// Runs the sync within the request, so the client waits until the provider has been read. The text
// "manual" is handed to run_sync as the trigger.
Result<Response> post_integration_sync(const AppState& state, Request& request) {
  auto query = decode::decode_query<decode::RequiredTextIdQuery>(request.query);
  if (!query) return http::rejection_response(query.error());
  const std::string company = http::target_company(request);
  const SyncOutcome outcome = TRY(as_api(
      run_sync(*state.pool, *installed_registry(), query->id, company, "manual", core::default_clock())));
  return Response::json(Json::object({{"events_processed", outcome.events_processed},
                                      {"events_skipped", outcome.events_skipped},
                                      {"new_cursor", outcome.new_cursor},
                                      {"note", outcome.note}}));
}

Result<Response> get_integration_runs(const AppState& state, Request& request) {
  auto query = decode::decode_query<decode::RequiredTextIdQuery>(request.query);
  if (!query) return http::rejection_response(query.error());
  const std::string company = http::target_company(request);
  // list_runs takes only the integration id, so this lookup is what ties the history to the
  // company. Without it, an id from another company would show that company's runs.
  const Integration integration = TRY(as_api(require_integration(*state.pool, query->id, company)));
  Json items = TRY(as_api(list_runs(*state.pool, integration.id)));
  return Response::json(Json::object({{"items", std::move(items)}}));
}

// Matches payouts using the settlement settings read from the stored config; the request supplies
// only the id and the company. The answer gives the number that match_mollie_settlements reports.
Result<Response> post_integration_match_payouts(const AppState& state, Request& request) {
  auto query = decode::decode_query<decode::RequiredTextIdQuery>(request.query);
  if (!query) return http::rejection_response(query.error());
  const std::string company = http::target_company(request);
  // Establishes that the integration belongs to the company before matching starts, and supplies
  // the config for it.
  const Integration integration = TRY(as_api(require_integration(*state.pool, query->id, company)));
  const auto config = read_mollie_settlement_config(integration.config);
  const std::int64_t matched = TRY(as_api(match_mollie_settlements(*state.pool, integration.id, company, config)));
  return Response::json(Json::object({{"matched", matched}}));
}

}  // namespace integrations
