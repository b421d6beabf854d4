// The statements of the report routes. Every value from a request is a bound parameter; the
// account groups fixed by the chart (liquid 10/11, costs 4, revenue 8) are id ranges such as
// `id >= '10' AND id < '12'`, which select exactly the ids that start with those digits and let
// the account indexes serve, where LIKE would scan. The debtors and creditors accounts, which a
// company may move, are LIKE patterns bound as parameters. Amounts come back as stored text and
// are summed in code.
#pragma once

#include <string_view>

#include "domain/open_item_lines.hpp"

namespace reports::queries {

// The posted lines of one fiscal year, all periods: account, side, base-currency amount.
inline constexpr std::string_view kYearLines =
    "SELECT tl.account_id, tl.debit_credit, COALESCE(tl.base_amount, tl.amount) AS amount "
    "FROM transactions t JOIN transaction_lines tl ON tl.company_id = t.company_id AND tl.transaction_id = t.id "
    "WHERE t.company_id = ?1 AND t.fiscal_year = ?2 AND t.is_posted = 1";

// The posted lines of one fiscal year (?2) whose day lies from ?5 to ?6: the booking's date, moved
// into the year's first (?3) and last day (?4), whatever its period. Dates compare as text, as they
// are stored.
inline constexpr std::string_view kRangeLines =
    "SELECT tl.account_id, tl.debit_credit, COALESCE(tl.base_amount, tl.amount) AS amount "
    "FROM transactions t JOIN transaction_lines tl ON tl.company_id = t.company_id AND tl.transaction_id = t.id "
    "WHERE t.company_id = ?1 AND t.fiscal_year = ?2 AND t.is_posted = 1 "
    "AND MIN(MAX(t.date, ?3), ?4) BETWEEN ?5 AND ?6";

// The posted lines of one fiscal year that carry a relation, on the accounts of a LIKE pattern
// (?3), in relation order, with their base-currency amounts: debtors, creditors and aging.
inline constexpr std::string_view kRelationLines =
    "SELECT tl.relation_id, r.name AS relation_name, t.date, COALESCE(tl.base_amount, tl.amount) AS amount, "
    "tl.debit_credit "
    "FROM transaction_lines tl JOIN transactions t ON tl.company_id = t.company_id AND tl.transaction_id = t.id "
    "LEFT JOIN relations r ON tl.company_id = r.company_id AND tl.relation_id = r.id "
    "WHERE tl.company_id = ?1 AND t.fiscal_year = ?2 AND tl.relation_id IS NOT NULL AND t.is_posted = 1 "
    "AND tl.account_id LIKE ?3 ORDER BY tl.relation_id, t.date";

// Posted profit-and-loss lines of periods 1-12 of a year outside opening journals, on revenue
// (8...) or cost (4...) accounts: the monthly trend.
#define QV_TREND_LINES(range)                                                                                    \
  "SELECT t.period_number, tl.debit_credit, COALESCE(tl.base_amount, tl.amount) AS amount "                     \
  "FROM transaction_lines tl JOIN transactions t ON t.company_id = tl.company_id AND t.id = tl.transaction_id " \
  "JOIN ledger_accounts la ON la.company_id = tl.company_id AND la.id = tl.account_id "                         \
  "LEFT JOIN journals j ON j.company_id = tl.company_id AND j.id = t.journal_id "                               \
  "WHERE tl.company_id = ?1 AND t.fiscal_year = ?2 AND t.is_posted = 1 AND la.account_type = 'ProfitLoss' "     \
  "AND t.period_number BETWEEN 1 AND 12 AND (j.journal_type IS NULL OR j.journal_type <> 'Opening') AND " range
inline constexpr std::string_view kTrendRevenueLines = QV_TREND_LINES("la.id >= '8' AND la.id < '9'");
inline constexpr std::string_view kTrendCostLines = QV_TREND_LINES("la.id >= '4' AND la.id < '5'");
#undef QV_TREND_LINES

// Posted cash and bank lines (accounts 10... and 11...) before a year: every period of earlier
// years and the opening period 0 of the year itself.
inline constexpr std::string_view kLiquidOpeningLines =
    "SELECT tl.debit_credit, COALESCE(tl.base_amount, tl.amount) AS amount "
    "FROM transaction_lines tl JOIN transactions t ON t.company_id = tl.company_id AND t.id = tl.transaction_id "
    "JOIN ledger_accounts la ON la.company_id = tl.company_id AND la.id = tl.account_id "
    "WHERE tl.company_id = ?1 AND t.is_posted = 1 AND la.id >= '10' AND la.id < '12' "
    "AND (t.fiscal_year < ?2 OR (t.fiscal_year = ?2 AND t.period_number = 0))";

// Posted cash and bank lines of periods 1-12 of a year.
inline constexpr std::string_view kLiquidPeriodLines =
    "SELECT t.period_number, tl.debit_credit, COALESCE(tl.base_amount, tl.amount) AS amount "
    "FROM transaction_lines tl JOIN transactions t ON t.company_id = tl.company_id AND t.id = tl.transaction_id "
    "JOIN ledger_accounts la ON la.company_id = tl.company_id AND la.id = tl.account_id "
    "WHERE tl.company_id = ?1 AND t.fiscal_year = ?2 AND t.is_posted = 1 AND la.id >= '10' AND la.id < '12' "
    "AND t.period_number BETWEEN 1 AND 12";

// Posted cash and bank lines dated up to and including a day (?2), of every year, leaving out the
// accounts the company keeps its debtors (?3) or creditors (?4) on: a chart with its debtors on
// 1100 has no cash there, and the forecast counts them as open invoices.
inline constexpr std::string_view kLiquidLinesUntil =
    "SELECT tl.debit_credit, COALESCE(tl.base_amount, tl.amount) AS amount "
    "FROM transaction_lines tl JOIN transactions t ON t.company_id = tl.company_id AND t.id = tl.transaction_id "
    "JOIN ledger_accounts la ON la.company_id = tl.company_id AND la.id = tl.account_id "
    "WHERE tl.company_id = ?1 AND la.id >= '10' AND la.id < '12' AND NOT (la.id LIKE ?3 OR la.id LIKE ?4) "
    "AND t.is_posted = 1 AND t.date <= ?2";

// Posted lines with an invoice reference on the debtors (?2) or creditors (?3) accounts, LIKE
// patterns (domain/account_patterns.hpp), that count towards an open invoice
// (domain/open_item_lines.hpp): the open items of the forecast.
inline constexpr std::string_view kOpenInvoiceLines =
    "SELECT la.id AS account_id, tl.invoice_ref, tl.debit_credit, COALESCE(tl.base_amount, tl.amount) AS amount, "
    "tl.effective_date FROM transaction_lines tl "
    "JOIN transactions t ON t.company_id = tl.company_id AND t.id = tl.transaction_id "
    "JOIN ledger_accounts la ON la.company_id = tl.company_id AND la.id = tl.account_id "
    "LEFT JOIN journals j ON j.company_id = tl.company_id AND j.id = t.journal_id "
    "WHERE tl.company_id = ?1 AND t.is_posted = 1 AND (la.id LIKE ?2 OR la.id LIKE ?3) "
    "AND tl.invoice_ref IS NOT NULL AND tl.invoice_ref <> '' AND " QV_OPEN_ITEM_LINE;

inline constexpr std::string_view kRecurringTemplates =
    "SELECT id, lines, recurrence_interval, recurring_day, next_run_date FROM booking_templates "
    "WHERE company_id = ?1 AND is_recurring = 1 AND next_run_date IS NOT NULL";

// Posted bookings per journal and period of a year, for the bank, purchase, sales and cash
// journals; a journal without any gives one row with a NULL period.
inline constexpr std::string_view kJournalPeriodCounts =
    "SELECT j.id AS journal_id, j.description, j.journal_type, t.period_number, COUNT(t.id) AS tx_count "
    "FROM journals j LEFT JOIN transactions t ON t.company_id = j.company_id AND t.journal_id = j.id "
    "AND t.fiscal_year = ?2 AND t.is_posted = 1 AND t.period_number BETWEEN 1 AND 12 "
    "WHERE j.company_id = ?1 AND j.journal_type IN ('Bank','Purchase','Sales','Cash') "
    "GROUP BY j.id, t.period_number";

inline constexpr std::string_view kPendingMailboxMessages =
    "SELECT COUNT(*) FROM mailbox_messages WHERE company_id = ?1 AND status = 'pending'";

inline constexpr std::string_view kCompanyName = "SELECT name FROM companies WHERE id = ?1";

}  // namespace reports::queries
