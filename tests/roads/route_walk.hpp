// The writes of the route table made into requests over the real server: the fields of each
// route come from its pattern and from the query and body records its handler decodes (the rows
// of the route reference), so a new route or a new field is walked without being named here.
// The fields that name a record are filled with records company "acme" has (made once in SetUp)
// or, one at a time, with a name that names nothing; the other fields with the values a route
// needs to accept the rest of its request.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "roads/fixture.hpp"
#include "routes_doc/reference.hpp"

namespace roads_test {

using routes_doc::FieldDoc;
using routes_doc::RecordDoc;

inline constexpr const char* kUnknownText = "nope-404";
inline constexpr std::int64_t kUnknownNumber = 987654;

// The fields that name a record: `id`, `…_id`, `…_ids`, the lists of groups and companies a user
// is given, and the text fields whose name says what they name: a VAT code (`…vat_code`), a box
// of the VAT return (`rubriek`), a ledger account (`…_account`), a journal (`…journal`). A
// number is never a reference, whatever its name (a CSV profile's `amount_column` counts columns).
// Not among them: the request's own company (the frame refuses an unknown one with 403), a
// pending login's session (a credential, refused 401), and the identifiers other systems give (an
// OAuth client at its provider, a bank at the PSD2 service).
inline bool names_a_record(std::string_view field, std::string_view type) {
  if (field == "company_id" || field == "session_id" || field == "client_id" || field == "bank_id") return false;
  if ((field == "groups" || field == "companies") && type == "list of text") return true;
  if (field == "id" || field == "ids" || field.ends_with("_id") || field.ends_with("_ids")) return true;
  const bool text = type == "text" || type == "list of text";
  return text && (field.ends_with("vat_code") || field == "rubriek" || field.ends_with("_account") ||
                  field.ends_with("journal"));
}

// A path value that names a record: every parameter but the year.
inline bool names_a_record(std::string_view segment) { return segment.size() > 1 && segment != ":year"; }

inline std::string plain_type(const FieldDoc& field) {
  std::string type = field.type([](const RecordDoc& record) { return "@" + record.name; });
  for (std::string_view tail : {" or null (absent leaves the value, null clears it)", " or null"}) {
    if (type.ends_with(tail)) type.resize(type.size() - tail.size());
  }
  if (const auto comma = type.find(", at most"); comma != std::string::npos) type.resize(comma);
  return type;
}

// One request of a walk: which field is sent unknown (by its place, "body.lines[].account_id";
// none when empty), and the known values of the others.
struct Filler {
  std::string unknown;                       // the place of the field sent unknown
  const std::map<std::string, Json>* known;  // known values by field name
  std::vector<std::string>* places;          // every reference place met, for the list of cases
};

Json fill_record(const RecordDoc& record, const Json& given, const std::string& place, const Filler& filler);

// A value of a field's kind: the given one, else a reference (unknown or known), else a plain value.
inline Json fill_value(const std::string& type, const std::vector<const RecordDoc*>& records, const Json* given,
                       bool id, const std::string& name, const std::string& place, const Filler& filler) {
  if (id && !type.starts_with("list of ")) {
    filler.places->push_back(place);
    const bool integer = type.starts_with("integer");
    if (place == filler.unknown) return integer ? Json(kUnknownNumber) : Json(kUnknownText);
    if (given != nullptr) return *given;
    if (auto it = filler.known->find(name); it != filler.known->end()) return it->second;
    return integer ? Json(kUnknownNumber) : Json(kUnknownText);
  }
  if (type.starts_with("list of ")) {
    const std::string item = type.substr(8);
    Json list = Json::array();
    const auto* items = given != nullptr ? given->as_array() : nullptr;
    if (items != nullptr && !items->empty()) {
      for (const auto& one : *items) list.push(fill_value(item, records, &one, id, name, place + "[]", filler));
    } else {
      list.push(fill_value(item, records, nullptr, id, name, place + "[]", filler));
    }
    return list;
  }
  if (type.starts_with("@") && !records.empty()) {
    return fill_record(*records.front(), given != nullptr ? *given : Json::object(), place, filler);
  }
  if (given != nullptr) return *given;
  if (type == "text") return Json("x");
  if (type == "true or false") return Json(false);
  if (type == "number") return Json(1);
  if (type == "decimal") return Json("1.00");
  if (type == "date") return Json("2026-06-15");
  if (type.starts_with("integer")) return Json(1);
  if (type.starts_with("one of `")) return Json(type.substr(8, type.find('`', 8) - 8));
  return Json::object();
}

// A record with its required fields, the given ones and its reference fields.
inline Json fill_record(const RecordDoc& record, const Json& given, const std::string& place, const Filler& filler) {
  if (record.kind == "choice") {
    // The alternative the given tag names, else the first.
    const FieldDoc* chosen = &record.fields.front();
    if (const auto* tag = given[record.tag].as_string()) {
      for (const auto& alternative : record.fields) {
        if (alternative.name == "\"" + *tag + "\"") chosen = &alternative;
      }
    }
    std::vector<const RecordDoc*> alternative;
    chosen->records(alternative);
    Json out = fill_record(*alternative.front(), given, place, filler);
    std::string tag = chosen->name;
    if (tag.size() >= 2 && tag.front() == '"') tag = tag.substr(1, tag.size() - 2);
    out.set(record.tag, tag);
    return out;
  }
  Json out = Json::object();
  for (const auto& field : record.fields) {
    const std::string type = plain_type(field);
    const bool id = names_a_record(field.name, type);
    const Json* value = given.find(field.name);
    if (field.name == "company_id") {
      out.set(field.name, value != nullptr ? *value : Json("acme"));
      continue;
    }
    if (value == nullptr && !id && field.presence != "required") continue;
    std::vector<const RecordDoc*> records;
    if (field.records != nullptr) field.records(records);
    out.set(field.name, fill_value(type, records, value, id, field.name, place + "." + field.name, filler));
  }
  return out;
}

// Every cell of every table, so that a refused write can be seen to have stored nothing.
inline std::string whole_database(storage::Pool& pool) {
  std::string out;
  auto read = pool.with_connection([&](storage::Connection& c) -> core::Result<void> {
    std::vector<std::string> tables;
    {
      auto names = TRY(c.prepare("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
                                 "ORDER BY name"));
      while (TRY(names.step())) tables.push_back(names.text_at(0));
    }
    for (const auto& table : tables) {
      out += "-- " + table + "\n";
      auto rows = TRY(c.prepare("SELECT * FROM \"" + table + "\""));
      while (TRY(rows.step())) {
        for (int i = 0; i < rows.column_count(); ++i) out += (rows.is_null_at(i) ? "NULL" : rows.text_at(i)) + "|";
        out += "\n";
      }
    }
    return {};
  });
  EXPECT_TRUE(read.has_value());
  return out;
}

// What a route needs besides its references for its other checks to pass: fields of its body
// (JSON, with "{{name}}" for a record made in SetUp, and the route's own record where a reference
// of another field is sent unknown), query fields, the record its path's :id names, and the file
// an upload route reads.
struct Needs {
  std::string_view method;
  std::string_view pattern;
  std::string_view body;
  std::string_view query = {};
  std::string_view path_id = {};  // the record of the path's :id, where another field is sent unknown
  std::string_view upload = {};   // an upload route's file (its name, a line end, its bytes), else a receipt
};

inline const Needs kNeeds[] = {
    {"POST", "/api/v1/bank/match-rules", R"({"description_pattern":"huur"})"},
    {"PUT", "/api/v1/bank/match-rules/:id", R"({"description_pattern":"huur"})", {}, "{{rule}}"},
    {"POST", "/api/v1/bank/match-rules/:id/toggle", "", {}, "{{rule}}"},
    {"POST", "/api/v1/bank/book",
     R"({"fiscal_year":2026,"entries":[{"date":"2026-06-02","amount":"10.00","credit_debit":"Debit",)"
     R"("description":"x","staging_id":{{staging}}}]})"},
    {"POST", "/api/v1/bank/profiles",
     R"({"id":"mijnbank","name":"Mijn bank","delimiter":";","date_format":"%Y-%m-%d"})"},
    {"POST", "/api/v1/bank/staging/dismiss", R"({"ids":[{{staging2}}]})"},
    {"POST", "/api/v1/integrations/drafts/confirm", "{}", "id=ev-1"},
    {"POST", "/api/v1/integrations/drafts/reject", "", "id=ev-2"},
    {"POST", "/api/v1/integrations/drafts/update", "{}", "id=ev-3"},
    {"POST", "/api/v1/integrations", R"({"provider":"mollie","credentials":{"api_key":"test_x"}})"},
    {"POST", "/api/v1/integrations/update", "{}", "id=int-1"},
    {"POST", "/api/v1/integrations/match-payouts", "", "id=int-1"},
    {"PUT", "/api/v1/companies/:id/workflow", R"({"status":"intake"})", {}, "acme"},
    {"POST", "/api/v1/journals/book",
     R"({"id":0,"reverses_id":null,"description":"x","period_number":6,"fiscal_year":2026,"date":"2026-06-02",)"
     R"("lines":[)"
     R"({"line_nr":1,"effective_date":"2026-06-02","description":"x","amount":"10.00","debit_credit":"Debit"},)"
     R"({"line_nr":2,"effective_date":"2026-06-02","description":"x","amount":"10.00","debit_credit":"Credit"}]})"},
    {"PUT", "/api/v1/transactions/update",
     R"({"id":{{txn}},"journal_id":"MEMO","description":"x","period_number":6,"fiscal_year":2026,"date":"2026-06-01",)"
     R"("lines":[{"line_nr":1,"effective_date":"2026-06-01","description":"x","amount":"100.00",)"
     R"("debit_credit":"Debit"},)"
     R"({"line_nr":2,"effective_date":"2026-06-01","description":"x","amount":"100.00","debit_credit":"Credit"}]})"},
    {"POST", "/api/v1/transactions/reverse", R"({"id":{{txn}}})"},
    {"POST", "/api/v1/transactions/review", R"({"id":{{txn}},"status":"approved"})"},
    {"POST", "/api/v1/transactions/bulk", R"({"ids":[{{txn}}],"action":"approve"})"},
    {"POST", "/api/v1/transactions/quick-book",
     R"({"kind":"expense","amount_inc_vat":"12.10","vat_rate":21,"date":"2026-06-02"})"},
    {"POST", "/api/v1/transactions/:id/questions", R"({"body":"Waarvoor is dit?"})", {}, "{{txn}}"},
    {"POST", "/api/v1/transactions/:id/questions/resolve", "", {}, "{{txn}}"},
    {"POST", "/api/v1/transactions/:id/questions/reopen", "", {}, "{{txn}}"},
    {"POST", "/api/v1/periods/close", "", "year=2026&period=1"},
    {"PUT", "/api/v1/yearend/:year/checklist/:step_key", "", {}, "bank_imported"},
    {"POST", "/api/v1/currency/rates",
     R"({"from_currency":"USD","to_currency":"EUR","rate":"1.10","date":"2026-06-01"})"},
    {"POST", "/api/v1/currency/currencies", R"({"code":"CHF","name":"Zwitserse frank"})"},
    {"POST", "/api/v1/account-rules/suggestions", R"({"scope":"company","prefix":"4","section_label":"Kosten"})"},
    {"PUT", "/api/v1/account-rules/suggestions/:id", R"({"scope":"company","prefix":"4","section_label":"Kosten"})",
     {}, "{{suggestion}}"},
    {"POST", "/api/v1/account-rules/exclusions", R"({"scope":"company","match_type":"prefix","pattern":"4"})"},
    {"PUT", "/api/v1/account-rules/exclusions/:id", R"({"scope":"company","match_type":"prefix","pattern":"4"})", {},
     "{{exclusion}}"},
    {"POST", "/api/v1/account-rules/promote-to-global", R"({"kind":"suggestion","rule_ids":[{{suggestion}}]})"},
    {"POST", "/api/v1/account-rules/copy-from-company", R"({"rule_ids":[{{suggestion2}}]})"},
    // The administrator's password is the one the walk of taken keys gives him.
    {"POST", "/api/v1/auth/login", R"({"username":"beheerder","password":"Een-Lang-Wachtwoord-1"})"},
    {"PUT", "/api/v1/auth/change-own-password",
     R"({"current_password":"Een-Lang-Wachtwoord-1","new_password":"Een-Lang-Wachtwoord-1"})"},
    {"POST", "/api/v1/auth/totp/setup", R"({"password":"Een-Lang-Wachtwoord-1"})"},
    {"POST", "/api/v1/auth/totp/disable", R"({"password":"Een-Lang-Wachtwoord-1"})"},
    {"POST", "/api/v1/auth/users", R"({"username":"nieuw","password":"Een-Lang-Wachtwoord-1","display_name":"N"})"},
    {"PUT", "/api/v1/auth/users/update", R"({"id":"{{bookkeeper}}"})"},
    {"PUT", "/api/v1/auth/users/password", R"({"new_password":"Een-Lang-Wachtwoord-1"})"},
    {"POST", "/api/v1/auth/api-keys", R"({"name":"sleutel"})"},
    {"POST", "/api/v1/auth/invite-client", R"({"email":"klant@example.nl","display_name":"Klant"})"},
    {"POST", "/api/v1/groups/update", R"({"id":"grp_controller"})"},
    {"POST", "/api/v1/groups/set-permissions", R"({"permissions":["report.view"]})"},
    {"POST", "/api/v1/budgets", R"({"fiscal_year":2026,"month":6,"amount":"100.00"})"},
    {"POST", "/api/v1/budgets/bulk", R"({"fiscal_year":2026,"items":[{"month":6,"amount":"100.00"}]})"},
    {"DELETE", "/api/v1/budgets/delete", "", "fiscal_year=2026&month=6"},
    {"POST", "/api/v1/budgets/copy-from", R"({"source_year":2026,"target_year":2027})"},
    {"POST", "/api/v1/budgets/send-alerts", R"({"year":2026})"},
    {"POST", "/api/v1/anomalies/dismiss", R"({"anomaly_type":"amount_outlier"})"},
    {"POST", "/api/v1/vat/codes", R"({"id":"V99","description":"Nieuw","rate":"9"})"},
    {"PUT", "/api/v1/vat/codes/update", R"({"id":"V21","description":"Hoog","rate":"21"})"},
    {"POST", "/api/v1/vat/rates", R"({"rate":"9","valid_from":"2026-01-01"})"},
    {"POST", "/api/v1/vat/ob-mapping", R"({"rubriek":"1a"})"},
    {"POST", "/api/v1/vat/return-status", R"({"fiscal_year":2026,"period_type":"quarter","period_number":2})"},
    {"POST", "/api/v1/margin/goods", R"({"purchase_date":"2026-05-02","purchase_price":"100.00"})"},
    {"POST", "/api/v1/margin/goods/sell",
     R"({"good_id":"{{good}}","sale_date":"2026-06-08","sale_price":"600.00","payment_account":"1100"})"},
    {"POST", "/api/v1/margin/goods/write-off", R"({"good_id":"{{good2}}"})"},
    {"POST", "/api/v1/annual-report/sections", R"({"parent":"pl_expenses","label":"Huisvesting"})"},
    {"PUT", "/api/v1/annual-report/sections/update", R"({"id":{{section}}})"},
    {"POST", "/api/v1/annual-report/sections/reorder", R"({"items":[{"id":{{section}},"sort_order":1}]})"},
    {"POST", "/api/v1/annual-report/profit-shares", R"({"fiscal_year":2026,"share_pct":"50"})"},
    {"POST", "/api/v1/annual-report/capital-mutations/book-correction",
     R"({"fiscal_year":2026,"target_opening_balance":"500.00"})"},
    {"POST", "/api/v1/annual-report/capital-mutations/book-voorraadmutation",
     R"({"fiscal_year":2026,"mutation_amount":"500","period_number":6})"},
    {"PUT", "/api/v1/annual-report/stakeholders/update", R"({"id":"{{stakeholder}}"})"},
    {"POST", "/api/v1/annual-report/fixed-assets", R"({"purchase_date":"2026-01-01","purchase_price":"5000"})"},
    {"PUT", "/api/v1/annual-report/fixed-assets/update", R"({"id":"{{asset}}"})"},
    {"POST", "/api/v1/annual-report/apply-template", "", "legal_form=bv"},
    {"POST", "/api/v1/analysis/dimensions/update", R"({"id":"{{dim}}"})"},
    {"POST", "/api/v1/analysis/values", R"({"code":"B","name":"B"})"},
    {"POST", "/api/v1/analysis/values/update", R"({"id":"{{val}}"})"},
    {"POST", "/api/v1/analysis/lines/tag", R"({"line_nr":1})"},
    {"POST", "/api/v1/analysis/lines/tag-batch", R"({"tags":[{"line_nr":1}]})"},
    {"POST", "/api/v1/analysis/lines/untag", R"({"line_nr":1})"},
    {"POST", "/api/v1/custom-reports/update", R"({"id":"{{report}}"})"},
    {"POST", "/api/v1/custom-reports/run", R"({"id":"{{report}}"})"},
    {"POST", "/api/v1/mailbox/messages/:id/dismiss", "", {}, "{{message}}"},
    {"PUT", "/api/v1/mailbox/filters/:id", R"({"name":"Bonnen"})", {}, "{{filter}}"},
    {"POST", "/api/v1/approvals/rules/create",
     R"({"trigger":{"type":"amount_over","amount":"100","side":"debit"},"mode":"hard"})"},
    {"POST", "/api/v1/approvals/rules/update", R"({"id":"{{approval_rule}}"})"},
    {"POST", "/api/v1/approvals/decide", R"({"decision":"approve"})"},
    {"POST", "/api/v1/templates", R"({"id":"T-huur","lines":[{"debit_credit":"Debit"}]})"},
    {"POST", "/api/v1/templates/run-one", R"({"id":"T-huur"})"},
    {"POST", "/api/v1/bulk-edit/preview", R"({"filter":{"account_id":"4000"}})"},
    {"POST", "/api/v1/bulk-edit/apply", R"({"filter":{"account_id":"4000"}})"},
    {"POST", "/api/v1/imports/csv/relations", "", {}, {}, "relaties.csv\nid;naam\nK9;Klant Negen\n"},
    {"POST", "/api/v1/imports/csv/vat-codes", "", {}, {}, "btw.csv\ncode;omschrijving;percentage\nV9;Negen;9\n"},
    {"POST", "/api/v1/imports/csv/exchange-rates", "", {}, {}, "koersen.csv\ndatum;van;naar;koers\n2026-06-01;USD;EUR;0.92\n"},
    {"POST", "/api/v1/imports/csv/currencies", "", {}, {}, "valuta.csv\ncode;naam\nCHF;Zwitserse frank\n"},
    {"POST", "/api/v1/xaf/import", "", {}, {}, "audit.xaf\n{{audit_file}}"},
    {"POST", "/api/v1/xaf/peek", "", {}, {}, "audit.xaf\n{{audit_file}}"},
    {"POST", "/api/v1/client/transactions/:id/toggle-private", "", {}, "{{txn}}"},
    {"POST", "/api/v1/settings/backup/preview", R"({"filename":"{{backup}}"})"},
    {"POST", "/api/v1/settings/backup/restore-as-scenario", R"({"filename":"{{backup}}","source_company_id":"acme"})"},
    {"POST", "/api/v1/workbench/bulk-workflow", R"({"status":"intake"})"},
    {"POST", "/api/v1/workbench/bulk-jaarrekening", R"({"fiscal_year":2026})"},
};

inline std::string_view without_slash(std::string_view pattern) {
  if (pattern.size() > 1 && pattern.ends_with("/")) pattern.remove_suffix(1);
  return pattern;
}

inline const Needs* needs_of(std::string_view method, std::string_view pattern) {
  pattern = without_slash(pattern);
  for (const auto& needs : kNeeds) {
    if (needs.method == method && needs.pattern == pattern) return &needs;
  }
  return nullptr;
}

// One write of the route table with what the walk sends it.
struct WalkedRoute {
  std::string method;
  std::string pattern;
  const routes_doc::RouteRecords* row = nullptr;
  const Needs* needs = nullptr;
  Json given_body = Json::object();
  Json given_query = Json::object();
  std::vector<std::string> segments;
  // The reference places of the route: its path values, then those its records meet when filled.
  std::vector<std::string> places;
};

// The records the known references name, made once: a booking, a dimension with a value, a
// section, a partner, margin goods, a VAT code, a bank rule, a fixed asset, drafts of a payment
// integration, staged bank lines, account rules, a mailbox filter and message, a saved report,
// an approval rule (of an amount no walk reaches) and an audit file.
class WalkedRoutes : public BookingRoads {
 protected:
  void SetUp() override {
    ASSERT_EQ(book(admin, booking("2026-06-01", {{"4000", "100.00", "Debit"}, {"1100", "100.00", "Credit"}})).status,
              200);
    made["txn"] = std::to_string(last_booking());
    made["admin"] = admin_id;
    made["dim"] =
        created_id("/api/v1/analysis/dimensions", R"({"company_id":"acme","code":"KP","name":"Kostenplaats"})");
    made["val"] = created_id("/api/v1/analysis/values",
                             R"({"company_id":"acme","dimension_id":")" + made["dim"] + R"(","code":"A","name":"A"})");
    made["section"] = created_id("/api/v1/annual-report/sections",
                                 R"({"company_id":"acme","parent":"pl_expenses","label":"Kosten"})");
    made["stakeholder"] = add_stakeholder();
    made["good"] = add_margin_good();
    exec("INSERT INTO vat_codes (company_id, id, description, rate) VALUES ('acme', 'V21', 'Hoog', '21')");
    add_draft("ev-1", "4000");
    made["rule"] = created_id("/api/v1/bank/match-rules",
                              R"({"company_id":"acme","name":"Huur","description_pattern":"huur",)"
                              R"("target_account_id":"4000"})");
    made["asset"] = created_id("/api/v1/annual-report/fixed-assets",
                               R"({"company_id":"acme","description":"Bus","purchase_date":"2026-01-01",)"
                               R"("purchase_price":"5000"})");
    made["bookkeeper"] = bookkeeper_id;
    made["good2"] = add_margin_good();
    add_draft("ev-2", "4000");
    add_draft("ev-3", "4000");
    made["staging"] = staged_line("x");
    made["staging2"] = staged_line("y");
    made["suggestion"] = created_id("/api/v1/account-rules/suggestions",
                                    R"({"scope":"company","company_id":"acme","prefix":"4","section_label":"Kosten"})");
    made["suggestion2"] = created_id("/api/v1/account-rules/suggestions",
                                     R"({"scope":"company","company_id":"acme","prefix":"8","section_label":"Omzet"})");
    made["exclusion"] = created_id("/api/v1/account-rules/exclusions",
                                   R"({"scope":"company","company_id":"acme","match_type":"prefix","pattern":"9"})");
    made["filter"] = created_id("/api/v1/mailbox/filters", R"({"company_id":"acme","name":"Bonnen"})");
    exec("INSERT INTO mailbox_messages (company_id, imap_uid, received_at) VALUES ('acme', 1, '2026-06-01')");
    made["message"] = std::to_string(count("SELECT MAX(id) FROM mailbox_messages"));
    made["report"] = created_id("/api/v1/custom-reports/create",
                                R"({"company_id":"acme","name":"Per rekening","config":{"rows":{"type":"account"},)"
                                R"("columns":{"type":"total"}}})");
    made["approval_rule"] = created_id("/api/v1/approvals/rules/create",
                                       R"({"company_id":"acme","name":"Nooit","trigger":{"type":"amount_over",)"
                                       R"("amount":"1000000","side":"debit"},"approver_group_id":"grp_controller",)"
                                       R"("mode":"hard"})");
    made["audit_file"] = audit_file({{"1100", "Bank", "B"}, {"4000", "Kosten", "P"}}, "4000", "1100", "50.00");
    for (const auto& [name, value] : made) ASSERT_FALSE(value.empty()) << name;
    known = known_values();
  }

  // A bank line of 10.00 on 2 June, staged unbooked; its id.
  std::string staged_line(const std::string& description) {
    exec("INSERT INTO bank_staging_lines (company_id, statement_date, amount, debit_credit, description, dedup_hash) "
         "VALUES ('acme', '2026-06-02', '10.00', 'Debit', '" + description + "', 'walk-" + description + "')");
    return std::to_string(count("SELECT MAX(id) FROM bank_staging_lines"));
  }

  std::string created_id(const std::string& target, const std::string& body) {
    auto reply = admin.post(target + "?company_id=acme", body, {{"content-type", "application/json"}});
    EXPECT_TRUE(reply.status == 200 || reply.status == 201) << target << ": " << reply.status << " " << reply.body;
    const Json json = reply.json();
    if (const auto* text = json["id"].as_string()) return *text;
    if (const auto number = json["id"].as_int64()) return std::to_string(*number);
    return {};
  }

  // "{{name}}" in a text, replaced by the id made under that name.
  std::string with_made(std::string text) const {
    for (const auto& [name, value] : made) {
      const std::string mark = "{{" + name + "}}";
      for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark, at)) {
        text.replace(at, mark.size(), value);
      }
    }
    return text;
  }

  // The known values of the references, by field name.
  std::map<std::string, Json> known_values() {
    const auto text = [](const std::string& value) { return Json(value); };
    const auto number = [](const std::string& value) { return Json(std::stoll(value)); };
    std::map<std::string, Json> out;
    for (const char* field : {"account_id", "target_account_id", "counter_account_id", "expense_account_id",
                              "category_account_id", "new_account_id"}) {
      out[field] = text("4000");
    }
    for (const char* field : {"bank_account_id", "payment_account_id", "offset_account_id", "payment_account"}) {
      out[field] = text("1100");
    }
    for (const char* field : {"vat_account_id", "to_pay_account_id", "to_claim_account_id"}) out[field] = text("1300");
    out["account_ids"] = text("4000");
    out["capital_account_id"] = text("0500");
    out["current_account_id"] = text("0600");
    out["asset_account_id"] = text("00400");
    out["accumulated_depreciation_account_id"] = text("0600");
    out["voorraad_account_id"] = text("3000");
    out["kostprijs_account_id"] = text("7000");
    out["result_account_id"] = text("99997");
    for (const char* field : {"relation_id", "target_relation_id", "purchase_relation_id", "sale_relation_id",
                              "matched_relation_id"}) {
      out[field] = text("K1");
    }
    for (const char* field : {"journal_id", "sync_journal_id"}) out[field] = text("MEMO");
    for (const char* field : {"user_id", "lead_user_id", "owner_user_id"}) out[field] = text(made["admin"]);
    for (const char* field : {"group_id", "approver_group_id", "group_ids", "groups"}) {
      out[field] = text("grp_controller");
    }
    for (const char* field : {"source_company_id", "target_company_id", "company_ids", "companies"}) {
      out[field] = text("acme");
    }
    for (const char* field : {"transaction_id", "reverses_id"}) out[field] = number(made["txn"]);
    out["matched_invoice_id"] = text(made["txn"]);  // the booking of the invoice, by its number as text
    out["dimension_id"] = text(made["dim"]);
    for (const char* field : {"value_id", "parent_id"}) out[field] = text(made["val"]);
    out["section_id"] = number(made["section"]);
    out["stakeholder_id"] = text(made["stakeholder"]);
    out["good_id"] = text(made["good"]);
    for (const char* field : {"vat_code_id", "target_vat_code", "from_vat_code_id", "to_vat_code_id"}) {
      out[field] = text("V21");
    }
    out["rubriek"] = text("1a");
    out["template_id"] = text("zzp-dienst");
    out["selected_account_ids"] = text("10000");  // an account of that template
    return out;
  }

  // A write of the route table with its needs and its reference places.
  WalkedRoute walked(const http::Router::Listed& route) {
    WalkedRoute out;
    out.method = std::string(http::method_name(route.method));
    out.pattern = route.pattern;
    out.row = routes_doc::records_of(out.method, route.pattern);
    EXPECT_NE(out.row, nullptr) << route.pattern;
    out.needs = needs_of(out.method, route.pattern);
    if (out.needs != nullptr && !out.needs->body.empty()) {
      auto parsed = Json::parse(with_made(std::string(out.needs->body)), 1 << 16);
      EXPECT_TRUE(parsed.has_value()) << route.pattern << ": " << parsed.error();
      if (parsed) out.given_body = std::move(*parsed);
    }
    if (out.needs != nullptr) {
      const std::string query = with_made(std::string(out.needs->query));
      for (std::size_t start = 0; start < query.size();) {
        auto end = query.find('&', start);
        if (end == std::string::npos) end = query.size();
        const std::string pair = query.substr(start, end - start);
        const auto eq = pair.find('=');
        const std::string value = pair.substr(eq + 1);
        const bool digits = !value.empty() && value.find_first_not_of("0123456789") == std::string::npos;
        out.given_query.set(pair.substr(0, eq), digits ? Json(std::stoll(value)) : Json(value));
        start = end + 1;
      }
    }
    for (std::size_t start = 0; start <= route.pattern.size();) {
      auto end = route.pattern.find('/', start);
      if (end == std::string::npos) end = route.pattern.size();
      out.segments.push_back(route.pattern.substr(start, end - start));
      if (out.segments.back().starts_with(":") && names_a_record(out.segments.back())) {
        out.places.push_back("path " + out.segments.back());
      }
      start = end + 1;
    }
    if (out.row != nullptr) {
      const Filler probe{"", &known, &out.places};
      if (out.row->query != nullptr) fill_record(*out.row->query, out.given_query, "query", probe);
      if (out.row->form == routes_doc::BodyForm::Json) fill_record(*out.row->body, out.given_body, "body", probe);
    }
    return out;
  }

  // The request of a walked route with the field at `unknown` naming nothing (none when empty). A
  // path value is the record the route's needs name, unless it is the one sent unknown or the
  // needs name none: then it names nothing, a number where `integer_path` says so, else text.
  testing_support::HttpRequest request(const WalkedRoute& route, const std::string& unknown, bool integer_path) {
    std::vector<std::string> ignored;
    const Filler filler{unknown, &known, &ignored};
    std::string target;
    for (std::size_t i = 0; i < route.segments.size(); ++i) {
      std::string segment = route.segments[i];
      if (segment == ":year") segment = "2026";
      else if (segment.starts_with(":") && route.needs != nullptr && !route.needs->path_id.empty() &&
               unknown != "path " + segment) {
        segment = with_made(std::string(route.needs->path_id));
      } else if (segment.starts_with(":")) {
        segment = integer_path ? std::to_string(kUnknownNumber) : kUnknownText;
      }
      target += (i == 0 ? "" : "/") + segment;
    }
    target += "?company_id=acme";
    if (route.row->query != nullptr) {
      const Json query = fill_record(*route.row->query, route.given_query, "query", filler);
      for (const auto& [field, value] : *query.as_object()) {
        if (field == "company_id") continue;
        target += "&" + field + "=" + (value.as_string() ? *value.as_string() : value.dump());
      }
    }
    testing_support::HttpRequest request{route.method, target, {}, ""};
    if (route.row->form == routes_doc::BodyForm::Json) {
      request.headers.emplace_back("content-type", "application/json");
      request.body = fill_record(*route.row->body, route.given_body, "body", filler).dump();
    } else if (route.row->form == routes_doc::BodyForm::Upload) {
      // An upload route's references come with its query: the form holds the file its needs
      // name, else one small receipt.
      std::string file = "bon.pdf\n%PDF-1.4\n%%EOF\n";
      if (route.needs != nullptr && !route.needs->upload.empty()) file = with_made(std::string(route.needs->upload));
      const auto end_of_name = file.find('\n');
      request.headers.emplace_back("content-type", "multipart/form-data; boundary=WalkBoundary");
      request.body = "--WalkBoundary\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" +
                     file.substr(0, end_of_name) + "\"\r\nContent-Type: application/octet-stream\r\n\r\n" +
                     file.substr(end_of_name + 1) + "\r\n--WalkBoundary--\r\n";
    }
    return request;
  }

  std::map<std::string, std::string> made;
  std::map<std::string, Json> known;
};

}  // namespace roads_test
