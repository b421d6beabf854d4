// The company a request addresses. Layers and handlers read it through the decode module's one
// decoder, so a spelling such as "company%5Fid" or a repeated key can never make the
// authentication layer check one company while the handler works on another.
#pragma once

#include <string>

#include "decode/body.hpp"
#include "http/message.hpp"

namespace http {

// The percent-decoded `company_id` of the query, trimmed; "default" when it is absent or blank.
// Refused (400, the query refusal text) when the query names it twice.
decode::Decoded<std::string> addressed_company_of(const Request& request);

// The same for code behind the authentication layer, which has already refused a query that
// names no single company; "default" if it is handed one anyway.
std::string addressed_company(const Request& request);

// A refusal of the request decoding as the plain-text reply it stands for.
Response rejection_response(const decode::Rejection& rejection);

}  // namespace http
