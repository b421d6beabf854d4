// The whole application the server runs: the API router, the documentation folder under
// /docs-raw, the front-end folder for every other path, and the standard response headers.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "http/api.hpp"
#include "http/message.hpp"
#include "http/server.hpp"

namespace app {

struct ServedFolders {
  std::filesystem::path static_dir;
  std::filesystem::path docs_dir;
};

// STATIC_DIR, else "static" beside the executable when it exists, else "web" (the front end of
// the source tree, for a start from the repository root). DOCS_DIR, else "docs" beside the
// executable when it exists, else "docs". Relative folders count from the working folder.
ServedFolders resolve_served_folders(const std::optional<std::filesystem::path>& executable_folder);

// The six headers every reply gets unless it already has one of that name: cache-control,
// content-security-policy, x-frame-options, x-content-type-options, referrer-policy and
// permissions-policy.
void add_app_headers(http::Response& reply);

http::Application build_app(std::shared_ptr<const http::Api> api, const ServedFolders& folders);

}  // namespace app
