// decimal_sum(amount_text, sign): an exact aggregate over decimal amount texts, registered on
// every connection. SQL's own SUM works in floating point and would lose cents on large books;
// this one adds core::Decimal values, so a report can still total its lines in one statement.
#include "storage/decimal_sum.hpp"

#include <sqlite3.h>

#include <cstring>
#include <string>

#include "core/decimal.hpp"

namespace storage {

namespace {

std::string out_of_range(std::string_view function) {
  return std::string(function) + ": " + std::string(kDecimalAddOutOfRange);
}

// SQLite hands out aggregate memory aligned for 8 bytes only, and a Decimal's 128-bit mantissa
// wants 16 (optimised code stores it with aligned vector moves), so the running total lives
// there as plain bytes and is copied in and out.
struct DecimalSumState {
  unsigned char total[sizeof(core::Decimal)];
  bool failed;
  bool initialised;
};

core::Decimal load_total(const DecimalSumState& state) {
  core::Decimal total;
  std::memcpy(static_cast<void*>(&total), state.total, sizeof total);
  return total;
}

void store_total(DecimalSumState& state, const core::Decimal& total) {
  std::memcpy(state.total, static_cast<const void*>(&total), sizeof total);
}

void decimal_sum_step(sqlite3_context* context, int argc, sqlite3_value** argv) {
  // Zero-filled on the first call of each group.
  auto* state = static_cast<DecimalSumState*>(sqlite3_aggregate_context(context, sizeof(DecimalSumState)));
  if (state == nullptr) {
    sqlite3_result_error_nomem(context);
    return;
  }
  if (!state->initialised) {
    store_total(*state, core::Decimal());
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
  const core::Decimal total = load_total(*state);
  auto next = sign > 0 ? total.checked_add(*amount) : total.checked_sub(*amount);
  if (!next) {
    state->failed = true;
    sqlite3_result_error(context, out_of_range("decimal_sum").c_str(), -1);
    return;
  }
  store_total(*state, *next);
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
  const std::string text = load_total(*state).to_string();
  sqlite3_result_text(context, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

// decimal_add(a, b): the exact sum of two plain decimal texts, with the larger scale of the two.
void decimal_add(sqlite3_context* context, int argc, sqlite3_value** argv) {
  core::Decimal terms[2];
  for (int i = 0; i < 2 && i < argc; ++i) {
    const auto* bytes = reinterpret_cast<const char*>(sqlite3_value_text(argv[i]));
    const int size = sqlite3_value_bytes(argv[i]);
    auto term = core::Decimal::parse_plain(std::string_view(bytes ? bytes : "", static_cast<std::size_t>(size)));
    if (!term) {
      sqlite3_result_error(context, "decimal_add: a term is not a decimal number", -1);
      return;
    }
    terms[i] = *term;
  }
  auto sum = terms[0].checked_add(terms[1]);
  if (!sum) {
    sqlite3_result_error(context, out_of_range("decimal_add").c_str(), -1);
    return;
  }
  const std::string text = sum->to_string();
  sqlite3_result_text(context, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

}  // namespace

int register_decimal_sum(sqlite3* db) {
  const int rc = sqlite3_create_function_v2(db, "decimal_sum", 2, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
                                            nullptr, &decimal_sum_step, &decimal_sum_final, nullptr);
  if (rc != SQLITE_OK) return rc;
  return sqlite3_create_function_v2(db, "decimal_add", 2, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, &decimal_add,
                                    nullptr, nullptr, nullptr);
}

}  // namespace storage
