/*
 * Writes, reads, compares and edits JSON values. Writing walks the value tree recursively and
 * appends to one string, either compact or indented by two spaces. Reading is a single pass in
 * which the parse steps share one position: a step starts on its first character, leaves the
 * position just past what it took, and hands an error up to end the whole read. The value methods
 * work on one variant: asking for a wrong kind gives an empty answer such as nullopt, a null
 * pointer or a shared null, while set() and push() turn null into the container they need.
 */
#include "core/json.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

#include <fmt/format.h>

#include "core/decimal.hpp"
#include "core/json_plain.hpp"
#include "core/text.hpp"

namespace core {

namespace {

// Both operator[] overloads return a reference to this for whatever is missing, so lookups can be
// chained, as in v["a"]["b"], without a test at each step.
const Json kNull;

// Counts the arrays and objects open at once: 128 nested levels are read and the 129th is refused.
// This bounds the parser's recursion, and with it the stack it uses.
constexpr std::size_t kDepthMax = 128;
// Objects longer than this get a key index while they are read, so that repeated keys are found
// without a scan per member.
constexpr std::size_t kIndexedObjectMin = 16;

// ---- writing --------------------------------------------------------------------------------

void append_double(std::string& out, double value) {
  // JSON has no notation for infinity or NaN; null keeps the output valid, though the value no
  // longer reads back as a number.
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  if (value == 0) {
    // Negative zero compares equal to zero, so its sign has to be asked for with signbit.
    out += std::signbit(value) ? "-0.0" : "0.0";
    return;
  }
  // The shortest digits that read back to the same double, in scientific form ("1.2345e+02"),
  // then laid out the way JSON writers conventionally do: plain notation from 1e-5 up to below
  // 1e16 (whole values keep a ".0"), an exponent beyond that.
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value,
                                    std::chars_format::scientific);
  std::string_view sci(buffer, static_cast<std::size_t>(result.ptr - buffer));
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  const std::size_t e_at = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_at)) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = 0;
  std::string_view exp_text = sci.substr(e_at + 1);
  // from_chars accepts a minus sign but no plus; without this step "+02" would fail to parse and
  // the exponent would stay 0.
  if (exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);

  const auto length = static_cast<int>(digits.size());
  const int kk = exponent + 1;  // 10^(kk-1) <= |value| < 10^kk
  // Example: 123.45 gives digits 12345 and exponent 2, so kk = 3 and k = -2, and the second branch
  // puts the point after three digits. 1200 gives digits 12, kk = 4 and k = 2, so the first branch
  // adds two zeros and ".0".
  const int k = kk - length;    // value = digits * 10^k
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out.append(digits, 0, static_cast<std::size_t>(kk));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    // Example: 0.00012 has digits 12 and kk = -3, so three zeros stand between the point and the
    // digits.
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out.push_back(digits[0]);
    if (length > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    // kk - 1 is the exponent that belongs to one digit before the point: 1e20 has kk = 21 and is
    // written "1e20".
    fmt::format_to(std::back_inserter(out), "e{}", kk - 1);
  }
}

// Plain runs (printable ASCII other than the quote and the backslash) go out as they are; the
// rest is escaped, and broken UTF-8 becomes U+FFFD.
void append_quoted(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  const char* p = text.data();
  const char* const end = p + text.size();
  // Most texts are plain throughout: the quotes and the text in one append.
  const char* run = json_detail::plain_run_end(p, end);
  if (run == end) {
    // The new length is worked out here, not from the size the callback gets: libstdc++ 12
    // passes the grown capacity there when the string has to grow.
    const std::size_t at = out.size();
    const std::size_t n = text.size();
    out.resize_and_overwrite(at + n + 2, [&](char* data, std::size_t) {
      data[at] = '"';
      if (n != 0) std::memcpy(data + at + 1, p, n);
      data[at + n + 1] = '"';
      return at + n + 2;
    });
    return;
  }
  out.push_back('"');
  while (true) {
    // Replies are mostly plain text: copy each run of it at once rather than byte by byte.
    if (run > p) {
      out.append(p, static_cast<std::size_t>(run - p));
      p = run;
    }
    if (p == end) break;
    const auto c = static_cast<unsigned char>(*p);
    if (c >= 0x80) {
      // Non-ASCII passes through; a byte that is not valid UTF-8 would make the whole text
      // invalid JSON, so it becomes U+FFFD.
      const auto pos = static_cast<std::size_t>(p - text.data());
      if (auto d = decode_utf8(text, pos)) {
        out.append(text.substr(pos, d->length));
        p += d->length;
      } else {
        // Only one byte is skipped per replacement, so decoding is tried again at the very next
        // byte and a valid character after the broken one survives.
        out += "\xEF\xBF\xBD";
        ++p;
      }
    } else {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0x0f]);
      }
      ++p;
    }
    // The next run is looked up after each escaped or non-ASCII character. It may be empty, in
    // which case the loop goes straight on to the next special character.
    run = json_detail::plain_run_end(p, end);
  }
  out.push_back('"');
}

template <class T>
void append_integer(std::string& out, T value) {
  // The longest 64-bit integers take 20 characters, sign included, so to_chars cannot run out of
  // room and its error code needs no test.
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, static_cast<std::size_t>(result.ptr - buffer));
}

void newline_indent(std::string& out, std::size_t depth) {
  out.push_back('\n');
  out.append(depth * 2, ' ');
}

// `depth` is the number of containers around the value and serves only the indentation. The
// accessors are dereferenced without a test because each is called just for the kind it answers.
void write(const Json& value, std::string& out, bool pretty, std::size_t depth) {
  switch (value.kind()) {
    case Json::Kind::Null: out += "null"; return;
    case Json::Kind::Bool: out += *value.as_bool() ? "true" : "false"; return;
    case Json::Kind::Int: append_integer(out, *value.as_int64()); return;
    case Json::Kind::UInt: append_integer(out, *value.as_uint64()); return;
    case Json::Kind::Double: append_double(out, *value.as_double()); return;
    case Json::Kind::String: append_quoted(out, *value.as_string()); return;
    case Json::Kind::Array: {
      const Json::Array& items = *value.as_array();
      out.push_back('[');
      for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out.push_back(',');
        if (pretty) newline_indent(out, depth + 1);
        write(items[i], out, pretty, depth + 1);
      }
      // An empty array stays "[]" in the pretty form; only a filled one gets its closing bracket
      // on a line of its own.
      if (pretty && !items.empty()) newline_indent(out, depth);
      out.push_back(']');
      return;
    }
    case Json::Kind::Object: {
      const Json::Object& members = *value.as_object();
      out.push_back('{');
      for (std::size_t i = 0; i < members.size(); ++i) {
        if (i > 0) out.push_back(',');
        if (pretty) newline_indent(out, depth + 1);
        append_quoted(out, members[i].key);
        out += pretty ? ": " : ":";
        write(members[i].value, out, pretty, depth + 1);
      }
      if (pretty && !members.empty()) newline_indent(out, depth);
      out.push_back('}');
      return;
    }
  }
}

// ---- numbers compared by value --------------------------------------------------------------

std::optional<__int128> integral_value(const Json& v) {
  // 128 bits hold both the signed and the unsigned 64-bit range, so the two compare without
  // wrapping: -1 does not equal 18446744073709551615.
  if (auto i = v.as_int64()) return *i;
  if (auto u = v.as_uint64()) return static_cast<__int128>(*u);
  return std::nullopt;
}

// Both arguments must be numbers, because as_double() is dereferenced unchecked below; operator==
// tests that before it calls this.
bool numbers_equal(const Json& a, const Json& b) {
  const auto ia = integral_value(a);
  const auto ib = integral_value(b);
  if (ia && ib) return *ia == *ib;
  const double da = *a.as_double();
  const double db = *b.as_double();
  if (!ia && !ib) return da == db;
  // One integer, one double: equal only when the double is exactly that whole number.
  const __int128 whole = ia ? *ia : *ib;
  const double other = ia ? db : da;
  // Casting infinity or NaN to an integer is undefined, and a fraction would be cut off, making
  // 2.5 equal to 2; so these are ruled out before the cast.
  if (!std::isfinite(other) || std::trunc(other) != other || std::fabs(other) > 1.8e19) {
    return false;
  }
  // The comparison is made on integers because the other direction can round: 9007199254740993 as
  // a double becomes 9007199254740992 and would match a number it differs from.
  return static_cast<__int128>(other) == whole;
}

// ---- reading --------------------------------------------------------------------------------

class Parser {
 public:
  // Holds a view, not a copy, so the text must outlive the parser. The position is not reset by
  // run(), so a parser serves for one read.
  explicit Parser(std::string_view text) : text_(text) {}

  std::expected<Json, std::string> run() {
    skip_space();
    auto value = parse_value(0);
    if (!value) return value;
    skip_space();
    // A text holds exactly one value with optional white space around it; "1 2" fails here at the
    // 2.
    if (pos_ < text_.size()) return error("trailing characters");
    return value;
  }

 private:
  std::unexpected<std::string> error(std::string_view what) const { return error_at(what, pos_); }

  std::unexpected<std::string> error_at(std::string_view what, std::size_t at) const {
    std::size_t line = 1;
    std::size_t column = 0;
    for (std::size_t i = 0; i < at && i < text_.size(); ++i) {
      if (text_[i] == '\n') {
        ++line;
        column = 0;
      } else {
        ++column;
      }
    }
    return std::unexpected(fmt::format("{} at line {} column {}", what, line, column + 1));
  }

  void skip_space() {
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
      ++pos_;
    }
  }

  bool at_end() const { return pos_ >= text_.size(); }

  bool take_word(std::string_view word) {
    // On a mismatch the position stays put, so the error names the word's first letter. What
    // follows the word is not looked at: "nullx" is taken as null, and the caller then refuses the
    // x.
    if (text_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  // `depth` is the number of containers already open; arrays and objects are entered with one
  // more, while other values ignore it. A misspelt word breaks out of the switch to the common
  // error at the end.
  std::expected<Json, std::string> parse_value(std::size_t depth) {
    if (at_end()) return error("EOF while parsing a value");
    switch (text_[pos_]) {
      case 'n': if (take_word("null")) return Json(); break;
      case 't': if (take_word("true")) return Json(true); break;
      case 'f': if (take_word("false")) return Json(false); break;
      case '"': {
        auto s = parse_string();
        if (!s) return std::unexpected(s.error());
        return Json(std::move(*s));
      }
      case '[': return parse_array(depth + 1);
      case '{': return parse_object(depth + 1);
      default:
        if (text_[pos_] == '-' || (text_[pos_] >= '0' && text_[pos_] <= '9')) {
          return parse_number();
        }
    }
    return error("expected value");
  }

  std::expected<Json, std::string> parse_array(std::size_t depth) {
    if (depth > kDepthMax) return error("recursion limit exceeded");
    ++pos_;  // '['
    Json::Array items;
    skip_space();
    // The empty array is settled before the loop, because each turn of the loop demands an item.
    if (!at_end() && text_[pos_] == ']') {
      ++pos_;
      return Json(std::move(items));
    }
    while (true) {
      skip_space();
      auto item = parse_value(depth);
      if (!item) return item;
      items.push_back(std::move(*item));
      skip_space();
      if (at_end()) return error("EOF while parsing a list");
      if (text_[pos_] == ']') {
        ++pos_;
        return Json(std::move(items));
      }
      if (text_[pos_] != ',') return error("expected `,` or `]`");
      ++pos_;
      skip_space();
      // Tested here for the sake of the message: parse_value() would refuse the bracket as well,
      // but only with "expected value".
      if (!at_end() && text_[pos_] == ']') return error("trailing comma");
    }
  }

  std::expected<Json, std::string> parse_object(std::size_t depth) {
    if (depth > kDepthMax) return error("recursion limit exceeded");
    ++pos_;  // '{'
    Json::Object members;
    // Maps a key to its place in `members`. It stays empty for short objects; insert() fills it
    // once the object is long enough.
    std::unordered_map<std::string, std::size_t> index;
    skip_space();
    if (!at_end() && text_[pos_] == '}') {
      ++pos_;
      return Json(std::move(members));
    }
    while (true) {
      skip_space();
      if (at_end()) return error("EOF while parsing an object");
      if (text_[pos_] != '"') return error("key must be a string");
      auto key = parse_string();
      if (!key) return std::unexpected(key.error());
      skip_space();
      if (at_end()) return error("EOF while parsing an object");
      if (text_[pos_] != ':') return error("expected `:`");
      ++pos_;
      skip_space();
      auto value = parse_value(depth);
      if (!value) return value;
      insert(members, index, std::move(*key), std::move(*value));
      skip_space();
      if (at_end()) return error("EOF while parsing an object");
      if (text_[pos_] == '}') {
        ++pos_;
        return Json(std::move(members));
      }
      if (text_[pos_] != ',') return error("expected `,` or `}`");
      ++pos_;
      skip_space();
      if (!at_end() && text_[pos_] == '}') return error("trailing comma");
    }
  }

  // A repeated key keeps its first place and takes the last value: {"a":1,"b":2,"a":3} is read as
  // {"a":3,"b":2}. Short objects are scanned for the key; longer ones are looked up in `index`.
  static void insert(Json::Object& members, std::unordered_map<std::string, std::size_t>& index,
                     std::string key, Json value) {
    if (members.size() < kIndexedObjectMin) {
      for (auto& m : members) {
        if (m.key == key) {
          m.value = std::move(value);
          return;
        }
      }
      members.push_back({std::move(key), std::move(value)});
      // The member that brings the size to kIndexedObjectMin triggers the fill, exactly once.
      // Later members no longer enter this branch and are added to the index and the list
      // together, so the two stay in step.
      if (members.size() == kIndexedObjectMin) {
        for (std::size_t i = 0; i < members.size(); ++i) index.emplace(members[i].key, i);
      }
      return;
    }
    // One call both looks the key up and adds it with the place the new member is about to take.
    // The key is copied because the member needs its own, and places are stored rather than
    // pointers, which would dangle when the list grows.
    auto [it, inserted] = index.emplace(key, members.size());
    if (!inserted) {
      members[it->second].value = std::move(value);
      return;
    }
    members.push_back({std::move(key), std::move(value)});
  }

  std::expected<std::uint32_t, std::string> parse_hex4() {
    if (pos_ + 4 > text_.size()) {
      // Moves to the end so that the error names the place where the text ran out.
      pos_ = text_.size();
      return error("EOF while parsing a string");
    }
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = text_[pos_];
      int digit;
      if (c >= '0' && c <= '9') digit = c - '0';
      else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
      else return error("invalid escape");
      value = value * 16 + static_cast<std::uint32_t>(digit);
      ++pos_;
    }
    return value;
  }

  std::expected<std::string, std::string> parse_string() {
    ++pos_;  // opening quote
    std::string out;
    while (true) {
      if (at_end()) return error("EOF while parsing a string");
      const auto c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"') {
        ++pos_;
        return out;
      }
      // JSON allows control characters in a string only as escapes, so a raw line break or tab is
      // refused.
      if (c < 0x20) return error("control character (\\u0000-\\u001F) found while parsing a string");
      if (c >= 0x80) {
        auto d = decode_utf8(text_, pos_);
        // Broken UTF-8 fails the whole read, unlike in append_quoted(), which replaces the bad
        // byte and goes on.
        if (!d) return error("invalid unicode code point");
        out.append(text_.substr(pos_, d->length));
        pos_ += d->length;
        continue;
      }
      if (c != '\\') {
        out.push_back(static_cast<char>(c));
        ++pos_;
        continue;
      }
      ++pos_;
      if (at_end()) return error("EOF while parsing a string");
      const char escape = text_[pos_++];
      switch (escape) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          auto unit = parse_hex4();
          if (!unit) return std::unexpected(unit.error());
          std::uint32_t cp = *unit;
          // Code points above U+FFFF are written as a leading and a trailing surrogate, in that
          // order; either half alone is no character and could not be stored as valid UTF-8.
          if (cp >= 0xDC00 && cp <= 0xDFFF) return error("lone trailing surrogate in hex escape");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (text_.substr(pos_, 2) != "\\u") return error("lone leading surrogate in hex escape");
            pos_ += 2;
            auto low = parse_hex4();
            if (!low) return std::unexpected(low.error());
            if (*low < 0xDC00 || *low > 0xDFFF) return error("lone leading surrogate in hex escape");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
          }
          append_utf8(out, static_cast<char32_t>(cp));
          break;
        }
        default:
          // The escape letter has already been passed; stepping back makes the error point at it.
          --pos_;
          return error("invalid escape");
      }
    }
  }

  // The literal is first checked against JSON's own grammar and only then converted, because
  // from_chars is more lenient: it would accept "01" or "1.", which JSON forbids.
  std::expected<Json, std::string> parse_number() {
    const std::size_t start = pos_;
    const bool negative = text_[pos_] == '-';
    if (negative) ++pos_;
    auto digit_here = [&] { return !at_end() && text_[pos_] >= '0' && text_[pos_] <= '9'; };
    if (!digit_here()) return error(at_end() ? "EOF while parsing a value" : "invalid number");
    if (text_[pos_] == '0') {
      ++pos_;
      if (digit_here()) return error("invalid number");
    } else {
      while (digit_here()) ++pos_;
    }
    bool integral = true;
    if (!at_end() && text_[pos_] == '.') {
      integral = false;
      ++pos_;
      if (!digit_here()) return error(at_end() ? "EOF while parsing a value" : "invalid number");
      while (digit_here()) ++pos_;
    }
    if (!at_end() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
      integral = false;
      ++pos_;
      if (!at_end() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
      if (!digit_here()) return error(at_end() ? "EOF while parsing a value" : "invalid number");
      while (digit_here()) ++pos_;
    }
    const std::string_view literal = text_.substr(start, pos_ - start);
    const char* first = literal.data();
    const char* last = literal.data() + literal.size();
    if (integral) {
      if (negative) {
        std::int64_t v = 0;
        if (std::from_chars(first, last, v).ec == std::errc()) return Json(v);
      } else {
        std::uint64_t v = 0;
        if (std::from_chars(first, last, v).ec == std::errc()) {
          // Whatever fits is stored signed, so a UInt from the parser is above INT64_MAX:
          // 9223372036854775807 becomes an Int and 9223372036854775808 a UInt, while
          // 18446744073709551616 fits neither and goes on to the double below.
          if (v <= static_cast<std::uint64_t>(INT64_MAX)) return Json(static_cast<std::int64_t>(v));
          return Json(v);
        }
      }
      // Integers beyond 64 bits are read as doubles, like any other number.
    }
    double d = 0;
    const auto result = std::from_chars(first, last, d);
    if (result.ec == std::errc::result_out_of_range) {
      // from_chars reports both overflow and underflow; strtod tells them apart.
      const std::string copy(literal);
      // strtod needs a terminated string, hence the copy; the literal is only a slice of the text.
      // 1e400 comes back infinite and is refused, while 1e-400 comes back as 0 and is accepted.
      d = std::strtod(copy.c_str(), nullptr);
      // The position is already past the literal, so the error is placed at its start instead.
      if (std::isinf(d)) return error_at("number out of range", start);
    } else if (result.ec != std::errc()) {
      return error_at("invalid number", start);
    }
    return Json(d);
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

// ---- Json -----------------------------------------------------------------------------------

Json Json::object(std::initializer_list<std::pair<std::string_view, Json>> members) {
  // Starts as an object rather than null, so an empty list gives {}. set() makes a repeated key
  // replace the earlier value.
  Json out{Object{}};
  for (const auto& [key, value] : members) out.set(key, value);
  return out;
}

Json Json::array(std::initializer_list<Json> items) { return Json(Array(items)); }

// Written as a string, so the digits never pass through a double and cannot be rounded there.
Json Json::decimal(const Decimal& value) { return Json(value.to_string()); }

Json Json::decimal(const std::optional<Decimal>& value) {
  return value ? decimal(*value) : Json();
}

bool Json::is_number() const {
  const Kind k = kind();
  return k == Kind::Int || k == Kind::UInt || k == Kind::Double;
}

std::optional<bool> Json::as_bool() const {
  if (const bool* b = std::get_if<bool>(&value_)) return *b;
  return std::nullopt;
}

std::optional<std::int64_t> Json::as_int64() const {
  if (const auto* i = std::get_if<std::int64_t>(&value_)) return *i;
  if (const auto* u = std::get_if<std::uint64_t>(&value_)) {
    // A UInt answers only when it fits: 5 held as unsigned gives 5, but 9223372036854775808 gives
    // nullopt instead of wrapping to a negative number.
    if (*u <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(*u);
  }
  return std::nullopt;
}

std::optional<std::uint64_t> Json::as_uint64() const {
  if (const auto* u = std::get_if<std::uint64_t>(&value_)) return *u;
  if (const auto* i = std::get_if<std::int64_t>(&value_)) {
    if (*i >= 0) return static_cast<std::uint64_t>(*i);
  }
  return std::nullopt;
}

// Answers for all three number kinds, which numbers_equal() relies on. Integers beyond 2^53 may be
// rounded to the nearest double.
std::optional<double> Json::as_double() const {
  if (const auto* d = std::get_if<double>(&value_)) return *d;
  if (const auto* i = std::get_if<std::int64_t>(&value_)) return static_cast<double>(*i);
  if (const auto* u = std::get_if<std::uint64_t>(&value_)) return static_cast<double>(*u);
  return std::nullopt;
}

const std::string* Json::as_string() const { return std::get_if<std::string>(&value_); }
const Json::Array* Json::as_array() const { return std::get_if<Array>(&value_); }
Json::Array* Json::as_array() { return std::get_if<Array>(&value_); }
const Json::Object* Json::as_object() const { return std::get_if<Object>(&value_); }
Json::Object* Json::as_object() { return std::get_if<Object>(&value_); }

// Scans the members in order and gives nullptr both for an absent key and for a value that is not
// an object. The pointer leads into the object itself, so adding or erasing members can invalidate
// it.
const Json* Json::find(std::string_view key) const {
  const Object* members = as_object();
  if (members == nullptr) return nullptr;
  for (const Member& m : *members) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

Json* Json::find(std::string_view key) {
  // Casting const away is sound here, because this overload is chosen only for an object that is
  // not const.
  return const_cast<Json*>(static_cast<const Json*>(this)->find(key));
}

const Json& Json::operator[](std::string_view key) const {
  const Json* found = find(key);
  return found != nullptr ? *found : kNull;
}

const Json& Json::operator[](std::size_t index) const {
  const Array* items = as_array();
  // The kind is tested before the size, and an index past the end gives the shared null instead of
  // undefined behaviour.
  if (items == nullptr || index >= items->size()) return kNull;
  return (*items)[index];
}

std::size_t Json::size() const {
  if (const Array* items = as_array()) return items->size();
  if (const Object* members = as_object()) return members->size();
  return 0;
}

Json& Json::set(std::string_view key, Json value) {
  // Lets a default-constructed value grow into an object with its first member; push() does the
  // same for arrays.
  if (is_null()) value_ = Object{};
  Object* members = as_object();
  if (members == nullptr) return *this;  // setting a member on a non-object changes nothing
  for (Member& m : *members) {
    if (m.key == key) {
      // The member keeps its place, so replacing a value does not change the order in which dump()
      // writes the keys.
      m.value = std::move(value);
      return *this;
    }
  }
  members->push_back({std::string(key), std::move(value)});
  return *this;
}

Json& Json::push(Json value) {
  if (is_null()) value_ = Array{};
  // On a value that is neither null nor an array nothing is added, and no error is reported.
  if (Array* items = as_array()) items->push_back(std::move(value));
  return *this;
}

bool Json::erase(std::string_view key) {
  Object* members = as_object();
  if (members == nullptr) return false;
  for (auto it = members->begin(); it != members->end(); ++it) {
    if (it->key == key) {
      // Erasing invalidates the iterator, so the method returns at once; the members that remain
      // keep their order.
      members->erase(it);
      return true;
    }
  }
  return false;
}

std::string Json::dump() const {
  std::string out;
  dump_to(out);
  return out;
}

// Appends to `out` and leaves what it already holds, so several values can be written into one
// buffer.
void Json::dump_to(std::string& out) const { write(*this, out, false, 0); }

std::string Json::dump_pretty() const {
  std::string out;
  write(*this, out, true, 0);
  return out;
}

std::expected<Json, std::string> Json::parse(std::string_view text, std::size_t size_bytes_max) {
  // Tested before any parsing, so an oversized text costs no work; a text of exactly the limit is
  // still read.
  if (text.size() > size_bytes_max) {
    return std::unexpected(
        fmt::format("JSON text of {} bytes exceeds the limit of {} bytes", text.size(),
                    size_bytes_max));
  }
  return Parser(text).run();
}

bool operator==(const Json& a, const Json& b) {
  // Numbers are compared by value whatever their kind, so 1 equals 1.0. Other values of different
  // kinds are unequal: the string "1" does not equal the number 1.
  if (a.is_number() && b.is_number()) return numbers_equal(a, b);
  return a.value_ == b.value_;
}

// Gives the same text that dump() writes for a double: 2 becomes "2.0", and a value that is not
// finite becomes "null".
std::string json_double_text(double value) {
  std::string out;
  append_double(out, value);
  return out;
}

void json_append_quoted(std::string& out, std::string_view text) { append_quoted(out, text); }

}  // namespace core
