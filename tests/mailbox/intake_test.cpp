// The mail intake over the real server and a real dovecot: a new user's first receipts, what gets
// \Seen and when, store failures, recreated and non-ASCII folders, the per-poll cap, refusals.
#include <gtest/gtest.h>

#include <mutex>

#include "core/log.hpp"
#include "fixture.hpp"
#include "mailbox/client.hpp"
#include "mailbox/poll.hpp"

namespace mailbox_test {
namespace {

using core::Json;

// Joins the subjects in sorted order so that a comparison does not depend on the order of the
// list: items Oud and Nieuw give "Nieuw|Oud", an empty list gives "". The lookups are dereferenced
// unchecked, so the reply has to be a message list whose subjects are strings.
std::string subjects_of(const Json& list) {
  std::vector<std::string> subjects;
  for (const auto& item : *list["items"].as_array()) subjects.push_back(*item["subject"].as_string());
  std::sort(subjects.begin(), subjects.end());
  std::string out;
  for (const auto& s : subjects) out += (out.empty() ? "" : "|") + s;
  return out;
}

// Returns the first match as a pointer into the caller's list, so the list has to outlive it.
// nullptr means no match; of two items with the same subject, the later one cannot be reached this
// way.
const Json* item_with_subject(const Json& list, const std::string& subject) {
  for (const auto& item : *list["items"].as_array()) {
    if (*item["subject"].as_string() == subject) return &item;
  }
  return nullptr;
}

// Builds a multipart mail from a text part and the UBL example as an XML attachment. An unreadable
// file is reported with EXPECT because a gtest ASSERT cannot be used in a function that returns a
// value.
std::string ubl_mail() {
  const std::string xml = read_file(testdata() / "ubl" / "oasis-ubl-2.1" / "xml" / "UBL-Invoice-2.1-Example.xml");
  EXPECT_FALSE(xml.empty());
  return "From: einvoice@leverancier.test\r\nSubject: UBL factuur\r\nDate: Mon, 04 Mar 2024 10:00:00 +0100\r\n"
         "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"u\"\r\n\r\n--u\r\nContent-Type: text/plain\r\n\r\n"
         "E-factuur.\r\n--u\r\nContent-Type: application/xml\r\nContent-Disposition: attachment; "
         "filename=\"UBL-Invoice-2.1-Example.xml\"\r\n\r\n" +
         xml + "\r\n--u--\r\n";
}

TEST_F(MailboxApi, NewUserTakesInReceiptsListsAndDownloadsThem) {
  // Stands first because ubl_mail(), used further down, reads its XML from testdata().
  QV_NEEDS_TESTDATA();
  configure_acme();
  auto tested = post("/api/v1/mailbox/test-connection", Json::object({{"company_id", "acme"}}), anna_);
  ASSERT_EQ(tested.status, 200) << tested.body;
  EXPECT_EQ(tested.body, R"({"status":"ok"})");

  // A filter lets the client's mail without attachment in.
  auto filter = post("/api/v1/mailbox/filters",
                     Json::object({{"company_id", "acme"}, {"name", "Klant"}, {"sender_pattern", " ,klant.test, "},
                                   {"require_attachment", "no"}}),
                     anna_);
  // The pattern has blank entries around its commas. Were a blank one to match every sender, the
  // mails without a usable attachment could be let in too, and the count of three below would not
  // hold.
  ASSERT_EQ(filter.status, 200) << filter.body;

  // The order of saving fixes the UIDs that the flag check relies on: invoice 1, receipt 2,
  // spreadsheet 3, no_attachment 4, disguised SVG 5, and the UBL mail saved after the loop 6.
  for (const char* name : {"invoice_pdf.eml", "receipt_png.eml", "spreadsheet.eml", "no_attachment.eml",
                           "disguised_svg.eml"}) {
    dovecot_->save("acme", eml(name));
  }
  dovecot_->save("acme", ubl_mail());

  const Json first = poll_ok();
  // fetched counts the mails that were taken, not the six in the folder: two for their attachment
  // and one through the filter. The three left behind are not reported as skipped either.
  EXPECT_EQ(first.dump(), R"({"status":"ok","fetched":3,"saved":3,"skipped":0})");
  // Only the three taken messages are read on the server: the spreadsheet, the SVG posing as a
  // PNG and the UBL file hold nothing the OCR reads.
  const auto flags = dovecot_->flags("acme");
  // The loop checks just the entries it is given, so a missing mail would go unnoticed without
  // this count.
  ASSERT_EQ(flags.size(), 6u);
  for (const auto& [uid, text] : flags) {
    // Comparing two booleans checks both directions at once: UIDs 1, 2 and 4 must be read, and 3,
    // 5 and 6 must still be unread.
    EXPECT_EQ(text.find("\\Seen") != std::string::npos, uid == 1 || uid == 2 || uid == 4) << uid << " " << text;
  }
  // The three refused mails are still unread in the folder during this poll, yet they add to none
  // of the counts.
  EXPECT_EQ(poll_ok().dump(), R"({"status":"ok","fetched":0,"saved":0,"skipped":0})");

  const Json list = messages("company_id=acme");
  // The request names no status, so this is the filter that applies by default.
  EXPECT_EQ(*list["status_filter"].as_string(), "pending");
  // The escapes are the UTF-8 bytes of an en dash and of an a with diaeresis. Sorting goes by
  // byte, which puts "Factuur 2" before "Factuur v".
  EXPECT_EQ(subjects_of(list), "Factuur 2024-031 \xE2\x80\x93 m\xC3\xA4rz|Factuur volgt morgen|Kassabon");
  const Json* invoice = item_with_subject(list, "Factuur 2024-031 \xE2\x80\x93 m\xC3\xA4rz");
  ASSERT_NE(invoice, nullptr);
  EXPECT_EQ(*(*invoice)["sender"].as_string(), "Facturen@Bakkerij-Hoek.NL");
  // The three mails come back with +01:00, Z and -05:00, so the times are not brought to one zone.
  // Ordering them therefore needs the instant, not the text.
  EXPECT_EQ(*(*invoice)["received_at"].as_string(), "2024-03-05T14:07:09+01:00");
  EXPECT_EQ(*(*invoice)["attachment_count"].as_int64(), 1);
  EXPECT_EQ(*(*invoice)["folder"].as_string(), "INBOX");
  EXPECT_TRUE((*invoice)["error_message"].is_null());
  EXPECT_EQ(*(*item_with_subject(list, "Kassabon"))["received_at"].as_string(), "2024-03-05T13:07:09Z");
  // 08:30 at -05:00 is 13:30Z on 7 March, two days later than the other two mails, which is why
  // this one heads the list.
  EXPECT_EQ(*(*item_with_subject(list, "Factuur volgt morgen"))["received_at"].as_string(), "2024-03-07T08:30:00-05:00");
  EXPECT_EQ(*(*item_with_subject(list, "Factuur volgt morgen"))["attachment_count"].as_int64(), 0);
  // Newest first by instant: 13:07Z is 14:07+01:00, ties by id.
  EXPECT_EQ(*list["items"][0]["subject"].as_string(), "Factuur volgt morgen");

  const std::int64_t invoice_id = *(*invoice)["id"].as_int64();
  // count() hands back the single number a query yields, so it can read an id as well. The invoice
  // has one attachment, which makes the row unambiguous.
  const std::int64_t attachment_id =
      count("SELECT id FROM mailbox_attachments WHERE message_id = " + std::to_string(invoice_id));
  auto download = client_->get("/api/v1/mailbox/attachments/" + std::to_string(attachment_id) + "?company_id=acme", anna_);
  ASSERT_EQ(download.status, 200);
  EXPECT_EQ(download.body, read_file(mail_fixture("factuur.pdf")));
  // The PDF part is declared as octet-stream in the mail and kept for its .PDF name; the download
  // repeats the declared type instead of deriving one from the name.
  EXPECT_EQ(download.header("content-type").value_or(""), "application/octet-stream");
  const std::string disposition = download.header("content-disposition").value_or("");
  EXPECT_TRUE(disposition.starts_with("attachment;")) << disposition;
  // filename* carries the name percent-encoded as UTF-8: the space becomes %20 and the two bytes
  // of the a with diaeresis become %C3%A4.
  EXPECT_NE(disposition.find("filename*=UTF-8''factuur%20m%C3%A4rz.PDF"), std::string::npos) << disposition;
  // Together with the attachment disposition, this keeps a browser from running mailed content as
  // a page of the application's own origin.
  EXPECT_EQ(download.header("content-security-policy").value_or(""), "sandbox");
  const std::int64_t png_id = count(
      "SELECT a.id FROM mailbox_attachments a JOIN mailbox_messages m ON m.id = a.message_id WHERE m.subject = 'Kassabon'");
  auto png = client_->get("/api/v1/mailbox/attachments/" + std::to_string(png_id) + "?company_id=acme", anna_);
  EXPECT_EQ(png.body, read_file(mail_fixture("bon.png")));
  // The type as the message wrote it.
  EXPECT_EQ(png.header("content-type").value_or(""), "Image/PNG");

  // Another company sees none of it.
  EXPECT_EQ(client_->get("/api/v1/mailbox/attachments/" + std::to_string(png_id) + "?company_id=beta", bert_).status, 404);
  // The two refusals differ: within his own company bert gets 404 for an id that belongs to acme,
  // while naming acme itself gives 403.
  EXPECT_EQ(client_->get("/api/v1/mailbox/messages?company_id=acme", bert_).status, 403);
  expect_books_balance();
}

// Mail built to make the MIME parser build millions of objects: empty parts, header lines, the
// parameters and addresses of one header, parts nested far deeper than real mail. Each is left
// unread in the mailbox, the receipt beside them is taken, and the server answers as before.
TEST_F(MailboxApi, HostileMailIsLeftUnreadAndTheRestIsTaken) {
  configure_acme();
  const std::string receipt = eml("invoice_pdf.eml");
  // The replaced range stops just before the "\n" and so includes the "\r" of the old line. The
  // new text adds it again to keep the CRLF ending.
  auto with_subject = [](std::string mail, const std::string& subject) {
    const auto at = mail.find("Subject: ");
    return mail.replace(at, mail.find("\n", at) - at, "Subject: " + subject + "\r");
  };
  // A missing marker is reported here, and the insert at npos then throws std::out_of_range, so
  // the test cannot carry on with an unaltered mail.
  auto inserted_before = [](std::string mail, std::string_view marker, const std::string& insert) {
    const auto at = mail.find(marker);
    EXPECT_NE(at, std::string::npos) << marker;
    return mail.insert(at, insert);
  };
  std::string empty_parts;
  // A boundary line followed by a blank line is a complete part without headers or body. Placed
  // before the closing "--b1--", these 20,000 become siblings of the receipt's real parts.
  for (int i = 0; i < 20'000; ++i) empty_parts += "--b1\r\n\r\n";
  std::string header_lines;
  for (int i = 0; i < 100'000; ++i) header_lines += "X-Tag: y\r\n";
  std::string parameters;
  // A line break followed by a space folds a header, so "; a0=b; a1=b" and so on remains one
  // logical header with 60,000 parameters.
  for (int i = 0; i < 60'000; ++i) parameters += ";\r\n a" + std::to_string(i) + "=b";
  std::string addresses = "Cc: ";
  // At seven bytes an address, this gives a single header line of about 840,000 bytes.
  for (int i = 0; i < 120'000; ++i) addresses += "a@b.nl,";
  std::string nested_open;
  std::string nested_close;
  for (int i = 0; i < 20'000; ++i) {
    const std::string boundary = "n" + std::to_string(i);
    nested_open += "Content-Type: multipart/mixed; boundary=\"" + boundary + "\"\r\n\r\n--" + boundary + "\r\n";
    // The closing line goes in front of the earlier ones so that the innermost level closes first:
    // after two rounds nested_open holds n0 then n1, and nested_close holds "--n1--" then
    // "--n0--".
    nested_close = "\r\n--" + boundary + "--" + nested_close;
  }

  // The five altered mails get UIDs 1 to 5. They are built from the same receipt that is taken
  // below, so it is the inserted text that keeps them unread.
  dovecot_->save("acme", with_subject(inserted_before(receipt, "--b1--", empty_parts), "Lege delen"));
  dovecot_->save("acme", with_subject(inserted_before(receipt, "MIME-Version", header_lines), "Kopregels"));
  dovecot_->save("acme", with_subject(inserted_before(receipt, "\r\n\r\n--b1\r\nContent-Type: text/plain", parameters),
                                      "Parameters"));
  dovecot_->save("acme", with_subject(inserted_before(receipt, "MIME-Version", addresses + "\r\n"), "Adressen"));
  dovecot_->save("acme", with_subject(inserted_before(receipt, "--b1\r\nContent-Type: application/octet-stream",
                                                      "--b1\r\n" + nested_open + "x" + nested_close + "\r\n"),
                                      "Genest"));
  // Saved last, as UID 6, so that it is taken only when the poll carries on past the five mails
  // before it.
  dovecot_->save("acme", receipt);

  EXPECT_EQ(poll_ok().dump(), R"({"status":"ok","fetched":1,"saved":1,"skipped":0})");
  const auto flags = dovecot_->flags("acme");
  ASSERT_EQ(flags.size(), 6u);
  for (const auto& [uid, text] : flags) {
    EXPECT_EQ(text.find("\\Seen") != std::string::npos, uid == 6) << uid << " " << text;
  }
  EXPECT_EQ(subjects_of(messages()), "Factuur 2024-031 \xE2\x80\x93 m\xC3\xA4rz");
  EXPECT_EQ(poll_ok().dump(), R"({"status":"ok","fetched":0,"saved":0,"skipped":0})");
  expect_books_balance();
}

// An attachment is kept by its declared type or its file name, whatever its first bytes; markup
// (SVG, HTML) is refused however it is sent, since it can carry script.
TEST_F(MailboxApi, AttachmentsAreKeptByTypeOrNameAndMarkupIsRefused) {
  struct Case {
    std::string subject;
    std::string type;
    std::string filename;
    std::string bytes;
    bool kept;
  };
  // Strings with NUL bytes state their length, since a plain literal would end at the first NUL:
  // Heic is 4 + 8 + 4 + 8 = 24. Its literal is split after \x18 because the f of ftyp is a hex
  // digit and would become part of the escape.
  const std::vector<Case> cases = {
      {"Heic", "image/heic", "IMG_0042.HEIC", std::string("\0\0\0\x18" "ftypheic\0\0\0\0mif1heic", 24), true},
      {"Avif", "image/avif", "bon.avif", std::string("\0\0\0\x1c" "ftypavif\0\0\0\0", 16), true},
      {"Bmp", "image/bmp", "bon.bmp", std::string("BM6\0\0\0\0\0\0\0", 10), true},
      {"Pdf met kop", "application/pdf", "factuur.pdf", "Scan 12\r\n" + small_pdf("kop"), true},
      {"Naam beslist", "application/octet-stream", "bon.PDF", small_pdf("naam"), true},
      {"Svg", "image/svg+xml", "logo.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>", false},
      {"Svg als png", "application/octet-stream", "factuur.png", "\xEF\xBB\xBF\n <svg><script>1</script></svg>", false},
      {"Html als pdf", "text/html", "factuur.pdf", "<html><script>1</script></html>", false},
      {"Rekenblad", "application/vnd.ms-excel", "bon.xls", "\xD0\xCF\x11\xE0", false},
  };
  configure_acme();
  std::vector<std::string> kept;
  for (const auto& c : cases) {
    std::string mail = mail_with_pdf(c.subject, c.filename, c.bytes);
    // Includes the start of the following header so that the search finds the type line of the
    // attachment and not just any mention of the type.
    const std::string declared = "Content-Type: application/pdf\r\nContent-Disposition";
    mail.replace(mail.find(declared), declared.size(), "Content-Type: " + c.type + "\r\nContent-Disposition");
    dovecot_->save("acme", mail);
    if (c.kept) kept.push_back(c.subject);
  }
  // subjects_of() sorts too, so the expected names need the same order: "Avif|Bmp|Heic|Naam
  // beslist|Pdf met kop".
  std::sort(kept.begin(), kept.end());
  std::string expected;
  for (const auto& s : kept) expected += (expected.empty() ? "" : "|") + s;

  poll_ok();
  // In permissive mode a message is taken exactly when an attachment of it was kept.
  EXPECT_EQ(subjects_of(messages()), expected);
  // SQLite's length() counts the bytes of a blob but stops at the first NUL of a text. The Heic
  // bytes begin with NULs, so 24 shows that they were stored whole and as a blob.
  EXPECT_EQ(count("SELECT COUNT(*) FROM mailbox_attachments a JOIN mailbox_messages m ON m.id = a.message_id "
                  "WHERE m.subject = 'Heic' AND a.content_type = 'image/heic' AND length(a.bytes) = 24"),
            1);
}

TEST_F(MailboxApi, OnlyStoredMailIsMarkedSeenAndAFailedStoreIsOfferedAgain) {
  configure_acme();
  dovecot_->save("acme", mail_with_pdf("Eerste", "first.pdf", small_pdf("1")));
  dovecot_->save("acme", mail_with_pdf("Tweede", "second.pdf", small_pdf("2")));
  dovecot_->save("acme", mail_with_pdf("Derde", "third.pdf", small_pdf("3")));
  // The refusal hits the attachment insert and not the message insert, so the test can also tell
  // whether a message row is left behind without its attachment.
  server_->db().exec(
      "CREATE TRIGGER test_refuse_second BEFORE INSERT ON mailbox_attachments WHEN NEW.filename = 'second.pdf' "
      "BEGIN SELECT RAISE(ABORT, 'disk full'); END");

  // The poll stops at the first store that fails: mail 1 stays stored and read, while mail 3 stays
  // unread although the trigger does not refuse it.
  EXPECT_EQ(poll_now().status, 500);
  auto flags = dovecot_->flags("acme");
  EXPECT_NE(flags[1].find("\\Seen"), std::string::npos);
  EXPECT_EQ(flags[2].find("\\Seen"), std::string::npos);
  EXPECT_EQ(flags[3].find("\\Seen"), std::string::npos);
  // The message and its attachments went together or not at all.
  EXPECT_EQ(count("SELECT COUNT(*) FROM mailbox_messages WHERE subject = 'Tweede'"), 0);

  server_->db().exec("DROP TRIGGER test_refuse_second");
  EXPECT_EQ(poll_ok().dump(), R"({"status":"ok","fetched":2,"saved":2,"skipped":0})");
  EXPECT_EQ(dovecot_->seen_count("acme"), 3u);

  // Mail that was stored but is unread again (a user cleared the flag) is skipped, not doubled.
  dovecot_->mark_unread("acme", 1);
  dovecot_->save("acme", mail_with_pdf("Vierde", "fourth.pdf", small_pdf("4")));
  // fetched counts mail 1, offered again, beside the new mail 4; the first is the one skipped and
  // the second the one saved.
  EXPECT_EQ(poll_ok().dump(), R"({"status":"ok","fetched":2,"saved":1,"skipped":1})");
  EXPECT_EQ(count("SELECT COUNT(*) FROM mailbox_messages WHERE company_id = 'acme'"), 4);
  EXPECT_EQ(count("SELECT COUNT(*) FROM mailbox_attachments"), 4);
  // The skipped mail is marked read as well. Left unread, it would be fetched and skipped again at
  // the next poll.
  EXPECT_EQ(dovecot_->seen_count("acme"), 4u);
  expect_books_balance();
}

// Batches are stored while the next one is fetched: a store failure in the second batch keeps the
// first batch and the second's mails before it, read, and leaves that mail and everything after
// it (the third batch was already fetched) unread for the next poll.
TEST_F(MailboxApi, AStoreFailureInALaterBatchLeavesItAndTheRestUnread) {
  configure_acme();
  std::vector<std::string> mails;
  for (int i = 0; i < 120; ++i) {
    mails.push_back(mail_with_pdf("Bon " + std::to_string(i), "bon" + std::to_string(i) + ".pdf", small_pdf(std::to_string(i))));
  }
  dovecot_->drop_into_maildir("acme", mails);
  // The trigger goes by UID and not by subject, so the test does not depend on the order in which
  // the server numbers the dropped files.
  server_->db().exec(
      "CREATE TRIGGER test_refuse_61 BEFORE INSERT ON mailbox_messages WHEN NEW.imap_uid = 61 "
      "BEGIN SELECT RAISE(ABORT, 'disk full'); END");

  EXPECT_EQ(poll_now().status, 500);
  std::vector<std::uint32_t> seen;
  for (const auto& [uid, flags] : dovecot_->flags("acme")) {
    if (flags.find("\\Seen") != std::string::npos) seen.push_back(uid);
  }
  // The UIDs are distinct and come in rising order, so 60 of them from 1 to 60 leave no room for a
  // gap or for a later mail.
  ASSERT_EQ(seen.size(), 60u);
  EXPECT_EQ(seen.front(), 1u);
  EXPECT_EQ(seen.back(), 60u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM mailbox_messages WHERE imap_uid <= 60"), 60);
  // This covers UID 61 and also the later mails that had been fetched by the time the store
  // failed.
  EXPECT_EQ(count("SELECT COUNT(*) FROM mailbox_messages WHERE imap_uid > 60"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM mailbox_attachments"), 60);

  server_->db().exec("DROP TRIGGER test_refuse_61");
  // 120 less the 60 already stored leaves 60. None is skipped, which shows that the failed poll
  // stored nothing that it left unread.
  EXPECT_EQ(poll_ok().dump(), R"({"status":"ok","fetched":60,"saved":60,"skipped":0})");
  EXPECT_EQ(dovecot_->seen_count("acme"), 120u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM mailbox_attachments"), 120);
}

// Within a batch the taken mails are stored in pieces while the rest arrive: a store failure in a
// later piece keeps the earlier pieces and the failing piece's mails before it, read, and leaves
// that mail and the rest of the batch unread.
TEST_F(MailboxApi, AStoreFailureInALaterPieceOfOneBatchLeavesItAndTheRestUnread) {
  configure_acme();
  std::vector<std::string> mails;
  for (int i = 1; i <= 8; ++i) {
    // About 600 KiB each: four of them fill a piece.
    std::string pdf = small_pdf(std::to_string(i));
    // The filler goes in ahead of the last six bytes, so the start and end of the file stay as
    // small_pdf() made them. 600 * 1024 is 614,400 bytes.
    pdf.insert(pdf.size() - 6, std::string(600 * 1024, 'x') + "\n");
    mails.push_back(mail_with_pdf("Bon " + std::to_string(i), "bon" + std::to_string(i) + ".pdf", pdf));
  }
  dovecot_->drop_into_maildir("acme", mails);
  // Mails 1 to 4 fill the first piece, so UID 6 is the second mail of the next one. That leaves
  // mail 5 to show that a piece which fails keeps what came before the failure.
  server_->db().exec(
      "CREATE TRIGGER test_refuse_6 BEFORE INSERT ON mailbox_messages WHEN NEW.imap_uid = 6 "
      "BEGIN SELECT RAISE(ABORT, 'disk full'); END");

  EXPECT_EQ(poll_now().status, 500);
  std::vector<std::uint32_t> seen;
  for (const auto& [uid, flags] : dovecot_->flags("acme")) {
    if (flags.find("\\Seen") != std::string::npos) seen.push_back(uid);
  }
  EXPECT_EQ(seen, (std::vector<std::uint32_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM mailbox_messages WHERE imap_uid <= 5"), 5);
  EXPECT_EQ(count("SELECT COUNT(*) FROM mailbox_attachments"), 5);

  server_->db().exec("DROP TRIGGER test_refuse_6");
  EXPECT_EQ(poll_ok().dump(), R"({"status":"ok","fetched":3,"saved":3,"skipped":0})");
  EXPECT_EQ(dovecot_->seen_count("acme"), 8u);
  // The size condition shows that the large attachments were stored uncut, both those from before
  // the failure and those from the poll after it.
  EXPECT_EQ(count("SELECT COUNT(*) FROM mailbox_attachments WHERE length(bytes) > 600 * 1024"), 8);
}

TEST_F(MailboxApi, RecreatedFolderWithAnAmpersandHasItsMailStoredAgain) {
  // IMAP mailbox names are written in modified UTF-7, where "&" opens an encoded run and a literal
  // one is sent as "&-". The name has to be encoded towards the server, yet it is kept in its
  // plain form in the database.
  const std::string folder = "Bonnen&Facturen";
  dovecot_->create_folder("acme", folder);
  configure_acme(folder);
  dovecot_->save("acme", mail_with_pdf("Oud", "a.pdf", small_pdf("a")), folder);
  EXPECT_EQ(poll_ok().dump(), R"({"status":"ok","fetched":1,"saved":1,"skipped":0})");

  // The folder is removed and made again: its first message has UID 1 again, under a new
  // UIDVALIDITY, and is a new message.
  dovecot_->delete_folder("acme", folder);
  dovecot_->create_folder("acme", folder);
  dovecot_->save("acme", mail_with_pdf("Nieuw", "b.pdf", small_pdf("b")), folder);
  EXPECT_EQ(poll_ok().dump(), R"({"status":"ok","fetched":1,"saved":1,"skipped":0})");
  // Deleting the folder on the server does not remove what was stored from it, so the old mail
  // remains listed beside the new one.
  EXPECT_EQ(subjects_of(messages()), "Nieuw|Oud");
  EXPECT_EQ(count("SELECT COUNT(DISTINCT imap_uidvalidity) FROM mailbox_messages WHERE imap_uid = 1"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM mailbox_messages WHERE folder = 'Bonnen&Facturen'"), 2);
}

TEST_F(MailboxApi, SixHundredUnreadArriveOverTwoPolls) {
  configure_acme();
  std::vector<std::string> mails;
  for (int i = 0; i < 600; ++i) {
    mails.push_back(mail_with_pdf("Bon " + std::to_string(i), "bon" + std::to_string(i) + ".pdf", small_pdf(std::to_string(i))));
  }
  dovecot_->drop_into_maildir("acme", mails);
  // One poll takes at most 500 mails. The other 100 stay unread, which is all the next poll needs
  // to pick them up.
  EXPECT_EQ(poll_ok().dump(), R"({"status":"ok","fetched":500,"saved":500,"skipped":0})");
  EXPECT_EQ(poll_ok().dump(), R"({"status":"ok","fetched":100,"saved":100,"skipped":0})");
  EXPECT_EQ(dovecot_->seen_count("acme"), 600u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM mailbox_attachments"), 600);
}

// Collects every line logged while it lives.
class LogLines {
 public:
  // The listener holds a pointer to this object and may be called from the server's threads, hence
  // the lock. The message is a view, so its text is copied into lines_.
  LogLines() {
    core::log::set_listener([this](core::log::Level, std::string_view message) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(message);
    });
  }
  // Has to run before the members are destroyed, since a line logged later would otherwise reach a
  // dead mutex and vector.
  ~LogLines() { core::log::set_listener(nullptr); }
  // Returns a copy, so a test can walk the lines without holding the lock while logging goes on.
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

TEST_F(MailboxApi, WrongPasswordAndMissingSettingsAreRefused) {
  LogLines log;
  // Distinctive enough that finding it in a log line or a reply can only mean the password leaked.
  const std::string wrong = "Fout-Wachtwoord-91x";
  configure_acme("INBOX", wrong);
  auto tested = post("/api/v1/mailbox/test-connection", Json::object({{"company_id", "acme"}}), anna_);
  ASSERT_EQ(tested.status, 400) << tested.body;
  const Json refusal = tested.json();
  EXPECT_EQ(*refusal["error_key"].as_string(), "error.mailbox.connection_failed");
  EXPECT_TRUE(refusal["error_params"]["reason"].as_string()->starts_with("IMAP login failed: ")) << tested.body;
  // The same wrong password gives 400 with an error key from the connection test but 500 from a
  // poll.
  EXPECT_EQ(poll_now().status, 500);
  for (const auto& line : log.lines()) EXPECT_EQ(line.find(wrong), std::string::npos) << line;
  EXPECT_EQ(tested.body.find(wrong), std::string::npos);

  // Company default's mailbox is never lent to a company without settings of its own.
  save_setting("default", "mailbox_imap_host", "127.0.0.1");
  save_setting("default", "mailbox_imap_username", "acme");
  save_setting("default", "mailbox_imap_password", kPassword);
  // A poll without settings is a skip with status 200, while the connection test below refuses the
  // same company with 400.
  auto skipped = poll_now("beta", &bert_);
  ASSERT_EQ(skipped.status, 200) << skipped.body;
  EXPECT_EQ(skipped.body, R"({"status":"skipped","reason":"mailbox_not_configured"})");
  auto untested = post("/api/v1/mailbox/test-connection", Json::object({{"company_id", "beta"}}), bert_);
  EXPECT_EQ(untested.status, 400);
  EXPECT_EQ(*untested.json()["error_key"].as_string(), "error.mailbox.not_configured");

  // The password is stored sealed, and only an administrator of default may set IMAP settings.
  EXPECT_EQ(count("SELECT COUNT(*) FROM settings WHERE key = 'mailbox_imap_password' AND value LIKE '%" + wrong + "%'"), 0);
  auto own = client_->post(
      "/api/v1/settings?company_id=acme",
      Json::object({{"company_id", "acme"}, {"key", "mailbox_imap_host"}, {"value", "evil.example"}}).dump(), json(anna_));
  EXPECT_EQ(own.status, 403) << own.body;
  // A user without mailbox.read in the company.
  EXPECT_EQ(poll_now("acme", &bert_).status, 403);
}

TEST_F(MailboxApi, SilentServerEndsWithinItsTimeOut) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zeroed, so the port is 0 and the kernel picks a free one; getsockname() reads it back below
  // for the client to use.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::listen(listener, 4);
  socklen_t length = sizeof address;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);

  mailbox::MailboxConfig config;
  config.host = "127.0.0.1";
  config.port = ntohs(address.sin_port);
  config.username = "acme";
  config.password = kPassword;
  const auto started = std::chrono::steady_clock::now();
  // Called directly instead of through the server so that the time limits can be cut to 700 ms.
  // The store callback has to give one outcome per mail, but the handshake fails before any mail
  // is fetched. Nothing accepts the connection: the kernel completes it from the listen backlog,
  // so the client connects and then waits for a TLS answer.
  auto polled = mailbox::poll_mailbox(config, {}, [](std::span<const mailbox::FetchedMail> mails) {
    return mailbox::BatchStore{std::vector(mails.size(), mailbox::StoreOutcome::Saved), std::nullopt};
  }, {std::chrono::milliseconds(700), std::chrono::milliseconds(700)});
  const auto took = std::chrono::steady_clock::now() - started;
  ::close(listener);
  ASSERT_FALSE(polled);
  ASSERT_TRUE(polled.error().imap);
  EXPECT_EQ(polled.error().imap->display(), "IMAP connection failed: TLS: handshake timed out");
  // Well above the 700 ms limits to allow for a slow machine, yet low enough to catch a wait that
  // ignores them.
  EXPECT_LT(took, std::chrono::seconds(5));

  // The listener is closed by now, so an attempt to connect would fail differently. The answer
  // tls_required shows that the setting is refused before any connection is made.
  config.use_tls = false;
  auto plain = mailbox::test_imap_connection(config);
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().display(), "IMAP connection failed: error.mailbox.tls_required");
}

TEST_F(MailboxApi, PassPollsEnabledCompaniesAndAnswersTheShortestInterval) {
  configure_acme();
  save_setting("acme", "mailbox_enabled", "true");
  save_setting("acme", "mailbox_poll_interval_minutes", "5");
  save_setting("beta", "mailbox_enabled", "true");
  save_setting("beta", "mailbox_poll_interval_minutes", "60");
  dovecot_->save("acme", eml("invoice_pdf.eml"));
  dovecot_->save("acme", eml("receipt_png.eml"));
  LogLines log;
  // The shorter of acme's 5 and beta's 60 minutes. Beta is enabled without IMAP settings, which
  // does not end the pass: it is logged with zero counts.
  EXPECT_EQ(mailbox::mailbox_poll_pass(server_->pool()), 5);
  const auto lines = log.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "mailbox_loop: company=acme fetched=2 saved=2"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "mailbox_loop: company=beta fetched=0 saved=0"), lines.end());
  EXPECT_EQ(count("SELECT COUNT(*) FROM mailbox_messages WHERE company_id = 'acme'"), 2);

  save_setting("acme", "mailbox_poll_interval_minutes", "30");
  // The shortest interval is now 30 minutes, but the answer is 15, so the pass does not wait
  // longer than that.
  EXPECT_EQ(mailbox::mailbox_poll_pass(server_->pool()), 15);
  // The leading space keeps the value from being read as 5, which would have made the answer 5
  // again.
  save_setting("acme", "mailbox_poll_interval_minutes", " 5");
  EXPECT_EQ(mailbox::mailbox_poll_pass(server_->pool()), 15);
}

}  // namespace
}  // namespace mailbox_test
