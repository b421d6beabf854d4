#include "core/json_stored.hpp"

#include <charconv>
#include <cstdint>
#include <cstring>

#include "core/json.hpp"
#include "core/json_plain.hpp"
#include "core/text.hpp"

namespace core {

namespace {

// Containers nested deeper than this, and more keys than this in the objects open at once, are
// not looked at here but handed to the reader (which allows deeper nesting and wider objects).
constexpr std::size_t kDepthChecked = 64;
constexpr std::size_t kKeysChecked = 64;

// True when the text is exactly what the writer makes of the value the reader reads from it.
// Anything this cannot vouch for answers false: the caller then parses, which is always right.
// A reply checks one such text per row, so this is one loop over the bytes without a call per
// value, and it steps over the plain runs of strings several bytes at a time.
class WriterForm {
 public:
  explicit WriterForm(std::string_view text) : text_(text), p_(text.data()), end_(text.data() + text.size()) {}

  bool whole() {
    enum class Next { Value, Key, AfterValue };
    // Bit d of `objects` tells whether the container at depth d + 1 is an object; the keys of
    // the objects open at once stay on the stack, each object's from `first_key[depth]` on.
    std::uint64_t objects = 0;
    std::size_t depth = 0;
    Key keys[kKeysChecked];
    std::size_t key_count = 0;
    std::size_t first_key[kDepthChecked + 1];
    Next next = Next::Value;
    while (true) {
      switch (next) {
        case Next::Value: {
          if (p_ == end_) return false;
          const char c = *p_;
          if (c == '"') {
            if (!string()) return false;
          } else if (c == '{' || c == '[') {
            if (depth == kDepthChecked) return false;
            const bool object = c == '{';
            ++p_;
            if (p_ != end_ && *p_ == (object ? '}' : ']')) {
              ++p_;
            } else {
              objects = object ? objects | (std::uint64_t{1} << depth) : objects & ~(std::uint64_t{1} << depth);
              ++depth;
              first_key[depth] = key_count;
              next = object ? Next::Key : Next::Value;
              continue;
            }
          } else if (c == 'n') {
            if (!word("null")) return false;
          } else if (c == 't') {
            if (!word("true")) return false;
          } else if (c == 'f') {
            if (!word("false")) return false;
          } else if (!integer()) {
            return false;
          }
          next = Next::AfterValue;
          continue;
        }
        case Next::Key: {
          // In the writer's form equal keys have equal texts, so comparing the texts finds repeats.
          if (p_ == end_ || *p_ != '"') return false;
          const char* key_start = p_;
          if (!string()) return false;
          const Key key{key_start, static_cast<std::size_t>(p_ - key_start)};
          for (std::size_t i = first_key[depth]; i < key_count; ++i) {
            if (keys[i].size == key.size && std::memcmp(keys[i].data, key.data, key.size) == 0) return false;
          }
          if (key_count == kKeysChecked) return false;
          keys[key_count++] = key;
          if (p_ == end_ || *p_ != ':') return false;
          ++p_;
          next = Next::Value;
          continue;
        }
        case Next::AfterValue: {
          if (depth == 0) return p_ == end_;
          if (p_ == end_) return false;
          const bool object = (objects >> (depth - 1)) & 1;
          if (*p_ == ',') {
            ++p_;
            next = object ? Next::Key : Next::Value;
            continue;
          }
          if (*p_ != (object ? '}' : ']')) return false;
          ++p_;
          key_count = first_key[depth];
          --depth;
          continue;
        }
      }
    }
  }

 private:
  struct Key {
    const char* data;
    std::size_t size;
  };

  bool word(std::string_view w) {
    if (static_cast<std::size_t>(end_ - p_) < w.size() || std::memcmp(p_, w.data(), w.size()) != 0) return false;
    p_ += w.size();
    return true;
  }

  static int lower_hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  }

  // Raw printable ASCII but the quote and the backslash, valid UTF-8 as it is, the short escapes
  // \" \\ \n \r \t \b \f, and \u00xx (lower-case hex) for the other control characters only.
  bool string() {
    ++p_;
    while (true) {
      p_ = json_detail::plain_run_end(p_, end_);
      if (p_ == end_) return false;
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c < 0x20) return false;
      if (c >= 0x80) {
        auto d = decode_utf8(text_, static_cast<std::size_t>(p_ - text_.data()));
        if (!d) return false;
        p_ += d->length;
        continue;
      }
      // The backslash.
      if (end_ - p_ < 2) return false;
      const char escape = p_[1];
      if (escape == '"' || escape == '\\' || escape == 'n' || escape == 'r' || escape == 't' || escape == 'b' ||
          escape == 'f') {
        p_ += 2;
        continue;
      }
      if (escape != 'u' || end_ - p_ < 6 || p_[2] != '0' || p_[3] != '0') return false;
      const int high = lower_hex(p_[4]);
      const int low = lower_hex(p_[5]);
      if (high < 0 || high > 1 || low < 0) return false;
      const int code = high * 16 + low;
      if (code == '\b' || code == '\t' || code == '\n' || code == '\f' || code == '\r') return false;
      p_ += 6;
    }
  }

  // Integers that the reader keeps as integers; "-0", fractions and exponents are written
  // otherwise, so they are left to the reader.
  bool integer() {
    const char* first = p_;
    const bool negative = *p_ == '-';
    if (negative) ++p_;
    const char* digits = p_;
    while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    if (p_ == digits) return false;
    if (*digits == '0' && p_ - digits > 1) return false;
    if (p_ != end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E')) return false;
    if (negative) {
      std::int64_t v = 0;
      const auto result = std::from_chars(first, p_, v);
      return result.ec == std::errc() && result.ptr == p_ && v != 0;
    }
    std::uint64_t v = 0;
    const auto result = std::from_chars(first, p_, v);
    return result.ec == std::errc() && result.ptr == p_;
  }

  std::string_view text_;
  const char* p_;
  const char* end_;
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
