// Processing a received message: all its attachments in one batch call to the OCR service; the
// message records the outcome, the extracted receipt lives only in the reply.
#include <limits>

#include "core/domain_error.hpp"
#include "core/json.hpp"
#include "decode/query.hpp"
#include "documents/ocr_engines.hpp"
#include "http/admit.hpp"
#include "http/rate_limiter.hpp"
#include "mailbox/routes.hpp"
#include "storage/settings.hpp"

namespace mailbox {

namespace {

using core::DomainError;
using core::Json;
using core::Result;

// The first element of `items` whose `parsed` is present and not null.
Json draft_of(const Json* items) {
  // Null when the service's answer has no items key, which process_message passes on as it is; the
  // draft is then a JSON null.
  if (items == nullptr || !items->is_array()) return Json();
  for (const Json& item : *items->as_array()) {
    const Json* parsed = item.find("parsed");
    // The order of the items decides: with the first parsed null and the second and third filled
    // in, the second one's parsed is copied out and the third is not looked at.
    if (parsed != nullptr && !parsed->is_null()) return *parsed;
  }
  return Json();
}

}  // namespace

// Works in three stages: read the attachments, send them to the OCR service, then record the
// outcome. The connection callback ends before the OCR call, so the slow request runs outside any
// transaction.
Result<http::Response> process_message(const http::AppState& state, http::Request& request) {
  const std::string_view text = request.param("id").value_or("");
  std::int64_t id = 0;
  std::string message;
  // The whole 64-bit range is accepted, so a negative id gets through here and is then simply
  // looked up.
  if (!decode::detail::parse_query_signed(text, std::numeric_limits<std::int64_t>::min(),
                                          std::numeric_limits<std::int64_t>::max(), id, message)) {
    return http::Response::text(400, "Invalid URL: Cannot parse `id` from the path: " + message);
  }
  storage::Pool& pool = *state.pool;
  const std::string company = http::target_company(request);
  // Comes before the attachments are read, so a refused request loads no blobs and makes no OCR
  // call.
  TRY(http::enforce_rate_limit(*state.heavy_op_limiter, pool, request, "mailbox_process", "error.rate_limited"));

  std::vector<documents::BatchImage> files;
  const bool exists = TRY(pool.with_connection([&](storage::Connection& c) -> Result<bool> {
    // This check carries the company condition for the whole callback: the attachment query below
    // selects by message_id alone and relies on it.
    if (!TRY(c.query_int("SELECT 1 FROM mailbox_messages WHERE id = ?1 AND company_id = ?2", id, company))) return false;
    auto statement = TRY(c.prepare("SELECT filename, bytes FROM mailbox_attachments WHERE message_id = ?1 ORDER BY id"));
    statement.bind_all(id);
    while (TRY(statement.step())) {
      auto bytes = TRY(statement.blob("bytes"));
      // Copied into strings of their own, because the files are used after the statement is gone.
      files.push_back({statement.text_at(0), std::string(bytes.begin(), bytes.end())});
    }
    return true;
  }));
  // A message of another company ends here too, with the same answer as an unknown id.
  if (!exists) return core::fail(DomainError::not_found("MailboxMessage", std::to_string(id)));

  auto mark_processed = [&]() -> Result<void> {
    TRY(pool.transaction([&](storage::Connection& c) {
      return c.execute("UPDATE mailbox_messages SET status = 'processed' WHERE id = ?1 AND company_id = ?2", id, company);
    }));
    return {};
  };
  // With nothing to extract the service is not called; the message still counts as processed, with
  // no items and a null draft.
  if (files.empty()) {
    TRY(mark_processed());
    return http::Response::json(
        Json::object({{"status", "processed"}, {"id", id}, {"items", Json::array()}, {"draft", Json()}}));
  }

  // The service's address is the installation's, never a company's own.
  const std::string url = storage::get_setting(pool, "default", "glyfo_service_url", "http://127.0.0.1:8081");
  auto answer = documents::glyfo_ocr_batch(url, files);
  // Drops the attachment copies as soon as the call is over; nothing below reads them.
  files.clear();
  if (!answer) {
    (void)pool.transaction([&](storage::Connection& c) {
      // The result of this update is discarded, so that the caller gets the OCR error even when
      // the status could not be written.
      return c.execute("UPDATE mailbox_messages SET status = 'error', error_message = ?1 WHERE id = ?2 AND company_id = ?3",
                       answer.error(), id, company);
    });
    return core::fail(DomainError::storage("ocr failed: " + answer.error()));
  }
  // Written only after the service has answered; if this update fails, its error is returned in
  // place of the reply.
  TRY(mark_processed());
  const Json* items = answer->find("items");
  const Json* succeeded = answer->find("succeeded");
  const Json* failed = answer->find("failed");
  return http::Response::json(Json::object({
      {"status", "processed"},
      {"id", id},
      {"items", items != nullptr ? *items : Json::array()},
      {"succeeded", succeeded != nullptr ? *succeeded : Json()},
      {"failed", failed != nullptr ? *failed : Json()},
      {"draft", draft_of(items)},
  }));
}

}  // namespace mailbox
