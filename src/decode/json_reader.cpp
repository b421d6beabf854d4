// The reader's state, its failures and their positions, and the tokens it reads: literals, strings
// and numbers. Whole values and containers are in json_values.cpp, the refusal texts in
// json_texts.cpp.
#include "decode/json_reader.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include <fmt/core.h>

#include "core/text.hpp"

namespace decode {

namespace {

// Takes an int so that the result of peek() can be passed straight in: kEnd is -1 and therefore no
// digit, which ends the digit loops at the end of the text.
bool is_digit(int c) { return c >= '0' && c <= '9'; }

int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Only the four end-of-input codes count as Eof. Data is not produced here; it comes from
// fail_data() or from the buffered mode in record().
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

// The order of magnitude of a decimal number text: > 0 when its value is at least 1. Only used to
// tell overflow from underflow when the conversion reports a value out of range.
bool magnitude_above_one(std::string_view lexeme) {
  // `magnitude` is the power of ten just above the digits: "1234" gives 4, "0.001" gives -2.
  // Adding the exponent shifts it, so "0.001e3" gives -2 + 3 = 1, and the value is indeed at least
  // 1.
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
  // With zeros alone there is no leading digit to measure, and no exponent can lift the value to
  // 1.
  if (!found) return false;
  long long exponent = 0;
  if (i < lexeme.size() && (lexeme[i] == 'e' || lexeme[i] == 'E')) {
    ++i;
    bool negative = false;
    if (i < lexeme.size() && (lexeme[i] == '+' || lexeme[i] == '-')) negative = lexeme[i++] == '-';
    while (i < lexeme.size() && is_digit(lexeme[i])) {
      // Once the exponent reaches a billion further digits are read but not added, so a long one
      // cannot overflow; the sign of the sum is settled long before that.
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (lexeme[i] - '0');
      ++i;
    }
    if (negative) exponent = -exponent;
  }
  return magnitude + exponent > 0;
}

}  // namespace

// ---- reader ---------------------------------------------------------------------------------

JsonReader::JsonReader(std::string_view text) : text_(text) {}

JsonReader JsonReader::for_buffered_content(std::string_view text) {
  JsonReader reader(text);
  reader.buffered_content_ = true;
  return reader;
}

// Moves the index past the white space but leaves the token itself uneaten. Bytes come back as 0
// to 255, so even 0xFF cannot be mistaken for kEnd.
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
  // Stays true for an empty stack too, so a failure in the outermost value gets no path.
  bool only_unknown = true;
  for (const Step& step : path_) {
    if (step.kind != Step::Kind::Unknown) only_unknown = false;
  }
  if (only_unknown) return {};
  std::string out;
  bool first = true;
  for (const Step& step : path_) {
    // A list position attaches directly to what precedes it, while other steps after the first get
    // a dot: the steps lines, 0, amount become "lines[0].amount".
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
  // The first failure wins: readers that unwind may report again without overwriting the cause.
  // The result is false in each case, so callers can return it directly.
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
  // The path is rendered at the moment of failure, so the steps leading to the value must still be
  // on the stack; popping them afterwards does not change the message.
  error_.path = render_path();
  return false;
}

bool JsonReader::fail(SyntaxError code) {
  return record(category_of(code), std::string(syntax_message(code)), index_, true);
}

bool JsonReader::fail_peek(SyntaxError code) {
  // For the text "01" the zero is eaten and the 1 only looked at, so the index is 1 and the error
  // is placed at column 2. At the end of the text there is no byte to add, hence the cap.
  return record(category_of(code), std::string(syntax_message(code)),
                std::min(index_ + 1, text_.size()), true);
}

bool JsonReader::fail_data(std::string message) {
  // The 0 is a placeholder that is not used: with `positioned` false the line stays 0, which is
  // what fix_position() looks for.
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
    // Three or more names are listed as "one of `a`, `b`, `c`"; two are joined with "or" above.
    expected = "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i > 0) expected += ", ";
      expected += fmt::format("`{}`", names[i]);
    }
  }
  return fail_data(fmt::format("unknown variant `{}`, expected {}", value, expected));
}

void JsonReader::fix_position() {
  // Lines count from 1, so 0 means not yet placed. The first call after a failure sets the
  // position and later calls from enclosing readers leave it alone; buffered content stays at 0
  // for its caller to place.
  if (failed_ && error_.line == 0 && !buffered_content_) position_of(index_, error_.line, error_.column);
}

// ---- literals and strings -------------------------------------------------------------------

bool JsonReader::parse_ident(std::string_view rest) {
  for (char expected : rest) {
    if (index_ >= text_.size()) return fail(SyntaxError::EofWhileParsingValue);
    // The byte is eaten before it is compared, so a wrong one counts in the column: "nulx" fails
    // at column 4.
    if (text_[index_++] != expected) return fail(SyntaxError::ExpectedSomeIdent);
  }
  return true;
}

bool JsonReader::decode_hex_escape(std::uint16_t& value) {
  // Too few bytes for four digits: the index jumps to the end so that the error is placed there
  // and not at the start of the escape.
  if (text_.size() - index_ < 4) {
    index_ = text_.size();
    return fail(SyntaxError::EofWhileParsingString);
  }
  int result = 0;
  bool valid = true;
  for (int i = 0; i < 4; ++i) {
    const int digit = hex_value(static_cast<unsigned char>(text_[index_ + static_cast<std::size_t>(i)]));
    if (digit < 0) valid = false;
    // A bad digit is -1 and is masked to 15 only to keep the arithmetic in range; the result is
    // then thrown away. All four bytes are eaten first, so the error position lies behind them
    // whichever one was wrong.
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
  // A trailing surrogate cannot come first. It fails here, before the test below lets the
  // remaining values outside the leading range through as complete characters.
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
  // The backslash is already eaten. The resolved character goes to the end of `scratch_`, so
  // parse_string() must have copied the plain run before it first.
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
  // A string without escapes is returned as a view into the input and costs no copy. The first
  // escape switches to `scratch_`, which the next call clears, so a caller that keeps the text
  // must copy it.
  scratch_.clear();
  bool copied = false;
  std::size_t start = index_;
  for (;;) {
    while (index_ < text_.size()) {
      // The cast matters where char is signed: bytes from 0x80 up would otherwise be negative and
      // be taken for control characters.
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
      // The closing quote is eaten before the UTF-8 check, so an encoding error is placed behind
      // the whole string and not at the faulty byte.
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
      // The next plain run begins behind the escape. For a\tb the pieces appended are "a", the tab
      // and, at the closing quote, "b".
      start = index_;
      continue;
    }
    // The control byte is counted in the position. A raw line feed inside a string is therefore
    // reported at column 0 of the following line.
    ++index_;
    return fail(SyntaxError::ControlCharacterWhileParsingString);
  }
}

// Accepts the same escape letters as parse_escape() but writes nothing, so the two lists must stay
// in step.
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
  // The same walk as parse_string() with `scratch_` left untouched and no check of the encoding.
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
  // For a negative number the minus was the byte just before the index, so stepping back one puts
  // the sign into the text that finish_float() converts.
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
      // Tests whether the next digit would overflow before it is eaten. 18446744073709551615 still
      // fits, while the same number ending in 6 goes to parse_long_integer(), which reads that
      // digit again.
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
  // The negation wraps modulo 2^64. A significand of 2^63 becomes the smallest signed value and is
  // kept; 2^63 + 1 wraps to a positive number and so becomes a double, as does 0, whose minus sign
  // only a double can hold.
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
    // The value is no longer accumulated; this only finds where the number ends, and
    // finish_float() converts the full text. The digits so far are known not to be all zero, hence
    // the false passed on.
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
    // Tracks whether the number is zero whatever its exponent; parse_exponent() needs this when
    // the exponent is too large to hold.
    if (peek() != '0') zero_so_far = false;
    eat();
    any_digit = true;
  }
  if (!any_digit) {
    // At least one digit must follow the point: "1." at the end of the text is an end-of-input
    // error, "1.x" an invalid number.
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
    // The limit is 2147483647, so 214748364 followed by 8 no longer fits. From there
    // "1e99999999999" fails, while "0e99999999999" and "1e-99999999999" both read as zero.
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
  // from_chars reports too large and too small with the same code and leaves `value` unset, so the
  // text itself decides: "1e400" gives 1 + 400 and is refused, "1e-400" gives 1 - 400 and becomes
  // a zero that keeps its sign.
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

// Checks only the form of a number whose minus, if present, was already eaten. Nothing is
// converted, so a skipped 1e999 passes where a typed read would refuse it.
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
  // Here the end of the text also counts as an invalid number, whereas parse_decimal() reports it
  // as end of input.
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

// ---- path -----------------------------------------------------------------------------------

void JsonReader::push_key(std::string_view key) {
  // The key is copied because the view may point into `scratch_`, which the next string overwrites
  // while the step is still on the stack. Each push needs its own pop().
  path_.push_back(Step{Step::Kind::Key, std::string(key), 0});
}

void JsonReader::push_index(std::size_t index) {
  path_.push_back(Step{Step::Kind::Index, {}, index});
}

void JsonReader::push_unknown() { path_.push_back(Step{Step::Kind::Unknown, {}, 0}); }

void JsonReader::push_variant(std::string_view variant) {
  // Rendered like a key, so a failure inside a variant names it in the dotted path.
  path_.push_back(Step{Step::Kind::Variant, std::string(variant), 0});
}

}  // namespace decode
