// The SQL of the booking checks, in one place so that the tests can hold every statement's query
// plan to the indexes it relies on.
//
// The joins are written "transaction_lines l CROSS JOIN transactions t": SQLite then starts from
// the lines (found through an index on company and relation, account or invoice reference) and
// looks each booking up by its key. Left to itself on a database whose statistics are missing
// or stale (a new installation, a company that grew since the last start), the planner starts
// from the date range of the bookings instead and searches the lines again for every booking in
// it, which took minutes per booking on 100 000 bookings. CROSS JOIN only fixes the order; the
// rows are those of the inner join.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace domain::check_queries {

// Other bookings with the same relation and invoice reference in the date window (at most five).
inline constexpr std::string_view kDuplicateInvoice =
    "SELECT DISTINCT t.id, t.date FROM transaction_lines l CROSS JOIN transactions t "
    "ON t.company_id = l.company_id AND t.id = l.transaction_id "
    "WHERE t.company_id = ?1 AND t.date BETWEEN ?2 AND ?3 AND l.relation_id = ?4 AND l.invoice_ref = ?5 LIMIT 5";

inline constexpr std::string_view kVatAccounts =
    "SELECT to_pay_account_id FROM vat_codes WHERE company_id = ?1 AND to_pay_account_id IS NOT NULL";

inline constexpr std::string_view kRevenueAccounts =
    "SELECT id FROM ledger_accounts WHERE company_id = ?1 AND account_type = 'ProfitLoss'";

// Bookings in the window with at least one line of the relation.
inline constexpr std::string_view kRelationBookings =
    "SELECT COUNT(DISTINCT t.id) FROM transaction_lines l CROSS JOIN transactions t "
    "ON t.company_id = l.company_id AND t.id = l.transaction_id "
    "WHERE t.company_id = ?1 AND t.date BETWEEN ?2 AND ?3 AND l.relation_id = ?4";

// The relation's VAT and revenue on the credit side in the window, in the base currency, summed as
// floating point.
inline constexpr std::string_view kRelationVatAndRevenue =
    "SELECT COALESCE(SUM(CASE WHEN l.account_id IN (SELECT id FROM ledger_accounts WHERE company_id = ?1 AND id IN "
    "(SELECT to_pay_account_id FROM vat_codes WHERE company_id = ?1 AND to_pay_account_id IS NOT NULL)) "
    "AND l.debit_credit = 'Credit' THEN CAST(COALESCE(l.base_amount, l.amount) AS REAL) ELSE 0 END), 0) AS hist_vat, "
    "COALESCE(SUM(CASE WHEN l.account_id IN (SELECT id FROM ledger_accounts WHERE company_id = ?1 AND account_type = "
    "'ProfitLoss') AND l.account_id NOT IN (SELECT to_pay_account_id FROM vat_codes WHERE company_id = ?1 AND "
    "to_pay_account_id IS NOT NULL) AND l.debit_credit = 'Credit' THEN CAST(COALESCE(l.base_amount, l.amount) AS "
    "REAL) ELSE 0 END), 0) "
    "AS hist_revenue "
    "FROM transaction_lines l CROSS JOIN transactions t ON t.company_id = l.company_id AND t.id = l.transaction_id "
    "WHERE t.company_id = ?1 AND t.date BETWEEN ?2 AND ?3 AND l.relation_id = ?4";

// Earlier amounts of one account, relation and side in the window, oldest first.
inline constexpr std::string_view kOutlierHistory =
    "SELECT l.amount FROM transaction_lines l CROSS JOIN transactions t "
    "ON t.company_id = l.company_id AND t.id = l.transaction_id "
    "WHERE t.company_id = ?1 AND t.date BETWEEN ?2 AND ?3 AND l.account_id = ?4 AND l.relation_id = ?5 "
    "AND l.debit_credit = ?6 ORDER BY t.date ASC";

// The accounts of a booking's lines, ordered by id: "... IN (?2,?3,...)", one placeholder per
// line. The text depends only on the number of lines, never on what they hold.
std::string private_accounts(std::size_t line_count);

}  // namespace domain::check_queries
