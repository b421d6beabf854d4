#include "decode/json_reader.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>
#include <unordered_map>

#include <fmt/core.h>

#include "core/json.hpp"
#include "core/text.hpp"

namespace decode {

namespace {

bool is_digit(int c) { return c >= '0' && c <= '9'; }

int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

JsonErrorCategory category_of(SyntaxError code) {
  switch (code) {
    case SyntaxError::EofWhileParsingList:
    case SyntaxError::EofWhileParsingObject:
    case SyntaxError::EofWhileParsingString:
    case SyntaxError::EofWhileParsingValue:
      return JsonErrorCategory::Eof;
    default:
      return JsonErrorCategory::Syntax;
  }
}

// Characters that the messages show escaped besides the control characters: invisible format
// characters, which would otherwise make two different keys look the same in a refusal.
bool shown_escaped(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0xAD || c == 0x061C || c == 0x180E ||
         (c >= 0x200B && c <= 0x200F) || (c >= 0x2028 && c <= 0x202E) ||
         (c >= 0x2060 && c <= 0x206F) || c == 0xFEFF || (c >= 0xFFF0 && c <= 0xFFFB);
}

// The order of magnitude of a decimal number text: > 0 when its value is at least 1. Only used to
// tell overflow from underflow when the conversion reports a value out of range.
bool magnitude_above_one(std::string_view lexeme) {
  std::size_t i = 0;
  if (i < lexeme.size() && lexeme[i] == '-') ++i;
  long long magnitude = 0;
  bool found = false;
  long long integer_digits = 0;
  std::size_t integer_start = i;
  while (i < lexeme.size() && is_digit(lexeme[i])) ++i;
  integer_digits = static_cast<long long>(i - integer_start);
  for (std::size_t k = integer_start; k < i; ++k) {
    if (lexeme[k] != '0') {
      magnitude = integer_digits - static_cast<long long>(k - integer_start);
      found = true;
      break;
    }
  }
  if (i < lexeme.size() && lexeme[i] == '.') {
    ++i;
    long long position = 0;
    while (i < lexeme.size() && is_digit(lexeme[i])) {
      if (!found && lexeme[i] != '0') {
        magnitude = -position;
        found = true;
      }
      ++position;
      ++i;
    }
  }
  if (!found) return false;
  long long exponent = 0;
  if (i < lexeme.size() && (lexeme[i] == 'e' || lexeme[i] == 'E')) {
    ++i;
    bool negative = false;
    if (i < lexeme.size() && (lexeme[i] == '+' || lexeme[i] == '-')) negative = lexeme[i++] == '-';
    while (i < lexeme.size() && is_digit(lexeme[i])) {
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (lexeme[i] - '0');
      ++i;
    }
    if (negative) exponent = -exponent;
  }
  return magnitude + exponent > 0;
}

}  // namespace

// ---- texts ----------------------------------------------------------------------------------

std::string_view syntax_message(SyntaxError code) {
  switch (code) {
    case SyntaxError::EofWhileParsingList: return "EOF while parsing a list";
    case SyntaxError::EofWhileParsingObject: return "EOF while parsing an object";
    case SyntaxError::EofWhileParsingString: return "EOF while parsing a string";
    case SyntaxError::EofWhileParsingValue: return "EOF while parsing a value";
    case SyntaxError::ExpectedColon: return "expected `:`";
    case SyntaxError::ExpectedListCommaOrEnd: return "expected `,` or `]`";
    case SyntaxError::ExpectedObjectCommaOrEnd: return "expected `,` or `}`";
    case SyntaxError::ExpectedSomeIdent: return "expected ident";
    case SyntaxError::ExpectedSomeValue: return "expected value";
    case SyntaxError::InvalidEscape: return "invalid escape";
    case SyntaxError::InvalidNumber: return "invalid number";
    case SyntaxError::NumberOutOfRange: return "number out of range";
    case SyntaxError::InvalidUnicodeCodePoint: return "invalid unicode code point";
    case SyntaxError::ControlCharacterWhileParsingString:
      return "control character (\\u0000-\\u001F) found while parsing a string";
    case SyntaxError::KeyMustBeAString: return "key must be a string";
    case SyntaxError::LoneLeadingSurrogateInHexEscape: return "lone leading surrogate in hex escape";
    case SyntaxError::UnexpectedEndOfHexEscape: return "unexpected end of hex escape";
    case SyntaxError::TrailingComma: return "trailing comma";
    case SyntaxError::TrailingCharacters: return "trailing characters";
    case SyntaxError::RecursionLimitExceeded: return "recursion limit exceeded";
  }
  return "invalid JSON";
}

std::string JsonError::description() const {
  std::string out;
  if (!path.empty()) {
    out += path;
    out += ": ";
  }
  out += message;
  if (line != 0) out += fmt::format(" at line {} column {}", line, column);
  return out;
}

std::string float_message_text(double value) {
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
  // The shortest round-trip digits, then laid out: plain notation while the decimal exponent
  // stays within -5..16, scientific beyond, and ".0" after whole numbers in plain notation.
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string_view sci(buffer, static_cast<std::size_t>(result.ptr - buffer));
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const std::size_t e_at = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_at)) {
    if (c != '.') digits += c;
  }
  int exponent = 0;
  std::from_chars(sci.data() + e_at + 1 + (sci[e_at + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exponent);
  const int length = static_cast<int>(digits.size());
  const int kk = exponent + 1;  // 10^(kk-1) <= |value| < 10^kk
  const int k = kk - length;    // value = digits * 10^k
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else if (length == 1) {
    out += digits;
    out += fmt::format("e{}", kk - 1);
  } else {
    out += digits.front();
    out += '.';
    out += digits.substr(1);
    out += fmt::format("e{}", kk - 1);
  }
  return out;
}

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto decoded = core::decode_utf8(text, pos);
    if (!decoded) {
      out += "\xEF\xBF\xBD";
      ++pos;
      continue;
    }
    const char32_t c = decoded->code_point;
    switch (c) {
      case U'\0': out += "\\0"; break;
      case U'\t': out += "\\t"; break;
      case U'\r': out += "\\r"; break;
      case U'\n': out += "\\n"; break;
      case U'\\': out += "\\\\"; break;
      case U'"': out += "\\\""; break;
      default:
        if (shown_escaped(c)) {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
        } else {
          out.append(text.substr(pos, decoded->length));
        }
    }
    pos += decoded->length;
  }
  out += '"';
  return out;
}

std::string Unexpected::describe() const {
  switch (kind) {
    case Kind::Null: return "null";
    case Kind::Bool: return fmt::format("boolean `{}`", boolean ? "true" : "false");
    case Kind::Unsigned: return fmt::format("integer `{}`", unsigned_value);
    case Kind::Signed: return fmt::format("integer `{}`", signed_value);
    case Kind::Float: return fmt::format("floating point `{}`", float_message_text(float_value));
    case Kind::Str: return "string " + debug_quoted(text);
    case Kind::Seq: return "sequence";
    case Kind::Map: return "map";
  }
  return "value";
}

Unexpected JsonNumber::unexpected() const {
  Unexpected u;
  switch (kind) {
    case Kind::Unsigned:
      u.kind = Unexpected::Kind::Unsigned;
      u.unsigned_value = unsigned_value;
      break;
    case Kind::Signed:
      u.kind = Unexpected::Kind::Signed;
      u.signed_value = signed_value;
      break;
    case Kind::Float:
      u.kind = Unexpected::Kind::Float;
      u.float_value = float_value;
      break;
  }
  return u;
}

// ---- reader ---------------------------------------------------------------------------------

JsonReader::JsonReader(std::string_view text) : text_(text) {}

JsonReader JsonReader::for_buffered_content(std::string_view text) {
  JsonReader reader(text);
  reader.buffered_content_ = true;
  return reader;
}

int JsonReader::peek_token() {
  while (index_ < text_.size()) {
    const char c = text_[index_];
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return static_cast<unsigned char>(c);
    ++index_;
  }
  return kEnd;
}

void JsonReader::position_of(std::size_t offset, std::size_t& line, std::size_t& column) const {
  std::size_t start_of_line = 0;
  line = 1;
  for (std::size_t i = 0; i < offset && i < text_.size(); ++i) {
    if (text_[i] == '\n') {
      ++line;
      start_of_line = i + 1;
    }
  }
  column = offset - start_of_line;
}

std::string JsonReader::render_path() const {
  bool only_unknown = true;
  for (const Step& step : path_) {
    if (step.kind != Step::Kind::Unknown) only_unknown = false;
  }
  if (only_unknown) return {};
  std::string out;
  bool first = true;
  for (const Step& step : path_) {
    if (step.kind != Step::Kind::Index && !first) out += '.';
    switch (step.kind) {
      case Step::Kind::Key:
      case Step::Kind::Variant: out += step.name; break;
      case Step::Kind::Index: out += fmt::format("[{}]", step.index); break;
      case Step::Kind::Unknown: out += '?'; break;
    }
    first = false;
  }
  return out;
}

bool JsonReader::record(JsonErrorCategory category, std::string message, std::size_t position,
                        bool positioned) {
  if (failed_) return false;
  failed_ = true;
  error_.category = category;
  error_.message = std::move(message);
  if (buffered_content_) {
    // Every failure over buffered content is one of fitting the value; where it happened is the
    // caller's place, not a place in this text.
    error_.category = JsonErrorCategory::Data;
    positioned = false;
  }
  if (positioned) position_of(position, error_.line, error_.column);
  error_.path = render_path();
  return false;
}

bool JsonReader::fail(SyntaxError code) {
  return record(category_of(code), std::string(syntax_message(code)), index_, true);
}

bool JsonReader::fail_peek(SyntaxError code) {
  return record(category_of(code), std::string(syntax_message(code)),
                std::min(index_ + 1, text_.size()), true);
}

bool JsonReader::fail_data(std::string message) {
  return record(JsonErrorCategory::Data, std::move(message), 0, false);
}

bool JsonReader::fail_invalid_type(const Unexpected& value, std::string_view expected) {
  return fail_data(fmt::format("invalid type: {}, expected {}", value.describe(), expected));
}

bool JsonReader::fail_invalid_value(const Unexpected& value, std::string_view expected) {
  return fail_data(fmt::format("invalid value: {}, expected {}", value.describe(), expected));
}

bool JsonReader::fail_invalid_length(std::size_t length, std::string_view expected) {
  return fail_data(fmt::format("invalid length {}, expected {}", length, expected));
}

bool JsonReader::fail_missing_field(std::string_view field) {
  return fail_data(fmt::format("missing field `{}`", field));
}

bool JsonReader::fail_duplicate_field(std::string_view field) {
  return fail_data(fmt::format("duplicate field `{}`", field));
}

bool JsonReader::fail_unknown_variant(std::string_view value, std::span<const std::string_view> names) {
  std::string expected;
  if (names.empty()) {
    return fail_data(fmt::format("unknown variant `{}`, there are no variants", value));
  }
  if (names.size() == 1) {
    expected = fmt::format("`{}`", names[0]);
  } else if (names.size() == 2) {
    expected = fmt::format("`{}` or `{}`", names[0], names[1]);
  } else {
    expected = "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i > 0) expected += ", ";
      expected += fmt::format("`{}`", names[i]);
    }
  }
  return fail_data(fmt::format("unknown variant `{}`, expected {}", value, expected));
}

void JsonReader::fix_position() {
  if (failed_ && error_.line == 0 && !buffered_content_) position_of(index_, error_.line, error_.column);
}

// ---- literals and strings -------------------------------------------------------------------

bool JsonReader::parse_ident(std::string_view rest) {
  for (char expected : rest) {
    if (index_ >= text_.size()) return fail(SyntaxError::EofWhileParsingValue);
    if (text_[index_++] != expected) return fail(SyntaxError::ExpectedSomeIdent);
  }
  return true;
}

bool JsonReader::decode_hex_escape(std::uint16_t& value) {
  if (text_.size() - index_ < 4) {
    index_ = text_.size();
    return fail(SyntaxError::EofWhileParsingString);
  }
  int result = 0;
  bool valid = true;
  for (int i = 0; i < 4; ++i) {
    const int digit = hex_value(static_cast<unsigned char>(text_[index_ + static_cast<std::size_t>(i)]));
    if (digit < 0) valid = false;
    result = (result << 4) | (digit & 0xF);
  }
  index_ += 4;
  if (!valid) return fail(SyntaxError::InvalidEscape);
  value = static_cast<std::uint16_t>(result);
  return true;
}

bool JsonReader::parse_unicode_escape() {
  std::uint16_t n = 0;
  if (!decode_hex_escape(n)) return false;
  if (n >= 0xDC00 && n <= 0xDFFF) return fail(SyntaxError::LoneLeadingSurrogateInHexEscape);
  if (n < 0xD800 || n > 0xDBFF) {
    core::append_utf8(scratch_, n);
    return true;
  }
  // A leading surrogate must be followed directly by the escape of a trailing one.
  if (index_ >= text_.size()) return fail(SyntaxError::EofWhileParsingString);
  if (text_[index_++] != '\\') return fail(SyntaxError::UnexpectedEndOfHexEscape);
  if (index_ >= text_.size()) return fail(SyntaxError::EofWhileParsingString);
  if (text_[index_++] != 'u') return fail(SyntaxError::UnexpectedEndOfHexEscape);
  std::uint16_t n2 = 0;
  if (!decode_hex_escape(n2)) return false;
  if (n2 < 0xDC00 || n2 > 0xDFFF) return fail(SyntaxError::LoneLeadingSurrogateInHexEscape);
  const char32_t code_point =
      ((static_cast<char32_t>(n - 0xD800) << 10) | static_cast<char32_t>(n2 - 0xDC00)) + 0x10000;
  core::append_utf8(scratch_, code_point);
  return true;
}

bool JsonReader::parse_escape() {
  if (index_ >= text_.size()) return fail(SyntaxError::EofWhileParsingString);
  switch (text_[index_++]) {
    case '"': scratch_ += '"'; return true;
    case '\\': scratch_ += '\\'; return true;
    case '/': scratch_ += '/'; return true;
    case 'b': scratch_ += '\b'; return true;
    case 'f': scratch_ += '\f'; return true;
    case 'n': scratch_ += '\n'; return true;
    case 'r': scratch_ += '\r'; return true;
    case 't': scratch_ += '\t'; return true;
    case 'u': return parse_unicode_escape();
    default: return fail(SyntaxError::InvalidEscape);
  }
}

bool JsonReader::parse_string(std::string_view& out) {
  scratch_.clear();
  bool copied = false;
  std::size_t start = index_;
  for (;;) {
    while (index_ < text_.size()) {
      const auto c = static_cast<unsigned char>(text_[index_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++index_;
    }
    if (index_ >= text_.size()) return fail(SyntaxError::EofWhileParsingString);
    const char c = text_[index_];
    if (c == '"') {
      std::string_view content;
      if (copied) {
        scratch_.append(text_.substr(start, index_ - start));
        content = scratch_;
      } else {
        content = text_.substr(start, index_ - start);
      }
      ++index_;
      if (!core::is_valid_utf8(content)) return fail(SyntaxError::InvalidUnicodeCodePoint);
      out = content;
      return true;
    }
    if (c == '\\') {
      scratch_.append(text_.substr(start, index_ - start));
      copied = true;
      ++index_;
      if (!parse_escape()) return false;
      start = index_;
      continue;
    }
    ++index_;
    return fail(SyntaxError::ControlCharacterWhileParsingString);
  }
}

bool JsonReader::skip_escape() {
  if (index_ >= text_.size()) return fail(SyntaxError::EofWhileParsingString);
  switch (text_[index_++]) {
    case '"':
    case '\\':
    case '/':
    case 'b':
    case 'f':
    case 'n':
    case 'r':
    case 't':
      return true;
    case 'u': {
      // Skipped strings are never built, so a lone surrogate is of no concern here.
      std::uint16_t ignored = 0;
      return decode_hex_escape(ignored);
    }
    default:
      return fail(SyntaxError::InvalidEscape);
  }
}

bool JsonReader::skip_string() {
  for (;;) {
    while (index_ < text_.size()) {
      const auto c = static_cast<unsigned char>(text_[index_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++index_;
    }
    if (index_ >= text_.size()) return fail(SyntaxError::EofWhileParsingString);
    const char c = text_[index_];
    if (c == '"') {
      ++index_;
      return true;
    }
    if (c == '\\') {
      ++index_;
      if (!skip_escape()) return false;
      continue;
    }
    ++index_;
    return fail(SyntaxError::ControlCharacterWhileParsingString);
  }
}

// ---- numbers --------------------------------------------------------------------------------

bool JsonReader::parse_number(bool positive, JsonNumber& out) {
  const std::size_t start = positive ? index_ : index_ - 1;
  if (index_ >= text_.size()) return fail(SyntaxError::EofWhileParsingValue);
  const char first = text_[index_++];
  std::uint64_t significand = 0;
  if (first == '0') {
    // One leading zero only.
    if (is_digit(peek())) return fail_peek(SyntaxError::InvalidNumber);
  } else if (first >= '1' && first <= '9') {
    significand = static_cast<std::uint64_t>(first - '0');
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    while (is_digit(peek())) {
      const auto digit = static_cast<std::uint64_t>(peek() - '0');
      if (significand >= kMax / 10 && (significand > kMax / 10 || digit > kMax % 10)) {
        return parse_long_integer(positive, start, out);
      }
      eat();
      significand = significand * 10 + digit;
    }
  } else {
    return fail(SyntaxError::InvalidNumber);
  }
  const int next = peek();
  if (next == '.') return parse_decimal(positive, start, significand == 0, out);
  if (next == 'e' || next == 'E') return parse_exponent(positive, start, significand == 0, out);
  if (positive) {
    out.kind = JsonNumber::Kind::Unsigned;
    out.unsigned_value = significand;
    return true;
  }
  // Minus zero and negatives below the 64-bit range are floating point.
  const auto negated = static_cast<std::int64_t>(0 - significand);
  if (negated >= 0) {
    out.kind = JsonNumber::Kind::Float;
    out.float_value = -static_cast<double>(significand);
  } else {
    out.kind = JsonNumber::Kind::Signed;
    out.signed_value = negated;
  }
  return true;
}

bool JsonReader::parse_long_integer(bool positive, std::size_t start, JsonNumber& out) {
  for (;;) {
    const int c = peek();
    if (is_digit(c)) {
      eat();
    } else if (c == '.') {
      return parse_decimal(positive, start, false, out);
    } else if (c == 'e' || c == 'E') {
      return parse_exponent(positive, start, false, out);
    } else {
      return finish_float(positive, start, out);
    }
  }
}

bool JsonReader::parse_decimal(bool positive, std::size_t start, bool zero_so_far, JsonNumber& out) {
  eat();  // "."
  bool any_digit = false;
  while (is_digit(peek())) {
    if (peek() != '0') zero_so_far = false;
    eat();
    any_digit = true;
  }
  if (!any_digit) {
    return fail_peek(peek() == kEnd ? SyntaxError::EofWhileParsingValue : SyntaxError::InvalidNumber);
  }
  const int next = peek();
  if (next == 'e' || next == 'E') return parse_exponent(positive, start, zero_so_far, out);
  return finish_float(positive, start, out);
}

bool JsonReader::parse_exponent(bool positive, std::size_t start, bool zero_so_far, JsonNumber& out) {
  eat();  // "e"
  bool positive_exponent = true;
  if (peek() == '+') {
    eat();
  } else if (peek() == '-') {
    eat();
    positive_exponent = false;
  }
  if (index_ >= text_.size()) return fail(SyntaxError::EofWhileParsingValue);
  const char first = text_[index_++];
  if (!is_digit(first)) return fail(SyntaxError::InvalidNumber);
  std::int32_t exponent = first - '0';
  constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
  while (is_digit(peek())) {
    const std::int32_t digit = peek() - '0';
    eat();
    if (exponent >= kMax / 10 && (exponent > kMax / 10 || digit > kMax % 10)) {
      // An exponent beyond 32 bits: a non-zero number with a positive one cannot be held, any
      // other is zero.
      if (!zero_so_far && positive_exponent) return fail(SyntaxError::NumberOutOfRange);
      while (is_digit(peek())) eat();
      out.kind = JsonNumber::Kind::Float;
      out.float_value = positive ? 0.0 : -0.0;
      return true;
    }
    exponent = exponent * 10 + digit;
  }
  return finish_float(positive, start, out);
}

bool JsonReader::finish_float(bool positive, std::size_t start, JsonNumber& out) {
  const std::string_view lexeme = text_.substr(start, index_ - start);
  double value = 0;
  const auto result = std::from_chars(lexeme.data(), lexeme.data() + lexeme.size(), value);
  if (result.ec == std::errc::result_out_of_range) {
    if (magnitude_above_one(lexeme)) return fail(SyntaxError::NumberOutOfRange);
    value = positive ? 0.0 : -0.0;
  } else if (result.ec != std::errc() || std::isinf(value)) {
    return fail(SyntaxError::NumberOutOfRange);
  }
  out.kind = JsonNumber::Kind::Float;
  out.float_value = value;
  return true;
}

bool JsonReader::skip_integer() {
  // A byte read past the end counts as NUL, which is no digit.
  const int first = index_ < text_.size() ? static_cast<unsigned char>(text_[index_++]) : 0;
  if (first == '0') {
    if (is_digit(peek())) return fail_peek(SyntaxError::InvalidNumber);
  } else if (first >= '1' && first <= '9') {
    while (is_digit(peek())) eat();
  } else {
    return fail(SyntaxError::InvalidNumber);
  }
  const int next = peek();
  if (next == '.') return skip_decimal();
  if (next == 'e' || next == 'E') return skip_exponent();
  return true;
}

bool JsonReader::skip_decimal() {
  eat();
  bool any_digit = false;
  while (is_digit(peek())) {
    eat();
    any_digit = true;
  }
  if (!any_digit) return fail_peek(SyntaxError::InvalidNumber);
  const int next = peek();
  if (next == 'e' || next == 'E') return skip_exponent();
  return true;
}

bool JsonReader::skip_exponent() {
  eat();
  if (peek() == '+' || peek() == '-') eat();
  const int first = index_ < text_.size() ? static_cast<unsigned char>(text_[index_++]) : 0;
  if (!is_digit(first)) return fail(SyntaxError::InvalidNumber);
  while (is_digit(peek())) eat();
  return true;
}

// ---- whole values ---------------------------------------------------------------------------

bool JsonReader::skip_value() {
  // Iterative, with the open brackets on an explicit stack: skipped values have no nesting limit
  // (only the body's size limit), so recursion could overflow the call stack.
  std::string open;
  int enclosing = 0;  // the bracket just opened and not yet entered, 0 for none
  for (;;) {
    const int c = peek_token();
    if (c == kEnd) return fail_peek(SyntaxError::EofWhileParsingValue);
    int frame = 0;
    switch (c) {
      case 'n':
        eat();
        if (!parse_ident("ull")) return false;
        break;
      case 't':
        eat();
        if (!parse_ident("rue")) return false;
        break;
      case 'f':
        eat();
        if (!parse_ident("alse")) return false;
        break;
      case '-':
        eat();
        if (!skip_integer()) return false;
        break;
      case '"':
        eat();
        if (!skip_string()) return false;
        break;
      case '[':
      case '{':
        if (enclosing != 0) open += static_cast<char>(enclosing);
        enclosing = 0;
        eat();
        frame = c;
        break;
      default:
        if (is_digit(c)) {
          if (!skip_integer()) return false;
          break;
        }
        return fail_peek(SyntaxError::ExpectedSomeValue);
    }

    bool accept_comma = false;
    if (frame != 0) {
      accept_comma = false;
    } else if (enclosing != 0) {
      frame = enclosing;
      enclosing = 0;
      accept_comma = true;
    } else if (!open.empty()) {
      frame = static_cast<unsigned char>(open.back());
      open.pop_back();
      accept_comma = true;
    } else {
      return true;
    }

    for (;;) {
      const int next = peek_token();
      if (next == ',' && accept_comma) {
        eat();
        break;
      }
      if ((next == ']' && frame == '[') || (next == '}' && frame == '{')) {
        eat();
        if (open.empty()) return true;
        frame = static_cast<unsigned char>(open.back());
        open.pop_back();
        accept_comma = true;
        continue;
      }
      if (next == kEnd) {
        return fail_peek(frame == '[' ? SyntaxError::EofWhileParsingList
                                      : SyntaxError::EofWhileParsingObject);
      }
      if (accept_comma) {
        return fail_peek(frame == '[' ? SyntaxError::ExpectedListCommaOrEnd
                                      : SyntaxError::ExpectedObjectCommaOrEnd);
      }
      break;
    }

    if (frame == '{') {
      const int quote = peek_token();
      if (quote == kEnd) return fail_peek(SyntaxError::EofWhileParsingObject);
      if (quote != '"') return fail_peek(SyntaxError::KeyMustBeAString);
      eat();
      if (!skip_string()) return false;
      const int colon = peek_token();
      if (colon == kEnd) return fail_peek(SyntaxError::EofWhileParsingObject);
      if (colon != ':') return fail_peek(SyntaxError::ExpectedColon);
      eat();
    }
    enclosing = frame;
  }
}

bool JsonReader::fail_peeked_invalid_type(std::string_view expected) {
  Unexpected value;
  JsonNumber number;
  std::string_view text;
  switch (peek()) {
    case 'n':
      eat();
      if (!parse_ident("ull")) return false;
      value.kind = Unexpected::Kind::Null;
      break;
    case 't':
      eat();
      if (!parse_ident("rue")) return false;
      value.kind = Unexpected::Kind::Bool;
      value.boolean = true;
      break;
    case 'f':
      eat();
      if (!parse_ident("alse")) return false;
      value.kind = Unexpected::Kind::Bool;
      value.boolean = false;
      break;
    case '-':
      eat();
      if (!parse_number(false, number)) return false;
      value = number.unexpected();
      break;
    case '"':
      eat();
      if (!parse_string(text)) return false;
      value.kind = Unexpected::Kind::Str;
      value.text = text;
      break;
    case '[':
      value.kind = Unexpected::Kind::Seq;
      break;
    case '{':
      value.kind = Unexpected::Kind::Map;
      break;
    default:
      if (is_digit(peek())) {
        if (!parse_number(true, number)) return false;
        value = number.unexpected();
        break;
      }
      return fail_peek(SyntaxError::ExpectedSomeValue);
  }
  fail_invalid_type(value, expected);
  fix_position();
  return false;
}

bool JsonReader::enter() {
  if (buffered_content_) return true;
  if (--remaining_depth_ == 0) return fail_peek(SyntaxError::RecursionLimitExceeded);
  return true;
}

bool JsonReader::next_element(bool& first, bool& has_next) {
  const int c = peek_token();
  if (c == kEnd) return fail_peek(SyntaxError::EofWhileParsingList);
  if (c == ']') {
    has_next = false;
    return true;
  }
  if (first) {
    first = false;
    has_next = true;
    return true;
  }
  if (c != ',') return fail_peek(SyntaxError::ExpectedListCommaOrEnd);
  eat();
  const int after = peek_token();
  if (after == ']') return fail_peek(SyntaxError::TrailingComma);
  if (after == kEnd) return fail_peek(SyntaxError::EofWhileParsingValue);
  has_next = true;
  return true;
}

bool JsonReader::next_key(bool& first, bool& has_next) {
  const int c = peek_token();
  if (c == kEnd) return fail_peek(SyntaxError::EofWhileParsingObject);
  if (c == '}') {
    has_next = false;
    return true;
  }
  if (first) {
    first = false;
    if (c != '"') return fail_peek(SyntaxError::KeyMustBeAString);
    has_next = true;
    return true;
  }
  if (c != ',') return fail_peek(SyntaxError::ExpectedObjectCommaOrEnd);
  eat();
  const int after = peek_token();
  if (after == '"') {
    has_next = true;
    return true;
  }
  if (after == '}') return fail_peek(SyntaxError::TrailingComma);
  if (after == kEnd) return fail_peek(SyntaxError::EofWhileParsingValue);
  return fail_peek(SyntaxError::KeyMustBeAString);
}

bool JsonReader::parse_key(std::string_view& out) {
  eat();  // the opening quote, seen by next_key
  return parse_string(out);
}

bool JsonReader::parse_colon() {
  const int c = peek_token();
  if (c == ':') {
    eat();
    return true;
  }
  return fail_peek(c == kEnd ? SyntaxError::EofWhileParsingObject : SyntaxError::ExpectedColon);
}

bool JsonReader::end_sequence() {
  const int c = peek_token();
  if (c == ']') {
    eat();
    return true;
  }
  if (c == ',') {
    eat();
    return fail_peek(peek_token() == ']' ? SyntaxError::TrailingComma : SyntaxError::TrailingCharacters);
  }
  return fail_peek(c == kEnd ? SyntaxError::EofWhileParsingList : SyntaxError::TrailingCharacters);
}

bool JsonReader::end_map() {
  const int c = peek_token();
  if (c == '}') {
    eat();
    return true;
  }
  if (c == ',') return fail_peek(SyntaxError::TrailingComma);
  return fail_peek(c == kEnd ? SyntaxError::EofWhileParsingObject : SyntaxError::TrailingCharacters);
}

void JsonReader::end_sequence_after_error() {
  const int c = peek_token();
  if (c == ']') {
    eat();
  } else if (c == ',') {
    eat();
    peek_token();
  }
}

void JsonReader::end_map_after_error() {
  if (peek_token() == '}') eat();
}

bool JsonReader::end_fixed_sequence(std::size_t consumed) {
  if (!buffered_content_) return end_sequence();
  // Buffered content counts what is left instead of stopping at the first extra element.
  std::size_t remaining = 0;
  bool first = consumed == 0;
  for (;;) {
    bool has_next = false;
    if (!next_element(first, has_next)) return false;
    if (!has_next) break;
    if (!skip_value()) return false;
    ++remaining;
  }
  if (remaining == 0) {
    eat();
    return true;
  }
  return fail_invalid_length(consumed + remaining, consumed == 1 ? std::string("1 element in sequence")
                                                                 : fmt::format("{} elements in sequence", consumed));
}

bool JsonReader::read_any(core::Json* out) {
  const int c = peek_token();
  if (c == kEnd) return fail_peek(SyntaxError::EofWhileParsingValue);
  JsonNumber number;
  switch (c) {
    case 'n':
      eat();
      if (out) *out = core::Json();
      return parse_ident("ull");
    case 't':
      eat();
      if (out) *out = core::Json(true);
      return parse_ident("rue");
    case 'f':
      eat();
      if (out) *out = core::Json(false);
      return parse_ident("alse");
    case '"': {
      eat();
      std::string_view text;
      if (!parse_string(text)) return false;
      if (out) *out = core::Json(std::string(text));
      return true;
    }
    case '[': {
      if (!enter()) return false;
      eat();
      core::Json::Array items;
      bool first = true;
      bool ok = true;
      for (std::size_t i = 0;; ++i) {
        bool has_next = false;
        if (!next_element(first, has_next)) {
          ok = false;
          break;
        }
        if (!has_next) break;
        push_index(i);
        if (out) items.emplace_back();
        ok = read_any(out ? &items.back() : nullptr);
        pop();
        if (!ok) break;
      }
      leave();
      if (!ok) {
        end_sequence_after_error();
        fix_position();
        return false;
      }
      if (!end_sequence()) return false;
      if (out) *out = core::Json(std::move(items));
      return true;
    }
    case '{': {
      if (!enter()) return false;
      eat();
      core::Json::Object members;
      // Where each key stands, so that a repeated key is found without a pass over the members:
      // with one, an object of many keys would cost the square of their number.
      std::unordered_map<std::string, std::size_t> index;
      bool first = true;
      bool ok = true;
      for (;;) {
        bool has_next = false;
        std::string_view key_view;
        push_unknown();
        ok = next_key(first, has_next) && (!has_next || parse_key(key_view));
        pop();
        if (!ok || !has_next) break;
        std::string key(key_view);
        push_key(key);
        core::Json value;
        ok = parse_colon() && read_any(out ? &value : nullptr);
        pop();
        if (!ok) break;
        // A repeated key keeps its first place and takes the last value.
        if (out) {
          const auto [at, added] = index.try_emplace(key, members.size());
          if (added) {
            members.push_back({std::move(key), std::move(value)});
          } else {
            members[at->second].value = std::move(value);
          }
        }
      }
      leave();
      if (!ok) {
        end_map_after_error();
        fix_position();
        return false;
      }
      if (!end_map()) return false;
      if (out) *out = core::Json(std::move(members));
      return true;
    }
    case '-':
      eat();
      if (!parse_number(false, number)) return false;
      break;
    default:
      if (!is_digit(c)) return fail_peek(SyntaxError::ExpectedSomeValue);
      if (!parse_number(true, number)) return false;
  }
  if (!out) return true;
  switch (number.kind) {
    case JsonNumber::Kind::Unsigned: *out = core::Json(number.unsigned_value); break;
    case JsonNumber::Kind::Signed: *out = core::Json(number.signed_value); break;
    case JsonNumber::Kind::Float: *out = core::Json(number.float_value); break;
  }
  return true;
}

// ---- path -----------------------------------------------------------------------------------

void JsonReader::push_key(std::string_view key) {
  path_.push_back(Step{Step::Kind::Key, std::string(key), 0});
}

void JsonReader::push_index(std::size_t index) {
  path_.push_back(Step{Step::Kind::Index, {}, index});
}

void JsonReader::push_unknown() { path_.push_back(Step{Step::Kind::Unknown, {}, 0}); }

void JsonReader::push_variant(std::string_view variant) {
  path_.push_back(Step{Step::Kind::Variant, std::string(variant), 0});
}

}  // namespace decode
