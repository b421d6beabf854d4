/*
 * Turns a request into a reply by trying the sources in a fixed order: the API's routes, a 404 for
 * what is left under the API prefix, the documentation folder, and last the front end's files.
 * Every branch fills the same reply, which then passes through add_app_headers, so the standard
 * headers also reach errors. resolve_served_folders picks the two folders beforehand, and
 * build_app captures them in the returned function.
 */
#include "app/application.hpp"

#include <system_error>

#include "app/config.hpp"
#include "http/static_files.hpp"

namespace app {

namespace fs = std::filesystem;

namespace {

// Written without a closing slash because the bare path is served as well. build_app adds the
// slash when matching, so "/docs-rawx" is not taken for documentation.
constexpr std::string_view kDocsPrefix = "/docs-raw";
// Paths under it are the API's: one that no route serves is not found, whatever the method, and
// never falls to the front end's files (whose 405 would name GET and HEAD for a missing route).
constexpr std::string_view kApiPrefix = "/api/";
constexpr std::string_view kFrontEndCacheControl = "public, max-age=300, must-revalidate";

// Uses the exists overload with an error code, so a folder that cannot be examined counts as
// missing and leads to the fallback instead of an exception.
fs::path folder_beside_or(const std::optional<fs::path>& executable_folder, const char* name, const char* fallback) {
  if (executable_folder) {
    std::error_code ec;
    const fs::path beside = *executable_folder / name;
    if (fs::exists(beside, ec)) return beside;
  }
  return fs::path(fallback);
}

}  // namespace

// A variable that is set is taken as it stands, without checking that the folder exists.
ServedFolders resolve_served_folders(const std::optional<fs::path>& executable_folder) {
  ServedFolders folders;
  if (auto dir = env_text("STATIC_DIR")) folders.static_dir = *dir;
  else folders.static_dir = folder_beside_or(executable_folder, "static", "web");
  if (auto dir = env_text("DOCS_DIR")) folders.docs_dir = *dir;
  else folders.docs_dir = folder_beside_or(executable_folder, "docs", "docs");
  return folders;
}

// Meant to run last: set_if_absent leaves alone what a handler or a folder has already chosen,
// such as its own cache-control.
void add_app_headers(http::Response& reply) {
  reply.headers.set_if_absent("cache-control", "no-cache, no-store, must-revalidate");
  reply.headers.set_if_absent(
      "content-security-policy",
      "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'; img-src 'self' data: "
      "blob:; font-src 'self'; media-src 'self' blob:; connect-src 'self'; frame-ancestors 'none'; base-uri 'self'; "
      "form-action 'self'");
  reply.headers.set_if_absent("x-frame-options", "DENY");
  reply.headers.set_if_absent("x-content-type-options", "nosniff");
  reply.headers.set_if_absent("referrer-policy", "strict-origin-when-cross-origin");
  reply.headers.set_if_absent("permissions-policy", "camera=(self), microphone=(), geolocation=(), payment=()");
}

http::Application build_app(std::shared_ptr<const http::Api> api, const ServedFolders& folders) {
  const http::StaticFolder front_end{folders.static_dir};
  const http::StaticFolder docs{folders.docs_dir};
  // The function shares ownership of the API, which therefore lives at least as long as the
  // application that calls it.
  return [api = std::move(api), front_end, docs](http::Request& request) {
    http::Response reply;
    if (auto answered = api->handle(request)) {
      reply = std::move(*answered);
    } else if (request.path.starts_with(kApiPrefix)) {
      reply = http::Response::empty(404);
    } else if (request.path == kDocsPrefix || request.path.starts_with(std::string(kDocsPrefix) + "/")) {
      // Cuts the prefix off: "/docs-raw/a.html" becomes "/a.html", and "/docs-raw" becomes an
      // empty path.
      reply = http::serve_static(docs, request, std::string_view(request.path).substr(kDocsPrefix.size()));
    } else {
      reply = http::serve_static(front_end, request, request.path);
      // Set before add_app_headers, which would otherwise fill in its no-store value. It applies
      // to every reply of this branch, whatever its status.
      reply.headers.set("cache-control", std::string(kFrontEndCacheControl));
    }
    add_app_headers(reply);
    return reply;
  };
}

}  // namespace app
