// The audit trail: business events that handlers record with write_audit_log, one row per
// successful state-changing request (the audit layer), and the routes that list and export it.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/app_state.hpp"
#include "http/layers.hpp"
#include "http/router.hpp"

namespace http {

// Caps of a row's entity id and details, in bytes: a row notes what happened and is no store for
// what a client sent, so a longer value is cut, at the end of the last whole character that fits.
inline constexpr std::size_t kAuditEntityIdBytesMax = 256;
inline constexpr std::size_t kAuditDetailsBytesMax = 4096;

// One business event. The row names no user; a failure is logged and does not reach the caller.
void write_audit_log(storage::Pool& pool, std::string_view company_id, std::string_view action,
                     std::string_view entity_type, std::string_view entity_id,
                     std::optional<std::string_view> details);
// The same row for an event that changed nothing (a refused login): it gathers with other rows
// and rides along with a later commit, so the reply never waits for a disk sync of its own; a
// crash in that moment may lose it.
void write_audit_log_later(storage::Pool& pool, std::string_view company_id, std::string_view action,
                           std::string_view entity_type, std::string_view entity_id,
                           std::optional<std::string_view> details);
// The same row written on the caller's connection, inside the caller's write: it commits (and
// costs its disk sync) together with the change it records.
void write_audit_log(storage::Connection& connection, std::string_view company_id, std::string_view action,
                     std::string_view entity_type, std::string_view entity_id,
                     std::optional<std::string_view> details);
// The row of a refusal of a held key (RateLimiter::refusal): the first refusal of the window
// writes it, later ones rewrite its details with their number ("rate limited, refusals=40"), so
// that a flood of refusals costs one row per key and window. At most one write of the row waits
// at any time, and it writes the number as it stands when it runs; written as
// write_audit_log_later writes.
void write_refusal_audit_log(storage::Pool& pool, const std::shared_ptr<RefusalWindow>& window,
                             std::string_view company_id, std::string_view action, std::string_view entity_type,
                             std::string_view entity_id, std::string_view details);

// The values of one request's audit row.
struct RequestAudit {
  std::string company_id;
  std::string user_id;
  std::string action;
  std::string entity_type;
  std::string entity_id;
  std::string details;
};

// Hands the rows of the audit layer to the database writer as writes that need no answer: a
// reply never waits for its audit row, and under load the rows ride along in the commits of the
// requests' own writes instead of costing a disk sync each. Nothing is dropped: when the writer's
// queue is full the row is written on the caller's thread. close() writes what is queued.
class AuditWriter {
 public:
  explicit AuditWriter(std::shared_ptr<storage::Pool> pool);
  ~AuditWriter();
  AuditWriter(const AuditWriter&) = delete;
  AuditWriter& operator=(const AuditWriter&) = delete;

  void submit(RequestAudit row);
  // Returns once every row submitted before the call is written.
  void flush();
  void close();
  storage::Pool& pool() const { return *pool_; }

 private:
  std::shared_ptr<storage::Pool> pool_;
};

// The values the audit layer takes from a request: the third and fourth path segments, and
// "METHOD /path?" with the first 120 characters of the raw query.
std::string audit_entity_type(std::string_view path);
std::string audit_entity_id(std::string_view path);
std::string audit_details(const Request& request);

// The innermost layer: one row for a POST, PUT, PATCH or DELETE under /api/v1/ (outside
// /api/v1/audit and /api/v1/auth) that changed data or answered 2xx. The request's first write
// that commits a change carries the row in its own transaction; a 2xx reply that wrote nothing
// hands the row to the writer to gather with others.
Layer audit_layer(std::shared_ptr<AuditWriter> writer);

// Most rows one export may hold; a larger log is refused rather than cut short.
inline constexpr std::int64_t kAuditExportRowsMax = 1'000'000;
// Largest page of the list.
inline constexpr std::uint32_t kAuditPageSizeMax = 1000;

// GET / (the paged list) and GET /export (CSV), to be nested at /api/v1/audit.
Router audit_router(std::shared_ptr<const AppState> state);

}  // namespace http
