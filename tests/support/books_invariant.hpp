// The invariants of double-entry books, read straight from the database, for tests of every route
// that writes bookings: assert them after each write.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

#include "storage/db.hpp"

namespace testing_support {

// Every booking of the company has at least one line and its debit total equals its credit
// total, and all lines of the company together sum to zero (debit positive, credit negative).
// Amounts are read as exact decimals; a stored amount that is no decimal fails the check too.
// The account totals per period must equal, as exact text, what the lines give.
// On failure the message names the first offending booking.
::testing::AssertionResult books_balance(storage::Pool& pool, const std::string& company_id);

// Raw SQL on a company's bookings or their lines (a fixture row, a hand edit, a damaged file),
// run through the storage routine that keeps the account totals, as every writer of lines does.
void exec_on_books(storage::Pool& pool, const std::string& company_id, const std::string& sql);

// The rows of each statement, in order, as text (NULL as "NULL", a cell ending in "|", a statement
// in "--"): what a refused write must leave as it was.
std::string rows_of(storage::Pool& pool, std::initializer_list<const char*> statements);

}  // namespace testing_support
