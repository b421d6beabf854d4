// The approval routes over the real server and the whole route table: rules kept, bookings held
// and released, parked changes of master data carried out by their own services, and the views.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "app/routes.hpp"
#include "core/json.hpp"
#include "fixtures/api_server.hpp"
#include "fixtures/whole_table.hpp"
#include "support/books_invariant.hpp"

namespace {

using core::Json;
using testing_support::ApiServer;
using testing_support::whole_table;
using testing_support::HttpClient;
using testing_support::HttpResponse;


Json booking(const std::vector<std::tuple<std::string, std::string, std::string>>& lines,
             const std::string& description = "Laptop") {
  Json items = Json::array();
  std::int64_t nr = 0;
  for (const auto& [account, amount, side] : lines) {
    items.push(Json::object({{"line_nr", ++nr},
                             {"account_id", account},
                             {"effective_date", "2026-03-10"},
                             {"description", "regel"},
                             {"amount", amount},
                             {"debit_credit", side}}));
  }
  return Json::object({{"company_id", "acme"},
                       {"id", 0},
                       {"journal_id", "MEMO"},
                       {"description", description},
                       {"period_number", 3},
                       {"fiscal_year", 2026},
                       {"date", "2026-03-10"},
                       {"lines", std::move(items)}});
}

class ApprovalRoutes : public ::testing::Test {
 protected:
  ApprovalRoutes() : server(whole_table()) {
    server.add_company("acme");
    server.db().exec(
        "INSERT INTO ledger_accounts (company_id, id, description, account_type) VALUES "
        "('acme', '4000', 'Inventaris', 'ProfitLoss'), ('acme', '1100', 'Bank', 'Balance')");
    server.db().exec(
        "INSERT INTO journals (company_id, id, description, journal_type) VALUES ('acme', 'MEMO', 'Memo', "
        "'Memorial')");
    anna = as(server.add_user({"anna", {{"acme", "Boekhouder"}}, {"acme"}}));
    bert = as(server.add_user({"bert", {{"acme", "Boekhouder"}}, {"acme"}}));
    reader = as(server.add_user({"lezer", {{"acme", "Readonly"}}, {"acme"}}));
    client = as(server.add_user({"klant", {{"acme", "Klant"}}, {"acme"}}));
    admin = as(server.add_user({"beheer", {{"acme", "Admin"}}, {"acme"}}));
    clerks = text("SELECT id FROM groups WHERE company_id = 'acme' AND name = 'Boekhouder'");
  }

  void TearDown() override { EXPECT_TRUE(testing_support::books_balance(server.pool(), "acme")); }

  std::string text(const std::string& sql) {
    auto value = server.pool().with_connection([&](storage::Connection& c) { return c.query_text(sql); });
    EXPECT_TRUE(value.has_value()) << sql;
    return value && *value ? **value : std::string();
  }
  std::int64_t number(const std::string& sql) {
    auto value = server.pool().with_connection([&](storage::Connection& c) { return c.query_int(sql); });
    EXPECT_TRUE(value.has_value()) << sql;
    return value && *value ? **value : -1;
  }

  HttpClient as(const std::string& user) {
    HttpClient c = server.client();
    c.set_default_header("x-session-id", server.add_session(user));
    return c;
  }

  std::string create_rule(const Json& trigger, const std::string& mode = "hard") {
    auto reply = admin.post_json("/api/v1/approvals/rules/create?company_id=acme",
                                 Json::object({{"name", "Regel"},
                                               {"trigger", trigger},
                                               {"approver_group_id", clerks},
                                               {"mode", mode}}));
    EXPECT_EQ(reply.status, 200) << reply.body;
    return *reply.json()["id"].as_string();
  }

  std::int64_t book(HttpClient& who, const Json& body) {
    auto reply = who.post_json("/api/v1/journals/book?company_id=acme&force=true", body);
    EXPECT_EQ(reply.status, 200) << reply.body;
    return reply.json()["id"].as_int64().value_or(0);
  }

  std::int64_t is_posted(std::int64_t id) {
    return number("SELECT is_posted FROM transactions WHERE company_id = 'acme' AND id = " +
                                 std::to_string(id));
  }

  std::string request_of(std::int64_t transaction_id, const std::string& status = "pending") {
    return text("SELECT id FROM approval_requests WHERE company_id = 'acme' AND transaction_id = " +
                                  std::to_string(transaction_id) + " AND status = '" + status + "'");
  }

  HttpResponse decide(HttpClient& who, const std::string& id, const std::string& decision) {
    return who.post_json("/api/v1/approvals/decide?company_id=acme",
                         Json::object({{"id", id}, {"decision", decision}, {"reason", "gezien"}}));
  }

  static std::string error_key(const HttpResponse& reply) {
    const Json body = reply.json();
    auto key = body["error_key"].as_string();
    return key ? std::string(*key) : reply.body;
  }

  ApiServer server;
  HttpClient anna{0}, bert{0}, reader{0}, client{0}, admin{0};
  std::string clerks;
};

TEST_F(ApprovalRoutes, RulesAreCheckedWholeOnCreateAndOnUpdate) {
  auto created = admin.post_json(
      "/api/v1/approvals/rules/create?company_id=acme",
      Json::parse(R"({"name":"  Groot  ","trigger":{"amount":"1.5e3","side":"debit","extra":1,"type":"amount_over"},)"
                  R"("approver_group_id":")" + clerks + R"("})",
                  4096)
          .value());
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string id = *created.json()["id"].as_string();
  EXPECT_EQ(id.size(), 39u);
  EXPECT_EQ(id.rfind("aprule_", 0), 0u);

  auto listed = admin.get("/api/v1/approvals/rules?company_id=acme");
  ASSERT_EQ(listed.status, 200) << listed.body;
  const Json rule = listed.json()["items"][0];
  EXPECT_EQ(rule["name"], Json("Groot"));
  EXPECT_EQ(rule["trigger"].dump(), R"({"type":"amount_over","amount":"1500","side":"debit"})");
  EXPECT_EQ(rule["mode"], Json("soft"));
  EXPECT_EQ(rule["enabled"], Json(true));

  const Json amount = Json::object({{"type", "amount_over"}, {"amount", "10"}, {"side", "debit"}});
  const std::string readers = text("SELECT id FROM groups WHERE company_id = 'acme' AND name = 'Readonly'");
  struct Case {
    const char* what;
    Json body;
    const char* key;
  };
  const std::vector<Case> cases = {
      {"blank name", Json::object({{"name", "  "}, {"trigger", amount}, {"approver_group_id", clerks}}),
       "error.approval.name_required"},
      {"empty group", Json::object({{"name", "x"}, {"trigger", amount}, {"approver_group_id", " "}}),
       "error.approval.group_required"},
      {"empty journal",
       Json::object({{"name", "x"}, {"trigger", Json::object({{"type", "journal"}, {"journal_id", " "}})},
                     {"approver_group_id", clerks}}),
       "error.approval.journal_required"},
      {"zero amount",
       Json::object({{"name", "x"},
                     {"trigger", Json::object({{"type", "amount_over"}, {"amount", "0"}, {"side", "debit"}})},
                     {"approver_group_id", clerks}}),
       "error.approval.amount_positive"},
      {"side in capitals",
       Json::object({{"name", "x"},
                     {"trigger", Json::object({{"type", "amount_over"}, {"amount", "1"}, {"side", "Debit"}})},
                     {"approver_group_id", clerks}}),
       "error.approval.side_invalid"},
      {"entity type",
       Json::object({{"name", "x"},
                     {"trigger", Json::object({{"type", "entity_change"}, {"entity_type", "user"}, {"operation", "any"}})},
                     {"approver_group_id", clerks}}),
       "error.approval.entity_type_invalid"},
      {"operation",
       Json::object({{"name", "x"},
                     {"trigger",
                      Json::object({{"type", "entity_change"}, {"entity_type", "relation"}, {"operation", "edit"}})},
                     {"approver_group_id", clerks}}),
       "error.approval.operation_invalid"},
      {"group of nobody", Json::object({{"name", "x"}, {"trigger", amount}, {"approver_group_id", "grp_none"}}),
       "error.approval.group_unknown"},
      // Its members may not write, so none of them could ever decide.
      {"read-only group", Json::object({{"name", "x"}, {"trigger", amount}, {"approver_group_id", readers}}),
       "error.approval.group_read_only"},
      {"group with blanks", Json::object({{"name", "x"}, {"trigger", amount}, {"approver_group_id", " " + clerks}}),
       ""},
  };
  for (const auto& c : cases) {
    if (*c.key != '\0') {
      auto reply = admin.post_json("/api/v1/approvals/rules/create?company_id=acme", c.body);
      EXPECT_EQ(reply.status, 400) << c.what << ": " << reply.body;
      EXPECT_EQ(error_key(reply), c.key) << c.what;
      if (c.key == std::string_view("error.approval.group_read_only")) {
        EXPECT_EQ(reply.json()["error_params"], Json::object({{"group", "Readonly"}})) << reply.body;
      }
    }
    // An update is checked as the rule it makes, exactly as a new one: what create refuses, it
    // refuses with the same key, and a rule that passes is stored as create stores it.
    Json update = c.body;
    update.set("id", id);
    const std::string before = text("SELECT name || '|' || trigger_json || '|' || approver_group_id FROM approval_rules");
    auto updated = admin.post_json("/api/v1/approvals/rules/update?company_id=acme", update);
    if (*c.key != '\0') {
      EXPECT_EQ(updated.status, 400) << c.what << ": " << updated.body;
      EXPECT_EQ(error_key(updated), c.key) << c.what;
      EXPECT_EQ(text("SELECT name || '|' || trigger_json || '|' || approver_group_id FROM approval_rules"), before)
          << c.what;
    } else {
      EXPECT_EQ(updated.body, R"({"status":"updated"})") << c.what;
      EXPECT_EQ(text("SELECT trigger_json FROM approval_rules"), c.body["trigger"].dump()) << c.what;
    }
  }
  EXPECT_EQ(number("SELECT COUNT(*) FROM approval_rules"), 1);
  EXPECT_EQ(text("SELECT name || '|' || approver_group_id FROM approval_rules"), "x|" + clerks);

  // An amount sent as a JSON number is no trigger: the body is refused before the route runs.
  auto number = admin.post_json(
      "/api/v1/approvals/rules/create?company_id=acme",
      Json::object({{"name", "x"},
                     {"trigger", Json::object({{"type", "amount_over"}, {"amount", 10}, {"side", "debit"}})},
                     {"approver_group_id", clerks}}));
  EXPECT_EQ(number.status, 422) << number.body;

  // Rules are kept by those holding the key; every user of the company reads them.
  auto by_client = client.post_json("/api/v1/approvals/rules/delete?company_id=acme", Json::object({{"id", id}}));
  EXPECT_EQ(by_client.status, 400);
  EXPECT_EQ(error_key(by_client), "error.permission_denied");
  auto read_by_client = client.get("/api/v1/approvals/rules?company_id=acme");
  EXPECT_EQ(read_by_client.status, 200);
  EXPECT_EQ(read_by_client.json()["items"].size(), 1u) << read_by_client.body;
  auto deleted = admin.post_json("/api/v1/approvals/rules/delete?company_id=acme", Json::object({{"id", id}}));
  EXPECT_EQ(deleted.body, R"({"status":"deleted"})");
}

// An update names a rule of the company and leaves it a rule create would accept; a trigger that
// gives one member twice is no trigger, in a new rule or an update.
TEST_F(ApprovalRoutes, AnUpdateMakesAValidRuleOfAnExistingOne) {
  const std::string id = create_rule(Json::object({{"type", "amount_over"}, {"amount", "1000"}, {"side", "debit"}}));
  const auto stored = [&] {
    return text("SELECT name || '|' || trigger_json || '|' || approver_group_id || '|' || mode || '|' || enabled "
                "FROM approval_rules WHERE id = '" + id + "'");
  };
  const std::string before = stored();
  const auto update = [&](Json body) {
    body.set("id", id);
    return admin.post_json("/api/v1/approvals/rules/update?company_id=acme", body);
  };
  struct Case {
    const char* what;
    Json body;
    const char* key;
  };
  const std::vector<Case> refused = {
      {"side in capitals",
       Json::object({{"trigger", Json::object({{"type", "amount_over"}, {"amount", "5"}, {"side", "Debit"}})}}),
       "error.approval.side_invalid"},
      {"zero amount", Json::object({{"trigger", Json::object({{"type", "amount_over"}, {"amount", "0"}, {"side", "debit"}})}}),
       "error.approval.amount_positive"},
      {"blank name alone", Json::object({{"name", " "}}), "error.approval.name_required"},
      {"entity type outside the four",
       Json::object({{"trigger", Json::object({{"type", "entity_change"}, {"entity_type", "user"}, {"operation", "any"}})}}),
       "error.approval.entity_type_invalid"},
  };
  for (const auto& c : refused) {
    auto reply = update(c.body);
    EXPECT_EQ(reply.status, 400) << c.what << ": " << reply.body;
    EXPECT_EQ(error_key(reply), c.key) << c.what;
    EXPECT_EQ(stored(), before) << c.what;
  }

  // What the body leaves out is the stored rule's: a change of mode alone keeps the rest.
  EXPECT_EQ(update(Json::object({{"mode", "soft"}, {"name", "  Groot  "}})).body, R"({"status":"updated"})");
  EXPECT_EQ(stored(), "Groot|{\"type\":\"amount_over\",\"amount\":\"1000\",\"side\":\"debit\"}|" + clerks + "|soft|1");

  // A rule id the company does not have: 404 naming it, for an update and a delete alike.
  for (const std::string path : {"/api/v1/approvals/rules/update", "/api/v1/approvals/rules/delete"}) {
    auto reply = admin.post_json(path + "?company_id=acme", Json::object({{"id", "aprule_none"}, {"enabled", false}}));
    EXPECT_EQ(reply.status, 404) << path << ": " << reply.body;
    EXPECT_EQ(error_key(reply), "error.not_found") << path;
    EXPECT_EQ(reply.json()["error_params"]["id"], Json("aprule_none")) << path;
  }

  // One member given twice: refused as every body refuses a doubled field, and nothing stored.
  const std::string doubled[] = {
      R"({"type":"amount_over","amount":"1","amount":"900","side":"debit"})",
      R"({"type":"amount_over","type":"journal","journal_id":"MEMO","amount":"1","side":"debit"})",
      R"({"type":"journal","journal_id":"MEMO","journal_id":"INK"})",
  };
  const std::string kept = stored();
  for (const auto& trigger : doubled) {
    auto created = admin.post("/api/v1/approvals/rules/create?company_id=acme",
                              R"({"name":"Dubbel","approver_group_id":")" + clerks + R"(","trigger":)" + trigger + "}",
                              {{"content-type", "application/json"}});
    EXPECT_EQ(created.status, 422) << trigger << ": " << created.body;
    EXPECT_NE(created.body.find("duplicate field"), std::string::npos) << created.body;
    auto updated = admin.post("/api/v1/approvals/rules/update?company_id=acme",
                              R"({"id":")" + id + R"(","trigger":)" + trigger + "}",
                              {{"content-type", "application/json"}});
    EXPECT_EQ(updated.status, 422) << trigger << ": " << updated.body;
  }
  EXPECT_EQ(number("SELECT COUNT(*) FROM approval_rules"), 1);
  EXPECT_EQ(stored(), kept);

  EXPECT_EQ(admin.post_json("/api/v1/approvals/rules/delete?company_id=acme", Json::object({{"id", id}})).body,
            R"({"status":"deleted"})");
  EXPECT_EQ(admin.post_json("/api/v1/approvals/rules/delete?company_id=acme", Json::object({{"id", id}})).status, 404);
}

TEST_F(ApprovalRoutes, HardRuleHoldsBookingUntilAColleagueApproves) {
  create_rule(Json::object({{"type", "amount_over"}, {"amount", "5000"}, {"side", "debit"}}));
  const auto id = book(anna, booking({{"4000", "6000.00", "Debit"}, {"1100", "6000.00", "Credit"}}));
  EXPECT_EQ(is_posted(id), 0);
  const std::string request = request_of(id);
  ASSERT_FALSE(request.empty());

  // Bert's inbox shows it with the booking and its debit total; the reader's is empty.
  auto inbox = bert.get("/api/v1/approvals/pending?company_id=acme");
  ASSERT_EQ(inbox.status, 200) << inbox.body;
  const Json item = inbox.json()["items"][0];
  EXPECT_EQ(item["kind"], Json("transaction"));
  EXPECT_EQ(item["is_posted"], Json(false));
  EXPECT_EQ(item["debit_total"], Json("6000.00"));
  EXPECT_EQ(reader.get("/api/v1/approvals/pending?company_id=acme").json()["items"].dump(), "[]");
  EXPECT_EQ(bert.get("/api/v1/approvals/pending-count?company_id=acme").body, R"({"count":1,"in_app":true})");

  // Only membership of the deciding group counts: not the Admin group.
  EXPECT_EQ(error_key(decide(admin, request, "approve")), "error.approval.group_mismatch");
  EXPECT_EQ(error_key(decide(bert, request, "Approve")), "error.approval.decision_invalid");
  EXPECT_EQ(is_posted(id), 0);

  auto approved = decide(bert, request, "approve");
  EXPECT_EQ(approved.body, R"({"status":"approved"})");
  EXPECT_EQ(is_posted(id), 1);
  EXPECT_EQ(error_key(decide(bert, request, "approve")), "error.approval.already_decided");

  // The inbox follows every change at the next request: the decision, a new booking, and the
  // approver leaving the group.
  const std::string inbox_path = "/api/v1/approvals/pending?company_id=acme";
  EXPECT_EQ(bert.get(inbox_path).json()["items"].dump(), "[]");
  const auto second = book(anna, booking({{"4000", "7000.00", "Debit"}, {"1100", "7000.00", "Credit"}}));
  auto refreshed = bert.get(inbox_path);
  ASSERT_EQ(refreshed.json()["items"].size(), 1u) << refreshed.body;
  EXPECT_EQ(refreshed.json()["items"][0]["transaction_id"], Json(second));
  server.db().exec("DELETE FROM user_groups WHERE user_id = (SELECT id FROM users WHERE username = 'bert')");
  EXPECT_EQ(bert.get(inbox_path).json()["items"].dump(), "[]");

  auto history = admin.get("/api/v1/approvals/for-transaction?company_id=acme&transaction_id=" + std::to_string(id));
  ASSERT_EQ(history.status, 200) << history.body;
  EXPECT_EQ(history.json()["items"][0]["decided_by_name"], Json("bert Display"));
  EXPECT_EQ(history.json()["items"][0]["required_group_name"], Json("Boekhouder"));
  // A booking's approval history is read by every user of the company.
  EXPECT_EQ(client.get("/api/v1/approvals/for-transaction?company_id=acme&transaction_id=1").status, 200);
}

TEST_F(ApprovalRoutes, OfTwoDecisionsAtOnceOneWins) {
  create_rule(Json::object({{"type", "journal"}, {"journal_id", "MEMO"}}));
  const auto id = book(anna, booking({{"4000", "10.00", "Debit"}, {"1100", "10.00", "Credit"}}));
  const std::string request = request_of(id);
  HttpClient bert2 = as(text("SELECT id FROM users WHERE username = 'bert'"));
  auto first = std::async(std::launch::async, [&] { return decide(bert, request, "approve"); });
  auto second = std::async(std::launch::async, [&] { return decide(bert2, request, "reject"); });
  const auto a = first.get();
  const auto b = second.get();
  EXPECT_EQ((a.status == 200) + (b.status == 200), 1) << a.body << " / " << b.body;
  const auto& loser = a.status == 200 ? b : a;
  EXPECT_EQ(error_key(loser), "error.approval.already_decided");
  EXPECT_EQ(number("SELECT COUNT(*) FROM approval_requests WHERE status <> 'pending'"), 1);
}

TEST_F(ApprovalRoutes, OnlyPendingHardRequestsHoldABooking) {
  create_rule(Json::object({{"type", "amount_over"}, {"amount", "100"}, {"side", "debit"}}));
  create_rule(Json::object({{"type", "journal"}, {"journal_id", "MEMO"}}));
  const auto id = book(anna, booking({{"4000", "500.00", "Debit"}, {"1100", "500.00", "Credit"}}));
  const auto first = request_of(id);
  auto rejected = decide(bert, first, "reject");
  ASSERT_EQ(rejected.status, 200) << rejected.body;
  EXPECT_EQ(rejected.body, R"({"status":"rejected"})");
  // The rejection leaves the booking out and its other request open.
  EXPECT_EQ(is_posted(id), 0);
  const auto second = request_of(id);
  ASSERT_FALSE(second.empty());
  // Approving the last pending one releases it: the rejected request no longer holds it.
  ASSERT_EQ(decide(bert, second, "approve").status, 200);
  EXPECT_EQ(is_posted(id), 1);

  // A change of the booking starts its approval over.
  Json changed = booking({{"4000", "50.00", "Debit"}, {"1100", "50.00", "Credit"}}, "Laptop, gecorrigeerd");
  changed.set("id", id);
  auto updated = anna.put("/api/v1/transactions/update?company_id=acme", changed.dump(),
                          {{"content-type", "application/json"}});
  ASSERT_EQ(updated.status, 200) << updated.body;
  EXPECT_EQ(is_posted(id), 0);  // the journal rule holds the new version
  ASSERT_EQ(decide(bert, request_of(id), "approve").status, 200);
  EXPECT_EQ(is_posted(id), 1);
}

TEST_F(ApprovalRoutes, DebitTotalsAreExactSumsAndEntityItemsCarryTheirPayload) {
  create_rule(Json::object({{"type", "journal"}, {"journal_id", "MEMO"}}), "soft");
  book(anna, booking({{"4000", "100.10", "Debit"}, {"4000", "200.20", "Debit"}, {"1100", "300.30", "Credit"}}));
  create_rule(Json::object({{"type", "entity_change"}, {"entity_type", "journal"}, {"operation", "create"}}));
  auto held = anna.post_json("/api/v1/journals?company_id=acme",
                             Json::object({{"company_id", "acme"},
                                           {"id", "INK"},
                                           {"description", "Inkoop"},
                                           {"journal_type", "Purchase"}}));
  EXPECT_EQ(held.json()["status"], Json("pending_approval")) << held.body;

  auto inbox = bert.get("/api/v1/approvals/pending?company_id=acme");
  const Json items = inbox.json()["items"];
  ASSERT_EQ(items.dump().find(R"("debit_total":"300.30")") != std::string::npos, true) << inbox.body;
  bool saw_entity = false;
  for (std::size_t i = 0; i < 2; ++i) {
    if (items[i]["kind"] != Json("entity")) continue;
    saw_entity = true;
    EXPECT_EQ(items[i]["transaction_id"], Json());
    EXPECT_EQ(items[i]["debit_total"], Json("0"));
    ASSERT_TRUE(items[i]["payload"].as_string()) << inbox.body;  // text, not an embedded object
    EXPECT_NE(items[i]["payload"].as_string()->find("\"INK\""), std::string::npos);
  }
  EXPECT_TRUE(saw_entity) << inbox.body;
}

TEST_F(ApprovalRoutes, WhoAppliesATemplateIsRecordedAndMayApproveWhatItHoldsBack) {
  create_rule(Json::object({{"type", "entity_change"}, {"entity_type", "journal"}, {"operation", "create"}}));
  auto applied = anna.post_json("/api/v1/coa-templates/apply?company_id=acme",
                                Json::object({{"company_id", "acme"},
                                              {"template_id", "zzp-dienst"},
                                              {"selected_account_ids", Json::array()}}));
  ASSERT_EQ(applied.status, 200) << applied.body;
  const Json held = applied.json()["result"]["pending_change_ids"];
  ASSERT_GE(held.size(), 1u) << applied.body;
  EXPECT_EQ(number("SELECT COUNT(*) FROM pending_changes WHERE requested_by IS NOT (SELECT id FROM users WHERE "
                   "username = 'anna')"),
            0);
  const std::string request =
      text("SELECT id FROM approval_requests WHERE pending_change_id = '" + *held[0].as_string() + "'");
  const std::int64_t journals_before = number("SELECT COUNT(*) FROM journals WHERE company_id = 'acme'");
  // The approver is not compared with whoever asked: anna is in the deciding group.
  auto approved = decide(anna, request, "approve");
  EXPECT_EQ(approved.body, R"({"status":"approved"})");
  EXPECT_EQ(number("SELECT COUNT(*) FROM journals WHERE company_id = 'acme'"), journals_before + 1);
}

TEST_F(ApprovalRoutes, ParkedChangesAreMadeWholeByTheirOwnServices) {
  server.db().exec("INSERT INTO relations (company_id, id, name) VALUES ('acme', 'R1', 'Oud BV')");
  create_rule(Json::object({{"type", "entity_change"}, {"entity_type", "relation"}, {"operation", "update"}}));
  create_rule(Json::object({{"type", "entity_change"}, {"entity_type", "ledger_account"}, {"operation", "create"}}));

  const Json relation = Json::parse(R"({"company_id":"acme","id":"R1","name":"Nieuw BV","contact":"Piet",)"
                                    R"("telephone":null,"fax":null,"email":"info@nieuw.nl","website":null,)"
                                    R"("commerce_nr":"12345678","tax_registration_country":"NL","tax_ident":null,)"
                                    R"("street_address":{"street":"Dam 1","city":"Amsterdam","postal_code":"1012AA",)"
                                    R"("country":"NL"},"postal_address":null,)"
                                    R"("bank_accounts":[{"account_nr":"NL91ABNA0417164300","bank_id":null}]})",
                                    4096)
                            .value();
  auto held = anna.put("/api/v1/relations/update?company_id=acme", relation.dump(),
                       {{"content-type", "application/json"}});
  ASSERT_EQ(held.json()["status"], Json("pending_approval")) << held.body;
  EXPECT_EQ(text("SELECT name FROM relations WHERE id = 'R1'"), "Oud BV");

  const std::string change = *held.json()["pending_change_id"].as_string();
  const std::string request =
      text("SELECT id FROM approval_requests WHERE pending_change_id = '" + change + "'");
  auto approved = decide(bert, request, "approve");
  EXPECT_EQ(approved.body, R"({"status":"approved"})");
  EXPECT_EQ(text("SELECT status FROM pending_changes WHERE id = '" + change + "'"), "applied");
  EXPECT_EQ(text("SELECT name || '|' || email || '|' || commerce_nr FROM relations WHERE id = 'R1'"),
            "Nieuw BV|info@nieuw.nl|12345678");
  EXPECT_EQ(text("SELECT account_nr FROM relation_bank_accounts WHERE relation_id = 'R1'"),
            "NL91ABNA0417164300");

  // A ledger account created meanwhile under the same id: the approved creation is rejected with
  // the service's refusal, and the account stays as it is.
  auto account = anna.post_json("/api/v1/ledger?company_id=acme",
                                Json::object({{"company_id", "acme"},
                                              {"id", "4000"},
                                              {"description", "Dubbel"},
                                              {"account_type", "ProfitLoss"},
                                              {"category", "Kosten"}}));
  ASSERT_EQ(account.json()["status"], Json("pending_approval")) << account.body;
  const std::string second = text(
      "SELECT id FROM approval_requests WHERE pending_change_id = '" +
      *account.json()["pending_change_id"].as_string() + "'");
  auto rejected = decide(bert, second, "approve");
  EXPECT_EQ(rejected.body, R"({"status":"approved"})");
  EXPECT_NE(text("SELECT decision_reason FROM pending_changes WHERE id = '" +
                 *account.json()["pending_change_id"].as_string() + "'")
                .find("LedgerAccount"),
            std::string::npos);
  EXPECT_EQ(text("SELECT description FROM ledger_accounts WHERE id = '4000'"), "Inventaris");
  EXPECT_EQ(text("SELECT status FROM pending_changes WHERE id = '" +
                                   *account.json()["pending_change_id"].as_string() + "'"),
            "rejected");
}

}  // namespace
