// Work inside a savepoint of the connection's open transaction: what a failed piece of work
// wrote is undone while the transaction goes on with the next.
#pragma once

#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/result.hpp"
#include "storage/db.hpp"

namespace storage {

// Runs `work()`, which gives a core::Result, inside the savepoint `name` (a fixed name, never
// outside text). The outer result fails only when the transaction itself is gone, with the
// work's error; otherwise it holds the work's own outcome, everything it wrote undone when it
// failed.
template <class F>
auto in_savepoint(Connection& c, std::string_view name, F&& work) -> core::Result<std::invoke_result_t<F>> {
  using Outcome = std::invoke_result_t<F>;
  const std::string savepoint(name);
  TRY(c.execute("SAVEPOINT " + savepoint));
  Outcome outcome = std::forward<F>(work)();
  if (outcome) {
    TRY(c.execute("RELEASE " + savepoint));
    return core::Result<Outcome>(std::in_place, std::move(outcome));
  }
  if (!c.in_transaction()) return core::fail(outcome.error());
  TRY(c.execute("ROLLBACK TO " + savepoint));
  TRY(c.execute("RELEASE " + savepoint));
  return core::Result<Outcome>(std::in_place, std::move(outcome));
}

}  // namespace storage
