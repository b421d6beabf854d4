// The month's profit and loss as a Dutch plain-text mail, on request and after a period close,
// and the amount format that every summary mail shares.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/decimal.hpp"
#include "storage/db.hpp"

namespace companies {

// Two decimals cut off (never rounded) after a comma, a point between groups of three digits,
// a leading minus when negative: 1234.5 -> "1.234,50", -0.001 -> "-0,00".
std::string format_dutch_amount(const core::Decimal& amount);

// At most 40 characters (Unicode scalar values): a longer text keeps 39 and gets "…".
std::string shorten_description(std::string_view text);

// The text padded with blanks to `width` characters (not bytes); a longer text stays whole.
std::string pad_right(std::string_view text, std::size_t width);
std::string pad_left(std::string_view text, std::size_t width);

struct PlLine {
  std::string account_id;
  std::string description;
  core::Decimal amount;  // never negative
};

struct MonthlyPlData {
  std::vector<PlLine> revenue;
  std::vector<PlLine> costs;
  core::Decimal revenue_total;
  core::Decimal costs_total;
  core::Decimal result;
  std::int32_t year = 0;
  std::uint8_t month = 0;
};

// "januari" .. "december"; "?" for any other number.
std::string_view dutch_month_name(unsigned month);

// (subject, body).
std::pair<std::string, std::string> monthly_pl_body(std::string_view company_name, const MonthlyPlData& data);

// Why a summary mail was not sent. `refused` marks a fault of the request (no recipient, a month
// that does not exist), which the routes answer 400; anything else is the server's or the mail
// server's failure.
struct MailFailure {
  bool refused = false;
  std::string text;
};

// The lines of the month (by fiscal period number) on profit-and-loss accounts, opening
// bookings left out, netted per account. The recipient is `to` when given, else the company's
// accountant_email. The recipient the mail went to, or the failure.
std::expected<std::string, MailFailure> send_monthly_pl_email(storage::Pool& pool, std::string_view company_id,
                                                              std::int32_t year, std::uint8_t month,
                                                              std::optional<std::string_view> to);

// The figures alone (tests and the body): a Storage error when the lines cannot be read.
core::Result<MonthlyPlData> collect_monthly_pl(storage::Pool& pool, std::string_view company_id, std::int32_t year,
                                               std::uint8_t month);

}  // namespace companies
