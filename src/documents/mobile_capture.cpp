// POST /api/v1/mobile-capture: a receipt photographed on the road, with the user's hints, put in
// the mailbox pipeline as a pending message of the folder "MOBILE". The three rows go in one
// transaction, so a capture is stored whole or not at all.
#include <chrono>

#include <fmt/format.h>

#include "core/debug_text.hpp"
#include "core/domain_error.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "decode/multipart.hpp"
#include "documents/mobile_capture.hpp"
#include "http/admit.hpp"
#include "http/audit.hpp"
#include "http/company.hpp"
#include "http/rate_limiter.hpp"

namespace documents {

namespace {

using core::DomainError;

// What the form yields, collected in full before anything is written. Each default stands when its
// part is missing or, for the text fields, when the part is blank or not UTF-8.
struct Capture {
  std::string file;
  std::string filename = "bon.jpg";
  // This default is itself an accepted type, so a file part that declares no type still passes
  // is_capture_content_type().
  std::string content_type = "application/octet-stream";
  // Kept as trimmed text and never parsed as a number here, so "12,50" reaches the subject, the
  // row and the reply as "12,50".
  std::optional<std::string> amount;
  std::string currency = "EUR";
  std::optional<std::string> category;
  std::optional<std::string> receipt_date;
  std::optional<std::string> notes;
};

// A text part's value: trimmed; nullopt when empty or not UTF-8.
std::optional<std::string> text_value(std::string_view data) {
  if (!core::is_valid_utf8(data)) return std::nullopt;
  const std::string_view trimmed = core::trim_unicode(data);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// With amount "12.50" and category "travel" this gives "Mobile capture 12.50 EUR (travel)". The
// currency appears only beside an amount, because its default would otherwise show up in captures
// that name no sum.
std::string subject_of(const Capture& capture) {
  if (capture.amount && capture.category) {
    return fmt::format("Mobile capture {} {} ({})", *capture.amount, capture.currency, *capture.category);
  }
  if (capture.amount) return fmt::format("Mobile capture {} {}", *capture.amount, capture.currency);
  if (capture.category) return fmt::format("Mobile capture ({})", *capture.category);
  return "Mobile capture";
}

// Walks the form to its end and fills the capture by part name; parts with other names are passed
// over. A repeated text part replaces the earlier value only when text_value() accepts it, so a
// blank repeat changes nothing.
core::Result<Capture> read_capture(const http::Request& request) {
  auto reader = decode::MultipartReader::open(request.header("content-type"), request.body);
  if (!reader) return core::fail(DomainError::import_error("upload error: " + reader.error().text));
  Capture capture;
  while (true) {
    auto next = reader->next();
    if (!next) return core::fail(DomainError::import_error("upload error: " + next.error()));
    // A good result that holds no part marks the end of the form; a malformed form was already
    // refused one step earlier.
    if (!*next) break;
    const auto& part = **next;
    if (part.name == "file" || part.name == "image" || part.name == "photo") {
      if (part.filename) capture.filename = *part.filename;
      if (part.content_type) capture.content_type = *part.content_type;
      if (!is_capture_content_type(capture.content_type)) {
        return core::fail(DomainError::validation("error.mobile_capture.bad_content_type"));
      }
      // Tested before the append, so an oversized part is refused without being copied.
      if (part.data.size() > kCaptureFileBytesMax) {
        return core::fail(DomainError::validation("error.mobile_capture.too_large"));
      }
      capture.file.append(part.data);
    } else if (part.name == "amount") {
      if (auto value = text_value(part.data)) capture.amount = std::move(value);
    } else if (part.name == "currency") {
      // "eur" is stored as "EUR"; a blank part leaves the default in place.
      if (auto value = text_value(part.data)) capture.currency = core::to_upper_unicode(*value);
    } else if (part.name == "category") {
      if (auto value = text_value(part.data)) capture.category = std::move(value);
    } else if (part.name == "receipt_date") {
      if (auto value = text_value(part.data)) capture.receipt_date = std::move(value);
    } else if (part.name == "notes") {
      if (auto value = text_value(part.data)) capture.notes = std::move(value);
    }
  }
  // Catches both a form without a file part and one whose file part holds no bytes.
  if (capture.file.empty()) return core::fail(DomainError::validation("error.mobile_capture.no_file"));
  return capture;
}

core::Result<http::Response> post_mobile_capture(const http::AppState& state, http::Request& request) {
  // The limiter runs before the body is parsed, so a refused request costs no multipart work.
  TRY(http::enforce_rate_limit(*state.heavy_op_limiter, *state.pool, request, "mobile_capture",
                               "error.mobile_capture.rate_limited"));
  const std::string company = http::target_company(request);
  const auto user = http::session_user(request);
  const Capture capture = TRY(read_capture(request));

  const core::Timestamp now = core::now();
  const std::string received_at = core::format_utc(now, "%Y-%m-%d %H:%M:%S");
  const std::int64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::system_clock::now().time_since_epoch())
                                  .count();
  // The fallback name is for the message's sender only; captured_by is bound to the optional user
  // itself, so a missing user is not recorded there as "mobile".
  const std::string sender = user.value_or("mobile");
  const std::string subject = subject_of(capture);
  // A TRY inside the lambda leaves it with the error, and the outer TRY then ends the request. On
  // success the message id comes out for the audit entry and the reply.
  const auto message_id = TRY(state.pool->transaction([&](storage::Connection& c) -> core::Result<std::int64_t> {
    // Two captures in one millisecond must not collide on (company, folder, uid).
    const auto highest = TRY(c.query_int(
        "SELECT MAX(imap_uid) FROM mailbox_messages WHERE company_id = ?1 AND folder = 'MOBILE'", company));
    // With a highest uid of 1005 and a clock at 1002 the new uid is 1006, so a clock that was set
    // back cannot reuse a number either. MAX over no rows is NULL, and then the clock alone
    // decides.
    const std::int64_t uid = highest ? std::max(now_ms, *highest + 1) : now_ms;
    TRY(c.execute(
        "INSERT INTO mailbox_messages (company_id, imap_uid, folder, sender, subject, received_at, "
        "attachment_count, status) VALUES (?1, ?2, 'MOBILE', ?3, ?4, ?5, 1, 'pending')",
        company, uid, sender, subject, received_at));
    // Must be read on this connection before the attachment is inserted, since that insert would
    // replace the last row id.
    const std::int64_t id = TRY(c.query_int("SELECT last_insert_rowid()")).value_or(0);
    auto attachment = TRY(c.prepare(
        "INSERT INTO mailbox_attachments (message_id, filename, content_type, bytes) VALUES (?1, ?2, ?3, ?4)"));
    attachment.bind_all(id, capture.filename, capture.content_type);
    // The first three parameters are bound together above; the file goes in separately as a blob,
    // so its bytes are not treated as text.
    attachment.bind_blob(4, std::span(reinterpret_cast<const std::uint8_t*>(capture.file.data()), capture.file.size()));
    TRY(attachment.run());
    TRY(c.execute(
        "INSERT INTO mobile_captures (mailbox_message_id, company_id, amount, currency, category, receipt_date, "
        "notes, captured_by) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
        id, company, capture.amount, capture.currency, capture.category, capture.receipt_date, capture.notes, user));
    return id;
  }));

  // Written after the transaction has succeeded, so a capture that was rolled back leaves no audit
  // entry.
  http::write_audit_log(*state.pool, company, "mobile_capture", "mailbox_message", std::to_string(message_id),
                        fmt::format("amount={} category={} bytes={}", core::debug_text(capture.amount),
                                    core::debug_text(capture.category), capture.file.size()));
  return http::Response::json(core::Json::object({
      {"status", "saved"},
      {"mailbox_message_id", message_id},
      {"amount", capture.amount},
      {"currency", capture.currency},
      {"category", capture.category},
      {"filename", capture.filename},
      {"bytes", static_cast<std::uint64_t>(capture.file.size())},
  }));
}

}  // namespace

// Lowering first makes the test ignore ASCII case: "IMAGE/PNG" passes by its prefix, while
// "text/plain" is refused.
bool is_capture_content_type(std::string_view content_type) {
  const std::string lower = core::to_lower_ascii(content_type);
  return lower.starts_with("image/") || lower == "application/octet-stream" || lower == "application/pdf";
}

void mount_mobile_capture(http::Router& routes, const std::shared_ptr<const http::AppState>& state) {
  // The body cap is 11,534,336 bytes and the file cap 10,485,760, which leaves 1,048,576 bytes for
  // the other parts and the framing. The lambda holds its own shared_ptr, so the state lives as
  // long as the route.
  routes.post("/api/v1/mobile-capture", http::rights::signed_in(), http::LargeBody{.bytes_max = kCaptureBodyBytesMax},
              [state](http::Request& request) { return post_mobile_capture(*state, request); });
}

}  // namespace documents
