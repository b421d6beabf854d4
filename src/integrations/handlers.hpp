// Shared pieces of the integration and draft handlers; routes.cpp mounts them.
#pragma once

#include "core/result.hpp"
#include "http/app_state.hpp"
#include "http/message.hpp"
#include "integrations/error.hpp"

namespace integrations {

// An IntegrationError becomes the 400 reply with its key only (its text goes to the WARN log).
template <class T>
core::Result<T> as_api(IResult<T> result) {
  // The conversion also writes the log entry, so call this once per failure. A missing record and
  // a taken unique key come out as 404 and 409 instead.
  if (!result) return core::fail(integration_error_to_api_error(result.error()));
  // The result is taken by value, so its content can be moved out without touching anything the
  // caller still holds.
  return std::move(*result);
}

core::Result<http::Response> get_integrations(const http::AppState& state, http::Request& request);
core::Result<http::Response> post_integration(const http::AppState& state, http::Request& request);
core::Result<http::Response> get_integration(const http::AppState& state, http::Request& request);
core::Result<http::Response> post_integration_update(const http::AppState& state, http::Request& request);
core::Result<http::Response> post_integration_delete(const http::AppState& state, http::Request& request);
core::Result<http::Response> get_integration_catalog(const http::AppState& state, http::Request& request);
core::Result<http::Response> get_integration_providers(const http::AppState& state, http::Request& request);
core::Result<http::Response> post_integration_test(const http::AppState& state, http::Request& request);
core::Result<http::Response> post_integration_sync(const http::AppState& state, http::Request& request);
core::Result<http::Response> get_integration_runs(const http::AppState& state, http::Request& request);
core::Result<http::Response> post_integration_match_payouts(const http::AppState& state, http::Request& request);
core::Result<http::Response> post_psd2_start_consent(const http::AppState& state, http::Request& request);
core::Result<http::Response> get_psd2_callback(const http::AppState& state, http::Request& request);

// Without a status the pending drafts are listed. The limit defaults to 200 and is clamped to 1 to
// 1000, so 0 gives 1 and 5000 gives 1000.
core::Result<http::Response> get_integration_drafts(const http::AppState& state, http::Request& request);
// A pending draft whose confidence is none of high, medium, low or none counts in the total only,
// so the parts need not add up to it.
core::Result<http::Response> get_integration_drafts_count(const http::AppState& state, http::Request& request);
core::Result<http::Response> get_integration_draft(const http::AppState& state, http::Request& request);
// Fields absent from the body keep their stored values through COALESCE, so this call cannot clear
// a match. A draft no longer pending is answered as not found, like an unknown id.
core::Result<http::Response> post_integration_draft_update(const http::AppState& state, http::Request& request);
core::Result<http::Response> post_integration_draft_confirm(const http::AppState& state, http::Request& request);
// Changes pending drafts only, so rejecting the same draft twice gives not found the second time.
core::Result<http::Response> post_integration_draft_reject(const http::AppState& state, http::Request& request);

}  // namespace integrations
