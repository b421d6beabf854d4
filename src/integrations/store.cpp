/*
 * Reads integrations and their runs from the database and turns them into records or JSON. Queries
 * borrow a connection through with_db, select a fixed column list and pass each row to one shared
 * decoder, so that a row means the same in every lookup. Credentials take a separate path: the
 * encrypted blob is read by itself, decrypted and parsed only when asked for. Database errors
 * become IntegrationError on the way out, except in the audit write, whose result is dropped.
 */
#include "integrations/store.hpp"

#include <fmt/format.h>

#include "integrations/crypto.hpp"

namespace integrations {

namespace {

// 4 MiB (4,194,304), handed to the JSON parser for both the stored config and the decrypted
// credentials.
constexpr std::size_t kStoredJsonBytesMax = 4 * 1024 * 1024;

// Gives a failed column read the error type of this module, so that callers can pass it on with
// TRY. Columns that may be NULL go through optional_text instead.
IResult<std::string> text_column(const storage::Statement& row, std::string_view name) {
  auto text = row.text(name);
  if (!text) return ifail(from_database_error(text.error()));
  return std::move(*text);
}

IResult<std::int64_t> int_column(const storage::Statement& row, std::string_view name) {
  auto value = row.int64(name);
  if (!value) return ifail(from_database_error(value.error()));
  return *value;
}

// The clause becomes part of the SQL text, so pass only fixed text with ?1 placeholders and bind
// the values afterwards, as the callers here do.
std::string select_integrations(std::string_view where) {
  return fmt::format("SELECT {} FROM integrations {}", kIntegrationColumns, where);
}

}  // namespace

std::string now_text(const core::Clock& clock) { return clock.now().to_rfc3339(); }

// Reads by column name, so the order of the SELECT doesn't matter, but each name used here must be
// in kIntegrationColumns. The first column that fails ends the decoding, and no half-filled record
// is returned.
IResult<Integration> integration_from_row(const storage::Statement& row) {
  Integration out;
  const std::string config_text = TRY(text_column(row, "config_json"));
  auto config = core::Json::parse(config_text, kStoredJsonBytesMax);
  if (!config) return ifail(IntegrationError::config("config_json parse: " + config.error()));
  out.config = std::move(*config);
  out.id = TRY(text_column(row, "id"));
  out.company_id = TRY(text_column(row, "company_id"));
  out.provider = TRY(text_column(row, "provider"));
  out.name = TRY(text_column(row, "name"));
  out.created_at = TRY(text_column(row, "created_at"));
  out.updated_at = TRY(text_column(row, "updated_at"));
  // Flags are stored as integers: 0 is false and any other number is true.
  out.enabled = TRY(int_column(row, "enabled")) != 0;
  out.sandbox = TRY(int_column(row, "sandbox")) != 0;
  out.sync_interval_minutes = TRY(int_column(row, "sync_interval_minutes"));
  out.sync_journal_id = row.optional_text("sync_journal_id");
  out.last_sync_at = row.optional_text("last_sync_at");
  out.last_sync_status = row.optional_text("last_sync_status");
  out.last_sync_error = row.optional_text("last_sync_error");
  out.last_cursor = row.optional_text("last_cursor");
  return out;
}

// Both id and company must match. An integration of another company therefore gives the same empty
// optional as an unknown id, and an error is kept for reads that really failed.
IResult<std::optional<Integration>> fetch_integration(storage::Pool& pool, std::string_view id,
                                                      std::string_view company_id) {
  return with_db(pool, [&](storage::Connection& c) -> IResult<std::optional<Integration>> {
    auto row = DB_TRY(c.prepare(select_integrations("WHERE id = ?1 AND company_id = ?2")));
    row.bind_all(id, company_id);
    if (!DB_TRY(row.step())) return std::optional<Integration>{};
    return std::optional<Integration>{TRY(integration_from_row(row))};
  });
}

// Looks at the id alone, so the caller has to compare company_id itself where the company matters.
IResult<std::optional<Integration>> fetch_integration_by_id(storage::Pool& pool, std::string_view id) {
  return with_db(pool, [&](storage::Connection& c) -> IResult<std::optional<Integration>> {
    auto row = DB_TRY(c.prepare(select_integrations("WHERE id = ?1")));
    row.bind_all(id);
    if (!DB_TRY(row.step())) return std::optional<Integration>{};
    return std::optional<Integration>{TRY(integration_from_row(row))};
  });
}

IResult<std::vector<Integration>> list_integrations(storage::Pool& pool, std::string_view company_id) {
  return with_db(pool, [&](storage::Connection& c) -> IResult<std::vector<Integration>> {
    auto row = DB_TRY(c.prepare(select_integrations("WHERE company_id = ?1 ORDER BY provider, name")));
    row.bind_all(company_id);
    // One row that can't be decoded ends the whole list with its error. list_due in sync.cpp
    // chooses the opposite and skips such a row.
    std::vector<Integration> out;
    while (DB_TRY(row.step())) out.push_back(TRY(integration_from_row(row)));
    return out;
  });
}

// Doesn't check the company, so the caller must first have established that the integration
// belongs to it, as run_locked does with fetch_integration. The key is fetched first, so without
// one the row isn't read at all.
IResult<core::Json> load_credentials(storage::Pool& pool, std::string_view id) {
  const core::SealKey key = TRY(master_key_of(pool));
  auto blob = TRY(with_db(pool, [&](storage::Connection& c) -> IResult<std::optional<std::vector<std::uint8_t>>> {
    auto row = DB_TRY(c.prepare("SELECT credentials_encrypted FROM integrations WHERE id = ?1"));
    row.bind_all(id);
    // The empty optional marks a missing row and is turned into NotFound below, once the
    // connection has been given back. Decryption also runs without holding a connection.
    if (!DB_TRY(row.step())) return std::optional<std::vector<std::uint8_t>>{};
    return std::optional<std::vector<std::uint8_t>>{DB_TRY(row.blob("credentials_encrypted"))};
  }));
  if (!blob) return ifail(IntegrationError::not_found(std::string(id)));
  std::string clear = TRY(decrypt_secret(key, *blob));
  auto parsed = core::Json::parse(clear, kStoredJsonBytesMax);
  // Wiped before the parse result is checked, so the clear text buffer is erased on the failure
  // path too.
  core::wipe(clear);
  // The parser's message names a position, never the text itself.
  if (!parsed) return ifail(IntegrationError::crypto("credentials JSON parse: " + parsed.error()));
  return std::move(*parsed);
}

// Credentials can't end up here because Integration has no member for them. config goes out
// exactly as stored.
core::Json serialize_integration(const Integration& i) {
  return core::Json::object({{"id", i.id},
                             {"company_id", i.company_id},
                             {"provider", i.provider},
                             {"name", i.name},
                             {"enabled", i.enabled},
                             {"sandbox", i.sandbox},
                             {"config", i.config},
                             {"sync_journal_id", i.sync_journal_id},
                             {"sync_interval_minutes", i.sync_interval_minutes},
                             {"last_sync_at", i.last_sync_at},
                             {"last_sync_status", i.last_sync_status},
                             {"last_sync_error", i.last_sync_error},
                             {"last_cursor", i.last_cursor},
                             {"created_at", i.created_at},
                             {"updated_at", i.updated_at}});
}

// An id without runs, known or not, gives an empty array and no error. The company isn't checked
// here.
IResult<core::Json> list_runs(storage::Pool& pool, std::string_view integration_id) {
  return with_db(pool, [&](storage::Connection& c) -> IResult<core::Json> {
    // The numbers in text_at and int64_at below are positions in this column list: 0 is id, 4 is
    // events_processed, 6 is trigger. Reordering the columns means renumbering them. started_at
    // sorts as text, which follows time as long as every row uses the same UTC form.
    auto row = DB_TRY(c.prepare(
        "SELECT id, started_at, finished_at, status, events_processed, error, trigger FROM integration_runs "
        "WHERE integration_id = ?1 ORDER BY started_at DESC LIMIT 50"));
    row.bind_all(integration_id);
    core::Json items = core::Json::array();
    while (DB_TRY(row.step())) {
      items.push(core::Json::object({{"id", row.text_at(0)},
                                     {"started_at", row.text_at(1)},
                                     {"finished_at", row.optional_text("finished_at")},
                                     {"status", row.text_at(3)},
                                     {"events_processed", row.int64_at(4)},
                                     {"error", row.optional_text("error")},
                                     {"trigger", row.text_at(6)}}));
    }
    return items;
  });
}

void audit_integration(storage::Pool& pool, std::string_view company_id, std::string_view operation,
                       std::string_view entity_id, std::optional<std::string> details) {
  // An operation of "update" is stored as "integration.update". The write's result is discarded,
  // so a failed audit row doesn't undo or fail the action it describes.
  const std::string action = fmt::format("integration.{}", operation);
  (void)pool.write([&](storage::Connection& c) {
    return c.execute("INSERT INTO audit_log (company_id, action, entity_type, entity_id, details) VALUES "
                     "(?1, ?2, 'integration', ?3, ?4)",
                     company_id, action, entity_id, details);
  });
}

}  // namespace integrations
