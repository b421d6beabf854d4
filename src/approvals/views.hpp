// The read side of approvals: the approver's inbox, the badge count and a booking's history.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/result.hpp"
#include "http/app_state.hpp"
#include "http/message.hpp"

namespace approvals {

// The inbox's one statement (?1 the company, ?2 the user), oldest request first.
extern const std::string_view kInboxStatement;

// The open requests the caller may decide (a member of their group in the company), oldest first,
// with the booking or the held-back change. One statement whatever the length.
core::Result<http::Response> get_approvals_pending(const http::AppState& state, http::Request& request);
// {"count","in_app"}: the caller's open requests while "approval.notify.in_app" is on.
core::Result<http::Response> get_approvals_pending_count(const http::AppState& state, http::Request& request);
// Every request of the booking, whatever its status, oldest first.
core::Result<http::Response> get_approvals_for_transaction(const http::AppState& state, std::string_view company,
                                                           std::int64_t transaction_id);

}  // namespace approvals
