// Journals: create (through the approval gate), list, update, delete.
#include "journal/fixture.hpp"

namespace journal_test {
namespace {

// Drives the journal endpoints as company acme and checks the replies against the list endpoint
// and row counts, so that a right answer with a wrong write still fails. The constructor empties
// acme's journals, which is why list positions and table totals can be asserted. `journal` builds
// the body that `create` and `update` send, and also the object the list must give back. Steps
// within a test build on the journals, bookings and rules left by earlier ones, so their order
// matters.
class Journals : public JournalApi {
 protected:
  // These tests make the company's journals themselves.
  Journals() { exec("DELETE FROM journals WHERE company_id = 'acme'"); }
  static Json journal(const std::string& id, const std::string& type, const std::string& description = "Dagboek") {
    return Json::object({{"company_id", "acme"}, {"id", id}, {"description", description}, {"journal_type", type}});
  }
  HttpResponse create(const Json& body) { return post_json("/api/v1/journals?company_id=acme", body); }
  HttpResponse update(const Json& body) {
    return put_json("/api/v1/journals/update?company_id=acme", body);
  }
};

TEST_F(Journals, CreateListUpdateDelete) {
  EXPECT_EQ(client.get("/api/v1/journals?company_id=acme").body, "[]");
  // The ids go in out of alphabetical order on purpose: the list must come back as BANK, INKOOP,
  // MEMO, VERKOOP, so positions 0, 1 and 3 prove it is sorted by id.
  for (const auto& [id, type] : std::vector<std::pair<std::string, std::string>>{
           {"VERKOOP", "Sales"}, {"BANK", "Bank"}, {"MEMO", "Memorial"}, {"INKOOP", "Purchase"}}) {
    auto created = create(journal(id, type));
    ASSERT_EQ(created.status, 200) << created.body;
    EXPECT_EQ(created.body, R"({"status":"created","id":")" + id + R"("})");
  }
  auto listed = client.get("/api/v1/journals?company_id=acme").json();
  ASSERT_EQ(listed.size(), 4u);
  EXPECT_EQ(listed[0], journal("BANK", "Bank"));
  EXPECT_EQ(listed[1]["id"], Json("INKOOP"));
  EXPECT_EQ(listed[3]["id"], Json("VERKOOP"));
  // Without a company in the query the list is empty, even for the admin and with four journals
  // stored.
  EXPECT_EQ(admin_client.get("/api/v1/journals").body, "[]");

  EXPECT_EQ(update(journal("BANK", "Cash", "Kas")).body, R"({"status":"updated"})");
  EXPECT_EQ(client.get("/api/v1/journals?company_id=acme").json()[0], journal("BANK", "Cash", "Kas"));
  // An update never inserts: an unknown id gives 404 and leaves no row behind.
  auto unknown = update(journal("NOPE", "Cash"));
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(count("SELECT COUNT(*) FROM journals WHERE id = 'NOPE'"), 0);

  // A journal that bookings use stays.
  for (int i = 1; i <= 3; ++i) {
    // Gives bookings of 1.00, 2.00 and 3.00 on 11, 12 and 13 March; the refusal below must report
    // exactly these three.
    Json entry = simple_booking("2024-03-1" + std::to_string(i), std::to_string(i) + ".00");
    entry.set("journal_id", "MEMO");
    booked(entry);
  }
  auto in_use = del("/api/v1/journals/delete?company_id=acme&id=MEMO");
  EXPECT_EQ(in_use.status, 400);
  EXPECT_EQ(in_use.json()["error"], Json("Cannot delete journal 'MEMO': 3 transactions exist"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM journals WHERE id = 'MEMO'"), 1);

  EXPECT_EQ(del("/api/v1/journals/delete?company_id=acme&id=VERKOOP").body, R"({"status":"deleted"})");
  // A journal that is not there deletes nothing, and says so.
  EXPECT_EQ(del("/api/v1/journals/delete?company_id=acme&id=NOPE").status, 404);
  // The same delete succeeded just above, so a repeat finds nothing. Three of the four journals
  // remain.
  EXPECT_EQ(del("/api/v1/journals/delete?company_id=acme&id=VERKOOP").status, 404);
  EXPECT_EQ(count("SELECT COUNT(*) FROM journals"), 3);
}

TEST_F(Journals, RefusalsWriteNothing) {
  // Journal types are case-sensitive; a wrong one already fails while the body is read, hence 422.
  auto lower_case = create(journal("VERKOOP", "sales"));
  EXPECT_EQ(lower_case.status, 422);
  EXPECT_NE(lower_case.body.find("unknown variant `sales`"), std::string::npos) << lower_case.body;

  server.add_company("other");
  // The query names acme and the body another company that does exist, so the 403 comes from the
  // mismatch and not from an unknown company.
  Json elsewhere = journal("VERKOOP", "Sales");
  elsewhere.set("company_id", "other");
  EXPECT_EQ(post_json("/api/v1/journals?company_id=acme", elsewhere).status, 403);

  const std::string reader = server.add_user({"lezer", {{"acme", "Klant"}}, {"acme"}});
  HttpClient customer = server.client();
  customer.set_default_header("x-session-id", server.add_session(reader));
  auto no_right = post_json("/api/v1/journals?company_id=acme", journal("VERKOOP", "Sales"), &customer);
  EXPECT_EQ(no_right.json()["error_key"], Json("error.permission_denied"));
  // VERKOOP does not exist yet, so a permission error instead of 404 shows that the right is
  // checked before the journal is looked up.
  EXPECT_EQ(del("/api/v1/journals/delete?company_id=acme&id=VERKOOP", &customer).json()["error_key"],
            Json("error.permission_denied"));

  // This must be the first create that succeeds: the count of 1 at the end then also proves that
  // the refusals above wrote nothing.
  ASSERT_EQ(create(journal("VERKOOP", "Sales")).status, 200);
  // The id is taken: a conflict, and the existing journal stays as it was.
  auto taken = create(journal("VERKOOP", "Bank", "Anders"));
  EXPECT_EQ(taken.status, 409);
  EXPECT_EQ(taken.json()["error_key"], Json("error.already_exists"));
  EXPECT_EQ(client.get("/api/v1/journals?company_id=acme").json()[0], journal("VERKOOP", "Sales"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM journals"), 1);
}

TEST_F(Journals, CreationPassesTheApprovalGate) {
  // A soft rule records the change but does not hold it: the journal is made at once and the
  // change is stored as applied.
  add_rule("a_soft", R"({"type":"entity_change","entity_type":"journal","operation":"any"})", "soft");
  auto recorded = create(journal("VERKOOP", "Sales"));
  EXPECT_EQ(recorded.body, R"({"status":"created","id":"VERKOOP"})");
  EXPECT_EQ(count("SELECT COUNT(*) FROM pending_changes WHERE status = 'applied' AND entity_type = 'journal' "
                  "AND entity_id IS NULL"),
            1);

  add_rule("b_hard", R"({"type":"entity_change","entity_type":"journal","operation":"create"})", "hard");
  auto held = create(journal("INKOOP", "Purchase"));
  ASSERT_EQ(held.status, 200) << held.body;
  EXPECT_EQ(held.json()["status"], Json("pending_approval"));
  EXPECT_TRUE(held.json()["pending_change_id"].as_string()->starts_with("pc_"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM journals WHERE id = 'INKOOP'"), 0);
  // VERKOOP matched only a_soft and gave one request; INKOOP matched both a_soft and b_hard and
  // gave two, so 1 + 2 = 3.
  EXPECT_EQ(count("SELECT COUNT(*) FROM approval_requests WHERE pending_change_id IS NOT NULL"), 3);

  // Updates are not held back.
  EXPECT_EQ(update(journal("VERKOOP", "Sales", "Verkoopboek")).status, 200);

  // When the engine cannot run, the journal is not made.
  add_rule("c_broken", "not a trigger", "hard");
  EXPECT_EQ(create(journal("BANK", "Bank")).status, 500);
  EXPECT_EQ(count("SELECT COUNT(*) FROM journals WHERE id = 'BANK'"), 0);
}

}  // namespace
}  // namespace journal_test
