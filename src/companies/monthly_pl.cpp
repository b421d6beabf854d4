#include "companies/monthly_pl.hpp"

#include <algorithm>
#include <map>

#include "core/text.hpp"
#include "mail/send_email.hpp"
#include "reports/totals.hpp"
#include "storage/settings.hpp"

namespace companies {

using core::Decimal;
using core::Result;

std::string format_dutch_amount(const Decimal& amount) {
  const std::string plain = amount.to_string_truncated(2);
  const auto point = plain.find('.');
  std::string integer = plain.substr(0, point);
  const std::string fraction = point == std::string::npos ? "00" : plain.substr(point + 1);
  const bool negative = !integer.empty() && integer.front() == '-';
  if (negative) integer.erase(0, 1);
  std::string grouped;
  for (std::size_t i = 0; i < integer.size(); ++i) {
    if (i > 0 && (integer.size() - i) % 3 == 0) grouped.push_back('.');
    grouped.push_back(integer[i]);
  }
  return (negative ? "-" : "") + grouped + "," + fraction;
}

std::string shorten_description(std::string_view text) {
  if (core::utf8_char_count(text) <= 40) return std::string(text);
  return std::string(core::utf8_prefix(text, 39)) + "\u2026";
}

std::string pad_right(std::string_view text, std::size_t width) {
  std::string out(text);
  const std::size_t count = core::utf8_char_count(text);
  if (count < width) out.append(width - count, ' ');
  return out;
}

std::string pad_left(std::string_view text, std::size_t width) {
  const std::size_t count = core::utf8_char_count(text);
  std::string out;
  if (count < width) out.append(width - count, ' ');
  return out + std::string(text);
}

std::string_view dutch_month_name(unsigned month) {
  static constexpr std::string_view kNames[] = {"januari", "februari", "maart",     "april",   "mei",      "juni",
                                                "juli",    "augustus", "september", "oktober", "november", "december"};
  if (month < 1 || month > 12) return "?";
  return kNames[month - 1];
}

namespace {

std::string account_line(const PlLine& line) {
  return "  " + pad_right(line.account_id, 8) + "  " + pad_right(shorten_description(line.description), 40) +
         "  \u20ac " + pad_left(format_dutch_amount(line.amount), 12) + "\n";
}

std::string total_line(std::string_view label, const Decimal& amount) {
  return "  " + pad_right(label, 50) + "  \u20ac " + pad_left(format_dutch_amount(amount), 12) + "\n";
}

}  // namespace

std::pair<std::string, std::string> monthly_pl_body(std::string_view company_name, const MonthlyPlData& data) {
  const std::string_view month = dutch_month_name(data.month);
  std::string subject = fmt::format("Winst & Verlies {} {} \u2014 {}", month, data.year, company_name);
  std::string body = fmt::format("Beste,\n\nHierbij de Winst & Verliesrekening voor {} {}.\n\n", month, data.year);
  body += "OPBRENGSTEN\n-----------\n";
  for (const auto& line : data.revenue) body += account_line(line);
  body += total_line("Totaal opbrengsten", data.revenue_total);
  body += "\nKOSTEN\n------\n";
  for (const auto& line : data.costs) body += account_line(line);
  body += total_line("Totaal kosten", data.costs_total);
  const std::string label = data.result.is_negative() ? "RESULTAAT (verlies)" : "RESULTAAT (winst)";
  body += fmt::format("\n{}  \u20ac {}\n", pad_right(label, 40), pad_left(format_dutch_amount(data.result), 12));
  body += "\n\nAutomatisch verzonden door Quorvane.\n";
  return {std::move(subject), std::move(body)};
}

Result<MonthlyPlData> collect_monthly_pl(storage::Pool& pool, std::string_view company_id, std::int32_t year,
                                         std::uint8_t month) {
  struct Account {
    std::string description;
    reports::DebitCreditSum sum;
  };
  // Ordered by id byte for byte: 1000 before 800 before 8000.
  std::map<std::string, Account> accounts;
  TRY(pool.with_connection([&](storage::Connection& connection) -> Result<void> {
    auto statement = TRY(connection.prepare(
        "SELECT la.id AS account_id, la.description, tl.debit_credit, COALESCE(tl.base_amount, tl.amount) AS amount "
        "FROM transaction_lines tl JOIN transactions t ON t.company_id = tl.company_id AND t.id = tl.transaction_id "
        "JOIN ledger_accounts la ON la.company_id = tl.company_id AND la.id = tl.account_id "
        "LEFT JOIN journals j ON j.company_id = tl.company_id AND j.id = t.journal_id "
        "WHERE tl.company_id = ?1 AND t.fiscal_year = ?2 AND t.period_number = ?3 AND la.account_type = 'ProfitLoss' "
        "AND (j.journal_type IS NULL OR j.journal_type <> 'Opening')"));
    statement.bind_all(company_id, year, static_cast<std::int64_t>(month));
    while (TRY(statement.step())) {
      auto [entry, added] = accounts.try_emplace(statement.text_at(0));
      if (added) entry->second.description = statement.text_at(1);
      entry->second.sum.add(statement.text_at(2), statement.text_at(3));
    }
    return {};
  }));

  MonthlyPlData data;
  data.year = year;
  data.month = month;
  core::DecimalSum revenue_total;
  core::DecimalSum costs_total;
  for (auto& [id, account] : accounts) {
    const auto totals = TRY(account.sum.result());
    const Decimal net = TRY(totals.credit.sub(totals.debit));
    if (net.is_zero()) continue;
    if (net.is_positive()) {
      revenue_total.add(net);
      data.revenue.push_back({id, account.description, net});
    } else {
      costs_total.add(net.negated());
      data.costs.push_back({id, account.description, net.negated()});
    }
  }
  data.revenue_total = TRY(revenue_total.result());
  data.costs_total = TRY(costs_total.result());
  data.result = TRY(data.revenue_total.sub(data.costs_total));
  return data;
}

std::expected<std::string, MailFailure> send_monthly_pl_email(storage::Pool& pool, std::string_view company_id,
                                                              std::int32_t year, std::uint8_t month,
                                                              std::optional<std::string_view> to) {
  std::string recipient = to && !to->empty() ? std::string(*to)
                                             : storage::get_setting(pool, company_id, "accountant_email", "");
  if (recipient.empty()) return std::unexpected(MailFailure{true, "accountant_email is not configured"});
  const std::string name = storage::get_setting(pool, company_id, "company_name", company_id);
  if (month == 0 || month > 12) {
    return std::unexpected(MailFailure{true, fmt::format("error.invalid_month|month={}", month)});
  }
  auto data = collect_monthly_pl(pool, company_id, year, month);
  if (!data) return std::unexpected(MailFailure{false, data.error().display()});
  const auto [subject, body] = monthly_pl_body(name, *data);
  if (auto sent = mail::send_email(pool, recipient, subject, body); !sent) {
    return std::unexpected(MailFailure{false, sent.error().text()});
  }
  return recipient;
}

}  // namespace companies
