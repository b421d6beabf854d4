// A suggested section for every ledger account of a company, from (in this order) its RGS code,
// its category taken as a section label, and the best suggestion rule. Nothing is written.
#include <fmt/format.h>

#include <unordered_map>

#include "annual_report/frame.hpp"
#include "annual_report/handlers.hpp"
#include "annual_report/rules.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "decode/query.hpp"
#include "decode/query_records.hpp"
#include "http/company.hpp"
#include "storage/db.hpp"
#include "http/admit.hpp"

namespace annual_report {

using core::Json;
using core::Result;
using http::Request;
using http::Response;

namespace {

// The value kept for a lower-cased map key: label holds the section's own spelling, and that
// spelling is what the answer shows.
struct SectionRef {
  std::int64_t id = 0;
  std::string label;
};

Json suggestion(const SectionRef& section, std::string_view confidence, std::string reason) {
  return Json::object({{"section_id", section.id},
                       {"section_label", section.label},
                       {"confidence", confidence},
                       {"reason", std::move(reason)}});
}

}  // namespace

// Runs all three reads on one connection and answers an object keyed by account id. Sections and
// rules are loaded into memory first, so the loop over the accounts needs no further query per
// account.
HandlerResult get_suggest_mappings(const http::AppState& state, Request& request) {
  auto query = decode::decode_query<decode::CompanyQuery>(request.query);
  if (!query) return http::rejection_response(query.error());
  const std::string company = http::target_company(request);

  auto reply = TRY(state.pool->with_connection([&](storage::Connection& c) -> Result<Json> {
    // Lower-cased label to section; of two labels equal but for case the first read (lowest id) wins.
    std::unordered_map<std::string, SectionRef> sections;
    auto section_rows =
        TRY(c.prepare("SELECT id, label FROM annual_report_sections WHERE company_id = ?1 ORDER BY id"));
    section_rows.bind(1, company);
    while (TRY(section_rows.step())) {
      std::string label = TRY(section_rows.text("label"));
      // The label is copied, not moved, because the order in which the two arguments are evaluated
      // is not fixed: a move could empty it before the lower-cased key is made from it.
      sections.try_emplace(core::to_lower_unicode(label), SectionRef{TRY(section_rows.int64("id")), label});
    }

    // The global rules and the company's own go into one list in id order; which one wins for an
    // account is left to find_suggestion_rule.
    std::vector<SuggestionMatchRule> rules;
    auto rule_rows = TRY(c.prepare(
        "SELECT scope, prefix, account_type, section_label, priority FROM account_suggestion_rules "
        "WHERE scope = 'global' OR company_id = ?1 ORDER BY id"));
    rule_rows.bind(1, company);
    while (TRY(rule_rows.step())) rules.push_back(TRY(decode_suggestion_match_row(rule_rows)));

    // Gives a pointer into sections, or nullptr when the company has no section of that label. The
    // pointers stay valid because the map is not changed after it is filled.
    auto find_section = [&](std::string_view label) -> const SectionRef* {
      auto found = sections.find(core::to_lower_unicode(label));
      return found == sections.end() ? nullptr : &found->second;
    };

    Json result = Json::object();
    auto accounts = TRY(c.prepare(
        "SELECT id, description, account_type, category, rgs_code FROM ledger_accounts WHERE company_id = ?1 "
        "ORDER BY id"));
    accounts.bind(1, company);
    while (TRY(accounts.step())) {
      const std::string id = TRY(accounts.text("id"));
      const std::string account_type = TRY(accounts.text("account_type"));
      const auto rgs_code = accounts.optional_text("rgs_code");
      const auto category = accounts.optional_text("category");

      // Three things send the account on to its category: a blank code, a code without a matching
      // prefix, and a matched row whose section this company does not have.
      if (rgs_code) {
        const std::string_view code = core::trim_unicode(*rgs_code);
        if (!code.empty()) {
          if (const auto* row = match_rgs_prefix(code)) {
            if (const auto* section = find_section(row->section_label)) {
              result.set(id, suggestion(*section, "high", fmt::format("RGS {} → {}", code, section->label)));
              // Ends the work for this account, so that a weaker source cannot replace the entry
              // just set.
              continue;
            }
          }
        }
      }
      // The category is compared whole, apart from case and outer blanks: " voorraden " finds a
      // section "Voorraden", but "Voorraden hout" does not.
      if (category) {
        const std::string_view trimmed = core::trim_unicode(*category);
        if (!trimmed.empty()) {
          if (const auto* section = find_section(trimmed)) {
            result.set(id, suggestion(*section, "medium", fmt::format("Categorie '{}'", trimmed)));
            continue;
          }
        }
      }
      // Only the best rule counts: a weaker rule that names an existing section is not tried.
      if (const auto* rule = find_suggestion_rule(rules, id, account_type)) {
        if (const auto* section = find_section(rule->section_label)) {
          // A company rule ranks level with a category match ("medium"); a rule of any other scope
          // gives "low".
          result.set(id, suggestion(*section, rule->scope == "company" ? "medium" : "low",
                                    fmt::format("Prefix '{}' → {} ({})", rule->prefix, section->label, rule->scope)));
        }
      }
    }
    // An account that no source could place has no entry at all, so a caller must read a missing
    // id as "no suggestion".
    return result;
  }));
  return Response::json(reply);
}

}  // namespace annual_report
