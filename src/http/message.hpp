// The request and reply every handler sees. They are plain values with no Boost in sight, so
// feature code compiles without Beast and Asio; only server.cpp converts to and from the wire.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"
#include "http/caller.hpp"

namespace core {
class Json;
}

namespace http {

class Rights;

enum class Method : std::uint8_t { Get, Head, Post, Put, Patch, Delete, Options, Trace, Connect, Other };

// "GET", "POST", ...; "OTHER" for methods outside the list.
std::string_view method_name(Method method);
// Exact, case-sensitive, as HTTP defines method names.
Method parse_method(std::string_view text);
// POST, PUT, PATCH and DELETE change state; the others only read.
bool is_write_method(Method method);

// ASCII case-insensitive comparison, the rule for header names.
bool iequals(std::string_view a, std::string_view b);

// A header value that the access checks may read: every byte is visible ASCII (32..126) or a
// tab. Values with any other byte count as absent there.
bool is_visible_header_value(std::string_view value);

// Header fields in the order they arrived or were added; names compare case-insensitively.
class Headers {
 public:
  struct Field {
    std::string name;
    std::string value;
  };

  // The first field of that name.
  std::optional<std::string_view> get(std::string_view name) const;
  bool contains(std::string_view name) const { return get(name).has_value(); }
  // Replaces every field of that name by one field.
  void set(std::string_view name, std::string value);
  // Adds the field unless one of that name is already present.
  void set_if_absent(std::string_view name, std::string value);
  void add(std::string name, std::string value);
  void remove(std::string_view name);

  const std::vector<Field>& fields() const { return fields_; }
  std::size_t size() const { return fields_.size(); }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

// Where a request body goes as it arrives when a route chooses, from the head alone, not to have
// it in memory: the server hands over the bytes in order, then calls finish() once all are in.
// After an error from put() the server reads the rest of the body and drops it; that error, or
// one from finish(), is answered as a storage error (500 "error.storage", the reply a booking
// gets on a full disk) once the whole body is in, and the request never reaches its route.
class BodySink {
 public:
  virtual ~BodySink() = default;
  virtual core::Result<void> put(std::string_view bytes) = 0;
  virtual core::Result<void> finish() = 0;
};

// A request body that went to a private file (mode 0600, unpredictable name) instead of memory.
// The file is removed when the last holder lets go, on every path.
class SpooledBody : public BodySink {
 public:
  // A new empty file in `folder`.
  static core::Result<std::shared_ptr<SpooledBody>> create(const std::string& folder);
  ~SpooledBody() override;
  SpooledBody(const SpooledBody&) = delete;
  SpooledBody& operator=(const SpooledBody&) = delete;

  const std::string& path() const { return path_; }
  int fd() const { return fd_; }
  std::uint64_t size() const { return size_; }
  // Appends to the file.
  core::Result<void> put(std::string_view bytes) override;
  // Once the body is in: flushed, closed for writing, its size known.
  core::Result<void> finish() override;

 private:
  SpooledBody(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  std::string path_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

struct Request {
  Method method = Method::Get;
  std::string method_text;  // as sent, for logs and methods outside the enum
  std::string target;       // path and query exactly as sent
  std::string path;         // the target up to "?", not percent-decoded
  std::string query;        // the raw text after the first "?", empty when there is none
  unsigned version = 11;    // 10 for HTTP/1.0, 11 for HTTP/1.1
  Headers headers;
  std::string body;
  // Set in place of `body` for a route whose body is spooled to a file.
  std::shared_ptr<const SpooledBody> body_file;
  // Set in place of `body` for a route whose body went to a sink of its own choosing.
  std::shared_ptr<BodySink> body_sink;
  std::string peer_address;  // the socket peer's IP address, e.g. "127.0.0.1" or "::1"

  // Filled by the router: the ":name" segments of the matched route, percent-decoded.
  std::vector<std::pair<std::string, std::string>> path_params;
  // Filled by the router: the rights the matched route declares (null when no route matched the
  // method).
  const Rights* rights = nullptr;
  // Filled by the frame for every route that is not public.
  std::optional<Caller> caller;

  std::optional<std::string_view> header(std::string_view name) const { return headers.get(name); }
  std::optional<std::string_view> param(std::string_view name) const;

  // Splits `target` into path and query.
  void set_target(std::string target_text);
};

// The cap of a request body unless the application gives a route its own: the JSON decoding's
// 2 MiB. A body over the cap is refused while it is being read: with the decoding's 413 text, or
// its 415 text when a request held to this cap does not send JSON (the decoding checks the type first).
inline constexpr std::size_t kDefaultBodySizeMaxBytes = 2 * 1024 * 1024;
// The cap of a body to a public route (a sign-in, the first set-up, a password reset): anyone may
// send one without credentials, and what such a caller makes the server hold must stay small.
// The bodies these routes take are a few hundred bytes.
inline constexpr std::size_t kPublicBodySizeMaxBytes = 16 * 1024;

// How a route takes a body past the default cap (an upload), declared where the route is
// registered (see Router::post).
struct LargeBody {
  std::size_t bytes_max = kDefaultBodySizeMaxBytes;
  // Optional, asked on the io thread once the head is admitted: a sink that takes the body as it
  // arrives (a spool file, a staged document) instead of memory; null: memory. An error refuses
  // the request with 500, so that a body meant for disk never lands in memory instead.
  std::function<core::Result<std::shared_ptr<BodySink>>(const Request& head)> sink;
  // The body takes a place among the large bodies whatever its size, not only past the default
  // cap: for a route whose work is not bounded by its body's size (a bank statement, whose reading
  // and reply cost several times the upload).
  bool counted_whatever_size = false;
};

// Declared where a route is registered (see Router::get) when its reply may be large: a streamed
// reply (Response::stream) or a file made for the request (Response::made_for_request). The
// frame takes the reply's place when the request is admitted, before its body is read and its
// handler runs, so that a refusal for want of a place costs the caller nothing; the place goes
// back as soon as the reply turns out to stay in memory (ServerOptions::streamed_replies_max).
struct LargeReply {};

// The request target in origin form ("/path?query"), the only form the router, the
// authentication layer and the audit layer look at: an absolute-form target
// ("http://host/path?query") is reduced to its path and query, "*" passes for OPTIONS only, and
// anything else (a path without its leading "/", an authority, any byte outside visible ASCII) is
// nullopt, to be refused with 400 before any layer runs. Deciding this once keeps every layer
// looking at the same path, and keeps raw bytes that are no text out of the logs and the audit
// rows: a client sends anything else percent-encoded.
std::optional<std::string> origin_form_target(Method method, std::string_view target);

// Whether the path is `area` itself or lies below it ("/api/v1/auth" holds "/api/v1/auth/me",
// not "/api/v1/authx"). Layers that decide by area use this, segment by segment.
inline bool path_within(std::string_view path, std::string_view area) {
  return path.starts_with(area) && (path.size() == area.size() || path[area.size()] == '/');
}

// A reply body made piece by piece, for downloads larger than memory should hold (database dumps,
// audit files, archives). The server calls it on the worker thread that ran the handler, one
// piece after the other, until it is done, and keeps the pieces in memory or, past a bound, in a
// spool file; then it destroys the producer and sends the whole from there. So a producer may
// hold a pooled connection and one read transaction from its first piece to its last: it gives
// them back as soon as it is made, never while a client reads. It appends the next piece to
// `out` (ideally some tens of KiB) and answers true while more follows, false after the last
// piece. An error (or a spool file that cannot be written) is answered as a storage error before
// anything is sent, and the error itself goes to the log.
using BodyProducer = std::function<core::Result<bool>(std::string& out)>;

// A reply body that is the first `size` bytes of an open regular file, which the server copies
// from the file to the socket in the kernel (sendfile) instead of through memory. It owns the
// descriptor and closes it when the last holder lets go. Should the file turn out shorter than
// `size` while it is sent, the server cuts the connection, as for a failed stream.
class FileBody {
 public:
  // Takes `fd` over, whatever happens next.
  FileBody(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  ~FileBody();
  FileBody(const FileBody&) = delete;
  FileBody& operator=(const FileBody&) = delete;

  int fd() const { return fd_; }
  std::uint64_t size() const { return size_; }

  // The file at `path`, open for reading, with its size as it is now. The file may lose its name
  // (be removed) from then on: the open descriptor keeps its bytes until the reply is sent. The
  // error is the system's, as a storage error naming nothing but its cause.
  static core::Result<std::shared_ptr<const FileBody>> open(const std::string& path);

 private:
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  // When set, the body is made from it before it is sent (see BodyProducer) and `body` is unused.
  std::shared_ptr<BodyProducer> producer;
  // When set, the body is these bytes, shared with whoever keeps them (a reply kept for later
  // callers), sent as they are without a copy; `body` is unused.
  std::shared_ptr<const std::string> shared_body;
  // When set, the body is the file's bytes with a Content-Length, and `body` is unused.
  std::shared_ptr<const FileBody> file_body;
  // A file body made for this request alone (an archive, a copy of the database): like a streamed
  // reply it holds disk until its client has read it, and counts as one against the caller's
  // bound (ServerOptions::streamed_replies_per_caller_max). Its route declares a LargeReply.
  bool made_for_request = false;

  // A status with no body and no headers of its own (the refusals of the authentication layer).
  static Response empty(int status);
  // A JSON reply, "application/json".
  static Response json(const core::Json& value, int status = 200);
  // A JSON reply from text that is already serialised.
  static Response json_text(std::string text, int status = 200);
  // A JSON reply from serialised text that is kept elsewhere and shared.
  static Response json_shared(std::shared_ptr<const std::string> text, int status = 200);
  // A plain-text reply, "text/plain; charset=utf-8".
  static Response text(int status, std::string text);
  // A file download: the bytes, their content type, and when a file name is given a
  // Content-Disposition of "attachment" with that name (quotes and control bytes are dropped
  // from it, so a name can never break out of the header).
  static Response bytes(std::string body, std::string_view content_type,
                        std::optional<std::string_view> filename = std::nullopt);
  // A streamed download with the same headers as bytes().
  static Response stream(BodyProducer producer, std::string_view content_type,
                         std::optional<std::string_view> filename = std::nullopt);
  // A download of an open file with the same headers as bytes().
  static Response file(std::shared_ptr<const FileBody> body, std::string_view content_type,
                       std::optional<std::string_view> filename = std::nullopt);
};

// Percent-decodes a path segment ("%2F" -> "/"); "+" stays "+". Nullopt for a broken escape.
std::optional<std::string> percent_decode_path(std::string_view text);

}  // namespace http
