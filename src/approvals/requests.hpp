// The request records of the approval routes: rule bodies and the decision.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "approvals/rules.hpp"
#include "decode/record.hpp"

namespace approvals {

// A rule trigger inside a body: read from the exact text sent, so a repeated "type" or field is
// refused like any repeated key, and a trigger that does not read fails the body (422).
struct TriggerValue {
  RuleTrigger trigger;
};

struct CreateRulePayload {
  std::optional<std::string> company_id;
  std::string name;
  TriggerValue trigger;
  std::string approver_group_id;
  std::string mode;
  bool enabled = true;
  std::int64_t sort_order = 0;
};
constexpr auto describe(decode::Tag<CreateRulePayload>) {
  using R = CreateRulePayload;
  return decode::record<R>("CreateRulePayload", decode::optional("company_id", &R::company_id),
                           decode::required("name", &R::name), decode::required("trigger", &R::trigger),
                           decode::defaulted("approver_group_id", &R::approver_group_id),
                           decode::defaulted("mode", &R::mode), decode::defaulted("enabled", &R::enabled),
                           decode::defaulted("sort_order", &R::sort_order));
}

// Absent or null leaves a column as it is.
struct UpdateRulePayload {
  std::string id;
  std::optional<std::string> company_id;
  std::optional<std::string> name;
  std::optional<TriggerValue> trigger;
  std::optional<std::string> approver_group_id;
  std::optional<std::string> mode;
  std::optional<bool> enabled;
  std::optional<std::int64_t> sort_order;
};
constexpr auto describe(decode::Tag<UpdateRulePayload>) {
  using R = UpdateRulePayload;
  return decode::record<R>("UpdateRulePayload", decode::required("id", &R::id),
                           decode::optional("company_id", &R::company_id), decode::optional("name", &R::name),
                           decode::optional("trigger", &R::trigger),
                           decode::optional("approver_group_id", &R::approver_group_id),
                           decode::optional("mode", &R::mode), decode::optional("enabled", &R::enabled),
                           decode::optional("sort_order", &R::sort_order));
}

struct IdPayload {
  std::string id;
  std::optional<std::string> company_id;
};
constexpr auto describe(decode::Tag<IdPayload>) {
  using R = IdPayload;
  return decode::record<R>("IdPayload", decode::required("id", &R::id),
                           decode::optional("company_id", &R::company_id));
}

struct DecidePayload {
  std::optional<std::string> company_id;
  std::string id;
  std::string decision;
  std::optional<std::string> reason;
};
constexpr auto describe(decode::Tag<DecidePayload>) {
  using R = DecidePayload;
  return decode::record<R>("DecidePayload", decode::optional("company_id", &R::company_id),
                           decode::required("id", &R::id), decode::required("decision", &R::decision),
                           decode::defaulted("reason", &R::reason));
}

}  // namespace approvals

template <>
struct decode::JsonValue<approvals::TriggerValue> {
  static bool read(JsonReader& reader, approvals::TriggerValue& out);
};
