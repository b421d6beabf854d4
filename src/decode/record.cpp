/*
 * Fills C++ objects from JSON text through type-erased tables: the caller passes field names,
 * presences and function pointers, and the readers here walk the text and call back with a void*
 * to the target. A false return means that the error already sits in the JsonReader, and it is
 * passed up at once, so a target may be half filled after a failure. Records, sequences, tuples
 * and maps share one order: peek at the opening token, enter(), eat(), read members with a path
 * step pushed around each, leave(), then handle the closing bracket. Tagged choices first copy
 * their members into a string, which a second JsonReader then reads.
 */
#include "decode/record.hpp"

#include <fmt/core.h>

#include "core/date.hpp"
#include "core/decimal.hpp"
#include "core/json.hpp"

namespace decode {

namespace {

// Takes the int that peek_token() returns and compares plain character codes, so the locale has no
// influence.
bool is_digit(int c) { return c >= '0' && c <= '9'; }

// A number where one is due: reads it, or fails with "invalid type" naming what stood there.
bool read_number(JsonReader& reader, std::string_view expected, JsonNumber& number) {
  const int c = reader.peek_token();
  if (c == JsonReader::kEnd) return reader.fail_peek(SyntaxError::EofWhileParsingValue);
  // The sign is eaten here and passed on as the first argument, false for negative. A first digit
  // is left in place for parse_number(): "-5" arrives there as 5 with false, "5" as 5 with true.
  if (c == '-') {
    reader.eat();
    return reader.parse_number(false, number);
  }
  if (is_digit(c)) return reader.parse_number(true, number);
  return reader.fail_peeked_invalid_type(expected);
}

// A string where one is due: reads it, or fails with "invalid type" naming what stood there.
bool read_string(JsonReader& reader, std::string_view expected, std::string_view& text) {
  const int c = reader.peek_token();
  if (c == JsonReader::kEnd) return reader.fail_peek(SyntaxError::EofWhileParsingValue);
  if (c != '"') return reader.fail_peeked_invalid_type(expected);
  reader.eat();
  return reader.parse_string(text);
}

// Closes a failure that is already recorded: lets fix_position() act on it and yields the false to
// return. It records no error itself, so call it only after a fail_ call or after an inner read
// has returned false.
bool fail_here(JsonReader& reader) {
  reader.fix_position();
  return false;
}

// Returns the index of the first byte-for-byte match, or names.size() when there is none, so
// callers must test for that before indexing. With {"Debit", "Credit"}, "Credit" gives 1 and
// "credit" gives 2, which means not found.
std::size_t find_name(std::span<const std::string_view> names, std::string_view text) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == text) return i;
  }
  return names.size();
}

// An enumeration inside buffered content: a string, or an object of exactly one key whose value
// is null; anything else is a data error.
bool read_buffered_unit_enum(JsonReader& reader, std::span<const std::string_view> names, std::size_t& index) {
  // The string form and the end of input were dealt with by read_unit_enum() before it came here,
  // so only an object can still be accepted.
  if (reader.peek_token() != '{') return reader.fail_peeked_invalid_type("string or map");
  // The number of members decides before the name is looked at.
  const JsonReader::Mark start = reader.mark();
  reader.eat();
  std::size_t members = 0;
  bool first = true;
  for (;;) {
    bool has_next = false;
    std::string_view key;
    if (!reader.next_key(first, has_next) || (has_next && !reader.parse_key(key))) return false;
    if (!has_next) break;
    if (!reader.parse_colon() || !reader.skip_value()) return false;
    ++members;
  }
  // Back to the opening brace, since the mark was taken before it was eaten; that is why it is
  // eaten a second time below. Both {} (0 members) and {"A": null, "B": null} (2 members) are
  // refused here, even if "A" is no known name.
  reader.reset(start);
  if (members != 1) {
    Unexpected map;
    map.kind = Unexpected::Kind::Map;
    return reader.fail_invalid_value(map, "map with a single key");
  }
  reader.eat();
  bool has_next = false;
  first = true;
  std::string_view text;
  // has_next needs no test: the counting pass has shown that there is exactly one member.
  if (!reader.next_key(first, has_next) || !reader.parse_key(text)) return false;
  index = find_name(names, text);
  if (index == names.size()) return reader.fail_unknown_variant(text, names);
  if (!reader.parse_colon()) return false;
  if (reader.peek_token() == 'n') {
    reader.eat();
    if (!reader.parse_ident("ull")) return false;
  } else {
    return reader.fail_peeked_invalid_type("unit");
  }
  // Peeking first moves past white space, so that eat() takes the brace itself. The counting pass
  // has already reached the end of this object.
  reader.peek_token();
  reader.eat();  // "}"
  return true;
}

// Reads the members of a tagged choice over as JSON, copying every member but the tag into
// `content`, and finds the alternative the tag names.
bool buffer_tagged_object(JsonReader& reader, const detail::TaggedChoiceTable& table, std::string& content,
                          std::size_t& index, bool& tag_seen) {
  bool first = true;
  // The opening brace alone has size 1, so a size above 1 later means that a member was written
  // and a comma is due. With the tag "type", {"type": "account", "code": "7", "n": 1} becomes
  // {"code":"7","n":1}.
  content = "{";
  for (;;) {
    bool has_next = false;
    std::string_view key;
    reader.push_unknown();
    const std::size_t key_start = reader.index();
    const bool key_read = reader.next_key(first, has_next) && (!has_next || reader.parse_key(key));
    reader.pop();
    if (!key_read) return false;
    if (!has_next) {
      content += '}';
      return true;
    }
    // The tag may stand anywhere among the members. Only a repeated tag is refused in this pass;
    // other repeated keys are copied as they come and left to the reader of the alternative.
    if (key == table.tag) {
      if (tag_seen) return reader.fail_duplicate_field(table.tag);
      tag_seen = true;
      reader.push_key(table.tag);
      std::string_view name;
      bool ok = reader.parse_colon() && read_string(reader, "variant identifier", name);
      if (ok) {
        index = find_name(table.names, name);
        if (index == table.names.size()) {
          reader.fail_unknown_variant(name, table.names);
          ok = fail_here(reader);
        }
      }
      reader.pop();
      if (!ok) return false;
      continue;
    }
    // The raw text of the key (from its opening quote) and of the checked value.
    const std::string_view text = reader.text();
    // key_start was taken before next_key(), so the slice can begin with a comma and white space:
    // from `, "code"` the quote is found at 2 and `"code"` remains. Escapes in the key stay as
    // written, because the second pass decodes them itself.
    std::string_view raw_key = text.substr(key_start, reader.index() - key_start);
    raw_key.remove_prefix(raw_key.find('"'));
    reader.push_key(key);
    bool ok = reader.parse_colon();
    if (ok) {
      // Moves past white space so that value_start is the first character of the value. read_any()
      // with a null target parses the value without keeping it; only its span in the text is
      // needed.
      reader.peek_token();
      const std::size_t value_start = reader.index();
      ok = reader.read_any(nullptr);
      if (ok) {
        if (content.size() > 1) content += ',';
        content.append(raw_key);
        content += ':';
        content.append(text.substr(value_start, reader.index() - value_start));
      }
    }
    reader.pop();
    if (!ok) return false;
  }
}

// Array form: element 0 is the tag and the rest are copied to a new array, so that the alternative
// sees its fields from position 0. ["account", "7", 1] becomes ["7",1]. An empty array returns
// true with tag_seen still false, which the caller turns into a missing tag.
bool buffer_tagged_sequence(JsonReader& reader, const detail::TaggedChoiceTable& table, std::string& content,
                            std::size_t& index, bool& tag_seen) {
  bool first = true;
  bool has_next = false;
  if (!reader.next_element(first, has_next)) return false;
  if (!has_next) return true;
  tag_seen = true;
  reader.push_index(0);
  std::string_view name;
  bool ok = read_string(reader, "variant identifier", name);
  if (ok) {
    index = find_name(table.names, name);
    if (index == table.names.size()) {
      reader.fail_unknown_variant(name, table.names);
      ok = fail_here(reader);
    }
  }
  reader.pop();
  if (!ok) return false;
  content.assign(1, '[');
  // Counting starts at 1 so that path steps give positions in the array as sent, where the tag is
  // 0.
  for (std::size_t i = 1;; ++i) {
    if (!reader.next_element(first, has_next)) return false;
    if (!has_next) break;
    reader.push_index(i);
    reader.peek_token();
    const std::size_t value_start = reader.index();
    ok = reader.read_any(nullptr);
    reader.pop();
    if (!ok) return false;
    if (content.size() > 1) content += ',';
    content.append(reader.text().substr(value_start, reader.index() - value_start));
  }
  content += ']';
  return true;
}

// Counts all fields, defaulted ones included: five fields give "struct CopyFromBody with 5
// elements", one field gives "1 element".
std::string length_expectation(const detail::JsonRecordTable& table) {
  const std::size_t count = table.fields.size();
  return fmt::format("{} {} with {} element{}", table.kind, table.name, count, count == 1 ? "" : "s");
}

bool visit_record_map(JsonReader& reader, const detail::JsonRecordTable& table, void* record) {
  // One flag per field, by its index in the table. The flags serve twice: to refuse a repeated
  // key, and after the last member to find the fields that were absent.
  std::vector<char> seen(table.fields.size(), 0);
  bool first = true;
  for (;;) {
    bool has_next = false;
    std::string_view key;
    // A failure before the key is known is reported at an unnamed step.
    reader.push_unknown();
    const bool key_read = reader.next_key(first, has_next) && (!has_next || reader.parse_key(key));
    reader.pop();
    if (!key_read) return false;
    if (!has_next) break;

    // The table size stands for "no such field". The first match wins, so names within a record
    // must be distinct: a second field of the same name would never be marked as seen.
    std::size_t index = table.fields.size();
    for (std::size_t i = 0; i < table.fields.size(); ++i) {
      if (table.fields[i].name == key) {
        index = i;
        break;
      }
    }
    if (index == table.fields.size()) {
      // Unknown keys are read over, whatever their value, and never refused.
      reader.push_key(key);
      const bool skipped = reader.parse_colon() && reader.skip_value();
      reader.pop();
      if (!skipped) return false;
      continue;
    }
    const detail::JsonField& field = table.fields[index];
    // Tested before the value is read, so a repeated key is refused whatever its second value is.
    // Unknown keys have no flag and may repeat.
    if (seen[index]) return reader.fail_duplicate_field(field.name);
    seen[index] = 1;
    reader.push_key(field.name);
    const bool value_read = reader.parse_colon() && field.read(reader, record);
    reader.pop();
    if (!value_read) return false;
  }
  // Runs in table order, so the first missing required field is the one reported. For
  // CopyFromBody, {} empties company_id, then fails on source_year and never gets to target_year.
  for (std::size_t i = 0; i < table.fields.size(); ++i) {
    if (seen[i]) continue;
    const detail::JsonField& field = table.fields[i];
    switch (field.presence) {
      case Presence::Required: return reader.fail_missing_field(field.name);
      // make_json_fields() sets the reset pointer for Optional fields alone; calling it for
      // another presence would go through null.
      case Presence::Optional: field.reset(record); break;
      case Presence::Defaulted: break;
    }
  }
  return true;
}

// Elements are matched to fields purely by their order in the description, so reordering a
// record's fields changes the array form that clients must send.
bool visit_record_sequence(JsonReader& reader, const detail::JsonRecordTable& table, void* record,
                           std::size_t& given) {
  bool first = true;
  bool exhausted = false;
  for (std::size_t i = 0; i < table.fields.size(); ++i) {
    const detail::JsonField& field = table.fields[i];
    bool has_next = false;
    // Once the end is met the reader is not asked again, and has_next stays false for all
    // remaining fields.
    if (!exhausted) {
      if (!reader.next_element(first, has_next)) return false;
      exhausted = !has_next;
    }
    if (has_next) {
      reader.push_index(i);
      const bool value_read = field.read(reader, record);
      reader.pop();
      if (!value_read) return false;
      // Counts the elements actually read, for end_fixed_sequence(). Elements beyond the last
      // field are not read in this loop; they are left to that call.
      ++given;
      continue;
    }
    // Only fields with a default of their own may be left off the end; an optional field without
    // one must be given, as null for empty. The refusal names the position of the first field
    // that is missing: the number of elements given, unless defaulted fields were passed over.
    if (field.presence != Presence::Defaulted) {
      // For CopyFromBody, [null, 2024, 2025] ends at position 3, where overwrite keeps its
      // default; multiplier at 4 is optional and not given, so the length reported is 4 although 3
      // elements were sent.
      return reader.fail_invalid_length(i, length_expectation(table));
    }
  }
  return true;
}

}  // namespace

// ---- records and containers -----------------------------------------------------------------

namespace detail {

bool read_record(JsonReader& reader, const JsonRecordTable& table, void* record) {
  const int c = reader.peek_token();
  if (c == JsonReader::kEnd) return reader.fail_peek(SyntaxError::EofWhileParsingValue);
  if (c == '[') {
    // When enter() refuses, nothing has been entered and leave() is not due. After it succeeds,
    // leave() runs whether or not the visit worked.
    if (!reader.enter()) return false;
    reader.eat();
    std::size_t given = 0;
    const bool ok = visit_record_sequence(reader, table, record, given);
    reader.leave();
    if (!ok) {
      // The error of the visit stands. This call comes before fail_here(), so fix_position() sees
      // the reader as this call leaves it.
      reader.end_sequence_after_error();
      return fail_here(reader);
    }
    return reader.end_fixed_sequence(given);
  }
  if (c == '{') {
    if (!reader.enter()) return false;
    reader.eat();
    const bool ok = visit_record_map(reader, table, record);
    reader.leave();
    if (!ok) {
      reader.end_map_after_error();
      return fail_here(reader);
    }
    return reader.end_map();
  }
  return reader.fail_peeked_invalid_type(fmt::format("{} {}", table.kind, table.name));
}

// Knows nothing of the container: the callback reads one value and stores it. The container is not
// cleared here, so the caller must do that first, as the std::vector reader does. An empty array
// succeeds without a callback.
bool read_sequence(JsonReader& reader, void* container, ElementReader element) {
  const int c = reader.peek_token();
  if (c == JsonReader::kEnd) return reader.fail_peek(SyntaxError::EofWhileParsingValue);
  if (c != '[') return reader.fail_peeked_invalid_type("a sequence");
  if (!reader.enter()) return false;
  reader.eat();
  bool first = true;
  bool ok = true;
  for (std::size_t i = 0;; ++i) {
    bool has_next = false;
    if (!reader.next_element(first, has_next)) {
      ok = false;
      break;
    }
    if (!has_next) break;
    reader.push_index(i);
    ok = element(reader, container, i);
    reader.pop();
    if (!ok) break;
  }
  reader.leave();
  if (!ok) {
    reader.end_sequence_after_error();
    return fail_here(reader);
  }
  return reader.end_sequence();
}

// Wants exactly `size` elements. For a pair, [1] fails at i = 1 with length 1 against "a tuple of
// size 2"; a third element is left to end_fixed_sequence(). The callback uses the index to choose
// the member to fill.
bool read_tuple(JsonReader& reader, void* tuple, std::size_t size, std::string_view expected,
                ElementReader element) {
  const int c = reader.peek_token();
  if (c == JsonReader::kEnd) return reader.fail_peek(SyntaxError::EofWhileParsingValue);
  if (c != '[') return reader.fail_peeked_invalid_type(expected);
  if (!reader.enter()) return false;
  reader.eat();
  bool first = true;
  bool ok = true;
  for (std::size_t i = 0; i < size && ok; ++i) {
    bool has_next = false;
    if (!reader.next_element(first, has_next)) {
      ok = false;
    } else if (!has_next) {
      ok = reader.fail_invalid_length(i, expected);
    } else {
      reader.push_index(i);
      ok = element(reader, tuple, i);
      reader.pop();
    }
  }
  reader.leave();
  if (!ok) {
    reader.end_sequence_after_error();
    return fail_here(reader);
  }
  return reader.end_fixed_sequence(size);
}

// Unlike a record, a map keeps no account of the keys it has met: {"a": 1, "a": 2} calls `value`
// twice with "a", and the callback decides what a repeat means.
bool read_map(JsonReader& reader, void* map, MapValueReader value) {
  const int c = reader.peek_token();
  if (c == JsonReader::kEnd) return reader.fail_peek(SyntaxError::EofWhileParsingValue);
  if (c != '{') return reader.fail_peeked_invalid_type("a map");
  if (!reader.enter()) return false;
  reader.eat();
  bool first = true;
  bool ok = true;
  for (;;) {
    bool has_next = false;
    std::string_view key_view;
    reader.push_unknown();
    ok = reader.next_key(first, has_next) && (!has_next || reader.parse_key(key_view));
    reader.pop();
    if (!ok || !has_next) break;
    // The callback takes its key as a std::string that it can move into the map, so the view is
    // copied first.
    std::string key(key_view);
    reader.push_key(key);
    ok = reader.parse_colon() && value(reader, map, std::move(key));
    reader.pop();
    if (!ok) break;
  }
  reader.leave();
  if (!ok) {
    reader.end_map_after_error();
    return fail_here(reader);
  }
  return reader.end_map();
}

// Yields only a position in `names`; the caller looks up the enumerator at the same index. After a
// failure `index` may equal names.size(), so it may be used only when the result is true.
bool read_unit_enum(JsonReader& reader, std::span<const std::string_view> names, std::size_t& index) {
  const int c = reader.peek_token();
  if (c == JsonReader::kEnd) return reader.fail_peek(SyntaxError::EofWhileParsingValue);
  if (c == '"') {
    reader.eat();
    std::string_view text;
    if (!reader.parse_string(text)) return false;
    index = find_name(names, text);
    if (index == names.size()) {
      reader.fail_unknown_variant(text, names);
      return fail_here(reader);
    }
    return true;
  }
  // Buffered content shares the string form but has its own rules for the rest: a number is an
  // invalid type there, expecting "string or map", while below it is a syntax error.
  if (reader.buffered_content()) return read_buffered_unit_enum(reader, names, index);
  if (c != '{') {
    // Numbers, booleans, null and arrays name no variant at all: a syntax error, not a data one.
    return reader.fail_peek(SyntaxError::ExpectedSomeValue);
  }
  // The object form {"Name": null}.
  if (!reader.enter()) return false;
  reader.eat();
  std::string_view text;
  // The key is read as a plain string instead of through next_key(), so {} is refused as an
  // invalid type where a "variant identifier" was due.
  if (!read_string(reader, "variant identifier", text)) return false;
  index = find_name(names, text);
  if (index == names.size()) {
    reader.fail_unknown_variant(text, names);
    return fail_here(reader);
  }
  if (!reader.parse_colon()) return false;
  reader.push_variant(names[index]);
  const int unit = reader.peek_token();
  bool ok = true;
  if (unit == JsonReader::kEnd) {
    ok = reader.fail_peek(SyntaxError::EofWhileParsingValue);
  } else if (unit == 'n') {
    reader.eat();
    ok = reader.parse_ident("ull");
  } else {
    ok = reader.fail_peeked_invalid_type("unit");
  }
  reader.pop();
  if (!ok) return false;
  reader.leave();
  // Only the closing brace may follow the null. {"Debit": null, "Credit": null} therefore fails at
  // the comma with ExpectedSomeValue, and text that stops here fails as an unfinished object.
  const int close = reader.peek_token();
  if (close == '}') {
    reader.eat();
    return true;
  }
  return reader.fail(close == JsonReader::kEnd ? SyntaxError::EofWhileParsingObject
                                               : SyntaxError::ExpectedSomeValue);
}

// Range errors are invalid values, Float numbers an invalid type. For i8, 200 exceeds 127 and -129
// is below -128, so both are invalid values. `max` must not be negative, as it is compared as
// unsigned. `out` is written only on success.
bool read_signed(JsonReader& reader, std::int64_t min, std::int64_t max, std::string_view type_name,
                 std::int64_t& out) {
  JsonNumber number;
  if (!read_number(reader, type_name, number)) return false;
  switch (number.kind) {
    case JsonNumber::Kind::Unsigned:
      // Compared as unsigned before the cast, so 9223372036854775808, one above the int64 maximum,
      // is refused instead of wrapping to a negative number.
      if (number.unsigned_value > static_cast<std::uint64_t>(max)) {
        reader.fail_invalid_value(number.unexpected(), type_name);
        return fail_here(reader);
      }
      out = static_cast<std::int64_t>(number.unsigned_value);
      return true;
    case JsonNumber::Kind::Signed:
      // Only the lower bound is tested, which relies on the Signed kind holding negative numbers
      // alone; read_unsigned() relies on the same when it refuses that kind outright.
      if (number.signed_value < min) {
        reader.fail_invalid_value(number.unexpected(), type_name);
        return fail_here(reader);
      }
      out = number.signed_value;
      return true;
    case JsonNumber::Kind::Float:
      break;
  }
  reader.fail_invalid_type(number.unexpected(), type_name);
  return fail_here(reader);
}

// A negative number is an invalid value here, like one above `max`, whereas a Float is an invalid
// type. For u8, 300 and -1 get the same kind of refusal.
bool read_unsigned(JsonReader& reader, std::uint64_t max, std::string_view type_name, std::uint64_t& out) {
  JsonNumber number;
  if (!read_number(reader, type_name, number)) return false;
  switch (number.kind) {
    case JsonNumber::Kind::Unsigned:
      if (number.unsigned_value > max) {
        reader.fail_invalid_value(number.unexpected(), type_name);
        return fail_here(reader);
      }
      out = number.unsigned_value;
      return true;
    case JsonNumber::Kind::Signed:
      reader.fail_invalid_value(number.unexpected(), type_name);
      return fail_here(reader);
    case JsonNumber::Kind::Float:
      break;
  }
  reader.fail_invalid_type(number.unexpected(), type_name);
  return fail_here(reader);
}

bool read_tagged_choice(JsonReader& reader, const TaggedChoiceTable& table, void* choice) {
  const int c = reader.peek_token();
  if (c == JsonReader::kEnd) return reader.fail_peek(SyntaxError::EofWhileParsingValue);
  if (c != '{' && c != '[') {
    return reader.fail_peeked_invalid_type(fmt::format("internally tagged enum {}", table.name));
  }
  if (!reader.enter()) return false;
  reader.eat();
  std::string content;
  std::size_t index = 0;
  bool tag_seen = false;
  const bool is_object = c == '{';
  bool ok = is_object ? buffer_tagged_object(reader, table, content, index, tag_seen)
                      : buffer_tagged_sequence(reader, table, content, index, tag_seen);
  // Can be judged only after all members are read, since the tag may come last. `index` starts at
  // 0, which is also a real alternative, so tag_seen alone tells whether a choice was made.
  if (ok && !tag_seen) ok = reader.fail_missing_field(table.tag);
  reader.leave();
  if (!ok) {
    if (is_object) {
      reader.end_map_after_error();
    } else {
      reader.end_sequence_after_error();
    }
    return fail_here(reader);
  }
  // The closing bracket is dealt with before the second pass, so a failure there returns before
  // the choice is touched.
  if (!(is_object ? reader.end_map() : reader.end_sequence())) return false;

  // The second pass fits the buffered members to the alternative. Its failures have no place in
  // the body of their own: they are reported for the field that holds the choice, where that
  // field's record fails.
  JsonReader members = JsonReader::for_buffered_content(content);
  // Puts a fresh alternative into the variant before reading its fields, so the former value of
  // `choice` is lost even if the read fails. Of a failure only the message is carried over to the
  // outer reader.
  if (table.read_alternative(members, choice, index)) return true;
  return reader.fail_data(members.error().message);
}

// parse_json() calls this and read_json_prefix() does not: `{} x` is refused by the first, while
// the second ignores the x.
bool finish_text(JsonReader& reader) {
  if (reader.peek_token() == JsonReader::kEnd) return true;
  return reader.fail_peek(SyntaxError::TrailingCharacters);
}

}  // namespace detail

// ---- scalars --------------------------------------------------------------------------------

bool JsonValue<std::string>::read(JsonReader& reader, std::string& out) {
  std::string_view text;
  if (!read_string(reader, "a string", text)) return false;
  out.assign(text);
  return true;
}

namespace detail {

std::string bounded_text_expectation(std::size_t bytes_max) { return fmt::format("at most {} bytes", bytes_max); }

bool read_bounded_text(JsonReader& reader, std::size_t bytes_max, std::string& out) {
  std::string_view text;
  if (!read_string(reader, "a string", text)) return false;
  if (text.size() > bytes_max) {
    reader.fail_invalid_length(text.size(), bounded_text_expectation(bytes_max));
    return fail_here(reader);
  }
  out.assign(text);
  return true;
}

// Null empties the member and no bound applies. Otherwise an empty string is put in place first
// and filled by the other overload, so after a refusal the optional holds a value, not nothing.
bool read_bounded_text(JsonReader& reader, std::size_t bytes_max, std::optional<std::string>& out) {
  if (reader.peek_token() == 'n') {
    reader.eat();
    out.reset();
    return reader.parse_ident("ull");
  }
  out.emplace();
  return read_bounded_text(reader, bytes_max, *out);
}

}  // namespace detail

// One letter chooses the value and parse_ident() checks the rest of the word. `out` is set before
// that check, so "tru" fails with `out` already true.
bool JsonValue<bool>::read(JsonReader& reader, bool& out) {
  const int c = reader.peek_token();
  if (c == JsonReader::kEnd) return reader.fail_peek(SyntaxError::EofWhileParsingValue);
  if (c == 't') {
    reader.eat();
    out = true;
    return reader.parse_ident("rue");
  }
  if (c == 'f') {
    reader.eat();
    out = false;
    return reader.parse_ident("alse");
  }
  return reader.fail_peeked_invalid_type("a boolean");
}

// Integers are accepted and converted, with rounding above 2^53: 9007199254740993 becomes
// 9007199254740992.
bool JsonValue<double>::read(JsonReader& reader, double& out) {
  JsonNumber number;
  if (!read_number(reader, "f64", number)) return false;
  switch (number.kind) {
    case JsonNumber::Kind::Unsigned: out = static_cast<double>(number.unsigned_value); break;
    case JsonNumber::Kind::Signed: out = static_cast<double>(number.signed_value); break;
    case JsonNumber::Kind::Float: out = number.float_value; break;
  }
  return true;
}

bool JsonValue<core::Decimal>::read(JsonReader& reader, core::Decimal& out) {
  std::string_view text;
  if (!read_string(reader, kExpected, text)) return false;
  auto parsed = core::Decimal::parse(text);
  if (!parsed) {
    // The refusal quotes the text received with the fixed expectation and drops the parser's own
    // reason, unlike the date reader below, which passes its parser's reason on.
    Unexpected value;
    value.kind = Unexpected::Kind::Str;
    value.text = text;
    reader.fail_invalid_value(value, kExpected);
    return fail_here(reader);
  }
  out = *parsed;
  return true;
}

bool JsonValue<core::Date>::read(JsonReader& reader, core::Date& out) {
  std::string_view text;
  if (!read_string(reader, kExpected, text)) return false;
  auto parsed = core::Date::parse(text);
  if (!parsed) {
    // The date parser's own reason ("input is out of range", "trailing input", ...).
    reader.fail_data(std::move(parsed).error());
    return fail_here(reader);
  }
  out = *parsed;
  return true;
}

bool JsonValue<core::Json>::read(JsonReader& reader, core::Json& out) {
  // With a target read_any() builds the value, where the tagged choice passes null merely to check
  // it.
  if (reader.read_any(&out)) return true;
  return fail_here(reader);
}

}  // namespace decode
