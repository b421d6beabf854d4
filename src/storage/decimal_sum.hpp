// The exact decimal aggregate that every connection carries (see decimal_sum.cpp).
#pragma once

#include <string_view>

struct sqlite3;

namespace storage {

// Registers decimal_sum(amount_text, sign) on the connection: the sum of the amounts whose sign
// is positive minus those whose sign is negative (0 skips the row), as plain decimal text with
// the largest scale of its terms; NULL when no row was added. An amount that is no decimal, or
// a sum that does not fit exactly (out of range, or needing more digits than a decimal holds),
// fails the statement. Beside it the scalar decimal_add(a, b): the exact sum of two plain
// decimal texts with the larger scale, failing the same way. SQLite's result code.
int register_decimal_sum(sqlite3* db);

// The text of the statement's failure when a sum of decimal_sum or decimal_add does not fit a
// decimal exactly (a sum is never rounded).
inline constexpr std::string_view kDecimalAddOutOfRange = "the sum leaves the decimal range";

}  // namespace storage
