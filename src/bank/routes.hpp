// The bank area: statement upload, staged lines, booking, open items and CSV profiles under
// /api/v1/bank, and the company's match rules under /api/v1/bank/match-rules.
#pragma once

#include <cstddef>
#include <memory>

#include "http/app_state.hpp"
#include "http/message.hpp"
#include "http/router.hpp"

namespace bank {

// POST /parse, POST /book, GET and POST /profiles, DELETE /profiles/delete, GET /open-items,
// GET /open-items/summary, GET /staging, GET /staging/count, POST /staging/dismiss.
http::Router bank_router(std::shared_ptr<const http::AppState> state);
// GET /, POST /, PUT /:id, DELETE /:id, POST /:id/toggle.
http::Router bank_rule_router(std::shared_ptr<const http::AppState> state);

// A statement upload may be far larger than a JSON body; beyond this it is refused with 413.
inline constexpr std::size_t kUploadBodyMaxBytes = 64 * 1024 * 1024;

}  // namespace bank
