// Foreign-currency bookings carry the rate that was applied and each line's amount in the base
// currency, frozen when they are stored, so that later changes of the rates never move old books.
#pragma once

#include "core/result.hpp"
#include "storage/db.hpp"
#include "storage/records.hpp"

namespace journal {

// Prepares a booking for storing. Its currency and rate are checked first (domain::
// validate_currency: a code of three letters, a rate above zero), and a code in lower case is
// taken in upper case. The base currency is the installation's ("base_currency" of company
// default, "EUR" when unset). A booking in the base currency (no currency, an empty one, or the
// base code) loses currency, rate and base amounts. Any other booking keeps its currency, takes
// the rate it carries or else the latest stored rate on or before its date (direct, else the
// inverse of the latest reverse rate, 8 decimals), and every line without a base amount gets
// amount x rate at 2 decimals, half to even.
// Validation "error.currency.rate_not_found|currency=..&date=.." when no rate applies, a stored
// direct rate of zero or below counting as none.
core::Result<void> resolve_exchange_rate(storage::Pool& pool, storage::Transaction& transaction);

}  // namespace journal
