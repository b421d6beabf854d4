#include "journal/period_close.hpp"

#include "companies/monthly_pl.hpp"
#include "core/log.hpp"

namespace journal {

// The close is committed before the mail is tried: a mail that fails leaves the period closed
// and says so in the reply.
std::optional<std::string> mail_period_profit_and_loss(storage::Pool& pool, std::string_view company_id,
                                                       std::int32_t year, std::uint32_t month) {
  auto sent = companies::send_monthly_pl_email(pool, company_id, year, static_cast<std::uint8_t>(month), std::nullopt);
  if (!sent) {
    core::log::warn("period close: profit-and-loss mail of company {} not sent: {}", company_id, sent.error().text);
    return "failed: " + sent.error().text;
  }
  return "sent to " + *sent;
}

// Budgets and their alert belong to the reports area, which does not exist yet; until it does,
// a close runs no alert and reports none.
std::optional<std::string> alert_budget_overrun(storage::Pool&, std::string_view, std::int32_t, std::uint32_t) {
  return std::nullopt;
}

}  // namespace journal
