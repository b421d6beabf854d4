// The storage layer's one handle: the five repositories over the connection pool. Each call
// borrows a connection for its own duration; multi-row writes run in one BEGIN IMMEDIATE
// transaction. Copies share the pool.
#pragma once

#include <memory>

#include "storage/repositories.hpp"

namespace storage {

// A thin, copyable handle whose only state is the pool pointer. Its methods are const because they
// change the database and not the handle, so a const reference is enough to write. No transaction
// spans two calls: work that must succeed or fail as a whole has to go through the pool directly,
// inside one transaction.
class SqliteStorage {
 public:
  // The pointer must not be null, as it is dereferenced without a check. The constructor is
  // explicit so that a pool pointer does not turn into a storage handle unnoticed.
  explicit SqliteStorage(std::shared_ptr<Pool> pool) : pool_(std::move(pool)) {}

  // Gives a mutable pool even from a const handle. The reference is valid only while some owner
  // keeps the pool alive.
  Pool& pool() const { return *pool_; }
  // For code that must share ownership: copy the pointer to keep the pool beyond the life of this
  // handle.
  const std::shared_ptr<Pool>& shared_pool() const { return pool_; }

  // Journals and transactions.
  core::Result<std::optional<Journal>> find_journal(std::string_view company_id, std::string_view id) const;
  core::Result<std::vector<Journal>> list_journals(std::string_view company_id) const;
  core::Result<void> insert_journal(const Journal& journal) const;
  core::Result<void> update_journal(const Journal& journal) const;
  // Counts and deletes in one transaction, so it can wait for other writers even when it ends up
  // removing nothing.
  core::Result<void> remove_journal(std::string_view company_id, std::string_view id) const;
  core::Result<std::optional<Transaction>> find_transaction(std::string_view company_id, std::int64_t id) const;
  core::Result<PaginatedResult<Transaction>> list_transactions(std::string_view company_id,
                                                               const TransactionFilter& filter,
                                                               const PageRequest& page) const;
  // Returns the id as a signed 64-bit number, the same type that find_transaction and
  // remove_transaction take.
  core::Result<std::int64_t> insert_transaction(const Transaction& transaction) const;
  core::Result<void> update_transaction(const Transaction& transaction) const;
  core::Result<void> remove_transaction(std::string_view company_id, std::int64_t id) const;
  // `fiscal_year` has no effect on the result: for one company, asking with 2024 or 2025 draws on
  // the same counter.
  core::Result<std::int64_t> next_transaction_id(std::string_view company_id, std::int32_t fiscal_year) const;

  // Fiscal periods.
  core::Result<std::optional<FiscalPeriod>> find_fiscal_period(std::string_view company_id, std::int32_t year,
                                                               std::uint8_t period) const;
  core::Result<std::vector<FiscalPeriod>> list_fiscal_periods(std::string_view company_id, std::int32_t year) const;
  core::Result<void> close_fiscal_period(std::string_view company_id, std::int32_t year, std::uint8_t period) const;
  core::Result<std::int64_t> count_closed_periods(std::string_view company_id) const;
  // Two bare counts for one year. Check their order in storage::count_periods_by_status before
  // unpacking them.
  core::Result<std::pair<std::int64_t, std::int64_t>> count_periods_by_status(std::string_view company_id,
                                                                              std::int32_t year) const;
  core::Result<void> close_fiscal_year(std::string_view company_id, std::int32_t year) const;

  // VAT codes.
  core::Result<std::optional<VatCode>> find_vat_code(std::string_view company_id, std::string_view code) const;
  core::Result<std::vector<VatCode>> list_vat_codes(std::string_view company_id) const;
  core::Result<void> insert_vat_code(const VatCode& code) const;
  core::Result<void> update_vat_code(const VatCode& code) const;
  // VAT codes are addressed by company and code together, so the same code can be passed for
  // different companies.
  core::Result<void> remove_vat_code(std::string_view company_id, std::string_view code) const;

  // Ledger accounts.
  core::Result<std::optional<LedgerAccount>> find_ledger_account(std::string_view company_id,
                                                                 std::string_view id) const;
  core::Result<PaginatedResult<LedgerAccount>> list_ledger_accounts(std::string_view company_id,
                                                                    const LedgerAccountFilter& filter,
                                                                    const PageRequest& page) const;
  core::Result<void> insert_ledger_account(const LedgerAccount& account) const;
  core::Result<void> update_ledger_account(const LedgerAccount& account) const;
  core::Result<void> remove_ledger_account(std::string_view company_id, std::string_view id) const;
  core::Result<bool> ledger_account_exists(std::string_view company_id, std::string_view id) const;
  // `last_period` is optional; pass std::nullopt to give no period, since 0 is passed on as an
  // actual period number.
  core::Result<AccountBalance> ledger_account_balance(std::string_view company_id, std::string_view id,
                                                      std::int32_t fiscal_year,
                                                      std::optional<std::uint8_t> last_period) const;

  // Relations.
  core::Result<std::optional<Relation>> find_relation(std::string_view company_id, std::string_view id) const;
  // An absent `search` and an empty string are different arguments, and both are passed on as they
  // are.
  core::Result<PaginatedResult<Relation>> list_relations(std::string_view company_id,
                                                         const std::optional<std::string>& search,
                                                         const PageRequest& page) const;
  core::Result<void> insert_relation(const Relation& relation) const;
  core::Result<void> update_relation(const Relation& relation) const;
  core::Result<void> remove_relation(std::string_view company_id, std::string_view id) const;
  core::Result<bool> relation_exists(std::string_view company_id, std::string_view id) const;

 private:
  // Every copy of the handle holds a share, so the pool is destroyed only when the last owner lets
  // go.
  std::shared_ptr<Pool> pool_;
};

}  // namespace storage
