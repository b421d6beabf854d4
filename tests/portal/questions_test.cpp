// Questions per booking over the real server: a client asks, the accountant answers and
// resolves, a new message reopens; roles count in the addressed company only.
#include <gtest/gtest.h>

#include "portal/fixture.hpp"

namespace {

using namespace portal_test;

// Starts each test with one booking and no thread, and gives both sides of the conversation the
// same two helpers. The caller is a parameter because the role recorded with a message follows
// from who sends it.
class Questions : public PortalServer {
 protected:
  Questions() { add_booking("acme", 7, "2026-02-01", "42.00", "Lunch"); }

  // Names acme in the query and in the body alike; the test of a body naming another company
  // builds its own request. The text is a Json so that any value can be posted, not only a string.
  HttpResponse ask(HttpClient& who, const Json& text, std::int64_t booking = 7) {
    return who.post_json("/api/v1/transactions/" + std::to_string(booking) + "/questions?company_id=acme",
                         Json::object({{"company_id", "acme"}, {"body", text}}));
  }
  HttpResponse thread(HttpClient& who, std::int64_t booking = 7) {
    return who.get("/api/v1/transactions/" + std::to_string(booking) + "/questions?company_id=acme");
  }
};

// Follows one thread through its states: none, open, resolved, open again by a message, resolved,
// and open again by the reopen route. Each step depends on the one before.
TEST_F(Questions, ClientAsksAccountantResolvesAndANewMessageReopens) {
  auto none = thread(client);
  ASSERT_EQ(none.status, 200) << none.body;
  // A booking nobody asked about is not an error; it has an empty list and the status "none".
  EXPECT_EQ(none.body, R"({"messages":[],"thread":{"status":"none"}})");

  auto asked = ask(client, "  Was dit zakelijk?\n");
  ASSERT_EQ(asked.status, 200) << asked.body;
  const Json posted = asked.json();
  // The id and the time cannot be known beforehand, so they are taken from the reply itself and
  // the comparison fixes the rest, including the order of the keys.
  EXPECT_EQ(asked.body, R"({"status":"posted","id":)" + std::to_string(*posted["id"].as_int64()) +
                            R"(,"author_role":"client","created_at":")" + *posted["created_at"].as_string() + "\"}");
  EXPECT_TRUE(posted["created_at"].as_string()->ends_with("+00:00"));

  EXPECT_EQ(error_key(client.post("/api/v1/transactions/7/questions/resolve?company_id=acme", "")),
            "error.question.client_cannot_resolve");
  // The role comes from the user's group in acme, since the request does not state one.
  auto answered = ask(clerk, "Ja, klantlunch.");
  EXPECT_EQ(answered.json()["author_role"], Json("accountant"));
  auto resolved = clerk.post("/api/v1/transactions/7/questions/resolve?company_id=acme", "");
  ASSERT_EQ(resolved.status, 200) << resolved.body;

  const Json read = thread(client).json();
  ASSERT_EQ(read["messages"].size(), 2u);
  // Stored without the leading spaces and the closing line break that were sent.
  EXPECT_EQ(read["messages"][0]["body"], Json("Was dit zakelijk?"));
  EXPECT_EQ(read["messages"][0]["author_user_id"], Json(client_id));
  EXPECT_EQ(read["thread"]["status"], Json("resolved"));
  EXPECT_EQ(read["thread"]["resolved_at"], resolved.json()["resolved_at"]);
  EXPECT_EQ(read["thread"]["last_message_by_role"], Json("accountant"));

  // Without a status only threads still open are listed, so the resolved one needs status=all.
  EXPECT_EQ(clerk.get("/api/v1/questions/threads?company_id=acme").json()["items"].size(), 0u);
  auto all = clerk.get("/api/v1/questions/threads?company_id=acme&status=all");
  ASSERT_EQ(all.json()["items"].size(), 1u);
  EXPECT_EQ(all.json()["items"][0]["msg_count"].as_int64(), 2);
  EXPECT_EQ(all.json()["items"][0]["tx_description"], Json("Lunch"));

  ASSERT_EQ(ask(client, "Dank!").status, 200);
  const Json reopened = thread(clerk).json();
  EXPECT_EQ(reopened["thread"]["status"], Json("open"));
  EXPECT_EQ(reopened["thread"]["resolved_at"], Json());
  EXPECT_EQ(reopened["thread"]["last_message_by_role"], Json("client"));
  // The thread's time must be copied from the newest message, not taken from the clock a second
  // time.
  EXPECT_EQ(text("SELECT last_message_at FROM transaction_question_threads"),
            text("SELECT created_at FROM transaction_questions ORDER BY id DESC LIMIT 1"));
  // The capitalised "Resolved" is not treated as a choice of resolved threads: this thread is open
  // by now and still appears.
  auto open = clerk.get("/api/v1/questions/threads?company_id=acme&status=Resolved");
  ASSERT_EQ(open.json()["items"].size(), 1u);
  EXPECT_EQ(open.json()["items"][0]["msg_count"].as_int64(), 3);

  ASSERT_EQ(clerk.post("/api/v1/transactions/7/questions/resolve?company_id=acme", "").status, 200);
  EXPECT_EQ(clerk.post("/api/v1/transactions/7/questions/reopen?company_id=acme", "").body,
            R"({"status":"reopened"})");
  // Reopening also clears who resolved it, which the "-" from ifnull shows.
  EXPECT_EQ(text("SELECT status || '|' || ifnull(resolved_by, '-') FROM transaction_question_threads"), "open|-");
}

// Shows the order of the checks: a body is trimmed first and measured afterwards, in bytes and not
// in characters.
TEST_F(Questions, BodiesAreTrimmedAndBoundedInBytes) {
  struct Case {
    std::string body;
    int status;
    std::string key;
  };
  std::string two_byte;
  for (int i = 0; i < 2000; ++i) two_byte += "\u00e9";
  // The first body is only white space, some of it outside ASCII, so it is empty once trimmed. The
  // third is 1 + 4000 + 2 bytes as sent but 4000 after trimming. The accented letter takes two
  // bytes: 2000 of them fill the bound, and 2001 make 4002 and are refused.
  const Case cases[] = {
      {" \n\t\u3000 ", 400, "error.question.empty_body"},
      {std::string(4000, 'a'), 200, ""},
      {" " + std::string(4000, 'a') + "\u00a0", 200, ""},
      {std::string(4001, 'a'), 400, "error.question.too_long"},
      {two_byte, 200, ""},
      {two_byte + "\u00e9", 400, "error.question.too_long"},
  };
  int stored = 0;
  for (const auto& c : cases) {
    auto reply = ask(client, c.body);
    EXPECT_EQ(reply.status, c.status) << c.body.size();
    if (c.status == 200) ++stored;
    else EXPECT_EQ(error_key(reply), c.key);
  }
  EXPECT_EQ(number("SELECT COUNT(*) FROM transaction_questions"), stored);
  // The cast matters because length() counts characters in text but bytes in a blob.
  EXPECT_EQ(number("SELECT MAX(length(CAST(body AS BLOB))) FROM transaction_questions"), 4000);

  // Booking 8 does not exist, so the question is refused and, as checked below, leaves no thread
  // behind.
  auto missing = ask(client, "Bestaat deze?", 8);
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.json()["error_params"]["entity"], Json("Transaction"));
  EXPECT_EQ(number("SELECT COUNT(*) FROM transaction_question_threads WHERE transaction_id = 8"), 0);
}

// One user holds both roles in different companies, which shows whether rights from beta carry
// over to acme. The other refusals then cover a reader, an outsider and a caller without a
// session.
TEST_F(Questions, RolesAndKeysCountInTheAddressedCompanyOnly) {
  // A bookkeeper of beta who is only a client of acme writes as a client there and may not resolve.
  const std::string both = server.add_user({"gemengd", {{"beta", "Boekhouder"}, {"acme", "Klant"}}, {"acme", "beta"}});
  HttpClient mixed = as(both);
  auto asked = ask(mixed, "Klopt dit?");
  ASSERT_EQ(asked.status, 200) << asked.body;
  EXPECT_EQ(asked.json()["author_role"], Json("client"));
  EXPECT_EQ(error_key(mixed.post("/api/v1/transactions/7/questions/resolve?company_id=acme", "")),
            "error.question.client_cannot_resolve");
  // Reopening is bound to the same rule, and gives the same key, as resolving.
  EXPECT_EQ(error_key(mixed.post("/api/v1/transactions/7/questions/reopen?company_id=acme", "")),
            "error.question.client_cannot_resolve");

  // A reader may read but not post; a user of another company may do neither, nor name acme in a body.
  EXPECT_EQ(thread(reader).status, 200);
  EXPECT_EQ(ask(reader, "Mag ik?").status, 403);  // the frame refuses a read-only user's writes
  EXPECT_EQ(thread(outsider).status, 403);
  // The query names beta, where this user has every right, while the body names acme. The company
  // in the body must be checked too, or the message would land in acme's thread.
  auto smuggled = outsider.post_json("/api/v1/transactions/7/questions?company_id=beta",
                                     Json::object({{"company_id", "acme"}, {"body", "Hallo"}}));
  EXPECT_EQ(error_key(smuggled), "error.access_denied.company");
  EXPECT_EQ(outsider.post("/api/v1/transactions/7/questions/resolve?company_id=acme", "").status, 403);
  EXPECT_EQ(outsider.get("/api/v1/questions/threads?company_id=acme").status, 403);

  // No session at all: the authentication layer turns the caller away.
  HttpClient anonymous = server.client();
  // A caller who is not known gets 401, unlike the 403 for a known user without access.
  EXPECT_EQ(anonymous.post("/api/v1/transactions/7/questions/resolve?company_id=acme", "").status, 401);
  // Of all the attempts only the first question, by the mixed user, was stored.
  EXPECT_EQ(number("SELECT COUNT(*) FROM transaction_questions"), 1);
  // None of the refused attempts to resolve took effect.
  EXPECT_EQ(text("SELECT status FROM transaction_question_threads"), "open");
}

}  // namespace
