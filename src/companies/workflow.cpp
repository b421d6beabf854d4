// The workflow status an accounting firm keeps per client company.

#include <array>
#include <string>

#include "companies/handlers.hpp"
#include "companies/requests.hpp"
#include "core/debug_text.hpp"
#include "core/json.hpp"
#include "decode/body.hpp"
#include "http/access.hpp"
#include "http/audit.hpp"
#include "http/company.hpp"
#include "http/permissions.hpp"

namespace companies {

namespace {

using core::DomainError;
using core::Json;
using core::Result;

constexpr std::array<std::string_view, 8> kStatuses = {"active",           "intake",   "awaiting_data",
                                                       "in_progress",      "ready_for_review", "approved",
                                                       "submitted",        "closed"};

std::string path_company(const http::Request& request) {
  for (const auto& [name, value] : request.path_params) {
    if (name == "id") return value;
  }
  return {};
}

}  // namespace

Result<http::Response> set_workflow_status(const http::AppState& state, http::Request& request) {
  auto body = decode::decode_body<WorkflowBody>(request.header("content-type"), request.body);
  if (!body) return http::rejection_response(body.error());
  if (std::find(kStatuses.begin(), kStatuses.end(), body->status) == kStatuses.end()) {
    return core::fail(DomainError::validation("error.workflow.invalid_status|status=" + body->status));
  }
  // The company that was checked is the company written: an id with blanks around it cannot
  // reach past the check as another company.
  const std::string company = TRY(http::require_company_access(state, request, path_company(request)));
  const bool exists = TRY(state.pool->with_connection([&](storage::Connection& connection) -> Result<bool> {
    return TRY(connection.query_int("SELECT 1 FROM companies WHERE id = ?1", company)).has_value();
  }));
  if (!exists) return core::fail(DomainError::not_found("Company", company));
  // Moving a client through its year is the reviewer's work, not the client's.
  TRY(http::require_change_permission(state, request, company, "booking.review"));

  const auto user = http::verified_session_user_id(*state.pool, request);
  const std::string at = core::now().to_rfc3339();
  const auto changed = TRY(state.pool->write([&](storage::Connection& connection) {
    return connection.execute(
        "UPDATE companies SET workflow_status = ?1, workflow_status_at = ?2, workflow_status_by = ?3, "
        "workflow_note = ?4 WHERE id = ?5",
        body->status, at, user, body->note, company);
  }));
  if (changed == 0) return core::fail(DomainError::not_found("Company", company));
  http::write_audit_log(*state.pool, company, "workflow_status_change", "company", company,
                        "status=" + body->status + " by=" + core::debug_text(user));
  return http::Response::json(Json::object(
      {{"status", "updated"}, {"id", company}, {"workflow_status", body->status}, {"workflow_status_at", at}}));
}

}  // namespace companies
