// The bank matcher: for each entry of a statement the ledger account, relation and open invoice
// it most likely concerns, with a confidence between 0 and 1. Two in-memory passes over data the
// upload loaded once; nothing here reads the database or fails.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bank/model.hpp"

namespace bank {

struct MatchRule {
  std::string id;
  std::string name;
  std::int64_t priority = 100;
  std::optional<std::string> counterparty_iban_pattern;
  std::optional<std::string> counterparty_name_pattern;
  std::optional<std::string> description_pattern;
  std::optional<core::Decimal> amount_min;
  std::optional<core::Decimal> amount_max;
  std::string direction = "any";
  std::string target_account_id;
  std::optional<std::string> target_relation_id;
  double confidence = 0.95;
  std::string match_mode = "like";
};

struct MatchRelation {
  std::string id;
  std::string name;
  std::vector<std::string> account_numbers;
};

struct MatchTemplate {
  std::string account_id;
  std::optional<std::string> match_name_contains;
  std::optional<std::string> match_iban;
  std::optional<std::string> relation_id;
};

struct OpenItem {
  std::string relation_id;
  std::string invoice_ref;
  core::Decimal amount;  // the open amount as a magnitude, at least 0.01
  std::string account_id;  // the debtors or creditors account the invoice is open on
};

// The confidence text of a rule: the standard floating-point syntax, untrimmed (a leading "+"
// is read too); anything else gives 0.95.
double parse_confidence(std::string_view text);

// LIKE pattern test: "%" is the only wildcard; both sides lower-cased (full Unicode).
bool like_matches(std::string_view pattern, std::string_view text);

// Compiles regular-expression patterns once per upload. RE2 runs in time linear in the text
// whatever the pattern; "(?i)" is prefixed, the search is unanchored, and \d, \w and \b stay
// ASCII. A pattern that does not compile matches nothing.
class PatternCache {
 public:
  PatternCache();
  ~PatternCache();
  PatternCache(const PatternCache&) = delete;
  PatternCache& operator=(const PatternCache&) = delete;

  bool matches(std::string_view mode, std::string_view pattern, std::string_view text);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Whether a rule's pattern compiles as a regular expression (the rule routes' validation).
bool regex_compiles(std::string_view pattern);

// What the upload matches against. It leaves out every account the company's chart lacks (a
// rule or template that names one, a default account), so that no suggestion names an account
// that a booking of it would be refused for; an entry that nothing else matches then has none.
struct MatchInputs {
  std::vector<MatchRelation> relations;
  std::vector<MatchTemplate> templates;
  std::vector<MatchRule> rules;  // enabled rules, in trial order
  std::optional<std::string> default_debit_account = "47990";
  std::optional<std::string> default_credit_account = "80002";
  std::vector<OpenItem> open_items;
};

void match_bank_entries(std::vector<BankEntry>& entries, const MatchInputs& inputs, PatternCache& patterns);
void match_open_items(std::vector<BankEntry>& entries, const std::vector<OpenItem>& open_items);

// Both of the above for one entry at a time, as a file is read: what an entry gets depends on that
// entry alone. The relation names are lower-cased once.
class EntryMatcher {
 public:
  EntryMatcher(const MatchInputs& inputs, PatternCache& patterns);
  void match(BankEntry& entry);

 private:
  const MatchInputs& inputs_;
  PatternCache& patterns_;
  std::vector<std::string> relation_names_;
};

}  // namespace bank
