// Account rules over the real server: the lists and their order, create, update and delete with
// their refusals and rights, restore of the defaults, promote, copy, export and import.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "coa_fixture.hpp"

namespace coa_test {
namespace {

// Base paths of the two kinds of rule. The tests append a query or a slash and an id, so they
// carry no closing slash.
constexpr const char* kSuggestions = "/api/v1/account-rules/suggestions";
constexpr const char* kExclusions = "/api/v1/account-rules/exclusions";

// Builds the body as plain text without escaping, so values must already be valid inside a JSON
// string. An empty company leaves the key out, which is not the same as sending an empty company;
// tests that need the latter write the body by hand. The extra text must start with a comma.
std::string suggestion(const std::string& scope, const std::string& company, const std::string& prefix,
                       const std::string& label, const std::string& extra = "") {
  std::string json = R"({"scope":")" + scope + "\"";
  if (!company.empty()) json += R"(,"company_id":")" + company + "\"";
  return json + R"(,"prefix":")" + prefix + R"(","section_label":")" + label + "\"" + extra + "}";
}

// Same conventions as the suggestion body. The match type is passed on unchecked, so that tests
// can send values the server refuses.
std::string exclusion(const std::string& scope, const std::string& company, const std::string& match_type,
                      const std::string& pattern, const std::string& extra = "") {
  std::string json = R"({"scope":")" + scope + "\"";
  if (!company.empty()) json += R"(,"company_id":")" + company + "\"";
  return json + R"(,"match_type":")" + match_type + R"(","pattern":")" + pattern + "\"" + extra + "}";
}

// Changes rules through the API as different callers and checks the result with direct counts.
// anna_ manages the rules of acme and bert_ those of beta, while root_ may change global rules but
// cannot manage acme's own. Each test starts from the seeded global rules, 35 suggestions and 8
// exclusions, and the expected totals are built on those numbers.
class AccountRules : public CoaApi {
 protected:
  // Creates a rule and gives its id.
  std::int64_t create(const char* area, const std::string& json, const HeaderList& who) {
    // The query company is what the authentication layer admits the caller on; the body names the rule's.
    auto created = post(std::string(area) + "?company_id=acme", json, who);
    // A refused create is reported here, but the test goes on with -1 as the id when the reply
    // carries none.
    EXPECT_EQ(created.status, 201) << created.body;
    return created.json()["id"].as_int64().value_or(-1);
  }
  // Filters on scope as well as company, because a global rule can carry a company id too and must
  // not be counted here.
  std::int64_t company_rules(const std::string& table, const std::string& company) {
    return count("SELECT COUNT(*) FROM " + table + " WHERE scope = 'company' AND company_id = '" + company + "'");
  }
  // Goes by scope alone, so a global rule that kept a company id is included.
  std::int64_t global_rules(const std::string& table) {
    return count("SELECT COUNT(*) FROM " + table + " WHERE scope = 'global'");
  }
  // Falls back to the whole body when there is no error text, so that a failed comparison shows
  // what the server did send.
  std::string error_of(const HttpResponse& response) {
    return response.json()["error"].as_string() ? *response.json()["error"].as_string() : response.body;
  }
};

TEST_F(AccountRules, ListsInTheCombinedOrder) {
  auto global = get(std::string(kSuggestions) + "?company_id=acme&scope=global", anna_).json()["items"];
  // Stops the test on a wrong count, since the items are indexed next.
  ASSERT_EQ(global.size(), 35u);
  // A global rule is written without a company_id key. The raw string needs its own delimiter
  // because the notes end in a bracket followed by a quote, which would close a plain one.
  EXPECT_EQ(global[0].dump(), R"({"id":1,"scope":"global","prefix":"00","account_type":"Balance",)"
                              R"("section_label":"Materiele vaste activa","priority":100,)"
                              R"x("notes":"Vaste activa (inventaris, apparatuur, etc.)"})x");

  // The blanks around the prefix are trimmed before storing. Account type and priority are left
  // out here and come back below as "any" and 0.
  const auto own = create(kSuggestions, suggestion("company", "acme", " 80 ", "Omzet"), anna_);
  create(kSuggestions, suggestion("company", "acme", "10", "Kas", R"(,"account_type":"Balance","priority":7)"),
         anna_);
  create(kExclusions, exclusion("company", "acme", "prefix", " 0999 ", R"(,"notes":"n")"), anna_);

  // Company rules first, then global; within each by account type (Balance, ProfitLoss, any), then prefix.
  auto combined = get(std::string(kSuggestions) + "?company_id=acme", anna_).json()["items"];
  // The 35 seeded rules plus the two of acme. Those two take places 0 and 1, Balance before "any",
  // and the global ones run from 2 to 36.
  ASSERT_EQ(combined.size(), 37u);
  EXPECT_EQ(*combined[0]["prefix"].as_string(), "10");
  EXPECT_EQ(combined[1].dump(), R"({"id":)" + std::to_string(own) +
                                    R"(,"scope":"company","company_id":"acme","prefix":"80","account_type":"any",)"
                                    R"("section_label":"Omzet","priority":0})");
  EXPECT_EQ(*combined[2]["prefix"].as_string(), "00");
  EXPECT_EQ(*combined[36]["prefix"].as_string(), "99");

  auto exclusions = get(std::string(kExclusions) + "?company_id=acme&scope=all", anna_).json()["items"];
  // Eight seeded exclusions plus one. The company's own comes first although it matches by prefix
  // and the next one by keyword: scope weighs more than match type.
  ASSERT_EQ(exclusions.size(), 9u);
  EXPECT_EQ(*exclusions[0]["pattern"].as_string(), "0999");
  EXPECT_EQ(*exclusions[1]["match_type"].as_string(), "keyword");  // keyword before prefix
  EXPECT_EQ(*exclusions[8]["pattern"].as_string(), "999");

  struct Case {
    std::string target;
    std::size_t items;
  };
  // The scope is matched exactly, and a value that is not recognised lists everything instead of
  // failing: "Global" and "xyz" both give 35 + 2 = 37. Beta has no rules of its own and sees the
  // 35 global ones.
  for (const Case& test : std::vector<Case>{{"?company_id=acme&scope=company", 2},
                                            {"?company_id=acme&scope=Global", 37},
                                            {"?company_id=acme&scope=xyz", 37},
                                            {"?company_id=beta&scope=all", 35}}) {
    SCOPED_TRACE(test.target);
    // Beta is listed as bert_, since anna_ is refused there.
    auto list = get(kSuggestions + test.target, test.target.find("beta") == std::string::npos ? anna_ : bert_);
    EXPECT_EQ(list.status, 200);
    EXPECT_EQ(list.json()["items"].size(), test.items);
  }
}

TEST_F(AccountRules, CreateRefusesInTheOrderOfItsChecks) {
  struct Case {
    const char* area;
    std::string body;
    int status;
    std::string error;
  };
  // Several bodies break two rules at once, and the expected error tells which check comes first:
  // "Company" with a blank prefix fails on the scope, "contains" with a blank pattern on the match
  // type. An ideographic space or a tab counts as blank as well. The last two bodies pass the
  // checks and are refused when stored, hence 500 instead of 400.
  const std::vector<Case> cases = {
      {kSuggestions, suggestion("Company", "acme", " ", "A"), 400, "scope moet 'global' of 'company' zijn"},
      {kSuggestions, suggestion("company", "", "1", "A"), 400, "error.account_rules.company_required"},
      {kSuggestions, R"({"scope":"company","company_id":"","prefix":"1","section_label":"A"})", 400,
       "error.account_rules.company_required"},
      {kSuggestions, suggestion("company", "acme", "1", "\u3000"), 400, "prefix en section_label zijn verplicht"},
      {kExclusions, exclusion("company", "acme", "contains", " "), 400, "error.account_rules.match_type_invalid"},
      {kExclusions, exclusion("company", "acme", "keyword", "\\t "), 400, "error.account_rules.pattern_required"},
      {kSuggestions, suggestion("company", "acme", "1", "A", R"(,"account_type":"balance")"), 500,
       "Internal storage error \u2014 see server logs"},
      {kExclusions, exclusion("company", "acme", "prefix", "1", R"(,"target_scope":"pl")"), 500,
       "Internal storage error \u2014 see server logs"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.body);
    auto refused = post(std::string(test.area) + "?company_id=acme", test.body, anna_);
    EXPECT_EQ(refused.status, test.status);
    EXPECT_EQ(error_of(refused), test.error);
  }
  // The sum over both tables is 0, so none of the refused bodies left a row.
  EXPECT_EQ(company_rules("account_suggestion_rules", "acme") + company_rules("account_exclusion_rules", "acme"), 0);
}

TEST_F(AccountRules, GlobalRulesNeedTheInstallationsRight) {
  struct Case {
    const char* what;
    HeaderList who;
    std::string body;
    int status;
    const char* error;
  };
  // Each request is admitted on acme in the query, so the refusals come from what the body asks
  // for. A key bound to acme is refused for beta, and a caller who lacks the right to manage the
  // ledger gets 400, not 403.
  const std::vector<Case> cases = {
      {"bookkeeper, global rule", anna_, suggestion("global", "", "1", "A"), 403, "error.access_denied.admin_only"},
      {"bookkeeper, other company", anna_, suggestion("company", "beta", "1", "A"), 403,
       "error.access_denied.company"},
      {"key bound to acme names beta", key_of(both_user_, "acme"), suggestion("company", "beta", "1", "A"), 403,
       "error.access_denied.company"},
      {"no ledger.manage", machine_, suggestion("company", "acme", "1", "A"), 400, "error.permission_denied"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    auto refused = post(std::string(kSuggestions) + "?company_id=acme", test.body, test.who);
    EXPECT_EQ(refused.status, test.status);
    EXPECT_EQ(error_of(refused), test.error);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM account_suggestion_rules"), 35);

  // The administrator's global rule keeps the company it was given; it is still read by everyone.
  const auto id = create(kSuggestions, suggestion("global", "acme", "55", "Overig"), root_);
  EXPECT_EQ(count("SELECT COUNT(*) FROM account_suggestion_rules WHERE id = " + std::to_string(id) +
                  " AND scope = 'global' AND company_id = 'acme'"),
            1);
  // The new rule carries acme as its company and is still listed for beta, 35 + 1 = 36: visibility
  // follows the scope.
  EXPECT_EQ(get(std::string(kSuggestions) + "?company_id=beta", bert_).json()["items"].size(), 36u);
}

TEST_F(AccountRules, UpdateAndDeleteReachOnlyWhatTheCallerMayChange) {
  const auto own = create(kSuggestions, suggestion("company", "acme", "80", "Omzet"), anna_);
  // Same prefix and label as the rule of acme, so that the two differ in id and company alone.
  const auto theirs = create(kSuggestions, suggestion("company", "beta", "80", "Omzet"), bert_);
  const auto excl = create(kExclusions, exclusion("company", "acme", "prefix", "9"), anna_);
  const std::string at_own = std::string(kSuggestions) + "/" + std::to_string(own);

  // No emptiness check on update: a blank label is stored as empty text.
  auto updated =
      put(at_own + "?company_id=acme", suggestion("company", "acme", " 81 ", "  ", R"(,"notes":"x")"), anna_);
  // The prefix is trimmed on update too: " 81 " is stored as 81.
  EXPECT_EQ(updated.body, R"({"updated":true})");
  EXPECT_EQ(count("SELECT COUNT(*) FROM account_suggestion_rules WHERE id = " + std::to_string(own) +
                  " AND prefix = '81' AND section_label = '' AND notes = 'x'"),
            1);

  // The body names acme, which anna_ may change, but the id belongs to beta. The reply is the 404
  // of an unknown rule, not a 403.
  auto not_found = put(std::string(kSuggestions) + "/" + std::to_string(theirs) + "?company_id=acme",
                       suggestion("company", "acme", "1", "A"), anna_);
  EXPECT_EQ(not_found.status, 404);
  EXPECT_EQ(not_found.json()["error_params"].dump(), R"({"entity":"rule","id":")" + std::to_string(theirs) + "\"}");

  struct Case {
    const char* what;
    std::string target;
    std::string body;
    HeaderList who;
    int status;
  };
  // The right is checked before the rule is looked up: a global body gives 403, while a company
  // body aimed at global rule 1 gives 404, because global rules are not found without
  // allow_global. Asking for allow_global needs the right as well. Unlike create, the update of an
  // exclusion does not check the match type, so "contains" gets as far as the table and ends in
  // 500.
  const std::vector<Case> cases = {
      {"global without allow_global", std::string(kSuggestions) + "/1?company_id=acme",
       suggestion("global", "", "00", "X"), anna_, 403},  // the body's global scope needs the right first
      {"global rule, company body", std::string(kSuggestions) + "/1?company_id=acme",
       suggestion("company", "acme", "00", "X"), anna_, 404},
      {"allow_global without the right", std::string(kSuggestions) + "/1?company_id=acme&allow_global=true",
       suggestion("company", "acme", "00", "X"), anna_, 403},
      {"allow_global not a boolean", std::string(kSuggestions) + "/1?allow_global=1",
       suggestion("global", "", "00", "X"), root_, 400},
      {"id not a number", std::string(kSuggestions) + "/abc?company_id=acme", suggestion("company", "acme", "1", "A"),
       anna_, 400},
      {"turning a company rule global", at_own + "?company_id=acme", suggestion("global", "", "81", "A"), anna_, 403},
      {"exclusion update hits the table's check", std::string(kExclusions) + "/" + std::to_string(excl) +
                                                      "?company_id=acme",
       exclusion("company", "acme", "contains", "9"), anna_, 500},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    EXPECT_EQ(put(test.target, test.body, test.who).status, test.status);
  }
  // A company rule needs its company on replace as on create, in either form of leaving it out.
  const std::string blank_company = R"({"scope":"company","company_id":"","prefix":"82","section_label":"A"})";
  // One body lacks the company key, the other sends it empty; both count as no company.
  for (const std::string& body : {suggestion("company", "", "82", "A"), blank_company}) {
    auto refused = put(at_own + "?company_id=acme", body, anna_);
    EXPECT_EQ(refused.status, 400) << body;
    EXPECT_EQ(error_of(refused), "error.account_rules.company_required");
  }
  // The body is incomplete as well, but the query is read first and its error is the one returned,
  // as plain text.
  EXPECT_EQ(put(std::string(kSuggestions) + "/1?allow_global=1", "{}", root_).body,
            "Failed to deserialize query string: provided string was not `true` or `false`");
  // Rule 1 was the target of several refused updates and must still have its seeded label.
  EXPECT_EQ(count("SELECT COUNT(*) FROM account_suggestion_rules WHERE id = 1 AND section_label = "
                  "'Materiele vaste activa'"),
            1);

  // The administrator changes a global rule from any company with allow_global.
  EXPECT_EQ(put(std::string(kSuggestions) + "/1?allow_global=true", suggestion("global", "", "00", "Vaste activa"),
                root_)
                .body,
            R"({"updated":true})");

  // Leaving allow_global out has the same effect as sending false: the global rule is not found.
  EXPECT_EQ(del(std::string(kSuggestions) + "/1?company_id=acme", anna_).status, 404);
  EXPECT_EQ(del(std::string(kSuggestions) + "/1?company_id=acme&allow_global=false", anna_).status, 404);
  EXPECT_EQ(del(at_own + "?company_id=acme", anna_).body, R"({"deleted":true})");
  EXPECT_EQ(del(at_own + "?company_id=acme", anna_).status, 404);
  EXPECT_EQ(del(std::string(kSuggestions) + "/1?allow_global=true", root_).body, R"({"deleted":true})");
  // One of the 35 global rules was deleted on purpose. The count for beta shows that its rule
  // outlived the changes made for acme.
  EXPECT_EQ(global_rules("account_suggestion_rules"), 34);
  EXPECT_EQ(company_rules("account_suggestion_rules", "beta"), 1);
}

TEST_F(AccountRules, RestoreAgreesWithTheSeedAndPutsBackOnlyWhatIsMissing) {
  // The built-in tables are the seed's rules, in the seed's order, by every column that keys them.
  for (std::size_t i = 0; i < ledger::kDefaultSuggestionRules.size(); ++i) {
    // Ids count from 1, so entry 0 of the table must be row 1, and so on. A rule inserted in the
    // middle of the built-in table but not of the seed shifts the ones after it and fails here.
    const auto& rule = ledger::kDefaultSuggestionRules[i];
    SCOPED_TRACE(rule.prefix);
    EXPECT_EQ(count("SELECT COUNT(*) FROM account_suggestion_rules WHERE id = " + std::to_string(i + 1) +
                    " AND scope = 'global' AND company_id IS NULL AND prefix = '" + std::string(rule.prefix) +
                    "' AND account_type = '" + std::string(rule.account_type) + "' AND section_label = '" +
                    std::string(rule.section_label) + "' AND priority = " + std::to_string(rule.priority)),
              1);
  }
  for (std::size_t i = 0; i < ledger::kDefaultExclusionRules.size(); ++i) {
    const auto& rule = ledger::kDefaultExclusionRules[i];
    SCOPED_TRACE(rule.pattern);
    EXPECT_EQ(count("SELECT COUNT(*) FROM account_exclusion_rules WHERE id = " + std::to_string(i + 1) +
                    " AND scope = 'global' AND match_type = '" + std::string(rule.match_type) + "' AND pattern = '" +
                    std::string(rule.pattern) + "' AND target_scope = '" + std::string(rule.target_scope) + "'"),
              1);
  }
  constexpr const char* kRestore = "/api/v1/account-rules/restore-defaults";
  // Nothing is missing yet, so nothing is restored. The route takes an empty body and needs the
  // right over global rules, which a bookkeeper of acme lacks.
  EXPECT_EQ(post(kRestore, "", root_).body, R"({"restored_suggestions":0,"restored_exclusions":0})");
  EXPECT_EQ(post(kRestore + std::string("?company_id=acme"), "", anna_).status, 403);

  // Prepares rules that count as missing next to rules that were merely edited. Prefixes 46 and 94
  // are gone.
  exec("DELETE FROM account_suggestion_rules WHERE prefix IN ('46', '94')");
  // A changed priority does not make a rule missing, so this one must not be restored.
  exec("UPDATE account_suggestion_rules SET priority = 5 WHERE prefix = '10'");
  // A changed label does: the default for 45 is no longer found and is added again beside the
  // renamed rule.
  exec("UPDATE account_suggestion_rules SET section_label = 'Kantoor' WHERE prefix = '45'");
  // A company rule with prefix 94 does not stand in for the global one that was deleted.
  exec("INSERT INTO account_suggestion_rules (scope, company_id, prefix, account_type, section_label) "
       "VALUES ('company', 'acme', '94', 'ProfitLoss', 'Financiele lasten')");
  // The target scope is no part of what identifies an exclusion, so this edit restores nothing.
  exec("UPDATE account_exclusion_rules SET target_scope = 'all' WHERE pattern = 'uitzoeken'");
  // Three suggestions: 46 and 94, which were deleted, and 45, which was renamed.
  EXPECT_EQ(post(kRestore, "", root_).body, R"({"restored_suggestions":3,"restored_exclusions":0})");
  EXPECT_EQ(count("SELECT COUNT(*) FROM account_suggestion_rules WHERE scope = 'global' AND prefix = '46' AND "
                  "section_label = 'Vervoerskosten' AND priority = 100 AND notes = 'Auto' AND company_id IS NULL"),
            1);
  // The renamed rule and the restored default stand side by side; restore adds rows and does not
  // overwrite edits, as the kept priority of 5 shows too.
  EXPECT_EQ(count("SELECT COUNT(*) FROM account_suggestion_rules WHERE prefix = '45'"), 2);
  EXPECT_EQ(count("SELECT priority FROM account_suggestion_rules WHERE prefix = '10'"), 5);
  // A second run finds the set complete, so restoring can be repeated without making duplicates.
  EXPECT_EQ(post(kRestore, "", root_).body, R"({"restored_suggestions":0,"restored_exclusions":0})");

  exec("DELETE FROM account_suggestion_rules");
  exec("DELETE FROM account_exclusion_rules");
  EXPECT_EQ(post(kRestore, "", root_).body, R"({"restored_suggestions":35,"restored_exclusions":8})");
  // New rows in the order of the built-in table.
  auto listed = server_->pool().with_connection([](storage::Connection& connection) -> core::Result<std::string> {
    // Reads by id to see the order of insertion, which the list route hides behind its own
    // sorting: 70 was inserted before 43.
    auto statement = TRY(connection.prepare("SELECT prefix FROM account_suggestion_rules ORDER BY id"));
    // Each prefix is followed by a blank, so the expected text ends in one.
    std::string prefixes;
    while (TRY(statement.step())) prefixes += statement.text_at(0) + " ";
    return prefixes;
  });
  ASSERT_TRUE(listed);
  EXPECT_EQ(*listed, "00 06 07 08 10 11 12 13 14 15 16 17 18 19 30 40 41 42 50 51 52 70 43 44 45 46 47 48 49 80 90 "
                     "92 94 95 99 ");
}

TEST_F(AccountRules, PromoteAndCopy) {
  const auto own = create(kSuggestions, suggestion("company", "acme", "80", "Omzet"), anna_);
  // A second rule of acme, so that copying or promoting one can be told from taking them both.
  create(kSuggestions, suggestion("company", "acme", "81", "Omzet"), anna_);
  const auto excl = create(kExclusions, exclusion("company", "acme", "keyword", "tussen"), anna_);
  constexpr const char* kPromote = "/api/v1/account-rules/promote-to-global?company_id=acme";
  constexpr const char* kCopy = "/api/v1/account-rules/copy-from-company?company_id=acme";

  // Copy first: every company rule of acme into beta, both kinds; again only exclusions.
  EXPECT_EQ(post(kCopy, R"({"source_company_id":"acme","target_company_id":"beta"})", bert_).body,
            R"({"copied_suggestions":2,"copied_exclusions":1})");
  // The body may also be an array in the order source, target, rule ids, kinds. An empty list of
  // ids means no restriction, so the exclusion is copied again; a copy does not look for equal
  // rules in the target.
  EXPECT_EQ(post(kCopy, R"(["acme","beta",[],["exclusion"]])", bert_).body,
            R"({"copied_suggestions":0,"copied_exclusions":1})");
  // Naming an id narrows the copy to that rule, one of acme's two suggestions.
  EXPECT_EQ(post(kCopy, R"({"source_company_id":"acme","target_company_id":"beta","rule_ids":[)" +
                            std::to_string(own) + R"(],"kinds":["suggestion"]})",
                 bert_)
                .body,
            R"({"copied_suggestions":1,"copied_exclusions":0})");
  // 2 + 1 suggestions and 1 + 1 exclusions have been copied by now.
  EXPECT_EQ(company_rules("account_suggestion_rules", "beta"), 3);
  EXPECT_EQ(company_rules("account_exclusion_rules", "beta"), 2);
  // A misspelt kind copies nothing at all; a caller without rights in the target copies nothing.
  auto misspelt = post(kCopy, R"({"source_company_id":"acme","target_company_id":"beta",)"
                              R"("kinds":["suggestion","exclusions"]})",
                       bert_);
  // The valid kind comes first in the list, yet the count stays at 3 below: the kinds are checked
  // before anything is copied.
  EXPECT_EQ(misspelt.status, 400);
  EXPECT_EQ(error_of(misspelt), "onbekende kind 'exclusions'");
  // anna_ may use acme as the source but has no rights in beta.
  EXPECT_EQ(post(kCopy, R"({"source_company_id":"acme","target_company_id":"beta"})", anna_).status, 403);
  EXPECT_EQ(company_rules("account_suggestion_rules", "beta"), 3);

  // Promote: only the installation's administrator; the company rule becomes a global one. An id
  // that names no rule promotes nothing at all.
  const std::string ids = "[" + std::to_string(own) + ", 1, " + std::to_string(own) + "]";
  EXPECT_EQ(post(kPromote, R"({"kind":"suggestion","rule_ids":)" + ids + "}", anna_).status, 403);
  // The first id is good and the second unknown. Acme still has two rules afterwards, so the first
  // was not promoted on its own.
  auto unknown = post(kPromote, R"({"kind":"suggestion","rule_ids":[)" + std::to_string(own) + ", 999999]}", root_);
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.json()["error_params"].dump(), R"({"entity":"rule","id":"999999"})");
  EXPECT_EQ(company_rules("account_suggestion_rules", "acme"), 2);
  // Three ids give 2: the repeated one counts once, and rule 1 counts although it was global
  // before.
  EXPECT_EQ(post(kPromote, R"({"kind":"suggestion","rule_ids":)" + ids + "}", root_).body, R"({"promoted":2})");
  // Promotion changes the rule in place: the id stays and the company is cleared, unlike a rule
  // created as global, which keeps the company it was given.
  EXPECT_EQ(count("SELECT COUNT(*) FROM account_suggestion_rules WHERE id = " + std::to_string(own) +
                  " AND scope = 'global' AND company_id IS NULL AND prefix = '80'"),
            1);
  EXPECT_EQ(company_rules("account_suggestion_rules", "acme"), 1);
  // With no ids to promote the kind is not judged, and even an empty one is accepted.
  EXPECT_EQ(post(kPromote, R"({"kind":"","rule_ids":[]})", root_).body, R"({"promoted":0})");
  // With an id in the list the kind must match exactly, so the capital is refused and the
  // exclusion stays with acme.
  auto wrong_kind = post(kPromote, R"({"kind":"Exclusion","rule_ids":[)" + std::to_string(excl) + "]}", root_);
  EXPECT_EQ(wrong_kind.status, 400);
  EXPECT_EQ(error_of(wrong_kind), "onbekende rule-kind 'Exclusion'");
  EXPECT_EQ(company_rules("account_exclusion_rules", "acme"), 1);
}

TEST_F(AccountRules, ExportThenImportElsewhere) {
  create(kSuggestions, suggestion("company", "acme", "80", "Omzet", R"(,"notes":"n")"), anna_);
  create(kExclusions, exclusion("company", "acme", "keyword", "tussen"), anna_);
  // This rule has to disappear when the import below replaces the rules of beta.
  create(kSuggestions, suggestion("company", "beta", "70", "Oud"), bert_);

  auto exported = get("/api/v1/account-rules/export?company_id=acme", anna_);
  ASSERT_EQ(exported.status, 200) << exported.body;
  const core::Json document = exported.json();
  std::vector<std::string> keys;
  // Collects the keys in document order, so the comparison fixes their order as well as their
  // names.
  for (const auto& member : *document.as_object()) keys.push_back(member.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "exported_at", "exported_from_company", "include_global",
                                            "suggestions", "exclusions"}));
  EXPECT_EQ(document["version"].as_int64(), 1);
  // The fraction of a second may be absent or have 3, 6 or 9 digits, and UTC must be written as
  // +00:00, not as Z.
  EXPECT_TRUE(std::regex_match(*document["exported_at"].as_string(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)")))
      << document["exported_at"].dump();
  EXPECT_EQ(document["exported_from_company"].dump(), R"("acme")");
  EXPECT_EQ(document["include_global"].dump(), "false");
  // The id is exported as null, so the document does not tie a rule to its row. Notes appear when
  // there are some; the exclusion below has none and lacks the key.
  EXPECT_EQ(document["suggestions"].dump(),
            R"([{"id":null,"scope":"company","company_id":"acme","prefix":"80","account_type":"any",)"
            R"("section_label":"Omzet","priority":0,"notes":"n"}])");
  EXPECT_EQ(document["exclusions"].dump(), R"([{"id":null,"scope":"company","company_id":"acme",)"
                                           R"("match_type":"keyword","pattern":"tussen","target_scope":"pl_all"}])");

  auto with_global = get("/api/v1/account-rules/export?company_id=acme&include_global=true&kind=suggestion", anna_);
  // The one rule of acme comes first, followed by the 35 global ones, so item 1 is the first
  // global rule. The kind that was not asked for is still present, as an empty list.
  EXPECT_EQ(with_global.json()["suggestions"].size(), 36u);
  EXPECT_EQ(with_global.json()["suggestions"][1].find("company_id"), nullptr);  // a global rule has none
  EXPECT_EQ(with_global.json()["exclusions"].size(), 0u);
  // The kind is matched by case, and an unknown one selects nothing instead of being refused.
  auto neither = get("/api/v1/account-rules/export?company_id=acme&kind=Both", anna_).json();
  EXPECT_EQ(neither["suggestions"].size() + neither["exclusions"].size(), 0u);
  EXPECT_EQ(get("/api/v1/account-rules/export?company_id=acme&include_global=yes", anna_).status, 400);

  // Into beta, replacing its own rules; the global rules of the document exist already.
  constexpr const char* kImport = "/api/v1/account-rules/import?company_id=acme";
  // Holds acme's own two rules together with the 35 + 8 global ones.
  const std::string full = get("/api/v1/account-rules/export?company_id=acme&include_global=true", anna_).body;
  // The company in the body wins over the acme written in the records, so the rules land in beta.
  // Just the new rows are counted, which leaves 1 and 1. bert_ may send the global rules along
  // because they exist already and nothing global is written.
  EXPECT_EQ(post(kImport, R"({"company_id":"beta","mode":"replace","data":)" + full + "}", bert_).body,
            R"({"imported_suggestions":1,"imported_exclusions":1,"mode":"replace"})");
  EXPECT_EQ(count("SELECT COUNT(*) FROM account_suggestion_rules WHERE company_id = 'beta' AND scope = 'company' AND "
                  "prefix = '80' AND notes = 'n'"),
            1);
  // The old rule with prefix 70 is gone, and the imported one is what is left.
  EXPECT_EQ(company_rules("account_suggestion_rules", "beta"), 1);
  // Replace deletes the rules of the company named and leaves the global ones as they were,
  // neither removed nor doubled.
  EXPECT_EQ(global_rules("account_suggestion_rules"), 35);
  EXPECT_EQ(global_rules("account_exclusion_rules"), 8);
  // Merge adds the company rules again; "Replace" is not "replace" and is echoed as sent.
  EXPECT_EQ(post(kImport, R"({"company_id":"beta","mode":"Replace","data":)" + full + "}", bert_).body,
            R"({"imported_suggestions":1,"imported_exclusions":1,"mode":"Replace"})");
  // Company rules are not compared with what is there, so the same rule now exists twice: 1 + 1 =
  // 2.
  EXPECT_EQ(company_rules("account_suggestion_rules", "beta"), 2);

  // A record the table refuses rolls the whole import back, the replace's deletes included.
  auto failed = post(kImport,
                     R"({"company_id":"beta","mode":"replace","data":{"suggestions":[)"
                     R"({"scope":"company","prefix":"1","section_label":"A"},)"
                     R"({"scope":"company","prefix":"2","account_type":"Winst","section_label":"B"}]}})",
                     bert_);
  // The first record is fine and takes beta from the body; the second has an account type the
  // table refuses. By then the old rules were deleted and the first one was stored, and both
  // tables must be back at 2.
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(company_rules("account_suggestion_rules", "beta"), 2);
  EXPECT_EQ(company_rules("account_exclusion_rules", "beta"), 2);

  struct Case {
    const char* what;
    std::string body;
    HeaderList who;
    int status;
    const char* error;
  };
  // A replace must know whose rules to delete, and a company rule needs a company from its record
  // or from the body. Without a body company the caller is judged on the company in each record. A
  // global rule that does not exist yet needs the installation's right.
  const std::vector<Case> cases = {
      {"replace without company", R"({"mode":"replace","data":{}})", bert_, 400,
       "error.account_rules.replace_needs_company"},
      {"company rule without any company", R"({"data":{"exclusions":[{"scope":"company","match_type":"prefix",)"
                                           R"("pattern":"1"}]}})",
       bert_, 400, "error.account_rules.company_required"},
      {"records of a company the caller may not address", R"({"data":{"suggestions":[)" +
                                                              suggestion("company", "beta", "1", "A") + "]}}",
       anna_, 403, "error.access_denied.company"},
      {"global records need the installation's right", R"({"company_id":"beta","data":{"suggestions":[)" +
                                                           suggestion("global", "", "77", "Nieuw") + "]}}",
       bert_, 403, "error.access_denied.admin_only"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    auto refused = post(kImport, test.body, test.who);
    EXPECT_EQ(refused.status, test.status);
    EXPECT_EQ(error_of(refused), test.error);
  }
  EXPECT_EQ(company_rules("account_suggestion_rules", "beta"), 2);

  // Without a body company each record goes to its own; a new global rule listed twice is stored once.
  EXPECT_EQ(post(kImport, R"({"data":{"suggestions":[)" + suggestion("global", "", "77", "Nieuw") + "," +
                              suggestion("global", "", "77", "Nieuw") + "," + suggestion("company", "acme", "5", "V") +
                              "]}}",
                 root_)
                .status,
            400);  // error.permission_denied: the administrator holds no ledger.manage in acme
  // The same two global records without the one for acme are accepted. That they count as 1, not
  // 0, also shows that the refused import before stored nothing. The mode was left out and is
  // reported as merge.
  EXPECT_EQ(post(kImport, R"({"data":{"suggestions":[)" + suggestion("global", "", "77", "Nieuw") + "," +
                              suggestion("global", "", "77", "Nieuw") + "]}}",
                 root_)
                .body,
            R"({"imported_suggestions":1,"imported_exclusions":0,"mode":"merge"})");
  // The 35 seeded rules and the new one with prefix 77.
  EXPECT_EQ(global_rules("account_suggestion_rules"), 36);
}

TEST_F(AccountRules, ExportIsRateLimitedPerClient) {
  // Twenty exports are allowed and the next is refused. The loop stops at the first failure, so a
  // lower limit is reported where it strikes.
  for (int i = 0; i < 20; ++i) ASSERT_EQ(get("/api/v1/account-rules/export?company_id=acme", anna_).status, 200);
  auto limited = get("/api/v1/account-rules/export?company_id=acme", anna_);
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.body,
            R"({"error":"error.export.rate_limited","error_key":"error.rate_limited","error_params":{}})");
  // bert_ asks for the same company and is still served, so the exports are counted per caller,
  // not per company.
  EXPECT_EQ(get("/api/v1/account-rules/export?company_id=acme", bert_).status, 200);
}

}  // namespace
}  // namespace coa_test
