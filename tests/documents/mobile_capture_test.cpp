// POST /api/v1/mobile-capture over the real server: the three rows, the hints, the limits and
// the ids of captures that arrive together.
#include <gtest/gtest.h>

#include <thread>

#include "documents/mobile_capture.hpp"
#include "fixture.hpp"

namespace documents_test {
namespace {

// Posts captures as a given caller and compares the reply with the rows in the database. The first
// test follows a session caller and an API key caller through the message, attachment and capture
// rows. The second collects refusals and then uses up the rate limit, so the number of requests it
// makes matters. The third sends captures from several threads at once and counts the distinct
// ids.
class MobileCaptureApi : public DocumentsApi {
 protected:
  HttpResponse capture(const std::vector<Part>& parts, const HeaderList& who, const std::string& company = "acme") {
    return client_->post("/api/v1/mobile-capture?company_id=" + company, multipart_body(parts), with_multipart(who));
  }
  // An absent value comes back as the word "NULL", while a failed query marks the test as failed
  // and gives an empty string.
  std::string text(const std::string& sql) {
    std::string out;
    auto done = server_->pool().with_connection([&](storage::Connection& c) -> core::Result<void> {
      out = TRY(c.query_text(sql)).value_or("NULL");
      return {};
    });
    EXPECT_TRUE(done);
    return out;
  }
};

TEST_F(MobileCaptureApi, SavesMessageAttachmentAndHintsTogether) {
  // The first bytes are not valid UTF-8, so content handled as text on the way could come out
  // changed.
  const std::string photo = "\xFF\xD8\xFF photo bytes";
  // Each field tries one rule: the amount is trimmed, the currency is put in capitals and blank
  // notes are stored as NULL. Part names are case-sensitive, so "Photo" is not taken for the file.
  auto reply = capture({{"photo", "IMG_1.jpg", "image/heic", photo},
                        {"amount", std::nullopt, std::nullopt, "  12,50 "},
                        {"currency", std::nullopt, std::nullopt, "eur"},
                        {"category", std::nullopt, std::nullopt, "eten"},
                        {"notes", std::nullopt, std::nullopt, "   "},
                        {"Photo", "x.jpg", "text/html", "ignored"}},
                       anna_);
  ASSERT_EQ(reply.status, 200) << reply.body;
  const auto json = reply.json();
  const auto id = *json["mailbox_message_id"].as_int64();
  // Comparing the whole text also fixes the order of the keys and shows that no others are sent,
  // such as the notes. Only the id is unknown beforehand, so it is filled in from the reply.
  EXPECT_EQ(json.dump(), R"({"status":"saved","mailbox_message_id":)" + std::to_string(id) +
                             R"(,"amount":"12,50","currency":"EUR","category":"eten","filename":"IMG_1.jpg","bytes":)" +
                             std::to_string(photo.size()) + "}");
  const std::string where = " WHERE id = " + std::to_string(id);
  EXPECT_EQ(text("SELECT subject FROM mailbox_messages" + where), "Mobile capture 12,50 EUR (eten)");
  EXPECT_EQ(text("SELECT folder || '/' || status || '/' || attachment_count FROM mailbox_messages" + where),
            "MOBILE/pending/1");
  EXPECT_EQ(text("SELECT sender FROM mailbox_messages" + where), anna_id_);
  EXPECT_EQ(text("SELECT content_type FROM mailbox_attachments WHERE message_id = " + std::to_string(id)), "image/heic");
  EXPECT_EQ(server_->db().count("SELECT length(bytes) FROM mailbox_attachments WHERE message_id = " + std::to_string(id)),
            static_cast<std::int64_t>(photo.size()));
  EXPECT_EQ(text("SELECT captured_by FROM mobile_captures WHERE mailbox_message_id = " + std::to_string(id)), anna_id_);
  EXPECT_EQ(text("SELECT notes FROM mobile_captures WHERE mailbox_message_id = " + std::to_string(id)), "NULL");
  // The audit entry need not be in the table when the reply arrives, so the log is flushed before
  // it is read.
  server_->flush_audit();
  EXPECT_EQ(text("SELECT details FROM audit_log WHERE action = 'mobile_capture'"),
            "amount=Some(\"12,50\") category=Some(\"eten\") bytes=" + std::to_string(photo.size()));
  expect_books_balance();

  // An API key: sender "mobile", no capturing user; only a category gives its own subject.
  const auto key = HeaderList{{"authorization", "Bearer " + server_->add_api_key(anna_id_, "acme")}};
  // This part has neither a filename nor a type, so the defaults checked below apply: "bon.jpg"
  // and application/octet-stream. The currency comes without an amount; it is stored, but stays
  // out of the subject.
  auto by_key = capture({{"file", std::nullopt, std::nullopt, "abc"}, {"category", std::nullopt, std::nullopt, "eten"},
                         {"currency", std::nullopt, std::nullopt, "usd"}},
                        key);
  ASSERT_EQ(by_key.status, 200) << by_key.body;
  const std::string key_id = std::to_string(*by_key.json()["mailbox_message_id"].as_int64());
  EXPECT_EQ(text("SELECT sender || '|' || subject FROM mailbox_messages WHERE id = " + key_id), "mobile|Mobile capture (eten)");
  EXPECT_EQ(text("SELECT captured_by FROM mobile_captures WHERE mailbox_message_id = " + key_id), "NULL");
  EXPECT_EQ(text("SELECT currency FROM mobile_captures WHERE mailbox_message_id = " + key_id), "USD");
  EXPECT_EQ(*by_key.json()["filename"].as_string(), "bon.jpg");
  EXPECT_EQ(text("SELECT content_type FROM mailbox_attachments WHERE message_id = " + key_id), "application/octet-stream");

  // Another company's caller is refused.
  EXPECT_EQ(capture({{"file", "a.jpg", "image/jpeg", "abc"}}, bert_).status, 403);
}

// The request count is exact: six refused cases, one capture of the largest size and thirteen
// small ones make twenty, and the twenty-first meets the limit. A case added to the table takes
// one off the loop further down.
TEST_F(MobileCaptureApi, RefusalsAndLimits) {
  struct Case {
    std::vector<Part> parts;
    std::string key;
  };
  // The third and fourth cases fix the order of the checks: an empty file of a wrong type is
  // refused for its type, and an empty PNG for having no content. The second shows that a type
  // with a parameter is not accepted. The last gets past the type check in capitals, so letter
  // case doesn't count there.
  const std::vector<Case> cases = {
      {{{"file", "a.txt", "text/plain", "abc"}}, "error.mobile_capture.bad_content_type"},
      {{{"file", "a.pdf", "application/pdf; charset=x", "abc"}}, "error.mobile_capture.bad_content_type"},
      {{{"image", "a.pdf", "text/plain", ""}}, "error.mobile_capture.bad_content_type"},
      {{{"file", "a.png", "image/png", ""}}, "error.mobile_capture.no_file"},
      {{{"amount", std::nullopt, std::nullopt, "3,00"}}, "error.mobile_capture.no_file"},
      {{{"file", "a.png", "IMAGE/PNG", std::string(documents::kCaptureFileBytesMax + 1, 'x')}},
       "error.mobile_capture.too_large"},
  };
  for (const auto& c : cases) {
    auto reply = capture(c.parts, anna_);
    ASSERT_EQ(reply.status, 400) << reply.body;
    EXPECT_EQ(*reply.json()["error_key"].as_string(), c.key);
  }
  // One byte less than the refused file, so the limit itself is still allowed. The notes make the
  // request longer still, which shows that the limit applies to the file and not to the whole
  // body.
  auto largest = capture({{"file", "a.png", "IMAGE/PNG", std::string(documents::kCaptureFileBytesMax, 'x')},
                          {"notes", std::nullopt, std::nullopt, "bijna te groot"}},
                         anna_);
  ASSERT_EQ(largest.status, 200) << largest.body;
  // Ten times 1024 times 1024, written out so that a changed constant fails here.
  EXPECT_EQ(largest.json()["bytes"].as_int64(), 10'485'760);
  // Only the largest file was saved; the six refusals left no rows behind.
  EXPECT_EQ(server_->db().count("SELECT COUNT(*) FROM mobile_captures"), 1);
  EXPECT_EQ(server_->db().count("SELECT COUNT(*) FROM mailbox_messages"), 1);

  // Twenty captures per five minutes (the refusals above counted too); the next is refused
  // before its body is looked at.
  for (int i = 0; i < 13; ++i) ASSERT_EQ(capture({{"file", "a.jpg", "image/jpeg", "abc"}}, anna_).status, 200) << i;
  // On its own this body would get a 400 for its type, so the 429 shows that the rate limit is
  // checked first.
  auto limited = capture({{"file", "a.jpg", "text/plain", ""}}, anna_);
  EXPECT_EQ(limited.status, 429);
  // The key stands under "error" here, not under "error_key" as in the refusals above.
  EXPECT_EQ(*limited.json()["error"].as_string(), "error.mobile_capture.rate_limited");
}

TEST_F(MobileCaptureApi, CapturesArrivingTogetherAllSave) {
  // A message id taken from a clock ahead of ours: the next capture still gets a fresh one.
  server_->db().exec(
      "INSERT INTO mailbox_messages (company_id, imap_uid, folder, received_at) VALUES ('acme', 9000000000000, "
      "'MOBILE', '2030-01-01 00:00:00')");
  auto first = capture({{"file", "a.jpg", "image/jpeg", "abc"}}, anna_);
  ASSERT_EQ(first.status, 200) << first.body;
  // One above the planted value: the new id follows the highest one stored when that is ahead.
  EXPECT_EQ(server_->db().count("SELECT MAX(imap_uid) FROM mailbox_messages"), 9000000000001);

  std::vector<std::thread> threads;
  std::atomic<int> saved{0};
  std::vector<HeaderList> sessions;
  // The list is complete before a thread starts, so the threads only read it and it can't move in
  // memory under them.
  for (int i = 0; i < 6; ++i) sessions.push_back({{"x-session-id", server_->add_session(anna_id_)}});
  for (int i = 0; i < 6; ++i) {
    // The index is captured by value because the loop goes on changing it; what is captured by
    // reference outlives the threads, which are joined below.
    threads.emplace_back([&, i] {
      // Each thread has a client of its own, so the requests can really overlap.
      HttpClient client = server_->client();
      const auto& who = sessions[static_cast<std::size_t>(i)];
      auto reply = client.post("/api/v1/mobile-capture?company_id=acme",
                               multipart_body({{"file", "a" + std::to_string(i) + ".jpg", "image/jpeg", "abc"}}),
                               with_multipart(who));
      if (reply.status == 200) ++saved;
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(saved.load(), 6);
  // The planted row, the first capture and the six from the threads make eight. Two captures
  // sharing an id would bring the distinct count below that.
  EXPECT_EQ(server_->db().count("SELECT COUNT(DISTINCT imap_uid) FROM mailbox_messages WHERE folder = 'MOBILE'"), 8);
}

}  // namespace
}  // namespace documents_test
