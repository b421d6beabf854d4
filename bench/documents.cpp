// Documents and receipt OCR against their bare equivalents, in one run:
//   - a 25 MiB upload and download over loopback HTTP in database and in filesystem mode, against
//     a bare blob insert and read of the same bytes and a bare file write and read;
//   - POST /api/v1/ocr/extract of one rendered receipt (engine tesseract) against the bare
//     `tesseract` command on the same image.
// Peak RSS of the process is reported as the counter "peak_rss_mb" (25 MiB is the file size).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "core/json.hpp"
#include "documents/process.hpp"
#include "documents/routes.hpp"
#include "fixtures/api_server.hpp"
#include "storage/settings.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kFileBytes = 26'214'400;
constexpr const char* kBoundary = "benchBoundary0d9f";

std::unique_ptr<testing_support::ApiServer> server;
std::unique_ptr<testing_support::TempDir> folder;
std::string session;
std::string file_bytes;
std::string receipt;

double peak_rss_mb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

std::string multipart(const std::string& name, const std::string& bytes) {
  return std::string("--") + kBoundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + name +
         "\"\r\nContent-Type: application/pdf\r\n\r\n" + bytes + "\r\n--" + kBoundary + "--\r\n";
}

void upload_and_download(benchmark::State& state, const char* mode) {
  if (!storage::set_setting(server->pool(), "bench", "document_storage", mode)) {
    state.SkipWithError("setting");
    return;
  }
  testing_support::HttpConnection connection("127.0.0.1", server->port());
  const std::string body = multipart("bench.pdf", file_bytes);
  for (auto _ : state) {
    testing_support::HttpRequest upload;
    upload.method = "POST";
    upload.target = "/api/v1/documents?company_id=bench";
    upload.headers = {{"x-session-id", session},
                      {"content-type", std::string("multipart/form-data; boundary=") + kBoundary}};
    upload.body = body;
    auto stored = connection.write_request(upload) ? connection.read_response() : std::nullopt;
    if (!stored || stored->status != 200) {
      state.SkipWithError("upload failed");
      break;
    }
    const std::string id = *stored->json()["id"].as_string();
    testing_support::HttpRequest download;
    download.target = "/api/v1/documents/download?company_id=bench&id=" + id;
    download.headers = {{"x-session-id", session}};
    auto read = connection.write_request(download) ? connection.read_response() : std::nullopt;
    if (!read || read->status != 200 || read->body.size() != kFileBytes) {
      state.SkipWithError("download failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes * 2));
  state.counters["peak_rss_mb"] = peak_rss_mb();
}

void BM_UploadDownloadDatabase(benchmark::State& state) { upload_and_download(state, "database"); }
void BM_UploadDownloadFilesystem(benchmark::State& state) { upload_and_download(state, "filesystem"); }

void BM_BareBlobInsertRead(benchmark::State& state) {
  static int n = 0;  // the function runs more than once (a probe, then the measured run)
  for (auto _ : state) {
    const std::string id = "bare-" + std::to_string(++n);
    auto done = server->pool().write([&](storage::Connection& c) -> core::Result<std::int64_t> {
      auto statement = TRY(c.prepare(
          "INSERT INTO documents (id, company_id, filename, mime_type, size_bytes, data) VALUES (?1, 'bench', 'b', 'b', 1, ?2)"));
      statement.bind(1, id);
      statement.bind_blob(2, std::span(reinterpret_cast<const std::uint8_t*>(file_bytes.data()), file_bytes.size()));
      return statement.run();
    });
    auto read = server->pool().with_connection([&](storage::Connection& c) -> core::Result<std::size_t> {
      auto statement = TRY(c.prepare("SELECT data FROM documents WHERE id = ?1"));
      statement.bind(1, id);
      if (!TRY(statement.step())) return std::size_t{0};
      return TRY(statement.blob("data")).size();
    });
    if (!done || !read || *read != kFileBytes) {
      const std::string why = !done ? done.error().display() : !read ? read.error().display() : "short read";
      state.SkipWithError(("bare blob failed: " + why).c_str());
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes * 2));
  state.counters["peak_rss_mb"] = peak_rss_mb();
}

void BM_BareFileWriteRead(benchmark::State& state) {
  int n = 0;
  for (auto _ : state) {
    const fs::path path = folder->path() / ("bare-" + std::to_string(++n));
    {
      std::ofstream out(path, std::ios::binary);
      out.write(file_bytes.data(), static_cast<std::streamsize>(file_bytes.size()));
      out.flush();
    }
    std::ifstream in(path, std::ios::binary);
    std::string back((std::istreambuf_iterator<char>(in)), {});
    if (back.size() != kFileBytes) {
      state.SkipWithError("bare file failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes * 2));
}

void BM_ExtractOverHttp(benchmark::State& state) {
  testing_support::HttpConnection connection("127.0.0.1", server->port());
  const std::string body = std::string("--") + kBoundary +
                           "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"bon.png\"\r\n\r\n" + receipt +
                           "\r\n--" + kBoundary + "--\r\n";
  for (auto _ : state) {
    testing_support::HttpRequest request;
    request.method = "POST";
    request.target = "/api/v1/ocr/extract?company_id=bench";
    request.headers = {{"x-session-id", session},
                       {"content-type", std::string("multipart/form-data; boundary=") + kBoundary}};
    request.body = body;
    auto reply = connection.write_request(request) ? connection.read_response() : std::nullopt;
    if (!reply || reply->status != 200) {
      state.SkipWithError(reply ? reply->body.c_str() : "no reply");
      break;
    }
  }
}

void BM_BareTesseract(benchmark::State& state) {
  const fs::path image = folder->path() / "receipt.png";
  for (auto _ : state) {
    auto run = documents::run_process("tesseract", {image.string(), (folder->path() / "bare-out").string(), "-l", "nld+eng"},
                                      std::chrono::milliseconds(120'000), {"OMP_THREAD_LIMIT=1"});
    if (!run || !run->success()) {
      state.SkipWithError("tesseract failed");
      break;
    }
  }
}

void set_up() {
  testing_support::ApiServer::Options options;
  options.mount = [](http::Router& routes, const std::shared_ptr<const http::AppState>& state) {
    documents::mount_routes(routes, state);
  };
  options.body_size_max_for = [](const http::Request& head) {
    return documents::request_body_cap(head).value_or(http::kDefaultBodySizeMaxBytes);
  };
  server = std::make_unique<testing_support::ApiServer>(options);
  folder = std::make_unique<testing_support::TempDir>();
  server->add_company("bench");
  const auto user = server->add_user({"bench", {{"bench", "Boekhouder"}}, {"bench"}});
  session = server->add_session(user);
  (void)storage::set_setting(server->pool(), "default", "document_storage_path", (folder->path() / "docs").string());
  (void)storage::set_setting(server->pool(), "default", "ocr_enabled", "true");
  (void)storage::set_setting(server->pool(), "default", "ocr_engine", "tesseract");
  file_bytes = "%PDF-1.4\n";
  file_bytes.resize(kFileBytes, 'x');
  const fs::path png = folder->path() / "receipt.png";
  const std::string render = "convert -size 700x420 xc:white -font DejaVu-Sans -pointsize 30 -fill black "
                             "-annotate +30+50 'Bakker Jansen B.V.' -annotate +30+170 'BTW 21% 2,17' "
                             "-annotate +30+290 'Totaal 12,50' " + png.string() + " >/dev/null 2>&1";
  if (std::system(render.c_str()) == 0) {
    std::ifstream in(png, std::ios::binary);
    receipt.assign(std::istreambuf_iterator<char>(in), {});
  }
}

}  // namespace

BENCHMARK(BM_UploadDownloadDatabase)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BareBlobInsertRead)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_UploadDownloadFilesystem)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BareFileWriteRead)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ExtractOverHttp)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_BareTesseract)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

int main(int argc, char** argv) {
  set_up();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  server.reset();
  return 0;
}
