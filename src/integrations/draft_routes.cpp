// The review of draft bookings: list, counts, one draft with its payload, edit, confirm, reject.
// Drafts hold customers' payment data, so reading them needs integration.confirm or
// integration.manage in the company, not only access to it.
#include <algorithm>

#include "core/time.hpp"
#include "decode/query_records.hpp"
#include "http/access.hpp"
#include "http/company.hpp"
#include "http/permissions.hpp"
#include "integrations/confirm.hpp"
#include "integrations/drafts.hpp"
#include "integrations/handlers.hpp"
#include "integrations/requests.hpp"

namespace integrations {

namespace {

using core::DomainError;
using core::Json;
using core::Result;
using http::AppState;
using http::Request;
using http::Response;

constexpr std::int64_t kListDefault = 200;
constexpr std::int64_t kListMax = 1000;
constexpr std::size_t kStoredJsonBytesMax = 4 * 1024 * 1024;
constexpr std::string_view kDraftEntity = "IntegrationDraft";

Result<void> require_draft_reader(const AppState& state, const Request& request, const std::string& company) {
  auto confirm = http::require_permission(state, request, company, "integration.confirm");
  if (confirm) return {};
  if (http::require_permission(state, request, company, "integration.manage")) return {};
  return confirm;
}

Json json_column(const storage::Statement& row, std::string_view name) {
  auto text = row.optional_text(name);
  if (!text) return Json();
  auto parsed = Json::parse(*text, kStoredJsonBytesMax);
  return parsed ? std::move(*parsed) : Json();
}

Json draft_row_to_json(const storage::Statement& row) {
  return Json::object({{"id", row.optional_text("id")},
                       {"integration_id", row.optional_text("integration_id")},
                       {"integration_name", row.optional_text("integration_name")},
                       {"provider", row.optional_text("provider")},
                       {"external_id", row.optional_text("external_id")},
                       {"event_type", row.optional_text("event_type")},
                       {"match_confidence", row.optional_text("match_confidence")},
                       {"matched_invoice_id", row.optional_text("matched_invoice_id")},
                       {"matched_relation_id", row.optional_text("matched_relation_id")},
                       {"match_status", row.optional_text("match_status")},
                       {"processed_at", row.optional_text("processed_at")},
                       {"transaction_id", row.optional_text("transaction_id")},
                       {"suggestion", json_column(row, "suggested_lines_json")}});
}

constexpr std::string_view kDraftColumns =
    "e.id, e.integration_id, e.provider, e.external_id, e.event_type, e.match_confidence, e.match_reasons_json, "
    "e.suggested_lines_json, e.matched_invoice_id, e.matched_relation_id, e.match_status, e.processed_at, "
    "e.transaction_id, i.name as integration_name";

}  // namespace

Result<Response> get_integration_drafts(const AppState& state, Request& request) {
  auto query = decode::decode_query<DraftListQuery>(request.query);
  if (!query) return http::rejection_response(query.error());
  const std::string company = TRY(http::require_company_access(state, request, query->company_id));
  TRY(require_draft_reader(state, request, company));
  const std::string status = query->status.value_or(std::string(kMatchStatusPending));
  const std::int64_t limit = query->limit ? std::clamp<std::int64_t>(*query->limit, 1, kListMax) : kListDefault;
  Json items = Json::array();
  TRY(state.pool->with_connection([&](storage::Connection& c) -> Result<void> {
    const std::string base = std::string("SELECT ") + std::string(kDraftColumns) +
                             " FROM integration_events e JOIN integrations i ON i.id = e.integration_id "
                             "WHERE e.company_id = ?1 AND e.match_status = ?2";
    auto row = query->integration_id
                   ? TRY(c.prepare(base + " AND e.integration_id = ?3 ORDER BY e.processed_at DESC LIMIT ?4"))
                   : TRY(c.prepare(base + " ORDER BY e.processed_at DESC LIMIT ?3"));
    if (query->integration_id) {
      row.bind_all(company, status, *query->integration_id, limit);
    } else {
      row.bind_all(company, status, limit);
    }
    while (TRY(row.step())) items.push(draft_row_to_json(row));
    return {};
  }));
  return Response::json(Json::object({{"items", std::move(items)}}));
}

Result<Response> get_integration_drafts_count(const AppState& state, Request& request) {
  auto query = decode::decode_query<decode::CompanyQuery>(request.query);
  if (!query) return http::rejection_response(query.error());
  const std::string company = TRY(http::require_company_access(state, request, query->company_id));
  TRY(require_draft_reader(state, request, company));
  Json counts;
  TRY(state.pool->with_connection([&](storage::Connection& c) -> Result<void> {
    auto row = TRY(c.prepare(
        "SELECT COALESCE(SUM(CASE WHEN match_status = 'pending_review' THEN 1 ELSE 0 END), 0), "
        "COALESCE(SUM(CASE WHEN match_confidence = 'high' AND match_status = 'pending_review' THEN 1 ELSE 0 END), 0), "
        "COALESCE(SUM(CASE WHEN match_confidence = 'medium' AND match_status = 'pending_review' THEN 1 ELSE 0 END), 0), "
        "COALESCE(SUM(CASE WHEN match_confidence IN ('low', 'none') AND match_status = 'pending_review' THEN 1 ELSE 0 "
        "END), 0), COALESCE(SUM(CASE WHEN match_status = 'auto_booked' AND processed_at >= ?2 "
        "THEN 1 ELSE 0 END), 0) FROM integration_events WHERE company_id = ?1"));
    // datetime('now','-7 days') once per request instead of once per row: the same text.
    row.bind_all(company, core::default_clock().now().plus_seconds(-7 * 24 * 3600).to_sqlite());
    TRY(row.step());
    counts = Json::object({{"pending_total", row.int64_at(0)},
                           {"pending_high", row.int64_at(1)},
                           {"pending_medium", row.int64_at(2)},
                           {"pending_low_or_none", row.int64_at(3)},
                           {"auto_booked_last_7d", row.int64_at(4)}});
    return {};
  }));
  return Response::json(counts);
}

Result<Response> get_integration_draft(const AppState& state, Request& request) {
  auto query = decode::decode_query<decode::RequiredTextIdQuery>(request.query);
  if (!query) return http::rejection_response(query.error());
  const std::string company = TRY(http::require_company_access(state, request, query->company_id));
  TRY(require_draft_reader(state, request, company));
  std::optional<Json> draft;
  TRY(state.pool->with_connection([&](storage::Connection& c) -> Result<void> {
    auto row = TRY(c.prepare(std::string("SELECT ") + std::string(kDraftColumns) +
                             ", e.payload_json FROM integration_events e JOIN integrations i ON i.id = e.integration_id "
                             "WHERE e.id = ?1 AND e.company_id = ?2"));
    row.bind_all(query->id, company);
    if (!TRY(row.step())) return {};
    Json out = draft_row_to_json(row);
    out.set("payload", json_column(row, "payload_json"));
    out.set("match_reasons", json_column(row, "match_reasons_json"));
    draft = std::move(out);
    return {};
  }));
  if (!draft) return core::fail(DomainError::not_found(std::string(kDraftEntity), query->id));
  return Response::json(*draft);
}

Result<Response> post_integration_draft_update(const AppState& state, Request& request) {
  auto query = decode::decode_query<decode::RequiredTextIdQuery>(request.query);
  if (!query) return http::rejection_response(query.error());
  auto body = decode::decode_body<UpdateBody>(request.header("content-type"), request.body);
  if (!body) return http::rejection_response(body.error());
  const std::string company = TRY(http::require_company_access(state, request, query->company_id));
  TRY(http::require_permission(state, request, company, "integration.confirm"));
  std::optional<std::string> suggestion;
  if (body->suggestion) suggestion = serialize_suggested_booking(*body->suggestion);
  const std::int64_t changed = TRY(state.pool->write([&](storage::Connection& c) {
    return c.execute(
        "UPDATE integration_events SET suggested_lines_json = COALESCE(?1, suggested_lines_json), "
        "matched_invoice_id = COALESCE(?2, matched_invoice_id), matched_relation_id = COALESCE(?3, "
        "matched_relation_id) WHERE id = ?4 AND company_id = ?5 AND match_status = 'pending_review'",
        suggestion, body->matched_invoice_id, body->matched_relation_id, query->id, company);
  }));
  if (changed == 0) return core::fail(DomainError::not_found(std::string(kDraftEntity), query->id));
  return Response::json(Json::object({{"status", "updated"}}));
}

Result<Response> post_integration_draft_confirm(const AppState& state, Request& request) {
  auto query = decode::decode_query<decode::RequiredTextIdQuery>(request.query);
  if (!query) return http::rejection_response(query.error());
  auto body = decode::decode_body<ConfirmBody>(request.header("content-type"), request.body);
  if (!body) return http::rejection_response(body.error());
  const std::string company = TRY(http::require_company_access(state, request, query->company_id));
  TRY(http::require_permission(state, request, company, "integration.confirm"));
  const ConfirmedDraft confirmed = TRY(as_api(confirm_draft(*state.pool, company, query->id, body->journal_id, false)));
  return Response::json(Json::object({{"status", "confirmed"}, {"transaction_id", confirmed.transaction_id}}));
}

Result<Response> post_integration_draft_reject(const AppState& state, Request& request) {
  auto query = decode::decode_query<decode::RequiredTextIdQuery>(request.query);
  if (!query) return http::rejection_response(query.error());
  const std::string company = TRY(http::require_company_access(state, request, query->company_id));
  TRY(http::require_permission(state, request, company, "integration.confirm"));
  const std::int64_t changed = TRY(state.pool->write([&](storage::Connection& c) {
    return c.execute("UPDATE integration_events SET match_status = 'rejected' WHERE id = ?1 AND company_id = ?2 AND "
                     "match_status = 'pending_review'",
                     query->id, company);
  }));
  if (changed == 0) return core::fail(DomainError::not_found(std::string(kDraftEntity), query->id));
  return Response::json(Json::object({{"status", "rejected"}}));
}

}  // namespace integrations
