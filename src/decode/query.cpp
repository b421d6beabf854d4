/*
 * Splits a raw query string into pairs, decodes each half, and either returns the pairs as text or
 * writes them into a record through a table of field readers. Splitting runs on the raw text and
 * decoding on each half afterwards, so an escaped "&" or "=" stays part of its key or value.
 * Record decoding is type-erased: the header's templates supply one read function per field, and
 * these come back to the text, bool and integer readers here. Failures travel as message strings
 * until the header's decode_query wraps the first one as a 400 refusal.
 */
#include "decode/query.hpp"

#include <fmt/core.h>

namespace decode {

namespace {

constexpr std::string_view kEmpty = "cannot parse integer from empty string";
constexpr std::string_view kInvalidDigit = "invalid digit found in string";
constexpr std::string_view kTooLarge = "number too large to fit in target type";
constexpr std::string_view kTooSmall = "number too small to fit in target type";
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Appends the bytes as UTF-8, each maximal invalid subsequence replaced by one U+FFFD (the
// WHATWG rule, also that of the common "lossy" UTF-8 decoders).
void append_lossy_utf8(std::string& out, std::string_view bytes) {
  // The lead byte fixes how many continuation bytes follow and narrows the range of the second
  // one. That narrowing keeps out overlong forms (E0, F0), surrogates (ED) and values above
  // U+10FFFF (F4).
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    if (lead < 0x80) {
      out += static_cast<char>(lead);
      ++i;
      continue;
    }
    int continuation = 0;
    unsigned char second_low = 0x80;
    unsigned char second_high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      continuation = 1;
    } else if (lead == 0xE0) {
      continuation = 2;
      second_low = 0xA0;
    } else if ((lead >= 0xE1 && lead <= 0xEC) || lead == 0xEE || lead == 0xEF) {
      continuation = 2;
    } else if (lead == 0xED) {
      continuation = 2;
      second_high = 0x9F;
    } else if (lead == 0xF0) {
      continuation = 3;
      second_low = 0x90;
    } else if (lead >= 0xF1 && lead <= 0xF3) {
      continuation = 3;
    } else if (lead == 0xF4) {
      continuation = 3;
      second_high = 0x8F;
    } else {
      // Stray continuation bytes, C0, C1 and F5 to FF cannot start a sequence, so each is replaced
      // alone.
      out += kReplacement;
      ++i;
      continue;
    }
    std::size_t next = i + 1;
    int matched = 0;
    while (matched < continuation && next < bytes.size()) {
      const auto byte = static_cast<unsigned char>(bytes[next]);
      const unsigned char low = matched == 0 ? second_low : 0x80;
      const unsigned char high = matched == 0 ? second_high : 0xBF;
      if (byte < low || byte > high) break;
      ++matched;
      ++next;
    }
    if (matched == continuation) {
      out.append(bytes.substr(i, next - i));
    } else {
      out += kReplacement;
    }
    // The byte that broke a sequence is not consumed but examined again as a lead: E2 82 41 gives
    // one U+FFFD and then "A".
    i = next;
  }
}

// Calls `visit(raw_key, raw_value)` for every non-empty piece; stops when it returns false.
template <class Visit>
void for_each_raw_pair(std::string_view raw_query, Visit&& visit) {
  std::size_t start = 0;
  // With "<=", a trailing "&" leads to one last empty piece, which is skipped; after the final
  // piece, start is size + 1 and the loop ends.
  while (start <= raw_query.size()) {
    std::size_t end = raw_query.find('&', start);
    if (end == std::string_view::npos) end = raw_query.size();
    const std::string_view piece = raw_query.substr(start, end - start);
    if (!piece.empty()) {
      const std::size_t equals = piece.find('=');
      // Without "=", equals is npos and the whole piece becomes the key with an empty value.
      // "a=b=c" gives key "a" and value "b=c", and "=v" has an empty key but still counts as a
      // pair.
      const std::string_view key = piece.substr(0, equals);
      const std::string_view value =
          equals == std::string_view::npos ? std::string_view() : piece.substr(equals + 1);
      if (!visit(key, value)) return;
    }
    start = end + 1;
  }
}

}  // namespace

// Works in two passes because one character can span several escapes: "%C3%A9" must become the
// bytes C3 A9 before they can be checked as UTF-8. Unescaping is a single pass, so "%2B" gives a
// literal "+" and "%2541" gives "%41".
std::string form_decode(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      bytes += ' ';
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      bytes += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      bytes += c;
    }
  }
  std::string out;
  out.reserve(bytes.size());
  append_lossy_utf8(out, bytes);
  return out;
}

std::vector<QueryPair> query_pairs(std::string_view raw_query) {
  std::vector<QueryPair> pairs;
  for_each_raw_pair(raw_query, [&](std::string_view key, std::string_view value) {
    pairs.push_back(QueryPair{form_decode(key), form_decode(value)});
    return true;
  });
  return pairs;
}

Rejection query_rejection(std::string_view message) {
  return {400, fmt::format("Failed to deserialize query string: {}", message)};
}

// Cannot fail; a field's length bound is checked by read_query_field before this is called.
bool QueryValue<std::string>::read(std::string_view text, std::string& out, std::string&) {
  out.assign(text);
  return true;
}

// Matches exactly, letter case included, so "True", "1" and an empty value are refused and out
// stays untouched.
bool QueryValue<bool>::read(std::string_view text, bool& out, std::string& message) {
  if (text == "true") {
    out = true;
    return true;
  }
  if (text == "false") {
    out = false;
    return true;
  }
  message = "provided string was not `true` or `false`";
  return false;
}

namespace detail {

// Accumulates in 64 bits against the limits of the target type, so the caller's narrowing cast
// loses nothing. Writes out only on success. The scan stops at the first problem: for an 8-bit
// target "300x" is too large, because the overflow comes before the "x" is reached.
bool parse_query_signed(std::string_view text, std::int64_t min, std::int64_t max, std::int64_t& out,
                        std::string& message) {
  if (text.empty()) {
    message = kEmpty;
    return false;
  }
  // A lone sign would otherwise leave no digits, skip the loop and be read as 0.
  if (text.size() == 1 && (text[0] == '+' || text[0] == '-')) {
    message = kInvalidDigit;
    return false;
  }
  bool negative = false;
  std::string_view digits = text;
  if (text[0] == '+') {
    digits.remove_prefix(1);
  } else if (text[0] == '-') {
    negative = true;
    digits.remove_prefix(1);
  }
  std::int64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') {
      message = kInvalidDigit;
      return false;
    }
    const int digit = c - '0';
    // Negative numbers are built downward, since the magnitude of min is one more than max and
    // would not fit as a positive value. With min -128 and value -12, digit 8 gives the limit -120
    // / 10 = -12 and passes; digit 9 gives -119 / 10 = -11 and is refused.
    if (negative) {
      // value * 10 - digit < min, without overflowing; division truncates toward zero.
      if (value < (min + digit) / 10) {
        message = kTooSmall;
        return false;
      }
      value = value * 10 - digit;
    } else {
      if (value > (max - digit) / 10) {
        message = kTooLarge;
        return false;
      }
      value = value * 10 + digit;
    }
  }
  out = value;
  return true;
}

bool parse_query_unsigned(std::string_view text, std::uint64_t max, std::uint64_t& out, std::string& message) {
  if (text.empty()) {
    message = kEmpty;
    return false;
  }
  if (text.size() == 1 && (text[0] == '+' || text[0] == '-')) {
    message = kInvalidDigit;
    return false;
  }
  std::string_view digits = text;
  if (text[0] == '+') digits.remove_prefix(1);
  std::uint64_t value = 0;
  for (char c : digits) {
    // A minus sign is no digit for the unsigned kinds, so "-0" fails too.
    if (c < '0' || c > '9') {
      message = kInvalidDigit;
      return false;
    }
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so value cannot wrap around. With max 255 and value 25, digit 5
    // gives the limit 25 and passes; digit 6 gives 249 / 10 = 24 and is refused.
    if (value > (max - digit) / 10) {
      message = kTooLarge;
      return false;
    }
    value = value * 10 + digit;
  }
  out = value;
  return true;
}

std::string too_long_message(std::size_t length, std::size_t bytes_max) {
  return fmt::format("invalid length {}, expected {}", length, bounded_text_expectation(bytes_max));
}

// The record must be of the type the field table was built for, since the readers cast the pointer
// back unchecked. On failure it may be partly filled; decode_query then drops it.
std::optional<std::string> decode_query_record(std::string_view raw_query, std::span<const QueryField> fields,
                                               void* record) {
  std::vector<char> seen(fields.size(), 0);
  std::optional<std::string> failure;
  for_each_raw_pair(raw_query, [&](std::string_view raw_key, std::string_view raw_value) {
    // Keys are decoded before the comparison, so differently escaped spellings of one key match
    // the same field and count as duplicates.
    const std::string key = form_decode(raw_key);
    std::size_t index = fields.size();
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].name == key) {
        index = i;
        break;
      }
    }
    // A key that names no field is skipped without looking at its value.
    if (index == fields.size()) return true;
    // Checked before the value is read, so a repeated key is reported as a duplicate even if its
    // second value is malformed too.
    if (seen[index]) {
      failure = fmt::format("duplicate field `{}`", fields[index].name);
      return false;
    }
    seen[index] = 1;
    std::string message;
    // The value is decoded first, so a length bound counts decoded bytes, including three for each
    // U+FFFD. The decoded text is a temporary that lasts only for this call, so a reader must copy
    // what it keeps.
    if (!fields[index].read(form_decode(raw_value), record, message)) {
      failure = std::move(message);
      return false;
    }
    return true;
  });
  if (failure) return failure;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (seen[i]) continue;
    switch (fields[i].presence) {
      case Presence::Required: return fmt::format("missing field `{}`", fields[i].name);
      // Only Optional fields have a reset function; it is null for the other kinds. Defaulted
      // fields keep what the record already held, which in decode_query is the member initializer.
      case Presence::Optional: fields[i].reset(record); break;
      case Presence::Defaulted: break;
    }
  }
  return std::nullopt;
}

}  // namespace detail

}  // namespace decode
