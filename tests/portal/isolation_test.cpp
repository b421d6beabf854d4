// A client user of acme tries every collaboration route on company beta and on "default", by the
// query, the body and path ids: each is turned away and beta's rows stay as they were.
#include <gtest/gtest.h>

#include "portal/fixture.hpp"

namespace {

using namespace portal_test;

// Plants a row of each kind in beta, then compares a text dump of those rows from before and after
// the client's attempts. The replies are searched for the planted words as well, so both a changed
// row and a leaked one are noticed.
class Isolation : public PortalServer {
 protected:
  Isolation() {
    // The description and the amount are chosen to be found nowhere else, since the test searches
    // each reply for "geheim" and "123.45". The questions and the thread below hang on this
    // booking.
    add_booking("beta", 500, "2026-04-01", "123.45", "beta-geheim");
    server.db().exec(
        "INSERT INTO time_entries (company_id, user_id, action, minutes, note, entry_date) "
        "VALUES ('beta', 'x', 'beta-geheim', 30, 'beta-geheim', '2026-04-01')");
    server.db().exec(
        "INSERT INTO transaction_questions (company_id, transaction_id, author_user_id, author_display_name, "
        "author_role, body) VALUES ('beta', 500, 'x', 'X', 'client', 'beta-geheim')");
    // Without a thread that is open, a resolve that slipped through would have nothing to change.
    server.db().exec(
        "INSERT INTO transaction_question_threads (company_id, transaction_id, status, last_message_by_role) "
        "VALUES ('beta', 500, 'open', 'client')");
    server.db().exec(
        "INSERT INTO mailbox_messages (company_id, imap_uid, folder, subject, received_at, status, source) "
        "VALUES ('beta', 1, 'CLIENT', 'beta-geheim', '2026-04-01 10:00:00', 'pending', 'client_upload')");
  }

  // Joins the rows that the attempted routes could alter into one string. The company rows are
  // included for the workflow status that the bulk route sets, and those cover "default" as well.
  std::string dump_of_beta() {
    // Columns that may be NULL go through ifnull, because joining text with NULL gives NULL and
    // group_concat leaves such rows out, so a change there would go unseen.
    return text(
        "SELECT group_concat(row, ';') FROM ("
        "SELECT id || '|' || description || '|' || is_private AS row FROM transactions WHERE company_id = 'beta' "
        "UNION ALL SELECT id || '|' || action || '|' || minutes FROM time_entries WHERE company_id = 'beta' "
        "UNION ALL SELECT id || '|' || body FROM transaction_questions WHERE company_id = 'beta' "
        "UNION ALL SELECT transaction_id || '|' || status || '|' || ifnull(resolved_by, '-') "
        "FROM transaction_question_threads WHERE company_id = 'beta' "
        "UNION ALL SELECT id || '|' || subject FROM mailbox_messages WHERE company_id = 'beta' "
        "UNION ALL SELECT id || '|' || workflow_status || '|' || ifnull(workflow_note, '-') FROM companies "
        "WHERE id IN ('beta', 'default'))");
  }
};

TEST_F(Isolation, AClientOfOneCompanyReachesNothingOfAnother) {
  // Must be taken before the first request, or a change made by it would be part of the expected
  // state.
  const std::string before = dump_of_beta();
  // A complete form with one real file, so the upload is refused for its company and not for its
  // shape. Its boundary "g" has to match the header below.
  const std::string form = "--g\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a.pdf\"\r\n\r\n%PDF\r\n--g--\r\n";
  const testing_support::HeaderList multipart = {{"content-type", "multipart/form-data; boundary=g"}};

  // "default" is tried as well as an ordinary company, because it has a row of its own in the
  // dump.
  for (const std::string other : {"beta", "default"}) {
    const std::string q = "?company_id=" + other;
    // One body serves both the question and the time entry routes, each of which finds the fields
    // it needs in it.
    const Json in_body = Json::object({{"company_id", other}, {"body", "Hallo"}, {"action", "intake"}, {"minutes", 5}});
    const Json list = Json::array({Json(other)});
    // All requests are sent, in this order, before any reply is checked. Where the query names
    // acme, which the client may address, the other company is hidden in the body, so a check of
    // the query alone would let it through.
    const std::vector<std::pair<std::string, HttpResponse>> replies = {
        {"dashboard", client.get("/api/v1/client/dashboard" + q)},
        {"transactions", client.get("/api/v1/client/transactions" + q)},
        {"toggle", client.post("/api/v1/client/transactions/500/toggle-private" + q, "")},
        {"upload", client.post("/api/v1/client/upload" + q, form, multipart)},
        {"questions", client.get("/api/v1/transactions/500/questions" + q)},
        {"ask by query", client.post_json("/api/v1/transactions/500/questions" + q, in_body)},
        {"ask by body", client.post_json("/api/v1/transactions/500/questions?company_id=acme", in_body)},
        {"resolve", client.post("/api/v1/transactions/500/questions/resolve" + q, "")},
        {"reopen", client.post("/api/v1/transactions/500/questions/reopen" + q, "")},
        {"threads", client.get("/api/v1/questions/threads" + q + "&status=all")},
        {"bulk workflow", client.post_json("/api/v1/workbench/bulk-workflow?company_id=acme",
                                           Json::object({{"company_ids", list}, {"status", "approved"}}))},
        {"bulk reports", client.post_json("/api/v1/workbench/bulk-jaarrekening?company_id=acme",
                                          Json::object({{"company_ids", list}, {"fiscal_year", 2026}}))},
        {"time list", client.get("/api/v1/time-entries" + q)},
        {"time summary", client.get("/api/v1/time-entries/summary" + q)},
        {"time record", client.post_json("/api/v1/time-entries?company_id=acme", in_body)},
        {"time delete", client.del("/api/v1/time-entries/1" + q)},
    };
    for (const auto& [route, reply] : replies) {
      // Both answers count as turned away: 403 for the company, 404 for a row not found. The
      // company and route in the message tell which of the many replies failed.
      EXPECT_TRUE(reply.status == 403 || reply.status == 404) << other << " " << route << ": " << reply.status << " "
                                                              << reply.body;
      // Even a refusal may not quote the planted text.
      EXPECT_EQ(reply.body.find("geheim"), std::string::npos) << route;
      EXPECT_EQ(reply.body.find("123.45"), std::string::npos) << route;
    }
  }
  // Compared once after both rounds, so a difference does not say which request caused it.
  EXPECT_EQ(dump_of_beta(), before);
}

}  // namespace
