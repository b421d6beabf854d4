/*
 * Decides which report section an account belongs under and whether the report leaves it out. The
 * built-in tables are scanned by code prefix or by description keyword, while suggestion and
 * exclusion rules come from database rows that are decoded first and then matched in memory. The
 * matching functions keep no state and touch no database, so a caller can load the rules once and
 * test many accounts against them. Matches are returned as pointers into the table or the caller's
 * list, so that list must outlive the result.
 */
#include "annual_report/rules.hpp"

#include <tuple>

#include "core/text.hpp"

namespace annual_report {

// The array size must equal the number of rows. With a larger size the spare rows would have an
// empty prefix, which starts every code, and match_rgs_prefix would then never return null.
const std::array<RgsSectionPrefix, 23> kRgsSectionPrefixes = {{
    {"BMvaMva", "Materiele vaste activa"},
    {"BVrd", "Voorraden"},
    {"BVorHad", "Handelsdebiteuren"},
    {"BVorOva", "Overlopende activa"},
    {"BLimBan", "Liquide middelen"},
    {"BLimKas", "Liquide middelen"},
    {"BEivKap", "Eigen vermogen"},
    {"BLasLan", "Langlopende schulden"},
    {"BSchCre", "Handelscrediteuren"},
    {"BSchBep", "Belastingen en premies sociale verzekeringen"},
    {"BSchOva", "Overige schulden en overlopende passiva"},
    {"WOmzNet", "Netto-omzet"},
    {"WKpr", "Kostprijs van de omzet"},
    {"WAfs", "Afschrijvingen"},
    {"WHui", "Huisvestingskosten"},
    {"WKaa", "Administratie- en advieskosten"},
    {"WKas", "Kantoorkosten"},
    {"WVkk", "Verkoopkosten"},
    {"WAkpAko", "Algemene kosten"},
    {"WAko", "Algemene kosten"},
    {"WBed", "Vervoerskosten"},
    {"WFbeRba", "Financiele baten"},
    {"WFlsRla", "Financiele lasten"},
}};

// Row order decides between rules. "autoverzekering" contains both "auto" and "verzekering" and
// goes to Vervoerskosten, because that row comes before Algemene kosten. The vectors are filled
// during program start-up, so initialisers of globals in other files must not read this table.
const std::array<KeywordRule, 9> kReclassifyKeywordRules = {{
    {"Financiele baten", {"rentebaten", "rente ontvangen", "rente-opbrengsten"}},
    {"Financiele lasten", {"rentelasten", "rente betaald", "bankkosten", "bankrente", "rente verschuldigd"}},
    {"Huisvestingskosten",
     {"huur", "bedrijfsruimte", "opslagruimte", "pand", "kantoorruimte", "energie", "stroom", "gas", "water"}},
    {"Administratie- en advieskosten",
     {"accountant", "accountantskosten", "advieskosten", "boekhouder", "notaris", "juridisch advies"}},
    {"Vervoerskosten",
     {"kilometer", "kilometers", "brandstof", "benzine", "diesel", "auto", "leaseauto", "vervoer", "reiskosten",
      "parkeer", "ov-kosten", "openbaar vervoer"}},
    {"Verkoopkosten", {"reclame", "marketing", "advertenties", "beurs", "representatie", "verkoopbevordering"}},
    {"Kantoorkosten",
     {"telefoon", "internet", "abonnementen", "porto", "drukwerk", "kantoorbenodigdheden", "office"}},
    {"Afschrijvingen", {"afschrijving", "afschrijvingen"}},
    {"Algemene kosten", {"verzekering", "assurantie", "polis"}},
}};

// Kept as the decimal chart of accounts reads them, though 7 and 9 are rarely private or equity
// accounts in practice; a company without such a section simply gets no placement from them.
const std::array<std::string_view, 10> kAccountNumberFallback = {
    "Materiele vaste activa", "Vlottende activa",      "Kortlopende schulden",   "Voorraden",
    "Overige bedrijfskosten", "Lonen en salarissen",   "Overige bedrijfskosten", "Prive-mutaties",
    "Netto-omzet",            "Eigen vermogen"};

// Returns null when no row fits. No prefix in the present table starts another, so at most one row
// matches a code; the length comparison matters once a more specific row is added.
const RgsSectionPrefix* match_rgs_prefix(std::string_view code) {
  const RgsSectionPrefix* best = nullptr;
  for (const auto& row : kRgsSectionPrefixes) {
    if (!code.starts_with(row.prefix)) continue;
    if (best == nullptr || row.prefix.size() > best->prefix.size()) best = &row;
  }
  return best;
}

// Keywords match inside words too, and the text is compared as given, so the caller must
// lower-case it first. The returned keyword views the static table, not the description.
std::optional<KeywordMatch> match_keyword_rule(std::string_view lowered_description) {
  for (const auto& rule : kReclassifyKeywordRules) {
    for (auto keyword : rule.keywords) {
      if (lowered_description.find(keyword) != std::string_view::npos) return KeywordMatch{&rule, keyword};
    }
  }
  return std::nullopt;
}

core::Result<SuggestionMatchRule> decode_suggestion_match_row(const storage::Statement& row) {
  SuggestionMatchRule rule;
  rule.prefix = TRY(row.text("prefix"));
  rule.account_type = TRY(row.text("account_type"));
  rule.section_label = TRY(row.text("section_label"));
  rule.scope = TRY(row.text("scope"));
  rule.priority = TRY(row.int64("priority"));
  return rule;
}

const SuggestionMatchRule* find_suggestion_rule(const std::vector<SuggestionMatchRule>& rules,
                                                std::string_view account_id, std::string_view account_type) {
  const SuggestionMatchRule* best = nullptr;
  auto rank = [](const SuggestionMatchRule& rule) {
    // Tuples compare from left to right, so prefix length outweighs scope and scope outweighs
    // priority. For account 4500 a global rule "45" with priority 0 ranks (2, 0, 0) and beats a
    // company rule "4" with priority 9, which ranks (1, 1, 9).
    return std::tuple(rule.prefix.size(), rule.scope == "company" ? 1 : 0, rule.priority);
  };
  for (const auto& rule : rules) {
    // An empty prefix starts every account id, so such a rule acts as a catch-all with the lowest
    // rank in length.
    if (!account_id.starts_with(rule.prefix)) continue;
    if (rule.account_type != "any" && rule.account_type != account_type) continue;
    // The >= lets a later rule replace an equal one; with > the earlier would win.
    if (best == nullptr || rank(rule) >= rank(*best)) best = &rule;
  }
  return best;
}

core::Result<ExclusionMatchRule> decode_exclusion_match_row(const storage::Statement& row) {
  ExclusionMatchRule rule;
  rule.match_type = TRY(row.text("match_type"));
  rule.pattern = TRY(row.text("pattern"));
  rule.target_scope = TRY(row.text("target_scope"));
  return rule;
}

core::Result<std::vector<ExclusionMatchRule>> read_exclusion_rules(storage::Connection& c,
                                                                   std::string_view company_id) {
  // Rules of other companies stay out through the company_id test. The order by id makes the list
  // stable, but the exclusion test does not depend on it, since one hit is enough.
  auto rows = TRY(c.prepare(
      "SELECT match_type, pattern, target_scope FROM account_exclusion_rules WHERE scope = 'global' OR "
      "company_id = ?1 ORDER BY id"));
  rows.bind(1, company_id);
  std::vector<ExclusionMatchRule> rules;
  while (TRY(rows.step())) rules.push_back(TRY(decode_exclusion_match_row(rows)));
  return rules;
}

bool account_is_excluded(const std::vector<ExclusionMatchRule>& rules, std::string_view account_id,
                         std::string_view description, bool profit_and_loss_side) {
  const std::string lowered = core::to_lower_unicode(description);
  for (const auto& rule : rules) {
    const bool applies = rule.target_scope == "all" || (rule.target_scope == "pl_all" && profit_and_loss_side) ||
                         (rule.target_scope == "balance_all" && !profit_and_loss_side);
    // An empty pattern would match every account; a rule without one is taken as unfinished.
    if (!applies || rule.pattern.empty()) continue;
    // Keywords ignore case because both sides are lowered, while the prefix test below compares
    // the account id exactly. An unknown match_type fits neither test and excludes nothing.
    if (rule.match_type == "keyword" && lowered.find(core::to_lower_unicode(rule.pattern)) != std::string::npos) {
      return true;
    }
    if (rule.match_type == "prefix" && account_id.starts_with(rule.pattern)) return true;
  }
  return false;
}

}  // namespace annual_report
