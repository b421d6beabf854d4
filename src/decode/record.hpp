// Request records: declare a record's fields once, and read it from JSON bodies and query strings
// (and write it as JSON, decode/json_write.hpp) with the exact refusal texts clients expect.
//
// A feature declares its record next to the struct, in the struct's own namespace (or, for a
// type owned by another module, in namespace decode), with a `describe` function found by
// argument-dependent lookup:
//
//   struct CopyFromBody {
//     std::optional<std::string> company_id;
//     std::int32_t source_year = 0;
//     std::int32_t target_year = 0;
//     bool overwrite = false;                     // the default of a defaulted field
//     std::optional<std::string> multiplier;
//   };
//   constexpr auto describe(decode::Tag<CopyFromBody>) {
//     using R = CopyFromBody;
//     return decode::record<R>("CopyFromBody",    // refusals say "struct CopyFromBody"
//         decode::optional("company_id", &R::company_id),
//         decode::required("source_year", &R::source_year),
//         decode::required("target_year", &R::target_year),
//         decode::defaulted("overwrite", &R::overwrite),
//         decode::optional("multiplier", &R::multiplier));
//   }
//   ...
//   auto body = decode::decode_body<CopyFromBody>(request.header("content-type"), request.body);
//   if (!body) return http::Response::text(body.error().status, body.error().text);
//
// Presence of a field:
// - required: must be present (null is refused unless the member itself is a std::optional).
// - optional: a std::optional member; absent or null leaves it empty. In the positional array
//   form it must still be given (as null for empty).
// - defaulted: absent keeps the value the struct's own member initializer gives it; null is
//   refused (unless the member is a std::optional, whose default is then empty). In the array
//   form it may be left off the end.
// Keys are matched byte for byte; unknown keys are skipped; a key given twice is refused.
//
// Value kinds follow from the member's type: std::string (text), bool, the fixed-width integers
// (range-checked), double, core::Decimal (a JSON string holding the amount; a bare JSON number is
// refused), core::Date ("%Y-%m-%d" string), core::Json (any value, kept as is), std::optional,
// std::vector, std::pair (a two-element array), std::map<std::string, V> (an object), nested
// records, and enumerations declared with describe() returning decode::enumeration:
//
//   enum class DebitCredit { Debit, Credit };
//   constexpr auto describe(decode::Tag<DebitCredit>) {
//     return decode::enumeration<DebitCredit>({{"Debit", DebitCredit::Debit},
//                                              {"Credit", DebitCredit::Credit}});
//   }
//
// and tagged choices (a std::variant of records selected by a "type" member, see tagged_choice).
//
// An unusual kind gets its own `template <> struct decode::JsonValue<T>` with
// `static bool read(JsonReader&, T&)` built on the reader's primitives (decode/json_reader.hpp).
// The same description serves query strings (decode::decode_query<T>, decode/query.hpp: text,
// bool, integers and std::optional of those) and replies (decode::to_json, decode/json_write.hpp).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "decode/json_reader.hpp"

namespace core {
class Date;
class Decimal;
class Json;
}  // namespace core

namespace decode {

template <class T>
struct Tag {};

enum class Presence : std::uint8_t { Required, Optional, Defaulted };

template <class T>
struct is_optional : std::false_type {};
template <class U>
struct is_optional<std::optional<U>> : std::true_type {};

template <class Owner, class Member>
struct FieldDescription {
  using owner_type = Owner;
  using member_type = Member;

  std::string_view name;
  Member Owner::*member;
  Presence presence;
  // Writing: an empty optional is left out instead of written as null.
  bool omit_when_absent = false;
  // Reading: a text longer than this many bytes (0: no bound) is refused.
  std::size_t bytes_max = 0;

  constexpr FieldDescription omitted_when_absent() const {
    FieldDescription copy = *this;
    copy.omit_when_absent = true;
    return copy;
  }

  // A text refused when it is longer than `bytes` bytes of UTF-8, counted once its escapes are
  // read: "invalid length 300, expected at most 254 bytes", a data error at the end of the value.
  // Query strings honour the bound as bodies do.
  constexpr FieldDescription at_most_bytes(std::size_t bytes) const {
    static_assert(std::is_same_v<Member, std::string> || std::is_same_v<Member, std::optional<std::string>>,
                  "only a text field has a length in bytes");
    FieldDescription copy = *this;
    copy.bytes_max = bytes;
    return copy;
  }
};

template <class Owner, class Member>
constexpr FieldDescription<Owner, Member> required(std::string_view name, Member Owner::*member) {
  static_assert(!is_optional<Member>::value,
                "a std::optional member is optional() or defaulted(): an absent key leaves it empty");
  return {name, member, Presence::Required};
}

template <class Owner, class Member>
constexpr FieldDescription<Owner, Member> optional(std::string_view name, Member Owner::*member) {
  static_assert(is_optional<Member>::value, "an optional field is a std::optional member");
  return {name, member, Presence::Optional};
}

template <class Owner, class Member>
constexpr FieldDescription<Owner, Member> defaulted(std::string_view name, Member Owner::*member) {
  return {name, member, Presence::Defaulted};
}

template <class Owner, class... Fields>
struct RecordDescription {
  std::string_view name;
  std::tuple<Fields...> fields;
  std::string_view kind = "struct";  // refusals say "<kind> <name>"
};

template <class Owner, class... Fields>
constexpr RecordDescription<Owner, Fields...> record(std::string_view name, Fields... fields) {
  static_assert((std::is_same_v<typename Fields::owner_type, Owner> && ...),
                "every field must be a member of the record");
  return {name, std::tuple<Fields...>(fields...), "struct"};
}

// One alternative of a tagged choice (below), named "Choice::Alternative": its fields sit beside
// the tag. An alternative without fields is a record without fields.
template <class Owner, class... Fields>
constexpr RecordDescription<Owner, Fields...> struct_variant(std::string_view name, Fields... fields) {
  static_assert((std::is_same_v<typename Fields::owner_type, Owner> && ...),
                "every field must be a member of the record");
  return {name, std::tuple<Fields...>(fields...), "struct variant"};
}

template <class E>
struct EnumName {
  std::string_view name;
  E value;
};

template <class E, std::size_t N>
struct EnumDescription {
  std::array<std::string_view, N> names;
  std::array<E, N> values;

  // The name of a value; empty for a value outside the table.
  constexpr std::string_view name_of(E value) const {
    for (std::size_t i = 0; i < N; ++i) {
      if (values[i] == value) return names[i];
    }
    return {};
  }
};

// The names in the order that refusals list them.
template <class E, std::size_t N>
constexpr EnumDescription<E, N> enumeration(const EnumName<E> (&entries)[N]) {
  EnumDescription<E, N> result{};
  for (std::size_t i = 0; i < N; ++i) {
    result.names[i] = entries[i].name;
    result.values[i] = entries[i].value;
  }
  return result;
}

// A tagged choice: a std::variant of records, read from one JSON object whose member `tag` names
// the alternative (names in the order of the variant's alternatives) and whose other members are
// that alternative's fields; or from an array of the tag followed by the fields by position.
//
//   using RowSpec = std::variant<RowAccount, RowAccountGroup>;   // records, see struct_variant
//   constexpr auto describe(decode::Tag<RowSpec>) {
//     return decode::tagged_choice<RowSpec>("RowSpec", "type", {"account", "account_group"});
//   }
//
// The members are read twice: first checked as JSON while the tag is looked for, then fitted to
// the alternative. Failures of the second pass name the field that holds the choice and are
// reported where that field's record fails.
template <class V, std::size_t N>
struct TaggedChoiceDescription {
  std::string_view name;
  std::string_view tag;
  std::array<std::string_view, N> names;
};

template <class V, std::size_t N>
constexpr TaggedChoiceDescription<V, N> tagged_choice(std::string_view name, std::string_view tag,
                                               const std::string_view (&names)[N]) {
  static_assert(std::variant_size_v<V> == N, "one name per alternative");
  TaggedChoiceDescription<V, N> result{name, tag, {}};
  for (std::size_t i = 0; i < N; ++i) result.names[i] = names[i];
  return result;
}

template <class T>
struct is_record_description : std::false_type {};
template <class Owner, class... Fields>
struct is_record_description<RecordDescription<Owner, Fields...>> : std::true_type {};

template <class T>
struct is_enum_description : std::false_type {};
template <class E, std::size_t N>
struct is_enum_description<EnumDescription<E, N>> : std::true_type {};

template <class T>
struct is_tagged_choice_description : std::false_type {};
template <class V, std::size_t N>
struct is_tagged_choice_description<TaggedChoiceDescription<V, N>> : std::true_type {};

template <class T>
concept Described = requires { describe(Tag<T>{}); };

template <class T>
concept RecordType = Described<T> && is_record_description<decltype(describe(Tag<T>{}))>::value;

template <class T>
concept EnumType = Described<T> && is_enum_description<decltype(describe(Tag<T>{}))>::value;

template <class T>
concept TaggedChoiceType = Described<T> && is_tagged_choice_description<decltype(describe(Tag<T>{}))>::value;

template <class T>
inline constexpr auto description_of = describe(Tag<T>{});

// ---- reading JSON values ----------------------------------------------------------------------

// One value kind: `static bool read(JsonReader&, T&)`, false with the reader's error set.
template <class T>
struct JsonValue;

template <>
struct JsonValue<std::string> {
  static bool read(JsonReader& reader, std::string& out);
};
template <>
struct JsonValue<bool> {
  static bool read(JsonReader& reader, bool& out);
};
template <>
struct JsonValue<double> {
  static bool read(JsonReader& reader, double& out);
};
// A JSON string holding a decimal in plain or exponent notation.
template <>
struct JsonValue<core::Decimal> {
  static constexpr std::string_view kExpected = "a Decimal type representing a fixed-point number";
  static bool read(JsonReader& reader, core::Decimal& out);
};
// A JSON string holding "%Y-%m-%d".
template <>
struct JsonValue<core::Date> {
  static constexpr std::string_view kExpected = "a formatted date string";
  static bool read(JsonReader& reader, core::Date& out);
};
// Any JSON value, kept as it was sent (a repeated key keeps its first place and its last value).
template <>
struct JsonValue<core::Json> {
  static bool read(JsonReader& reader, core::Json& out);
};

namespace detail {

bool read_signed(JsonReader& reader, std::int64_t min, std::int64_t max, std::string_view type_name,
                 std::int64_t& out);
bool read_unsigned(JsonReader& reader, std::uint64_t max, std::string_view type_name,
                   std::uint64_t& out);

template <class I>
constexpr std::string_view integer_type_name() {
  if constexpr (std::is_signed_v<I>) {
    if constexpr (sizeof(I) == 1) return "i8";
    else if constexpr (sizeof(I) == 2) return "i16";
    else if constexpr (sizeof(I) == 4) return "i32";
    else return "i64";
  } else {
    if constexpr (sizeof(I) == 1) return "u8";
    else if constexpr (sizeof(I) == 2) return "u16";
    else if constexpr (sizeof(I) == 4) return "u32";
    else return "u64";
  }
}

template <class T>
concept FixedInteger = std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char> &&
                       sizeof(T) <= 8;

}  // namespace detail

template <detail::FixedInteger I>
struct JsonValue<I> {
  static bool read(JsonReader& reader, I& out) {
    if constexpr (std::is_signed_v<I>) {
      std::int64_t value = 0;
      if (!detail::read_signed(reader, std::numeric_limits<I>::min(), std::numeric_limits<I>::max(),
                               detail::integer_type_name<I>(), value)) {
        return false;
      }
      out = static_cast<I>(value);
    } else {
      std::uint64_t value = 0;
      if (!detail::read_unsigned(reader, std::numeric_limits<I>::max(), detail::integer_type_name<I>(),
                                 value)) {
        return false;
      }
      out = static_cast<I>(value);
    }
    return true;
  }
};

template <class U>
struct JsonValue<std::optional<U>> {
  static bool read(JsonReader& reader, std::optional<U>& out) {
    if (reader.peek_token() == 'n') {
      reader.eat();
      out.reset();
      return reader.parse_ident("ull");
    }
    out.emplace();
    return JsonValue<U>::read(reader, *out);
  }
};

namespace detail {

using ElementReader = bool (*)(JsonReader& reader, void* container, std::size_t index);
using MapValueReader = bool (*)(JsonReader& reader, void* map, std::string key);

bool read_sequence(JsonReader& reader, void* container, ElementReader element);
bool read_tuple(JsonReader& reader, void* tuple, std::size_t size, std::string_view expected,
                ElementReader element);
bool read_map(JsonReader& reader, void* map, MapValueReader value);
bool read_unit_enum(JsonReader& reader, std::span<const std::string_view> names, std::size_t& index);

struct JsonField {
  std::string_view name;
  Presence presence;
  bool (*read)(JsonReader& reader, void* record);
  void (*reset)(void* record);  // empties an optional member; null for the other presences
};

struct JsonRecordTable {
  std::string_view name;
  std::span<const JsonField> fields;
  std::string_view kind;
};

bool read_record(JsonReader& reader, const JsonRecordTable& table, void* record);

template <class T>
inline constexpr std::size_t field_count = std::tuple_size_v<decltype(description_of<T>.fields)>;

template <class T, std::size_t I>
using field_member_t =
    typename std::remove_cvref_t<decltype(std::get<I>(description_of<T>.fields))>::member_type;

// A text field with a bound in bytes: the text is measured before it is kept.
bool read_bounded_text(JsonReader& reader, std::size_t bytes_max, std::string& out);
bool read_bounded_text(JsonReader& reader, std::size_t bytes_max, std::optional<std::string>& out);
// What a text longer than its bound is refused for: "at most 254 bytes", after "invalid length
// 300, expected ".
std::string bounded_text_expectation(std::size_t bytes_max);

template <class T, std::size_t I>
bool read_json_field(JsonReader& reader, void* record) {
  constexpr const auto& field = std::get<I>(description_of<T>.fields);
  if constexpr (field.bytes_max > 0) {
    return read_bounded_text(reader, field.bytes_max, static_cast<T*>(record)->*field.member);
  } else {
    return JsonValue<field_member_t<T, I>>::read(reader, static_cast<T*>(record)->*field.member);
  }
}

template <class T, std::size_t I>
void reset_field(void* record) {
  constexpr const auto& field = std::get<I>(description_of<T>.fields);
  (static_cast<T*>(record)->*field.member).reset();
}

template <class T, std::size_t I>
constexpr void (*reset_of())(void*) {
  if constexpr (is_optional<field_member_t<T, I>>::value) {
    return &reset_field<T, I>;
  } else {
    return nullptr;
  }
}

template <class T, std::size_t... I>
constexpr std::array<JsonField, sizeof...(I)> make_json_fields(std::index_sequence<I...>) {
  return {JsonField{std::get<I>(description_of<T>.fields).name, std::get<I>(description_of<T>.fields).presence,
                    &read_json_field<T, I>,
                    std::get<I>(description_of<T>.fields).presence == Presence::Optional ? reset_of<T, I>()
                                                                                          : nullptr}...};
}

template <class T>
inline constexpr auto json_fields = make_json_fields<T>(std::make_index_sequence<field_count<T>>{});

template <class T>
inline constexpr JsonRecordTable json_record_table{description_of<T>.name, json_fields<T>,
                                                   description_of<T>.kind};

struct TaggedChoiceTable {
  std::string_view name;
  std::string_view tag;
  std::span<const std::string_view> names;
  // Reads alternative `index` from a reader over the buffered members.
  bool (*read_alternative)(JsonReader& content, void* choice, std::size_t index);
};

bool read_tagged_choice(JsonReader& reader, const TaggedChoiceTable& table, void* choice);

// The text after a value read with parse_json: only white space may follow.
bool finish_text(JsonReader& reader);

}  // namespace detail

template <RecordType T>
struct JsonValue<T> {
  static bool read(JsonReader& reader, T& out) {
    return detail::read_record(reader, detail::json_record_table<T>, &out);
  }
};

template <TaggedChoiceType V>
struct JsonValue<V> {
  static bool read(JsonReader& reader, V& out) {
    return detail::read_tagged_choice(reader, table, &out);
  }

 private:
  template <std::size_t... I>
  static bool read_alternative(JsonReader& content, V& choice, std::size_t index, std::index_sequence<I...>) {
    bool ok = false;
    ((index == I ? (ok = JsonValue<std::variant_alternative_t<I, V>>::read(content, choice.template emplace<I>()),
                    true)
                 : false) ||
     ...);
    return ok;
  }
  static bool read_any_alternative(JsonReader& content, void* choice, std::size_t index) {
    return read_alternative(content, *static_cast<V*>(choice), index,
                            std::make_index_sequence<std::variant_size_v<V>>{});
  }
  static constexpr detail::TaggedChoiceTable table{description_of<V>.name, description_of<V>.tag,
                                                   description_of<V>.names, &read_any_alternative};
};

template <EnumType E>
struct JsonValue<E> {
  static bool read(JsonReader& reader, E& out) {
    std::size_t index = 0;
    if (!detail::read_unit_enum(reader, description_of<E>.names, index)) return false;
    out = description_of<E>.values[index];
    return true;
  }
};

template <class U>
struct JsonValue<std::vector<U>> {
  static bool read(JsonReader& reader, std::vector<U>& out) {
    out.clear();
    return detail::read_sequence(reader, &out, [](JsonReader& r, void* container, std::size_t) {
      U item{};
      if (!JsonValue<U>::read(r, item)) return false;
      static_cast<std::vector<U>*>(container)->push_back(std::move(item));
      return true;
    });
  }
};

template <class A, class B>
struct JsonValue<std::pair<A, B>> {
  static bool read(JsonReader& reader, std::pair<A, B>& out) {
    return detail::read_tuple(reader, &out, 2, "a tuple of size 2",
                              [](JsonReader& r, void* tuple, std::size_t index) {
                                auto& pair = *static_cast<std::pair<A, B>*>(tuple);
                                return index == 0 ? JsonValue<A>::read(r, pair.first)
                                                  : JsonValue<B>::read(r, pair.second);
                              });
  }
};

// A JSON object with free keys; a repeated key takes its last value.
template <class V>
struct JsonValue<std::map<std::string, V>> {
  static bool read(JsonReader& reader, std::map<std::string, V>& out) {
    out.clear();
    return detail::read_map(reader, &out, [](JsonReader& r, void* map, std::string key) {
      V value{};
      if (!JsonValue<V>::read(r, value)) return false;
      (*static_cast<std::map<std::string, V>*>(map))[std::move(key)] = std::move(value);
      return true;
    });
  }
};

// Reads a T from the start of the text and ignores whatever follows it, as request bodies are
// read. The error carries the path of the failing value.
template <class T>
std::expected<T, JsonError> read_json_prefix(std::string_view text) {
  JsonReader reader(text);
  T value{};
  if (!JsonValue<T>::read(reader, value)) return std::unexpected(reader.error());
  return value;
}

// Reads a T that must be the whole text (white space around it allowed), as stored JSON is read
// back; the error has no path ("missing field `rows` at line 1 column 2").
template <class T>
std::expected<T, JsonError> parse_json(std::string_view text) {
  JsonReader reader(text);
  T value{};
  if (!JsonValue<T>::read(reader, value) || !detail::finish_text(reader)) {
    JsonError error = reader.error();
    error.path.clear();
    return std::unexpected(std::move(error));
  }
  return value;
}

}  // namespace decode
