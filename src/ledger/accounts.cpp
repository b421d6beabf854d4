/*
 * Runs the queries behind adding an account, looking one up and paging through its posted lines,
 * all on the connection passed in. No function here opens a transaction, so steps that must see
 * the same data depend on the caller's.
 */
#include "ledger/accounts.hpp"

#include "domain/master_data_services.hpp"
#include "storage/paging.hpp"
#include "storage/repositories.hpp"

namespace ledger {

using core::DomainError;
using core::Result;

Result<void> create_account(storage::Connection& connection, const storage::LedgerAccount& account) {
  TRY(domain::validate_ledger_account(account));
  // Looking first turns a duplicate into AlreadyExists with the id. Lookup and insert are separate
  // statements, so only a surrounding transaction can keep another writer from coming between
  // them.
  if (TRY(storage::ledger_account_exists(connection, account.company_id, account.id))) {
    return core::fail(DomainError::already_exists("LedgerAccount", account.id));
  }
  return storage::insert_ledger_account(connection, account);
}

Result<storage::LedgerAccount> existing_account(storage::Connection& connection, std::string_view company_id,
                                                std::string_view account_id) {
  // A failed query leaves through TRY; an empty result means no such row and becomes NotFound.
  auto account = TRY(storage::find_ledger_account(connection, company_id, account_id));
  if (!account) return core::fail(DomainError::not_found("LedgerAccount", std::string(account_id)));
  return std::move(*account);
}

Result<storage::PaginatedResult<AccountCardLine>> read_account_card(storage::Connection& connection,
                                                                    std::string_view company_id,
                                                                    std::string_view account_id,
                                                                    std::int32_t fiscal_year, std::uint32_t page,
                                                                    std::uint32_t per_page) {
  storage::PaginatedResult<AccountCardLine> card;
  card.page = page;
  card.per_page = per_page;
  {
    // The aliases keep the booking's date and description apart from the line's own columns in
    // tl.*. Booking id and line number settle equal dates, so pages over unchanged data neither
    // repeat nor skip a line.
    auto lines = TRY(connection.prepare(R"(
      SELECT tl.*, t.journal_id, t.date AS tx_date, t.description AS tx_desc
      FROM transaction_lines tl
      JOIN transactions t ON tl.company_id = t.company_id AND tl.transaction_id = t.id
      WHERE tl.company_id = ?1 AND tl.account_id = ?2 AND t.fiscal_year = ?3 AND t.is_posted = 1
      ORDER BY t.date, t.id, tl.line_nr
      LIMIT ?4 OFFSET ?5)"));
    lines.bind_all(company_id, account_id, fiscal_year, static_cast<std::int64_t>(per_page),
                   storage::paging::offset(page, per_page));
    while (TRY(lines.step())) {
      AccountCardLine line;
      line.transaction_id = TRY(lines.int64("transaction_id"));
      line.line_nr = TRY(lines.int64("line_nr"));
      line.journal_id = TRY(lines.text("journal_id"));
      line.date = TRY(lines.text("tx_date"));
      line.tx_description = TRY(lines.text("tx_desc"));
      line.description = TRY(lines.text("description"));
      line.amount = TRY(lines.text("amount"));
      line.debit_credit = TRY(lines.text("debit_credit"));
      // These two may be absent, whereas a failed read of a column above ends the whole call.
      line.relation_id = lines.optional_text("relation_id");
      line.doc_ref = lines.optional_text("doc_ref");
      card.items.push_back(std::move(line));
    }
  }
  // Must keep the same join and conditions as the page query, without its LIMIT: with 45 matching
  // lines and 20 per page, items holds at most 20 and total is 45.
  auto total = TRY(connection.query_int(R"(
      SELECT COUNT(*) FROM transaction_lines tl
      JOIN transactions t ON tl.company_id = t.company_id AND tl.transaction_id = t.id
      WHERE tl.company_id = ?1 AND tl.account_id = ?2 AND t.fiscal_year = ?3 AND t.is_posted = 1)",
                                        company_id, account_id, fiscal_year));
  card.total = total.value_or(0);
  return card;
}

}  // namespace ledger
