/*
 * Decides whether a request body may be decoded at all and words the refusal when it may not.
 * check_json_request is the gate decode_body passes before it builds a reader: the header value
 * goes through is_json_content_type, then the body size is held against the cap. The type check is
 * one pass that notes where type, subtype and parameters lie and leaves the parameters to
 * parameters_well_formed. Failures met later, while the JSON is read, are turned into a reply by
 * body_rejection.
 */
#include "decode/body.hpp"

#include "core/text.hpp"

namespace decode {

namespace {

// RFC 7230 tchar.
bool is_token(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

bool is_visible_or_tab(unsigned char c) { return (c >= 0x20 && c < 0x7F) || c == '\t'; }

// The parameters after the ";" at `start`: name=token or name="quoted", separated by ";" and
// optional spaces. Only their form is checked; their values do not matter here.
bool parameters_well_formed(std::string_view s, std::size_t start) {
  // `param_start` marks where the current name or value begins, so comparing it with `i` tells an
  // empty one from one with characters. The outer loop ends once it reaches the end of the text,
  // so a trailing ";" or trailing spaces are accepted.
  std::size_t i = start + 1;
  std::size_t param_start = i;
  while (param_start < s.size()) {
    // Name, up to "=".
    bool restart = false;
    for (;;) {
      if (i >= s.size()) return false;  // a parameter without "="
      const auto c = static_cast<unsigned char>(s[i]);
      if (c == ' ' && i == param_start) {
        param_start = ++i;
        restart = true;
        break;
      }
      if (c == '=' && i > param_start) {
        param_start = ++i;
        break;
      }
      if (!is_token(c)) return false;
      ++i;
    }
    if (restart) continue;
    // Value: a token or a quoted string.
    bool quoted = false;
    for (;;) {
      if (quoted) {
        if (i >= s.size()) return false;  // no closing quote
        const auto c = static_cast<unsigned char>(s[i]);
        if (c == '"' && i > param_start) {
          ++i;
          break;
        }
        if (c <= 31 || c == 127) return false;
        ++i;
      } else {
        // An unquoted value may run to the end of the text, even without characters: `charset=`
        // passes, while `charset=;` fails because a ";" at `param_start` is no token character.
        if (i >= s.size()) {
          param_start = s.size();
          break;
        }
        const auto c = static_cast<unsigned char>(s[i]);
        if (c == '"' && i == param_start) {
          quoted = true;
          param_start = ++i;
          continue;
        }
        if (c == ';' && i > param_start) {
          param_start = ++i;
          break;
        }
        if (!is_token(c)) return false;
        ++i;
      }
    }
    if (quoted) {
      for (;;) {
        if (i >= s.size()) {
          param_start = s.size();
          break;
        }
        const char c = s[i];
        if (c == ';') {
          param_start = ++i;
          break;
        }
        if (c != ' ') return false;
        ++i;
      }
    }
  }
  return true;
}

}  // namespace

bool is_json_content_type(std::string_view value) {
  for (char c : value) {
    if (!is_visible_or_tab(static_cast<unsigned char>(c))) return false;
  }
  // type "/" subtype [";" parameters], without white space around "/" or before ";".
  std::size_t i = 0;
  std::size_t slash = 0;
  for (;; ++i) {
    if (i >= value.size()) return false;
    const auto c = static_cast<unsigned char>(value[i]);
    if (c == '/' && i > 0) {
      slash = i;
      break;
    }
    if (!is_token(c)) return false;
  }
  const std::size_t subtype_start = slash + 1;
  std::size_t subtype_end = value.size();
  std::size_t plus = std::string_view::npos;
  for (i = subtype_start; i < value.size(); ++i) {
    const auto c = static_cast<unsigned char>(value[i]);
    // A later "+" overwrites an earlier one, so the last suffix counts. A "+" that opens the
    // subtype is taken as a plain token character and sets no suffix, hence `application/+json` is
    // refused.
    if (c == '+' && i > subtype_start) {
      plus = i;
    } else if (c == ';' && i > subtype_start) {
      subtype_end = i;
      break;
    } else if (!is_token(c)) {
      return false;
    }
  }
  if (subtype_end < value.size() && !parameters_well_formed(value, subtype_end)) return false;

  const std::string type = core::to_lower_ascii(value.substr(0, slash));
  const std::string subtype = core::to_lower_ascii(value.substr(subtype_start, subtype_end - subtype_start));
  if (type != "application") return false;
  if (subtype == "json") return true;
  // For `application/problem+json` the subtype starts at 12 and the plus stands at 19, so the
  // suffix is read from 19 + 1 - 12 = 8, giving "json".
  return plus != std::string_view::npos && subtype.substr(plus + 1 - subtype_start) == "json";
}

Rejection unsupported_content_type() {
  return {415, "Expected request with `Content-Type: application/json`"};
}

Rejection body_too_large() { return {413, "Failed to buffer the request body: length limit exceeded"}; }

Rejection body_rejection(const JsonError& error) {
  if (error.is_data_error()) {
    return {422, "Failed to deserialize the JSON body into the target type: " + error.description()};
  }
  return {400, "Failed to parse the request body as JSON: " + error.description()};
}

std::optional<Rejection> check_json_request(std::optional<std::string_view> content_type,
                                            std::size_t body_size_bytes, std::size_t size_bytes_max) {
  // A missing header is refused like a wrong one. An oversized body with a bad type gets 415, not
  // 413; a body of exactly `size_bytes_max` bytes passes.
  if (!content_type || !is_json_content_type(*content_type)) return unsupported_content_type();
  if (body_size_bytes > size_bytes_max) return body_too_large();
  return std::nullopt;
}

}  // namespace decode
