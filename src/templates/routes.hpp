// The booking-template area (/api/v1/templates) and the bulk edit of bookings
// (/api/v1/bulk-edit).
#pragma once

#include <cstddef>
#include <memory>
#include <optional>

#include "http/app_state.hpp"
#include "http/message.hpp"
#include "http/router.hpp"

namespace templates {

// GET "/", POST "/", GET "/get", GET "/for-relation", GET "/for-match", DELETE "/delete",
// POST "/run-recurring", POST "/run-one".
http::Router template_router(std::shared_ptr<const http::AppState> state);

// POST "/preview", POST "/apply".
http::Router bulk_edit_router(std::shared_ptr<const http::AppState> state);

}  // namespace templates
