// The invariants of double-entry books, read straight from the database, for tests of every route
// that writes bookings: assert them after each write.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "storage/db.hpp"

namespace testing_support {

// Every booking of the company has at least one line and its debit total equals its credit
// total, and all lines of the company together sum to zero (debit positive, credit negative).
// Amounts are read as exact decimals; a stored amount that is no decimal fails the check too.
// On failure the message names the first offending booking.
::testing::AssertionResult books_balance(storage::Pool& pool, const std::string& company_id);

}  // namespace testing_support
