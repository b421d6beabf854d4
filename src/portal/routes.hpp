// The collaboration between an accounting firm and its clients: the client portal
// (/api/v1/client), questions per booking (/api/v1/transactions/:id/questions and
// /api/v1/questions/threads), the accountant's workbench (/api/v1/workbench) and time records
// (/api/v1/time-entries).
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/app_state.hpp"
#include "http/router.hpp"

namespace portal {

// An upload holds at most 20 parts of at most 25 MiB each and 100 MiB together; the request body
// may carry the parts' headers and boundaries besides.
inline constexpr std::size_t kUploadPartBytesMax = 26'214'400;
inline constexpr std::size_t kUploadPartsMax = 20;
inline constexpr std::size_t kUploadBytesMax = 100 * 1024 * 1024;
inline constexpr std::size_t kUploadBodyBytesMax = kUploadBytesMax + 1024 * 1024;

// GET "/dashboard", GET "/transactions", POST "/transactions/:id/toggle-private", POST "/upload".
http::Router client_portal_router(std::shared_ptr<const http::AppState> state);

// GET and POST "/transactions/:id/questions", POST "/transactions/:id/questions/resolve" and
// "/reopen", GET "/questions/threads"; nested directly under /api/v1.
http::Router questions_router(std::shared_ptr<const http::AppState> state);

// "accountant" when the user is in a group named Admin, Boekhouder or Api of the company (of a
// scenario's parent), else "client" (also when the lookup fails).
std::string question_author_role(storage::Pool& pool, std::string_view company, std::string_view user_id);

// POST "/bulk-workflow", POST "/bulk-jaarrekening".
http::Router workbench_router(std::shared_ptr<const http::AppState> state);

// The name with each of " * / : < > ? \ | replaced by "_": an archive entry name that no
// unpacking tool reads as a folder, a drive or a pattern.
std::string sanitize_file_name(std::string_view name);

// GET "/", POST "/", GET "/summary", DELETE "/:id".
http::Router time_entries_router(std::shared_ptr<const http::AppState> state);

// Mounts the four areas at their full paths.
void mount_routes(http::Router& routes, const std::shared_ptr<const http::AppState>& state);

}  // namespace portal
