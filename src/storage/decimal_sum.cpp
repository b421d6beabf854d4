// decimal_sum(amount_text, sign): an exact aggregate over decimal amount texts, registered on
// every connection. SQL's own SUM works in floating point and would lose cents on large books;
// this one adds core::Decimal values, so a report can still total its lines in one statement.
#include "storage/decimal_sum.hpp"

#include <sqlite3.h>

#include <new>
#include <string>

#include "core/decimal.hpp"

namespace storage {

namespace {

struct DecimalSumState {
  core::Decimal total;
  bool failed = false;
  bool initialised = false;
};

void decimal_sum_step(sqlite3_context* context, int argc, sqlite3_value** argv) {
  auto* state = static_cast<DecimalSumState*>(sqlite3_aggregate_context(context, sizeof(DecimalSumState)));
  if (state == nullptr) {
    sqlite3_result_error_nomem(context);
    return;
  }
  if (!state->initialised) {
    new (state) DecimalSumState();
    state->initialised = true;
  }
  if (state->failed || argc != 2 || sqlite3_value_type(argv[0]) == SQLITE_NULL) return;
  const std::int64_t sign = sqlite3_value_int64(argv[1]);
  if (sign == 0) return;
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
  const int size = sqlite3_value_bytes(argv[0]);
  auto amount = core::Decimal::parse_plain(std::string_view(bytes ? bytes : "", static_cast<std::size_t>(size)));
  if (!amount) {
    state->failed = true;
    sqlite3_result_error(context, "decimal_sum: an amount is not a decimal number", -1);
    return;
  }
  auto next = sign > 0 ? state->total.checked_add(*amount) : state->total.checked_sub(*amount);
  if (!next) {
    state->failed = true;
    sqlite3_result_error(context, "decimal_sum: overflow", -1);
    return;
  }
  state->total = *next;
}

void decimal_sum_final(sqlite3_context* context) {
  auto* state = static_cast<DecimalSumState*>(sqlite3_aggregate_context(context, 0));
  if (state == nullptr || !state->initialised) {
    sqlite3_result_null(context);
    return;
  }
  if (state->failed) {
    sqlite3_result_error(context, "decimal_sum: the sum could not be made", -1);
    return;
  }
  const std::string text = state->total.to_string();
  sqlite3_result_text(context, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

}  // namespace

int register_decimal_sum(sqlite3* db) {
  return sqlite3_create_function_v2(db, "decimal_sum", 2, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, nullptr,
                                    &decimal_sum_step, &decimal_sum_final, nullptr);
}

}  // namespace storage
