// Large bodies before authentication, on the real server process: a burst of anonymous uploads
// that each announce 64 MiB costs the server neither memory nor disk beyond the default body cap
// per connection, while a signed-in upload of more than that cap still goes through. A head that
// no route of its path would take a large body for (another method, no credentials, a caller the
// rights refuse) is answered before its body is sent. One caller cannot hold more than two large
// bodies at once, whatever address the others share with it.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/routes.hpp"
#include "core/json.hpp"
#include "startup_fixture.hpp"
#include "support/http_client.hpp"
#include "support/server_process.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::server_executable;
using testing_support::ServerProcess;

constexpr std::size_t kAnnounced = 64u * 1024 * 1024;
// A document may be at most 25 MiB: an announcement past its cap is refused as too large at once.
constexpr std::size_t kDocumentAnnounced = 24u * 1024 * 1024;
constexpr std::size_t kDefaultCap = 2u * 1024 * 1024;
constexpr std::string_view kBoundary = "qvBurstBoundary";
// How long a reply that must come may take, on a busy machine too.
constexpr std::chrono::milliseconds kReplyWait{60'000};

// The server's resident memory, from the kernel's account of the process.
std::size_t resident_bytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

// Every file below the folder with its size, hidden folders included.
std::set<std::pair<std::string, std::uintmax_t>> files_below(const fs::path& folder) {
  std::set<std::pair<std::string, std::uintmax_t>> files;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file()) files.emplace(entry.path().filename().string(), entry.file_size());
  }
  return files;
}

std::set<std::string> names_of(const std::set<std::pair<std::string, std::uintmax_t>>& files) {
  std::set<std::string> names;
  for (const auto& [name, size] : files) names.insert(name);
  return names;
}

int connect_to(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends the head of a multipart upload that announces kAnnounced bytes (less for a document),
// then `sent` bytes of it; the rest never comes. The socket is left open.
int start_upload(std::uint16_t port, const std::string& target, const std::string& extra_headers, std::size_t sent) {
  const std::size_t announced = target == "/api/v1/documents" ? kDocumentAnnounced : kAnnounced;
  const int fd = connect_to(port);
  if (fd < 0) return -1;
  std::string head = "POST " + target + " HTTP/1.1\r\nhost: 127.0.0.1\r\ncontent-type: multipart/form-data; boundary=" +
                     std::string(kBoundary) + "\r\ncontent-length: " + std::to_string(announced) + "\r\n" +
                     extra_headers + "\r\n";
  std::string body = "--" + std::string(kBoundary) +
                     "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"x.pdf\"\r\n"
                     "Content-Type: application/pdf\r\n\r\n%PDF-1.4\n";
  body.resize(sent, 'x');
  const std::string bytes = head + body;
  std::size_t done = 0;
  while (done < bytes.size()) {
    pollfd ready{fd, POLLOUT, 0};
    if (::poll(&ready, 1, 2'000) <= 0) break;  // the server stopped reading: that is its right
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  return fd;
}

// Sends only the head of a request that announces `length` bytes of body; none of it follows. The
// socket is left open.
int send_head(std::uint16_t port, const std::string& method, const std::string& target, std::size_t length,
              const std::string& extra_headers) {
  const int fd = connect_to(port);
  if (fd < 0) return -1;
  const std::string head = method + " " + target +
                           " HTTP/1.1\r\nhost: 127.0.0.1\r\ncontent-type: multipart/form-data; boundary=" +
                           std::string(kBoundary) + "\r\ncontent-length: " + std::to_string(length) + "\r\n" +
                           extra_headers + "\r\n";
  if (::send(fd, head.data(), head.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(head.size())) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The head of the reply on the socket (up to its blank line), empty when none came within the
// time-out.
std::string reply_head(int fd, std::chrono::milliseconds timeout) {
  std::string reply;
  char buffer[4096];
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (reply.find("\r\n\r\n") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd ready{fd, POLLIN, 100};
    if (::poll(&ready, 1, 100) <= 0) continue;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    reply.append(buffer, static_cast<std::size_t>(n));
  }
  if (!reply.starts_with("HTTP/1.1 ") || reply.size() < 12) return {};
  return reply.substr(0, reply.find("\r\n\r\n"));
}

// The status of the reply on the socket, 0 when none came within the time-out.
int status_of(int fd, std::chrono::milliseconds timeout) {
  const std::string head = reply_head(fd, timeout);
  return head.empty() ? 0 : std::stoi(head.substr(9, 3));
}

constexpr std::size_t kGibibyte = std::size_t{1} << 30;

// Every path where a route of the route table takes a body past the default cap.
std::vector<std::string> upload_paths() {
  const auto state = std::make_shared<const http::AppState>();
  const http::Router routes = app::build_api_routes(state);
  std::vector<std::string> paths;
  for (const auto& route : routes.list()) {
    if (routes.large_body_of(route.method, route.pattern) != nullptr) paths.push_back(route.pattern);
  }
  return paths;
}

// A multipart body of one PDF of `size` bytes.
std::string document_body(std::size_t size) {
  std::string pdf = "%PDF-1.4\n";
  pdf.resize(size, ' ');
  pdf += "\n%%EOF\n";
  return "--" + std::string(kBoundary) +
         "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"big.pdf\"\r\n"
         "Content-Type: application/pdf\r\n\r\n" +
         pdf + "\r\n--" + std::string(kBoundary) + "--\r\n";
}

class UploadBurst : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<std::pair<std::string, std::string>> env = {{"PORT", "0"}, {"ADMIN_PASSWORD", "Geheim-Wachtwoord-1"}};
    server_ = std::make_unique<ServerProcess>(server_executable(), dir_.path(), std::move(env));
    port_ = server_->wait_port(dir_ / "quorvane.log");
    ASSERT_NE(port_, 0) << server_->stderr_text();
    testing_support::HttpClient client(port_);
    auto login = client.post_json("/api/v1/auth/login",
                                  core::Json::object({{"username", "admin"}, {"password", "Geheim-Wachtwoord-1"}}));
    ASSERT_EQ(login.status, 200) << login.body;
    session_ = *login.json()["session_id"].as_string();
  }

  // A new user in the system group `group` of company "default", signed in: the session id.
  std::string signed_in_user(const std::string& name, const std::string& group) {
    testing_support::HttpClient client(port_);
    const testing_support::HeaderList admin = {{"x-session-id", session_}};
    const core::Json groups = client.get("/api/v1/groups/list?company_id=default", admin).json();
    std::string group_id;
    for (const core::Json& item : *groups["items"].as_array()) {
      if (item["name"] == core::Json(group)) group_id = *item["id"].as_string();
    }
    EXPECT_FALSE(group_id.empty()) << groups.dump();
    const std::string password = "Wachtwoord-Van-" + name;
    auto created = client.post_json("/api/v1/auth/users",
                                    core::Json::object({{"username", name},
                                                        {"password", password},
                                                        {"display_name", name},
                                                        {"groups", core::Json::array({group_id})}}),
                                    admin);
    EXPECT_EQ(created.status, 200) << created.body;
    auto login =
        client.post_json("/api/v1/auth/login", core::Json::object({{"username", name}, {"password", password}}));
    EXPECT_EQ(login.status, 200) << login.body;
    const core::Json signed_in = login.json();
    const std::string* session = signed_in["session_id"].as_string();
    return session ? *session : std::string();
  }

  testing_support::HttpResponse upload_document(std::size_t size) {
    testing_support::HttpClient client(port_);
    return client.post("/api/v1/documents", document_body(size),
                       {{"x-session-id", session_},
                        {"content-type", "multipart/form-data; boundary=" + std::string(kBoundary)}});
  }

  testing_support::TempDir dir_;
  std::uint16_t port_ = 0;
  std::unique_ptr<ServerProcess> server_;
  std::string session_;
};

TEST_F(UploadBurst, AnonymousLargeBodiesAreRefusedOnTheirHead) {
  // Routes whose bodies may pass the default cap: in memory, spooled beside the database, and
  // staged as a document.
  const std::vector<std::string> targets = {"/api/v1/bank/parse", "/api/v1/settings/backup/restore",
                                            "/api/v1/documents"};
  // A first refused round lets the allocator and the io buffers settle before the measurement:
  // once its refusals are read, the server has dealt with it.
  for (const auto& target : targets) {
    const int fd = start_upload(port_, target, "", 64 * 1024);
    EXPECT_EQ(status_of(fd, kReplyWait), 401) << target;
    ::close(fd);
  }
  const std::size_t idle = resident_bytes(server_->pid());
  const auto files_before = files_below(dir_ / "data");
  ASSERT_GT(idle, 0u);

  constexpr std::size_t kConnections = 60;
  std::vector<int> sockets;
  for (std::size_t i = 0; i < kConnections; ++i) {
    sockets.push_back(start_upload(port_, targets[i % targets.size()], "", 1024 * 1024));
  }
  std::size_t peak = 0;
  for (int i = 0; i < 10; ++i) {
    peak = std::max(peak, resident_bytes(server_->pid()));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  int refused = 0;
  for (const int fd : sockets) {
    ASSERT_GE(fd, 0);
    const int status = status_of(fd, kReplyWait);
    EXPECT_EQ(status, 401);
    if (status == 401) ++refused;
    ::close(fd);
  }
  EXPECT_EQ(refused, static_cast<int>(kConnections));
  peak = std::max(peak, resident_bytes(server_->pid()));
  EXPECT_LE(peak, idle + kConnections * kDefaultCap) << "idle " << idle << ", peak " << peak;
  // Nothing was spooled or staged: the data folder holds the same files as before.
  EXPECT_EQ(names_of(files_below(dir_ / "data")), names_of(files_before));
}

TEST_F(UploadBurst, ASignedInLargeUploadGoesThroughAndOneCallerHoldsAtMostTwo) {
  const std::string other = signed_in_user("bert", "Boekhouder");
  const std::string session = "x-session-id: " + session_ + "\r\n";
  // Two signed-in uploads that announce 64 MiB and stall hold the caller's two places: the server
  // asks for their bodies once it has given them their places.
  const std::string asks = session + "expect: 100-continue\r\n";
  const int first = send_head(port_, "POST", "/api/v1/bank/parse", kAnnounced, asks);
  EXPECT_EQ(status_of(first, kReplyWait), 100);
  const int second = send_head(port_, "POST", "/api/v1/bank/parse", kAnnounced, asks);
  EXPECT_EQ(status_of(second, kReplyWait), 100);
  const int third = start_upload(port_, "/api/v1/bank/parse", session, 16 * 1024);
  EXPECT_EQ(status_of(third, kReplyWait), 429);
  ::close(third);
  // Another user behind the same address (a proxy's) is not refused: the server asks for the body.
  const int others = send_head(port_, "POST", "/api/v1/bank/parse", kAnnounced,
                               "x-session-id: " + other + "\r\nexpect: 100-continue\r\n");
  EXPECT_EQ(status_of(others, kReplyWait), 100);
  ::close(others);
  ::close(first);
  ::close(second);

  // A document of 5 MiB, more than the default cap, is stored for a caller who may upload, once
  // the server has seen the two stalled uploads go and given back their places.
  auto stored = upload_document(5u * 1024 * 1024);
  for (const auto deadline = std::chrono::steady_clock::now() + kReplyWait;
       stored.status == 429 && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stored = upload_document(5u * 1024 * 1024);
  }
  EXPECT_EQ(stored.status, 200) << stored.body;
}

// No path takes a large body from a method it does not serve: sixteen and more anonymous heads
// that announce a GiB are each answered without their bodies, and hold no place that an upload
// needs.
TEST_F(UploadBurst, AnonymousHeadsOfAnyMethodOnAnUploadPathAreAnsweredBeforeTheirBodies) {
  struct Head {
    std::string method;
    std::string target;
    std::size_t length;
  };
  std::vector<Head> heads;
  for (const auto& path : upload_paths()) {
    for (const char* method : {"PUT", "PATCH"}) heads.push_back({method, path, kGibibyte});
  }
  heads.push_back({"GET", "/api/v1/xaf/import", 3u * 1024 * 1024});
  ASSERT_GE(heads.size(), 16u);
  // The route table names these (among others): the uploads in memory, spooled and staged.
  const auto listed = upload_paths();
  const std::set<std::string> paths(listed.begin(), listed.end());
  for (const char* path : {"/api/v1/bank/parse", "/api/v1/settings/backup/restore", "/api/v1/documents"}) {
    EXPECT_TRUE(paths.contains(path)) << path;
  }
  std::vector<int> sockets;
  for (const auto& head : heads) sockets.push_back(send_head(port_, head.method, head.target, head.length, ""));
  // Meanwhile the administrator's upload past the default cap goes through.
  auto stored = upload_document(5u * 1024 * 1024);
  EXPECT_EQ(stored.status, 200) << stored.body;
  for (std::size_t i = 0; i < heads.size(); ++i) {
    ASSERT_GE(sockets[i], 0);
    EXPECT_EQ(status_of(sockets[i], kReplyWait), 401) << heads[i].method << " " << heads[i].target;
    ::close(sockets[i]);
  }
}

// A signed-in caller is refused on the head as well: a method the path does not serve with 405,
// a route whose rights refuse the caller with their 403.
TEST_F(UploadBurst, ASignedInHeadThatNoRouteTakesIsAnsweredBeforeTheBody) {
  const std::string admin = "x-session-id: " + session_ + "\r\n";
  for (const auto& path : upload_paths()) {
    for (const char* method : {"PUT", "PATCH"}) {
      const int fd = send_head(port_, method, path, kGibibyte, admin);
      ASSERT_GE(fd, 0);
      const std::string head = reply_head(fd, kReplyWait);
      EXPECT_TRUE(head.starts_with("HTTP/1.1 405 ")) << method << " " << path << ": " << head;
      const auto allow = head.find("\r\nallow: ");
      ASSERT_NE(allow, std::string::npos) << head;
      EXPECT_NE(head.substr(allow, head.find("\r\n", allow + 2) - allow).find("POST"), std::string::npos) << head;
      ::close(fd);
    }
  }
  const std::string reader = "x-session-id: " + signed_in_user("lees", "Readonly") + "\r\n";
  const int fd = send_head(port_, "POST", "/api/v1/settings/backup/restore", kGibibyte, reader);
  EXPECT_EQ(status_of(fd, kReplyWait), 403);
  ::close(fd);
}

}  // namespace
