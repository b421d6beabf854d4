/*
 * Forwards each storage call to the free function of the same name in namespace storage, giving it
 * a connection from the shared pool. The three macros choose how that connection is obtained: for
 * reading, for a single write, or inside a transaction. Results and errors pass back unchanged,
 * and no state is kept between calls, so two calls in a row are two separate units of work. The
 * storage:: prefix is required: without it the name would find the member itself, which takes no
 * connection.
 */
#include "storage/sqlite_storage.hpp"

namespace storage {

using core::Result;

// Reads borrow a connection; single-row writes queue behind the writer lock; multi-row writes and
// count-then-delete removals run in one BEGIN IMMEDIATE transaction.
#define QV_READ(call) pool_->with_connection([&](Connection& c) { return call; })
// Opens no transaction, so it suits functions that change the database with one statement. One
// that grows a second statement belongs under QV_TRANSACTION, or a failure between the two would
// leave half the change behind.
#define QV_WRITE(call) pool_->write([&](Connection& c) { return call; })
// BEGIN IMMEDIATE takes SQLite's write lock at the start, so what the function reads first, such
// as a count of uses, still holds when it writes. The argument must call the connection `c`, the
// name the lambda declares.
#define QV_TRANSACTION(call) pool_->transaction([&](Connection& c) { return call; })

// The Result carries a failure and the optional inside it tells whether a journal came back, so
// callers check both.
Result<std::optional<Journal>> SqliteStorage::find_journal(std::string_view company_id, std::string_view id) const {
  return QV_READ(storage::find_journal(c, company_id, id));
}
Result<std::vector<Journal>> SqliteStorage::list_journals(std::string_view company_id) const {
  return QV_READ(storage::list_journals(c, company_id));
}
Result<void> SqliteStorage::insert_journal(const Journal& journal) const {
  return QV_WRITE(storage::insert_journal(c, journal));
}
Result<void> SqliteStorage::update_journal(const Journal& journal) const {
  return QV_WRITE(storage::update_journal(c, journal));
}
// Takes a transaction where the insert and update above take a plain write, because the check and
// the delete must see the same state.
Result<void> SqliteStorage::remove_journal(std::string_view company_id, std::string_view id) const {
  return QV_TRANSACTION(storage::remove_journal(c, company_id, id));
}
Result<std::optional<Transaction>> SqliteStorage::find_transaction(std::string_view company_id,
                                                                   std::int64_t id) const {
  return QV_READ(storage::find_transaction(c, company_id, id));
}
// Filter and page go through untouched; no default or limit is applied at this level.
Result<PaginatedResult<Transaction>> SqliteStorage::list_transactions(std::string_view company_id,
                                                                      const TransactionFilter& filter,
                                                                      const PageRequest& page) const {
  return QV_READ(storage::list_transactions(c, company_id, filter, page));
}
// The returned id comes from inside the same transaction as the insert.
Result<std::int64_t> SqliteStorage::insert_transaction(const Transaction& transaction) const {
  return QV_TRANSACTION(storage::insert_transaction(c, transaction));
}
Result<void> SqliteStorage::update_transaction(const Transaction& transaction) const {
  return QV_TRANSACTION(storage::update_transaction(c, transaction));
}
// A plain write, unlike the insert and update of a transaction, which each need a transaction of
// their own.
Result<void> SqliteStorage::remove_transaction(std::string_view company_id, std::int64_t id) const {
  return QV_WRITE(storage::remove_transaction(c, company_id, id));
}
// The fiscal year plays no part in the number: one counter runs over all years.
Result<std::int64_t> SqliteStorage::next_transaction_id(std::string_view company_id, std::int32_t) const {
  // The transaction ends when this returns. A following insert_transaction opens a new one, so
  // other writers can come in between.
  return QV_TRANSACTION(storage::next_transaction_id(c, company_id));
}

Result<std::optional<FiscalPeriod>> SqliteStorage::find_fiscal_period(std::string_view company_id, std::int32_t year,
                                                                      std::uint8_t period) const {
  return QV_READ(storage::find_fiscal_period(c, company_id, year, period));
}
Result<std::vector<FiscalPeriod>> SqliteStorage::list_fiscal_periods(std::string_view company_id,
                                                                     std::int32_t year) const {
  return QV_READ(storage::list_fiscal_periods(c, company_id, year));
}
// Neither the year nor the period is checked here; both reach the storage function as given.
Result<void> SqliteStorage::close_fiscal_period(std::string_view company_id, std::int32_t year,
                                                std::uint8_t period) const {
  return QV_WRITE(storage::close_fiscal_period(c, company_id, year, period));
}
Result<std::int64_t> SqliteStorage::count_closed_periods(std::string_view company_id) const {
  return QV_READ(storage::count_closed_periods(c, company_id));
}
// The pair is handed on in the order the storage function gives it, and this method attaches no
// status to either half.
Result<std::pair<std::int64_t, std::int64_t>> SqliteStorage::count_periods_by_status(std::string_view company_id,
                                                                                     std::int32_t year) const {
  return QV_READ(storage::count_periods_by_status(c, company_id, year));
}
// Goes out as one write, not as a loop over close_fiscal_period, so the periods do not each wait
// for the writer lock.
Result<void> SqliteStorage::close_fiscal_year(std::string_view company_id, std::int32_t year) const {
  return QV_WRITE(storage::close_fiscal_year(c, company_id, year));
}

Result<std::optional<VatCode>> SqliteStorage::find_vat_code(std::string_view company_id,
                                                            std::string_view code) const {
  return QV_READ(storage::find_vat_code(c, company_id, code));
}
Result<std::vector<VatCode>> SqliteStorage::list_vat_codes(std::string_view company_id) const {
  return QV_READ(storage::list_vat_codes(c, company_id));
}
Result<void> SqliteStorage::insert_vat_code(const VatCode& code) const {
  return QV_WRITE(storage::insert_vat_code(c, code));
}
Result<void> SqliteStorage::update_vat_code(const VatCode& code) const {
  return QV_WRITE(storage::update_vat_code(c, code));
}
// Uses the plain write path, whereas removing a journal, ledger account or relation runs in a
// transaction.
Result<void> SqliteStorage::remove_vat_code(std::string_view company_id, std::string_view code) const {
  return QV_WRITE(storage::remove_vat_code(c, company_id, code));
}

Result<std::optional<LedgerAccount>> SqliteStorage::find_ledger_account(std::string_view company_id,
                                                                        std::string_view id) const {
  return QV_READ(storage::find_ledger_account(c, company_id, id));
}
Result<PaginatedResult<LedgerAccount>> SqliteStorage::list_ledger_accounts(std::string_view company_id,
                                                                           const LedgerAccountFilter& filter,
                                                                           const PageRequest& page) const {
  return QV_READ(storage::list_ledger_accounts(c, company_id, filter, page));
}
Result<void> SqliteStorage::insert_ledger_account(const LedgerAccount& account) const {
  return QV_WRITE(storage::insert_ledger_account(c, account));
}
Result<void> SqliteStorage::update_ledger_account(const LedgerAccount& account) const {
  return QV_WRITE(storage::update_ledger_account(c, account));
}
// Shares remove_journal's pattern: check and delete form one unit, so no other writer can slip in
// between them.
Result<void> SqliteStorage::remove_ledger_account(std::string_view company_id, std::string_view id) const {
  return QV_TRANSACTION(storage::remove_ledger_account(c, company_id, id));
}
Result<bool> SqliteStorage::ledger_account_exists(std::string_view company_id, std::string_view id) const {
  return QV_READ(storage::ledger_account_exists(c, company_id, id));
}
// An empty `last_period` is passed on as empty, not replaced by a period number here.
Result<AccountBalance> SqliteStorage::ledger_account_balance(std::string_view company_id, std::string_view id,
                                                             std::int32_t fiscal_year,
                                                             std::optional<std::uint8_t> last_period) const {
  return QV_READ(storage::ledger_account_balance(c, company_id, id, fiscal_year, last_period));
}

Result<std::optional<Relation>> SqliteStorage::find_relation(std::string_view company_id,
                                                             std::string_view id) const {
  return QV_READ(storage::find_relation(c, company_id, id));
}
Result<PaginatedResult<Relation>> SqliteStorage::list_relations(std::string_view company_id,
                                                                const std::optional<std::string>& search,
                                                                const PageRequest& page) const {
  return QV_READ(storage::list_relations(c, company_id, search, page));
}
// All three relation writes run in a transaction, so a failure partway undoes the whole change.
Result<void> SqliteStorage::insert_relation(const Relation& relation) const {
  return QV_TRANSACTION(storage::insert_relation(c, relation));
}
Result<void> SqliteStorage::update_relation(const Relation& relation) const {
  return QV_TRANSACTION(storage::update_relation(c, relation));
}
Result<void> SqliteStorage::remove_relation(std::string_view company_id, std::string_view id) const {
  return QV_TRANSACTION(storage::remove_relation(c, company_id, id));
}
// The answer describes the moment of the read. The connection is released before a caller can act
// on it, so a later write needs its own check.
Result<bool> SqliteStorage::relation_exists(std::string_view company_id, std::string_view id) const {
  return QV_READ(storage::relation_exists(c, company_id, id));
}

#undef QV_READ
#undef QV_WRITE
#undef QV_TRANSACTION

}  // namespace storage
