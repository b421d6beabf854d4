#include "xaf/routes.hpp"

#include <fmt/format.h>

#include "core/text.hpp"
#include "decode/query.hpp"
#include "decode/query_records.hpp"
#include "http/admit.hpp"
#include "http/company.hpp"
#include "http/error_reply.hpp"
#include "http/rate_limiter.hpp"
#include "xaf/export.hpp"
#include "xaf/handlers.hpp"

namespace xaf {

namespace {

using core::DomainError;
using core::Result;
using http::AppState;
using http::Request;
using http::Response;

constexpr std::int32_t kDefaultYear = 2025;

// The download name: only letters, digits, ".", "_" and "-" of the company id survive in the
// plain name, so no header can be bent by it; the full id goes in the RFC 6266 filename*.
std::string plain_file_name(std::string_view company_id, std::int32_t year) {
  std::string name;
  for (char c : company_id) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
        c == '-') {
      name += c;
    }
  }
  return fmt::format("{}_{}.xaf", name, year);
}

Result<Response> get_xaf_export(const AppState& state, Request& request) {
  auto query = decode::decode_query<decode::YearQuery>(request.query);
  if (!query) return http::rejection_response(query.error());
  TRY(http::enforce_rate_limit(*state.heavy_op_limiter, *state.pool, request, "xaf_export", "error.xaf.rate_limited"));
  const std::string company = http::target_company(request);
  const std::int32_t year = query->year.value_or(kDefaultYear);

  auto producer = TRY(open_xaf_export_stream(state.pool, company, year));
  Response response = Response::stream(std::move(producer), "application/xml; charset=utf-8");
  const std::string full_name = fmt::format("{}_{}.xaf", company, year);
  response.headers.set("Content-Disposition",
                       fmt::format("attachment; filename=\"{}\"; filename*=UTF-8''{}", plain_file_name(company, year),
                                   core::percent_encode(full_name)));
  return response;
}

}  // namespace

Response upload_past_cap() {
  Response reply = http::error_response(DomainError::import_error(fmt::format(
      "Failed to read upload: length limit exceeded (the audit file is larger than {} MiB)", kUploadBytesMax >> 20)));
  reply.status = 413;
  return reply;
}

void restate_refusal_past_cap(const http::Request& head, http::Response& reply) {
  if (reply.status != 413 || head.method != http::Method::Post) return;
  if (head.path == "/api/v1/xaf/import" || head.path == "/api/v1/xaf/peek") reply = upload_past_cap();
}

http::Router xaf_router(std::shared_ptr<const AppState> state) {
  http::Router router;
  using namespace http::rights;
  router.get("/export", signed_in(), http::LargeReply{},
             [state](Request& request) { return get_xaf_export(*state, request); });
  // Looking into a file touches no company's books. Reading a file costs a few times its size in
  // memory whatever that size, so every upload takes a large-body place, the small ones too.
  const http::LargeBody upload{.bytes_max = kUploadBodyCapBytes, .counted_whatever_size = true};
  router.post("/peek", signed_in().no_company(), upload,
              [state](Request& request) { return post_xaf_peek(*state, request); });
  // Whether the company exists decides the rights: its books' keys (the bookings and the chart
  // the file adds to), or creating a company, which takes admin.companies in company "default"
  // instead. The handler admits one or the other.
  router.post("/import",
              all_keys({"booking.create", "ledger.manage"})
                  .after_decoding()
                  .handler_also_asks("a company the file creates: global `admin.companies` instead; "
                                     "`opening_balance_mode=overwrite`: global `booking.delete` as well"),
              upload, [state](Request& request) { return post_xaf_import(*state, request); });
  return router;
}

}  // namespace xaf
