// The year of a year-end path, read as the router hands it over.
#pragma once

#include <cstdint>
#include <expected>

#include "http/message.hpp"

namespace yearend {

// The :year of the path as a signed 32-bit integer, or the plain-text refusal.
std::expected<std::int32_t, http::Response> path_year(const http::Request& request);

}  // namespace yearend
