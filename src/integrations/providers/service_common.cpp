/*
 * Reads text settings out of JSON and turns an HTTP reply into either parsed JSON or a provider
 * error. json_reply looks at the status before it parses, and leaves the wording of a refusal to
 * refused, which gets its status phrase from status_text.
 */
#include "integrations/providers/service_common.hpp"

#include <fmt/format.h>

#include "core/outbound.hpp"

namespace integrations::service {

std::string status_text(long status) { return core::http_status_text(status); }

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

// Walks down one key at a time and stops at the first that is missing. With no keys the walk never
// starts, so the value itself is read as text.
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
  // A redirect counts as a refusal too: 302 is outside 200 to 299, so its body is not parsed.
  if (reply.status < 200 || reply.status > 299) return ifail(refused(reply, what, quote_body));
  // The parse is bounded by kReplyBytesMax, and its failure keeps the parser's own message.
  auto parsed = core::Json::parse(reply.body, kReplyBytesMax);
  if (!parsed) return ifail(IntegrationError::provider("parse JSON: " + parsed.error()));
  return std::move(*parsed);
}

}  // namespace integrations::service
