// Documents and receipt OCR against their bare equivalents, in one run:
//   - a 25 MiB upload and download over loopback HTTP in database and in filesystem mode, against
//     a bare blob insert and read of the same bytes in the same database file, and a bare file
//     write (with the fsync the store also makes) and read in the same folder;
//   - POST /api/v1/ocr/extract of one rendered receipt (engine tesseract) against the bare
//     `tesseract` command on the same image with the same arguments.
//
// The server runs in a child process (forked before any thread exists), so that its memory is
// its own: the client's copies of the body and of the download stay in this process. Around each
// server benchmark the child's peak RSS is reset (/proc/<pid>/clear_refs "5") and read back
// (VmHWM): "server_peak_mb" is that peak, "server_rise_mb" its rise over the resident size just
// before, "peak_per_file" the peak over the 25 MiB file.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/json.hpp"
#include "documents/process.hpp"
#include "documents/routes.hpp"
#include "documents/upload_sink.hpp"
#include "support.hpp"
#include "storage/db.hpp"
#include "storage/settings.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kFileBytes = 26'214'400;
constexpr double kMiB = 1024.0 * 1024.0;
constexpr const char* kBoundary = "benchBoundary0d9f";

// What the child tells the parent once its server listens.
struct ServerInfo {
  pid_t pid = -1;
  std::uint16_t port = 0;
  std::string session;
  std::string database_url;
  fs::path folder;  // the storage root's parent, shared by both processes
};

ServerInfo server;
int control_fd = -1;  // closing it tells the child to stop
std::string file_bytes;
std::string receipt;
std::unique_ptr<storage::Connection> bare_db;

// ---- the child: the server -------------------------------------------------------------------

int serve(int report_fd, int control) {
  testing_support::ApiServer::Options options;
  options.mount = [](http::Router& routes, const std::shared_ptr<const http::AppState>& state) {
    documents::mount_routes(routes, state);
  };
  auto served =
      std::make_unique<bench::Server>(options, bench::ServerSetup{.company = "benchdb", .more_companies = {"benchfs"}});
  testing_support::ApiServer* api = &served->api;
  testing_support::TempDir folder;
  const std::string session = served->session;
  auto& pool = api->pool();
  bool ok = storage::set_setting(pool, "default", "document_storage_path", (folder.path() / "docs").string()).has_value() &&
            storage::set_setting(pool, "benchfs", "document_storage", "filesystem").has_value() &&
            storage::set_setting(pool, "benchdb", "document_storage", "database").has_value() &&
            storage::set_setting(pool, "default", "ocr_enabled", "true").has_value() &&
            storage::set_setting(pool, "default", "ocr_engine", "tesseract").has_value();
  std::ostringstream report;
  if (ok) report << api->port() << '\n' << session << '\n' << api->db().url() << '\n' << folder.path().string() << '\n';
  const std::string text = report.str();
  (void)!::write(report_fd, text.data(), text.size());
  ::close(report_fd);
  char byte;
  while (::read(control, &byte, 1) > 0) {
  }
  return ok ? 0 : 1;
}

[[noreturn]] void run_server_child(int report_fd, int control) { std::_Exit(serve(report_fd, control)); }

bool start_server() {
  int report[2];
  int control[2];
  if (::pipe(report) != 0 || ::pipe(control) != 0) return false;
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    ::close(report[0]);
    ::close(control[1]);
    run_server_child(report[1], control[0]);
  }
  ::close(report[1]);
  ::close(control[0]);
  control_fd = control[1];
  std::string text;
  char buffer[512];
  ssize_t n;
  while ((n = ::read(report[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
  ::close(report[0]);
  std::istringstream in(text);
  std::string port;
  std::string folder;
  if (!std::getline(in, port) || !std::getline(in, server.session) || !std::getline(in, server.database_url) ||
      !std::getline(in, folder)) {
    return false;
  }
  server.pid = pid;
  server.port = static_cast<std::uint16_t>(std::stoi(port));
  server.folder = folder;
  return true;
}

void stop_server() {
  if (control_fd >= 0) ::close(control_fd);
  if (server.pid > 0) ::waitpid(server.pid, nullptr, 0);
}

// ---- the child's memory, read from here ------------------------------------------------------

double status_mb(const char* field) {
  std::ifstream in("/proc/" + std::to_string(server.pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field)) return std::strtod(line.c_str() + std::strlen(field), nullptr) / 1024.0;  // kB
  }
  return -1;
}

// Resets the child's peak resident size to its current one; the resident size now.
double reset_server_peak() {
  std::ofstream("/proc/" + std::to_string(server.pid) + "/clear_refs") << "5";
  return status_mb("VmRSS:");
}

void report_server_peak(benchmark::State& state, double rss_before) {
  const double peak = status_mb("VmHWM:");
  state.counters["server_peak_mb"] = peak;
  state.counters["server_rise_mb"] = peak - rss_before;
  state.counters["peak_per_file"] = peak / (static_cast<double>(kFileBytes) / kMiB);
}

// ---- HTTP -------------------------------------------------------------------------------------

std::string multipart(const std::string& name, const std::string& content_type, const std::string& bytes) {
  return std::string("--") + kBoundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + name +
         "\"\r\nContent-Type: " + content_type + "\r\n\r\n" + bytes + "\r\n--" + kBoundary + "--\r\n";
}

std::optional<testing_support::HttpResponse> send(testing_support::HttpConnection& connection,
                                                  testing_support::HttpRequest request) {
  request.headers.emplace_back("x-session-id", server.session);
  if (!connection.write_request(request)) return std::nullopt;
  return connection.read_response();
}

// A client that costs the measure as little as it can: the reply lands in one buffer that is
// made (and touched) once and reused, a chunked body is checked where it lies instead of being
// joined into a growing string. On this virtual machine each first touch of a fresh page costs
// more than copying it, so a client that grows a new 25 MiB string per download measured its
// own page faults rather than the server.
class LeanClient {
 public:
  explicit LeanClient(std::uint16_t port) : buffer_(kFileBytes + 4 * 1024 * 1024, '\0') {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~LeanClient() {
    if (fd_ >= 0) ::close(fd_);
  }

  struct Reply {
    int status = 0;
    std::string_view body;                // a reply with a content length
    std::vector<std::string_view> chunks;  // a chunked reply, in order
  };

  std::optional<Reply> exchange(std::string_view head, std::string_view body = {}) {
    if (!send_all(head) || !send_all(body)) return std::nullopt;
    sent_ = std::chrono::steady_clock::now();
    return read_reply();
  }
  // When the last request's final byte was handed to the kernel.
  std::chrono::steady_clock::time_point sent() const { return sent_; }

 private:
  bool send_all(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent < 0 && errno == EINTR) continue;
      if (sent <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
  }

  // Receives until at least `wanted` bytes are in; false at the end of the stream or when full.
  bool fill_to(std::size_t wanted) {
    while (used_ < wanted) {
      if (used_ == buffer_.size()) return false;
      const ssize_t got = ::recv(fd_, buffer_.data() + used_, buffer_.size() - used_, 0);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      used_ += static_cast<std::size_t>(got);
    }
    return true;
  }

  std::optional<Reply> read_reply() {
    used_ = 0;
    std::size_t head_end;
    std::size_t searched = 0;
    while ((head_end = std::string_view(buffer_.data(), used_).find("\r\n\r\n", searched)) == std::string_view::npos) {
      searched = used_ > 3 ? used_ - 3 : 0;
      if (!fill_to(used_ + 1)) return std::nullopt;
    }
    const std::string_view head(buffer_.data(), head_end);
    Reply reply;
    reply.status = std::atoi(head.data() + head.find(' ') + 1);
    std::size_t position = head_end + 4;
    std::string lower(head);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (const auto at = lower.find("\r\ncontent-length:"); at != std::string::npos) {
      const std::size_t length = std::strtoull(lower.c_str() + at + 17, nullptr, 10);
      if (!fill_to(position + length)) return std::nullopt;
      reply.body = std::string_view(buffer_.data() + position, length);
      return reply;
    }
    if (lower.find("transfer-encoding: chunked") == std::string::npos) return std::nullopt;
    while (true) {
      std::size_t line_end;
      while ((line_end = std::string_view(buffer_.data(), used_).find("\r\n", position)) == std::string_view::npos) {
        if (!fill_to(used_ + 1)) return std::nullopt;
      }
      const std::size_t size = std::strtoull(buffer_.data() + position, nullptr, 16);
      position = line_end + 2;
      if (!fill_to(position + size + 2)) return std::nullopt;
      if (size == 0) return reply;
      reply.chunks.emplace_back(buffer_.data() + position, size);
      position += size + 2;
    }
  }

  int fd_ = -1;
  std::string buffer_;
  std::size_t used_ = 0;
  std::chrono::steady_clock::time_point sent_;
};

// Whether the reply's body, sent with a length or in chunks, is exactly `expected`.
bool same_bytes(const LeanClient::Reply& reply, std::string_view expected) {
  if (reply.chunks.empty()) return reply.body == expected;
  std::size_t offset = 0;
  for (const auto chunk : reply.chunks) {
    if (offset + chunk.size() > expected.size() || chunk != expected.substr(offset, chunk.size())) return false;
    offset += chunk.size();
  }
  return offset == expected.size();
}

void upload_and_download(benchmark::State& state, const std::string& company) {
  LeanClient client(server.port);
  // Made once: the client's own copies are not what is measured.
  const std::string body = multipart("bench.pdf", "application/pdf", file_bytes);
  const std::string upload = "POST /api/v1/documents?company_id=" + company +
                             " HTTP/1.1\r\nhost: 127.0.0.1\r\nx-session-id: " + server.session +
                             "\r\ncontent-type: multipart/form-data; boundary=" + kBoundary +
                             "\r\ncontent-length: " + std::to_string(body.size()) + "\r\n\r\n";
  auto request_head = [&](const char* method, const std::string& target) {
    return std::string(method) + " " + target + " HTTP/1.1\r\nhost: 127.0.0.1\r\nx-session-id: " + server.session +
           "\r\n\r\n";
  };
  const double rss_before = reset_server_peak();
  double upload_seconds = 0;
  double sending_seconds = 0;
  double download_seconds = 0;
  for (auto _ : state) {
    const auto started = std::chrono::steady_clock::now();
    auto stored = client.exchange(upload, body);
    if (!stored || stored->status != 200) {
      state.SkipWithError(stored ? ("upload failed: " + std::string(stored->body)).c_str() : "upload failed");
      break;
    }
    auto parsed = core::Json::parse(stored->body, 4096);
    const std::string* id_text = parsed ? (*parsed)["id"].as_string() : nullptr;
    const std::string id = id_text ? *id_text : std::string();
    const auto uploaded = std::chrono::steady_clock::now();
    sending_seconds += std::chrono::duration<double>(client.sent() - started).count();
    auto read = client.exchange(request_head("GET", "/api/v1/documents/download?company_id=" + company + "&id=" + id));
    upload_seconds += std::chrono::duration<double>(uploaded - started).count();
    download_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - uploaded).count();
    if (!read || read->status != 200 || !same_bytes(*read, file_bytes)) {
      state.SkipWithError("download failed");
      break;
    }
    state.PauseTiming();
    auto removed = client.exchange(request_head("DELETE", "/api/v1/documents/delete?company_id=" + company + "&id=" + id));
    state.ResumeTiming();
    if (!removed || removed->status != 200) {
      state.SkipWithError("delete failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes * 2));
  state.counters["upload_ms"] = benchmark::Counter(upload_seconds * 1000, benchmark::Counter::kAvgIterations);
  // The part of the upload spent until the server had taken the whole body off the socket.
  state.counters["upload_send_ms"] = benchmark::Counter(sending_seconds * 1000, benchmark::Counter::kAvgIterations);
  state.counters["download_ms"] = benchmark::Counter(download_seconds * 1000, benchmark::Counter::kAvgIterations);
  report_server_peak(state, rss_before);
}

void BM_UploadDownloadDatabase(benchmark::State& state) { upload_and_download(state, "benchdb"); }
void BM_UploadDownloadFilesystem(benchmark::State& state) { upload_and_download(state, "benchfs"); }

// ---- the bare equivalents ---------------------------------------------------------------------

// One INSERT binding the bytes and one SELECT reading them back, on a connection to the same file
// with the server's own settings (WAL, synchronous FULL).
void BM_BareBlobInsertRead(benchmark::State& state) {
  sqlite3* db = bare_db->handle();
  sqlite3_stmt* insert = nullptr;
  sqlite3_stmt* select = nullptr;
  sqlite3_stmt* remove = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO documents (id, company_id, filename, mime_type, size_bytes, data) "
                     "VALUES ('bare', 'benchdb', 'b.pdf', 'application/pdf', ?2, ?1)",
                     -1, &insert, nullptr);
  sqlite3_prepare_v2(db, "SELECT data FROM documents WHERE id = 'bare'", -1, &select, nullptr);
  sqlite3_prepare_v2(db, "DELETE FROM documents WHERE id = 'bare'", -1, &remove, nullptr);
  double insert_seconds = 0;
  double read_seconds = 0;
  for (auto _ : state) {
    const auto started = std::chrono::steady_clock::now();
    sqlite3_bind_blob64(insert, 1, file_bytes.data(), file_bytes.size(), SQLITE_STATIC);
    sqlite3_bind_int64(insert, 2, static_cast<sqlite3_int64>(file_bytes.size()));
    const bool inserted = sqlite3_step(insert) == SQLITE_DONE;
    sqlite3_reset(insert);
    const auto written = std::chrono::steady_clock::now();
    bool read = sqlite3_step(select) == SQLITE_ROW;
    read = read && static_cast<std::size_t>(sqlite3_column_bytes(select, 0)) == kFileBytes &&
           std::memcmp(sqlite3_column_blob(select, 0), file_bytes.data(), kFileBytes) == 0;
    sqlite3_reset(select);
    insert_seconds += std::chrono::duration<double>(written - started).count();
    read_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - written).count();
    state.PauseTiming();
    sqlite3_step(remove);
    sqlite3_reset(remove);
    state.ResumeTiming();
    if (!inserted || !read) {
      state.SkipWithError((std::string("bare blob failed: ") + sqlite3_errmsg(db)).c_str());
      break;
    }
  }
  sqlite3_finalize(insert);
  sqlite3_finalize(select);
  sqlite3_finalize(remove);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes * 2));
  state.counters["insert_ms"] = benchmark::Counter(insert_seconds * 1000, benchmark::Counter::kAvgIterations);
  state.counters["read_ms"] = benchmark::Counter(read_seconds * 1000, benchmark::Counter::kAvgIterations);
}

// A new file written in one write() and synced (as the store syncs it before the row points at
// it), then read back with one read() into a buffer made once: the plainest way to do both.
void BM_BareFileWriteRead(benchmark::State& state) {
  const fs::path path = server.folder / "bare.pdf";
  std::string back(kFileBytes, '\0');
  double write_seconds = 0;
  double read_seconds = 0;
  for (auto _ : state) {
    const auto started = std::chrono::steady_clock::now();
    const int out = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0640);
    bool ok = out >= 0 && ::write(out, file_bytes.data(), file_bytes.size()) == static_cast<ssize_t>(kFileBytes) &&
              ::fsync(out) == 0;
    if (out >= 0) ::close(out);
    const auto written = std::chrono::steady_clock::now();
    const int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    std::size_t got = 0;
    while (in >= 0 && got < kFileBytes) {
      const ssize_t n = ::read(in, back.data() + got, kFileBytes - got);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    if (in >= 0) ::close(in);
    ok = ok && got == kFileBytes && back == file_bytes;
    write_seconds += std::chrono::duration<double>(written - started).count();
    read_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - written).count();
    state.PauseTiming();
    fs::remove(path);
    state.ResumeTiming();
    if (!ok) {
      state.SkipWithError("bare file failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes * 2));
  state.counters["write_ms"] = benchmark::Counter(write_seconds * 1000, benchmark::Counter::kAvgIterations);
  state.counters["read_ms"] = benchmark::Counter(read_seconds * 1000, benchmark::Counter::kAvgIterations);
}

// The two 25 MiB transfers an upload and a download make over loopback TCP, and nothing else:
// a sender thread, the receiver reading into a buffer made once (as the client above does). What
// the server modes pay on top of their bare equivalents before doing any work of their own.
void BM_BareLoopbackTransfer(benchmark::State& state) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
  socklen_t length = sizeof address;
  const int near = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int far = -1;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(listener, 1) == 0 &&
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) == 0 &&
      ::connect(near, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    far = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  }
  int one = 1;
  ::setsockopt(near, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::setsockopt(far, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::string back(kFileBytes, '\0');
  auto transfer = [&](int from, int to) {
    std::thread sender([&] {
      std::string_view left = file_bytes;
      while (!left.empty()) {
        const ssize_t sent = ::send(from, left.data(), left.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) break;
        left.remove_prefix(static_cast<std::size_t>(sent));
      }
    });
    std::size_t got = 0;
    while (got < kFileBytes) {
      const ssize_t n = ::recv(to, back.data() + got, kFileBytes - got, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    sender.join();
    return got == kFileBytes;
  };
  double up_seconds = 0;
  double down_seconds = 0;
  for (auto _ : state) {
    const auto started = std::chrono::steady_clock::now();
    const bool up = far >= 0 && transfer(near, far);
    const auto uploaded = std::chrono::steady_clock::now();
    const bool down = up && transfer(far, near);
    up_seconds += std::chrono::duration<double>(uploaded - started).count();
    down_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - uploaded).count();
    if (!down) {
      state.SkipWithError("loopback transfer failed");
      break;
    }
  }
  for (const int fd : {listener, near, far}) {
    if (fd >= 0) ::close(fd);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes * 2));
  state.counters["up_ms"] = benchmark::Counter(up_seconds * 1000, benchmark::Counter::kAvgIterations);
  state.counters["down_ms"] = benchmark::Counter(down_seconds * 1000, benchmark::Counter::kAvgIterations);
}

// ---- OCR --------------------------------------------------------------------------------------

void BM_ExtractOverHttp(benchmark::State& state) {
  testing_support::HttpConnection connection("127.0.0.1", server.port, std::chrono::milliseconds(120'000));
  testing_support::HttpRequest request;
  request.method = "POST";
  request.target = "/api/v1/ocr/extract?company_id=benchdb";
  request.headers = {{"content-type", std::string("multipart/form-data; boundary=") + kBoundary}};
  request.body = multipart("bon.png", "image/png", receipt);
  for (auto _ : state) {
    auto reply = send(connection, request);
    if (!reply || reply->status != 200) {
      state.SkipWithError(reply ? reply->body.c_str() : "no reply");
      break;
    }
  }
}

void BM_BareTesseract(benchmark::State& state) {
  const fs::path image = server.folder / "receipt.png";
  for (auto _ : state) {
    auto run = documents::run_process("tesseract", {image.string(), (server.folder / "bare-out").string(), "-l", "nld+eng"},
                                      std::chrono::milliseconds(120'000), {"OMP_THREAD_LIMIT=1"});
    if (!run || !run->success()) {
      state.SkipWithError("tesseract failed");
      break;
    }
  }
}

bool set_up() {
  if (!start_server()) return false;
  auto url = storage::DatabaseUrl::parse(server.database_url);
  if (!url) return false;
  auto opened = storage::Connection::open(*url, std::chrono::milliseconds(30'000));
  if (!opened) return false;
  bare_db = std::move(*opened);
  file_bytes = "%PDF-1.4\n";
  file_bytes.resize(kFileBytes, 'x');
  const fs::path png = server.folder / "receipt.png";
  const std::string render = "convert -size 700x420 xc:white -font DejaVu-Sans -pointsize 30 -fill black "
                             "-annotate +30+50 'Bakker Jansen B.V.' -annotate +30+170 'BTW 21% 2,17' "
                             "-annotate +30+290 'Totaal 12,50' " + png.string() + " >/dev/null 2>&1";
  if (std::system(render.c_str()) != 0) return false;
  std::ifstream in(png, std::ios::binary);
  receipt.assign(std::istreambuf_iterator<char>(in), {});
  // One extract before the measured ones: the server probes the tesseract program once per
  // process, and that first probe is not what every later call pays.
  testing_support::HttpConnection connection("127.0.0.1", server.port, std::chrono::milliseconds(120'000));
  testing_support::HttpRequest warm;
  warm.method = "POST";
  warm.target = "/api/v1/ocr/extract?company_id=benchdb";
  warm.headers = {{"content-type", std::string("multipart/form-data; boundary=") + kBoundary}};
  warm.body = multipart("bon.png", "image/png", receipt);
  auto reply = send(connection, warm);
  return reply && reply->status == 200;
}

}  // namespace

// Each server benchmark sits next to its bare equivalent, so both meet the same machine load.
BENCHMARK(BM_UploadDownloadDatabase)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_BareBlobInsertRead)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_UploadDownloadFilesystem)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_BareFileWriteRead)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_BareLoopbackTransfer)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
// The extract limit allows 20 calls in 5 minutes: one warm-up, then 5 per repetition.
BENCHMARK(BM_ExtractOverHttp)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_BareTesseract)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

int main(int argc, char** argv) {
  // Before anything starts a thread: the server's process is forked from this one.
  if (!set_up()) {
    std::fprintf(stderr, "bench_documents: set-up failed\n");
    stop_server();
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  bare_db.reset();
  stop_server();
  return 0;
}
