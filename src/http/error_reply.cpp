#include "http/error_reply.hpp"

#include "core/json.hpp"
#include "core/log.hpp"

namespace http {

namespace {

// A Validation text "error.x|a=1&b=2" carries its key before the first "|" and its parameters
// as name=value pairs after it. Texts that are no key ("Invalid input") answer "error.validation".
void unpack_validation(const std::string& text, std::string& key, core::Json& params) {
  constexpr std::string_view kKeyPrefix = "error.";
  if (!text.starts_with(kKeyPrefix)) {
    key = "error.validation";
    return;
  }
  const auto bar = text.find('|');
  if (bar == std::string::npos) {
    key = text;
    return;
  }
  key = text.substr(0, bar);
  std::string_view rest = std::string_view(text).substr(bar + 1);
  // Every "&" cuts, empty pieces included; a piece without "=" carries no parameter.
  for (;;) {
    const auto amp = rest.find('&');
    std::string_view piece = rest.substr(0, amp);
    if (const auto eq = piece.find('='); eq != std::string_view::npos) {
      params.set(piece.substr(0, eq), core::Json(piece.substr(eq + 1)));
    }
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
}

}  // namespace

int error_status(core::ErrorKind kind) {
  using core::ErrorKind;
  switch (kind) {
    case ErrorKind::NotFound: return 404;
    case ErrorKind::AlreadyExists: return 409;
    case ErrorKind::Validation: return 400;
    case ErrorKind::PeriodClosed: return 403;
    case ErrorKind::NotBalanced: return 400;
    case ErrorKind::AuthFailed: return 401;
    case ErrorKind::AccessDenied: return 403;
    case ErrorKind::RateLimited: return 429;
    case ErrorKind::Storage: return 500;
    case ErrorKind::Import: return 400;
    case ErrorKind::Export: return 400;
    case ErrorKind::Internal: return 500;
  }
  return 500;
}

core::Json error_body(const core::DomainError& error) {
  using core::ErrorKind;
  std::string message;
  std::string key;
  core::Json params = core::Json::object();
  switch (error.kind()) {
    case ErrorKind::NotFound:
      message = fmt::format("{} '{}' not found", error.entity(), error.id());
      key = error.key().empty() ? "error.not_found" : error.key();
      params.set("entity", error.entity());
      params.set("id", error.id());
      break;
    case ErrorKind::AlreadyExists:
      message = fmt::format("{} '{}' already exists", error.entity(), error.id());
      key = "error.already_exists";
      params.set("entity", error.entity());
      params.set("id", error.id());
      break;
    case ErrorKind::Validation:
      message = error.text();
      unpack_validation(error.text(), key, params);
      break;
    case ErrorKind::PeriodClosed:
      message = fmt::format("Period {} of year {} is closed", error.period(), error.year());
      key = "error.period_closed";
      params.set("year", error.year());
      params.set("period", static_cast<std::uint32_t>(error.period()));
      break;
    case ErrorKind::NotBalanced: {
      const std::string debit = error.debit().to_string();
      const std::string credit = error.credit().to_string();
      message = fmt::format("Transaction not balanced: debit {} != credit {}", debit, credit);
      key = "error.not_balanced";
      params.set("debit", debit);
      params.set("credit", credit);
      break;
    }
    case ErrorKind::AuthFailed:
      message = error.text();
      key = error.text().starts_with("error.") ? error.text() : "error.auth_failed";
      break;
    case ErrorKind::AccessDenied:
      message = error.text();
      key = "error.access_denied";
      break;
    case ErrorKind::RateLimited:
      message = error.text();
      key = "error.rate_limited";
      break;
    case ErrorKind::Storage:
      core::log::error("Storage error: {}", error.text());
      message = "Internal storage error \u2014 see server logs";
      key = "error.storage";
      break;
    case ErrorKind::Import:
      message = error.text();
      key = "error.import";
      break;
    case ErrorKind::Export:
      message = error.text();
      key = "error.export";
      break;
    case ErrorKind::Internal:
      core::log::error("Internal error: {}", error.display());
      message = "Internal error \u2014 see server logs";
      key = "error.internal";
      break;
  }
  core::Json body = core::Json::object();
  body.set("error", std::move(message));
  body.set("error_key", std::move(key));
  body.set("error_params", std::move(params));
  return body;
}

Response error_response(const core::DomainError& error) {
  Response reply = Response::json(error_body(error), error_status(error.kind()));
  if (error.retry_after_seconds() > 0 || error.is(core::ErrorKind::RateLimited)) {
    set_retry_after(reply, error.retry_after_seconds());
  }
  return reply;
}

void set_retry_after(Response& reply, std::int64_t seconds) {
  reply.headers.set("Retry-After", std::to_string(seconds < 1 ? 1 : seconds));
}

}  // namespace http
