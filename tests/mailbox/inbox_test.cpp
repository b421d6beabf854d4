// The inbox routes on stored rows: the list's cap and order across both stored time forms,
// dismissal, a hostile file name, and processing through the OCR service.
#include <gtest/gtest.h>

#include "../documents/glyfo_fake.hpp"
#include "core/time.hpp"
#include "fixture.hpp"

namespace mailbox_test {
namespace {

using core::Json;

// Puts rows straight into the tables, so these tests need no poll and control each stored value.
// The text is pasted into the SQL unescaped: a single quote in an argument ends the literal, which
// the file name test uses on purpose.
class InboxApi : public MailboxApi {
 protected:
  std::int64_t insert_message(const std::string& company, const std::string& subject, const std::string& received_at,
                              std::int64_t uid) {
    server_->db().exec("INSERT INTO mailbox_messages (company_id, imap_uid, folder, subject, received_at) VALUES ('" +
                       company + "', " + std::to_string(uid) + ", 'INBOX', '" + subject + "', '" + received_at + "')");
    // The highest id is the new row, since the tests insert one row at a time.
    return count("SELECT MAX(id) FROM mailbox_messages");
  }
  std::int64_t insert_attachment(std::int64_t message, const std::string& filename, const std::string& type,
                                 const std::string& hex_bytes) {
    // The bytes are given as hex digits and stored through SQLite's x'...' blob literal.
    server_->db().exec("INSERT INTO mailbox_attachments (message_id, filename, content_type, bytes) VALUES (" +
                       std::to_string(message) + ", '" + filename + "', '" + type + "', x'" + hex_bytes + "')");
    // Keeps the message's counter in step with its attachment rows, because this insert goes
    // around the code that normally stores both.
    server_->db().exec("UPDATE mailbox_messages SET attachment_count = attachment_count + 1 WHERE id = " +
                       std::to_string(message));
    return count("SELECT MAX(id) FROM mailbox_attachments");
  }
};

TEST_F(InboxApi, ListsTheTwoHundredLatestAcrossBothTimeForms) {
  // 250 messages a minute apart; every other one stored in SQLite's own form (UTC), the others
  // in RFC 3339 at +02:00, where the text alone would sort them wrongly.
  const auto base = *core::Timestamp::parse_rfc3339("2024-03-01T08:00:00+00:00");
  // Message 0 is stored as 08:00 in UTC and message 1 as 10:01 at +02:00, one minute later. The
  // uid is i + 1, so each message has its own.
  for (int i = 0; i < 250; ++i) {
    const auto at = base.plus_seconds(60 * i);
    insert_message("acme", std::to_string(i), i % 2 == 0 ? at.to_sqlite() : at.to_rfc3339_at_offset(7200), i + 1);
  }
  // Newer than all of acme's messages, so it would come first if the list let another company's
  // rows through.
  insert_message("beta", "van beta", "2030-01-01T00:00:00Z", 1);
  const Json list = messages("company_id=acme");
  const auto& items = *list["items"].as_array();
  ASSERT_EQ(items.size(), 200u);
  for (std::size_t k = 0; k < items.size(); ++k) {
    // Newest first: k = 0 is message 249 and k = 199 is message 50, so the oldest fifty are cut
    // off.
    ASSERT_EQ(*items[k]["subject"].as_string(), std::to_string(249 - k)) << k;
  }
  EXPECT_EQ(list["status_filter"].dump(), R"("pending")");
  // The status is case-sensitive: "ALL" is not "all" and finds nothing.
  EXPECT_EQ(messages("company_id=acme&status=ALL")["items"].as_array()->size(), 0u);
}

TEST_F(InboxApi, DismissTwiceAndOnlyInTheOwnCompany) {
  const std::int64_t id = insert_message("acme", "Bon", "2024-03-01T08:00:00Z", 1);
  const std::string path = "/api/v1/mailbox/messages/" + std::to_string(id) + "/dismiss";
  // The second round shows that dismissing a dismissed message succeeds with the same reply.
  for (int i = 0; i < 2; ++i) {
    auto dismissed = client_->post(path + "?company_id=acme", "", anna_);
    ASSERT_EQ(dismissed.status, 200) << dismissed.body;
    EXPECT_EQ(dismissed.body, R"({"status":"dismissed","id":)" + std::to_string(id) + "}");
  }
  EXPECT_EQ(messages("company_id=acme")["items"].as_array()->size(), 0u);
  EXPECT_EQ(*messages("company_id=acme&status=dismissed")["items"][0]["status"].as_string(), "dismissed");
  const std::int64_t other = insert_message("beta", "Andere", "2024-03-01T08:00:00Z", 1);
  // Anna may use acme, but the message is beta's: the id alone must not be enough, and the row has
  // to stay pending.
  auto foreign = client_->post("/api/v1/mailbox/messages/" + std::to_string(other) + "/dismiss?company_id=acme", "", anna_);
  EXPECT_EQ(foreign.status, 404);
  EXPECT_EQ(count("SELECT COUNT(*) FROM mailbox_messages WHERE status = 'pending' AND company_id = 'beta'"), 1);
  expect_books_balance();
}

TEST_F(InboxApi, HostileFileNameAndTypeGiveASoundDownload) {
  const std::int64_t id = insert_message("acme", "Bon", "2024-03-01T08:00:00Z", 1);
  // The single quotes step out of the SQL literal so that char(13, 10) puts a real CRLF into the
  // stored name and type. Copied unchanged into the response, they would add a Set-Cookie and an X
  // header.
  const std::int64_t attachment =
      insert_attachment(id, "bon\"' || char(13, 10) || 'Set-Cookie: a=1\".pdf", "text/html' || char(13, 10) || 'X: y",
                        "255044462D");
  auto download = client_->get("/api/v1/mailbox/attachments/" + std::to_string(attachment) + "?company_id=acme", anna_);
  ASSERT_EQ(download.status, 200);
  // The hex digits 255044462D are the bytes of "%PDF-", so the content itself comes back
  // unchanged.
  EXPECT_EQ(download.body, "%PDF-");
  // The stored type starts with "text/html", but the download is sent under a neutral type.
  EXPECT_EQ(download.header("content-type").value_or(""), "application/octet-stream");
  EXPECT_FALSE(download.header("set-cookie").has_value());
  EXPECT_FALSE(download.header("x").has_value());
  const std::string disposition = download.header("content-disposition").value_or("");
  EXPECT_TRUE(disposition.starts_with("attachment; filename=\"")) << disposition;
  EXPECT_EQ(disposition.find_first_of("\r\n"), std::string::npos);
}

TEST_F(InboxApi, ProcessSendsAttachmentsToTheServiceAndRecordsTheOutcome) {
  documents_test::GlyfoFake glyfo;
  // Saved for "default" only, yet used for acme's message.
  save_setting("default", "glyfo_service_url", glyfo.url());
  const std::int64_t id = insert_message("acme", "Bon", "2024-03-01T08:00:00Z", 1);
  insert_attachment(id, "a.pdf", "application/pdf", "255044462D31");
  insert_attachment(id, "b.png", "image/png", "89504E47");
  const std::string path = "/api/v1/mailbox/messages/" + std::to_string(id) + "/process?company_id=acme";

  // The draft is the first "parsed" value that is not null: the first item has none, the second
  // has null, so the third supplies it. The items and both counters are passed on as the service
  // gave them, even though there are three items for two attachments.
  glyfo.answer(200, R"({"items":[{"text":"x"},{"parsed":null},{"parsed":{"total":"4.50"}}],"succeeded":2,"failed":1})");
  auto processed = client_->post(path, "", anna_);
  ASSERT_EQ(processed.status, 200) << processed.body;
  EXPECT_EQ(processed.body, R"({"status":"processed","id":)" + std::to_string(id) +
                                R"(,"items":[{"text":"x"},{"parsed":null},{"parsed":{"total":"4.50"}}],"succeeded":2,)"
                                R"("failed":1,"draft":{"total":"4.50"}})");
  // Both attachments travel in a single batch request.
  ASSERT_EQ(glyfo.received().size(), 1u);
  EXPECT_EQ(glyfo.received()[0].target, "/v1/ocr/batch?profile=mobile");
  EXPECT_NE(glyfo.received()[0].body.find("filename=\"b.png\""), std::string::npos);

  // A message that is already processed can be processed again. When the service fails, the caller
  // gets a 500, and the message moves to "error" with the service's status and body in its text.
  glyfo.answer(503, "overbelast");
  auto failed = client_->post(path, "", anna_);
  EXPECT_EQ(failed.status, 500);
  const Json row = messages("company_id=acme&status=error")["items"][0];
  EXPECT_EQ(*row["error_message"].as_string(), "glyfo batch returned 503 Service Unavailable: overbelast");

  const std::int64_t bare = insert_message("acme", "Leeg", "2024-03-01T08:00:00Z", 2);
  auto empty = client_->post("/api/v1/mailbox/messages/" + std::to_string(bare) + "/process?company_id=acme", "", anna_);
  EXPECT_EQ(empty.body, R"({"status":"processed","id":)" + std::to_string(bare) + R"(,"items":[],"draft":null})");
  // Still the two requests from before: a message without attachments is marked processed without
  // calling the service, and its reply has no counters.
  EXPECT_EQ(glyfo.received().size(), 2u);
  EXPECT_EQ(client_->post("/api/v1/mailbox/messages/" + std::to_string(bare) + "/process?company_id=beta", "", bert_).status,
            404);
  expect_books_balance();
}

}  // namespace
}  // namespace mailbox_test
