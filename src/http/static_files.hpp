// Files served from a folder on disk: the front end and the documentation. A request path maps to
// a file below the folder and never outside it (".." segments, encoded slashes and symbolic links
// that lead out are answered 404); a folder serves its index.html; only GET and HEAD are served.
// Files are read per request, so a changed file is served at once.
//
// Compression (gzip, deflate, br, zstd as the request's accept-encoding allows) applies to these
// files only, never to API replies; bodies under 32 bytes, images other than SVG, event streams
// and gRPC are sent as they are.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "http/message.hpp"

namespace http {

struct StaticFolder {
  std::filesystem::path root;
  bool compress = true;
  // Files are held in memory while they are sent; a larger file is refused with 500.
  std::size_t file_size_max_bytes = 256 * 1024 * 1024;
};

// Answers the request from the folder. `relative_path` is the request path below the folder's
// mount point ("/", "/app.js", "/guide/"), still percent-encoded.
Response serve_static(const StaticFolder& folder, const Request& request, std::string_view relative_path);

// The content type of a file by its extension; "application/octet-stream" for unknown ones.
std::string_view content_type_for(const std::filesystem::path& file);

// The coding to use for an accept-encoding value: the acceptable coding with the highest q-value,
// preferring br, zstd, gzip, deflate among equals; nullopt when none is acceptable.
std::optional<std::string_view> choose_encoding(std::string_view accept_encoding);

// Whether a body of this type and size is worth compressing.
bool is_compressible(std::string_view content_type, std::size_t body_size_bytes);

// Compresses the reply's body in place when the request accepts a coding and the body qualifies;
// sets content-encoding and vary. A coding that fails leaves the body as it was.
void compress_reply(const Request& request, Response& reply);

}  // namespace http
