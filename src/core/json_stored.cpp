#include "core/json_stored.hpp"

#include <array>
#include <charconv>
#include <cstdint>

#include "core/json.hpp"
#include "core/text.hpp"

namespace core {

namespace {

// The reader's nesting limit: a deeper text does not parse, so it is not in the writer's form.
constexpr std::size_t kDepthMax = 128;
// Repeated keys are looked for pairwise; a wider object is simply handed to the reader.
constexpr std::size_t kKeysCheckedMax = 32;

// True when the text is exactly what the writer makes of the value the reader reads from it.
// Anything this cannot vouch for answers false: the caller then parses, which is always right.
class WriterForm {
 public:
  explicit WriterForm(std::string_view text) : text_(text) {}

  bool whole() { return value(0) && pos_ == text_.size(); }

 private:
  bool at_end() const { return pos_ >= text_.size(); }
  char here() const { return text_[pos_]; }

  bool value(std::size_t depth) {
    if (at_end()) return false;
    switch (here()) {
      case 'n': return word("null");
      case 't': return word("true");
      case 'f': return word("false");
      case '"': return string();
      case '[': return array(depth + 1);
      case '{': return object(depth + 1);
      default: return integer();
    }
  }

  bool word(std::string_view w) {
    if (text_.substr(pos_, w.size()) != w) return false;
    pos_ += w.size();
    return true;
  }

  static bool plain(unsigned char c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; }

  static int lower_hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  }

  // Raw printable ASCII but the quote and the backslash, valid UTF-8 as it is, the short escapes
  // \" \\ \n \r \t \b \f, and \u00xx (lower-case hex) for the other control characters only.
  bool string() {
    ++pos_;
    while (!at_end()) {
      // Most of a stored text is plain ASCII: step over it without looking at anything else.
      while (pos_ < text_.size() && plain(static_cast<unsigned char>(text_[pos_]))) ++pos_;
      if (at_end()) break;
      const auto c = static_cast<unsigned char>(here());
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c < 0x20) return false;
      if (c >= 0x80) {
        auto d = decode_utf8(text_, pos_);
        if (!d) return false;
        pos_ += d->length;
        continue;
      }
      if (c != '\\') {
        ++pos_;
        continue;
      }
      if (pos_ + 1 >= text_.size()) return false;
      const char escape = text_[pos_ + 1];
      if (escape == '"' || escape == '\\' || escape == 'n' || escape == 'r' || escape == 't' || escape == 'b' ||
          escape == 'f') {
        pos_ += 2;
        continue;
      }
      if (escape != 'u' || pos_ + 6 > text_.size() || text_.substr(pos_ + 2, 2) != "00") return false;
      const int high = lower_hex(text_[pos_ + 4]);
      const int low = lower_hex(text_[pos_ + 5]);
      if (high < 0 || high > 1 || low < 0) return false;
      const int code = high * 16 + low;
      if (code == '\b' || code == '\t' || code == '\n' || code == '\f' || code == '\r') return false;
      pos_ += 6;
    }
    return false;
  }

  // Integers that the reader keeps as integers; "-0", fractions and exponents are written
  // otherwise, so they are left to the reader.
  bool integer() {
    const std::size_t start = pos_;
    const bool negative = here() == '-';
    if (negative) ++pos_;
    const std::size_t digits = pos_;
    while (!at_end() && here() >= '0' && here() <= '9') ++pos_;
    if (pos_ == digits) return false;
    if (text_[digits] == '0' && pos_ - digits > 1) return false;
    if (!at_end() && (here() == '.' || here() == 'e' || here() == 'E')) return false;
    const char* first = text_.data() + start;
    const char* last = text_.data() + pos_;
    if (negative) {
      std::int64_t v = 0;
      const auto result = std::from_chars(first, last, v);
      return result.ec == std::errc() && result.ptr == last && v != 0;
    }
    std::uint64_t v = 0;
    const auto result = std::from_chars(first, last, v);
    return result.ec == std::errc() && result.ptr == last;
  }

  bool array(std::size_t depth) {
    if (depth > kDepthMax) return false;
    ++pos_;
    if (!at_end() && here() == ']') {
      ++pos_;
      return true;
    }
    while (true) {
      if (!value(depth) || at_end()) return false;
      if (here() == ']') {
        ++pos_;
        return true;
      }
      if (here() != ',') return false;
      ++pos_;
    }
  }

  bool object(std::size_t depth) {
    if (depth > kDepthMax) return false;
    ++pos_;
    if (!at_end() && here() == '}') {
      ++pos_;
      return true;
    }
    // In the writer's form equal keys have equal texts, so comparing the texts finds repeats.
    // The keys seen stay on the stack: a reply of stored texts checks several objects per row.
    std::array<std::string_view, kKeysCheckedMax> keys;
    std::size_t key_count = 0;
    while (true) {
      if (at_end() || here() != '"') return false;
      const std::size_t key_start = pos_;
      if (!string()) return false;
      const std::string_view key = text_.substr(key_start, pos_ - key_start);
      if (key_count == kKeysCheckedMax) return false;
      for (std::size_t i = 0; i < key_count; ++i) {
        if (keys[i] == key) return false;
      }
      keys[key_count++] = key;
      if (at_end() || here() != ':') return false;
      ++pos_;
      if (!value(depth) || at_end()) return false;
      if (here() == '}') {
        ++pos_;
        return true;
      }
      if (here() != ',') return false;
      ++pos_;
    }
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

void json_append_stored(std::string& out, std::string_view stored, std::size_t size_bytes_max) {
  if (stored.size() <= size_bytes_max && WriterForm(stored).whole()) {
    out.append(stored);
    return;
  }
  auto parsed = Json::parse(stored, size_bytes_max);
  if (parsed) {
    parsed->dump_to(out);
  } else {
    out += "null";
  }
}

}  // namespace core
