// The request records of the analysis area: dimensions, their values and the tags of booking
// lines. Bodies of the write routes name their company themselves (else the query's applies).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "decode/record.hpp"

namespace analysis {

// A field of a partial update that tells three cases apart: absent (leave the column), null
// (clear it) and a value (set it). Declared with decode::defaulted.
template <class T>
struct Nullable {
  // Stays false when the key is missing, because read below is what sets it. value alone cannot
  // tell a missing key from null: it is empty in both cases.
  bool present = false;
  std::optional<T> value;
};

}  // namespace analysis

namespace decode {

// Teaches the decoder to read a Nullable. A specialization has to be declared in the template's
// own namespace, which is why the file leaves analysis here and comes back afterwards.
template <class T>
struct JsonValue<analysis::Nullable<T>> {
  // Runs for a key that is in the body. {"icon": null} gives present = true with an empty value,
  // {"icon": "x"} gives present = true with "x", and {} leaves both members at their defaults.
  static bool read(JsonReader& reader, analysis::Nullable<T>& out) {
    out.present = true;
    // The optional reader handles null and the plain value, and its verdict is passed on, so a
    // value of the wrong type still fails the decode.
    return JsonValue<std::optional<T>>::read(reader, out.value);
  }
};

}  // namespace decode

namespace analysis {

// The most tags one batch may set: the batch holds the writer for its whole transaction.
inline constexpr std::size_t kTagBatchItemsMax = 5000;

// A new dimension: code and name must be sent, and the initializers supply the rest, so a body
// without sort_order and active yields 0 and true.
struct DimensionPayload {
  std::optional<std::string> company_id;
  std::string code;
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> icon;
  std::int64_t sort_order = 0;
  bool active = true;
};
// Binds each JSON key to a member. Being in the namespace of the record, it can be found by
// argument-dependent lookup through Tag<DimensionPayload>. A new member needs an entry here as
// well, or it keeps its initializer whatever the body says.
constexpr auto describe(decode::Tag<DimensionPayload>) {
  using R = DimensionPayload;
  return decode::record<R>("DimensionPayload", decode::defaulted("company_id", &R::company_id),
                           decode::required("code", &R::code), decode::required("name", &R::name),
                           decode::defaulted("description", &R::description), decode::defaulted("icon", &R::icon),
                           decode::defaulted("sort_order", &R::sort_order), decode::defaulted("active", &R::active));
}

// Two kinds of field stand side by side: a std::optional can be left alone or set, while a
// Nullable can also be cleared. code, name, sort_order and active therefore cannot be emptied
// through this record, but description and icon can.
struct UpdateDimensionPayload {
  std::string id;
  std::optional<std::string> company_id;
  std::optional<std::string> code;
  std::optional<std::string> name;
  Nullable<std::string> description;
  Nullable<std::string> icon;
  std::optional<std::int64_t> sort_order;
  std::optional<bool> active;
};
// Only id is required, so a body with nothing but an id decodes and asks for no change.
constexpr auto describe(decode::Tag<UpdateDimensionPayload>) {
  using R = UpdateDimensionPayload;
  return decode::record<R>("UpdateDimensionPayload", decode::required("id", &R::id),
                           decode::defaulted("company_id", &R::company_id), decode::defaulted("code", &R::code),
                           decode::defaulted("name", &R::name), decode::defaulted("description", &R::description),
                           decode::defaulted("icon", &R::icon), decode::defaulted("sort_order", &R::sort_order),
                           decode::defaulted("active", &R::active));
}

// Names one record by id within a company. It is not tied to dimensions: the delete route for
// saved reports decodes it too, so a change here reaches that route.
struct IdPayload {
  std::string id;
  std::optional<std::string> company_id;
};
constexpr auto describe(decode::Tag<IdPayload>) {
  using R = IdPayload;
  return decode::record<R>("IdPayload", decode::required("id", &R::id),
                           decode::defaulted("company_id", &R::company_id));
}

// All filters may be missing, and include_archived stays an optional, so the handler can tell "not
// sent" from an explicit false.
struct ValueListQuery {
  std::optional<std::string> dimension_id;
  std::optional<std::string> company_id;
  std::optional<bool> include_archived;
};
// The query records here declare their fields that may be missing with decode::optional, the body
// records with decode::defaulted.
constexpr auto describe(decode::Tag<ValueListQuery>) {
  using R = ValueListQuery;
  return decode::record<R>("ValueListQuery", decode::optional("dimension_id", &R::dimension_id),
                           decode::optional("company_id", &R::company_id),
                           decode::optional("include_archived", &R::include_archived));
}

// A new value of a dimension. Dates, the budget and the ids of parent and lead arrive as plain
// text, so decoding checks only that they are text; what they hold is left to the code that uses
// them.
struct ValuePayload {
  std::optional<std::string> company_id;
  std::string dimension_id;
  std::string code;
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> parent_id;
  std::optional<std::string> start_date;
  std::optional<std::string> end_date;
  std::optional<std::string> lead_user_id;
  // Text and not a floating-point number, so an amount such as "0.10" passes through decoding
  // without rounding.
  std::optional<std::string> budget_amount;
};
constexpr auto describe(decode::Tag<ValuePayload>) {
  using R = ValuePayload;
  return decode::record<R>(
      "ValuePayload", decode::defaulted("company_id", &R::company_id),
      decode::required("dimension_id", &R::dimension_id), decode::required("code", &R::code),
      decode::required("name", &R::name), decode::defaulted("description", &R::description),
      decode::defaulted("parent_id", &R::parent_id), decode::defaulted("start_date", &R::start_date),
      decode::defaulted("end_date", &R::end_date), decode::defaulted("lead_user_id", &R::lead_user_id),
      decode::defaulted("budget_amount", &R::budget_amount));
}

// Changes one value, found by id. There is no dimension_id, so this record cannot ask for a move
// to another dimension.
struct UpdateValuePayload {
  std::string id;
  std::optional<std::string> company_id;
  std::optional<std::string> code;
  std::optional<std::string> name;
  Nullable<std::string> description;
  Nullable<std::string> parent_id;
  // A plain optional among Nullable fields: the status can be changed but not cleared.
  std::optional<std::string> status;
  Nullable<std::string> start_date;
  Nullable<std::string> end_date;
  Nullable<std::string> lead_user_id;
  Nullable<std::string> budget_amount;
};
// The Nullable members are declared with defaulted like the rest; their own reader then records
// whether the key was sent.
constexpr auto describe(decode::Tag<UpdateValuePayload>) {
  using R = UpdateValuePayload;
  return decode::record<R>(
      "UpdateValuePayload", decode::required("id", &R::id), decode::defaulted("company_id", &R::company_id),
      decode::defaulted("code", &R::code), decode::defaulted("name", &R::name),
      decode::defaulted("description", &R::description), decode::defaulted("parent_id", &R::parent_id),
      decode::defaulted("status", &R::status), decode::defaulted("start_date", &R::start_date),
      decode::defaulted("end_date", &R::end_date), decode::defaulted("lead_user_id", &R::lead_user_id),
      decode::defaulted("budget_amount", &R::budget_amount));
}

// A booking line is named by its transaction and its number together. Both are required, so the
// zeros are only initial values and do not stand in for a missing parameter.
struct LineTagsQuery {
  std::int64_t transaction_id = 0;
  std::int64_t line_nr = 0;
  std::optional<std::string> company_id;
};
constexpr auto describe(decode::Tag<LineTagsQuery>) {
  using R = LineTagsQuery;
  return decode::record<R>("LineTagsQuery", decode::required("transaction_id", &R::transaction_id),
                           decode::required("line_nr", &R::line_nr), decode::optional("company_id", &R::company_id));
}

// Asks about a single value; company_id may be left out.
struct ValueUsageQuery {
  std::string value_id;
  std::optional<std::string> company_id;
};
constexpr auto describe(decode::Tag<ValueUsageQuery>) {
  using R = ValueUsageQuery;
  return decode::record<R>("ValueUsageQuery", decode::required("value_id", &R::value_id),
                           decode::optional("company_id", &R::company_id));
}

// Puts one value of one dimension on one booking line, so a line tagged in two dimensions takes
// two of these or a batch.
struct TagPayload {
  std::optional<std::string> company_id;
  std::int64_t transaction_id = 0;
  std::int64_t line_nr = 0;
  std::string dimension_id;
  std::string value_id;
};
constexpr auto describe(decode::Tag<TagPayload>) {
  using R = TagPayload;
  return decode::record<R>("TagPayload", decode::defaulted("company_id", &R::company_id),
                           decode::required("transaction_id", &R::transaction_id),
                           decode::required("line_nr", &R::line_nr), decode::required("dimension_id", &R::dimension_id),
                           decode::required("value_id", &R::value_id));
}

// The same four fields as TagPayload without a company: the batch names its company once for all
// its items.
struct TagBatchItem {
  std::int64_t transaction_id = 0;
  std::int64_t line_nr = 0;
  std::string dimension_id;
  std::string value_id;
};
constexpr auto describe(decode::Tag<TagBatchItem>) {
  using R = TagBatchItem;
  return decode::record<R>("TagBatchItem", decode::required("transaction_id", &R::transaction_id),
                           decode::required("line_nr", &R::line_nr), decode::required("dimension_id", &R::dimension_id),
                           decode::required("value_id", &R::value_id));
}

// The list itself is required, while the company may be left out. kTagBatchItemsMax is not part of
// the description below, so the record type does not carry that cap.
struct TagBatchPayload {
  std::optional<std::string> company_id;
  std::vector<TagBatchItem> tags;
};
constexpr auto describe(decode::Tag<TagBatchPayload>) {
  using R = TagBatchPayload;
  return decode::record<R>("TagBatchPayload", decode::defaulted("company_id", &R::company_id),
                           decode::required("tags", &R::tags));
}

// Names the tag by line and dimension, without a value_id, so the caller need not know which value
// is set.
struct UntagPayload {
  std::optional<std::string> company_id;
  std::int64_t transaction_id = 0;
  std::int64_t line_nr = 0;
  std::string dimension_id;
};
constexpr auto describe(decode::Tag<UntagPayload>) {
  using R = UntagPayload;
  return decode::record<R>("UntagPayload", decode::defaulted("company_id", &R::company_id),
                           decode::required("transaction_id", &R::transaction_id),
                           decode::required("line_nr", &R::line_nr),
                           decode::required("dimension_id", &R::dimension_id));
}

}  // namespace analysis
