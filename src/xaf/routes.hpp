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

// An audit file may hold 32 MiB: a year of a firm's books with room to spare (a real file of 371
// lines takes 314 KB). The body may be larger by the form around the file, which a mebibyte holds
// many times over.
inline constexpr std::size_t kUploadBytesMax = 32 * 1024 * 1024;
inline constexpr std::size_t kUploadBodyCapBytes = kUploadBytesMax + 1024 * 1024;

// The refusal of an audit file past the cap: 413, naming it.
http::Response upload_past_cap();
// The server's own refusal of a body past the cap of an audit-file route, restated as the route
// refuses a file past it (the start-up's refusal decorator calls it).
void restate_refusal_past_cap(const http::Request& head, http::Response& reply);

}  // namespace xaf
