// The document, OCR and mobile-capture areas of the API.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>

#include "http/app_state.hpp"
#include "http/message.hpp"
#include "http/router.hpp"

namespace documents {

// Upload, list, download and delete, to be nested at /api/v1/documents.
http::Router documents_router(std::shared_ptr<const http::AppState> state);

// Mounts every area of this module at its full path: /api/v1/documents, /api/v1/ocr and
// POST /api/v1/mobile-capture.
void mount_routes(http::Router& routes, const std::shared_ptr<const http::AppState>& state);

// A body past the cap of POST /api/v1/ocr/extract is refused by the server before the route
// runs. This turns that refusal (`reply`, the server's 413) into the route's own 400 read
// refusal, as the route answers a file past the documents' cap inside the body it read; every
// other reply is left as it is.
void restate_refusal_past_cap(const http::Request& head, http::Response& reply);

}  // namespace documents
