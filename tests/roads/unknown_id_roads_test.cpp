// Every write of the route table sent an id that names nothing: the id fields come from the
// route's pattern and from the query and body records its handler decodes (the rows of the route
// reference), so a new route or a new id field is walked without being named here. Each id field
// is sent unknown in turn, beside known values for the other ids, in a body the route otherwise
// accepts; the write must answer 404 and leave the database as it was.
#include <map>
#include <set>

#include "fixture.hpp"
#include "routes_doc/reference.hpp"

namespace roads_test {
namespace {

using routes_doc::FieldDoc;
using routes_doc::RecordDoc;

constexpr const char* kUnknownText = "nope-404";
constexpr std::int64_t kUnknownNumber = 987654;

// The fields that name a record: `id`, `…_id`, `…_ids`, and the lists of groups and companies a
// user is given. Not among them: the request's own company (the frame refuses an unknown one with
// 403), a pending login's session (a credential, refused 401), and the identifiers other systems
// give (an OAuth client at its provider, a bank at the PSD2 service).
bool names_a_record(std::string_view field, std::string_view type) {
  if (field == "company_id" || field == "session_id" || field == "client_id" || field == "bank_id") return false;
  if ((field == "groups" || field == "companies") && type == "list of text") return true;
  return field == "id" || field == "ids" || field.ends_with("_id") || field.ends_with("_ids");
}

// A path value that names a record: every parameter but the year.
bool names_a_record(std::string_view segment) { return segment.size() > 1 && segment != ":year"; }

std::string plain_type(const FieldDoc& field) {
  std::string type = field.type([](const RecordDoc& record) { return "@" + record.name; });
  for (std::string_view tail : {" or null (absent leaves the value, null clears it)", " or null"}) {
    if (type.ends_with(tail)) type.resize(type.size() - tail.size());
  }
  if (const auto comma = type.find(", at most"); comma != std::string::npos) type.resize(comma);
  return type;
}

// One request of the walk: which id field is unknown (by its place, "body.lines[].account_id"),
// and the known values of the others.
struct Filler {
  std::string unknown;                       // the place of the field sent unknown
  const std::map<std::string, Json>* known;  // known values by field name
  std::vector<std::string>* places;          // every id place met, for the list of cases
};

Json fill_record(const RecordDoc& record, const Json& given, const std::string& place, const Filler& filler);

// A value of a field's kind: the given one, else an id (unknown or known), else a plain value.
Json fill_value(const std::string& type, const std::vector<const RecordDoc*>& records, const Json* given, bool id,
                const std::string& name, const std::string& place, const Filler& filler) {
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

// A record with its required fields, the given ones and its id fields.
Json fill_record(const RecordDoc& record, const Json& given, const std::string& place, const Filler& filler) {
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
std::string whole_database(storage::Pool& pool) {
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

// The records the known ids name, made once: a booking, a dimension with a value, a section, a
// partner, a margin good, a VAT code and a draft of a payment integration.
class UnknownIds : public BookingRoads {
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
    for (const auto& [name, value] : made) ASSERT_FALSE(value.empty()) << name;
  }

  std::string created_id(const std::string& target, const std::string& body) {
    auto reply = admin.post(target + "?company_id=acme", body, {{"content-type", "application/json"}});
    EXPECT_EQ(reply.status, 200) << target << ": " << reply.body;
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

  std::map<std::string, std::string> made;
};

// What a route needs besides its ids for its other checks to pass: fields of its body (JSON, with
// "{{name}}" for a record made above, and the route's own record where an id of another field is
// sent unknown), and query fields.
struct Needs {
  std::string_view method;
  std::string_view pattern;
  std::string_view body;
  std::string_view query = {};
  std::string_view path_id = {};  // the record of the path's :id, where another id is sent unknown
};

const Needs kNeeds[] = {
    {"POST", "/api/v1/bank/match-rules", R"({"description_pattern":"huur"})"},
    {"PUT", "/api/v1/bank/match-rules/:id", R"({"description_pattern":"huur"})", {}, "{{rule}}"},
    {"POST", "/api/v1/bank/book",
     R"({"fiscal_year":2026,"entries":[{"date":"2026-06-02","amount":"10.00","credit_debit":"Debit",)"
     R"("description":"x"}]})"},
    {"POST", "/api/v1/integrations/drafts/confirm", "{}", "id=ev-1"},
    {"POST", "/api/v1/integrations", R"({"provider":"mollie","credentials":{"api_key":"test_x"}})"},
    {"POST", "/api/v1/integrations/update", "{}", "id=int-1"},
    {"PUT", "/api/v1/companies/:id/workflow", R"({"status":"intake"})"},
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
    {"POST", "/api/v1/transactions/review", R"({"status":"approved"})"},
    {"POST", "/api/v1/transactions/quick-book",
     R"({"kind":"expense","amount_inc_vat":"12.10","vat_rate":21,"date":"2026-06-02"})"},
    {"POST", "/api/v1/account-rules/suggestions", R"({"scope":"company","prefix":"4","section_label":"Kosten"})"},
    {"PUT", "/api/v1/account-rules/suggestions/:id", R"({"scope":"company","prefix":"4","section_label":"Kosten"})"},
    {"POST", "/api/v1/account-rules/exclusions", R"({"scope":"company","match_type":"prefix","pattern":"4"})"},
    {"PUT", "/api/v1/account-rules/exclusions/:id", R"({"scope":"company","match_type":"prefix","pattern":"4"})"},
    {"POST", "/api/v1/account-rules/promote-to-global", R"({"kind":"suggestion"})"},
    {"POST", "/api/v1/auth/users", R"({"username":"nieuw","password":"Een-Lang-Wachtwoord-1","display_name":"N"})"},
    {"PUT", "/api/v1/auth/users/password", R"({"new_password":"Een-Lang-Wachtwoord-1"})"},
    {"POST", "/api/v1/auth/api-keys", R"({"name":"sleutel"})"},
    {"POST", "/api/v1/auth/invite-client", R"({"email":"klant@example.nl","display_name":"Klant"})"},
    {"POST", "/api/v1/budgets", R"({"fiscal_year":2026,"month":6,"amount":"100.00"})"},
    {"POST", "/api/v1/budgets/bulk", R"({"fiscal_year":2026,"items":[{"month":6,"amount":"100.00"}]})"},
    {"DELETE", "/api/v1/budgets/delete", "", "fiscal_year=2026&month=6"},
    {"POST", "/api/v1/anomalies/dismiss", R"({"anomaly_type":"amount_outlier"})"},
    {"POST", "/api/v1/vat/codes", R"({"id":"V99","description":"Nieuw","rate":"9"})"},
    {"PUT", "/api/v1/vat/codes/update", R"({"id":"V21","description":"Hoog","rate":"21"})"},
    {"POST", "/api/v1/vat/ob-mapping", R"({"rubriek":"1a"})"},
    {"POST", "/api/v1/margin/goods", R"({"purchase_date":"2026-05-02","purchase_price":"100.00"})"},
    {"POST", "/api/v1/margin/goods/sell",
     R"({"good_id":"{{good}}","sale_date":"2026-06-08","sale_price":"600.00","payment_account":"1100"})"},
    {"POST", "/api/v1/annual-report/profit-shares", R"({"fiscal_year":2026,"share_pct":"50"})"},
    {"POST", "/api/v1/annual-report/capital-mutations/book-correction",
     R"({"fiscal_year":2026,"target_opening_balance":"500.00"})"},
    {"POST", "/api/v1/annual-report/capital-mutations/book-voorraadmutation",
     R"({"fiscal_year":2026,"mutation_amount":"500","period_number":6})"},
    {"PUT", "/api/v1/annual-report/stakeholders/update", R"({"id":"{{stakeholder}}"})"},
    {"POST", "/api/v1/annual-report/fixed-assets", R"({"purchase_date":"2026-01-01","purchase_price":"5000"})"},
    {"PUT", "/api/v1/annual-report/fixed-assets/update", R"({"id":"{{asset}}"})"},
    {"POST", "/api/v1/analysis/values", R"({"code":"B","name":"B"})"},
    {"POST", "/api/v1/analysis/values/update", R"({"id":"{{val}}"})"},
    {"POST", "/api/v1/analysis/lines/tag", R"({"line_nr":1})"},
    {"POST", "/api/v1/analysis/lines/tag-batch", R"({"tags":[{"line_nr":1}]})"},
    {"POST", "/api/v1/analysis/lines/untag", R"({"line_nr":1})"},
    {"POST", "/api/v1/approvals/rules/create",
     R"({"trigger":{"type":"amount_over","amount":"100","side":"debit"},"mode":"hard"})"},
    {"POST", "/api/v1/approvals/decide", R"({"decision":"approve"})"},
    {"POST", "/api/v1/templates", R"({"id":"T-huur","lines":[{"debit_credit":"Debit"}]})"},
    {"POST", "/api/v1/bulk-edit/preview", R"({"filter":{"account_id":"4000"}})"},
    {"POST", "/api/v1/bulk-edit/apply", R"({"filter":{"account_id":"4000"}})"},
    {"POST", "/api/v1/workbench/bulk-workflow", R"({"status":"intake"})"},
    {"POST", "/api/v1/workbench/bulk-jaarrekening", R"({"fiscal_year":2026})"},
};

// The id fields that may name nothing, and why.
struct Exempt {
  std::string_view method;
  std::string_view pattern;
  std::string_view place;
  std::string_view why;
};

const Exempt kExempt[] = {
    {"POST", "/api/v1/companies", "body.id", "creates the company under the id the client chooses"},
    {"POST", "/api/v1/journals", "body.id", "creates the journal under the id the client chooses"},
    {"POST", "/api/v1/ledger", "body.id", "creates the account under the id the client chooses"},
    {"POST", "/api/v1/relations", "body.id", "creates the relation under the id the client chooses"},
    {"POST", "/api/v1/vat/codes", "body.id", "creates the VAT code under the id the client chooses"},
    {"POST", "/api/v1/bank/profiles", "body.id", "saves the installation's CSV profile under the client's id"},
    {"POST", "/api/v1/oauth/providers", "body.id", "saves the sign-in provider under the client's id"},
    {"POST", "/api/v1/templates", "body.id", "saves the template under the client's id, or a new one"},
    {"POST", "/api/v1/account-rules/suggestions", "body.id", "a new rule's id is the server's: the body's is not read"},
    {"POST", "/api/v1/account-rules/exclusions", "body.id", "a new rule's id is the server's: the body's is not read"},
    {"POST", "/api/v1/vat/rates", "body.id", "a new rate period's id is the server's: the body's is not read"},
    {"POST", "/api/v1/annual-report/profit-shares", "body.id",
     "a share is kept by partner and year: the body's id is not read"},
    {"POST", "/api/v1/journals/book", "body.id", "a new booking's number is the server's: the body's is not read"},
    {"PUT", "/api/v1/yearend/:year/checklist/:step_key", "path :step_key",
     "a step of the fixed checklist, not a stored record: an unknown one is refused 400 error.invalid_step_key"},
    {"POST", "/api/v1/custom-reports/create", "body.owner_user_id",
     "may name the caller only: any other user, known or not, is refused 400 error.permission_denied"},
    {"POST", "/api/v1/settings/backup/restore-as-scenario", "body.source_company_id",
     "names a company inside the backup file, not one of this database"},
    {"POST", "/api/v1/bulk-edit/preview", "body.filter.*", "a filter: an id that names nothing selects no line"},
    {"POST", "/api/v1/bulk-edit/apply", "body.filter.*", "a filter: an id that names nothing selects no line"},
    {"PUT", "/api/v1/transactions/update", "body.reverses_id",
     "the reversal link stays as stored: the body's is not read"},
    {"POST", "/api/v1/bulk-edit/preview", "body.action.new_account_id",
     "a preview writes nothing: a move to an account the chart lacks previews with its warning"},
    // Refused with a message key of their own, before anything is written.
    {"POST", "/api/v1/bulk-edit/apply", "body.action.new_account_id", "400 error.bulk_edit.target_account_missing"},
    {"POST", "/api/v1/approvals/rules/create", "body.approver_group_id", "400 error.approval.group_unknown"},
    {"POST", "/api/v1/approvals/rules/update", "body.approver_group_id", "400 error.approval.group_unknown"},
    {"POST", "/api/v1/account-rules/copy-from-company", "body.target_company_id",
     "the company written is admitted first: one that does not exist holds none of the caller's keys (400 "
     "error.permission_denied)"},
    // The batches answer for each item: one whose id names nothing is reported failed, and
    // nothing of it is stored.
    {"POST", "/api/v1/transactions/bulk", "*", "a batch that reports each item"},
    {"POST", "/api/v1/journals/book-batch", "*", "a batch that reports each item"},
    {"POST", "/api/v1/journals/import-entries", "*", "a batch that reports each item"},
    {"POST", "/api/v1/workbench/bulk-workflow", "*", "a batch that reports each company"},
    {"POST", "/api/v1/workbench/bulk-jaarrekening", "*", "a batch that reports each company in its summary"},
};

const Needs* needs_of(std::string_view method, std::string_view pattern) {
  if (pattern.size() > 1 && pattern.ends_with("/")) pattern.remove_suffix(1);
  for (const auto& needs : kNeeds) {
    if (needs.method == method && needs.pattern == pattern) return &needs;
  }
  return nullptr;
}

const Exempt* exempt_of(std::string_view method, std::string_view pattern, std::string_view place) {
  if (pattern.size() > 1 && pattern.ends_with("/")) pattern.remove_suffix(1);
  for (const auto& exempt : kExempt) {
    if (exempt.method != method || exempt.pattern != pattern) continue;
    const bool whole =
        exempt.place.ends_with("*") && place.starts_with(exempt.place.substr(0, exempt.place.size() - 1));
    if (exempt.place == place || whole) return &exempt;
  }
  return nullptr;
}

TEST_F(UnknownIds, NoWriteAnswersSuccessForAnIdThatNamesNothing) {
  // The known values of the ids beside the one sent unknown, by field name.
  const auto text = [](const std::string& value) { return Json(value); };
  const auto number = [](const std::string& value) { return Json(std::stoll(value)); };
  std::map<std::string, Json> known;
  for (const char* field : {"account_id", "target_account_id", "counter_account_id", "expense_account_id",
                            "category_account_id", "new_account_id"}) {
    known[field] = text("4000");
  }
  for (const char* field : {"bank_account_id", "payment_account_id", "offset_account_id"}) known[field] = text("1100");
  for (const char* field : {"vat_account_id", "to_pay_account_id", "to_claim_account_id"}) known[field] = text("1300");
  known["account_ids"] = text("4000");
  known["capital_account_id"] = text("0500");
  known["current_account_id"] = text("0600");
  known["asset_account_id"] = text("00400");
  known["accumulated_depreciation_account_id"] = text("0600");
  known["voorraad_account_id"] = text("3000");
  known["kostprijs_account_id"] = text("7000");
  known["result_account_id"] = text("99997");
  for (const char* field : {"relation_id", "target_relation_id", "purchase_relation_id", "sale_relation_id",
                            "matched_relation_id"}) {
    known[field] = text("K1");
  }
  for (const char* field : {"journal_id", "sync_journal_id"}) known[field] = text("MEMO");
  for (const char* field : {"user_id", "lead_user_id", "owner_user_id"}) known[field] = text(made["admin"]);
  for (const char* field : {"group_id", "approver_group_id", "group_ids", "groups"}) {
    known[field] = text("grp_controller");
  }
  for (const char* field : {"source_company_id", "target_company_id", "company_ids", "companies"}) {
    known[field] = text("acme");
  }
  for (const char* field : {"transaction_id", "reverses_id"}) known[field] = number(made["txn"]);
  known["dimension_id"] = text(made["dim"]);
  for (const char* field : {"value_id", "parent_id"}) known[field] = text(made["val"]);
  known["section_id"] = number(made["section"]);
  known["stakeholder_id"] = text(made["stakeholder"]);
  known["good_id"] = text(made["good"]);
  known["vat_code_id"] = text("V21");
  known["template_id"] = text("zzp-dienst");
  known["selected_account_ids"] = text("10000");  // an account of that template

  int cases = 0;
  std::vector<std::string> answered;
  std::set<const void*> used;
  for (const auto& route : routes_doc::live_routes().list()) {
    const std::string_view method = http::method_name(route.method);
    if (method == "GET" || method == "HEAD") continue;
    const auto* row = routes_doc::records_of(method, route.pattern);
    ASSERT_NE(row, nullptr) << route.pattern;
    const Needs* needs = needs_of(method, route.pattern);
    if (needs != nullptr) used.insert(needs);
    Json given_body = Json::object();
    if (needs != nullptr && !needs->body.empty()) {
      auto parsed = Json::parse(with_made(std::string(needs->body)), 1 << 16);
      ASSERT_TRUE(parsed.has_value()) << route.pattern << ": " << parsed.error();
      given_body = std::move(*parsed);
    }
    Json given_query = Json::object();
    if (needs != nullptr) {
      const std::string query(needs->query);
      for (std::size_t start = 0; start < query.size();) {
        auto end = query.find('&', start);
        if (end == std::string::npos) end = query.size();
        const std::string pair = query.substr(start, end - start);
        const auto eq = pair.find('=');
        const std::string value = pair.substr(eq + 1);
        const bool digits = !value.empty() && value.find_first_not_of("0123456789") == std::string::npos;
        given_query.set(pair.substr(0, eq), digits ? Json(std::stoll(value)) : Json(value));
        start = end + 1;
      }
    }

    // The id places of the route: its path values, then those its records meet when filled.
    std::vector<std::string> places;
    std::vector<std::string> segments;
    for (std::size_t start = 0; start <= route.pattern.size();) {
      auto end = route.pattern.find('/', start);
      if (end == std::string::npos) end = route.pattern.size();
      segments.push_back(route.pattern.substr(start, end - start));
      if (segments.back().starts_with(":") && names_a_record(segments.back())) {
        places.push_back("path " + segments.back());
      }
      start = end + 1;
    }
    {
      const Filler probe{"", &known, &places};
      if (row->query != nullptr) fill_record(*row->query, given_query, "query", probe);
      if (row->form == routes_doc::BodyForm::Json) fill_record(*row->body, given_body, "body", probe);
    }
    std::set<std::string> seen;
    for (const auto& unknown : places) {
      if (!seen.insert(unknown).second) continue;
      const std::string name = std::string(method) + " " + route.pattern + " (" + unknown + " unknown)";
      if (const Exempt* exempt = exempt_of(method, route.pattern, unknown)) {
        used.insert(exempt);
        continue;
      }
      std::vector<std::string> ignored;
      const Filler filler{unknown, &known, &ignored};
      // A path value is text unless the route reads a number there.
      for (bool integer_path : {false, true}) {
        std::string target;
        for (std::size_t i = 0; i < segments.size(); ++i) {
          std::string segment = segments[i];
          if (segment == ":year") segment = "2026";
          else if (segment.starts_with(":") && needs != nullptr && !needs->path_id.empty() &&
                   unknown != "path " + segment) {
            segment = with_made(std::string(needs->path_id));
          } else if (segment.starts_with(":")) {
            segment = integer_path ? std::to_string(kUnknownNumber) : kUnknownText;
          }
          target += (i == 0 ? "" : "/") + segment;
        }
        target += "?company_id=acme";
        if (row->query != nullptr) {
          const Json query = fill_record(*row->query, given_query, "query", filler);
          for (const auto& [field, value] : *query.as_object()) {
            if (field == "company_id") continue;
            target += "&" + field + "=" + (value.as_string() ? *value.as_string() : value.dump());
          }
        }
        testing_support::HttpRequest request{std::string(method), target, {}, ""};
        if (row->form == routes_doc::BodyForm::Json) {
          request.headers.emplace_back("content-type", "application/json");
          request.body = fill_record(*row->body, given_body, "body", filler).dump();
        } else if (row->form == routes_doc::BodyForm::Upload) {
          // An upload route's ids come with its query: the form holds one small receipt.
          request.headers.emplace_back("content-type", "multipart/form-data; boundary=WalkBoundary");
          request.body = "--WalkBoundary\r\nContent-Disposition: form-data; name=\"file\"; filename=\"bon.pdf\"\r\n"
                         "Content-Type: application/pdf\r\n\r\n%PDF-1.4\n%%EOF\n\r\n--WalkBoundary--\r\n";
        }
        const std::string before = whole_database(server.pool());
        const auto reply = admin.send(request);
        server.flush_audit();
        if (!integer_path && reply.status == 400 && reply.body.starts_with("Invalid URL: Cannot parse")) continue;
        ++cases;
        const bool unchanged = whole_database(server.pool()) == before;
        // The refusal names the id sent, not some other record the request happened to miss.
        const Json refusal = reply.status == 404 ? reply.json() : Json();
        const std::string* refused_id = refusal["error_params"]["id"].as_string();
        const bool names_it = refusal["error_key"] == Json("error.not_found") && refused_id != nullptr &&
                              (refused_id->find(kUnknownText) != std::string::npos ||
                               refused_id->find(std::to_string(kUnknownNumber)) != std::string::npos);
        if (!names_it || !unchanged) {
          answered.push_back(name + ": " + std::to_string(reply.status) + (unchanged ? " " : " (stored) ") +
                             reply.body.substr(0, 200) + "\n    " + request.method + " " + request.target + " " +
                             request.body.substr(0, 400));
        }
        break;
      }
    }
  }
  std::string list;
  for (const auto& line : answered) list += "  " + line + "\n";
  EXPECT_TRUE(answered.empty()) << answered.size() << " of " << cases
                                << " writes did not answer 404 naming the unknown id:\n" << list;
  // The walk reaches the writes of every area; a table row that names no route or place is stale.
  EXPECT_GE(cases, 150);
  for (const auto& needs : kNeeds) EXPECT_TRUE(used.contains(&needs)) << "unused row: " << needs.pattern;
  for (const auto& exempt : kExempt) {
    EXPECT_TRUE(used.contains(&exempt)) << "unused exemption: " << exempt.pattern << " " << exempt.place;
  }
}

}  // namespace
}  // namespace roads_test
