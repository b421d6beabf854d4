// A small JSON value that keeps the order of object members, its writer and a strict reader.
//
// Replies are built with it and written compactly: strings escaped as `"`, `\\`, \n \r \t \b \f
// and \u00XX for other control characters (everything else, non-ASCII included, as is), integers
// plainly, and floating-point numbers in their shortest round-trip form with a ".0" on whole
// values (20.0, 0.1, 1e21; not finite gives null). Money never goes through double: decimals
// are written as strings, Json::decimal(amount).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace core {

class Decimal;

class Json {
 public:
  enum class Kind { Null, Bool, Int, UInt, Double, String, Array, Object };
  struct Member;
  using Array = std::vector<Json>;
  using Object = std::vector<Member>;  // insertion order; keys unique when built through set()

  Json() = default;  // null
  Json(std::nullptr_t) {}
  Json(bool value) : value_(value) {}
  template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>)
  Json(T value) {
    if constexpr (std::is_signed_v<T>) {
      value_ = static_cast<std::int64_t>(value);
    } else {
      value_ = static_cast<std::uint64_t>(value);
    }
  }
  Json(double value) : value_(value) {}
  Json(float value) : value_(static_cast<double>(value)) {}
  Json(const char* value) : value_(std::string(value)) {}
  // Any other pointer would silently become a bool.
  template <class T>
    requires(!std::is_same_v<std::remove_cv_t<T>, char>)
  Json(T*) = delete;
  Json(std::string value) : value_(std::move(value)) {}
  Json(std::string_view value) : value_(std::string(value)) {}
  Json(Array value) : value_(std::move(value)) {}
  Json(Object value) : value_(std::move(value)) {}
  // An absent optional is null.
  template <class T>
  Json(const std::optional<T>& value) {
    if (value) *this = Json(*value);
  }

  // Json::object({{"status", "created"}, {"id", 42}}): members in the order given; a repeated
  // key keeps its first place and takes the last value.
  static Json object(std::initializer_list<std::pair<std::string_view, Json>> members = {});
  static Json array(std::initializer_list<Json> items = {});
  // The decimal's plain text as a JSON string ("12.50" stays "12.50").
  static Json decimal(const Decimal& value);
  static Json decimal(const std::optional<Decimal>& value);  // null when absent

  Kind kind() const { return static_cast<Kind>(value_.index()); }
  bool is_null() const { return kind() == Kind::Null; }
  bool is_bool() const { return kind() == Kind::Bool; }
  bool is_number() const;
  bool is_integer() const { return kind() == Kind::Int || kind() == Kind::UInt; }
  bool is_string() const { return kind() == Kind::String; }
  bool is_array() const { return kind() == Kind::Array; }
  bool is_object() const { return kind() == Kind::Object; }

  std::optional<bool> as_bool() const;
  // Integers that fit; a double is never converted.
  std::optional<std::int64_t> as_int64() const;
  std::optional<std::uint64_t> as_uint64() const;
  // Any number.
  std::optional<double> as_double() const;
  const std::string* as_string() const;
  const Array* as_array() const;
  Array* as_array();
  const Object* as_object() const;
  Object* as_object();

  // Object members. find() gives nullptr when this is no object or lacks the key; operator[]
  // gives a null value then, so lookups chain: reply["data"]["id"].
  const Json* find(std::string_view key) const;
  Json* find(std::string_view key);
  const Json& operator[](std::string_view key) const;
  // Array items; a null value when out of range or no array.
  const Json& operator[](std::size_t index) const;
  // Items of an array, members of an object, 0 otherwise.
  std::size_t size() const;

  // Turns null into an empty object first. Replaces the value of an existing key in place.
  Json& set(std::string_view key, Json value);
  // Turns null into an empty array first.
  Json& push(Json value);
  // Removes a member; false when there was none.
  bool erase(std::string_view key);

  // Compact text.
  std::string dump() const;
  void dump_to(std::string& out) const;
  // Two spaces per level, one member or item per line, ": " after names, "{}" and "[]" when
  // empty, no line break at the end.
  std::string dump_pretty() const;

  // Reads one JSON text (RFC 8259, strict: no comments, no trailing commas, no leading zeros,
  // valid UTF-8, no lone surrogates; white space around the value only). Integers become Int
  // or UInt when they fit, other numbers Double; a number beyond double's range is an error.
  // A repeated member keeps its first place and takes the last value. Texts larger than
  // `size_bytes_max` and nesting deeper than 128 are refused. The error names the fault and its
  // line and column.
  static std::expected<Json, std::string> parse(std::string_view text, std::size_t size_bytes_max);

  // Numbers compare by value across Int, UInt and Double; objects by members in order.
  friend bool operator==(const Json& a, const Json& b);

 private:
  std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string, Array,
               Object>
      value_;
};

struct Json::Member {
  std::string key;
  Json value;
  friend bool operator==(const Member&, const Member&) = default;
};

// Shortest round-trip text of a double as JSON writes it: "20.0", "0.1", "1e21", "1.5e-7";
// "null" for NaN and infinities.
std::string json_double_text(double value);
// Appends the quoted, escaped form of a string.
void json_append_quoted(std::string& out, std::string_view text);

}  // namespace core
