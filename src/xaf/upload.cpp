// POST /peek and the collection of an uploaded audit file.
#include <fmt/format.h>

#include "core/json.hpp"
#include "decode/multipart.hpp"
#include "http/rate_limiter.hpp"
#include "xaf/handlers.hpp"
#include "xaf/readers.hpp"
#include "xaf/routes.hpp"

namespace xaf {

using core::DomainError;
using core::Json;
using core::Result;

std::optional<http::Response> refuse_non_multipart(const http::Request& request) {
  const auto content_type = request.header("content-type");
  if (content_type && decode::multipart_boundary(*content_type)) return std::nullopt;
  return http::Response::text(400, std::string(decode::kMultipartBoundaryRefusal));
}

Result<std::string> collect_upload_bytes(const http::Request& request) {
  auto reader = decode::MultipartReader::open(request.header("content-type"), request.body);
  if (!reader) {
    return core::fail(DomainError::import_error(fmt::format("Failed to read upload: {}", decode::kMultipartParseError)));
  }
  // The server lets a little more than the upload limit through, so that the refusal is ours.
  if (request.body.size() > kUploadBytesMax) {
    return core::fail(DomainError::import_error(fmt::format("Failed to read upload: {}", decode::kMultipartParseError)));
  }
  std::string bytes;
  while (true) {
    auto part = reader->next();
    if (!part) return core::fail(DomainError::import_error(fmt::format("Failed to read upload: {}", part.error())));
    if (!*part) break;
    bytes.append((*part)->data);
  }
  if (bytes.empty()) return core::fail(DomainError::import_error("No file uploaded"));
  return bytes;
}

Result<http::Response> post_xaf_peek(const http::AppState& state, http::Request& request) {
  if (auto refused = refuse_non_multipart(request)) return *refused;
  TRY(http::enforce_rate_limit(*state.heavy_op_limiter, *state.pool, request, "xaf_peek", "error.xaf.rate_limited"));
  const std::string bytes = TRY(collect_upload_bytes(request));
  const ParsedAuditFile file = TRY(parse_audit_upload(bytes));
  return http::Response::json(Json::object({
      {"fiscal_year", file.fiscal_year},
      {"company_name", file.company_name},
      {"start_date", file.start_date},
      {"end_date", file.end_date},
      {"transactions", static_cast<std::int64_t>(file.transactions.size())},
      {"ledger_accounts", static_cast<std::int64_t>(file.ledger_accounts.size())},
      {"relations", static_cast<std::int64_t>(file.relations.size())},
  }));
}

}  // namespace xaf
