// Small pieces the collaboration routes share.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "http/app_state.hpp"
#include "http/message.hpp"
#include "http/router.hpp"

namespace portal {

// The :id of the path as a signed 64-bit integer, or the plain-text refusal.
std::expected<std::int64_t, http::Response> path_id(const http::Request& request);

}  // namespace portal
