// multipart/form-data bodies (RFC 7578): the parts one after the other, each with its field name,
// file name, declared content type and bytes. The body is already in memory (its size was capped
// while it was read); parts are views into it, so a large upload is never copied.
//
// Refusals and failures carry the texts clients know:
//   400 "Invalid `boundary` for `multipart/form-data` request"  (not multipart/form-data, or no
//       usable boundary; refused before the route's own work starts)
//   "Error parsing `multipart/form-data` request"                (a malformed body, for every
//       failure while walking the parts, so that the route can put it behind its own prefix)
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "decode/body.hpp"

namespace decode {

inline constexpr std::string_view kMultipartBoundaryRefusal = "Invalid `boundary` for `multipart/form-data` request";
inline constexpr std::string_view kMultipartParseError = "Error parsing `multipart/form-data` request";

// Most parts one body may hold, and most header bytes of one part.
inline constexpr std::size_t kMultipartPartsMax = 1000;
inline constexpr std::size_t kMultipartPartHeaderBytesMax = 16 * 1024;

struct MultipartPart {
  std::string name;                         // the Content-Disposition "name"; empty when absent
  std::optional<std::string> filename;      // "filename" (or the UTF-8 form "filename*")
  std::optional<std::string> content_type;  // the part's Content-Type header, as sent
  std::string_view data;                    // the part's bytes, a view into the request body
};

// The boundary of a "multipart/form-data" content type (letter case of the type aside); nullopt
// for any other type or a missing, empty or over-long (70 characters) boundary.
std::optional<std::string> multipart_boundary(std::string_view content_type);

class MultipartReader {
 public:
  // Nullopt (the 400 refusal above) when the content type is not multipart/form-data with a
  // boundary. `body` must outlive the reader and every part it gives.
  static Decoded<MultipartReader> open(std::optional<std::string_view> content_type, std::string_view body);

  // The next part; nullopt after the last one. An error (always kMultipartParseError) for a body
  // that breaks the format or holds more than kMultipartPartsMax parts; after an error every
  // further call fails the same way.
  std::expected<std::optional<MultipartPart>, std::string> next();

 private:
  MultipartReader(std::string boundary, std::string_view body) : delimiter_("\r\n--" + boundary), body_(body) {}
  std::expected<std::optional<MultipartPart>, std::string> failed();

  std::string delimiter_;  // CRLF "--" boundary; the first one may come without its CRLF
  std::string_view body_;
  std::size_t position_ = 0;
  std::size_t parts_read_ = 0;
  bool started_ = false;
  bool finished_ = false;
  bool broken_ = false;
};

}  // namespace decode
