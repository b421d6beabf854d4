// What may follow the close of a period: the month's profit-and-loss mail to the accountant and
// the budget-overrun alert. Each is switched on by its own company setting.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "storage/db.hpp"

namespace journal {

// The outcome text of the profit-and-loss mail for the reply ("sent to ...", "failed: ..."), or
// nullopt when no mail was attempted.
std::optional<std::string> mail_period_profit_and_loss(storage::Pool& pool, std::string_view company_id,
                                                       std::int32_t year, std::uint32_t month);

// The outcome text of the budget alert for the reply, or nullopt when no alert was attempted.
std::optional<std::string> alert_budget_overrun(storage::Pool& pool, std::string_view company_id,
                                                std::int32_t year, std::uint32_t month);

}  // namespace journal
