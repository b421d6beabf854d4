// The one conversion of a DomainError into the HTTP reply: a status by kind and the JSON body
// {"error", "error_key", "error_params"} in that order. Storage and internal failures answer a
// fixed text; their cause goes to the ERROR log only.
#pragma once

#include <cstdint>

#include "core/domain_error.hpp"
#include "http/message.hpp"

namespace http {

int error_status(core::ErrorKind kind);
// The reply's JSON body alone (logging a storage or internal cause as the reply does).
core::Json error_body(const core::DomainError& error);
// A RateLimited error answers Retry-After: the wait it carries, else one second.
Response error_response(const core::DomainError& error);

// "Retry-After" on a refusal that frees after a wait: whole seconds, at least 1. For the refusals
// the server makes itself (a caller's share of places taken) as for the error replies.
void set_retry_after(Response& reply, std::int64_t seconds);

}  // namespace http
