#include "journal/period_close.hpp"

namespace journal {

// The profit-and-loss mail is composed by the reports and mailed through the companies' mail
// settings; neither exists in this server yet. Until they do, a close sends nothing and says so
// by leaving the status empty, rather than claiming a mail that never went out.
std::optional<std::string> mail_period_profit_and_loss(storage::Pool&, std::string_view, std::int32_t,
                                                       std::uint32_t) {
  return std::nullopt;
}

// Budgets and their alert belong to the reports area, which does not exist yet; until it does,
// a close runs no alert and reports none.
std::optional<std::string> alert_budget_overrun(storage::Pool&, std::string_view, std::int32_t, std::uint32_t) {
  return std::nullopt;
}

}  // namespace journal
