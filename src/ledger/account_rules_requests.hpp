// The query and body records of the account-rules area, and what its handlers share.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "decode/record.hpp"
#include "http/admit.hpp"
#include "http/app_state.hpp"
#include "http/message.hpp"
#include "ledger/account_rules.hpp"
#include "storage/db.hpp"

namespace ledger {

// GET /suggestions, GET /exclusions: `scope` "global", "company", anything else the combined list.
struct RuleListQuery {
  std::optional<std::string> company_id;
  std::optional<std::string> scope;
};
constexpr auto describe(decode::Tag<RuleListQuery>) {
  using R = RuleListQuery;
  return decode::record<R>("RuleListQuery", decode::optional("company_id", &R::company_id),
                           decode::optional("scope", &R::scope));
}

// PUT and DELETE of one rule: a global rule is touched only with allow_global=true.
struct RuleDeleteQuery {
  std::optional<std::string> company_id;
  std::optional<bool> allow_global;
};
constexpr auto describe(decode::Tag<RuleDeleteQuery>) {
  using R = RuleDeleteQuery;
  return decode::record<R>("RuleDeleteQuery", decode::optional("company_id", &R::company_id),
                           decode::optional("allow_global", &R::allow_global));
}

// GET /export.
struct RulesExportQuery {
  std::optional<std::string> company_id;
  bool include_global = false;
  std::string kind = "both";  // "both", "suggestion" or "exclusion"; any other text exports neither
};
constexpr auto describe(decode::Tag<RulesExportQuery>) {
  using R = RulesExportQuery;
  return decode::record<R>("RulesExportQuery", decode::optional("company_id", &R::company_id),
                           decode::defaulted("include_global", &R::include_global),
                           decode::defaulted("kind", &R::kind));
}

// POST /promote-to-global.
struct PromoteBody {
  std::string kind;  // "suggestion" or "exclusion"
  std::vector<std::int64_t> rule_ids;
};
constexpr auto describe(decode::Tag<PromoteBody>) {
  using R = PromoteBody;
  return decode::record<R>("PromoteBody", decode::required("kind", &R::kind),
                           decode::required("rule_ids", &R::rule_ids));
}

// POST /copy-from-company.
struct CopyBody {
  std::string source_company_id;
  std::string target_company_id;
  std::vector<std::int64_t> rule_ids;  // empty: every company rule of the source
  std::vector<std::string> kinds = {"suggestion", "exclusion"};
};
constexpr auto describe(decode::Tag<CopyBody>) {
  using R = CopyBody;
  return decode::record<R>("CopyBody", decode::required("source_company_id", &R::source_company_id),
                           decode::required("target_company_id", &R::target_company_id),
                           decode::defaulted("rule_ids", &R::rule_ids), decode::defaulted("kinds", &R::kinds));
}

// POST /import: the `data` may be an export document as it stands.
struct ImportData {
  std::vector<SuggestionRuleDto> suggestions;
  std::vector<ExclusionRuleDto> exclusions;
};
constexpr auto describe(decode::Tag<ImportData>) {
  using R = ImportData;
  return decode::record<R>("ImportData", decode::defaulted("suggestions", &R::suggestions),
                           decode::defaulted("exclusions", &R::exclusions));
}

struct ImportBody {
  std::optional<std::string> company_id;
  std::string mode = "merge";  // exactly "replace" removes the company's own rules first
  ImportData data;
};
constexpr auto describe(decode::Tag<ImportBody>) {
  using R = ImportBody;
  return decode::record<R>("ImportBody", decode::optional("company_id", &R::company_id),
                           decode::defaulted("mode", &R::mode), decode::required("data", &R::data));
}

// ---- shared by the handlers ----------------------------------------------------------------

namespace rules_detail {

// `admin.settings` in company "default": global rules change every company's annual report.
core::Result<void> require_global_rules_right(const http::AppState& state, http::Request& request);

// The company (trimmed, "default" when absent or blank), after checking that the caller may reach
// it and holds `ledger.manage` there.
core::Result<std::string> require_company_rules_right(const http::AppState& state, http::Request& request,
                                                      std::optional<std::string_view> company_id);

// Rows of `SELECT [id,] scope, company_id, prefix, account_type, section_label, priority, notes`.
core::Result<SuggestionRuleDto> decode_suggestion_rule_row(const storage::Statement& row, bool with_id);
// Rows of `SELECT [id,] scope, company_id, match_type, pattern, target_scope, notes`.
core::Result<ExclusionRuleDto> decode_exclusion_rule_row(const storage::Statement& row, bool with_id);

}  // namespace rules_detail

// The handlers of promote, copy, export and import (account_rules_transfer.cpp).
core::Result<http::Response> post_account_rules_promote_to_global(const http::AppState& state, http::Request& request);
core::Result<http::Response> post_account_rules_copy_from_company(const http::AppState& state, http::Request& request);
core::Result<http::Response> get_account_rules_export(const http::AppState& state, http::Request& request);
core::Result<http::Response> post_account_rules_import(const http::AppState& state, http::Request& request);
// And of the restore (account_rules_defaults.cpp).
core::Result<http::Response> post_account_rules_restore_defaults(const http::AppState& state, http::Request& request);

}  // namespace ledger
