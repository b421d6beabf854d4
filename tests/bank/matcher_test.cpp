// The matcher's steps, one table: rules (priority, bounds, LIKE, regex), IBAN, name, templates,
// defaults and open items; and the regular-expression engine's linear time.
#include <gtest/gtest.h>

#include <chrono>

#include "bank/matcher.hpp"

namespace bank_test {
namespace {

using bank::BankEntry;
using bank::CreditDebit;
using bank::MatchInputs;
using bank::MatchRule;

core::Decimal dec(const std::string& text) { return *core::Decimal::parse_plain(text); }

BankEntry entry(const std::string& amount, CreditDebit side, std::optional<std::string> name,
                std::optional<std::string> iban, const std::string& description) {
  BankEntry e;
  e.date = *core::Date::from_ymd(2024, 3, 5);
  e.amount = dec(amount);
  e.credit_debit = side;
  e.counterparty_name = std::move(name);
  e.counterparty_iban = std::move(iban);
  e.description = description;
  return e;
}

MatchRule rule(const std::string& account, std::int64_t priority, const std::string& mode = "like") {
  MatchRule r;
  r.id = account;
  r.target_account_id = account;
  r.priority = priority;
  r.match_mode = mode;
  return r;
}

struct Case {
  const char* name;
  BankEntry entry;
  std::optional<std::string> account;
  std::optional<std::string> relation;
  double confidence;
  std::optional<std::string> invoice = std::nullopt;
  std::optional<std::string> reason = std::nullopt;
};

TEST(Matcher, TheStepsInTheirOrder) {
  MatchInputs inputs;
  MatchRule low = rule("4100", 10);
  low.description_pattern = "%huur%";
  MatchRule high = rule("4200", 20);
  high.description_pattern = "%huur%";
  MatchRule bounded = rule("4300", 30);
  bounded.amount_min = dec("50");
  bounded.amount_max = dec("100.00");
  bounded.direction = "debit";
  MatchRule like_iban = rule("4400", 40);
  like_iban.counterparty_iban_pattern = "NL%RABO%";
  like_iban.confidence = bank::parse_confidence("0.8");
  MatchRule regex = rule("4500", 50, "regex");
  regex.counterparty_iban_pattern = R"(^nl\d{2}ingb)";
  MatchRule with_relation = rule("4600", 60);
  with_relation.description_pattern = "%contributie%";
  with_relation.target_relation_id = "REL9";
  inputs.rules = {low, high, bounded, like_iban, regex, with_relation};
  inputs.relations = {{"REL1", "Jansen & Zn", {"NL02ABNA0123456789"}}, {"REL2", "Koffie Compagnie B.V.", {}},
                      {"REL3", "", {}}, {"REL9", "Sportclub", {}}};
  inputs.templates = {{"6100", "energie", std::nullopt, "REL7"}, {"6200", std::nullopt, "NL55TEMP0000000001", std::nullopt}};
  inputs.open_items = {{"REL1", "F-17", dec("121.00"), "1300"},
                       {"REL1", "F-18", dec("60.00"), "1310"},
                       {"REL2", "K-1", dec("12.50"), "1600"},
                       {"REL2", "K-2", dec("12.50"), "1600"}};

  const auto C = CreditDebit::Credit;
  const auto D = CreditDebit::Debit;
  std::vector<Case> cases = {
      {"priority 10 before 20", entry("5.00", D, std::nullopt, std::nullopt, "Huur april"), "4100", std::nullopt, 0.95},
      {"bounds inclusive", entry("100.00", D, std::nullopt, std::nullopt, "x"), "4300", std::nullopt, 0.95},
      {"above the bound", entry("100.01", D, std::nullopt, std::nullopt, "x"), "47990", std::nullopt, 0.1},
      {"direction is exact", entry("60", C, std::nullopt, std::nullopt, "x"), "80002", std::nullopt, 0.1},
      {"LIKE NL%RABO%", entry("1", C, std::nullopt, "nl12rabo999", "x"), "4400", std::nullopt, 0.8},
      {"regex ^nl\\d{2}ingb, case-insensitive", entry("1", C, std::nullopt, "NL39INGB0001", "x"), "4500", std::nullopt, 0.95},
      {"regex needs the start", entry("1", C, std::nullopt, "XNL39INGB0001", "x"), "80002", std::nullopt, 0.1},
      {"rule relation, then name does not replace it",
       entry("1", C, "Sportclub", std::nullopt, "Contributie"), "4600", "REL9", 0.95},
      {"IBAN raises to 0.9", entry("7", C, std::nullopt, "NL02ABNA0123456789", "x"), "80002", "REL1", 0.9},
      {"IBAN is byte for byte", entry("7", C, std::nullopt, "nl02abna0123456789", "x"), "80002", std::nullopt, 0.1},
      {"name sets 0.6", entry("7", D, "KOFFIE COMPAGNIE", std::nullopt, "Huur"), "4100", "REL2", 0.6},
      {"empty name matches no one", entry("7", D, "", std::nullopt, "x"), "47990", std::nullopt, 0.1},
      {"template account and relation", entry("7", D, "Groene Energie", std::nullopt, "x"), "6100", "REL7", 0.7},
      {"template by IBAN", entry("7", D, std::nullopt, "NL55TEMP0000000001", "x"), "6200", std::nullopt, 0.7},
      // A matched open item is settled on its own debtors account, whatever the default.
      {"invoice reference", entry("121.00", C, std::nullopt, "NL02ABNA0123456789", "betaling f-17"), "1300", "REL1",
       0.95, "F-17", "Factuur F-17 in omschrijving"},
      {"exact amount", entry("60.00", C, std::nullopt, "NL02ABNA0123456789", "x"), "1310", "REL1", 0.9, "F-18",
       "Exacte bedrag-match op factuur F-18"},
      {"amount within a cent only", entry("60.01", C, std::nullopt, "NL02ABNA0123456789", "x"), "80002", "REL1", 0.9},
      {"several items", entry("12.50", D, "Koffie Compagnie", std::nullopt, "x"), "47990", "REL2", 0.6, std::nullopt,
       "Meerdere openstaande posten met bedrag 12.50 \u2014 handmatig kiezen"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<BankEntry> entries = {c.entry};
    bank::PatternCache patterns;
    bank::match_bank_entries(entries, inputs, patterns);
    bank::match_open_items(entries, inputs.open_items);
    EXPECT_EQ(entries[0].matched_account_id, c.account);
    EXPECT_EQ(entries[0].matched_relation_id, c.relation);
    EXPECT_EQ(entries[0].match_confidence, c.confidence);
    EXPECT_EQ(entries[0].matched_invoice_ref, c.invoice);
    EXPECT_EQ(entries[0].match_open_item_reason, c.reason);
  }
}

TEST(Matcher, LikePatternsAndConfidenceTexts) {
  struct Like {
    const char* pattern;
    const char* text;
    bool matches;
  };
  for (const auto& c : std::vector<Like>{{"%", "", true},
                                         {"%%", "abc", true},
                                         {"abc", "ABC", true},
                                         {"ab", "abc", false},
                                         {"a_c", "abc", false},
                                         {"ab%", "ABCD", true},
                                         {"%cd", "abcd", true},
                                         {"%b%", "abc", true},
                                         {"ab%ba", "aba", false},
                                         {"%PRIVÉ%", "opname privé", true}}) {
    EXPECT_EQ(bank::like_matches(c.pattern, c.text), c.matches) << c.pattern << " / " << c.text;
  }
  EXPECT_EQ(bank::parse_confidence("0.9"), 0.9);
  EXPECT_EQ(bank::parse_confidence("+0.5"), 0.5);
  EXPECT_EQ(bank::parse_confidence(" 0.9"), 0.95);
  EXPECT_EQ(bank::parse_confidence("1.5"), 1.5);
  EXPECT_FALSE(bank::regex_compiles("(a"));
  EXPECT_FALSE(bank::regex_compiles(R"((a)\1)"));
  EXPECT_TRUE(bank::regex_compiles(R"(^nl\d{2}rabo)"));
}

TEST(Matcher, NestedRepetitionOnALongTextStaysLinear) {
  bank::PatternCache patterns;
  const std::string text(100 * 1024, 'a');
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(patterns.matches("regex", "(a*)*b", text));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // A backtracking engine takes years here; RE2 a few milliseconds.
  EXPECT_LT(elapsed, std::chrono::seconds(5));
}

}  // namespace
}  // namespace bank_test
