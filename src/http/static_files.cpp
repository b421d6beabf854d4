/*
 * Serves files from a folder and compresses replies in a coding the client accepts. serve_static
 * turns the path into a file with resolve, checks with lies_inside where its links really lead,
 * reads it whole into memory and, if the folder asks for it, passes the reply to compress_reply.
 * That one lets is_compressible and choose_encoding decide before encode runs the library in
 * question. A compression that fails leaves the reply as it was.
 */
#include "http/static_files.hpp"

#include <brotli/encode.h>
#include <zlib.h>
#include <zstd.h>

#include <fstream>
#include <system_error>

#include "core/log.hpp"
#include "core/text.hpp"

namespace http {

namespace fs = std::filesystem;

namespace {

// The gzip wrapper alone takes 18 bytes, so a tiny body would gain little or even grow.
constexpr std::size_t kCompressBodyBytesMin = 32;
// Brotli's default quality (11) costs a hundred times more time for a few per cent.
constexpr int kBrotliQuality = 5;
constexpr int kZstdLevel = 3;
// A path of more segments than this names no file of ours.
constexpr std::size_t kPathSegmentsMax = 64;

struct TypeByExtension {
  std::string_view extension;
  std::string_view type;
};

// Extensions are in lower case with their dot, as content_type_for compares them. Keep the array
// size equal to the number of entries: a larger size adds empty entries, and those would match a
// file without extension and give it an empty type.
constexpr std::array<TypeByExtension, 30> kContentTypes = {{
    {".html", "text/html; charset=utf-8"},
    {".htm", "text/html; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".map", "application/json"},
    {".webmanifest", "application/manifest+json"},
    {".txt", "text/plain; charset=utf-8"},
    {".md", "text/markdown; charset=utf-8"},
    {".csv", "text/csv; charset=utf-8"},
    {".xml", "application/xml"},
    {".xsd", "application/xml"},
    {".svg", "image/svg+xml"},
    {".png", "image/png"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".gif", "image/gif"},
    {".webp", "image/webp"},
    {".ico", "image/x-icon"},
    {".avif", "image/avif"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".ttf", "font/ttf"},
    {".otf", "font/otf"},
    {".pdf", "application/pdf"},
    {".wasm", "application/wasm"},
    {".zip", "application/zip"},
    {".mp4", "video/mp4"},
    {".webm", "video/webm"},
}};

// The window_bits value picks the wrapper as well as the window: 15 gives the zlib format, and 16
// more gives gzip.
std::optional<std::string> zlib_compress(std::string_view input, int window_bits) {
  z_stream stream{};
  if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return std::nullopt;
  }
  // deflateBound covers the worst case for this stream, so a single deflate call with Z_FINISH can
  // reach Z_STREAM_END; it must come after deflateInit2, whose settings it uses.
  std::string out(deflateBound(&stream, static_cast<uLong>(input.size())), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
  stream.avail_in = static_cast<uInt>(input.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&stream, Z_FINISH);
  const auto produced = stream.total_out;
  deflateEnd(&stream);
  if (rc != Z_STREAM_END) return std::nullopt;
  out.resize(produced);
  return out;
}

std::optional<std::string> brotli_compress(std::string_view input) {
  // Goes in as the capacity of the buffer and comes back as the length written. Zero here means
  // the input is too large for a bound.
  std::size_t size = BrotliEncoderMaxCompressedSize(input.size());
  if (size == 0) return std::nullopt;
  std::string out(size, '\0');
  if (!BrotliEncoderCompress(kBrotliQuality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, input.size(),
                             reinterpret_cast<const std::uint8_t*>(input.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data()))) {
    return std::nullopt;
  }
  out.resize(size);
  return out;
}

std::optional<std::string> zstd_compress(std::string_view input) {
  std::string out(ZSTD_compressBound(input.size()), '\0');
  const std::size_t size = ZSTD_compress(out.data(), out.size(), input.data(), input.size(), kZstdLevel);
  // The result is either a length or an error code in the same type, so it must be tested before
  // it is used to resize.
  if (ZSTD_isError(size)) return std::nullopt;
  out.resize(size);
  return out;
}

std::optional<std::string> encode(std::string_view coding, std::string_view body) {
  if (coding == "br") return brotli_compress(body);
  if (coding == "zstd") return zstd_compress(body);
  if (coding == "gzip") return zlib_compress(body, 15 + 16);
  // In HTTP, "deflate" means the zlib format, not a raw deflate stream.
  if (coding == "deflate") return zlib_compress(body, 15);
  return std::nullopt;
}

// q-values are 0 to 1 with up to three decimals; anything unreadable counts as 1, as most
// servers read it.
double read_q(std::string_view parameters) {
  for (auto parameter : core::split(parameters, ';')) {
    parameter = core::trim(parameter);
    if (parameter.size() >= 2 && (parameter[0] == 'q' || parameter[0] == 'Q') && parameter[1] == '=') {
      // strtod needs a terminated string, which a view into the header is not.
      const std::string value(core::trim(parameter.substr(2)));
      char* end = nullptr;
      const double q = std::strtod(value.c_str(), &end);
      // For example, "q=0.5" gives 0.5 and "q=0" gives 0, but "q=abc" and "q=1.5" both give 1.
      if (end == value.c_str() || q < 0 || q > 1) return 1.0;
      return q;
    }
  }
  return 1.0;
}

// The file below the folder that the path names; nullopt for anything that could lead outside.
std::optional<fs::path> resolve(const fs::path& root, std::string_view relative_path) {
  // Empty and "." segments are dropped, so "a//./b" gives root/a/b, and an empty path gives the
  // root itself.
  fs::path path = root;
  std::size_t segments = 0;
  for (auto raw : core::split(relative_path, '/')) {
    if (raw.empty()) continue;
    // Splitting comes before decoding, and the checks after it: "%2e%2e" is seen as "..", and a
    // "%2F" cannot pass as a separator.
    auto segment = percent_decode_path(raw);
    if (!segment) return std::nullopt;
    // The explicit length of 3 keeps the NUL in the set; without it the view would end before that
    // character.
    if (segment->find_first_of(std::string_view("/\\\0", 3)) != std::string::npos) return std::nullopt;
    if (*segment == ".") continue;
    if (*segment == "..") return std::nullopt;
    if (++segments > kPathSegmentsMax) return std::nullopt;
    path /= *segment;
  }
  return path;
}

// Symbolic links inside the folder may not lead out of it.
bool lies_inside(const fs::path& root, const fs::path& file) {
  std::error_code ec;
  // canonical follows links and fails for a path that does not exist, which counts as outside.
  const fs::path real_root = fs::canonical(root, ec);
  if (ec) return false;
  const fs::path real_file = fs::canonical(file, ec);
  if (ec) return false;
  auto root_it = real_root.begin();
  auto file_it = real_file.begin();
  for (; root_it != real_root.end(); ++root_it, ++file_it) {
    if (file_it == real_file.end() || *root_it != *file_it) return false;
  }
  return true;
}

Response not_found() { return Response::empty(404); }

}  // namespace

std::string_view content_type_for(const fs::path& file) {
  // Lowering the extension lets "PHOTO.JPG" match ".jpg".
  const std::string extension = core::to_lower_ascii(file.extension().string());
  for (const auto& entry : kContentTypes) {
    if (entry.extension == extension) return entry.type;
  }
  return "application/octet-stream";
}

std::optional<std::string_view> choose_encoding(std::string_view accept_encoding) {
  static constexpr std::array<std::string_view, 4> kPreference = {"br", "zstd", "gzip", "deflate"};
  // -1 means the header did not name the coding, which differs from 0, an explicit refusal.
  std::array<double, 4> q{-1, -1, -1, -1};
  double wildcard = -1;
  for (auto item : core::split(accept_encoding, ',')) {
    item = core::trim(item);
    if (item.empty()) continue;
    const auto semicolon = item.find(';');
    const std::string coding = core::to_lower_ascii(core::trim(item.substr(0, semicolon)));
    const double value = semicolon == std::string_view::npos ? 1.0 : read_q(item.substr(semicolon + 1));
    if (coding == "*") {
      wildcard = value;
      continue;
    }
    // "x-gzip" is an old alias of gzip.
    const std::string_view name = coding == "x-gzip" ? std::string_view("gzip") : std::string_view(coding);
    for (std::size_t i = 0; i < kPreference.size(); ++i) {
      if (kPreference[i] == name) q[i] = value;
    }
  }
  std::optional<std::string_view> best;
  double best_q = 0;
  for (std::size_t i = 0; i < kPreference.size(); ++i) {
    // A coding's own value wins over "*", and the strict comparison keeps the earlier preference
    // on a tie. "gzip, br" gives br; "br;q=0, *;q=0.5" gives zstd, since br stays at 0 and cannot
    // exceed best_q.
    const double value = q[i] >= 0 ? q[i] : wildcard;
    if (value > best_q) {
      best_q = value;
      best = kPreference[i];
    }
  }
  return best;
}

bool is_compressible(std::string_view content_type, std::size_t body_size_bytes) {
  if (body_size_bytes < kCompressBodyBytesMin) return false;
  const std::string type = core::to_lower_ascii(core::trim(content_type.substr(0, content_type.find(';'))));
  // Raster formats are mostly compressed already, while SVG is text and shrinks well.
  if (type.starts_with("image/") && type != "image/svg+xml") return false;
  // Events must reach the client as they occur, which buffering for compression would hinder.
  if (type == "text/event-stream" || type.starts_with("application/grpc")) return false;
  return true;
}

void compress_reply(const Request& request, Response& reply) {
  // A body that is already encoded must not be encoded twice.
  if (reply.headers.contains("content-encoding")) return;
  const auto type = reply.headers.get("content-type").value_or("");
  if (!is_compressible(type, reply.body.size())) return;
  // Set before the client's header is looked at, so that the uncompressed variant carries it too;
  // a cache could otherwise hand one client's variant to another.
  reply.headers.set("vary", "accept-encoding");
  const auto accepted = request.header("accept-encoding");
  if (!accepted) return;
  const auto coding = choose_encoding(*accepted);
  if (!coding) return;
  auto encoded = encode(*coding, reply.body);
  if (!encoded) return;
  reply.body = std::move(*encoded);
  reply.headers.set("content-encoding", std::string(*coding));
}

Response serve_static(const StaticFolder& folder, const Request& request, std::string_view relative_path) {
  if (request.method != Method::Get && request.method != Method::Head) {
    Response refused = Response::empty(405);
    refused.headers.set("allow", "GET, HEAD");
    return refused;
  }
  auto path = resolve(folder.root, relative_path);
  if (!path) return not_found();

  std::error_code ec;
  const auto status = fs::status(*path, ec);
  if (ec || !fs::exists(status)) return not_found();
  if (fs::is_directory(status)) {
    // A folder's own address ends in "/", so that the relative links of its index.html resolve
    // inside it.
    if (!request.path.ends_with('/')) {
      Response moved = Response::empty(307);
      // The query is kept: "/docs?x=1" moves to "/docs/?x=1".
      moved.headers.set("location", request.path + "/" + (request.query.empty() ? "" : "?" + request.query));
      return moved;
    }
    *path /= "index.html";
    if (!fs::is_regular_file(*path, ec)) return not_found();
  } else if (!fs::is_regular_file(status)) {
    return not_found();
  }
  // Comes after index.html is appended, because that file may itself be a link leading elsewhere.
  if (!lies_inside(folder.root, *path)) return not_found();

  const auto size = fs::file_size(*path, ec);
  if (ec) return not_found();
  // Checked before the buffer is allocated, since the whole file is held in memory.
  if (size > folder.file_size_max_bytes) {
    core::log::warn("Static file {} ({} bytes) is larger than the {} bytes served", path->string(), size,
                    folder.file_size_max_bytes);
    return Response::empty(500);
  }
  std::ifstream in(*path, std::ios::binary);
  std::string body(static_cast<std::size_t>(size), '\0');
  // A file that shrank after file_size gives a short read and so a 404, not a body padded with
  // zeros.
  if (!in || !in.read(body.data(), static_cast<std::streamsize>(body.size()))) return not_found();

  // The type comes from the final path, so a folder's reply is typed by its index.html.
  Response reply = Response::bytes(std::move(body), content_type_for(*path));
  if (folder.compress) compress_reply(request, reply);
  return reply;
}

}  // namespace http
