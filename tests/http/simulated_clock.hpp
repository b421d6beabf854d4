// The simulated clock the connection table's tests drive it with: milliseconds from a start.
#pragma once

#include <chrono>
#include <cstdint>

#include "http/connection_table.hpp"

namespace http_test {

using TableTime = http::ConnectionTable::TimePoint;

inline TableTime at(std::int64_t ms) {
  return TableTime{} + std::chrono::hours(1) + std::chrono::milliseconds(ms);
}

}  // namespace http_test
