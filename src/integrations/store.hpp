// The integrations of a company, their runs, and reading an integration with its decrypted
// credentials. Credentials are never part of `Integration` and never leave the server.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/time.hpp"
#include "integrations/error.hpp"
#include "storage/db.hpp"

namespace integrations {

// A pooled connection for a function that answers IntegrationError; a failed acquire is Storage.
template <class F>
auto with_db(storage::Pool& pool, F&& fn) -> std::invoke_result_t<F, storage::Connection&> {
  auto lease = pool.acquire();
  if (!lease) return std::unexpected(from_database_error(lease.error()));
  return fn(**lease);
}

struct Integration {
  std::string id;
  std::string company_id;
  std::string provider;
  std::string name;
  bool enabled = true;
  bool sandbox = false;
  core::Json config;
  std::optional<std::string> sync_journal_id;
  std::int64_t sync_interval_minutes = 15;
  std::optional<std::string> last_sync_at;
  std::optional<std::string> last_sync_status;
  std::optional<std::string> last_sync_error;
  std::optional<std::string> last_cursor;
  std::string created_at;
  std::string updated_at;
};

// Every column but the credentials, in the order of the record.
inline constexpr std::string_view kIntegrationColumns =
    "id, company_id, provider, name, enabled, sandbox, config_json, sync_journal_id, sync_interval_minutes, "
    "last_sync_at, last_sync_status, last_sync_error, last_cursor, created_at, updated_at";

// Config "config_json parse: …" when the stored configuration is no JSON; Storage for a column
// that cannot be read.
IResult<Integration> integration_from_row(const storage::Statement& row);
IResult<std::optional<Integration>> fetch_integration(storage::Pool& pool, std::string_view id,
                                                      std::string_view company_id);
IResult<std::optional<Integration>> fetch_integration_by_id(storage::Pool& pool, std::string_view id);
// The company's integrations by provider, then name; all or nothing.
IResult<std::vector<Integration>> list_integrations(storage::Pool& pool, std::string_view company_id);
// The decrypted credentials: NotFound, Storage, or Crypto ("credentials JSON parse: …").
IResult<core::Json> load_credentials(storage::Pool& pool, std::string_view id);

core::Json serialize_integration(const Integration& integration);

// At most 50 runs, newest first, in their JSON form.
IResult<core::Json> list_runs(storage::Pool& pool, std::string_view integration_id);

// "audit_log" row of an integration action ("integration.<operation>"); a failure is ignored.
void audit_integration(storage::Pool& pool, std::string_view company_id, std::string_view operation,
                       std::string_view entity_id, std::optional<std::string> details);

// The current time as the framework writes it: RFC 3339 UTC with "+00:00".
std::string now_text(const core::Clock& clock);

}  // namespace integrations
