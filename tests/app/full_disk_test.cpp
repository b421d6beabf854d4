// The real server executable on a disk that fills up: a file system of its own (a tmpfs with a
// size), nearly filled once the server has started. A large upload on each road that stages it on
// disk (a document, a restore, the client portal's inbox) is answered with the storage error a
// booking gets on a full disk, never with a cut connection or a text; nothing of them is left on
// the disk, and once there is room again the same upload goes through. A download that would be
// spooled is refused while the disk is below the free reserve the server keeps for the books
// (set to 8 MiB here, for a disk of 48), and answered whole once there is room again.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/statvfs.h>

#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "core/json.hpp"
#include "support/http_client.hpp"
#include "support/server_process.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using core::Json;
using testing_support::HttpConnection;
using testing_support::HttpRequest;

constexpr std::string_view kBoundary = "qvFullDisk";
constexpr std::size_t kUploadBytes = 8u * 1024 * 1024;

// A tmpfs of `size` mounted on `folder` for the life of the guard; unmounted afterwards.
class SmallDisk {
 public:
  SmallDisk(const fs::path& folder, const std::string& size) : folder_(folder) {
    fs::create_directories(folder_);
    const std::string options = "size=" + size + ",mode=0700";
    mounted_ = ::mount("tmpfs", folder_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;
  bool mounted() const { return mounted_; }

 private:
  fs::path folder_;
  bool mounted_ = false;
};

std::string multipart(const std::string& name, const std::string& filename, const std::string& content) {
  return fmt::format("--{0}\r\nContent-Disposition: form-data; name=\"{1}\"; filename=\"{2}\"\r\n"
                     "Content-Type: application/pdf\r\n\r\n{3}\r\n--{0}--\r\n",
                     kBoundary, name, filename, content);
}

// Every file below the folder, hidden ones included.
std::set<std::string> files_below(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file()) names.insert(fs::relative(entry.path(), folder).string());
  }
  return names;
}

class FullDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    disk_ = std::make_unique<SmallDisk>(dir_ / "disk", "48m");
    if (!disk_->mounted()) GTEST_SKIP() << "a file system of the test's own needs the right to mount one (root)";
    // Its temporary files on the same disk, as on a machine with one.
    fs::create_directories(dir_ / "disk" / "tmp");
    server_ = std::make_unique<testing_support::ServerProcess>(
        testing_support::server_executable(), dir_ / "disk",
        std::vector<std::pair<std::string, std::string>>{{"PORT", "0"},
                                                         {"DATABASE_URL", "sqlite:./data/quorvane.db"},
                                                         {"TMPDIR", (dir_ / "disk" / "tmp").string()},
                                                         {"QUORVANE_DISK_RESERVE_MIB", "8"}});
    port_ = server_->wait_port(data() / "quorvane.log");
    ASSERT_NE(port_, 0) << server_->stderr_text();
    testing_support::HttpClient client(port_);
    const Json account = Json::object({{"username", "beheerder"}, {"password", "Sterk-Wachtwoord-2026"}});
    ASSERT_EQ(client.post_json("/api/v1/auth/setup", account).status, 200);
    auto login = client.post_json("/api/v1/auth/login", account);
    const Json signed_in = login.json();
    ASSERT_NE(signed_in["session_id"].as_string(), nullptr) << login.body;
    session_ = *signed_in["session_id"].as_string();
  }
  void TearDown() override {
    server_.reset();  // before its file system goes
    disk_.reset();
  }

  fs::path data() const { return dir_ / "disk" / "data"; }

  // Fills the disk up to `room` free bytes.
  void fill_leaving(std::uint64_t room) {
    struct statvfs info {};
    ASSERT_EQ(::statvfs(data().c_str(), &info), 0);
    const std::uint64_t free_bytes = static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
    ASSERT_GT(free_bytes, room);
    std::ofstream filler(dir_ / "disk" / "filler", std::ios::binary);
    const std::string block(1024 * 1024, 'f');
    for (std::uint64_t left = free_bytes - room; left > 0;) {
      const std::uint64_t n = std::min<std::uint64_t>(left, block.size());
      filler.write(block.data(), static_cast<std::streamsize>(n));
      left -= n;
    }
    ASSERT_TRUE(filler.good());
  }
  void make_room() { fs::remove(dir_ / "disk" / "filler"); }

  // Whether the server's log holds `text`, within a minute (the line may follow its reply).
  bool log_holds(const std::string& text) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    do {
      std::ifstream in(data() / "quorvane.log", std::ios::binary);
      const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (log.find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
  }

  testing_support::HttpResponse send(const std::string& method, const std::string& target, const std::string& body,
                                     const std::string& content_type) {
    HttpConnection connection("127.0.0.1", port_, std::chrono::milliseconds(60'000));
    HttpRequest request{method, target, {{"x-session-id", session_}}, body};
    if (!content_type.empty()) request.headers.emplace_back("content-type", content_type);
    const bool sent = connection.write_request(request);
    auto reply = connection.read_response();
    if (!reply) {
      ADD_FAILURE() << method << " " << target << ": no reply" << (sent ? "" : " (the body was not taken whole)");
      return {};
    }
    return *reply;
  }
  testing_support::HttpResponse upload(const std::string& target, const std::string& name) {
    std::string content = "%PDF-1.4\n";
    content.resize(kUploadBytes, 'x');
    const std::string content_type = fmt::format("multipart/form-data; boundary={}", kBoundary);
    return send("POST", target, multipart(name, "scan.pdf", content), content_type);
  }

  testing_support::TempDir dir_;
  std::unique_ptr<SmallDisk> disk_;
  std::unique_ptr<testing_support::ServerProcess> server_;
  std::uint16_t port_ = 0;
  std::string session_;
};

void expect_storage_error(const testing_support::HttpResponse& reply, const std::string& what) {
  EXPECT_EQ(reply.status, 500) << what << ": " << reply.body.substr(0, 300);
  EXPECT_EQ(reply.header("content-type"), "application/json") << what;
  if (reply.status == 500) {
    EXPECT_EQ(reply.json()["error_key"], Json("error.storage")) << what;
    EXPECT_EQ(reply.json()["error"], Json("Internal storage error \u2014 see server logs")) << what;
  }
}

TEST_F(FullDisk, AnUploadThatCannotBeStagedIsAnsweredWithTheStorageError) {
  const auto before = files_below(data());
  fill_leaving(2u * 1024 * 1024);
  struct Road {
    const char* target;
    const char* part;
  };
  const Road roads[] = {
      {"/api/v1/documents?company_id=default", "file"},
      {"/api/v1/settings/backup/restore", "file"},
      {"/api/v1/client/upload?company_id=default", "file"},
  };
  for (const auto& road : roads) expect_storage_error(upload(road.target, road.part), road.target);
  // Nothing of them stays behind: the staged and spooled files went with their requests.
  const auto after = files_below(data());
  for (const auto& name : after) {
    EXPECT_TRUE(before.contains(name) || name.ends_with("-wal") || name.ends_with("-shm")) << name;
  }

  make_room();
  auto stored = upload("/api/v1/documents?company_id=default", "file");
  EXPECT_EQ(stored.status, 200) << stored.body.substr(0, 300);
  // The refusals were the bodies' own, not of some write on the way.
  for (const auto& road : roads) {
    const std::string path = std::string(road.target).substr(0, std::string_view(road.target).find('?'));
    EXPECT_TRUE(log_holds("Cannot store the body of POST " + path)) << path;
  }
}

// A restore upload whose body fits on the disk but whose file part, copied out of it, does not: the
// disk's fault, answered as the storage error, not as a fault of the upload.
TEST_F(FullDisk, ARestoreWhoseFileCannotBeCopiedOutIsAnsweredWithTheStorageError) {
  fill_leaving(12u * 1024 * 1024);
  expect_storage_error(upload("/api/v1/settings/backup/restore", "file"), "restore");
  EXPECT_TRUE(log_holds("Storage error: read: the upload could not be stored: No space left on device"));
  make_room();
  EXPECT_TRUE(fs::is_empty(dir_ / "disk" / "tmp"));
}

// A download that must be spooled (far more than the memory bound) on a disk below the free
// reserve: 503 with a Retry-After before its handler runs, so that the spool never takes the room
// the books need; with room again, the whole download.
TEST_F(FullDisk, AStreamedDownloadOnADiskBelowItsFreeReserveIsRefusedBeforeItIsMade) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((data() / "quorvane.db").c_str(), &db), SQLITE_OK);
  sqlite3_busy_timeout(db, 10'000);
  std::string sql = "BEGIN;"
                    "INSERT OR IGNORE INTO ledger_accounts (company_id, id, description, account_type) VALUES "
                    "('default', '9400', 'Kosten', 'ProfitLoss'), ('default', '9100', 'Bank', 'Balance');"
                    "INSERT OR IGNORE INTO journals (company_id, id, description, journal_type) VALUES "
                    "('default', 'VOL', 'Vol', 'Memorial');";
  for (int n = 1; n <= 8'000; ++n) {
    sql += fmt::format(
        "INSERT INTO transactions (company_id, id, journal_id, description, period_number, fiscal_year, date) "
        "VALUES ('default', {0}, 'VOL', 'Boeking {0} van het volle jaar', 3, 2026, '2026-03-15');"
        "INSERT INTO transaction_lines (company_id, transaction_id, line_nr, account_id, effective_date, description, "
        "amount, debit_credit) VALUES ('default', {0}, 1, '9400', '2026-03-15', 'Kantoorartikelen', '12.50', 'Debit'), "
        "('default', {0}, 2, '9100', '2026-03-15', 'Betaald per bank', '12.50', 'Credit');",
        1'000'000 + n);
  }
  sql += "COMMIT;";
  char* error = nullptr;
  ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
  sqlite3_close(db);

  const std::string target = "/api/v1/xaf/export?company_id=default&year=2026";
  fill_leaving(1024 * 1024);
  const auto refused = send("GET", target, "", "");
  EXPECT_EQ(refused.status, 503) << refused.body.substr(0, 300);
  EXPECT_EQ(refused.body, "Server busy, try again later");
  EXPECT_TRUE(refused.header("retry-after"));
  make_room();
  auto whole = send("GET", target, "", "");
  EXPECT_EQ(whole.status, 200) << whole.body.substr(0, 300);
  EXPECT_GT(whole.body.size(), std::size_t{2} << 20);
  EXPECT_EQ(whole.header("content-length"), std::to_string(whole.body.size()));
}

}  // namespace
