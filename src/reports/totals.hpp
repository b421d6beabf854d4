// Folding booking lines into debit and credit totals: the one routine every report, the
// small-business scheme, the year-end checklist and the summary mails use, so that a line counts
// the same way everywhere.
#pragma once

#include <string_view>

#include "core/decimal.hpp"
#include "core/result.hpp"

namespace reports {

struct DebitCredit {
  core::Decimal debit;   // starts at 0 (no fraction digits), so an empty fold writes "0"
  core::Decimal credit;
  core::Result<core::Decimal> balance() const;  // debit - credit
};

// Adds one line as stored: `side` exactly "Debit" or "Credit" (any other text adds to neither);
// `amount` trimmed of Unicode white space and read as a decimal, where empty or unreadable text
// counts as zero. A total that leaves Decimal's range, or would have to be rounded to fit it, is
// an Internal error, never a wrong figure.
class DebitCreditSum {
 public:
  void add(std::string_view side, std::string_view amount);
  // Adds what was folded elsewhere from such lines: the account totals kept per cell.
  void add(const core::Decimal& debit, const core::Decimal& credit);
  core::Result<DebitCredit> result() const;

 private:
  core::DecimalSum debit_;
  core::DecimalSum credit_;
};

// The amount of one stored line as the fold reads it (zero when empty or unreadable).
core::Decimal line_amount(std::string_view amount);

}  // namespace reports
