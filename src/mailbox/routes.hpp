// The mailbox area (/api/v1/mailbox) and the OCR supplier rules and status (/api/v1/ocr).
#pragma once

#include <memory>

#include "core/result.hpp"
#include "http/app_state.hpp"
#include "http/message.hpp"
#include "http/router.hpp"

namespace mailbox {

// Messages, dismiss, process, attachment download, poll now, connection test and filters.
http::Router mailbox_router(std::shared_ptr<const http::AppState> state);

// GET /status, POST /learn, GET and DELETE /rules, POST /rules/dismiss, to be nested at /api/v1/ocr
// beside the receipt extraction of the documents area.
http::Router ocr_rules_router(std::shared_ptr<const http::AppState> state);

// Mounts both at their full paths.
void mount_routes(http::Router& routes, const std::shared_ptr<const http::AppState>& state);

// A route handler that receives the application state the router was built with.
template <class Handler>
http::Handler bind(std::shared_ptr<const http::AppState> state, Handler handler) {
  return [state = std::move(state), handler](http::Request& request) { return handler(*state, request); };
}

// POST /messages/:id/process: the message's attachments through the OCR service's batch call.
core::Result<http::Response> process_message(const http::AppState& state, http::Request& request);

}  // namespace mailbox
