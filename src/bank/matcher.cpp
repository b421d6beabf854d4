/*
 * Proposes a ledger account, a relation, an open invoice and a confidence for bank entries,
 * writing the outcome into the entries themselves. Each entry passes through rules, account
 * numbers, names, templates and default accounts; the open items of the relation found that way
 * are then searched for an invoice. That second stage depends on the first, so batch callers run
 * match_bank_entries before match_open_items, while EntryMatcher does both for a single entry.
 * Compiled regular expressions live in a PatternCache that the caller passes in and can reuse.
 */
#include "bank/matcher.hpp"

#include <fmt/format.h>
#include <re2/re2.h>

#include <charconv>
#include <map>

#include "core/text.hpp"

namespace bank {

namespace {

// Patterns have no length limit; a compiled program is held to this much memory.
constexpr std::int64_t kRegexMemoryMaxBytes = 8 * 1024 * 1024;

// Shared by the cache and regex_compiles, so both work under the same memory limit. With logging
// off, a bad pattern shows up only through ok().
RE2::Options regex_options() {
  RE2::Options options;
  options.set_max_mem(kRegexMemoryMaxBytes);
  options.set_log_errors(false);
  return options;
}

// Never lowers a confidence: with a floor of 0.9, 0.6 becomes 0.9 but 0.95 stays.
void raise_to(double& confidence, double floor) { confidence = std::max(confidence, floor); }

// Exclusive mode rejects a difference of exactly one cent: 100.00 and 100.01 match only when
// inclusive is true. A subtraction that fails counts as not close.
bool amount_close(const core::Decimal& a, const core::Decimal& b, bool inclusive) {
  static const core::Decimal cent = *core::Decimal::parse_plain("0.01");
  auto difference = a.checked_sub(b);
  if (!difference) return false;
  return inclusive ? difference->abs() <= cent : difference->abs() < cent;
}

// All conditions must hold, and an unset pattern or bound restricts nothing. A direction other
// than any, credit or debit makes the rule match no entry.
bool rule_applies(const MatchRule& rule, const BankEntry& entry, PatternCache& patterns) {
  const bool direction = rule.direction == "any" ||
                         (rule.direction == "credit" && entry.credit_debit == CreditDebit::Credit) ||
                         (rule.direction == "debit" && entry.credit_debit == CreditDebit::Debit);
  if (!direction) return false;
  // Missing text is tested as an empty string, so the LIKE pattern "%" still accepts an entry
  // without that field.
  auto pattern_holds = [&](const std::optional<std::string>& pattern, const std::optional<std::string>& text) {
    return !pattern || patterns.matches(rule.match_mode, *pattern, text ? *text : std::string_view());
  };
  if (!pattern_holds(rule.counterparty_iban_pattern, entry.counterparty_iban)) return false;
  if (!pattern_holds(rule.counterparty_name_pattern, entry.counterparty_name)) return false;
  if (rule.description_pattern && !patterns.matches(rule.match_mode, *rule.description_pattern, entry.description)) {
    return false;
  }
  // Bounds are inclusive and compare the size of the amount, not its sign: -50.00 satisfies a
  // minimum of 50.
  const core::Decimal amount = entry.amount.abs();
  if (rule.amount_min && amount < *rule.amount_min) return false;
  if (rule.amount_max && amount > *rule.amount_max) return false;
  return true;
}

}  // namespace

// The whole text must be a number; "0.8x", " 0.8" and an empty string all give the default 0.95.
double parse_confidence(std::string_view text) {
  std::string_view digits = text;
  // from_chars rejects a leading plus, so one is stripped. "+-1" keeps its plus and therefore
  // fails, instead of being read as -1.
  if (digits.starts_with('+') && !digits.substr(1).starts_with('-')) digits.remove_prefix(1);
  double value = 0.0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size() || digits.empty()) return 0.95;
  return value;
}

// Case-insensitive LIKE in which only % is a wildcard; an underscore is literal. Without a % the
// whole text must be equal. "%huur%" splits into "", "huur" and "", so it finds "huur" anywhere in
// the subject.
bool like_matches(std::string_view pattern_text, std::string_view subject) {
  const std::string pattern = core::to_lower_unicode(pattern_text);
  const std::string text = core::to_lower_unicode(subject);
  if (pattern.find('%') == std::string::npos) return pattern == text;
  std::vector<std::string_view> pieces;
  std::string_view rest = pattern;
  while (true) {
    const auto cut = rest.find('%');
    pieces.push_back(rest.substr(0, cut));
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 1);
  }
  // End of the text consumed so far. Taking the leftmost hit for each middle piece leaves the most
  // room for the pieces after it.
  std::size_t position = 0;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const std::string_view piece = pieces[i];
    if (piece.empty()) continue;
    if (i == 0) {
      if (!std::string_view(text).starts_with(piece)) return false;
      position = piece.size();
    } else if (i + 1 == pieces.size()) {
      // The length check stops the last piece from reusing consumed characters. For "ab%ba" on
      // "aba", position is 2 and one character remains, so the match fails although the text ends
      // with "ba".
      return std::string_view(text).ends_with(piece) && text.size() - position >= piece.size();
    } else {
      const auto found = text.find(piece, position);
      if (found == std::string::npos) return false;
      position = found + piece.size();
    }
  }
  return true;
}

// The transparent comparator lets find take a string_view without building a string.
struct PatternCache::Impl {
  std::map<std::string, std::unique_ptr<RE2>, std::less<>> compiled;
};

PatternCache::PatternCache() : impl_(std::make_unique<Impl>()) {}
// Defined here, where Impl is complete, because unique_ptr needs the full type to delete it.
PatternCache::~PatternCache() = default;

// An empty pattern accepts any text, and any mode but "regex" means LIKE. A regex may hit anywhere
// in the text, whereas LIKE is anchored at both ends unless % opens them. Lookups can insert into
// the map without a lock, so threads must not share a cache unsynchronised.
bool PatternCache::matches(std::string_view mode, std::string_view pattern, std::string_view text) {
  if (pattern.empty()) return true;
  if (mode != "regex") return like_matches(pattern, text);
  auto found = impl_->compiled.find(pattern);
  // A pattern that fails to compile is stored too: it is compiled once and then matches nothing.
  if (found == impl_->compiled.end()) {
    auto regex = std::make_unique<RE2>(fmt::format("(?i){}", pattern), regex_options());
    found = impl_->compiled.emplace(std::string(pattern), std::move(regex)).first;
  }
  const RE2& regex = *found->second;
  return regex.ok() && RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), regex);
}

bool regex_compiles(std::string_view pattern) {
  RE2 regex(re2::StringPiece(pattern.data(), pattern.size()), regex_options());
  return regex.ok();
}

namespace {

// The result stays index-aligned with relations, which match_bank_entry relies on; don't skip or
// reorder names.
std::vector<std::string> lower_case_names(const std::vector<MatchRelation>& relations) {
  std::vector<std::string> names;
  names.reserve(relations.size());
  for (const auto& relation : relations) names.push_back(core::to_lower_unicode(relation.name));
  return names;
}

// Stage order decides who wins: an account number overrides a rule's relation, a name match only
// fills a missing one, a template overrides a rule's account, and the default account applies
// last.
void match_bank_entry(BankEntry& entry, const MatchInputs& inputs, const std::vector<std::string>& relation_names,
                      PatternCache& patterns) {
  // The first applicable rule wins, so the order of inputs.rules is its priority.
  for (const MatchRule& rule : inputs.rules) {
    if (!rule_applies(rule, entry, patterns)) continue;
    entry.matched_account_id = rule.target_account_id;
    if (rule.target_relation_id) entry.matched_relation_id = rule.target_relation_id;
    entry.match_confidence = rule.confidence;
    break;
  }
  // Numbers are compared as exact strings, so spacing and case must already agree on both sides.
  if (entry.counterparty_iban) {
    bool found = false;
    for (const auto& relation : inputs.relations) {
      for (const auto& number : relation.account_numbers) {
        if (number == *entry.counterparty_iban) {
          entry.matched_relation_id = relation.id;
          raise_to(entry.match_confidence, 0.9);
          found = true;
          break;
        }
      }
      if (found) break;
    }
  }
  // An empty name would be "contained" in every relation name: it names no one.
  if (!entry.matched_relation_id && entry.counterparty_name && !core::is_blank(*entry.counterparty_name)) {
    const std::string name = core::to_lower_unicode(*entry.counterparty_name);
    for (std::size_t i = 0; i < inputs.relations.size(); ++i) {
      const std::string& relation_name = relation_names[i];
      if (core::is_blank(relation_name)) continue;
      // Containment counts in either direction: "jansen" matches "bakkerij jansen bv" and the
      // reverse. The first such relation is taken.
      if (relation_name.find(name) != std::string::npos || name.find(relation_name) != std::string::npos) {
        entry.matched_relation_id = inputs.relations[i].id;
        entry.match_confidence = 0.6;
        break;
      }
    }
  }
  // The first fitting template wins. One with neither condition set fits every entry, so its
  // position in the list matters.
  for (const MatchTemplate& t : inputs.templates) {
    if (t.match_iban && (!entry.counterparty_iban || *entry.counterparty_iban != *t.match_iban)) continue;
    if (t.match_name_contains &&
        (!entry.counterparty_name || !core::contains_ci_unicode(*entry.counterparty_name, *t.match_name_contains))) {
      continue;
    }
    entry.matched_account_id = t.account_id;
    if (t.relation_id && !entry.matched_relation_id) entry.matched_relation_id = t.relation_id;
    raise_to(entry.match_confidence, 0.7);
    break;
  }
  const auto& fallback =
      entry.credit_debit == CreditDebit::Debit ? inputs.default_debit_account : inputs.default_credit_account;
  if (!entry.matched_account_id && fallback) {
    entry.matched_account_id = fallback;
    raise_to(entry.match_confidence, 0.1);
  }
}

// Needs the relation set by match_bank_entry and does nothing without one.
void match_open_item(BankEntry& entry, const std::vector<OpenItem>& open_items) {
  if (!entry.matched_relation_id) return;
  std::vector<const OpenItem*> candidates;
  for (const auto& item : open_items) {
    if (item.relation_id == *entry.matched_relation_id) candidates.push_back(&item);
  }
  if (candidates.empty()) return;
  const std::string description = core::to_lower_unicode(entry.description);
  // A reference counts only when exactly one candidate occurs in the description. With invoices
  // F-1 and F-12, the text "F-12" contains both, so the decision falls to the amount.
  const OpenItem* by_reference = nullptr;
  int reference_matches = 0;
  for (const OpenItem* item : candidates) {
    const std::string reference = core::to_lower_unicode(item->invoice_ref);
    if (!reference.empty() && description.find(reference) != std::string::npos) {
      by_reference = item;
      ++reference_matches;
    }
  }
  // A payment of an open invoice settles it on the account it is open on; any other counter
  // account would leave the invoice open and count the sale or purchase twice.
  if (reference_matches == 1) {
    entry.matched_invoice_ref = by_reference->invoice_ref;
    entry.matched_account_id = by_reference->account_id;
    entry.match_open_item_reason = fmt::format("Factuur {} in omschrijving", by_reference->invoice_ref);
    raise_to(entry.match_confidence, 0.95);
    return;
  }
  const core::Decimal amount = entry.amount.abs();
  std::vector<const OpenItem*> by_amount;
  for (const OpenItem* item : candidates) {
    if (amount_close(item->amount, amount, false)) by_amount.push_back(item);
  }
  // Only a unique amount selects an invoice. Several equal amounts leave the account and
  // confidence as they were and just record a reason; no hit changes nothing.
  if (by_amount.size() == 1) {
    entry.matched_invoice_ref = by_amount.front()->invoice_ref;
    entry.matched_account_id = by_amount.front()->account_id;
    entry.match_open_item_reason = fmt::format("Exacte bedrag-match op factuur {}", by_amount.front()->invoice_ref);
    raise_to(entry.match_confidence, 0.85);
  } else if (by_amount.size() > 1) {
    entry.match_open_item_reason =
        fmt::format("Meerdere openstaande posten met bedrag {} \u2014 handmatig kiezen", amount.to_string());
  }
}

}  // namespace

void match_bank_entries(std::vector<BankEntry>& entries, const MatchInputs& inputs, PatternCache& patterns) {
  // Relation names lower-cased once per statement rather than once per entry.
  const std::vector<std::string> relation_names = lower_case_names(inputs.relations);
  for (BankEntry& entry : entries) match_bank_entry(entry, inputs, relation_names, patterns);
}

// Run after match_bank_entries on the same entries; those without a relation are passed over.
void match_open_items(std::vector<BankEntry>& entries, const std::vector<OpenItem>& open_items) {
  for (BankEntry& entry : entries) match_open_item(entry, open_items);
}

// The lower-cased names are computed once here and must keep lining up by index with
// inputs_.relations.
EntryMatcher::EntryMatcher(const MatchInputs& inputs, PatternCache& patterns)
    : inputs_(inputs), patterns_(patterns), relation_names_(lower_case_names(inputs.relations)) {}

// The order is fixed: the open-item step reads the relation that the first call sets.
void EntryMatcher::match(BankEntry& entry) {
  match_bank_entry(entry, inputs_, relation_names_, patterns_);
  match_open_item(entry, inputs_.open_items);
}

}  // namespace bank
