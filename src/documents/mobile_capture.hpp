// Receipts captured with a phone, stored as pending mailbox messages of the folder "MOBILE".
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "http/app_state.hpp"
#include "http/router.hpp"

namespace documents {

// Most bytes of the captured file: 10 MiB; one more is refused.
inline constexpr std::size_t kCaptureFileBytesMax = 10'485'760;
// The route's body cap: the file with room for the text parts and the framing.
inline constexpr std::size_t kCaptureBodyBytesMax = 11 * 1024 * 1024;

// The declared type, ASCII-lowered: "image/...", or exactly "application/octet-stream" or
// "application/pdf" (parameters are not accepted).
bool is_capture_content_type(std::string_view content_type);

// POST /api/v1/mobile-capture at its full path.
void mount_mobile_capture(http::Router& routes, const std::shared_ptr<const http::AppState>& state);

}  // namespace documents
