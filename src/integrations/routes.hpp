// The integrations area: configured integrations, the catalog, test, sync and run history, payout
// matching and PSD2 consents under /api/v1/integrations; the review of draft bookings under
// /api/v1/integrations/drafts.
#pragma once

#include <memory>

#include "http/app_state.hpp"
#include "http/router.hpp"

namespace integrations {

// GET and POST /, GET /providers, /catalog, /get, /runs, /psd2/callback; POST /update, /delete,
// /test, /sync, /match-payouts, /psd2/start-consent.
http::Router integrations_router(std::shared_ptr<const http::AppState> state);
// GET /, /count, /get; POST /confirm, /reject, /update.
http::Router integration_drafts_router(std::shared_ptr<const http::AppState> state);

}  // namespace integrations
