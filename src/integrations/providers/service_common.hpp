// Small pieces the bank-data and payroll providers share: the status line of an error text,
// credentials and addresses read from an integration, and a JSON reply checked for its status.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "integrations/error.hpp"
#include "integrations/http_client.hpp"

namespace integrations::service {

// "404 Not Found"; a code without a standard phrase gets "<unknown status code>".
std::string status_text(long status);

// A required, non-empty text credential; InvalidCredentials "<key> missing" otherwise.
IResult<std::string> required_credential(const core::Json& credentials, std::string_view key);

// The configuration's "mock_base_url" when it is a text (an empty one too), else the built-in base.
std::string base_or_mock(const core::Json& config, std::string_view built_in);
// The same, but an empty text counts as absent.
std::string nonempty_base_or_mock(const core::Json& config, std::string_view built_in);

// The text at a path of plain keys into nested objects, or nullptr.
const std::string* text_at(const core::Json& value, std::initializer_list<std::string_view> keys);

// A 2xx reply parsed as JSON; otherwise Provider "<what> returned <status>: <body cut to 200>"
// (without ": <body>" when `quote_body` is false) or "parse JSON: …". The body may only be quoted
// where it goes to the log alone: the error's text never reaches a client.
IResult<core::Json> json_reply(const HttpReply& reply, std::string_view what, bool quote_body = true);

// Provider "<what> returned <status>[: <body cut to 200>]".
IntegrationError refused(const HttpReply& reply, std::string_view what, bool quote_body);

}  // namespace integrations::service
