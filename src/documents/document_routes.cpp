#include "core/domain_error.hpp"
#include "core/file_bytes.hpp"
#include "core/json.hpp"
#include "decode/multipart.hpp"
#include "decode/query_records.hpp"
#include "documents/files.hpp"
#include "documents/mobile_capture.hpp"
#include "documents/ocr_routes.hpp"
#include "documents/routes.hpp"
#include "documents/store.hpp"
#include "documents/upload_sink.hpp"
#include "http/admit.hpp"
#include "http/company.hpp"
#include "storage/named_records.hpp"

namespace documents {

namespace {

using core::DomainError;

// Each piece is one hand-over to the io thread and back; 64 KiB pieces made that hand-over,
// not the reading, the cost of a large download. Half a MiB keeps memory small all the same.
constexpr std::size_t kDownloadPieceBytes = 512 * 1024;

// The reply's type comes from the content, never from what the uploader declared: a page of
// HTML behind an image signature is served as that image and cannot run in our origin.
void set_download_headers(http::Response& response, std::string_view head, std::string_view filename) {
  const auto kind = sniff_document_type(head);
  response.headers.set("content-type",
                       std::string(kind ? content_type_of(*kind) : std::string_view("application/octet-stream")));
  response.headers.set("content-disposition", content_disposition(filename, kind.has_value()));
  response.headers.set("content-security-policy", "sandbox");
}

core::Result<http::Response> post_document(const http::AppState& state, http::Request& request) {
  auto query = decode::decode_query<decode::TransactionRefQuery>(request.query);
  if (!query) return http::rejection_response(query.error());
  const std::string company = http::target_company(request);
  // A large upload may have come through a sink: its first part's bytes are then in a file, and
  // the body without them is read here as the whole body would be.
  const auto* staged = dynamic_cast<const UploadSink*>(request.body_sink.get());
  bool content_staged = staged && staged->content_in_file();
  std::string_view body = staged ? std::string_view(staged->framing()) : std::string_view(request.body);
  std::string joined;
  auto reader = decode::MultipartReader::open(request.header("content-type"), body);
  if (!reader) return http::rejection_response(reader.error());
  auto part = reader->next();
  if (content_staged && !(part && *part && (*part)->data.empty() && (*part)->data.data() == body.data() + staged->cut())) {
    // The framing does not read as a first part around the cut: read the body put back together.
    const std::string content = TRY(core::read_file_bytes(staged->file_path(), "Failed to read file: "));
    joined = staged->framing().substr(0, staged->cut()) + content + staged->framing().substr(staged->cut());
    body = joined;
    content_staged = false;
    reader = decode::MultipartReader::open(request.header("content-type"), body);
    if (!reader) return http::rejection_response(reader.error());
    part = reader->next();
  }
  if (!part) return core::fail(DomainError::import_error(part.error()));
  if (!*part) return core::fail(DomainError::import_error("No file uploaded"));
  // A document filed with a booking is filed with one the company has.
  if (query->transaction_id) {
    TRY(state.pool->with_connection(
        [&](storage::Connection& c) { return storage::require_transaction(c, company, *query->transaction_id); }));
  }

  NewDocument document;
  document.company_id = company;
  document.transaction_id = query->transaction_id;
  document.filename = (*part)->filename.value_or("document");
  document.mime_type = (*part)->content_type.value_or("application/octet-stream");
  document.content = (*part)->data;
  const auto stored = content_staged ? TRY(store_staged_document(*state.pool, document, staged->file_path()))
                                     : TRY(store_document(*state.pool, document));
  return http::Response::json(core::Json::object({
      {"status", "uploaded"},
      {"id", stored.id},
      {"filename", stored.filename},
      {"size", static_cast<std::uint64_t>(stored.size)},
  }));
}

core::Result<http::Response> get_documents(const http::AppState& state, http::Request& request) {
  auto query = decode::decode_query<decode::TransactionRefQuery>(request.query);
  if (!query) return http::rejection_response(query.error());
  const std::string company = http::target_company(request);
  const auto items = TRY(list_documents(*state.pool, company, query->transaction_id));
  core::Json list = core::Json::array();
  for (const auto& item : items) {
    list.push(core::Json::object({
        {"id", item.id},
        {"transaction_id", item.transaction_id},
        {"filename", item.filename},
        {"mime_type", item.mime_type},
        {"size_bytes", item.size_bytes},
        {"uploaded_at", item.uploaded_at},
    }));
  }
  return http::Response::json(core::Json::object({{"items", std::move(list)}}));
}

core::Result<http::Response> get_document_download(const http::AppState& state, http::Request& request) {
  auto query = decode::decode_query<decode::IdOnlyQuery>(request.query);
  if (!query) return http::rejection_response(query.error());
  const std::string company = http::target_company(request);
  std::shared_ptr<DocumentReader> reader = TRY(DocumentReader::open(*state.pool, company, query->id.value_or("")));
  if (reader->has_file()) {
    // A file goes from the disk to the socket in the kernel, never through the reader.
    const std::uint64_t size = reader->file_size();
    auto file = std::make_shared<const http::FileBody>(reader->release_file(), size);
    http::Response response = http::Response::file(std::move(file), "application/octet-stream");
    set_download_headers(response, reader->head(), reader->filename());
    return response;
  }
  http::Response response = http::Response::stream(
      [reader](std::string& out) -> core::Result<bool> { return reader->read(out, kDownloadPieceBytes); },
      "application/octet-stream");
  set_download_headers(response, reader->head(), reader->filename());
  return response;
}

core::Result<http::Response> delete_document_route(const http::AppState& state, http::Request& request) {
  auto query = decode::decode_query<decode::IdOnlyQuery>(request.query);
  if (!query) return http::rejection_response(query.error());
  const std::string company = http::target_company(request);
  TRY(delete_document(*state.pool, company, query->id.value_or("")));
  return http::Response::json(core::Json::object({{"status", "deleted"}}));
}

}  // namespace

http::Router documents_router(std::shared_ptr<const http::AppState> state) {
  http::Router router;
  using namespace http::rights;
  // The documents of a company's books: its bookkeepers and its clients file and read them;
  // removing one changes the evidence of a booking.
  router.get("/", any_key({"report.view", "client.view"}),
             [state](http::Request& request) { return get_documents(*state, request); });
  // A large document is staged on disk as it arrives (see upload_sink_for).
  http::LargeBody upload{.bytes_max = kUploadBodyBytesMax,
                         .sink = [state](const http::Request& head) -> core::Result<std::shared_ptr<http::BodySink>> {
                           return upload_sink_for(*state->pool, head);
                         }};
  router.post("/", any_key({"booking.create", "client.upload"}), std::move(upload),
              [state](http::Request& request) { return post_document(*state, request); });
  router.get("/download", any_key({"report.view", "client.view"}), http::LargeReply{},
             [state](http::Request& request) { return get_document_download(*state, request); });
  router.del("/delete", key("booking.update"),
             [state](http::Request& request) { return delete_document_route(*state, request); });
  return router;
}

void mount_routes(http::Router& routes, const std::shared_ptr<const http::AppState>& state) {
  routes.nest("/api/v1/documents", documents_router(state));
  routes.nest("/api/v1/ocr", ocr_router(state));
  mount_mobile_capture(routes, state);
}

}  // namespace documents
