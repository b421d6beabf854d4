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
#include <malloc.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "core/json.hpp"
#include "documents/process.hpp"
#include "documents/routes.hpp"
#include "fixtures/api_server.hpp"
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
  mallopt(M_MMAP_THRESHOLD, 1 << 20);  // as the server executable's main() sets it
  testing_support::ApiServer::Options options;
  options.mount = [](http::Router& routes, const std::shared_ptr<const http::AppState>& state) {
    documents::mount_routes(routes, state);
  };
  options.body_size_max_for = [](const http::Request& head) {
    return documents::request_body_cap(head).value_or(http::kDefaultBodySizeMaxBytes);
  };
  auto api = std::make_unique<testing_support::ApiServer>(options);
  testing_support::TempDir folder;
  api->add_company("benchdb");
  api->add_company("benchfs");
  const auto user = api->add_user({"bench", {{"benchdb", "Boekhouder"}, {"benchfs", "Boekhouder"}}, {"benchdb", "benchfs"}});
  const std::string session = api->add_session(user);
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

void upload_and_download(benchmark::State& state, const std::string& company) {
  testing_support::HttpConnection connection("127.0.0.1", server.port, std::chrono::milliseconds(120'000));
  // Made once: the client's own copies are not what is measured.
  testing_support::HttpRequest upload;
  upload.method = "POST";
  upload.target = "/api/v1/documents?company_id=" + company;
  upload.headers = {{"content-type", std::string("multipart/form-data; boundary=") + kBoundary},
                    {"x-session-id", server.session}};
  upload.body = multipart("bench.pdf", "application/pdf", file_bytes);
  const double rss_before = reset_server_peak();
  double upload_seconds = 0;
  double download_seconds = 0;
  for (auto _ : state) {
    const auto started = std::chrono::steady_clock::now();
    auto stored = connection.write_request(upload) ? connection.read_response() : std::nullopt;
    if (!stored || stored->status != 200) {
      state.SkipWithError(stored ? ("upload failed: " + stored->body).c_str() : "upload failed");
      break;
    }
    const std::string id = *stored->json()["id"].as_string();
    const auto uploaded = std::chrono::steady_clock::now();
    testing_support::HttpRequest download;
    download.target = "/api/v1/documents/download?company_id=" + company + "&id=" + id;
    auto read = send(connection, download);
    upload_seconds += std::chrono::duration<double>(uploaded - started).count();
    download_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - uploaded).count();
    if (!read || read->status != 200 || read->body != file_bytes) {
      state.SkipWithError("download failed");
      break;
    }
    state.PauseTiming();
    testing_support::HttpRequest remove;
    remove.method = "DELETE";
    remove.target = "/api/v1/documents/delete?company_id=" + company + "&id=" + id;
    auto removed = send(connection, remove);
    state.ResumeTiming();
    if (!removed || removed->status != 200) {
      state.SkipWithError("delete failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes * 2));
  state.counters["upload_ms"] = benchmark::Counter(upload_seconds * 1000, benchmark::Counter::kAvgIterations);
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
  for (auto _ : state) {
    sqlite3_bind_blob64(insert, 1, file_bytes.data(), file_bytes.size(), SQLITE_STATIC);
    sqlite3_bind_int64(insert, 2, static_cast<sqlite3_int64>(file_bytes.size()));
    const bool inserted = sqlite3_step(insert) == SQLITE_DONE;
    sqlite3_reset(insert);
    bool read = sqlite3_step(select) == SQLITE_ROW;
    read = read && static_cast<std::size_t>(sqlite3_column_bytes(select, 0)) == kFileBytes &&
           std::memcmp(sqlite3_column_blob(select, 0), file_bytes.data(), kFileBytes) == 0;
    sqlite3_reset(select);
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
}

// A new file written and synced (as the store syncs it before the row points at it), then read.
void BM_BareFileWriteRead(benchmark::State& state) {
  const fs::path path = server.folder / "bare.pdf";
  for (auto _ : state) {
    const int out = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0640);
    bool ok = out >= 0 && ::write(out, file_bytes.data(), file_bytes.size()) == static_cast<ssize_t>(kFileBytes) &&
              ::fsync(out) == 0;
    if (out >= 0) ::close(out);
    std::ifstream in(path, std::ios::binary);
    std::string back((std::istreambuf_iterator<char>(in)), {});
    ok = ok && back == file_bytes;
    state.PauseTiming();
    fs::remove(path);
    state.ResumeTiming();
    if (!ok) {
      state.SkipWithError("bare file failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes * 2));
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
