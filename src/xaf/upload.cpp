// POST /peek and the collection of an uploaded audit file.
#include <fmt/format.h>

#include <cstring>

#include "core/json.hpp"
#include "decode/multipart.hpp"
#include "http/error_reply.hpp"
#include "http/rate_limiter.hpp"
#include "xaf/handlers.hpp"
#include "xaf/readers.hpp"
#include "xaf/routes.hpp"

namespace xaf {

using core::DomainError;
using core::Json;
using core::Result;

namespace {

std::unexpected<http::Response> refused(const DomainError& error) { return std::unexpected(http::error_response(error)); }

// The parts joined in the body itself, which the file takes over: each part lies after the end of
// what is joined before it, so moving it to the front overwrites only bytes already read. A file
// at the cap is read where it arrived, never copied.
std::expected<std::string, http::Response> collect_upload_bytes(http::Request& request) {
  std::string bytes = std::move(request.body);
  request.body = {};
  auto reader = decode::MultipartReader::open(request.header("content-type"), bytes);
  if (!reader) {
    return refused(DomainError::import_error(fmt::format("Failed to read upload: {}", decode::kMultipartParseError)));
  }
  std::size_t joined = 0;
  while (true) {
    auto part = reader->next();
    if (!part) return refused(DomainError::import_error(fmt::format("Failed to read upload: {}", part.error())));
    if (!*part) break;
    const std::string_view data = (*part)->data;
    if (joined + data.size() > kUploadBytesMax) return std::unexpected(upload_past_cap());
    std::memmove(bytes.data() + joined, data.data(), data.size());
    joined += data.size();
  }
  bytes.resize(joined);
  if (bytes.empty()) return refused(DomainError::import_error("No file uploaded"));
  return bytes;
}

}  // namespace

std::optional<http::Response> refuse_non_multipart(const http::Request& request) {
  const auto content_type = request.header("content-type");
  if (content_type && decode::multipart_boundary(*content_type)) return std::nullopt;
  return http::Response::text(400, std::string(decode::kMultipartBoundaryRefusal));
}

std::expected<ParsedAuditFile, http::Response> read_upload(http::Request& request) {
  auto bytes = collect_upload_bytes(request);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  auto file = parse_audit_upload(*bytes);
  if (!file) return refused(file.error());
  return std::move(*file);
}

Result<http::Response> post_xaf_peek(const http::AppState& state, http::Request& request) {
  if (auto refused_type = refuse_non_multipart(request)) return *refused_type;
  TRY(http::enforce_rate_limit(*state.heavy_op_limiter, *state.pool, request, "xaf_peek", "error.xaf.rate_limited"));
  auto file = read_upload(request);
  if (!file) return std::move(file.error());
  return http::Response::json(Json::object({
      {"fiscal_year", file->fiscal_year},
      {"company_name", file->company_name},
      {"start_date", file->start_date},
      {"end_date", file->end_date},
      {"transactions", static_cast<std::int64_t>(file->transactions.size())},
      {"ledger_accounts", static_cast<std::int64_t>(file->ledger_accounts.size())},
      {"relations", static_cast<std::int64_t>(file->relations.size())},
  }));
}

}  // namespace xaf
