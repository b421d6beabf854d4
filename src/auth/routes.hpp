// The login area: sign-in with rate limits and lockout, the caller's own session, single-user
// auto-login, first-run set-up, and the own password and locale.
#pragma once

#include <memory>

#include "http/app_state.hpp"
#include "http/router.hpp"

namespace auth {

// The routes of /api/v1/auth that this area answers, to be nested there. The user, API-key and
// invitation routes that share the prefix come from their own area.
http::Router auth_router(std::shared_ptr<const http::AppState> state);

// Single sign-on, to be nested at /api/v1/oauth: the provider list (public) and its
// administration, the redirect to a provider and the callback from it.
http::Router oauth_router(std::shared_ptr<const http::AppState> state);

}  // namespace auth
