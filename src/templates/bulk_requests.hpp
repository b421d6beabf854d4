// The request records of the bulk edit: which bookings (the filter) and what to do to them
// (the action). Both routes, preview and apply, take the same BulkRequest.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "decode/record.hpp"

namespace templates {

// The conditions are independent and each may be left out. account_id does more than the others:
// when the caller of select_bulk_targets names no accounts of its own, it also decides which lines
// of a booking are kept.
struct BulkFilter {
  std::optional<std::string> account_id;
  std::optional<std::string> journal_id;
  std::optional<std::string> date_from;
  std::optional<std::string> date_to;
  std::optional<std::int32_t> fiscal_year;
  std::optional<std::string> relation_id;
};
constexpr auto describe(decode::Tag<BulkFilter>) {
  using R = BulkFilter;
  return decode::record<R>("BulkFilter", decode::optional("account_id", &R::account_id),
                           decode::optional("journal_id", &R::journal_id), decode::optional("date_from", &R::date_from),
                           decode::optional("date_to", &R::date_to), decode::optional("fiscal_year", &R::fiscal_year),
                           decode::optional("relation_id", &R::relation_id));
}

struct MoveAccount {
  std::string new_account_id;
};
constexpr auto describe(decode::Tag<MoveAccount>) {
  return decode::struct_variant<MoveAccount>("BulkAction::MoveAccount",
                                             decode::required("new_account_id", &MoveAccount::new_account_id));
}

struct ChangeVatCode {
  std::string from_vat_code_id;
  std::string to_vat_code_id;
};
constexpr auto describe(decode::Tag<ChangeVatCode>) {
  using R = ChangeVatCode;
  return decode::struct_variant<R>("BulkAction::ChangeVatCode", decode::required("from_vat_code_id", &R::from_vat_code_id),
                                   decode::required("to_vat_code_id", &R::to_vat_code_id));
}

struct AddAttachment {
  std::string filename;
  std::string mime_type;
  // Kept as the encoded text, so the body limit counts these characters and not the decoded bytes:
  // 3 bytes take 4 characters, and a single byte also takes 4, padding included.
  std::string data_base64;
};
constexpr auto describe(decode::Tag<AddAttachment>) {
  using R = AddAttachment;
  return decode::struct_variant<R>("BulkAction::AddAttachment", decode::required("filename", &R::filename),
                                   decode::required("mime_type", &R::mime_type),
                                   decode::required("data_base64", &R::data_base64));
}

// Has no settings: the value "recompute_margin" under "type" is the whole action.
struct RecomputeMargin {};
constexpr auto describe(decode::Tag<RecomputeMargin>) {
  return decode::struct_variant<RecomputeMargin>("BulkAction::RecomputeMargin");
}

using BulkAction = std::variant<MoveAccount, ChangeVatCode, AddAttachment, RecomputeMargin>;
constexpr auto describe(decode::Tag<BulkAction>) {
  // The names stand in the order of the variant's alternatives, and position is all that ties
  // them: "change_vat_code" is second, as ChangeVatCode is. A new action needs the same place in
  // both lists.
  return decode::tagged_choice<BulkAction>("BulkAction", "type",
                                           {"move_account", "change_vat_code", "add_attachment", "recompute_margin"});
}

struct BulkRequest {
  std::optional<std::string> company_id;
  BulkFilter filter;  // absent: no conditions; null is refused
  // A BulkRequest built without an action already holds a MoveAccount with an empty id, the
  // variant's first alternative. Marking the member required keeps a body without an action from
  // passing as a move.
  BulkAction action;
};
constexpr auto describe(decode::Tag<BulkRequest>) {
  using R = BulkRequest;
  return decode::record<R>("BulkRequest", decode::optional("company_id", &R::company_id),
                           decode::defaulted("filter", &R::filter), decode::required("action", &R::action));
}

}  // namespace templates
