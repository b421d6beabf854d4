// The description of a request record for the reference, made from the record's own
// describe(decode::Tag<T>): field names, presence, defaults, bounds and value kinds. A value kind
// the reference does not know stops the build here, so that a new kind gets its wording.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "core/date.hpp"
#include "core/decimal.hpp"
#include "core/json.hpp"
#include "decode/record.hpp"
#include "routes_doc/reference.hpp"

namespace routes_doc {

// Turns the compile-time description of a request type into a RecordDoc for the reference. The
// function is declared ahead of its definition because it and TypeDoc need each other: a record
// has fields of some kind, and a kind may be a record. For each field, field_doc keeps a presence
// text and the functions that word its kind and list the records it names. Those functions run
// only when the reference asks for them, with a LinkText that decides how a record is referred to.
template <class T>
const RecordDoc& record_doc();

// One value kind: its wording and the records it names.
template <class T, class Enable = void>
struct TypeDoc;

// Base for kinds that name no record. Its empty function lets field_doc take the address of
// records for these kinds as well.
template <class T>
struct PlainTypeDoc {
  static void records(std::vector<const RecordDoc*>&) {}
};

template <>
struct TypeDoc<std::string> : PlainTypeDoc<std::string> {
  static std::string text(const LinkText&) { return "text"; }
};
template <>
struct TypeDoc<bool> : PlainTypeDoc<bool> {
  static std::string text(const LinkText&) { return "true or false"; }
};
template <>
struct TypeDoc<double> : PlainTypeDoc<double> {
  static std::string text(const LinkText&) { return "number"; }
};
template <>
struct TypeDoc<core::Decimal> : PlainTypeDoc<core::Decimal> {
  static std::string text(const LinkText&) { return "decimal"; }
};
template <>
struct TypeDoc<core::Date> : PlainTypeDoc<core::Date> {
  static std::string text(const LinkText&) { return "date"; }
};
template <>
struct TypeDoc<core::Json> : PlainTypeDoc<core::Json> {
  static std::string text(const LinkText&) { return "any JSON"; }
};

// The conditions of the enable_if specializations must exclude one another; a type meeting two of
// them would be ambiguous and not compile.
template <class I>
struct TypeDoc<I, std::enable_if_t<decode::detail::FixedInteger<I>>> : PlainTypeDoc<I> {
  static std::string text(const LinkText&) {
    return fmt::format("integer ({})", decode::detail::integer_type_name<I>());
  }
};

// Reached for an optional inside another kind, such as a list of optional strings, worded "list of
// text or null". An optional field itself is unwrapped by field_doc first.
template <class U>
struct TypeDoc<std::optional<U>> {
  static std::string text(const LinkText& link) { return TypeDoc<U>::text(link) + " or null"; }
  static void records(std::vector<const RecordDoc*>& out) { TypeDoc<U>::records(out); }
};

template <class U>
struct TypeDoc<std::vector<U>> {
  static std::string text(const LinkText& link) { return "list of " + TypeDoc<U>::text(link); }
  static void records(std::vector<const RecordDoc*>& out) { TypeDoc<U>::records(out); }
};

// Worded as an array of two, so a list of string and decimal pairs reads "list of [text,
// decimal]".
template <class A, class B>
struct TypeDoc<std::pair<A, B>> {
  static std::string text(const LinkText& link) {
    return "[" + TypeDoc<A>::text(link) + ", " + TypeDoc<B>::text(link) + "]";
  }
  static void records(std::vector<const RecordDoc*>& out) {
    TypeDoc<A>::records(out);
    TypeDoc<B>::records(out);
  }
};

// Matches string keys only; a map with another key type has no TypeDoc and does not compile.
template <class V>
struct TypeDoc<std::map<std::string, V>> {
  static std::string text(const LinkText& link) { return "object of " + TypeDoc<V>::text(link); }
  static void records(std::vector<const RecordDoc*>& out) { TypeDoc<V>::records(out); }
};

template <class T>
struct TypeDoc<T, std::enable_if_t<decode::RecordType<T> || decode::TaggedChoiceType<T>>> {
  static std::string text(const LinkText& link) { return link(record_doc<T>()); }
  // Adds just the record itself, not those its fields name, so a caller wanting them follows the
  // fields in turn. The same pointer can be added twice, for instance by a pair of equal records.
  static void records(std::vector<const RecordDoc*>& out) { out.push_back(&record_doc<T>()); }
};

template <class E>
struct TypeDoc<E, std::enable_if_t<decode::EnumType<E>>> : PlainTypeDoc<E> {
  static std::string text(const LinkText&) {
    std::string text = "one of";
    const auto& names = decode::description_of<E>.names;
    // The comma goes before each name but the first, so none trails.
    for (std::size_t i = 0; i < names.size(); ++i) text += fmt::format("{} `{}`", i == 0 ? "" : ",", names[i]);
    return text;
  }
};

// ---- defaults ------------------------------------------------------------------------------------

template <class M>
std::optional<std::string> default_text(const M& value) {
  // The order of the branches matters: std::string also has value_type and empty(), and would be
  // written as a list of characters if the list branch came first. Maps are likewise caught by
  // their key_type before that branch.
  if constexpr (std::is_same_v<M, bool>) {
    return value ? "true" : "false";
  } else if constexpr (decode::detail::FixedInteger<M>) {
    return std::to_string(value);
  } else if constexpr (std::is_same_v<M, double>) {
    return fmt::format("{}", value);
  } else if constexpr (std::is_same_v<M, std::string>) {
    return "\"" + value + "\"";
  } else if constexpr (std::is_same_v<M, core::Decimal>) {
    return "\"" + value.to_string() + "\"";
  } else if constexpr (decode::EnumType<M>) {
    return std::string(decode::description_of<M>.name_of(value));
  } else if constexpr (decode::is_optional<M>::value) {
    if (!value) return "none";
    return default_text(*value);
  } else if constexpr (requires { typename M::key_type; value.empty(); }) {
    // An object: only an empty one has a short text.
    if (!value.empty()) return std::nullopt;
    return "{}";
  } else if constexpr (requires { typename M::value_type; value.empty(); }) {
    std::string text = "[";
    for (const auto& item : value) {
      auto item_text = default_text(item);
      // One item without a short text drops the text of the whole list, so no partial default is
      // shown.
      if (!item_text) return std::nullopt;
      // The size exceeds 1 once an item follows the bracket: 1 and 2 give "[1, 2]", an empty list
      // "[]".
      text += (text.size() > 1 ? ", " : "") + *item_text;
    }
    return text + "]";
  } else {
    return std::nullopt;
  }
}

template <class T, class Field>
std::string presence_text(const Field& field) {
  switch (field.presence) {
    case decode::Presence::Required: return "required";
    case decode::Presence::Optional: return "optional";
    case decode::Presence::Defaulted: break;
  }
  // The default is read from a freshly made T, so the reference follows the member initializers
  // without a second list to maintain. T must be default-constructible, even if none of its fields
  // is defaulted.
  const T fresh{};
  if (auto text = default_text(fresh.*field.member)) return "default `" + *text + "`";
  // Reached when the value has no short text, such as a filled map.
  return "defaulted";
}

// ---- records and choices ---------------------------------------------------------------------------

template <class M>
struct Unwrapped {
  using type = M;
};
// Removes one level of optional.
template <class U>
struct Unwrapped<std::optional<U>> {
  using type = U;
};

template <class T, std::size_t I>
FieldDoc field_doc() {
  constexpr const auto& field = std::get<I>(decode::description_of<T>.fields);
  using M = typename std::remove_cvref_t<decltype(field)>::member_type;
  using Value = typename Unwrapped<M>::type;
  // Whether null is accepted travels in the last member, which is why the wording uses the
  // unwrapped type. Storing functions instead of calling them also lets a record contain a list of
  // itself: building its doc does not enter record_doc again.
  return FieldDoc{std::string(field.name), presence_text<T>(field), &TypeDoc<Value>::text, &TypeDoc<Value>::records,
                  field.bytes_max, decode::is_optional<M>::value};
}

template <class T, std::size_t... I>
std::vector<FieldDoc> field_docs(std::index_sequence<I...>) {
  // A braced list is evaluated left to right, so fields keep the order of the description.
  return {field_doc<T, I>()...};
}

template <class V, std::size_t... I>
std::vector<FieldDoc> alternative_docs(std::index_sequence<I...>) {
  constexpr const auto& names = decode::description_of<V>.names;
  return {FieldDoc{std::string(names[I]), "", &TypeDoc<std::variant_alternative_t<I, V>>::text,
                   &TypeDoc<std::variant_alternative_t<I, V>>::records, 0}...};
}

template <class T>
const RecordDoc& record_doc() {
  // Built once, on the first call, and kept until the program ends, so the pointers gathered by
  // records stay valid and one type has one address.
  static const RecordDoc doc = [] {
    constexpr const auto& description = decode::description_of<T>;
    RecordDoc made;
    made.name = std::string(description.name);
    if constexpr (decode::TaggedChoiceType<T>) {
      made.kind = "choice";
      made.tag = std::string(description.tag);
      made.fields = alternative_docs<T>(std::make_index_sequence<std::variant_size_v<T>>{});
    } else {
      // Checked only when T is not a tagged choice, and gives a readable message for a type
      // without a record description.
      static_assert(decode::RecordType<T>, "a request record is declared with decode::record");
      made.kind = std::string(description.kind);
      made.fields = field_docs<T>(std::make_index_sequence<decode::detail::field_count<T>>{});
    }
    return made;
  }();
  return doc;
}

}  // namespace routes_doc
