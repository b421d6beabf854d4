// The client portal over the real server: the dashboard, the paged bookings with their exact
// debit totals, the private mark, and documents uploaded into the mailbox inbox.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "portal/fixture.hpp"

namespace {

using namespace portal_test;

// This is the largest part size in bytes that the upload tests expect to pass: 25 * 1024 * 1024 =
// 26'214'400. One test sends exactly this many bytes and expects 200, then one byte more and
// expects 400, so the constant has to equal the server's bound and not merely lie near it.
constexpr std::size_t kPartMax = 26'214'400;

// One form part before encoding. A filename or type of nullopt leaves the attribute or header out
// altogether, which is not the same as an empty string: multipart() would then write filename="".
// Tests leave them out to reach the server's fallbacks, upload.bin and application/octet-stream.
struct Part {
  std::string name;
  std::optional<std::string> filename;
  std::optional<std::string> type;
  std::string data;
};

// Encodes the form by hand so a test controls every byte, including control characters in names
// and types. Nothing is escaped: a quote or line break in a name would end its header early, and
// data may not hold a line that begins with "--" and the boundary. The default boundary has to
// match the header that upload() sends.
std::string multipart(const std::vector<Part>& parts, const std::string& boundary = "grens42") {
  std::string body;
  for (const auto& part : parts) {
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + part.name + "\"";
    if (part.filename) body += "; filename=\"" + *part.filename + "\"";
    body += "\r\n";
    if (part.type) body += "Content-Type: " + *part.type + "\r\n";
    // The empty line ends the part's headers. The line break after the data belongs to the next
    // delimiter, so a part holding "x" is still one byte long and data that itself ends in a line
    // break keeps it.
    body += "\r\n" + part.data + "\r\n";
  }
  // The two extra dashes after the boundary mark the end of the form; with no parts at all, this
  // is the whole body.
  return body + "--" + boundary + "--\r\n";
}

// Tests send files over HTTP through upload() and then look in the database with
// attachment_bytes() and client_messages(). Reading the tables directly catches a reply that
// reports success without storing, and a refusal that stores something all the same.
class ClientPortal : public PortalServer {
 protected:
  // Always addresses acme, whoever the caller is, so the same helper also serves the test of a
  // user without the client key.
  HttpResponse upload(HttpClient& who, const std::vector<Part>& parts) {
    return who.post("/api/v1/client/upload?company_id=acme", multipart(parts),
                    {{"content-type", "multipart/form-data; boundary=grens42"}});
  }
  // The stored bytes of the one attachment the condition names.
  std::string attachment_bytes(const std::string& condition) {
    auto stored = server.pool().with_connection([&](storage::Connection& c) -> core::Result<std::string> {
      // The condition goes into the SQL as it stands and only the first row is read, so it must
      // single out one attachment, by message id or by a filename used once in the test.
      auto row = TRY(c.prepare("SELECT bytes FROM mailbox_attachments WHERE " + condition));
      // The marker keeps a missing attachment apart from one stored with no bytes, which would
      // come back as an empty string.
      if (!TRY(row.step())) return std::string("<none>");
      const auto bytes = TRY(row.blob("bytes"));
      // Built from both ends of the blob rather than from a C string, so zero bytes inside an
      // attachment survive.
      return std::string(bytes.begin(), bytes.end());
    });
    EXPECT_TRUE(stored.has_value());
    // A failed query has already been recorded as a failure here, and the caller goes on with an
    // empty string. ASSERT_TRUE cannot be used in this function, because it returns without a
    // value.
    return stored ? *stored : std::string();
  }
  // Counts acme's messages of all senders and statuses, so a test can compare it with the sum of
  // all it uploaded.
  std::int64_t client_messages() {
    return number("SELECT COUNT(*) FROM mailbox_messages WHERE company_id = 'acme' AND folder = 'CLIENT'");
  }
};

// Dates decide the order that this test relies on: booking 2 is newest, then booking 1, then the
// bulk dated in 2025. The steps share state: the mark set on booking 1 is what the filter and
// dashboard checks see, and the second toggle takes it away again.
TEST_F(ClientPortal, ListsPagesWithExactDebitTotals) {
  // Booking 1: two debit lines of 100.10 and 200.20 against one credit line.
  testing_support::exec_on_books(
      server.pool(), "acme",
      "INSERT INTO transactions (company_id, id, journal_id, description, period_number, fiscal_year, date) "
      "VALUES ('acme', 1, 'MEMO', 'Twee regels', 1, 2026, '2026-01-05');"
      "INSERT INTO transaction_lines (company_id, transaction_id, line_nr, account_id, effective_date, description, "
      "amount, debit_credit) VALUES ('acme', 1, 1, '4000', '2026-01-05', 'r', '100.10', 'Debit'), "
      "('acme', 1, 2, '4000', '2026-01-05', 'r', '200.20', 'Debit'), "
      "('acme', 1, 3, '1100', '2026-01-05', 'r', '300.30', 'Credit');");
  // Written without decimals on purpose to show the total comes back as "1500", not padded to
  // "1500.00".
  add_booking("acme", 2, "2026-01-06", "1500");
  // Numbers 3 to 205 are 203 bookings, which with the first two make 205, just enough to exceed
  // the page cap of 200. Their earlier date keeps them off the small first page.
  for (int i = 3; i <= 205; ++i) add_booking("acme", i, "2025-12-01", "1.00");
  // Dated later than anything in acme, so if the listing ignored the company, this booking would
  // come first and the total would be 206.
  add_booking("beta", 500, "2026-06-01", "9.99");

  auto first = client.get("/api/v1/client/transactions?company_id=acme&per_page=2");
  ASSERT_EQ(first.status, 200) << first.body;
  // The whole body is compared, which also fixes the order of the keys. Booking 1 shows 100.10 +
  // 200.20 = 300.30 because only debit lines are added; with the credit line the sum would be
  // 600.60.
  EXPECT_EQ(first.body,
            R"({"items":[{"id":2,"date":"2026-01-06","journal_id":"MEMO","description":"Boeking","is_private":false,)"
            R"("debit_total":"1500"},{"id":1,"date":"2026-01-05","journal_id":"MEMO","description":"Twee regels",)"
            R"("is_private":false,"debit_total":"300.30"}],"total":205,"page":1,"per_page":2})");

  // Out-of-range values are moved to the nearest bound, 201 to 200 and page 0 to page 1, and the
  // reply reports the values in effect, not the ones asked for.
  auto capped = client.get("/api/v1/client/transactions?company_id=acme&per_page=201&page=0");
  ASSERT_EQ(capped.status, 200);
  EXPECT_EQ(capped.json()["items"].size(), 200u);
  EXPECT_EQ(capped.json()["per_page"].as_int64(), 200);
  EXPECT_EQ(capped.json()["page"].as_int64(), 1);
  // A page past the end is an empty list rather than an error, and the total still counts all 205
  // rows.
  auto past = client.get("/api/v1/client/transactions?company_id=acme&page=99");
  EXPECT_EQ(past.json()["items"].size(), 0u);
  EXPECT_EQ(past.json()["total"].as_int64(), 205);
  // A negative size is refused, while one that is too large is lowered.
  EXPECT_EQ(client.get("/api/v1/client/transactions?company_id=acme&per_page=-1").status, 400);

  // The private mark flips, shows in the filter and on the dashboard, and flips back.
  auto marked = client.post("/api/v1/client/transactions/1/toggle-private?company_id=acme", "");
  ASSERT_EQ(marked.status, 200) << marked.body;
  EXPECT_EQ(marked.body, R"({"status":"ok","id":1,"is_private":true})");
  auto only_private = client.get("/api/v1/client/transactions?company_id=acme&filter=private");
  ASSERT_EQ(only_private.json()["items"].size(), 1u);
  EXPECT_EQ(only_private.json()["items"][0]["id"].as_int64(), 1);
  // Filter values are case-sensitive, and an unknown one such as "Private" lists everything
  // instead of failing.
  EXPECT_EQ(client.get("/api/v1/client/transactions?company_id=acme&filter=Private").json()["total"].as_int64(), 205);
  // The business filter is the complement of the private one: 205 - 1 = 204.
  EXPECT_EQ(client.get("/api/v1/client/transactions?company_id=acme&filter=business").json()["total"].as_int64(), 204);

  auto dashboard = client.get("/api/v1/client/dashboard?company_id=acme");
  ASSERT_EQ(dashboard.status, 200) << dashboard.body;
  const Json board = dashboard.json();
  EXPECT_EQ(board["total_transactions"].as_int64(), 205);
  EXPECT_EQ(board["private_transactions"].as_int64(), 1);
  // The dashboard stops at ten recent bookings although 205 exist.
  EXPECT_EQ(board["recent_transactions"].size(), 10u);
  // Index 1 is booking 1, since booking 2 has the later date and comes first.
  EXPECT_EQ(board["recent_transactions"][1]["is_private"], Json(true));

  EXPECT_EQ(client.post("/api/v1/client/transactions/1/toggle-private?company_id=acme", "").json()["is_private"],
            Json(false));
  // Booking 500 does exist, but in beta. The lookup stays within the addressed company, so the
  // caller gets the same 404 as for a number that is nowhere in use.
  auto foreign = client.post("/api/v1/client/transactions/500/toggle-private?company_id=acme", "");
  EXPECT_EQ(foreign.status, 404);
  EXPECT_EQ(foreign.json()["error_params"]["id"], Json("500"));
  // The status alone would not show that beta's mark was left untouched, so the row itself is
  // read.
  EXPECT_EQ(number("SELECT is_private FROM transactions WHERE company_id = 'beta' AND id = 500"), 0);
}

// The description holds double quotes, a backslash, a letter outside ASCII and, through char(10),
// a real line break. The private mark is set by the insert itself, so the listing must take it
// from the row and not from an earlier toggle.
TEST_F(ClientPortal, ListsTextsEscapedAsJson) {
  // A private booking whose description JSON has to escape.
  testing_support::exec_on_books(
      server.pool(), "acme",
      "INSERT INTO transactions (company_id, id, journal_id, description, period_number, fiscal_year, date, "
      "is_private) VALUES ('acme', 7, 'MEMO', 'Zeg \"hoi\" \\ caf\u00e9' || char(10) || 'x', 1, 2026, "
      "'2026-02-01', 1);"
      "INSERT INTO transaction_lines (company_id, transaction_id, line_nr, account_id, effective_date, description, "
      "amount, debit_credit) VALUES ('acme', 7, 1, '4000', '2026-02-01', 'r', '12.50', 'Debit'), "
      "('acme', 7, 2, '1100', '2026-02-01', 'r', '12.50', 'Credit');");
  auto reply = client.get("/api/v1/client/transactions?company_id=acme");
  ASSERT_EQ(reply.status, 200) << reply.body;
  // In the reply the quotes and the backslash each gain a backslash, the line break becomes the
  // two characters \n, and the accented letter stays as it is. The 50 at the end is the page size
  // used when the request names none.
  EXPECT_EQ(reply.body,
            "{\"items\":[{\"id\":7,\"date\":\"2026-02-01\",\"journal_id\":\"MEMO\",\"description\":"
            "\"Zeg \\\"hoi\\\" \\\\ caf\u00e9\\nx\",\"is_private\":true,\"debit_total\":\"12.50\"}],\"total\":1,"
            "\"page\":1,\"per_page\":50}");
}

// Takes the totals through the ways they can change: rows inserted by SQL, bookings made by the
// route, marks set and removed, and deletions. Calling expect_totals() after each stage ties a
// count that has drifted from its rows to the step that caused it.
TEST_F(ClientPortal, TheTotalFollowsEveryBookingDeletionAndMark) {
  // This user belongs to "default" only, yet the deletions below address acme and are expected to
  // succeed.
  HttpClient admin = as(server.add_user({"beheer", {{"default", "Admin"}}, {"default"}}));
  // The totals as each filter and the dashboard show them, checked against a count of the rows.
  const auto expect_totals = [&](std::int64_t all, std::int64_t marked) {
    // One row per page shows that the total does not depend on how many items are returned.
    const std::string base = "/api/v1/client/transactions?company_id=acme&per_page=1";
    EXPECT_EQ(client.get(base).json()["total"].as_int64(), all);
    EXPECT_EQ(client.get(base + "&filter=private").json()["total"].as_int64(), marked);
    EXPECT_EQ(client.get(base + "&filter=business").json()["total"].as_int64(), all - marked);
    const Json board = client.get("/api/v1/client/dashboard?company_id=acme").json();
    EXPECT_EQ(board["total_transactions"].as_int64(), all);
    EXPECT_EQ(board["private_transactions"].as_int64(), marked);
    EXPECT_EQ(number("SELECT COUNT(*) FROM transactions WHERE company_id = 'acme'"), all);
    EXPECT_EQ(number("SELECT COUNT(*) FROM transactions WHERE company_id = 'acme' AND is_private = 1"), marked);
  };
  // A company without bookings has to report zeros, not fail for want of anything counted.
  expect_totals(0, 0);
  // Present before acme's first booking so that a count taken across companies would be one too
  // high at each later stage.
  add_booking("beta", 1, "2026-02-01", "5.00");
  add_booking("acme", 900, "2026-02-01", "5.00");

  std::vector<std::int64_t> booked;
  for (int i = 0; i < 2; ++i) {
    const Json line_debit = Json::object({{"line_nr", 1}, {"account_id", "4000"}, {"effective_date", "2026-03-10"},
                                          {"description", "r"}, {"amount", "12.50"}, {"debit_credit", "Debit"}});
    const Json line_credit = Json::object({{"line_nr", 2}, {"account_id", "1100"}, {"effective_date", "2026-03-10"},
                                           {"description", "r"}, {"amount", "12.50"}, {"debit_credit", "Credit"}});
    // The id of 0 leaves the numbering to the server; the number it picks is read from the reply
    // and used below to mark and delete the booking.
    auto reply = clerk.post_json("/api/v1/journals/book?company_id=acme&force=true",
                                 Json::object({{"company_id", "acme"}, {"id", 0}, {"journal_id", "MEMO"},
                                               {"description", "Via de route"}, {"period_number", 3},
                                               {"fiscal_year", 2026}, {"date", "2026-03-10"},
                                               {"lines", Json::array({line_debit, line_credit})}}));
    ASSERT_EQ(reply.status, 200) << reply.body;
    booked.push_back(reply.json()["id"].as_int64().value_or(0));
  }
  // One booking inserted directly and two through the route make 3; beta's is not among them.
  expect_totals(3, 0);

  const std::string mark = "/api/v1/client/transactions/" + std::to_string(booked[0]) + "/toggle-private?company_id=acme";
  ASSERT_EQ(client.post(mark, "").status, 200);
  ASSERT_EQ(client.post("/api/v1/client/transactions/900/toggle-private?company_id=acme", "").status, 200);
  expect_totals(3, 2);
  ASSERT_EQ(client.post(mark, "").status, 200);
  expect_totals(3, 1);
  // Marks the booking a third time, so on, off and on again. It has to be private when deleted,
  // otherwise the next step would not show the private count going down.
  ASSERT_EQ(client.post(mark, "").status, 200);

  // A private booking deleted takes its mark with it; another company's count stays its own.
  auto deleted = admin.del("/api/v1/transactions/delete?company_id=acme&id=" + std::to_string(booked[0]));
  ASSERT_EQ(deleted.status, 200) << deleted.body;
  expect_totals(2, 1);
  // Booking 900 is marked too, so both numbers drop by one, from (2, 1) to (1, 0), leaving the
  // unmarked second booking from the route.
  auto gone = admin.del("/api/v1/transactions/delete?company_id=acme&id=900");
  ASSERT_EQ(gone.status, 200) << gone.body;
  expect_totals(1, 0);
  EXPECT_EQ(number("SELECT total FROM transaction_counts WHERE company_id = 'beta'"), 1);
}

// Covers two kinds of refusal: a user inside acme whose group lacks the client key, and a user who
// may not address the company at all. The same four routes are tried by the integration user or by
// the others, and the last checks confirm that nothing was changed.
TEST_F(ClientPortal, KeysOfTheAddressedCompanyGuardEveryRoute) {
  add_booking("acme", 1, "2026-01-05", "10");
  // A reader and an integration user hold no client key in acme; a bookkeeper of beta may not
  // address acme at all.
  HttpClient integration = as(server.add_user({"koppeling", {{"acme", "Api"}}, {"acme"}}));
  EXPECT_EQ(error_key(reader.get("/api/v1/client/dashboard?company_id=acme")), "error.permission_denied");
  EXPECT_EQ(error_key(integration.get("/api/v1/client/transactions?company_id=acme")), "error.permission_denied");
  EXPECT_EQ(error_key(integration.post("/api/v1/client/transactions/1/toggle-private?company_id=acme", "")),
            "error.permission_denied");
  // The part itself is acceptable, so the refusal can only come from the missing key and not from
  // the check on files.
  EXPECT_EQ(error_key(upload(integration, {{"file", "a.pdf", "application/pdf", "%PDF"}})),
            "error.permission_denied");
  for (const std::string target : {"/api/v1/client/dashboard?company_id=acme",
                                   "/api/v1/client/transactions?company_id=acme"}) {
    EXPECT_EQ(outsider.get(target).status, 403) << target;
  }
  EXPECT_EQ(outsider.post("/api/v1/client/transactions/1/toggle-private?company_id=acme", "").status, 403);
  // The reverse direction: acme's own client cannot look into beta.
  EXPECT_EQ(client.get("/api/v1/client/dashboard?company_id=beta").status, 403);
  // The refused toggles must not have flipped the mark before they were turned away.
  EXPECT_EQ(number("SELECT is_private FROM transactions WHERE company_id = 'acme' AND id = 1"), 0);
  EXPECT_EQ(client_messages(), 0);
}

// Sends four parts in one request, each with a different difficulty, and follows them from the
// reply through the stored rows and the audit log to the dashboard. Two unusable requests at the
// end must leave the count as it was.
TEST_F(ClientPortal, UploadStoresEachPartAsAnInboxMessageWithCleanNames) {
  using namespace std::string_literals;
  // The s suffix keeps the text after the zero byte, where a plain literal would be cut off. The
  // data also holds a line that begins like the boundary but stops one digit short, and ends in a
  // line break that must not be taken for the delimiter's.
  const std::string pdf = "%PDF-1.4\n\x00\x01\xff binary\r\n--grens4 not the boundary\r\n"s;
  // The note has no filename but is stored as a file; the empty "leeg" part is skipped. Of the two
  // names with a path only the last segment remains, and the control character in "bon\x01
  // maart.pdf" is dropped, giving "bon maart.pdf".
  auto reply = upload(client, {{"note", std::nullopt, std::nullopt, "hallo"},
                               {"file", "C:/fakepath/../bon\x01 maart.pdf", "application/pdf", pdf},
                               {"leeg", "leeg.txt", "text/plain", ""},
                               {"x", "../../etc/passwd", "text/plain; charset=utf-8\x7f", "root"}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  const Json body = reply.json();
  // Three of four parts remain, so indexes in the reply do not match those sent: the last part is
  // files[2]. The test stops here on a different size because the lines below index the list.
  ASSERT_EQ(body["files"].size(), 3u) << reply.body;
  EXPECT_EQ(body["status"], Json("uploaded"));
  EXPECT_EQ(body["files"][0]["filename"], Json("upload.bin"));
  EXPECT_EQ(body["files"][0]["bytes"].as_int64(), 5);
  EXPECT_EQ(body["files"][1]["filename"], Json("bon maart.pdf"));
  EXPECT_EQ(body["files"][2]["filename"], Json("passwd"));

  const std::string second = std::to_string(*body["files"][1]["message_id"].as_int64());
  EXPECT_EQ(attachment_bytes("message_id = " + second), pdf);
  EXPECT_EQ(text("SELECT content_type || '|' || subject || '|' || sender || '|' || status || '|' || source "
                 "FROM mailbox_messages m JOIN mailbox_attachments a ON a.message_id = m.id WHERE m.id = " + second),
            "application/pdf|Klant-upload: bon maart.pdf|" + client_id + "|pending|client_upload");
  // The inner query sets the order before the values are joined. The note had no type and the last
  // part had one with a control character in it, and both end up as application/octet-stream.
  EXPECT_EQ(text("SELECT group_concat(content_type, ',') FROM (SELECT content_type FROM mailbox_attachments "
                 "ORDER BY id)"),
            "application/octet-stream,application/pdf,application/octet-stream");
  // Messages from one request must still get different numbers.
  EXPECT_EQ(number("SELECT COUNT(DISTINCT imap_uid) FROM mailbox_messages WHERE folder = 'CLIENT'"), 3);
  // Flush first, since audit entries may not have reached the table when the reply arrives. The
  // count is of stored files, not of the four parts sent.
  server.flush_audit();
  EXPECT_EQ(text("SELECT details FROM audit_log WHERE action = 'client_upload'"), "count=3");

  auto dashboard = client.get("/api/v1/client/dashboard?company_id=acme").json();
  EXPECT_EQ(dashboard["pending_uploads"].as_int64(), 3);

  // An empty file is skipped without complaint next to others, but a request with nothing else in
  // it is an error.
  auto empty = upload(client, {{"file", "leeg.pdf", "application/pdf", ""}});
  EXPECT_EQ(error_key(empty), "error.client.no_files");
  auto not_a_form = client.post("/api/v1/client/upload?company_id=acme", "x", {{"content-type", "text/plain"}});
  EXPECT_EQ(not_a_form.status, 400);
  EXPECT_EQ(client_messages(), 3);
}

// Tries both bounds from either side: the size of a part and the number of parts. They differ in
// effect, because an oversized part leaves earlier parts stored, while too many parts store
// nothing.
TEST_F(ClientPortal, UploadBoundsPartsAndKeepsTheStoredOnes) {
  const std::string exact(kPartMax, 'a');
  auto fits = upload(client, {{"file", "groot.bin", std::nullopt, exact}});
  ASSERT_EQ(fits.status, 200) << fits.body.substr(0, 200);
  EXPECT_EQ(fits.json()["files"][0]["bytes"].as_int64(), static_cast<std::int64_t>(kPartMax));

  // The parts are handled in order: the first is stored, the second is one byte over and ends the
  // request, and the third is not reached. The reply is an error even though one file was kept.
  auto over = upload(client, {{"a", "eerste.txt", "text/plain", "eerste"},
                              {"b", "te-groot.bin", std::nullopt, exact + "b"},
                              {"c", "derde.txt", "text/plain", "derde"}});
  EXPECT_EQ(over.status, 400);
  EXPECT_EQ(error_key(over), "error.client.upload_too_large");
  EXPECT_EQ(text("SELECT group_concat(filename, ',') FROM (SELECT filename FROM mailbox_attachments ORDER BY id)"),
            "groot.bin,eerste.txt");

  std::vector<Part> many;
  // Twenty-one parts are one too many; removing one below gives the largest accepted number.
  for (int i = 0; i < 21; ++i) many.push_back({"f", "f" + std::to_string(i) + ".txt", "text/plain", "x"});
  auto too_many = upload(client, many);
  EXPECT_EQ(too_many.status, 400);
  EXPECT_EQ(error_key(too_many), "error.client.too_many_parts");
  many.pop_back();
  EXPECT_EQ(upload(client, many).status, 200);
  // The sum is 1 for the exact fit, 1 kept from the oversized request, 0 from the 21 parts and 20
  // from the last upload.
  EXPECT_EQ(client_messages(), 22);
  server.flush_audit();
  // Only the two accepted requests are logged; the one that failed halfway leaves no entry.
  EXPECT_EQ(number("SELECT COUNT(*) FROM audit_log WHERE action = 'client_upload'"), 2);
}

// Uses up the allowance with requests that are themselves refused for holding only an empty file.
// No clock is moved, so the test relies on all its requests falling within one window.
TEST_F(ClientPortal, TheTwentyFirstUploadWithinFiveMinutesIsRefused) {
  for (int i = 0; i < 20; ++i) {
    // Refused uploads count too.
    EXPECT_EQ(upload(client, {{"f", "leeg", std::nullopt, ""}}).status, 400);
  }
  // This file would be accepted on its own, so only the number of earlier requests can refuse it.
  auto limited = upload(client, {{"f", "bon.pdf", "application/pdf", "%PDF"}});
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.json()["error"], Json("error.client.upload_rate_limited"));
  EXPECT_EQ(client_messages(), 0);
}

// Uses curl as a second, independent encoder of the form, with a boundary of its own, so the
// server is not tested against multipart() alone.
TEST_F(ClientPortal, CurlUploadsAnInvoiceThatReadsBackByteForByte) {
  QV_NEEDS_TESTDATA();
  const std::string invoice = (testdata_root() / "ubl/oasis-ubl-2.1/xml/UBL-Invoice-2.1-Example.xml").string();
  const std::string session = server.add_session(client_id);
  // The reply body is discarded and only the status code is printed, so the pipe carries just
  // three digits. The proxy is bypassed because the server listens on the local machine. Single
  // quotes protect the arguments from the shell, so the path may not contain one.
  const std::string command = "curl -s --noproxy '*' -o /dev/null -w '%{http_code}' -H 'x-session-id: " + session +
                              "' -F 'file=@" + invoice + ";type=application/xml' -F 'opmerking=factuur maart' " +
                              "'http://127.0.0.1:" + std::to_string(server.port()) +
                              "/api/v1/client/upload?company_id=acme'";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char status[8] = {};
  // Nothing to read means that curl did not run, for instance because it is not installed.
  ASSERT_NE(std::fgets(status, sizeof status, pipe), nullptr);
  pclose(pipe);
  EXPECT_STREQ(status, "200");

  std::ifstream file(invoice, std::ios::binary);
  std::stringstream content;
  content << file.rdbuf();
  // An unreadable file would give an empty string, so the size is checked before the content is
  // used as the expected value.
  ASSERT_GT(content.str().size(), 1000u);
  EXPECT_EQ(attachment_bytes("filename = 'UBL-Invoice-2.1-Example.xml'"), content.str());
  EXPECT_EQ(text("SELECT content_type FROM mailbox_attachments WHERE filename = 'UBL-Invoice-2.1-Example.xml'"),
            "application/xml");
  // The text field "opmerking" is stored as a message of its own beside the invoice.
  EXPECT_EQ(client_messages(), 2);
}

}  // namespace
