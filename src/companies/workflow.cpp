// The workflow status an accounting firm keeps per client company.

#include <array>
#include <string>

#include "companies/handlers.hpp"
#include "companies/requests.hpp"
#include "core/debug_text.hpp"
#include "core/json.hpp"
#include "decode/body.hpp"
#include "http/admit.hpp"
#include "http/audit.hpp"
#include "http/company.hpp"

namespace companies {

namespace {

using core::DomainError;
using core::Json;
using core::Result;

constexpr std::array<std::string_view, 8> kStatuses = {"active",           "intake",   "awaiting_data",
                                                       "in_progress",      "ready_for_review", "approved",
                                                       "submitted",        "closed"};

}  // namespace

Result<http::Response> set_workflow_status(const http::AppState& state, http::Request& request) {
  auto body = decode::decode_body<WorkflowBody>(request.header("content-type"), request.body);
  if (!body) return http::rejection_response(body.error());
  if (std::find(kStatuses.begin(), kStatuses.end(), body->status) == kStatuses.end()) {
    return core::fail(DomainError::validation("error.workflow.invalid_status|status=" + body->status));
  }
  // The company that was checked is the company written: an id with blanks around it cannot
  // reach past the check as another company. A company that does not exist is answered as such
  // before the review right is asked in it.
  const std::string company = TRY(http::require_company(state, request, request.param("id").value_or("")));
  const bool exists = TRY(state.pool->with_connection([&](storage::Connection& connection) -> Result<bool> {
    return TRY(connection.query_int("SELECT 1 FROM companies WHERE id = ?1", company)).has_value();
  }));
  if (!exists) return core::fail(DomainError::not_found("Company", company));
  TRY(http::admit(state, request, company));
  const auto user = http::session_user(request);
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
