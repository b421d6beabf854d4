// JSON request bodies: the content-type check, the size cap and the refusal replies.
//
// A refusal is plain text ("text/plain; charset=utf-8") with its own status, never the JSON
// error reply of the handlers:
//   415 "Expected request with `Content-Type: application/json`"  (checked before the body is read)
//   413 "Failed to buffer the request body: length limit exceeded"
//   400 "Failed to buffer the request body: <cause>"               (the connection failed)
//   400 "Failed to parse the request body as JSON: <description>"  (malformed JSON)
//   422 "Failed to deserialize the JSON body into the target type: <description>"
// where <description> is "[path: ]message at line L column C". Whatever follows the closing
// bracket of the body record is not looked at.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "decode/json_reader.hpp"
#include "decode/record.hpp"

namespace decode {

// A request refused before its handler runs.
struct Rejection {
  int status = 400;
  std::string text;

  friend bool operator==(const Rejection&, const Rejection&) = default;
};

template <class T>
using Decoded = std::expected<T, Rejection>;

inline constexpr std::size_t kBodySizeMax = 2 * 1024 * 1024;

// A media type application/json or application/<anything>+json, letter case aside, parameters
// allowed; the value must be visible ASCII or tabs.
bool is_json_content_type(std::string_view value);

Rejection unsupported_content_type();
Rejection body_too_large();
Rejection body_rejection(const JsonError& error);

// The checks before the body is decoded: the content type first, then the size.
std::optional<Rejection> check_json_request(std::optional<std::string_view> content_type,
                                            std::size_t body_size_bytes, std::size_t size_bytes_max);

template <class T>
Decoded<T> decode_body(std::optional<std::string_view> content_type, std::string_view body,
                       std::size_t size_bytes_max = kBodySizeMax) {
  if (auto refusal = check_json_request(content_type, body.size(), size_bytes_max)) {
    return std::unexpected(std::move(*refusal));
  }
  JsonReader reader(body);
  T value{};
  if (!JsonValue<T>::read(reader, value)) return std::unexpected(body_rejection(reader.error()));
  return value;
}

// A body that may be absent or anything else: whatever cannot be decoded counts as no body.
template <class T>
std::optional<T> decode_optional_body(std::optional<std::string_view> content_type, std::string_view body,
                                      std::size_t size_bytes_max = kBodySizeMax) {
  auto decoded = decode_body<T>(content_type, body, size_bytes_max);
  if (!decoded) return std::nullopt;
  return std::move(*decoded);
}

}  // namespace decode
