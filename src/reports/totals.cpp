/*
 * Reads stored amounts as exact decimals and keeps debit and credit in two separate running sums;
 * add() reports nothing, so a total out of range surfaces only when result() is called.
 */
#include "reports/totals.hpp"

#include "core/text.hpp"

namespace reports {

core::Result<core::Decimal> DebitCredit::balance() const { return debit.sub(credit); }

core::Decimal line_amount(std::string_view amount) {
  auto parsed = core::Decimal::parse(core::trim_unicode(amount));
  return parsed ? *parsed : core::Decimal();
}

void DebitCreditSum::add(std::string_view side, std::string_view amount) {
  if (side == "Debit") {
    debit_.add(line_amount(amount));
  } else if (side == "Credit") {
    credit_.add(line_amount(amount));
  }
}

void DebitCreditSum::add(const core::Decimal& debit, const core::Decimal& credit) {
  debit_.add(debit);
  credit_.add(credit);
}

core::Result<DebitCredit> DebitCreditSum::result() const {
  // Debit is evaluated first, so its error is returned when both totals fail.
  return DebitCredit{TRY(debit_.result()), TRY(credit_.result())};
}

}  // namespace reports
