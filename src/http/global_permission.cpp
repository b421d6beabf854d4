#include "http/global_permission.hpp"

#include "core/time.hpp"
#include "http/auth.hpp"
#include "http/permissions.hpp"
#include "storage/db.hpp"

namespace http {

std::optional<std::string_view> session_token(const Request& request) {
  if (auto bearer = bearer_token_of(request)) return bearer;
  if (auto value = request.header("x-session-id"); value && is_visible_header_value(*value)) return value;
  return std::nullopt;
}

core::Result<std::string> require_global_permission(const AppState& state, const Request& request,
                                                    std::string_view key) {
  const auto token = session_token(request);
  if (!token) return core::fail(core::DomainError::auth_failed("error.auth.no_session"));

  // Sessions are stored under their digest; every writer stores expires_at in the one RFC 3339
  // form, so the text comparison is a comparison of instants.
  const std::string digest = session_digest(*token);
  const std::string now = core::now().to_rfc3339();
  auto user = TRY(state.pool->with_connection([&](storage::Connection& connection) {
    return connection.query_text(
        "SELECT u.id FROM sessions s JOIN users u ON s.user_id = u.id "
        "WHERE s.id = ?1 AND s.expires_at > ?2 AND u.active = 1 AND s.verified = 1",
        digest, now);
  }));
  if (!user) return core::fail(core::DomainError::auth_failed("error.auth.invalid_session"));

  // Only the groups of company "default" carry installation-wide rights; a failed read counts as
  // holding nothing.
  if (!has_permission(*state.pool, "default", *user, key)) {
    return core::fail(core::DomainError::access_denied("error.access_denied.admin_only"));
  }
  return std::move(*user);
}

}  // namespace http
