// The audit-file area under /api/v1/xaf: GET /export (the XAF 3.2 file of one fiscal year),
// POST /peek (what an uploaded XAF 3.2 or CLAIR file holds) and POST /import (the file into a
// company).
#pragma once

#include <cstddef>
#include <memory>
#include <optional>

#include "http/app_state.hpp"
#include "http/message.hpp"
#include "http/router.hpp"

namespace xaf {

http::Router xaf_router(std::shared_ptr<const http::AppState> state);

// Audit-file uploads may hold at most 2 MiB; the server lets a little more through so that the
// handler, not the server, answers a larger one with the upload's own refusal text.
inline constexpr std::size_t kUploadBytesMax = 2 * 1024 * 1024;
inline constexpr std::size_t kUploadBodyCapBytes = 4 * 1024 * 1024;

}  // namespace xaf
