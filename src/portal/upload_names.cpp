/*
 * Reduces the file name and media type sent with an upload to values fit to keep. Neither function
 * reports an error: input that is absent or unusable gives a fixed default instead. A name is
 * repaired piece by piece, while a media type is either kept whole, apart from blanks around it,
 * or replaced.
 */
#include "portal/upload_names.hpp"

#include "core/text.hpp"

namespace portal {

namespace {

constexpr std::string_view kDefaultName = "upload.bin";
constexpr std::string_view kDefaultType = "application/octet-stream";

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7f && c <= 0x9f); }

// RFC 7230 token characters.
bool is_token_char(char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Empty text is no token, which is what refuses "/pdf" and "text/".
bool is_token(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text) {
    if (!is_token_char(c)) return false;
  }
  return true;
}

}  // namespace

std::string clean_file_name(std::optional<std::string_view> sent) {
  if (!sent) return std::string(kDefaultName);
  std::string_view name = *sent;
  // Both separators count on any platform: "docs\a.pdf" becomes "a.pdf", and "docs/" leaves
  // nothing and ends as the default name.
  if (const auto slash = name.find_last_of("/\\"); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  std::string kept;
  for (std::size_t pos = 0; pos < name.size();) {
    // Works on code points, not bytes, because bytes 0x80 to 0x9f are also valid continuation
    // bytes inside ordinary characters.
    const auto decoded = core::decode_utf8(name, pos);
    if (!decoded) {  // a byte that is no UTF-8 is dropped like a control byte
      ++pos;
      continue;
    }
    if (!is_control(decoded->code_point)) kept.append(name.substr(pos, decoded->length));
    pos += decoded->length;
  }
  // Trimming and the dot check come after the control characters are gone, since dropping one can
  // expose a blank or leave just "..".
  const std::string_view trimmed = core::trim_unicode(kept);
  if (trimmed.empty() || trimmed == "." || trimmed == "..") return std::string(kDefaultName);
  return std::string(trimmed);
}

std::string clean_media_type(std::optional<std::string_view> sent) {
  if (!sent) return std::string(kDefaultType);
  const std::string_view value = core::trim(*sent);
  // Covers the parameters too, as the whole value is returned, not only the part before ";".
  for (const char c : value) {
    if (static_cast<unsigned char>(c) < 0x20 && c != '\t') return std::string(kDefaultType);
    if (static_cast<unsigned char>(c) >= 0x7f) return std::string(kDefaultType);
  }
  const std::string_view essence = core::trim(value.substr(0, value.find(';')));
  const auto slash = essence.find('/');
  // A second slash fails as well, because "/" is no token character: "a/b/c" leaves "b/c" as the
  // subtype.
  if (slash == std::string_view::npos || !is_token(essence.substr(0, slash)) ||
      !is_token(essence.substr(slash + 1))) {
    return std::string(kDefaultType);
  }
  return std::string(value);
}

}  // namespace portal
