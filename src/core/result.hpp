// Errors as values: Result<T> and the TRY early return.
#pragma once

#include <expected>
#include <utility>

#include "core/domain_error.hpp"

namespace core {

template <class T>
using Result = std::expected<T, DomainError>;

inline std::unexpected<DomainError> fail(DomainError error) {
  return std::unexpected<DomainError>(std::move(error));
}

}  // namespace core

// Evaluates a Result; on failure returns its error from the enclosing function, otherwise yields
// the value (nothing for Result<void>). Works in any function whose return type can be built
// from std::unexpected<DomainError>.
#define TRY(expr)                                                             \
  ({                                                                          \
    auto&& try_result_ = (expr);                                              \
    if (!try_result_) return std::unexpected(std::move(try_result_).error()); \
    std::move(try_result_).value();                                           \
  })
