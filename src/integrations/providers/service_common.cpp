#include "integrations/providers/service_common.hpp"

#include <fmt/format.h>

namespace integrations::service {

namespace {

std::string_view reason_phrase(long status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 413: return "Payload Too Large";
    case 415: return "Unsupported Media Type";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "<unknown status code>";
  }
}

}  // namespace

std::string status_text(long status) { return fmt::format("{} {}", status, reason_phrase(status)); }

IResult<std::string> required_credential(const core::Json& credentials, std::string_view key) {
  const std::string* text = credentials[key].as_string();
  if (text == nullptr || text->empty()) return ifail(IntegrationError::invalid_credentials(fmt::format("{} missing", key)));
  return *text;
}

std::string base_or_mock(const core::Json& config, std::string_view built_in) {
  const std::string* mock = config["mock_base_url"].as_string();
  return mock != nullptr ? *mock : std::string(built_in);
}

std::string nonempty_base_or_mock(const core::Json& config, std::string_view built_in) {
  const std::string* mock = config["mock_base_url"].as_string();
  return mock != nullptr && !mock->empty() ? *mock : std::string(built_in);
}

const std::string* text_at(const core::Json& value, std::initializer_list<std::string_view> keys) {
  const core::Json* at = &value;
  for (const std::string_view key : keys) {
    at = at->find(key);
    if (at == nullptr) return nullptr;
  }
  return at->as_string();
}

IntegrationError refused(const HttpReply& reply, std::string_view what, bool quote_body) {
  if (!quote_body) return IntegrationError::provider(fmt::format("{} returned {}", what, status_text(reply.status)));
  return IntegrationError::provider(
      fmt::format("{} returned {}: {}", what, status_text(reply.status), truncate_with_ellipsis(reply.body, 200)));
}

IResult<core::Json> json_reply(const HttpReply& reply, std::string_view what, bool quote_body) {
  if (reply.status < 200 || reply.status > 299) return ifail(refused(reply, what, quote_body));
  auto parsed = core::Json::parse(reply.body, kReplyBytesMax);
  if (!parsed) return ifail(IntegrationError::provider("parse JSON: " + parsed.error()));
  return std::move(*parsed);
}

}  // namespace integrations::service
