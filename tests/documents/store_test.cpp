// The document store over the real server: upload, list, download and delete in both storage
// modes, the size and signature limits, served content types, and the storage-root confinement.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "documents/files.hpp"
#include "documents/store.hpp"
#include "fixture.hpp"

namespace documents_test {
namespace {

namespace fs = std::filesystem;

// Runs one document through its whole life with no storage mode set by the test, so the content
// goes into the row. The order matters: the refused upload comes first to show an empty table, and
// the foreign calls come before the delete so that there is still something for them to miss.
TEST_F(DocumentsApi, DatabaseModeUploadListDownloadDelete) {
  // Several pieces written into the row and streamed out, each with a short last one, and bytes
  // that tell one offset from another.
  std::string pdf = small_pdf();
  // Adds 2,297,155 bytes. 251 shares no factor with a power of two, so pieces of such a size never
  // line up with the pattern: bytes 65,536 apart differ by 25 steps, and a swapped or repeated
  // piece shows up in the comparison below.
  for (std::size_t i = 0; i < 2 * 1024 * 1024 + 200'003; ++i) pdf.push_back(static_cast<char>(i % 251));
  // Filed with a booking the company has; one it does not have takes no document.
  testing_support::exec_on_books(
      server_->pool(), "acme",
      "INSERT INTO transactions (company_id, id, journal_id, description, period_number, fiscal_year, date) "
      "VALUES ('acme', 7, 'MEMO', 'Factuur', 3, 2025, '2025-03-01'); INSERT INTO transaction_lines (company_id, "
      "transaction_id, line_nr, account_id, effective_date, description, amount, debit_credit) VALUES ('acme', 7, 1, "
      "'4000', '2025-03-01', 'x', '5.00', 'Debit'), ('acme', 7, 2, '1300', '2025-03-01', 'x', '5.00', 'Credit')");
  // Booking 8 was not inserted above, so the upload must fail as a whole: the 404 comes with an
  // empty documents table, not with a document left without its booking.
  auto unfiled = upload("acme", {{"file", "Factuur maart.pdf", "application/pdf", pdf}}, anna_, "&transaction_id=8");
  EXPECT_EQ(unfiled.status, 404) << unfiled.body;
  EXPECT_EQ(server_->db().count("SELECT COUNT(*) FROM documents"), 0);
  auto uploaded = upload("acme", {{"file", "Factuur maart.pdf", "application/pdf", pdf}}, anna_, "&transaction_id=7");
  ASSERT_EQ(uploaded.status, 200) << uploaded.body;
  const auto reply = uploaded.json();
  // Compares the start of the serialized reply, which fixes the order of the first two keys as
  // well as the status. Adding a key before "id" breaks this check.
  EXPECT_TRUE(reply.dump().starts_with(R"({"status":"uploaded","id")"));
  EXPECT_EQ(*reply["filename"].as_string(), "Factuur maart.pdf");
  EXPECT_EQ(reply["size"].as_int64(), static_cast<std::int64_t>(pdf.size()));
  const std::string id = *reply["id"].as_string();
  EXPECT_EQ(id.size(), 36u);
  expect_books_balance();
  // The business event, committed together with the document.
  auto audited = server_->pool().with_connection([&](storage::Connection& c) {
    return c.query_int("SELECT COUNT(*) FROM audit_log WHERE company_id = 'acme' AND action = 'upload' "
                       "AND entity_type = 'document' AND entity_id = ?1 AND details = 'Factuur maart.pdf'",
                       id);
  });
  // The outer result is about the query having run, the inner value about a row having come back.
  // value_or(0) turns an absent value into an ordinary failed comparison instead of an access to
  // nothing.
  ASSERT_TRUE(audited);
  EXPECT_EQ(audited->value_or(0), 1);

  auto list = client_->get("/api/v1/documents?company_id=acme", anna_);
  ASSERT_EQ(list.status, 200) << list.body;
  const auto listed = list.json();
  ASSERT_EQ(listed["items"].size(), 1u);
  // The index is spelled as std::size_t because a bare 0 is also a null pointer constant and could
  // match the overload that takes a key.
  const auto& item = listed["items"][std::size_t{0}];
  EXPECT_EQ(*item["id"].as_string(), id);
  EXPECT_EQ(item["transaction_id"].as_int64(), 7);
  EXPECT_EQ(*item["mime_type"].as_string(), "application/pdf");
  EXPECT_EQ(item["size_bytes"].as_int64(), static_cast<std::int64_t>(pdf.size()));
  // Fixes the number of fields per item, so a field added to the listing fails here until the
  // count is raised on purpose.
  EXPECT_EQ(item.size(), 6u);
  // As a filter, an unknown booking just matches nothing, unlike the 404 it causes on upload. A
  // value that is no number is a malformed request and gives 400.
  EXPECT_EQ(client_->get("/api/v1/documents?company_id=acme&transaction_id=8", anna_).json()["items"].size(), 0u);
  EXPECT_EQ(client_->get("/api/v1/documents?company_id=acme&transaction_id=x", anna_).status, 400);

  auto download = client_->get("/api/v1/documents/download?company_id=acme&id=" + id, anna_);
  ASSERT_EQ(download.status, 200);
  EXPECT_EQ(download.body, pdf);
  EXPECT_EQ(download.header("content-type"), "application/pdf");
  // The name goes out twice: as a quoted string that keeps the space, and percent-encoded as
  // UTF-8, where the space becomes %20, for clients that read the extended parameter.
  EXPECT_EQ(download.header("content-disposition"),
            "inline; filename=\"Factuur maart.pdf\"; filename*=UTF-8''Factuur%20maart.pdf");
  EXPECT_EQ(download.header("content-security-policy"), "sandbox");

  // Another company's caller cannot see it, by list, download or delete.
  EXPECT_EQ(client_->get("/api/v1/documents?company_id=acme", bert_).status, 403);
  // Bert asks under his own company here, so the access check that gave 403 above lets him
  // through. The 404 therefore depends on the lookup matching the company as well as the id.
  auto foreign = client_->get("/api/v1/documents/download?company_id=beta&id=" + id, bert_);
  EXPECT_EQ(foreign.status, 404);
  EXPECT_EQ(*foreign.json()["error_params"]["entity"].as_string(), "Document");
  EXPECT_EQ(client_->del("/api/v1/documents/delete?company_id=beta&id=" + id, bert_).status, 404);

  // Also shows that the refused delete from the other company left the row in place, since there
  // is still a document to delete.
  auto deleted = client_->del("/api/v1/documents/delete?company_id=acme&id=" + id, anna_);
  ASSERT_EQ(deleted.status, 200) << deleted.body;
  EXPECT_EQ(deleted.body, R"({"status":"deleted"})");
  EXPECT_EQ(client_->get("/api/v1/documents/download?company_id=acme&id=" + id, anna_).status, 404);
  // A request with no id at all is answered like one for an unknown document, with 404 and not
  // 400.
  EXPECT_EQ(client_->get("/api/v1/documents/download?company_id=acme", anna_).status, 404);
  expect_books_balance();
}

// Follows the same life cycle with the content in a file. The row then holds the path and the
// metadata, so each step checks both the disk and the database.
TEST_F(DocumentsApi, FilesystemModeWritesUnderTheRootAndDeleteRemovesTheFile) {
  testing_support::TempDir root;
  // The root is set for "default" while the mode is set per company. The trailing slash is
  // deliberate: other tests give the root without one, and both spellings must lead to the same
  // file.
  set_setting("default", "document_storage_path", root.path().string() + "/");
  set_setting("acme", "document_storage", "filesystem");
  const std::string pdf = small_pdf() + std::string(200'000, 'x');  // several streamed pieces

  auto uploaded = upload("acme", {{"file", "Factuur maart.pdf", "application/pdf", pdf}}, anna_);
  ASSERT_EQ(uploaded.status, 200) << uploaded.body;
  const std::string id = *uploaded.json()["id"].as_string();
  // The path is root, company, then the id, an underscore and the cleaned name, in which the space
  // became an underscore. The id in front keeps two uploads with the same name apart.
  const fs::path file = root.path() / "acme" / (id + "_Factuur_maart.pdf");
  ASSERT_TRUE(fs::exists(file));
  EXPECT_EQ(read_file(file), pdf);
  auto audited = server_->pool().with_connection([&](storage::Connection& c) {
    return c.query_int("SELECT COUNT(*) FROM audit_log WHERE action = 'upload' AND entity_id = ?1", id);
  });
  ASSERT_TRUE(audited);
  EXPECT_EQ(audited->value_or(0), 1);
  // The content is not kept twice: the data column has no bytes when the file holds them.
  EXPECT_EQ(server_->db().count("SELECT length(data) FROM documents WHERE id = '" + id + "'"), 0);

  auto download = client_->get("/api/v1/documents/download?company_id=acme&id=" + id, anna_);
  ASSERT_EQ(download.status, 200);
  EXPECT_EQ(download.body, pdf);
  EXPECT_EQ(download.header("content-type"), "application/pdf");

  // A hostile name stays a name: the file lands in the company folder.
  auto dotted = upload("acme", {{"file", "../x y.pdf", "application/pdf", small_pdf()}}, anna_);
  ASSERT_EQ(dotted.status, 200) << dotted.body;
  // The reply keeps the name as it was sent; only the name on disk is changed. "../x y.pdf"
  // becomes ".._x_y.pdf", where the slash is gone and the dots, now behind the id, no longer name
  // a parent folder.
  EXPECT_EQ(*dotted.json()["filename"].as_string(), "../x y.pdf");
  EXPECT_TRUE(fs::exists(root.path() / "acme" / (*dotted.json()["id"].as_string() + "_.._x_y.pdf")));

  ASSERT_EQ(client_->del("/api/v1/documents/delete?company_id=acme&id=" + id, anna_).status, 200);
  EXPECT_FALSE(fs::exists(file));
  // The delete takes the file only. The folder still holds the document with the dotted name at
  // this point.
  EXPECT_TRUE(fs::exists(root.path() / "acme"));

  // A value that is "filesystem" only up to case or blanks keeps the content in the row.
  set_setting("acme", "document_storage", " filesystem");
  auto in_row = upload("acme", {{"file", "a.pdf", "application/pdf", small_pdf()}}, anna_);
  ASSERT_EQ(in_row.status, 200);
  // A null storage_path is what marks a document whose content is in the row.
  EXPECT_EQ(server_->db().count("SELECT COUNT(*) FROM documents WHERE storage_path IS NULL AND id = '" +
                                *in_row.json()["id"].as_string() + "'"),
            1);
  expect_books_balance();
}

// A document kept as a file goes out from the file itself: whole, with its length and the
// headers a document from the row gets, on a connection that stays usable after it.
TEST_F(DocumentsApi, FilesystemDownloadsAreWholeWithTheirLengthOnAKeptConnection) {
  testing_support::TempDir root;
  set_setting("default", "document_storage_path", root.path().string());
  set_setting("acme", "document_storage", "filesystem");
  std::string pdf = small_pdf();
  // Adds 5,250,657 bytes, with the same period of 251 so that misplaced pieces are noticed.
  for (std::size_t i = 0; i < 5 * 1024 * 1024 + 7'777; ++i) pdf.push_back(static_cast<char>(i % 251));
  auto uploaded = upload("acme", {{"file", "Factuur maart.pdf", "application/pdf", pdf}}, anna_);
  ASSERT_EQ(uploaded.status, 200) << uploaded.body;
  const std::string id = *uploaded.json()["id"].as_string();
  const std::string target = "/api/v1/documents/download?company_id=acme&id=" + id;

  // One connection serves every request in this test. If a reply carried more or fewer bytes than
  // its length says, the next response would be read from the wrong place and fail.
  testing_support::HttpConnection connection("127.0.0.1", server_->port());
  // HEAD stands between two GETs on purpose: body bytes wrongly sent after its headers would be
  // taken for the start of the last reply.
  for (const std::string method : {"GET", "HEAD", "GET"}) {
    ASSERT_TRUE(connection.write_request({method, target, anna_, {}}));
    // The reader has to be told about HEAD, because its reply states the full content length with
    // no body behind it; otherwise it would wait for bytes that do not come.
    auto reply = connection.read_response(method == "HEAD");
    ASSERT_TRUE(reply) << method;
    ASSERT_EQ(reply->status, 200) << reply->body;
    EXPECT_EQ(reply->header("content-length"), std::to_string(pdf.size()));
    EXPECT_FALSE(reply->header("transfer-encoding"));
    EXPECT_EQ(reply->header("content-type"), "application/pdf");
    EXPECT_EQ(reply->header("content-disposition"),
              "inline; filename=\"Factuur maart.pdf\"; filename*=UTF-8''Factuur%20maart.pdf");
    EXPECT_EQ(reply->header("content-security-policy"), "sandbox");
    // Compared inside EXPECT_TRUE so that a failure prints the method and the size, not megabytes
    // of content.
    EXPECT_TRUE(method == "HEAD" ? reply->body.empty() : reply->body == pdf) << method << " " << reply->body.size();
  }

  // A file shortened or grown on disk since its upload is not the document any more: refused
  // before a byte of it goes out, so no client takes it for the whole document.
  const fs::path file = root.path() / "acme" / (id + "_Factuur_maart.pdf");
  // Covers a cut file, an empty one and one that is a single byte too long, so the length must
  // match exactly and not merely suffice. The zero is typed because all elements of the braced
  // list need one type.
  for (const std::uintmax_t size : {pdf.size() - 1000, std::uintmax_t{0}, pdf.size() + 1}) {
    fs::resize_file(file, size);
    // Still the same connection, so each refusal must also be a complete reply that leaves it
    // usable for the next round.
    ASSERT_TRUE(connection.write_request({"GET", target, anna_, {}}));
    auto reply = connection.read_response();
    ASSERT_TRUE(reply) << size;
    EXPECT_EQ(reply->status, 500) << size;
    EXPECT_EQ(*reply->json()["error_key"].as_string(), "error.storage") << size;
  }
}

// A rollback in the database cannot undo a file already written, so the store has to remove it
// itself when the insert fails. The trigger forces that failure.
TEST_F(DocumentsApi, AFileWhoseRowCannotBeInsertedIsRemoved) {
  testing_support::TempDir root;
  set_setting("default", "document_storage_path", root.path().string());
  set_setting("acme", "document_storage", "filesystem");
  server_->db().exec(
      "CREATE TRIGGER refuse_documents BEFORE INSERT ON documents BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto uploaded = upload("acme", {{"file", "a.pdf", "application/pdf", small_pdf()}}, anna_);
  EXPECT_EQ(uploaded.status, 500) << uploaded.body;
  // The test never creates this folder, so its existence shows that the upload got as far as the
  // disk. Without this check an empty folder would say nothing about the cleanup.
  ASSERT_TRUE(fs::exists(root.path() / "acme"));
  EXPECT_TRUE(fs::is_empty(root.path() / "acme"));
}

// The row, its content placeholder and the content are one write: a failure after the row went
// in leaves no row behind with missing content.
TEST_F(DocumentsApi, AContentThatCannotBeWrittenLeavesNoRow) {
  // The insert passes this trigger, and only a later UPDATE of the data column sets it off, which
  // places the failure between the row and its content. The 500 below depends on the content being
  // written by such an UPDATE.
  server_->db().exec(
      "CREATE TRIGGER refuse_content BEFORE UPDATE OF data ON documents BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto uploaded = upload("acme", {{"file", "a.pdf", "application/pdf", small_pdf()}}, anna_);
  EXPECT_EQ(uploaded.status, 500) << uploaded.body;
  EXPECT_EQ(client_->get("/api/v1/documents?company_id=acme", anna_).json()["items"].size(), 0u);
}

TEST_F(DocumentsApi, SizeLimitAndSignatures) {
  std::string largest = small_pdf();
  // Exactly the limit, 25 * 1024 * 1024 = 26,214,400 bytes, must pass; the byte pushed on further
  // down makes it the smallest size that is refused.
  largest.resize(documents::kDocumentBytesMax, 'x');
  auto passes = upload("acme", {{"file", "big.pdf", "application/pdf", largest}}, anna_);
  ASSERT_EQ(passes.status, 200) << passes.body;
  EXPECT_EQ(passes.json()["size"].as_int64(), 26'214'400);
  auto whole = client_->get("/api/v1/documents/download?company_id=acme&id=" + *passes.json()["id"].as_string(), anna_);
  EXPECT_TRUE(whole.body == largest) << whole.body.size();
  largest.push_back('x');
  auto refused = upload("acme", {{"file", "big.pdf", "application/pdf", largest}}, anna_);
  // This body is over the document limit but under the cap for a whole request, so it gets the 400
  // with an error key and not the 413 tested next.
  ASSERT_EQ(refused.status, 400) << refused.body;
  EXPECT_EQ(*refused.json()["error_key"].as_string(), "error.upload.too_large");
  EXPECT_EQ(*refused.json()["error_params"]["max_mb"].as_string(), "25");
  // A body far past the cap is refused before it is buffered.
  testing_support::HttpConnection connection("127.0.0.1", server_->port());
  // Sends the headers alone, announcing one byte more than the cap, and never a body. A server
  // that waited for the content before deciding would not answer, so the 413 must come from the
  // announced length.
  ASSERT_TRUE(connection.write_raw("POST /api/v1/documents?company_id=acme HTTP/1.1\r\nhost: x\r\nx-session-id: " +
                                   anna_[0].second + "\r\ncontent-type: multipart/form-data; boundary=" + kBoundary +
                                   "\r\ncontent-length: " + std::to_string(documents::kUploadBodyBytesMax + 1) +
                                   "\r\n\r\n"));
  auto huge = connection.read_response();
  ASSERT_TRUE(huge);
  EXPECT_EQ(huge->status, 413);

  auto text = upload("acme", {{"file", "notes.txt", "text/plain", "hello there"}}, anna_);
  EXPECT_EQ(*text.json()["error_key"].as_string(), "error.upload.unsupported_format");
  // Only the first part counts, whatever it is.
  auto second = upload("acme", {{"note", std::nullopt, std::nullopt, "x"}, {"file", "a.pdf", std::nullopt, small_pdf()}},
                       anna_);
  // The PDF in the second part is acceptable by itself; the upload fails because the first part,
  // "x", has no known signature.
  EXPECT_EQ(*second.json()["error_key"].as_string(), "error.upload.unsupported_format");
  // The body is just the closing delimiter: well formed as multipart, but without a single part.
  auto empty = client_->post("/api/v1/documents?company_id=acme", std::string("--") + kBoundary + "--\r\n",
                             with_multipart(anna_));
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(*empty.json()["error"].as_string(), "No file uploaded");
  auto not_multipart = client_->post("/api/v1/documents?company_id=acme", small_pdf(), anna_);
  EXPECT_EQ(not_multipart.status, 400);

  // No file name, no declared type.
  auto bare = upload("acme", {{"file", std::nullopt, std::nullopt, std::string("\xFF\xD8\xFF\x00", 4)}}, anna_);
  // Four bytes are enough for a JPEG signature. The content decides whether the upload is
  // accepted, so a missing name and type do not stop it; the name falls back to "document".
  ASSERT_EQ(bare.status, 200) << bare.body;
  EXPECT_EQ(*bare.json()["filename"].as_string(), "document");
  auto listed = client_->get("/api/v1/documents?company_id=acme", anna_).json();
  // The list also holds the large PDF from above, so the item is looked up by id instead of
  // assuming an order. The flag keeps the loop from passing when nothing matches.
  bool found = false;
  for (std::size_t i = 0; i < listed["items"].size(); ++i) {
    if (*listed["items"][i]["id"].as_string() == *bare.json()["id"].as_string()) {
      found = true;
      // The listing reports the declared type, or this fallback when there was none, even though
      // the content was recognised as a JPEG.
      EXPECT_EQ(*listed["items"][i]["mime_type"].as_string(), "application/octet-stream");
    }
  }
  EXPECT_TRUE(found);
}

TEST(DocumentSniff, SignatureTable) {
  using documents::DocumentKind;
  struct Case {
    std::string bytes;
    // Empty means that the bytes match no supported signature.
    std::optional<DocumentKind> kind;
  };
  // Most signatures come with a near miss: FF D8 FF fails and a fourth byte makes it pass, and
  // RIFF needs all of "WEBP" after its four size bytes. Strings holding a zero byte are given a
  // length, as the literal alone would end there.
  const std::vector<Case> cases = {
      {std::string("\xFF\xD8\xFF\x00", 4), DocumentKind::Jpeg},
      {"\xFF\xD8\xFF", std::nullopt},
      {"%PDF", std::nullopt},
      {"%PDF-", DocumentKind::Pdf},
      {std::string("\x89PNG\r\n\x1A\n", 8), DocumentKind::Png},
      {std::string("\x89PNG\r\n\x1A", 7), std::nullopt},
      {"GIF89", std::nullopt},
      {"GIF89a", DocumentKind::Gif},
      {"GIF87a", DocumentKind::Gif},
      {std::string("II*\0", 4), DocumentKind::Tiff},
      {std::string("MM\0*", 4), DocumentKind::Tiff},
      {"RIFF\x01\x02\x03\x04WEB", std::nullopt},
      {"RIFF\x01\x02\x03\x04WEBP", DocumentKind::WebP},
      {"RIFF\x01\x02\x03\x04WAVE", std::nullopt},
      {"<html>", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(documents::sniff_document_type(c.bytes), c.kind) << c.bytes;
  }
}

// The content starts like a GIF but goes on as HTML and is declared as HTML. Serving the declared
// type would let a browser run the script, so the download type is taken from the signature.
TEST_F(DocumentsApi, DownloadTypeComesFromTheContent) {
  const std::string html = "GIF89a<html><script>alert(document.cookie)</script></html>";
  auto uploaded = upload("acme", {{"file", "cat.html", "text/html", html}}, anna_);
  ASSERT_EQ(uploaded.status, 200) << uploaded.body;
  const std::string id = *uploaded.json()["id"].as_string();
  auto download = client_->get("/api/v1/documents/download?company_id=acme&id=" + id, anna_);
  EXPECT_EQ(download.header("content-type"), "image/gif");
  EXPECT_EQ(download.header("content-security-policy"), "sandbox");
  // The declared type is kept as metadata and shown in the list; it just does not decide the
  // header of a download.
  EXPECT_EQ(*client_->get("/api/v1/documents?company_id=acme", anna_).json()["items"][std::size_t{0}]["mime_type"]
                 .as_string(),
            "text/html");

  // A row written by other code with no known signature is an attachment, never inline.
  server_->db().exec(
      "INSERT INTO documents (id, company_id, filename, mime_type, size_bytes, data) "
      "VALUES ('raw', 'acme', 'page\"x.html', 'text/html\r\nX-Evil: 1', 4, X'3C623E31')");
  auto raw = client_->get("/api/v1/documents/download?company_id=acme&id=raw", anna_);
  ASSERT_EQ(raw.status, 200);
  EXPECT_EQ(raw.header("content-type"), "application/octet-stream");
  // The quote in the stored name would end the quoted parameter early, so it is an underscore in
  // both forms of the name.
  EXPECT_EQ(raw.header("content-disposition"), "attachment; filename=\"page_x.html\"; filename*=UTF-8''page_x.html");
  // The stored type contains a line break followed by a header. Copied into the reply it would
  // become a header of its own.
  EXPECT_FALSE(raw.header("x-evil").has_value());
}

// Checks that a path read from a row is confined to the root on its own merits, whatever put it
// there. The rows are inserted directly, since an upload builds its own path.
TEST_F(DocumentsApi, StoredPathsOutsideTheRootAreNeitherReadNorRemoved) {
  testing_support::TempDir root;
  testing_support::TempDir elsewhere;
  // The root is a subfolder of the temporary one, which leaves room for a file that is outside the
  // root and yet next to it.
  set_setting("default", "document_storage_path", (root.path() / "docs").string());
  const fs::path secret = elsewhere.path() / "secret.pdf";
  { std::ofstream(secret) << small_pdf(); }
  fs::create_directories(root.path() / "docs" / "acme");
  // By its text this path lies inside the root; only following the link shows that it leads
  // elsewhere. A comparison of path prefixes would let it through.
  fs::create_symlink(secret, root.path() / "docs" / "acme" / "link.pdf");
  // "abs" is outside altogether. "dots" begins with the root, but its two ".." steps climb from
  // acme past docs to the temporary folder. "link" goes out through the symlink.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"abs", secret.string()},
      {"dots", (root.path() / "docs" / "acme" / ".." / ".." / secret.filename()).string() },
      {"link", (root.path() / "docs" / "acme" / "link.pdf").string()},
  };
  fs::copy_file(secret, root.path() / secret.filename());  // beside the root, reached by "dots"
  for (const auto& [id, path] : rows) {
    server_->db().exec("INSERT INTO documents (id, company_id, filename, mime_type, size_bytes, data, storage_path) "
                       "VALUES ('" + id + "', 'acme', 'x.pdf', 'application/pdf', 10, X'', '" + path + "')");
    auto download = client_->get("/api/v1/documents/download?company_id=acme&id=" + id, anna_);
    EXPECT_EQ(download.status, 500) << id;
    EXPECT_EQ(*download.json()["error_key"].as_string(), "error.storage") << id;
    // Download and delete differ on purpose: the content is refused, but the row can still be
    // removed, so a bad path does not leave a document nobody can delete.
    EXPECT_EQ(client_->del("/api/v1/documents/delete?company_id=acme&id=" + id, anna_).status, 200) << id;
  }
  // The deletes above answered 200, so these checks are what shows that they removed the rows and
  // not the files the paths led to.
  EXPECT_TRUE(fs::exists(secret));
  EXPECT_TRUE(fs::exists(root.path() / secret.filename()));
  EXPECT_EQ(server_->db().count("SELECT COUNT(*) FROM documents"), 0);

  // A row whose file is already gone: the delete still removes the row.
  server_->db().exec("INSERT INTO documents (id, company_id, filename, mime_type, size_bytes, data, storage_path) "
                     "VALUES ('gone', 'acme', 'x.pdf', 'application/pdf', 10, X'', '" +
                     (root.path() / "docs" / "acme" / "gone.pdf").string() + "')");
  // A missing file is a storage error and not a 404, because the document itself still exists as a
  // row.
  EXPECT_EQ(client_->get("/api/v1/documents/download?company_id=acme&id=gone", anna_).status, 500);
  EXPECT_EQ(client_->del("/api/v1/documents/delete?company_id=acme&id=gone", anna_).status, 200);
  EXPECT_EQ(server_->db().count("SELECT COUNT(*) FROM documents"), 0);
}

TEST(DocumentNames, SafeAndDispositionNames) {
  // For names on disk, blanks, slashes, backslashes, colons and quotes each become one underscore,
  // while dots and accented letters stay. An empty name stays empty.
  EXPECT_EQ(documents::storage_safe_name("Factuur maart.pdf"), "Factuur_maart.pdf");
  EXPECT_EQ(documents::storage_safe_name("../x y.pdf"), ".._x_y.pdf");
  EXPECT_EQ(documents::storage_safe_name("Café ß\\a:b\"c.pdf"), "Café_ß_a_b_c.pdf");
  EXPECT_EQ(documents::storage_safe_name(""), "");
  // The name in the header follows other rules: a space may stay, the slash may not, and a name of
  // nothing but blanks or control characters becomes "document". Longer names are cut to 120
  // characters.
  EXPECT_EQ(documents::disposition_file_name("../x y.pdf"), ".._x y.pdf");
  EXPECT_EQ(documents::disposition_file_name("   "), "document");
  EXPECT_EQ(documents::disposition_file_name("\x01\x02\x7F"), "document");
  EXPECT_EQ(documents::disposition_file_name("a\"b"), "a_b");
  EXPECT_EQ(documents::disposition_file_name(std::string(200, 'a')), std::string(120, 'a'));
  // The two bytes of the accented letter become one underscore in the plain name and %C3%A9 in the
  // encoded one, so the original can still be recovered.
  EXPECT_EQ(documents::content_disposition("Rékening.pdf", true),
            "inline; filename=\"R_kening.pdf\"; filename*=UTF-8''R%C3%A9kening.pdf");

  // The stored name is cut to 255 bytes without splitting a character.
  const std::string id(36, 'i');
  std::string long_name;
  // Makes 400 bytes, since each letter takes two in UTF-8; far more than fits.
  for (int i = 0; i < 200; ++i) long_name += "é";
  const std::string cut = documents::stored_file_name(id, long_name);
  EXPECT_LE(cut.size(), 255u);
  // The parts add up to exactly 255, the usual limit for a file name on Linux. Only the name is
  // shortened; the id in front stays whole.
  EXPECT_EQ(cut.size(), 36u + 1 + 218);  // 109 two-byte letters fit after "<id>_"
  EXPECT_TRUE(cut.starts_with(id + "_é"));

  // Each of these could change which folder is meant or is unfit as a single folder name. The last
  // needs its length of 3, or the string would end at the zero byte and be the harmless "a".
  for (const std::string& bad : std::vector<std::string>{"", ".", "..", "a/b", "a\\b", "c:", std::string("a\0b", 3)}) {
    EXPECT_FALSE(documents::check_company_folder_name(bad)) << bad;
  }
  EXPECT_TRUE(documents::check_company_folder_name("acme"));
  // Leading dots alone are allowed: only the exact names "." and ".." refer to other folders.
  EXPECT_TRUE(documents::check_company_folder_name("..acme"));
}

}  // namespace
}  // namespace documents_test
