// Query strings: the application/x-www-form-urlencoded split, and query records read with the
// same field descriptions as bodies (decode/record.hpp).
//
// Pairs come from the text after the first "?": split at "&" (empty pieces skipped), each piece
// cut at its first "=", then in key and value "+" becomes a space, "%XX" becomes its byte (a "%"
// without two hex digits stays), and the bytes are read as UTF-8 with U+FFFD for invalid
// sequences. Keys are compared byte for byte; keys that name no field are skipped unexamined; a
// field's key given twice is refused. The first failure in pair order decides the message;
// missing required fields are checked after the last pair, in field order.
//
// A refusal is 400 "Failed to deserialize query string: " + one of "missing field `x`",
// "duplicate field `x`", "cannot parse integer from empty string", "invalid digit found in
// string", "number too large to fit in target type", "number too small to fit in target type",
// "provided string was not `true` or `false`", "invalid length 300, expected at most 254 bytes"
// (a text field with a bound, decode::FieldDescription::at_most_bytes).
//
// Query fields may be std::string, bool, the fixed-width integers, or std::optional of those.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "decode/body.hpp"
#include "decode/record.hpp"

namespace decode {

struct QueryPair {
  std::string key;
  std::string value;
};

// "+" as space, %XX as bytes, then UTF-8 with U+FFFD replacing invalid sequences.
std::string form_decode(std::string_view text);
// Every pair in text order, keys and values decoded.
std::vector<QueryPair> query_pairs(std::string_view raw_query);

Rejection query_rejection(std::string_view message);

// One query value kind: `static bool read(std::string_view text, T&, std::string& message)`.
template <class T>
struct QueryValue;

template <>
struct QueryValue<std::string> {
  static bool read(std::string_view text, std::string& out, std::string& message);
};
template <>
struct QueryValue<bool> {
  static bool read(std::string_view text, bool& out, std::string& message);
};

namespace detail {

// Integer text as integers are read from text: optional sign ("-" only for signed kinds), ASCII
// digits, nothing else; the first offending character decides the message.
bool parse_query_signed(std::string_view text, std::int64_t min, std::int64_t max, std::int64_t& out,
                        std::string& message);
bool parse_query_unsigned(std::string_view text, std::uint64_t max, std::uint64_t& out,
                          std::string& message);
// The refusal of a value longer than its field's bound.
std::string too_long_message(std::size_t length, std::size_t bytes_max);

}  // namespace detail

template <detail::FixedInteger I>
struct QueryValue<I> {
  static bool read(std::string_view text, I& out, std::string& message) {
    if constexpr (std::is_signed_v<I>) {
      std::int64_t value = 0;
      if (!detail::parse_query_signed(text, std::numeric_limits<I>::min(), std::numeric_limits<I>::max(),
                                      value, message)) {
        return false;
      }
      out = static_cast<I>(value);
    } else {
      std::uint64_t value = 0;
      if (!detail::parse_query_unsigned(text, std::numeric_limits<I>::max(), value, message)) return false;
      out = static_cast<I>(value);
    }
    return true;
  }
};

// A present key always gives a value: an empty text stays an empty text, an empty number fails.
template <class U>
struct QueryValue<std::optional<U>> {
  static bool read(std::string_view text, std::optional<U>& out, std::string& message) {
    out.emplace();
    return QueryValue<U>::read(text, *out, message);
  }
};

namespace detail {

struct QueryField {
  std::string_view name;
  Presence presence;
  bool (*read)(std::string_view text, void* record, std::string& message);
  void (*reset)(void* record);
};

// The message of the first failure, or nothing when the record was filled.
std::optional<std::string> decode_query_record(std::string_view raw_query, std::span<const QueryField> fields,
                                               void* record);

template <class T, std::size_t I>
bool read_query_field(std::string_view text, void* record, std::string& message) {
  constexpr const auto& field = std::get<I>(description_of<T>.fields);
  if constexpr (field.bytes_max > 0) {
    if (text.size() > field.bytes_max) {
      message = too_long_message(text.size(), field.bytes_max);
      return false;
    }
  }
  return QueryValue<field_member_t<T, I>>::read(text, static_cast<T*>(record)->*field.member, message);
}

template <class T, std::size_t... I>
constexpr std::array<QueryField, sizeof...(I)> make_query_fields(std::index_sequence<I...>) {
  return {QueryField{std::get<I>(description_of<T>.fields).name, std::get<I>(description_of<T>.fields).presence,
                     &read_query_field<T, I>,
                     std::get<I>(description_of<T>.fields).presence == Presence::Optional ? reset_of<T, I>()
                                                                                           : nullptr}...};
}

template <class T>
inline constexpr auto query_fields = make_query_fields<T>(std::make_index_sequence<field_count<T>>{});

}  // namespace detail

// Decodes the raw query text (after the first "?", not yet decoded) into a record.
template <RecordType T>
Decoded<T> decode_query(std::string_view raw_query) {
  T value{};
  if (auto message = detail::decode_query_record(raw_query, detail::query_fields<T>, &value)) {
    return std::unexpected(query_rejection(*message));
  }
  return value;
}

}  // namespace decode
