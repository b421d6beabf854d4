/*
 * Escapes text byte by byte into a quoted form, which the optional variant wraps so that an absent
 * value stays distinct from an empty string.
 */
#include "core/debug_text.hpp"

#include <fmt/format.h>

namespace core {

std::string debug_quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  // Unsigned, so bytes from 0x80 up aren't taken for control characters and UTF-8 sequences pass
  // through unchanged.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

std::string debug_text(const std::optional<std::string>& value) {
  if (!value) return "None";
  return "Some(" + debug_quoted(*value) + ")";
}

}  // namespace core
