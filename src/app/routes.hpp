// The route table: every API area mounted at its path under /api/v1.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "http/app_state.hpp"
#include "http/router.hpp"

namespace app {

http::Router build_api_routes(const std::shared_ptr<const http::AppState>& state);

// The body cap of one request, asked once its head is read: the server's default unless an
// upload route takes more.
std::size_t request_body_cap(const http::Request& head);

// Where the server writes a request's body instead of memory (a private file in the database's
// folder): the restore upload and the client portal's upload. Nullopt: memory.
std::optional<std::string> request_body_spool_folder(const storage::Pool& pool, const http::Request& head);

}  // namespace app
