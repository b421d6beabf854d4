// The texts of the JSON reader's refusals: the fixed syntax messages, an error's description, and
// how a refused value is shown in a message (numbers, quoted strings, the kind of value met).
#include "decode/json_reader.hpp"

#include <fmt/core.h>

#include "core/json.hpp"
#include "core/text.hpp"

namespace decode {

namespace {

// Characters that the messages show escaped besides the control characters: invisible format
// characters, which would otherwise make two different keys look the same in a refusal.
bool shown_escaped(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0xAD || c == 0x061C || c == 0x180E ||
         (c >= 0x200B && c <= 0x200F) || (c >= 0x2028 && c <= 0x202E) ||
         (c >= 0x2060 && c <= 0x206F) || c == 0xFEFF || (c >= 0xFFF0 && c <= 0xFFFB);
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
  // The shortest round-trip digits, laid out as the JSON writer lays out a double: plain notation
  // while the decimal exponent stays within -5..16, scientific beyond, ".0" after whole numbers.
  return core::json_double_text(value);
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


}  // namespace decode
