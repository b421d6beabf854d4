// The built-in default account rules and their restore.
#include <utility>

#include "core/json.hpp"
#include "decode/query.hpp"
#include "decode/query_records.hpp"
#include "http/company.hpp"
#include "ledger/account_rules.hpp"
#include "ledger/account_rules_requests.hpp"

namespace ledger {

// The labels carry no diacritics ("Materiele", "Financiele"): a restore finds a rule by exact
// text, so they stay exactly as the schema seeds them. The order is the seed's insertion order,
// not sorted by prefix.
const std::array<DefaultSuggestionRule, 35> kDefaultSuggestionRules = {{
    {"00", "Balance", "Materiele vaste activa", 100, "Vaste activa"},
    {"06", "Balance", "Eigen vermogen", 100, "Kapitaalrekeningen"},
    {"07", "Balance", "Voorzieningen", 100, "Voorzieningen"},
    {"08", "Balance", "Langlopende schulden", 100, "Langlopende schulden"},
    {"10", "Balance", "Liquide middelen", 100, "Kas"},
    {"11", "Balance", "Liquide middelen", 100, "Bank"},
    {"12", "Balance", "Overlopende activa", 100, "Overlopende activa"},
    {"13", "Balance", "Handelsdebiteuren", 100, "Debiteuren"},
    {"14", "Balance", "Voorraden", 100, "Voorraden"},
    {"15", "Balance", "Te vorderen Omzetbelasting", 100, "OB-rekeningen"},
    {"16", "Balance", "Handelscrediteuren", 100, "Crediteuren"},
    {"17", "Balance", "Overige schulden en overlopende passiva", 100, "Kortlopende schulden"},
    {"18", "Balance", "Overige schulden en overlopende passiva", 100, "Overige"},
    {"19", "Balance", "Overige schulden en overlopende passiva", 100, "Overige"},
    {"30", "Balance", "Voorraden", 100, "Voorraad goederen"},
    {"40", "ProfitLoss", "Kostprijs van de omzet", 100, "Inkoop"},
    {"41", "ProfitLoss", "Kostprijs van de omzet", 100, "Inkoop diensten"},
    {"42", "ProfitLoss", "Kostprijs van de omzet", 100, "Inkoop materialen"},
    {"50", "ProfitLoss", "Kostprijs van de omzet", 100, "Inkoop"},
    {"51", "ProfitLoss", "Kostprijs van de omzet", 100, "Inkoop"},
    {"52", "ProfitLoss", "Kostprijs van de omzet", 100, "Inkoop"},
    {"70", "ProfitLoss", "Kostprijs van de omzet", 100, "Inkoopwaarde"},
    {"43", "ProfitLoss", "Huisvestingskosten", 100, "Huur, energie"},
    {"44", "ProfitLoss", "Administratie- en advieskosten", 100, "Accountant"},
    {"45", "ProfitLoss", "Kantoorkosten", 100, "Kantoor"},
    {"46", "ProfitLoss", "Vervoerskosten", 100, "Auto"},
    {"47", "ProfitLoss", "Verkoopkosten", 100, "Marketing"},
    {"48", "ProfitLoss", "Algemene kosten", 100, "Algemeen"},
    {"49", "ProfitLoss", "Afschrijvingen", 100, "Afschrijvingen"},
    {"80", "ProfitLoss", "Netto-omzet", 100, "Omzet"},
    {"90", "ProfitLoss", "Financiele baten", 100, "Rentebaten"},
    {"92", "ProfitLoss", "Financiele baten", 100, "Overige baten"},
    {"94", "ProfitLoss", "Financiele lasten", 100, "Rentelasten"},
    {"95", "ProfitLoss", "Financiele lasten", 100, "Overige lasten"},
    // The catch-all of the 99xxx range ranks below any rule a company adds there.
    {"99", "ProfitLoss", "Algemene kosten", 50, "Fallback"},
}};

const std::array<DefaultExclusionRule, 8> kDefaultExclusionRules = {{
    {"prefix", "999", "all", "Technische/afsluitrekeningen"},
    {"keyword", "resultaat huidig", "pl_all", "Resultaat huidig boekjaar"},
    {"keyword", "resultaat vorige", "pl_all", "Resultaat vorige boekjaren"},
    {"keyword", "winst huidig", "pl_all", "Winst huidig boekjaar"},
    {"keyword", "winst vorige", "pl_all", "Winst vorige boekjaren"},
    {"keyword", "verlies huidig", "pl_all", "Verlies huidig boekjaar"},
    {"keyword", "verlies vorige", "pl_all", "Verlies vorige boekjaren"},
    {"keyword", "uitzoeken", "pl_all", "Uitzoeken (suspense)"},
}};

core::Result<RestoreResult> restore_default_account_rules(storage::Pool& pool) {
  return pool.transaction([](storage::Connection& connection) -> core::Result<RestoreResult> {
    RestoreResult result;
    // Only the key columns decide presence: a default whose priority or notes someone changed
    // stays as it is, and company rules never stand in for a global one.
    for (const DefaultSuggestionRule& rule : kDefaultSuggestionRules) {
      const auto count = TRY(connection.query_int(
          "SELECT COUNT(*) FROM account_suggestion_rules WHERE scope='global' AND prefix = ?1 AND "
          "account_type = ?2 AND section_label = ?3",
          rule.prefix, rule.account_type, rule.section_label));
      if (count.value_or(0) != 0) continue;
      TRY(connection.execute(
          "INSERT INTO account_suggestion_rules (scope, prefix, account_type, section_label, priority, notes) "
          "VALUES ('global', ?1, ?2, ?3, ?4, ?5)",
          rule.prefix, rule.account_type, rule.section_label, rule.priority, rule.notes));
      ++result.restored_suggestions;
    }
    for (const DefaultExclusionRule& rule : kDefaultExclusionRules) {
      const auto count = TRY(connection.query_int(
          "SELECT COUNT(*) FROM account_exclusion_rules WHERE scope='global' AND match_type = ?1 AND pattern = ?2",
          rule.match_type, rule.pattern));
      if (count.value_or(0) != 0) continue;
      TRY(connection.execute(
          "INSERT INTO account_exclusion_rules (scope, match_type, pattern, target_scope, notes) "
          "VALUES ('global', ?1, ?2, ?3, ?4)",
          rule.match_type, rule.pattern, rule.target_scope, rule.notes));
      ++result.restored_exclusions;
    }
    return result;
  });
}

core::Result<http::Response> post_account_rules_restore_defaults(const http::AppState& state,
                                                                 http::Request& request) {
  // The query's company_id is read only so that a malformed query is refused as everywhere; global
  // rules belong to no company, and the right to restore them is the installation's.
  auto query = decode::decode_query<decode::CompanyQuery>(request.query);
  if (!query) return http::rejection_response(query.error());
  const RestoreResult result = TRY(restore_default_account_rules(*state.pool));
  core::Json reply = core::Json::object();
  reply.set("restored_suggestions", result.restored_suggestions);
  reply.set("restored_exclusions", result.restored_exclusions);
  return http::Response::json(reply);
}

}  // namespace ledger
