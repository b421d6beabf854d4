// Account rules, the area nested at /api/v1/account-rules. They tell the annual report how to
// treat accounts by number or description:
// - a suggestion rule proposes an annual-report section for accounts whose number starts with a
//   prefix (optionally of one account type), with a priority;
// - an exclusion rule leaves technical and closing accounts out of part of the report, by number
//   prefix or by a keyword of the description.
// A rule is global (scope "global", every company reads it) or a company's own (scope "company").
// Readers take the global rules together with the company's: "scope = 'global' OR company_id = ?1".
//
// Rights: a global rule changes every company's annual report, so creating, changing, deleting,
// restoring, promoting or importing global rules needs `admin.settings` in company "default".
// A company's own rules need `ledger.manage` in that company, and every company named in a body
// is access-checked like the query's.
//
// Routes, in registration order:
//   GET/POST /suggestions, PUT/DELETE /suggestions/:id, the same under /exclusions,
//   POST /promote-to-global, POST /copy-from-company, GET /export, POST /import,
//   POST /restore-defaults.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "decode/record.hpp"
#include "http/app_state.hpp"
#include "http/router.hpp"
#include "storage/db.hpp"

namespace ledger {

// A suggestion rule as request body, list item and export record. Optional members may be null or
// left out (also off the end of the positional array form); `id` is always written, null when
// absent, while an absent `company_id` or `notes` is left out.
struct SuggestionRuleDto {
  std::optional<std::int64_t> id;  // ignored in bodies; the path names the rule
  std::string scope;               // "global" or "company"
  std::optional<std::string> company_id;
  std::string prefix;
  std::string account_type = "any";  // "Balance", "ProfitLoss" or "any"
  std::string section_label;
  std::int64_t priority = 0;
  std::optional<std::string> notes;
};
constexpr auto describe(decode::Tag<SuggestionRuleDto>) {
  using R = SuggestionRuleDto;
  return decode::record<R>("SuggestionRuleDto", decode::defaulted("id", &R::id),
                           decode::required("scope", &R::scope),
                           decode::defaulted("company_id", &R::company_id).omitted_when_absent(),
                           decode::required("prefix", &R::prefix), decode::defaulted("account_type", &R::account_type),
                           decode::required("section_label", &R::section_label),
                           decode::defaulted("priority", &R::priority),
                           decode::defaulted("notes", &R::notes).omitted_when_absent());
}

// An exclusion rule, used the same way.
struct ExclusionRuleDto {
  std::optional<std::int64_t> id;
  std::string scope;
  std::optional<std::string> company_id;
  std::string match_type;  // "prefix" or "keyword"
  std::string pattern;
  std::string target_scope = "pl_all";  // "pl_all", "balance_all" or "all"
  std::optional<std::string> notes;
};
constexpr auto describe(decode::Tag<ExclusionRuleDto>) {
  using R = ExclusionRuleDto;
  return decode::record<R>("ExclusionRuleDto", decode::defaulted("id", &R::id),
                           decode::required("scope", &R::scope),
                           decode::defaulted("company_id", &R::company_id).omitted_when_absent(),
                           decode::required("match_type", &R::match_type), decode::required("pattern", &R::pattern),
                           decode::defaulted("target_scope", &R::target_scope),
                           decode::defaulted("notes", &R::notes).omitted_when_absent());
}

// ---- the built-in default rules ---------------------------------------------------------------

struct DefaultSuggestionRule {
  std::string_view prefix;
  std::string_view account_type;
  std::string_view section_label;
  std::int64_t priority;
  std::string_view notes;
};

struct DefaultExclusionRule {
  std::string_view match_type;
  std::string_view pattern;
  std::string_view target_scope;
  std::string_view notes;
};

// The standard global rules for the Dutch decimal chart of accounts, in insertion order. The
// schema migration seeds the same rules (with longer notes on some); a restore compares only the
// key columns, so a fresh installation restores nothing.
extern const std::array<DefaultSuggestionRule, 35> kDefaultSuggestionRules;
extern const std::array<DefaultExclusionRule, 8> kDefaultExclusionRules;

struct RestoreResult {
  std::int64_t restored_suggestions = 0;
  std::int64_t restored_exclusions = 0;
};

// Puts back, in one transaction, every default rule that no global rule matches by its key
// (prefix, account type and section label; match type and pattern). Never changes or removes a
// rule and never looks at company rules.
core::Result<RestoreResult> restore_default_account_rules(storage::Pool& pool);

// ---- the area -------------------------------------------------------------------------------

http::Router account_rules_router(std::shared_ptr<const http::AppState> state);

}  // namespace ledger
