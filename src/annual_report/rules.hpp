// The built-in tables that place accounts under sections, and the matching rules that read them:
// RGS code prefixes, description keywords and the account-number fallback, the company's and the
// installation's suggestion rules, and the exclusion test of the report.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "storage/db.hpp"

namespace annual_report {

struct RgsSectionPrefix {
  std::string_view prefix;
  std::string_view section_label;
};
extern const std::array<RgsSectionPrefix, 23> kRgsSectionPrefixes;

struct KeywordRule {
  std::string_view section_label;
  std::vector<std::string_view> keywords;  // lower case, in matching order
};
extern const std::array<KeywordRule, 9> kReclassifyKeywordRules;

// The section label the first digit of an account number points at ('0' to '9').
extern const std::array<std::string_view, 10> kAccountNumberFallback;

// The longest table prefix that starts `code` byte for byte (the earlier of equal lengths).
const RgsSectionPrefix* match_rgs_prefix(std::string_view code);

// The first rule, in table order, with a keyword inside `lowered_description`, and the first such
// keyword of that rule.
struct KeywordMatch {
  const KeywordRule* rule = nullptr;
  std::string_view keyword;
};
std::optional<KeywordMatch> match_keyword_rule(std::string_view lowered_description);

struct SuggestionMatchRule {
  std::string prefix;
  std::string account_type;  // "Balance", "ProfitLoss" or "any"
  std::string section_label;
  std::string scope;         // "global" or "company"
  std::int64_t priority = 0;
};
core::Result<SuggestionMatchRule> decode_suggestion_match_row(const storage::Statement& row);

// The best rule for the account: longest prefix, then a company rule, then the higher priority;
// of rules equal in all three the later one in the list.
const SuggestionMatchRule* find_suggestion_rule(const std::vector<SuggestionMatchRule>& rules,
                                                std::string_view account_id, std::string_view account_type);

struct ExclusionMatchRule {
  std::string match_type;    // "prefix" or "keyword"
  std::string pattern;
  std::string target_scope;  // "pl_all", "balance_all" or "all"
};
core::Result<ExclusionMatchRule> decode_exclusion_match_row(const storage::Statement& row);

// The exclusion rules a company's report reads: the installation's and its own.
core::Result<std::vector<ExclusionMatchRule>> read_exclusion_rules(storage::Connection& c,
                                                                   std::string_view company_id);

// Whether one rule leaves the account out of the report: a keyword (lower-cased) anywhere in the
// lower-cased description, or a prefix of the account id, on the side the rule names.
bool account_is_excluded(const std::vector<ExclusionMatchRule>& rules, std::string_view account_id,
                         std::string_view description, bool profit_and_loss_side);

}  // namespace annual_report
