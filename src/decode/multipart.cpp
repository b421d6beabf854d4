/*
 * Splits a multipart/form-data body into its parts, one for each call. The boundary is first taken
 * from the content type, and without a usable one no reader is made. Each call then starts just
 * behind a delimiter, decides whether the body closes or a part opens, reads the header lines and
 * takes the data up to the next delimiter. The position and the started, finished and broken flags
 * carry over between calls, so parts come in body order and an error is final.
 */
#include "decode/multipart.hpp"

#include "core/text.hpp"

namespace decode {

namespace {

// RFC 2046 allows a boundary of 1 to 70 characters; multipart_boundary refuses an empty one as
// well.
constexpr std::size_t kBoundaryCharsMax = 70;

// Used for parameter names. The set includes '*', without which "filename*" could not be read as a
// name.
bool is_token_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// One parameter value: a token or a quoted string (backslash escapes one character). `text`
// starts at the value; it is advanced past it.
std::optional<std::string> read_parameter_value(std::string_view& text) {
  std::string value;
  if (!text.empty() && text.front() == '"') {
    std::size_t i = 1;
    for (; i < text.size() && text[i] != '"'; ++i) {
      // In "a\"b" the backslash is dropped and the quote kept, giving a"b. A backslash that ends
      // the text has nothing to escape, and the value is then refused as unterminated.
      if (text[i] == '\\' && i + 1 < text.size()) ++i;
      value.push_back(text[i]);
    }
    if (i >= text.size()) return std::nullopt;
    text.remove_prefix(i + 1);
    return value;
  }
  // An unquoted value ends at a semicolon, space or tab and may be empty. In name=a b the value is
  // a, and the caller then refuses the b because it expects a semicolon.
  std::size_t i = 0;
  while (i < text.size() && text[i] != ';' && text[i] != ' ' && text[i] != '\t') value.push_back(text[i++]);
  text.remove_prefix(i);
  return value;
}

// Parameters after the first ";" of a header value, in order; names lower-cased.
std::optional<std::vector<std::pair<std::string, std::string>>> parameters(std::string_view value) {
  // An empty list means that there are no parameters, nullopt that they are malformed.
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t semicolon = value.find(';');
  if (semicolon == std::string_view::npos) return out;
  // The semicolon itself is kept, so that each round of the loop starts at one.
  value.remove_prefix(semicolon);
  while (!value.empty()) {
    value = core::trim(value);
    if (value.empty()) break;
    if (value.front() != ';') return std::nullopt;
    value = core::trim(value.substr(1));
    // A semicolon at the very end is accepted, but two in a row are not: the second is no token
    // character, so the name would be empty.
    if (value.empty()) break;
    std::size_t i = 0;
    while (i < value.size() && is_token_char(value[i])) ++i;
    if (i == 0) return std::nullopt;
    std::string name = core::to_lower_ascii(value.substr(0, i));
    value = core::trim(value.substr(i));
    if (value.empty() || value.front() != '=') return std::nullopt;
    value = core::trim(value.substr(1));
    auto parameter = read_parameter_value(value);
    if (!parameter) return std::nullopt;
    out.emplace_back(std::move(name), std::move(*parameter));
  }
  return out;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// RFC 5987 ext-value "UTF-8''name%20x"; nullopt for other charsets or broken escapes.
std::optional<std::string> decode_ext_value(std::string_view text) {
  // The first quote ends the charset and the second ends the language tag, which is ignored:
  // UTF-8'en'a%20b gives "a b", as %20 is 2 * 16 + 0 = 32, a space.
  std::size_t first = text.find('\'');
  if (first == std::string_view::npos) return std::nullopt;
  std::size_t second = text.find('\'', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  if (!core::equals_ci_ascii(text.substr(0, first), "utf-8")) return std::nullopt;
  std::string out;
  for (std::size_t i = second + 1; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // Both hex digits must exist, so a text that ends in %4 is refused.
    if (i + 2 >= text.size()) return std::nullopt;
    int high = hex_digit(text[i + 1]);
    int low = hex_digit(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return out;
}

}  // namespace

std::optional<std::string> multipart_boundary(std::string_view content_type) {
  content_type = core::trim(content_type);
  std::size_t semicolon = content_type.find(';');
  // Without a semicolon the position is npos, and substr then takes the whole text as the media
  // type.
  if (!core::equals_ci_ascii(core::trim(content_type.substr(0, semicolon)), "multipart/form-data")) return std::nullopt;
  auto params = parameters(content_type);
  if (!params) return std::nullopt;
  for (const auto& [name, value] : *params) {
    if (name != "boundary") continue;
    // The first boundary parameter decides: if its length is out of range, no later one is tried.
    if (value.empty() || value.size() > kBoundaryCharsMax) return std::nullopt;
    return value;
  }
  return std::nullopt;
}

// A missing header and one without a usable boundary get the same 400 refusal.
Decoded<MultipartReader> MultipartReader::open(std::optional<std::string_view> content_type, std::string_view body) {
  std::optional<std::string> boundary;
  if (content_type) boundary = multipart_boundary(*content_type);
  if (!boundary) return std::unexpected(Rejection{400, std::string(kMultipartBoundaryRefusal)});
  return MultipartReader(std::move(*boundary), body);
}

// Sets broken_, so that each later call to next() returns the same error instead of resuming in
// the middle of a malformed body.
std::expected<std::optional<MultipartPart>, std::string> MultipartReader::failed() {
  broken_ = true;
  return std::unexpected(std::string(kMultipartParseError));
}

// Returns a part, an empty optional once the closing boundary is reached, or an error text.
std::expected<std::optional<MultipartPart>, std::string> MultipartReader::next() {
  if (broken_) return failed();
  if (finished_) return std::optional<MultipartPart>{};
  // The delimiter begins with the line break that precedes a boundary. It is cut off here because
  // a boundary that opens the body has no line break before it.
  const std::string_view dash_boundary = std::string_view(delimiter_).substr(2);  // "--" boundary

  if (!started_) {
    // A preamble may come before the first boundary; the first boundary may open the body.
    started_ = true;
    if (body_.starts_with(dash_boundary)) {
      position_ = dash_boundary.size();
    } else {
      std::size_t first = body_.find(delimiter_);
      if (first == std::string_view::npos) return failed();
      position_ = first + delimiter_.size();
    }
  }

  // After a boundary: "--" closes the body; otherwise optional padding and CRLF open a part.
  std::string_view rest = body_.substr(position_);
  // Whatever follows the closing boundary is not looked at.
  if (rest.starts_with("--")) {
    finished_ = true;
    return std::optional<MultipartPart>{};
  }
  std::size_t line_end = rest.find("\r\n");
  if (line_end == std::string_view::npos) return failed();
  for (char c : rest.substr(0, line_end)) {
    // This also catches a longer boundary that merely starts with ours: with boundary ab, the line
    // --abc leaves a c here and is refused.
    if (c != ' ' && c != '\t') return failed();
  }
  if (++parts_read_ > kMultipartPartsMax) return failed();
  position_ += line_end + 2;

  // The part's header lines, up to an empty line.
  MultipartPart part;
  bool disposition_seen = false;
  const std::size_t headers_start = position_;
  while (true) {
    rest = body_.substr(position_);
    line_end = rest.find("\r\n");
    if (line_end == std::string_view::npos) return failed();
    // Counts from the first header line to the end of this one, earlier line breaks included:
    // headers starting at 100, a line at 150 and 30 characters long make 80.
    if (position_ + line_end - headers_start > kMultipartPartHeaderBytesMax) return failed();
    std::string_view line = rest.substr(0, line_end);
    position_ += line_end + 2;
    if (line.empty()) break;
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return failed();
    std::string_view name = line.substr(0, colon);
    std::string_view value = core::trim(line.substr(colon + 1));
    if (core::equals_ci_ascii(name, "content-disposition")) {
      std::size_t semicolon = value.find(';');
      if (!core::equals_ci_ascii(core::trim(value.substr(0, semicolon)), "form-data")) return failed();
      auto params = parameters(value);
      if (!params) return failed();
      std::optional<std::string> extended_filename;
      for (auto& [key, parameter] : *params) {
        if (key == "name") {
          part.name = std::move(parameter);
        } else if (key == "filename") {
          part.filename = std::move(parameter);
        } else if (key == "filename*") {
          extended_filename = decode_ext_value(parameter);
        }
      }
      // The extended name wins wherever it stands in the header. If it could not be decoded, the
      // plain filename is kept.
      if (extended_filename) part.filename = std::move(extended_filename);
      disposition_seen = true;
    } else if (core::equals_ci_ascii(name, "content-type")) {
      part.content_type = std::string(value);
    }
  }
  // A part whose headers end at once, with an empty first line, is refused here too.
  if (!disposition_seen) return failed();

  // The data runs up to the next delimiter.
  std::size_t end = body_.find(delimiter_, position_);
  // Data with no delimiter behind it is refused, not returned as a shortened part.
  if (end == std::string_view::npos) return failed();
  // The line break before the boundary belongs to the delimiter, so the data excludes it.
  part.data = body_.substr(position_, end - position_);
  position_ = end + delimiter_.size();
  return std::optional<MultipartPart>{std::move(part)};
}

}  // namespace decode
