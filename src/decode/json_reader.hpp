// A byte-level JSON pull reader with exact error positions, the bottom layer of request decoding.
//
// Clients match on our refusal texts ("EOF while parsing a value at line 1 column 0",
// "lines[0].amount: invalid type: floating point `100.5`, expected ...") byte for byte, so this
// reader reproduces one particular decoder's behaviour rather than just checking RFC 8259:
//
// - Positions are line (from 1) and column, where the column is the number of BYTES of that line
//   before the point of detection. A plain error is reported where the reader stands; a "peek"
//   error also counts the byte that was looked at (so a body starting with a byte-order mark fails
//   at column 1, an empty body at column 0).
// - Errors come in three categories: syntax and end-of-input errors (the text is not JSON: HTTP
//   400) and data errors (well-formed JSON that does not fit the record: HTTP 422).
// - Data errors are raised without a position and receive one at fixed points (after the scalar
//   that failed, after the closing bracket of the record that failed), see fix_position().
// - The path of the value whose reading failed is taken from a stack of steps that the record
//   readers push and pop: keys joined by ".", list positions as "[i]", "?" for a key that could
//   not be read. A path made only of "?" steps is left out.
// - At most 127 arrays and objects may be open while values are read (enter()/leave()); values
//   that are skipped (unknown keys) are not subject to that limit.
//
// The record framework (decode/record.hpp) drives this reader; a hand-written reader for an
// unusual value kind may use it directly through the same primitives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace core {
class Json;
}

namespace decode {

enum class JsonErrorCategory : std::uint8_t { Syntax, Eof, Data };

struct JsonError {
  JsonErrorCategory category = JsonErrorCategory::Data;
  std::string message;
  std::size_t line = 0;  // 0 while the position is not yet known
  std::size_t column = 0;
  std::string path;  // "lines[0].amount"; empty when the failure concerns the outermost value

  bool is_data_error() const { return category == JsonErrorCategory::Data; }
  // "[path: ]message[ at line L column C]"
  std::string description() const;
};

// The fixed messages of malformed JSON.
enum class SyntaxError : std::uint8_t {
  EofWhileParsingList,
  EofWhileParsingObject,
  EofWhileParsingString,
  EofWhileParsingValue,
  ExpectedColon,
  ExpectedListCommaOrEnd,
  ExpectedObjectCommaOrEnd,
  ExpectedSomeIdent,
  ExpectedSomeValue,
  InvalidEscape,
  InvalidNumber,
  NumberOutOfRange,
  InvalidUnicodeCodePoint,
  ControlCharacterWhileParsingString,
  KeyMustBeAString,
  LoneLeadingSurrogateInHexEscape,
  UnexpectedEndOfHexEscape,
  TrailingComma,
  TrailingCharacters,
  RecursionLimitExceeded,
};
std::string_view syntax_message(SyntaxError code);

// What a value turned out to be, as the "invalid type"/"invalid value" messages name it:
// null, boolean `true`, integer `5`, floating point `1.5`, string "abc", sequence, map.
struct Unexpected {
  enum class Kind : std::uint8_t { Null, Bool, Unsigned, Signed, Float, Str, Seq, Map };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::uint64_t unsigned_value = 0;
  std::int64_t signed_value = 0;
  double float_value = 0;
  std::string_view text;

  std::string describe() const;
};

// A number as the reader classifies it: non-negative integers that fit 64 bits, negative ones
// that fit, and everything else (fractions, exponents, larger integers, minus zero) as double.
struct JsonNumber {
  enum class Kind : std::uint8_t { Unsigned, Signed, Float };
  Kind kind = Kind::Unsigned;
  std::uint64_t unsigned_value = 0;
  std::int64_t signed_value = 0;
  double float_value = 0;

  Unexpected unexpected() const;
};

// Shortest round-trip text of a finite double in the notation of the messages: "1.5", "2024.0",
// "1e20", "1.5e-7", "-0.0" (plain notation from 1e-5 up to 1e16, scientific outside).
std::string float_message_text(double value);
// A text quoted and escaped the way the messages show strings: "a\"b\n", control characters as
// \u{1f}.
std::string debug_quoted(std::string_view text);

class JsonReader {
 public:
  static constexpr int kEnd = -1;

  explicit JsonReader(std::string_view text);
  // A reader over a value that an earlier pass already read and checked, kept as JSON text (the
  // members of a tagged choice beside its tag). Its errors are data errors without a position:
  // the caller reports them at its own place. Nesting is not limited again, enumerations accept
  // only a string or a one-key object ("expected string or map"), and elements left over in a
  // positional record are refused ("invalid length 3, expected 2 elements in sequence").
  static JsonReader for_buffered_content(std::string_view text);

  bool buffered_content() const { return buffered_content_; }

  std::string_view text() const { return text_; }
  std::size_t index() const { return index_; }
  // The byte at the current index, or kEnd.
  int peek() const { return index_ < text_.size() ? static_cast<unsigned char>(text_[index_]) : kEnd; }
  // Skips JSON white space (space, tab, line feed, carriage return) and peeks.
  int peek_token();
  void eat() { ++index_; }
  // A place to come back to, for a look ahead over text that is known to be well-formed.
  using Mark = std::size_t;
  Mark mark() const { return index_; }
  void reset(Mark mark) { index_ = mark; }

  // ---- failures: each records the first error only and returns false -------------------------
  bool fail(SyntaxError code);       // positioned where the reader stands
  bool fail_peek(SyntaxError code);  // positioned one byte further (the byte looked at)
  bool fail_data(std::string message);  // a data error; its position comes from fix_position()
  bool fail_invalid_type(const Unexpected& value, std::string_view expected);
  bool fail_invalid_value(const Unexpected& value, std::string_view expected);
  bool fail_invalid_length(std::size_t length, std::string_view expected);
  bool fail_missing_field(std::string_view field);
  bool fail_duplicate_field(std::string_view field);
  bool fail_unknown_variant(std::string_view value, std::span<const std::string_view> names);
  // Gives a data error that has no position yet the current one.
  void fix_position();

  bool failed() const { return failed_; }
  const JsonError& error() const { return error_; }

  // ---- tokens --------------------------------------------------------------------------------
  // The rest of `null`, `true` or `false` after its first byte was eaten.
  bool parse_ident(std::string_view rest);
  // A string whose opening quote was eaten: escapes resolved, checked to be UTF-8. The view is
  // valid until the next call.
  bool parse_string(std::string_view& out);
  // A number after its "-" (when negative) was eaten.
  bool parse_number(bool positive, JsonNumber& out);
  // Reads over any well-formed value without building it (no nesting limit, strings not checked
  // for UTF-8), as done for the values of unknown keys.
  bool skip_value();
  // Reads any value with every check of a typed read, nesting limit included, and builds it
  // (or, with nullptr, only checks it).
  bool read_any(core::Json* out);
  // The value at the current token is of the wrong kind for `expected`: reads a scalar over, then
  // fails with "invalid type" (or with the syntax error met on the way).
  bool fail_peeked_invalid_type(std::string_view expected);

  // ---- containers ----------------------------------------------------------------------------
  // Opens one more array or object; fails beyond the nesting limit. Call with the bracket peeked.
  bool enter();
  void leave() { ++remaining_depth_; }
  // Whether another element follows (the first call of a list passes first = true).
  bool next_element(bool& first, bool& has_next);
  // Whether another key follows; on true the reader stands on the key's opening quote.
  bool next_key(bool& first, bool& has_next);
  // The key at the current position (its quote not yet eaten).
  bool parse_key(std::string_view& out);
  bool parse_colon();
  // The closing bracket of a list or object whose elements were all read.
  bool end_sequence();
  bool end_map();
  // What reading the closing bracket consumes when the contents failed (the error is kept).
  void end_sequence_after_error();
  void end_map_after_error();
  // The end of a positional record or tuple of which `consumed` elements were read.
  bool end_fixed_sequence(std::size_t consumed);

  // ---- path ----------------------------------------------------------------------------------
  void push_key(std::string_view key);
  void push_index(std::size_t index);
  void push_unknown();
  void push_variant(std::string_view variant);
  void pop() { path_.pop_back(); }

 private:
  struct Step {
    enum class Kind : std::uint8_t { Key, Index, Unknown, Variant };
    Kind kind;
    std::string name;
    std::size_t index = 0;
  };

  bool record(JsonErrorCategory category, std::string message, std::size_t position, bool positioned);
  void position_of(std::size_t offset, std::size_t& line, std::size_t& column) const;
  std::string render_path() const;

  bool parse_escape();
  bool parse_unicode_escape();
  bool decode_hex_escape(std::uint16_t& value);
  bool skip_string();
  bool skip_escape();
  bool skip_integer();
  bool skip_decimal();
  bool skip_exponent();
  bool parse_long_integer(bool positive, std::size_t start, JsonNumber& out);
  bool parse_decimal(bool positive, std::size_t start, bool zero_so_far, JsonNumber& out);
  bool parse_exponent(bool positive, std::size_t start, bool zero_so_far, JsonNumber& out);
  bool finish_float(bool positive, std::size_t start, JsonNumber& out);

  std::string_view text_;
  bool buffered_content_ = false;
  std::size_t index_ = 0;
  int remaining_depth_ = 128;
  std::string scratch_;
  std::vector<Step> path_;
  bool failed_ = false;
  JsonError error_;
};

}  // namespace decode
