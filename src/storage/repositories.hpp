// The repository operations on one connection. SqliteStorage wraps each with the pool; code
// that must run several operations in one database transaction (the period check and the write
// of a booking, for example) calls these inside Pool::transaction.
//
// Operations that write several rows expect the caller to hold a write transaction on the
// connection; the SqliteStorage wrappers do that for them.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"
#include "storage/db.hpp"
#include "storage/records.hpp"

namespace storage {

// Journals, transactions and booking numbers.
core::Result<std::optional<Journal>> find_journal(Connection& c, std::string_view company_id,
                                                  std::string_view journal_id);
core::Result<std::vector<Journal>> list_journals(Connection& c, std::string_view company_id);
core::Result<void> insert_journal(Connection& c, const Journal& journal);
// Adds the journal unless the company has one of its id, which stays as it is: for the bookings
// the system makes in a journal of its own choosing, which must name one that exists.
core::Result<void> ensure_journal(Connection& c, const Journal& journal);
core::Result<void> update_journal(Connection& c, const Journal& journal);
// Count and delete: run inside a write transaction.
core::Result<void> remove_journal(Connection& c, std::string_view company_id, std::string_view journal_id);
core::Result<std::optional<Transaction>> find_transaction(Connection& c, std::string_view company_id,
                                                          std::int64_t id);
core::Result<std::vector<TransactionLine>> load_transaction_lines(Connection& c, std::string_view company_id,
                                                                  std::int64_t transaction_id);
core::Result<PaginatedResult<Transaction>> list_transactions(Connection& c, std::string_view company_id,
                                                             const TransactionFilter& filter,
                                                             const PageRequest& page);
// Draws the number and writes header and lines: run inside a write transaction.
core::Result<std::int64_t> insert_transaction(Connection& c, const Transaction& transaction);
// The lines of a booking too large to hold whole (an audit file's opening balance of hundreds of
// thousands of lines), made a page at a time: fills `lines` (handed over empty) with page `page`,
// counted from 0, and answers false past the last page. Asked for the same page, it makes the
// same lines.
using LinePages = std::function<core::Result<bool>(std::size_t page, std::vector<TransactionLine>& lines)>;
// As insert_transaction for a booking whose lines `pages` makes (the header's own lines are not
// read): the header, the lines page after page, then the lines' cells, folded from what was
// stored. Run inside a write transaction.
core::Result<std::int64_t> insert_transaction_in_pages(Connection& c, const Transaction& header,
                                                       const LinePages& pages);
// Rewrites the header and replaces every line: run inside a write transaction.
core::Result<void> update_transaction(Connection& c, const Transaction& transaction);
core::Result<void> remove_transaction(Connection& c, std::string_view company_id, std::int64_t id);
// The two statements of the counter: run inside a write transaction.
core::Result<std::int64_t> next_transaction_id(Connection& c, std::string_view company_id);

// Fiscal periods.
core::Result<std::optional<FiscalPeriod>> find_fiscal_period(Connection& c, std::string_view company_id,
                                                             std::int32_t fiscal_year,
                                                             std::uint8_t period_number);
core::Result<std::vector<FiscalPeriod>> list_fiscal_periods(Connection& c, std::string_view company_id,
                                                            std::int32_t fiscal_year);
core::Result<void> close_fiscal_period(Connection& c, std::string_view company_id, std::int32_t fiscal_year,
                                       std::uint8_t period_number);
core::Result<std::int64_t> count_closed_periods(Connection& c, std::string_view company_id);
// Open and closed periods of one year, in that order.
core::Result<std::pair<std::int64_t, std::int64_t>> count_periods_by_status(Connection& c,
                                                                            std::string_view company_id,
                                                                            std::int32_t fiscal_year);
core::Result<void> close_fiscal_year(Connection& c, std::string_view company_id, std::int32_t fiscal_year);
// The period whose dates hold `date`, if the company has one.
core::Result<std::optional<FiscalPeriod>> find_fiscal_period_by_date(Connection& c, std::string_view company_id,
                                                                     const core::Date& date);

// VAT codes.
core::Result<std::optional<VatCode>> find_vat_code(Connection& c, std::string_view company_id,
                                                   std::string_view code);
core::Result<std::vector<VatCode>> list_vat_codes(Connection& c, std::string_view company_id);
core::Result<void> insert_vat_code(Connection& c, const VatCode& code);
core::Result<void> update_vat_code(Connection& c, const VatCode& code);
core::Result<void> remove_vat_code(Connection& c, std::string_view company_id, std::string_view code);

// Ledger accounts.
core::Result<std::optional<LedgerAccount>> find_ledger_account(Connection& c, std::string_view company_id,
                                                               std::string_view account_id);
core::Result<PaginatedResult<LedgerAccount>> list_ledger_accounts(Connection& c, std::string_view company_id,
                                                                  const LedgerAccountFilter& filter,
                                                                  const PageRequest& page);
core::Result<void> insert_ledger_account(Connection& c, const LedgerAccount& account);
core::Result<void> update_ledger_account(Connection& c, const LedgerAccount& account);
// Count and delete: run inside a write transaction.
core::Result<void> remove_ledger_account(Connection& c, std::string_view company_id, std::string_view account_id);
core::Result<bool> ledger_account_exists(Connection& c, std::string_view company_id, std::string_view account_id);
core::Result<AccountBalance> ledger_account_balance(Connection& c, std::string_view company_id,
                                                    std::string_view account_id, std::int32_t fiscal_year,
                                                    std::optional<std::uint8_t> last_period);

// Relations with their bank accounts.
core::Result<std::optional<Relation>> find_relation(Connection& c, std::string_view company_id,
                                                    std::string_view relation_id);
core::Result<PaginatedResult<Relation>> list_relations(Connection& c, std::string_view company_id,
                                                       const std::optional<std::string>& search,
                                                       const PageRequest& page);
// Relation and bank accounts: run inside a write transaction.
core::Result<void> insert_relation(Connection& c, const Relation& relation);
core::Result<void> update_relation(Connection& c, const Relation& relation);
// Count and delete: run inside a write transaction.
core::Result<void> remove_relation(Connection& c, std::string_view company_id, std::string_view relation_id);
core::Result<bool> relation_exists(Connection& c, std::string_view company_id, std::string_view relation_id);
core::Result<std::vector<BankAccount>> load_relation_bank_accounts(Connection& c, std::string_view company_id,
                                                                   std::string_view relation_id);

}  // namespace storage
