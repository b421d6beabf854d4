// What the frame shares with every layer and handler for the life of the process. Built once by
// the start-up; read-only afterwards (the rate limiters guard their own counts).
#pragma once

#include <memory>

#include "core/time.hpp"
#include "http/rate_limiter.hpp"
#include "storage/db.hpp"

namespace http {

struct AppState {
  std::shared_ptr<storage::Pool> pool;
  std::shared_ptr<RateLimiter> login_limiter;     // 5 per 15 minutes
  std::shared_ptr<RateLimiter> heavy_op_limiter;  // 20 per 5 minutes
  // The signed-in user's own password asked again, per user: by the own-password change, and by
  // the second factor's routes. 5 wrong ones per 15 minutes each; apart from the login's limits,
  // so that guesses with a session never shut the user's sign-in or anyone else's.
  std::shared_ptr<RateLimiter> own_password_limiter;
  std::shared_ptr<RateLimiter> second_factor_limiter;
  core::Timestamp process_started_at;
  // No login at all; the start-up allows it only on a loopback address.
  bool single_user = false;
};

// The limiters with their standard sizes, the clock's now as start time.
AppState make_app_state(std::shared_ptr<storage::Pool> pool, bool single_user);

}  // namespace http
