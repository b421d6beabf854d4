// Small routes the frame's tests mount next to the real areas, so that layers and access checks
// are exercised through the real server exactly as a feature's handler would use them.
#pragma once

#include <memory>

#include "http/app_state.hpp"
#include "http/router.hpp"

namespace probe {

// GET  /api/v1/probe/error/:kind        answers the DomainError named by :kind
// GET  /api/v1/probe/company            the query's company, checked by the frame
// POST /api/v1/probe/body-company       admits the JSON body's "company_id" over the query's
// POST|PUT|PATCH|DELETE /api/v1/probe/items/:id   200 {"ok":true}
// POST /api/v1/probe/write/:id?mode=&then=   admits the body's company and stores a setting there
// POST /api/v1/probe/refuse             400 (a Validation error)
// GET  /api/v1/probe/frame-options      a reply that sets its own x-frame-options
// GET  /api/v1/probe/whoami             the verified session user, or null (no company)
// POST /api/v1/auth/probe (no company), GET /api/v1/auth/login (public), GET /api/v1/auth/login/,
// GET  /api/v1/oauth/callback/:rest (public), GET /api/v1/companies/probe (no company),
// GET  /api/v1/reports/probe
// Every route is signed in unless it says otherwise.
void mount(http::Router& routes, const std::shared_ptr<const http::AppState>& state);

}  // namespace probe
