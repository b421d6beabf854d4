// The VAT rate a company's VAT codes carry on a given day, and the ledger account a booking at a
// given rate puts its VAT on. A code has its own rate and may carry rate periods (a rate valid
// from one date to another, open-ended without an end), so that a change of the legal rate keeps
// old bookings at the rate of their own date.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/decimal.hpp"
#include "core/result.hpp"
#include "storage/db.hpp"

namespace vat {

// Which of a code's two accounts: VAT owed on sales, or VAT to reclaim on purchases.
enum class VatSide { ToPay, ToClaim };

// The account of the first VAT code of the company (by code id) that has the side's account and
// whose own rate, or a rate period valid on `date`, equals `rate_percent` as a decimal (21 equals
// 21.0 and "21.00"); nullopt when no code matches. `date` is "YYYY-MM-DD".
core::Result<std::optional<std::string>> find_vat_account(storage::Connection& connection,
                                                          std::string_view company_id, std::string_view date,
                                                          const core::Decimal& rate_percent, VatSide side);

}  // namespace vat

namespace vat {

// The rate of one code on one day: the covering rate period with the latest start (both ends
// included, an open end running on), else the code's own rate, marked as the fallback.
struct EffectiveRate {
  std::string rate;  // decimal text as stored
  std::string valid_from;  // "fallback" when the code's own rate applies
  std::optional<std::string> valid_to;
  bool fallback = false;
};

// Nullopt when no period covers `date` and the company has no such code. `date` is compared as
// "YYYY-MM-DD" text, the form every period is stored in.
core::Result<std::optional<EffectiveRate>> effective_rate(storage::Connection& connection,
                                                          std::string_view company_id, std::string_view vat_code_id,
                                                          std::string_view date);

}  // namespace vat
