// The webshop providers' own rules that tests reach directly.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace integrations::providers {

// A bare DNS host name: labels of letters, digits and inner hyphens, joined by dots.
bool is_host_name(std::string_view host);
// The page_info of the rel="next" part of a Link header (RFC 8288); none for a malformed header.
std::optional<std::string> next_page_info(std::string_view link);
// "Basic " and the padded Base64 of "<key>:<secret>" (RFC 7617).
std::string woo_basic_auth(std::string_view key, std::string_view secret);

}  // namespace integrations::providers
