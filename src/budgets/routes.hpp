// The budget area (/api/v1/budgets): a year's grid of planned amounts per account and month,
// edited cell by cell or in bulk, copied between years, set against the bookings, and mailed as
// an overrun alert.
#pragma once

#include <memory>

#include "http/app_state.hpp"
#include "http/router.hpp"

namespace budgets {

// GET "/", POST "/", POST "/bulk", DELETE "/delete", GET "/variance", POST "/copy-from",
// POST "/send-alerts".
http::Router budget_router(std::shared_ptr<const http::AppState> state);

}  // namespace budgets
