// The configuration exported as one document and imported into the same or another company.
#include <gtest/gtest.h>

#include <map>

#include "fixture.hpp"

namespace annual_report_test {
namespace {

class Config : public AnnualReportApi {
 protected:
  // acme's set-up as a new user builds it: the vof template, two placements, two partners with a
  // profit share, a fixed asset and a company rule of each kind.
  void build_acme() {
    ASSERT_EQ(post(ar("/apply-template?company_id=acme&legal_form=vof"), "").status, 200);
    add_account("acme", "1100", "Bank", "Balance");
    add_account("acme", "4100", "Huur kantoor", "ProfitLoss");
    ASSERT_EQ(post(ar("/auto-assign-mappings"), R"({"company_id":"acme"})").status, 200);
    // The bank lies nowhere by its number ("Vlottende activa" is no template section): placed by hand.
    place("acme", count("SELECT id FROM annual_report_sections WHERE company_id = 'acme' AND label = 'Liquide middelen'"),
          "1100");
    auto jan = post(ar("/stakeholders"), R"({"company_id":"acme","name":"Jan","share_pct":"60"})");
    post(ar("/stakeholders"), R"({"company_id":"acme","name":"Piet","share_pct":"40","sort_order":1})");
    jan_ = *jan.json()["id"].as_string();
    exec("INSERT INTO partner_profit_shares (company_id, stakeholder_id, fiscal_year, share_pct, notes) VALUES "
         "('acme', '" + jan_ + "', 2024, '60.00', 'akte')");
    exec("INSERT INTO fixed_assets (id, company_id, description, purchase_date, purchase_price) VALUES "
         "('fa-1', 'acme', 'Laptop', '2024-01-10', '1200.00')");
    exec("INSERT INTO account_suggestion_rules (scope, company_id, prefix, account_type, section_label, priority) "
         "VALUES ('company', 'acme', '41', 'ProfitLoss', 'Huisvestingskosten', 5)");
    exec("INSERT INTO account_exclusion_rules (scope, company_id, match_type, pattern, target_scope) VALUES "
         "('company', 'acme', 'keyword', 'memo', 'all')");
  }

  Json export_of(const std::string& company, const HeaderList& who, const std::string& extra = "") {
    auto reply = get(ar("/config/export?company_id=" + company + extra), who);
    EXPECT_EQ(reply.status, 200) << reply.body;
    return reply.json();
  }

  // The document without what an import may renumber: section and stakeholder ids (placements and
  // profit shares then name their section and stakeholder by label and name) and the time.
  static std::string comparable(Json doc) {
    doc.erase("exported_at");
    std::map<std::string, std::string> names;
    for (auto& s : *doc.find("stakeholders")->as_array()) {
      names[*s["id"].as_string()] = *s["name"].as_string();
      s.erase("id");
    }
    for (auto& s : *doc.find("sections")->as_array()) s.erase("local_id");
    for (auto& m : *doc.find("section_accounts")->as_array()) m.erase("section_local_id");
    for (auto& p : *doc.find("profit_shares")->as_array()) {
      p.set("stakeholder_id", names[*p["stakeholder_id"].as_string()]);
    }
    return doc.dump();
  }

  std::string jan_;
};

TEST_F(Config, ExportAndReplaceIntoItself) {
  build_acme();
  const Json first = export_of("acme", as_anna_);
  std::string members;
  for (const auto& member : *first.as_object()) members += member.key + " ";
  EXPECT_EQ(members,
            "version exported_at source_company_id include_global_rules sections section_accounts texts stakeholders "
            "profit_shares fixed_assets suggestion_rules exclusion_rules ");
  EXPECT_EQ(first["version"], Json(1));
  EXPECT_EQ(first["sections"].size(), 23u);
  EXPECT_EQ(first["section_accounts"].size(), 2u);
  EXPECT_EQ(first["texts"].size(), 7u);
  EXPECT_EQ(first["suggestion_rules"].size(), 1u);
  EXPECT_EQ(first["sections"][0].as_object()->front().key, "local_id");
  EXPECT_TRUE(first["exported_at"].as_string()->ends_with("+00:00"));
  EXPECT_EQ(export_of("acme", as_anna_, "&include_global_rules=true")["suggestion_rules"].size(), 36u);
  EXPECT_EQ(get(ar("/config/export?company_id=acme&include_global_rules=1")).status, 400);

  Json body = Json::object({{"company_id", "acme"}, {"mode", "replace"}, {"data", first}});
  auto imported = post(ar("/config/import"), body.dump());
  ASSERT_EQ(imported.status, 200) << imported.body;
  EXPECT_EQ(imported.body, R"({"status":"imported","target_company_id":"acme","mode":"replace"})");
  const Json second = export_of("acme", as_anna_);
  EXPECT_EQ(comparable(second), comparable(first));
  EXPECT_NE(second["sections"][0]["local_id"], first["sections"][0]["local_id"]);
  EXPECT_NE(second["stakeholders"][0]["id"], first["stakeholders"][0]["id"]);

  // Without company_id the document's own company is the target, after the same company check: a
  // caller who may not address it is refused before anything is wiped.
  ASSERT_EQ(first["source_company_id"], Json("acme"));
  Json no_company = Json::object({{"mode", "replace"}, {"data", first}});
  auto refused = post(ar("/config/import?company_id=beta"), no_company.dump(), session_of(bert_));
  EXPECT_EQ(refused.status, 403) << refused.body;
  EXPECT_EQ(count("SELECT COUNT(*) FROM annual_report_sections WHERE company_id = 'acme'"), 23);
  auto round_trip = post(ar("/config/import?company_id=acme"), no_company.dump());
  ASSERT_EQ(round_trip.status, 200) << round_trip.body;
  EXPECT_EQ(round_trip.body, R"({"status":"imported","target_company_id":"acme","mode":"replace"})");
  EXPECT_EQ(comparable(export_of("acme", as_anna_)), comparable(first));
}

TEST_F(Config, IntoAnotherCompanyAndItsRefusals) {
  build_acme();
  const Json doc = export_of("acme", as_anna_);
  const auto bo = session_of(both_);

  // anna may not write into beta.
  EXPECT_EQ(post(ar("/config/import"), Json::object({{"company_id", "beta"}, {"data", doc}}).dump()).status, 403);

  auto merged = post(ar("/config/import"), Json::object({{"company_id", "beta"}, {"data", doc}}).dump(), bo);
  ASSERT_EQ(merged.status, 200) << merged.body;
  EXPECT_EQ(merged.json()["mode"], Json("merge"));
  const Json beta = export_of("beta", bo);
  EXPECT_EQ(beta["sections"].size(), 23u);
  EXPECT_EQ(beta["section_accounts"].size(), 2u);
  EXPECT_EQ(beta["texts"].dump(), doc["texts"].dump());
  EXPECT_EQ(beta["stakeholders"].size(), 2u);
  EXPECT_EQ(beta["suggestion_rules"].size(), 1u);
  EXPECT_EQ(beta["exclusion_rules"].size(), 1u);
  EXPECT_EQ(beta["fixed_assets"].size(), 0u);  // its id is still acme's
  // The profit share now names beta's own Jan.
  ASSERT_EQ(beta["profit_shares"].size(), 1u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM stakeholders WHERE company_id = 'beta' AND name = 'Jan' AND id = '" +
                  *beta["profit_shares"][0]["stakeholder_id"].as_string() + "'"),
            1);

  // A profit share naming a stakeholder that is missing, or another company's, fails the whole
  // import, the deletions of replace included.
  for (const std::string& stakeholder : {std::string("nobody"), jan_}) {
    Json data = Json::object({{"sections", Json::array({Json::object({{"local_id", 1},
                                                                      {"parent", "pl_tax"},
                                                                      {"label", "Nieuw"}})})},
                              {"profit_shares", Json::array({Json::object({{"stakeholder_id", stakeholder},
                                                                           {"fiscal_year", 2024}})})}});
    auto failed = post(ar("/config/import"),
                       Json::object({{"company_id", "beta"}, {"mode", "replace"}, {"data", data}}).dump(), bo);
    EXPECT_EQ(failed.status, 500) << stakeholder;
    EXPECT_EQ(count("SELECT COUNT(*) FROM annual_report_sections WHERE company_id = 'beta'"), 23) << stakeholder;
  }
  // A section without a parent fails too.
  Json bad_section = Json::object({{"sections", Json::array({Json::object({{"label", "X"}})})}});
  EXPECT_EQ(post(ar("/config/import"), Json::object({{"company_id", "beta"}, {"data", bad_section}}).dump(), bo).status,
            500);

  // Merging the same document again adds no section or stakeholder, but the company rules again.
  ASSERT_EQ(post(ar("/config/import"), Json::object({{"company_id", "beta"}, {"data", doc}}).dump(), bo).status, 200);
  EXPECT_EQ(count("SELECT COUNT(*) FROM annual_report_sections WHERE company_id = 'beta'"), 23);
  EXPECT_EQ(count("SELECT COUNT(*) FROM stakeholders WHERE company_id = 'beta'"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM account_suggestion_rules WHERE company_id = 'beta'"), 2);
}

TEST_F(Config, ModesAndDocumentsWithoutContent) {
  build_acme();
  const auto sections = [&] { return count("SELECT COUNT(*) FROM annual_report_sections WHERE company_id = 'acme'"); };
  // Without a body company the document's own company is the target.
  auto no_source = post(ar("/config/import?company_id=acme"), R"({"data":{}})", session_of(admin_));
  EXPECT_EQ(no_source.body, R"({"status":"imported","target_company_id":"default","mode":"merge"})");
  // A document that is no object is refused before anything is deleted, in either mode.
  for (const char* data : {"null", "[]", "\"sections\"", "7"}) {
    for (const char* mode : {"merge", "replace"}) {
      auto refused = post(ar("/config/import"),
                          std::string(R"({"company_id":"acme","mode":")") + mode + R"(","data":)" + data + "}");
      EXPECT_EQ(refused.status, 400) << data << " " << mode;
      EXPECT_EQ(refused.json()["error_key"], Json("error.annual_report.invalid_config")) << refused.body;
    }
  }
  EXPECT_EQ(sections(), 23);
  // A mode given as null is a mode of the wrong type, not an absent one.
  EXPECT_EQ(post(ar("/config/import"), R"({"company_id":"acme","mode":null,"data":{}})").status, 422);
  auto capital = post(ar("/config/import"), R"({"company_id":"acme","mode":"Replace","data":{}})");
  EXPECT_EQ(capital.body, R"({"status":"imported","target_company_id":"acme","mode":"Replace"})");
  EXPECT_EQ(sections(), 23);
  // Replace with an empty document empties the set-up, global rules aside.
  ASSERT_EQ(post(ar("/config/import"), R"({"company_id":"acme","mode":"replace","data":{}})").status, 200);
  EXPECT_EQ(sections(), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM annual_report_section_accounts WHERE company_id = 'acme'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM stakeholders WHERE company_id = 'acme'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM fixed_assets WHERE company_id = 'acme'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM account_suggestion_rules WHERE company_id = 'acme'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM account_suggestion_rules WHERE scope = 'global'"), 35);
  EXPECT_EQ(post(ar("/config/import"), R"({"company_id":"acme"})").status, 422);
}

TEST_F(Config, GlobalRulesNeedTheInstallationRight) {
  const Json data = Json::object(
      {{"suggestion_rules", Json::array({Json::object({{"scope", "global"},
                                                       {"prefix", "77"},
                                                       {"account_type", "any"},
                                                       {"section_label", "Overig"}})})},
       {"exclusion_rules", Json::array({Json::object({{"scope", "global"},
                                                      {"match_type", "prefix"},
                                                      {"pattern", "999"}})})}});
  const std::string body = Json::object({{"company_id", "acme"}, {"data", data}}).dump();
  ASSERT_EQ(post(ar("/config/import"), body).status, 200);
  // A bookkeeper's global rules become acme's own.
  EXPECT_EQ(count("SELECT COUNT(*) FROM account_suggestion_rules WHERE prefix = '77' AND scope = 'company' AND "
                  "company_id = 'acme'"),
            1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM account_exclusion_rules WHERE pattern = '999' AND scope = 'company'"), 1);
  // An administrator's are global; an existing global rule is not doubled.
  ASSERT_EQ(post(ar("/config/import"), body, session_of(admin_)).status, 200);
  EXPECT_EQ(count("SELECT COUNT(*) FROM account_suggestion_rules WHERE prefix = '77' AND scope = 'global'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM account_exclusion_rules WHERE pattern = '999' AND scope = 'global'"), 1);
  EXPECT_EQ(post(ar("/config/import"), body, session_of(klant_)).status, 400);
}

}  // namespace
}  // namespace annual_report_test
