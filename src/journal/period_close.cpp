#include "journal/period_close.hpp"

#include <fmt/format.h>

#include "budgets/variance.hpp"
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

// The alert reads the books after the close was committed; a failure (no recipient, no mail
// server) leaves the period closed and is told in the reply.
std::optional<std::string> alert_budget_overrun(storage::Pool& pool, std::string_view company_id,
                                                std::int32_t year, std::uint32_t month) {
  auto outcome = budgets::send_budget_alert(pool, company_id, year, static_cast<std::uint8_t>(month), std::nullopt);
  if (!outcome) {
    core::log::warn("period close: budget alert of company {} not sent: {}", company_id, outcome.error().display());
    return "failed: " + outcome.error().display();
  }
  if (!outcome->recipient) return fmt::format("nothing_to_alert ({} within budget)", outcome->overruns.size());
  return fmt::format("sent {} to {}", outcome->overruns.size(), *outcome->recipient);
}

}  // namespace journal
