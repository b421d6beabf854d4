// Writing records as JSON from the same descriptions that read them (decode/record.hpp).
//
// The reply form every route shares: keys in field order, compact text; texts as strings;
// decimals as strings at their own scale ("100.00", "-12.50", never a number); dates as
// "%Y-%m-%d"; integers as numbers; doubles in shortest round-trip form (20.0); an empty optional
// as null, or left out when its field says omitted_when_absent(); enumerations by their names;
// core::Json values copied through; a tagged choice as its tag followed by its alternative's fields.
//
//   reply.set("account", decode::to_json(account));
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/date.hpp"
#include "core/decimal.hpp"
#include "core/json.hpp"
#include "decode/record.hpp"

namespace decode {

template <class T>
core::Json to_json(const T& value);

namespace detail {

template <class T, std::size_t I>
void append_member(core::Json::Object& members, const T& value) {
  constexpr const auto& field = std::get<I>(description_of<T>.fields);
  const auto& member = value.*field.member;
  if constexpr (is_optional<field_member_t<T, I>>::value) {
    if (field.omit_when_absent && !member) return;
  }
  members.push_back(core::Json::Member{std::string(field.name), to_json(member)});
}

template <class T, std::size_t... I>
core::Json record_to_json(const T& value, std::index_sequence<I...>) {
  core::Json::Object members;
  members.reserve(sizeof...(I));
  (append_member<T, I>(members, value), ...);
  return core::Json(std::move(members));
}

// {"<tag>": "<alternative>", <the alternative's fields>}
template <class V>
core::Json choice_to_json(const V& value) {
  core::Json::Object members;
  members.push_back(core::Json::Member{std::string(description_of<V>.tag),
                                       core::Json(description_of<V>.names[value.index()])});
  std::visit(
      [&members](const auto& alternative) {
        core::Json fields = to_json(alternative);
        for (core::Json::Member& member : *fields.as_object()) members.push_back(std::move(member));
      },
      value);
  return core::Json(std::move(members));
}

template <class T>
struct is_vector : std::false_type {};
template <class U>
struct is_vector<std::vector<U>> : std::true_type {};

template <class T>
struct is_pair : std::false_type {};
template <class A, class B>
struct is_pair<std::pair<A, B>> : std::true_type {};

template <class T>
struct is_string_map : std::false_type {};
template <class V>
struct is_string_map<std::map<std::string, V>> : std::true_type {};

}  // namespace detail

template <class T>
core::Json to_json(const T& value) {
  if constexpr (RecordType<T>) {
    return detail::record_to_json(value, std::make_index_sequence<detail::field_count<T>>{});
  } else if constexpr (TaggedChoiceType<T>) {
    return detail::choice_to_json(value);
  } else if constexpr (EnumType<T>) {
    return core::Json(description_of<T>.name_of(value));
  } else if constexpr (std::is_same_v<T, core::Decimal>) {
    return core::Json::decimal(value);
  } else if constexpr (std::is_same_v<T, core::Date>) {
    return core::Json(value.to_string());
  } else if constexpr (std::is_same_v<T, core::Json>) {
    return value;
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, bool> || std::is_same_v<T, double> ||
                       detail::FixedInteger<T>) {
    return core::Json(value);
  } else if constexpr (is_optional<T>::value) {
    if (!value) return core::Json();
    return to_json(*value);
  } else if constexpr (detail::is_vector<T>::value) {
    core::Json::Array items;
    items.reserve(value.size());
    for (const auto& item : value) items.push_back(to_json(item));
    return core::Json(std::move(items));
  } else if constexpr (detail::is_pair<T>::value) {
    return core::Json(core::Json::Array{to_json(value.first), to_json(value.second)});
  } else if constexpr (detail::is_string_map<T>::value) {
    core::Json::Object members;
    for (const auto& [key, item] : value) members.push_back(core::Json::Member{key, to_json(item)});
    return core::Json(std::move(members));
  } else {
    static_assert(sizeof(T) == 0, "no JSON form for this type: describe() it");
  }
}

// The compact text of a record, as handed to the approval checks and stored configurations.
template <class T>
std::string to_json_text(const T& value) {
  return to_json(value).dump();
}

}  // namespace decode
