// The OCR area of the API and the helpers its other routes share.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "http/app_state.hpp"
#include "http/router.hpp"

namespace documents {

// POST /extract, to be nested at /api/v1/ocr.
http::Router ocr_router(std::shared_ptr<const http::AppState> state);

// An engine's error text made safe as an error-key parameter: at most 300 characters, "|" as
// ";" and "&" as "+", so it can neither end the key nor start another parameter.
std::string error_parameter(std::string_view text);

}  // namespace documents
