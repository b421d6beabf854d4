// The companies area (/api/v1/companies: list, read, create, update, purge, the two database
// downloads, the accountant dashboard and the workflow status) and the e-mail area
// (/api/v1/email: the monthly profit-and-loss mail and the weekly summary on request).
#pragma once

#include <memory>

#include "http/app_state.hpp"
#include "http/router.hpp"

namespace companies {

// GET / and POST /, POST /purge, GET /backup, GET /backup-sql, GET /dashboard,
// PUT /:id/workflow, GET /:id and PUT /:id.
http::Router companies_router(std::shared_ptr<const http::AppState> state);

// POST /send-monthly-pl and POST /send-weekly-summary.
http::Router email_router(std::shared_ptr<const http::AppState> state);

}  // namespace companies
