#include "http/audit.hpp"

#include "core/csv.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "decode/query_records.hpp"
#include "http/admit.hpp"
#include "http/auth.hpp"
#include "http/company.hpp"
#include "http/permissions.hpp"
#include "http/rate_limiter.hpp"
#include "storage/db.hpp"

namespace http {

namespace {

constexpr std::size_t kDetailsQueryCharsMax = 120;
constexpr std::string_view kSystemCompany = "system";

// At most `bytes` bytes of the text, never ending inside a UTF-8 character.
std::string_view capped(std::string_view text, std::size_t bytes) {
  if (text.size() <= bytes) return text;
  std::size_t end = bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

std::optional<std::string_view> capped_details(std::optional<std::string_view> details) {
  if (!details) return std::nullopt;
  return capped(*details, kAuditDetailsBytesMax);
}

std::string refusal_details(std::string_view details, std::int64_t refusals) {
  if (refusals <= 1) return std::string(details);
  return fmt::format("{}, refusals={}", details, refusals);
}

bool audited_path(std::string_view path) {
  return path.starts_with("/api/v1/") && !path_within(path, "/api/v1/audit") && !path_within(path, "/api/v1/auth");
}

bool audited_method(Method method) {
  return method == Method::Post || method == Method::Put || method == Method::Patch || method == Method::Delete;
}

// Pieces of the path after its leading slashes, split at each "/".
std::vector<std::string_view> path_pieces(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return core::split(path, '/');
}

// The user of a request that reached the audit layer without the authentication layer having
// named one (a public path): the session's user as stored, or "unknown".
std::string session_user_or_unknown(storage::Connection& connection, std::string_view session_id) {
  auto user = connection.query_text("SELECT user_id FROM sessions WHERE id = ?1", session_digest(session_id));
  if (!user || !user->has_value()) return "unknown";
  return **user;
}

// The row of a request, worked out when it is written: the company is the one the request worked
// on, which for a route that takes it from the body is known only once the handler admitted it.
// `session_user(session_id)` looks up the user of a session on a public path.
template <class SessionUser>
RequestAudit request_audit(const Request& request, SessionUser&& session_user) {
  RequestAudit row;
  // The company the request worked on: for a route that takes it from the body, the one the
  // body named, never the query's.
  row.company_id = request.caller && !request.caller->company.empty() ? request.caller->company
                                                                        : addressed_company(request);
  if (request.caller && request.caller->is_session()) {
    row.user_id = request.caller->user_id;
  } else if (const auto session_id = session_id_of(request); !request.caller && !session_id.empty()) {
    row.user_id = session_user(session_id);
  } else {
    row.user_id = "api-or-anon";
  }
  row.action = std::string(method_name(request.method));
  row.entity_type = audit_entity_type(request.path);
  row.entity_id = audit_entity_id(request.path);
  row.details = audit_details(request);
  return row;
}

// A request that took its company with it (a purge) is recorded under "system", where the
// purge's own row is and where the row survives; its details name the company. Written inside the
// request's own write, the row sees the company already gone.
core::Result<void> insert_request_audit(storage::Connection& connection, const RequestAudit& row) {
  auto inserted = connection.execute(
      "INSERT INTO audit_log (company_id, user_id, action, entity_type, entity_id, details) "
      "VALUES (COALESCE((SELECT id FROM companies WHERE id = ?1), 'system'), ?2, ?3, ?4, ?5, ?6)",
      row.company_id, row.user_id, row.action, row.entity_type, capped(row.entity_id, kAuditEntityIdBytesMax),
      capped(row.details, kAuditDetailsBytesMax));
  if (!inserted) {
    // A refused row (a company that no longer exists, say) costs only itself.
    core::log::warn("Audit row {} {} {} of company {} not written: {}", row.action, row.entity_type, row.entity_id,
                    row.company_id, inserted.error().display());
    return core::fail(std::move(inserted).error());
  }
  return {};
}

// The row of one request as the storage layer sees it: the request's first write that commits a
// change inserts it in the same transaction. The request is only read, by the write that carries
// the row, while the request's own thread waits for that write.
class RequestRowOf final : public storage::RequestRow {
 public:
  explicit RequestRowOf(const Request& request) : request_(request) {}
  core::Result<void> insert(storage::Connection& connection) override {
    const auto session_user = [&](std::string_view session_id) {
      return session_user_or_unknown(connection, session_id);
    };
    return insert_request_audit(connection, request_audit(request_, session_user));
  }

 private:
  const Request& request_;
};

}  // namespace

void write_audit_log(storage::Pool& pool, std::string_view company_id, std::string_view action,
                     std::string_view entity_type, std::string_view entity_id,
                     std::optional<std::string_view> details) {
  auto written = pool.write([&](storage::Connection& connection) -> core::Result<void> {
    write_audit_log(connection, company_id, action, entity_type, entity_id, details);
    return {};
  });
  if (!written) {
    core::log::warn("Audit row {} {} {} of company {} not written: {}", action, entity_type, entity_id, company_id,
                    written.error().display());
  }
}

void write_audit_log_later(storage::Pool& pool, std::string_view company_id, std::string_view action,
                           std::string_view entity_type, std::string_view entity_id,
                           std::optional<std::string_view> details) {
  pool.write_later([company_id = std::string(company_id), action = std::string(action),
                    entity_type = std::string(entity_type), entity_id = std::string(entity_id),
                    details = details ? std::optional<std::string>(*details) : std::nullopt](
                       storage::Connection& connection) -> core::Result<void> {
    write_audit_log(connection, company_id, action, entity_type, entity_id, details);
    return {};
  });
}

void write_audit_log(storage::Connection& connection, std::string_view company_id, std::string_view action,
                     std::string_view entity_type, std::string_view entity_id,
                     std::optional<std::string_view> details) {
  entity_id = capped(entity_id, kAuditEntityIdBytesMax);
  auto written = connection.execute(
      "INSERT INTO audit_log (company_id, action, entity_type, entity_id, details) VALUES (?1, ?2, ?3, ?4, ?5)",
      company_id, action, entity_type, entity_id, capped_details(details));
  if (!written) {
    core::log::warn("Audit row {} {} {} of company {} not written: {}", action, entity_type, entity_id, company_id,
                    written.error().display());
  }
}

void write_refusal_audit_log(storage::Pool& pool, const std::shared_ptr<RefusalWindow>& window,
                             std::string_view company_id, std::string_view action, std::string_view entity_type,
                             std::string_view entity_id, std::string_view details) {
  {
    std::lock_guard lock(window->mutex);
    // The write that waits will write this refusal's number too.
    if (window->record_queued) return;
    window->record_queued = true;
  }
  pool.write_later([window, company_id = std::string(company_id), action = std::string(action),
                    entity_type = std::string(entity_type),
                    entity_id = std::string(capped(entity_id, kAuditEntityIdBytesMax)),
                    details = std::string(details)](storage::Connection& connection) -> core::Result<void> {
    // Deferred writes run one at a time on the writer, so the window's lock is taken only to hand
    // the row's id across threads, never while the row is written: from here on a refusal queues
    // the next rewrite, which then carries its number.
    std::int64_t record_id = 0;
    {
      std::lock_guard lock(window->mutex);
      window->record_queued = false;
      record_id = window->record_id;
    }
    const std::string text = refusal_details(details, window->refusals.load());
    const std::string_view kept = capped(text, kAuditDetailsBytesMax);
    if (record_id == 0) {
      auto id = connection.query_int(
          "INSERT INTO audit_log (company_id, action, entity_type, entity_id, details) VALUES (?1, ?2, ?3, ?4, ?5) "
          "RETURNING id",
          company_id, action, entity_type, entity_id, kept);
      if (id && *id) {
        std::lock_guard lock(window->mutex);
        window->record_id = **id;
      } else {
        core::log::warn("Audit row {} {} {} of company {} not written: {}", action, entity_type, entity_id,
                        company_id, id ? std::string("no id") : id.error().display());
      }
      return {};
    }
    auto updated = connection.execute("UPDATE audit_log SET details = ?2 WHERE id = ?1", record_id, kept);
    if (!updated) {
      core::log::warn("Audit row {} {} {} of company {} not updated: {}", action, entity_type, entity_id, company_id,
                      updated.error().display());
    }
    return {};
  });
}

// ---- the writer ------------------------------------------------------------------------------

AuditWriter::AuditWriter(std::shared_ptr<storage::Pool> pool) : pool_(std::move(pool)) {}

AuditWriter::~AuditWriter() { close(); }

void AuditWriter::submit(RequestAudit row) {
  pool_->write_later([row = std::move(row)](storage::Connection& connection) -> core::Result<void> {
    return insert_request_audit(connection, row);
  });
}

void AuditWriter::flush() { pool_->flush_later(); }

void AuditWriter::close() { flush(); }

// ---- the layer -------------------------------------------------------------------------------

std::string audit_entity_type(std::string_view path) {
  auto pieces = path_pieces(path);
  return pieces.size() > 2 ? std::string(pieces[2]) : std::string();
}

std::string audit_entity_id(std::string_view path) {
  auto pieces = path_pieces(path);
  return pieces.size() > 3 ? std::string(pieces[3]) : std::string("-");
}

std::string audit_details(const Request& request) {
  std::string details = request.method_text;
  details.push_back(' ');
  details += request.path;
  details.push_back('?');
  details += core::utf8_prefix(request.query, kDetailsQueryCharsMax);
  return details;
}

Layer audit_layer(std::shared_ptr<AuditWriter> writer) {
  return [writer = std::move(writer)](Request& request, const Next& next) -> Response {
    if (!audited_method(request.method) || !audited_path(request.path)) return next(request);
    // The row goes with the request's first write that commits a change: a crash after the
    // answer then never leaves that change without its row, and a change committed before an
    // error answer keeps its row too.
    RequestRowOf carried(request);
    Response response = [&] {
      const storage::Pool::RequestRowScope scope(writer->pool(), carried);
      return next(request);
    }();
    if (carried.committed() || response.status < 200 || response.status > 299) return response;
    // A success that wrote nothing (or wrote on another thread): the row gathers with others and
    // rides along with a later commit.
    const auto session_user = [&](std::string_view session_id) -> std::string {
      auto user = writer->pool().with_connection([&](storage::Connection& connection) -> core::Result<std::string> {
        return session_user_or_unknown(connection, session_id);
      });
      return user ? std::move(*user) : std::string("unknown");
    };
    writer->submit(request_audit(request, session_user));
    return response;
  };
}

// ---- the routes ------------------------------------------------------------------------------

namespace {

// Company "system" holds the rows of no company: sign-ins, changes of users' own accounts and the
// purges of companies, which no longer exist to hold them. Its rows are the installation's and are
// read with admin.audit in company "default"; every other company's with admin.audit there.
core::Result<std::string> admit_auditor(const AppState& state, Request& request) {
  if (target_company(request) == kSystemCompany) {
    TRY(admit_instead(state, request, "admin.audit"));
    return std::string(kSystemCompany);
  }
  return admit(state, request);
}

core::Result<Response> list_audit_log(const AppState& state, Request& request) {
  auto query = decode::decode_query<decode::AuditListQuery>(request.query);
  if (!query) return rejection_response(query.error());
  const std::string company = TRY(admit_auditor(state, request));

  const std::uint32_t page = query->page.value_or(1);
  const std::uint32_t per_page = std::min(query->per_page.value_or(50), kAuditPageSizeMax);
  // Page 0, like any page beyond the last, is empty; the total still counts every match.
  const std::int64_t limit = page == 0 ? 0 : per_page;
  const std::int64_t offset = page == 0 ? 0 : static_cast<std::int64_t>(per_page) * (page - 1);
  const std::int64_t type_given = query->entity_type ? 1 : 0;
  const std::string type = query->entity_type.value_or("");
  const std::int64_t id_given = query->entity_id ? 1 : 0;
  const std::string id = query->entity_id.value_or("");

  return state.pool->with_connection([&](storage::Connection& connection) -> core::Result<Response> {
    const auto total = TRY(connection.query_int(
        "SELECT COUNT(*) FROM audit_log WHERE company_id = ?1 AND (?2 = 0 OR entity_type = ?3) "
        "AND (?4 = 0 OR entity_id = ?5)",
        company, type_given, type, id_given, id));
    auto statement = TRY(connection.prepare(
        "SELECT a.id, a.timestamp, a.user_id, a.action, a.entity_type, a.entity_id, a.details, "
        "u.username AS u_username, u.display_name AS u_display_name "
        "FROM audit_log a LEFT JOIN users u ON u.id = a.user_id "
        "WHERE a.company_id = ?1 AND (?2 = 0 OR a.entity_type = ?3) AND (?4 = 0 OR a.entity_id = ?5) "
        "ORDER BY a.timestamp DESC, a.id DESC LIMIT ?6 OFFSET ?7"));
    statement.bind_all(company, type_given, type, id_given, id, limit, offset);
    core::Json items = core::Json::array();
    while (TRY(statement.step())) {
      core::Json entry = core::Json::object();
      entry.set("id", TRY(statement.int64("id")));
      entry.set("timestamp", TRY(statement.text("timestamp")));
      entry.set("user_id", statement.optional_text("user_id"));
      entry.set("username", statement.optional_text("u_username"));
      entry.set("display_name", statement.optional_text("u_display_name"));
      entry.set("action", TRY(statement.text("action")));
      entry.set("entity_type", TRY(statement.text("entity_type")));
      entry.set("entity_id", TRY(statement.text("entity_id")));
      entry.set("details", statement.optional_text("details"));
      items.push(std::move(entry));
    }
    core::Json reply = core::Json::object();
    reply.set("items", std::move(items));
    reply.set("total", total.value_or(0));
    reply.set("page", page);
    reply.set("per_page", per_page);
    return Response::json(reply);
  });
}

core::Result<Response> export_audit_log(const AppState& state, Request& request) {
  // The export's `format` is accepted and has no effect: the file is always CSV.
  auto query = decode::decode_query<decode::AuditExportQuery>(request.query);
  if (!query) return rejection_response(query.error());
  const std::string company = TRY(admit_auditor(state, request));
  TRY(enforce_rate_limit(*state.heavy_op_limiter, *state.pool, request, "audit_export", "error.export.rate_limited"));

  std::string csv = "\xEF\xBB\xBF" "timestamp;user_id;username;display_name;action;entity_type;entity_id;details\n";
  auto built = state.pool->with_connection([&](storage::Connection& connection) -> core::Result<void> {
    auto statement = TRY(connection.prepare(
        "SELECT a.timestamp, a.user_id, a.action, a.entity_type, a.entity_id, a.details, "
        "u.username AS u_username, u.display_name AS u_display_name "
        "FROM audit_log a LEFT JOIN users u ON u.id = a.user_id WHERE a.company_id = ?1 "
        "ORDER BY a.timestamp DESC, a.id DESC LIMIT ?2"));
    statement.bind_all(company, kAuditExportRowsMax + 1);
    std::int64_t rows = 0;
    while (TRY(statement.step())) {
      if (++rows > kAuditExportRowsMax) {
        return core::fail(core::DomainError::export_error(
            fmt::format("The audit log holds more than {} rows; export it in parts", kAuditExportRowsMax)));
      }
      const char* columns[] = {"timestamp", "user_id", "u_username", "u_display_name", "action", "entity_type",
                               "entity_id"};
      for (const char* column : columns) {
        csv += core::csv_cell(statement.optional_text(column).value_or(""));
        csv.push_back(';');
      }
      csv += core::csv_cell(statement.optional_text("details").value_or(""), ';', true);
      csv.push_back('\n');
    }
    return {};
  });
  if (!built) return core::fail(std::move(built).error());
  return Response::bytes(std::move(csv), "text/csv; charset=utf-8", "audit_log.csv");
}

}  // namespace

Router audit_router(std::shared_ptr<const AppState> state) {
  Router router;
  const Rights auditor = rights::key("admin.audit").session_only().after_decoding().handler_also_asks(
      "company `system`: global `admin.audit` instead");
  router.get("/", auditor, [state](Request& request) { return list_audit_log(*state, request); });
  router.get("/export", auditor, [state](Request& request) { return export_audit_log(*state, request); });
  return router;
}

}  // namespace http
