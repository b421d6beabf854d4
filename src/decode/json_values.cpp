// Whole values and the containers around them: values read over (those of unknown keys), a value
// of the wrong kind refused by what it is, the steps through arrays and objects, and any value
// read into a core::Json.
#include "decode/json_reader.hpp"

#include <string>
#include <unordered_map>

#include <fmt/core.h>

#include "core/json.hpp"

namespace decode {

namespace {

// Takes an int because what peek() returns is compared with kEnd as well as with characters.
bool is_digit(int c) { return c >= '0' && c <= '9'; }

}  // namespace

// ---- whole values ---------------------------------------------------------------------------

bool JsonReader::skip_value() {
  // Iterative, with the open brackets on an explicit stack: skipped values have no nesting limit
  // (only the body's size limit), so recursion could overflow the call stack.
  std::string open;
  // During the loop this holds the innermost container whose element is being read, while `open`
  // holds only the containers outside it. For [1,{"a":2}] it is '[' while 1 is read; at '{' that
  // '[' moves to `open`, and once '}' is eaten it is popped back to look for a comma or the
  // closing bracket.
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
        // A non-zero frame marks a container opened in this round, so what follows must be its
        // first element or its end, not a comma.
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
      // A scalar outside any container is the whole value. What follows it is left unread for the
      // caller.
      return true;
    }

    for (;;) {
      const int next = peek_token();
      // After this comma the outer loop demands another value or key, so [1,] ends in
      // ExpectedSomeValue and {"a":1,} in KeyMustBeAString, where next_element and next_key report
      // TrailingComma.
      if (next == ',' && accept_comma) {
        eat();
        break;
      }
      if ((next == ']' && frame == '[') || (next == '}' && frame == '{')) {
        eat();
        // With nothing left on the stack, the bracket just closed was the outermost one. Otherwise
        // the closed container was itself an element, and the loop goes on in its parent, so a run
        // such as ]}] is closed here without another round of the outer loop.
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
      // Reached only straight after an opening bracket, with the first element or key still
      // unread.
      break;
    }

    // An object's key and colon are read here, so that the next round of the outer loop starts at
    // a value for both kinds of container.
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

// Reports that the value at the cursor has the wrong kind, and returns false on every path.
// Scalars are read in full so that the message can show them, which means a malformed one is
// refused for its syntax instead. Arrays and objects are named by kind only and stay unread.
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
      // The sign is already eaten and passed on as false. In the digit case below nothing is
      // eaten, so parse_number meets the first digit itself.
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

// Counts one level of nesting down and refuses when the count reaches zero: from 3, two nested
// containers pass and the third is refused. Buffered content is not counted. Callers enter before
// eating the bracket and call leave() only after a successful enter().
bool JsonReader::enter() {
  if (buffered_content_) return true;
  if (--remaining_depth_ == 0) return fail_peek(SyntaxError::RecursionLimitExceeded);
  return true;
}

// Moves to the next array element, eating the comma before it but not the element. The closing
// bracket is also left unread, for end_sequence or end_fixed_sequence to eat. `first` must start
// true, since the first element has no comma before it.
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
  // A comma promises another element, so a closing bracket here is an error and not the end of the
  // array, and running out of input counts as a missing value, not an open list.
  if (after == ']') return fail_peek(SyntaxError::TrailingComma);
  if (after == kEnd) return fail_peek(SyntaxError::EofWhileParsingValue);
  has_next = true;
  return true;
}

// The object counterpart of next_element: on success the cursor stands at the key's opening quote,
// which parse_key eats, or at the closing brace, which is left for end_map.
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

// Closes an array once its reader wants no more elements. If a reader of two elements meets
// [1,2,3], the comma is eaten and the 3 behind it gives TrailingCharacters; with [1,2,] the
// bracket behind the comma gives TrailingComma.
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

// Unlike end_sequence, this does not look past a comma: any comma left here is reported as
// trailing.
bool JsonReader::end_map() {
  const int c = peek_token();
  if (c == '}') {
    eat();
    return true;
  }
  if (c == ',') return fail_peek(SyntaxError::TrailingComma);
  return fail_peek(c == kEnd ? SyntaxError::EofWhileParsingObject : SyntaxError::TrailingCharacters);
}

// Steps over a closing bracket or a comma after an element has failed. It records no error of its
// own, so the first failure stands; read_any runs it before fix_position().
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

// Ends an array of which the caller has already read `consumed` elements.
bool JsonReader::end_fixed_sequence(std::size_t consumed) {
  if (!buffered_content_) return end_sequence();
  // Buffered content counts what is left instead of stopping at the first extra element.
  std::size_t remaining = 0;
  // If nothing has been consumed, the next element has no comma before it, so next_element must
  // treat it as the first.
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
  // With 2 consumed and [1,2,3,4] in the buffer, two more are skipped and the refusal gives length
  // 4 against "2 elements in sequence".
  return fail_invalid_length(consumed + remaining, consumed == 1 ? std::string("1 element in sequence")
                                                                 : fmt::format("{} elements in sequence", consumed));
}

// Reads any value by recursion, with enter() bounding the depth outside buffered content. A null
// `out` runs the same checks without building anything. When it returns false, `out` may already
// have been written, as the literals are stored before their remaining letters are checked.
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
        // The index is on the path only while its element is read, and is popped on failure too,
        // so that the path stays balanced.
        push_index(i);
        if (out) items.emplace_back();
        ok = read_any(out ? &items.back() : nullptr);
        pop();
        if (!ok) break;
      }
      // Runs before the result is tested, so the depth is given back on success and failure alike.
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
        // The key's name is not known until it has been parsed, so an unknown step holds its place
        // on the path for errors in the key itself.
        push_unknown();
        // At the closing brace has_next is false and parse_key is not called, as there is no
        // opening quote for it to eat.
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
          // The index copies the key, which leaves `key` free to be moved into members. For
          // {"a":1,"b":2,"a":3} it holds a at 0 and b at 1; the third key is not added, so
          // members[0] takes 3 and the result is {"a":3,"b":2}.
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
  // Only numbers get this far, since the other kinds have returned above. They are parsed even
  // when nothing is built, so a bad number is still refused.
  if (!out) return true;
  switch (number.kind) {
    case JsonNumber::Kind::Unsigned: *out = core::Json(number.unsigned_value); break;
    case JsonNumber::Kind::Signed: *out = core::Json(number.signed_value); break;
    case JsonNumber::Kind::Float: *out = core::Json(number.float_value); break;
  }
  return true;
}


}  // namespace decode
