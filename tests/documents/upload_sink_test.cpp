// Large uploads are taken as they arrive: the first part's bytes go to a file (beside the company
// folders, or beside the database for a company that keeps its documents there), the framing
// stays in memory. Whatever the pieces the body
// arrives in, the two put back together are the body, and the file holds exactly the bytes the
// multipart reader finds for the first part; over the real server such an upload is stored and
// refused as one held in memory is.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "decode/multipart.hpp"
#include "documents/store.hpp"
#include "documents/upload_sink.hpp"
#include "fixture.hpp"

namespace documents_test {
namespace {

namespace fs = std::filesystem;

std::string part_head(const std::string& filename = "a.pdf") {
  return std::string("--") + kBoundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + filename +
         "\"\r\nContent-Type: application/pdf\r\n\r\n";
}
std::string closing() { return std::string("\r\n--") + kBoundary + "--\r\n"; }

TEST(UploadSink, FramingAndFileMakeTheBodyWhateverThePieces) {
  const std::string delimiter = std::string("\r\n--") + kBoundary;
  // Content that holds every proper beginning of the delimiter, so that one may be cut at any
  // piece boundary without being one.
  std::string tricky = small_pdf();
  for (std::size_t n = 1; n < delimiter.size(); ++n) tricky += delimiter.substr(0, n) + "x";
  struct Case {
    const char* what;
    std::string body;
    bool content_in_file;
  };
  const std::vector<Case> cases = {
      {"one part", part_head() + tricky + closing(), true},
      {"a preamble first", "preamble\r\n" + part_head() + tricky + closing(), true},
      {"a second part after",
       part_head() + tricky + "\r\n--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nhi" +
           closing(),
       true},
      {"empty content", part_head() + closing(), true},
      {"no closing delimiter", part_head() + tricky, true},
      {"headers that never end", std::string("--") + kBoundary + "\r\nContent-Disposition: form-data" + tricky, false},
      {"no boundary at all", tricky, false},
  };
  for (const auto& c : cases) {
    for (const std::size_t piece : {std::size_t{1}, std::size_t{5}, delimiter.size() - 1, delimiter.size(),
                                    std::size_t{4096}, c.body.size()}) {
      SCOPED_TRACE(std::string(c.what) + ", pieces of " + std::to_string(piece));
      testing_support::TempDir folder;
      auto sink = documents::UploadSink::create(folder.path(), kBoundary, true);
      ASSERT_TRUE(sink);
      for (std::size_t at = 0; at < c.body.size(); at += piece) {
        ASSERT_TRUE((*sink)->put(std::string_view(c.body).substr(at, piece)));
      }
      ASSERT_TRUE((*sink)->finish());
      const auto& framing = (*sink)->framing();
      EXPECT_EQ((*sink)->content_in_file(), c.content_in_file);
      const std::string content = read_file((*sink)->file_path());
      EXPECT_EQ((*sink)->content_size(), content.size());
      if (!c.content_in_file) {
        EXPECT_EQ(framing, c.body);
        EXPECT_TRUE(content.empty());
        continue;
      }
      EXPECT_EQ(framing.substr(0, (*sink)->cut()) + content + framing.substr((*sink)->cut()), c.body);
      auto reader = decode::MultipartReader::open(std::string("multipart/form-data; boundary=") + kBoundary, c.body);
      ASSERT_TRUE(reader);
      auto part = reader->next();
      if (part && *part) {
        EXPECT_EQ((*part)->data, content);
      }
    }
  }
}

class LargeUploads : public DocumentsApi {
 protected:
  void SetUp() override {
    DocumentsApi::SetUp();
    set_setting("default", "document_storage_path", root_.path().string());
    set_setting("acme", "document_storage", "filesystem");
  }
  fs::path staging() const { return documents::upload_staging_folder(root_.path()); }
  testing_support::TempDir root_;
};

TEST_F(LargeUploads, AreStoredAsFilesAndLeaveNothingStaged) {
  std::string pdf = small_pdf();
  pdf.resize(3 * 1024 * 1024 + 17, 'x');
  pdf += std::string("\r\n--") + std::string(kBoundary).substr(0, 10);  // a near-delimiter at the very end
  auto uploaded = upload("acme", {{"file", "Factuur maart.pdf", "application/pdf", pdf}, {"note", {}, {}, "x"}}, anna_);
  ASSERT_EQ(uploaded.status, 200) << uploaded.body;
  EXPECT_EQ(uploaded.json()["size"].as_int64(), static_cast<std::int64_t>(pdf.size()));
  const std::string id = *uploaded.json()["id"].as_string();
  const fs::path file = root_.path() / "acme" / (id + "_Factuur_maart.pdf");
  EXPECT_EQ(read_file(file), pdf);
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  EXPECT_TRUE(fs::is_empty(staging()));
  auto download = client_->get("/api/v1/documents/download?company_id=acme&id=" + id, anna_);
  EXPECT_TRUE(download.body == pdf);
  EXPECT_EQ(server_->db().count("SELECT size_bytes FROM documents WHERE id = '" + id + "'"),
            static_cast<std::int64_t>(pdf.size()));
  expect_books_balance();
}

// A large upload to a company that keeps its documents in the database is staged beside the
// database and goes into the row from there; nothing stays staged.
TEST_F(LargeUploads, InDatabaseModeGoIntoTheRowAndLeaveNothingStaged) {
  std::string pdf = small_pdf();
  pdf.resize(5 * 1024 * 1024 + 3, 'z');
  pdf[pdf.size() / 2] = '\0';
  auto uploaded = upload("beta", {{"file", "Groot.pdf", "application/pdf", pdf}}, bert_);
  ASSERT_EQ(uploaded.status, 200) << uploaded.body;
  const std::string id = *uploaded.json()["id"].as_string();
  EXPECT_EQ(server_->db().count("SELECT COUNT(*) FROM documents WHERE id = '" + id +
                                "' AND storage_path IS NULL AND length(data) = " + std::to_string(pdf.size())),
            1);
  EXPECT_TRUE(client_->get("/api/v1/documents/download?company_id=beta&id=" + id, bert_).body == pdf);
  for (const auto& entry : fs::directory_iterator(server_->pool().url().folder())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".upload-")) << entry.path();
  }
  EXPECT_FALSE(fs::exists(root_.path() / "beta"));
  expect_books_balance();
}

// The same bodies to a company that keeps files and to one that keeps them in the database (both
// taken through the sink) are refused as the body held in memory is (sent in chunks, without a
// length, it is never staged), and leave no file.
TEST_F(LargeUploads, AreRefusedAsUploadsHeldInMemory) {
  std::string text(2 * 1024 * 1024, 't');
  std::string largest = small_pdf();
  largest.resize(documents::kDocumentBytesMax + 1, 'x');
  std::string pdf = small_pdf();
  pdf.resize(2 * 1024 * 1024, 'x');
  const std::string type = std::string("multipart/form-data; boundary=") + kBoundary;
  struct Case {
    const char* what;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"not a document", part_head("a.txt") + text + closing()},
      {"one byte too large", part_head() + largest + closing()},
      {"no closing delimiter", part_head() + pdf},
      {"no disposition", std::string("--") + kBoundary + "\r\nContent-Type: application/pdf\r\n\r\n" + pdf + closing()},
      {"no part at all", std::string("--") + kBoundary + "--\r\n" + pdf},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto as_file = client_->post("/api/v1/documents?company_id=acme", c.body, {anna_[0], {"content-type", type}});
    auto in_database = client_->post("/api/v1/documents?company_id=beta", c.body, {bert_[0], {"content-type", type}});
    testing_support::HttpRequest chunked;
    chunked.method = "POST";
    chunked.target = "/api/v1/documents?company_id=beta";
    chunked.headers = {bert_[0], {"content-type", type}, {"transfer-encoding", "chunked"}};
    chunked.body = fmt::format("{:x}\r\n{}\r\n0\r\n\r\n", c.body.size(), c.body);
    chunked.add_content_length = false;
    auto in_memory = client_->send(chunked);
    EXPECT_NE(in_memory.status, 200);
    for (const auto* staged : {&as_file, &in_database}) {
      EXPECT_EQ(staged->status, in_memory.status);
      EXPECT_EQ(staged->body, in_memory.body);
    }
  }
  EXPECT_EQ(server_->db().count("SELECT COUNT(*) FROM documents"), 0);
  EXPECT_FALSE(fs::exists(root_.path() / "acme") && !fs::is_empty(root_.path() / "acme"));
  EXPECT_TRUE(fs::is_empty(staging()));
}

// A staged file whose company keeps its documents in the database after all goes into the row;
// one on another file system is copied into place.
TEST_F(LargeUploads, StagedContentElsewhereIsCopied) {
  std::string pdf = small_pdf();
  pdf.resize(1024 * 1024, 'y');
  for (const auto& [company, folder] : std::vector<std::pair<std::string, fs::path>>{
           {"beta", root_.path()}, {"acme", fs::path("/dev/shm")}}) {
    SCOPED_TRACE(company);
    const fs::path staged = folder / ("staged-" + company);
    std::ofstream(staged, std::ios::binary) << pdf;
    documents::NewDocument document;
    document.company_id = company;
    document.filename = "b.pdf";
    document.mime_type = "application/pdf";
    auto stored = documents::store_staged_document(server_->pool(), document, staged);
    ASSERT_TRUE(stored) << stored.error().display();
    EXPECT_EQ(stored->size, pdf.size());
    const HeaderList& who = company == "acme" ? anna_ : bert_;
    auto download = client_->get("/api/v1/documents/download?company_id=" + company + "&id=" + stored->id, who);
    EXPECT_TRUE(download.body == pdf);
    EXPECT_TRUE(fs::exists(staged));  // the caller's to remove
    fs::remove(staged);
  }
  EXPECT_EQ(server_->db().count("SELECT COUNT(*) FROM documents WHERE company_id = 'beta' AND storage_path IS NULL "
                                "AND length(data) = 1048576"),
            1);
  EXPECT_EQ(server_->db().count("SELECT COUNT(*) FROM documents WHERE company_id = 'acme' AND storage_path IS NOT NULL"),
            1);
}

TEST_F(LargeUploads, StaleStagedFilesAreRemovedAtStart) {
  fs::create_directories(staging());
  std::ofstream(staging() / ".upload-a1B2c3") << "left by a crash";
  std::ofstream(staging() / "keep.pdf") << "not ours";
  documents::remove_stale_uploads(server_->pool());
  EXPECT_FALSE(fs::exists(staging() / ".upload-a1B2c3"));
  EXPECT_TRUE(fs::exists(staging() / "keep.pdf"));
}

}  // namespace
}  // namespace documents_test
