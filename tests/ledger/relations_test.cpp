// Relations over the real server: create, read, update (replacing the bank accounts) and delete,
// the list, and the refusals and approvals around the changes.
#include <gtest/gtest.h>

#include "fixture.hpp"

namespace ledger_test {
namespace {

// Sends relations through the routes as JSON, then checks both the replies and the rows behind
// them, since a reply alone would not show leftover bank accounts or a half-made relation. One
// full relation, kJansen, serves as request body, expected reply and expected approval payload, so
// its members must stay in the order the server writes them. The relation function builds the
// shorter bodies. Each test starts from its own server and database, which lets the counts run
// over whole tables and lets a test drop one.
constexpr const char* kRelations = "/api/v1/relations?company_id=acme";
constexpr const char* kUpdate = "/api/v1/relations/update?company_id=acme";

// Every member, in the order the replies write them.
const std::string kJansen =
    R"({"company_id":"acme","id":"R1","name":"Jansen BV","contact":"Piet","telephone":"010-1234567",)"
    R"("fax":null,"email":"info@jansen.example","website":null,"commerce_nr":"12345678",)"
    R"("tax_registration_country":"NL","tax_ident":"NL001234567B01",)"
    R"("street_address":{"street":"Dorpsstraat 1","city":"Ons Dorp","postal_code":"1234 AB","country":"NL"},)"
    R"("postal_address":{"street":"Postbus 12","city":"Ons Dorp","postal_code":"1230 AA","country":"NL"},)"
    R"("bank_accounts":[{"account_nr":"NL02ABNA0123456789","bank_id":"ABNANL2A"},)"
    R"({"account_nr":"NL91RABO0417164300","bank_id":null}]})";

std::string relation(const std::string& id, const std::string& name, const std::string& bank_accounts = "[]",
                     const std::string& company = "acme") {
  // The values are pasted in unescaped, so a quote or backslash in them would break the JSON;
  // bank_accounts is itself JSON text. The address uses the positional form: street, city, postal
  // code, country.
  return R"({"company_id":")" + company + R"(","id":")" + id + R"(","name":")" + name +
         R"(","tax_registration_country":"NL","street_address":["Kade 2","Delft","2611 AA","NL"],"bank_accounts":)" +
         bank_accounts + "}";
}

class Relations : public LedgerApi {};

TEST_F(Relations, CreateReadUpdateDelete) {
  auto created = post(kRelations, kJansen, anna_);
  EXPECT_EQ(created.body, R"({"status":"created","id":"R1"})");
  // The reply must equal the request byte for byte, which works because kJansen also spells out
  // its null members.
  EXPECT_EQ(get("/api/v1/relations/get?id=R1&company_id=acme", anna_).body, kJansen);
  // The positional form: all fourteen values in order, the optional ones as null.
  EXPECT_EQ(post(kRelations,
                 R"(["acme","R2","Smit",null,null,null,null,null,null,"BE",null,["a","b","c","BE"],null,[]])", anna_)
                .body,
            R"({"status":"created","id":"R2"})");
  // "BE" stands in the body twice, as tenth value and as the last part of the address; both
  // columns are checked so that a shift by one place shows up.
  EXPECT_EQ(count("SELECT COUNT(*) FROM relations WHERE id = 'R2' AND tax_registration_country = 'BE' AND "
                  "street_address_country = 'BE' AND postal_address_street IS NULL"),
            1);
  // With R2 gone, the counts over whole tables further down speak of R1 alone.
  EXPECT_EQ(del("/api/v1/relations/delete?id=R2&company_id=acme", anna_).status, 200);

  // The update replaces every field and the whole list of bank accounts.
  EXPECT_EQ(put(kUpdate, relation("R1", "Jansen & Zn", R"([["NL20INGB0001234567",null]])"), anna_).body,
            R"({"status":"updated"})");
  // The update body did not mention contact, telephone and the like, and they are now null: a
  // member left out clears the old value and does not keep it. The second bank account of kJansen
  // is gone too.
  EXPECT_EQ(get("/api/v1/relations/get?id=R1&company_id=acme", anna_).body,
            R"({"company_id":"acme","id":"R1","name":"Jansen & Zn","contact":null,"telephone":null,"fax":null,)"
            R"("email":null,"website":null,"commerce_nr":null,"tax_registration_country":"NL","tax_ident":null,)"
            R"("street_address":{"street":"Kade 2","city":"Delft","postal_code":"2611 AA","country":"NL"},)"
            R"("postal_address":null,"bank_accounts":[{"account_nr":"NL20INGB0001234567","bank_id":null}]})");
  EXPECT_EQ(put(kUpdate, relation("R1", "Jansen & Zn"), anna_).status, 200);
  EXPECT_EQ(count("SELECT COUNT(*) FROM relation_bank_accounts"), 0);

  // Gives R1 a bank account again, this time as an object without bank_id, so that the delete has
  // a dependent row to take along.
  put(kUpdate, relation("R1", "Jansen & Zn", R"([{"account_nr":"NL20INGB0001234567"}])"), anna_);
  EXPECT_EQ(del("/api/v1/relations/delete?id=R1&company_id=acme", anna_).body, R"({"status":"deleted"})");
  EXPECT_EQ(get("/api/v1/relations/get?id=R1&company_id=acme", anna_).status, 404);
  EXPECT_EQ(count("SELECT COUNT(*) FROM relations"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM relation_bank_accounts"), 0);
}

TEST_F(Relations, RefusedChangesLeaveTheRelationAsItWas) {
  ASSERT_EQ(post(kRelations, kJansen, anna_).status, 200);
  add_booking("acme", 1, "2025-01-10", 2025, 1, true);
  // The last argument is pasted into the SQL, so the id brings its own quotes. These two lines are
  // the "2 transaction lines" that keep R1 from being deleted.
  add_line("acme", 1, 1, "1300", "10.00", "Debit", "NULL", "'R1'");
  add_line("acme", 1, 2, "8000", "10.00", "Credit", "NULL", "'R1'");

  struct Case {
    const char* what;
    // Holds the request back until the loop calls it; the cases then run in table order against
    // the same database.
    std::function<HttpResponse()> call;
    int status;
    std::string body_start;
  };
  // The order of the checks matters here: with both blank, the name is reported before the id. The
  // blank id is an em space, so more than ASCII blanks count as empty. An unknown id gives 404
  // even when the update brings a bank account, which would otherwise be a row without a relation.
  const std::vector<Case> cases = {
      {"duplicate id", [&] { return post(kRelations, relation("R1", "Ander"), anna_); }, 409,
       R"({"error":"Relation 'R1' already exists","error_key":"error.already_exists",)"
       R"("error_params":{"entity":"Relation","id":"R1"}})"},
      {"blank name before blank id", [&] { return post(kRelations, relation(" ", "  "), anna_); }, 400,
       R"({"error":"Relation name cannot be empty","error_key":"error.validation","error_params":{}})"},
      {"blank id", [&] { return post(kRelations, relation("\u2003", "Naam"), anna_); }, 400,
       R"({"error":"Relation ID cannot be empty",)"},
      {"update of an unknown id", [&] { return put(kUpdate, relation("R9", "Nieuw"), anna_); }, 404,
       R"({"error":"Relation 'R9' not found",)"},
      {"update of an unknown id with a bank account",
       [&] { return put(kUpdate, relation("R9", "Nieuw", R"([["NL20INGB0001234567",null]])"), anna_); }, 404,
       R"({"error":"Relation 'R9' not found",)"},
      {"delete of a used relation", [&] { return del("/api/v1/relations/delete?id=R1&company_id=acme", anna_); }, 400,
       R"({"error":"Cannot delete relation 'R1': 2 transaction lines reference it","error_key":"error.validation",)"},
      {"delete without id", [&] { return del("/api/v1/relations/delete?company_id=acme", anna_); }, 404,
       R"({"error":"Relation '' not found",)"},
      {"body without bank_accounts",
       [&] {
         return post(kRelations, R"({"company_id":"acme","id":"R2","name":"X","tax_registration_country":"NL",)"
                                 R"("street_address":["a","b","c","d"]})",
                     anna_);
       },
       422, "Failed to deserialize the JSON body into the target type: missing field `bank_accounts`"},
      {"address of three strings",
       [&] {
         return post(kRelations,
                     R"({"company_id":"acme","id":"R2","name":"X","tax_registration_country":"NL",)"
                     R"("street_address":["a","b","c"],"bank_accounts":[]})",
                     anna_);
       },
       422, "Failed to deserialize the JSON body into the target type: "},
      {"a bank account number twice", [&] {
         // The two entries differ in bank_id, yet the number alone makes them duplicates. The
         // clash appears in the list, after the relation itself was acceptable, so the counts
         // below also show that no R2 stays behind.
         return post(kRelations, relation("R2", "Dubbel", R"([["NL20INGB0001234567",null],["NL20INGB0001234567","X"]])"),
                     anna_);
       }, 409, R"({"error":"RelationBankAccount 'R2/NL20INGB0001234567' already exists","error_key":"error.already_exists",)"},
  };
  for (const auto& c : cases) {
    auto reply = c.call();
    EXPECT_EQ(reply.status, c.status) << c.what << ": " << reply.body;
    EXPECT_TRUE(reply.body.starts_with(c.body_start)) << c.what << ": " << reply.body;
  }
  // Compared after all refusals, so a change by any one of them would show here.
  EXPECT_EQ(get("/api/v1/relations/get?id=R1&company_id=acme", anna_).body, kJansen);
  EXPECT_EQ(count("SELECT COUNT(*) FROM relations"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM relation_bank_accounts"), 2);
}

TEST_F(Relations, ListSearchesSortsAndPages) {
  post(kRelations, relation("R1", "Jansen BV"), anna_);
  post(kRelations, relation("R2", "de Vries"), anna_);
  post(kRelations, relation("K_3", "Bakker"), anna_);
  post(kRelations, relation("R4", "Visser", R"([["NL91RABO0417164300",null]])"), anna_);
  post(kRelations, relation("R9", "Elders", "[]", "beta"), session_of(both_));
  // The relations were all made with city Delft; now R4 is in Amsterdam, K_3 in Breda, R1 still in
  // Delft and R2 in Zwolle, so that sorting by city differs from sorting by id and by name.
  exec("UPDATE relations SET street_address_city = CASE id WHEN 'R4' THEN 'Amsterdam' WHEN 'K_3' THEN 'Breda' "
       "WHEN 'R2' THEN 'Zwolle' ELSE street_address_city END");

  struct Case {
    std::string query;
    std::string ids;
    std::int64_t total;
  };
  // Sort words are matched with their case. "City" is not known and falls back to the id, still
  // descending, and "DESC" is not known and sorts ascending. In "R_" the underscore stands for any
  // one character: no row holds that text literally, and "Bakker" has nothing after its last r.
  // Page 0 and a page size of 0 give no items but keep the total.
  const std::vector<Case> cases = {
      {"", "K_3,R1,R2,R4", 4},
      {"search=", "K_3,R1,R2,R4", 4},
      {"search=VRIES", "R2", 1},
      {"search=R_", "R1,R2,R4", 3},
      {"sort_by=name", "K_3,R1,R4,R2", 4},  // byte order: capitals before "de"
      {"sort_by=city", "R4,K_3,R1,R2", 4},
      {"sort_by=City&sort_dir=desc", "R4,R2,R1,K_3", 4},
      {"sort_by=name&sort_dir=DESC", "K_3,R1,R4,R2", 4},
      {"page=2&per_page=3", "R4", 4},
      {"page=0", "", 4},
      {"per_page=0", "", 4},
  };
  for (const auto& c : cases) {
    auto reply = get(std::string(kRelations) + "&" + c.query, anna_);
    // An ASSERT, because the lines below read the item list, which an error reply would not have.
    ASSERT_EQ(reply.status, 200) << c.query;
    const core::Json page = reply.json();
    std::string ids;
    for (const auto& item : *page["items"].as_array()) ids += (ids.empty() ? "" : ",") + *item["id"].as_string();
    EXPECT_EQ(ids, c.ids) << c.query;
    EXPECT_EQ(page["total"], core::Json(c.total)) << c.query;
  }
  auto defaults = get(std::string(kRelations) + "&search=Visser", anna_);
  EXPECT_TRUE(defaults.body.ends_with(R"("bank_accounts":[{"account_nr":"NL91RABO0417164300","bank_id":null}]}],)"
                                      R"("total":1,"page":1,"per_page":50})"))
      << defaults.body;
  // A negative size is refused, unlike the 0 above, which is answered with an empty page.
  EXPECT_EQ(get(std::string(kRelations) + "&per_page=-5", anna_).status, 400);
}

TEST_F(Relations, ChangesGoThroughTheApprovalEngine) {
  add_entity_rule("hold_create", "relation", "create", "hard");
  auto held = post(kRelations, kJansen, anna_);
  // The rest of the id is made by the server, so only its start can be compared.
  EXPECT_TRUE(held.body.starts_with(R"({"status":"pending_approval","pending_change_id":"pc_)")) << held.body;
  EXPECT_EQ(count("SELECT COUNT(*) FROM relations"), 0);
  // The payload is the relation in its reply form, compact.
  EXPECT_EQ(count("SELECT COUNT(*) FROM pending_changes WHERE entity_type = 'relation' AND status = 'pending' AND "
                  "payload_json = '" + kJansen + "'"),
            1);

  // Without this the hard rule would hold the next create as well, and there would be no R1 to
  // delete.
  exec("DELETE FROM approval_rules");
  // A soft rule lets the change through at once and records it as applied, where the hard one kept
  // it pending. For a delete the payload holds just the id.
  add_entity_rule("watch_delete", "relation", "delete", "soft");
  post(kRelations, kJansen, anna_);
  EXPECT_EQ(del("/api/v1/relations/delete?id=R1&company_id=acme", anna_).body, R"({"status":"deleted"})");
  EXPECT_EQ(count("SELECT COUNT(*) FROM pending_changes WHERE operation = 'delete' AND status = 'applied' AND "
                  "entity_id = 'R1' AND payload_json = '{\"id\":\"R1\"}'"),
            1);

  // Without the table the rules cannot be read. The create must then fail and store nothing, and
  // not pass as if no rule applied; the count starts from zero because R1 was deleted above.
  exec("DROP TABLE approval_rules");
  EXPECT_EQ(post(kRelations, kJansen, anna_).status, 500);
  EXPECT_EQ(count("SELECT COUNT(*) FROM relations"), 0);
}

}  // namespace
}  // namespace ledger_test
