// The bodies and query strings of the mailbox and OCR-rule routes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "decode/record.hpp"

namespace mailbox {

// Describes the input of the mailbox and OCR-rule routes as plain structs, each paired with a
// describe overload that maps JSON or query names to members. A route handler names the struct
// when it calls decode_body or decode_query, and the overload for its Tag supplies the field list.
// A new field therefore needs both a member and an entry in describe. Checks that go beyond a
// field's type, such as the permitted words of require_attachment, are left to the handlers.
struct FilterBody {
  std::optional<std::string> company_id;
  std::string name;
  // The initializers of this struct are the values for absent fields: a body of just {"name":"x"}
  // gives an enabled filter with no patterns, "any" and order 0.
  bool enabled = true;
  std::optional<std::string> sender_pattern;
  std::optional<std::string> subject_pattern;
  // Decoded as free text; check_requirement in routes.cpp accepts only "any", "yes" and "no".
  std::string require_attachment = "any";
  // Filters are listed by this number ascending, with the id deciding between equal ones.
  std::int64_t sort_order = 0;
};
constexpr auto describe(decode::Tag<FilterBody>) {
  using R = FilterBody;
  return decode::record<R>("FilterBody", decode::optional("company_id", &R::company_id),
                           decode::required("name", &R::name), decode::defaulted("enabled", &R::enabled),
                           decode::optional("sender_pattern", &R::sender_pattern),
                           decode::optional("subject_pattern", &R::subject_pattern),
                           decode::defaulted("require_attachment", &R::require_attachment),
                           decode::defaulted("sort_order", &R::sort_order));
}

// Shared by poll_now and test_connection, which both need nothing but the company.
struct PollNowBody {
  std::optional<std::string> company_id;
};
constexpr auto describe(decode::Tag<PollNowBody>) {
  using R = PollNowBody;
  return decode::record<R>("PollNowBody", decode::optional("company_id", &R::company_id));
}

struct LearnBody {
  std::string supplier;
  std::string account_id;
  // The type limits a given rate to whole numbers from 0 to 255, and an absent rate stays distinct
  // from 0.
  std::optional<std::uint8_t> vat_rate;
  std::optional<std::string> relation_id;
  std::optional<std::string> company_id;
};
constexpr auto describe(decode::Tag<LearnBody>) {
  using R = LearnBody;
  return decode::record<R>("LearnBody", decode::required("supplier", &R::supplier),
                           decode::required("account_id", &R::account_id), decode::optional("vat_rate", &R::vat_rate),
                           decode::optional("relation_id", &R::relation_id),
                           decode::optional("company_id", &R::company_id));
}

struct DismissRuleBody {
  std::optional<std::string> company_id;
  std::string supplier_pattern;
};
constexpr auto describe(decode::Tag<DismissRuleBody>) {
  using R = DismissRuleBody;
  return decode::record<R>("DismissRuleBody", decode::optional("company_id", &R::company_id),
                           decode::required("supplier_pattern", &R::supplier_pattern));
}

struct MailboxMessagesQuery {
  // When absent, get_messages lists "pending"; the word "all" switches the status condition off.
  std::optional<std::string> status;
  // Decoded with the query, though get_messages takes the company it works on from
  // http::target_company.
  std::optional<std::string> company_id;
};
constexpr auto describe(decode::Tag<MailboxMessagesQuery>) {
  using R = MailboxMessagesQuery;
  return decode::record<R>("MailboxMessagesQuery", decode::optional("status", &R::status),
                           decode::optional("company_id", &R::company_id));
}

struct SupplierRulesQuery {
  std::optional<std::string> supplier;
  std::optional<std::string> company_id;
};
constexpr auto describe(decode::Tag<SupplierRulesQuery>) {
  using R = SupplierRulesQuery;
  return decode::record<R>("SupplierRulesQuery", decode::optional("supplier", &R::supplier),
                           decode::optional("company_id", &R::company_id));
}

struct SupplierPatternQuery {
  std::optional<std::string> supplier_pattern;
  std::optional<std::string> company_id;
};
constexpr auto describe(decode::Tag<SupplierPatternQuery>) {
  using R = SupplierPatternQuery;
  return decode::record<R>("SupplierPatternQuery", decode::optional("supplier_pattern", &R::supplier_pattern),
                           decode::optional("company_id", &R::company_id));
}

}  // namespace mailbox
