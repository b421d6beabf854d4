// The review of draft bookings: list, counts, one draft with its payload, edit, confirm, reject.
// Drafts hold customers' payment data, so reading them needs integration.confirm or
// integration.manage in the company, not only access to it.
#include <algorithm>

#include <fmt/format.h>

#include "approvals/requester.hpp"
#include "core/json_stored.hpp"
#include "core/time.hpp"
#include "decode/query_records.hpp"
#include "http/admit.hpp"
#include "http/company.hpp"
#include "integrations/confirm.hpp"
#include "integrations/drafts.hpp"
#include "integrations/handlers.hpp"
#include "integrations/requests.hpp"
#include "storage/named_records.hpp"
#include "storage/result_cache.hpp"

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
constexpr std::size_t kReplyReserveMax = 1024 * 1024;
constexpr std::string_view kDraftEntity = "IntegrationDraft";

// The columns of a draft, by position: the writers below take them without looking names up.
constexpr std::string_view kDraftColumns =
    "e.id, e.integration_id, e.provider, e.external_id, e.event_type, e.match_confidence, e.match_reasons_json, "
    "e.suggested_lines_json, e.matched_invoice_id, e.matched_relation_id, e.match_status, e.processed_at, "
    "e.transaction_id, i.name as integration_name";
constexpr int kMatchReasonsColumn = 6;
constexpr int kSuggestionColumn = 7;
constexpr int kPayloadColumn = 14;  // only where the statement adds e.payload_json

// The text first: only an empty one can be a NULL, so only then is the column's type asked for
// (one call into SQLite per column instead of two, thirteen columns a row).
void append_text(std::string& out, const storage::Statement& row, int column) {
  const std::string_view text = row.text_view_at(column);
  if (text.empty() && row.is_null_at(column)) {
    out += "null";
  } else {
    core::json_append_quoted(out, text);
  }
}

// A stored JSON column as its value; null when absent or unreadable.
void append_stored(std::string& out, const storage::Statement& row, int column) {
  const std::string_view text = row.text_view_at(column);
  if (text.empty() && row.is_null_at(column)) {
    out += "null";
  } else {
    core::json_append_stored(out, text, kStoredJsonBytesMax);
  }
}

// The members of a draft's object, without its braces, written straight into the reply text: a
// list of drafts is mostly stored suggestions, and copying those beats reading each into a tree
// only to write it out again.
void append_draft_members(std::string& out, const storage::Statement& row) {
  static constexpr std::pair<std::string_view, int> kTexts[] = {
      {"\"id\":", 0},
      {",\"integration_id\":", 1},
      {",\"integration_name\":", 13},
      {",\"provider\":", 2},
      {",\"external_id\":", 3},
      {",\"event_type\":", 4},
      {",\"match_confidence\":", 5},
      {",\"matched_invoice_id\":", 8},
      {",\"matched_relation_id\":", 9},
      {",\"match_status\":", 10},
      {",\"processed_at\":", 11},
      {",\"transaction_id\":", 12}};
  for (const auto& [key, column] : kTexts) {
    out += key;
    append_text(out, row, column);
  }
  out += ",\"suggestion\":";
  append_stored(out, row, kSuggestionColumn);
}

// The reply text of a list of drafts.
Result<std::string> draft_list_text(storage::Pool& pool, const std::string& company, const std::string& status,
                                    const std::optional<std::string>& integration_id, std::int64_t limit) {
  std::string reply = "{\"items\":[";
  // The pending status, the one the review asks for, stands in the statement as text: the index
  // of pending drafts holds that status only, and a status bound as a parameter makes SQLite plan
  // the statement afresh at every run to see whether that index applies. ?2 then stays out.
  const bool pending = status == kMatchStatusPending;
  TRY(pool.with_connection([&](storage::Connection& c) -> Result<void> {
    std::string sql = std::string("SELECT ") + std::string(kDraftColumns) +
                      " FROM integration_events e JOIN integrations i ON i.id = e.integration_id "
                      "WHERE e.company_id = ?1 AND e.match_status = ";
    sql += pending ? "'pending_review'" : "?2";
    sql += integration_id ? " AND e.integration_id = ?3 ORDER BY e.processed_at DESC LIMIT ?4"
                          : " ORDER BY e.processed_at DESC LIMIT ?3";
    auto row = TRY(c.prepare(sql));
    row.bind(1, company);
    if (!pending) row.bind(2, status);
    if (integration_id) {
      row.bind(3, *integration_id).bind(4, limit);
    } else {
      row.bind(3, limit);
    }
    for (bool first = true; TRY(row.step()); first = false) {
      if (!first) reply += ',';
      reply += '{';
      append_draft_members(reply, row);
      reply += '}';
      // Room for the whole list at the first draft's size: a reply of a few hundred KiB otherwise
      // grows by doubling, copying itself each time. The cap keeps one huge draft from asking for
      // its size a thousand times over; past it the string grows as usual.
      if (first) reply.reserve(std::min(reply.size() * static_cast<std::size_t>(limit) + 64, kReplyReserveMax));
    }
    return {};
  }));
  reply += "]}";
  return reply;
}

}  // namespace

Result<Response> get_integration_drafts(const AppState& state, Request& request) {
  auto query = decode::decode_query<DraftListQuery>(request.query);
  if (!query) return http::rejection_response(query.error());
  const std::string company = http::target_company(request);
  const std::string status = query->status.value_or(std::string(kMatchStatusPending));
  const std::int64_t limit = query->limit ? std::clamp<std::int64_t>(*query->limit, 1, kListMax) : kListDefault;
  // The review screen is opened and refreshed far more often than drafts arrive or are decided;
  // between two commits a list cannot change, so it is worked out once per generation. Each text
  // of the key goes with its length, so no two queries share a key whatever their texts hold.
  const std::string_view integration = query->integration_id ? std::string_view(*query->integration_id) : "";
  auto kept = TRY(storage::kept_or_worked_out(
      *state.pool,
      fmt::format("integrations/drafts\x1f{}:{}\x1f{}:{}\x1f{}\x1f{}:{}", company.size(), company, status.size(),
                  status, limit,
                  query->integration_id ? static_cast<std::int64_t>(integration.size()) : std::int64_t{-1},
                  integration),
      [&] { return draft_list_text(*state.pool, company, status, query->integration_id, limit); }));
  return Response::json_shared(std::move(kept));
}

Result<Response> get_integration_drafts_count(const AppState& state, Request& request) {
  auto query = decode::decode_query<decode::CompanyQuery>(request.query);
  if (!query) return http::rejection_response(query.error());
  const std::string company = http::target_company(request);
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
  const std::string company = http::target_company(request);
  std::optional<std::string> draft;
  TRY(state.pool->with_connection([&](storage::Connection& c) -> Result<void> {
    auto row = TRY(c.prepare(std::string("SELECT ") + std::string(kDraftColumns) +
                             ", e.payload_json FROM integration_events e JOIN integrations i ON i.id = e.integration_id "
                             "WHERE e.id = ?1 AND e.company_id = ?2"));
    row.bind_all(query->id, company);
    if (!TRY(row.step())) return {};
    std::string out = "{";
    append_draft_members(out, row);
    out += ",\"payload\":";
    append_stored(out, row, kPayloadColumn);
    out += ",\"match_reasons\":";
    append_stored(out, row, kMatchReasonsColumn);
    out += '}';
    draft = std::move(out);
    return {};
  }));
  if (!draft) return core::fail(DomainError::not_found(std::string(kDraftEntity), query->id));
  return Response::json_text(std::move(*draft));
}

namespace {

// The invoice and relation a draft is matched to are the company's own: the invoice is the
// booking of the matched invoice, by its number.
Result<void> require_matched_records(storage::Connection& c, const std::string& company, const UpdateBody& body) {
  TRY(storage::require_named(c, storage::Named::Relation, company, body.matched_relation_id));
  if (!body.matched_invoice_id) return {};
  const std::string& invoice = *body.matched_invoice_id;
  const bool number = !invoice.empty() && invoice.size() <= 18 &&
                      invoice.find_first_not_of("0123456789") == std::string::npos;
  if (!number) return core::fail(DomainError::not_found("Transaction", invoice));
  return storage::require_transaction(c, company, std::stoll(invoice));
}

}  // namespace

Result<Response> post_integration_draft_update(const AppState& state, Request& request) {
  auto query = decode::decode_query<decode::RequiredTextIdQuery>(request.query);
  if (!query) return http::rejection_response(query.error());
  auto body = decode::decode_body<UpdateBody>(request.header("content-type"), request.body);
  if (!body) return http::rejection_response(body.error());
  const std::string company = http::target_company(request);
  std::optional<std::string> suggestion;
  if (body->suggestion) suggestion = serialize_suggested_booking(*body->suggestion);
  const std::int64_t changed = TRY(state.pool->write([&](storage::Connection& c) -> Result<std::int64_t> {
    TRY(require_matched_records(c, company, *body));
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
  const std::string company = http::target_company(request);
  const ConfirmedDraft confirmed = TRY(as_api(
      confirm_draft(*state.pool, company, query->id, body->journal_id, false, approvals::requester_of(request))));
  return Response::json(Json::object({{"status", "confirmed"}, {"transaction_id", confirmed.transaction_id}}));
}

Result<Response> post_integration_draft_reject(const AppState& state, Request& request) {
  auto query = decode::decode_query<decode::RequiredTextIdQuery>(request.query);
  if (!query) return http::rejection_response(query.error());
  const std::string company = http::target_company(request);
  const std::int64_t changed = TRY(state.pool->write([&](storage::Connection& c) {
    return c.execute("UPDATE integration_events SET match_status = 'rejected' WHERE id = ?1 AND company_id = ?2 AND "
                     "match_status = 'pending_review'",
                     query->id, company);
  }));
  if (changed == 0) return core::fail(DomainError::not_found(std::string(kDraftEntity), query->id));
  return Response::json(Json::object({{"status", "rejected"}}));
}

}  // namespace integrations
