// The books of every company must balance: over all its transaction lines the debit total equals
// the credit total. The integrity check verifies that the database still holds to this, for one
// company on request and for every company once a day, and keeps the last result in the
// company's settings. It repairs nothing in the books. The account totals kept beside the lines
// are compared with them as well; as figures derived from the lines they are rebuilt when they
// differ. A staged bank line marked booked by a booking that is gone is unbooked.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/decimal.hpp"
#include "core/result.hpp"
#include "core/time.hpp"
#include "storage/db.hpp"

namespace domain {

struct IntegrityCheckResult {
  core::Decimal off_amount;  // debit total minus credit total
  core::Decimal debit_total;
  core::Decimal credit_total;
  // Lines whose stored amount is not a decimal. They are left out of the totals, and while any
  // exist the company is not reported as balanced: its true totals are unknown.
  std::int64_t invalid_amount_lines = 0;
  std::string first_invalid_amount;
  // The first cell of the account totals that differed from the lines (all were rebuilt then).
  std::optional<std::string> totals_difference;
  // Staged bank lines marked booked by a booking that no longer exists, unbooked by the check.
  std::int64_t unbooked_bank_lines = 0;

  bool balanced() const { return off_amount.is_zero() && invalid_amount_lines == 0; }
  // Why the company is not balanced; empty when it is.
  std::string reason() const;
};

// Reads every line of the company, sums the amounts exactly and stores the time and the result
// in the company's settings "integrity_last_check", "integrity_off_amount" and
// "integrity_invalid_amounts". Logs a WARN when the books are off. Fails with NotFound for a
// company that does not exist (storing nothing), with Storage when a statement fails, and with a
// DomainError when a total leaves the decimal range.
core::Result<IntegrityCheckResult> run_integrity_check(storage::Pool& pool, std::string_view company_id,
                                                       const core::Clock& clock = core::default_clock());

// The last stored result of one company. A company that was never checked shows an empty
// `last_check`, "0" and balanced: never the figures of another company.
struct IntegrityStatus {
  std::string company_id;
  std::string last_check;
  std::string off_amount;  // the stored text, exactly
  std::int64_t invalid_amount_lines = 0;
  bool balanced = true;
  std::string reason;  // empty when balanced
};
core::Result<IntegrityStatus> get_integrity_status(storage::Pool& pool, std::string_view company_id);

// One pass of the daily loop: every company in turn; a company whose check fails is logged and
// the pass goes on with the next. Returns what it found, company by company.
struct IntegrityPassEntry {
  std::string company_id;
  core::Result<IntegrityCheckResult> result;
};
std::vector<IntegrityPassEntry> run_integrity_pass(storage::Pool& pool,
                                                   const core::Clock& clock = core::default_clock());

// Timing of the background loop: the first pass after start-up, then one pass a day counted
// from the end of the previous pass.
inline constexpr std::string_view kIntegrityLoopName = "integrity_loop";
inline constexpr std::chrono::seconds kIntegrityFirstDelay{300};
inline constexpr std::chrono::seconds kIntegrityInterval{86'400};

}  // namespace domain
