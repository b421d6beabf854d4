// Ledger accounts on one connection: the checks of a new account and the account card (the
// posted lines of one account in one year). The caller holds the transaction where one is needed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "decode/record.hpp"
#include "storage/db.hpp"
#include "storage/records.hpp"

namespace ledger {

// Validates, refuses an id the company has (AlreadyExists "LedgerAccount"), stores.
core::Result<void> create_account(storage::Connection& connection, const storage::LedgerAccount& account);

// The account as stored, or NotFound ("LedgerAccount", id).
core::Result<storage::LedgerAccount> existing_account(storage::Connection& connection, std::string_view company_id,
                                                      std::string_view account_id);

// One line of the account card: the line's own amount as stored, in the booking's currency.
struct AccountCardLine {
  std::int64_t transaction_id = 0;
  std::int64_t line_nr = 0;
  std::string journal_id;
  std::string date;
  std::string tx_description;
  std::string description;
  std::string amount;
  std::string debit_credit;
  std::optional<std::string> relation_id;
  std::optional<std::string> doc_ref;
};
constexpr auto describe(decode::Tag<AccountCardLine>) {
  using R = AccountCardLine;
  return decode::record<R>("AccountCardLine", decode::required("transaction_id", &R::transaction_id),
                           decode::required("line_nr", &R::line_nr), decode::required("journal_id", &R::journal_id),
                           decode::required("date", &R::date), decode::required("tx_description", &R::tx_description),
                           decode::required("description", &R::description), decode::required("amount", &R::amount),
                           decode::required("debit_credit", &R::debit_credit),
                           decode::optional("relation_id", &R::relation_id),
                           decode::optional("doc_ref", &R::doc_ref));
}

// The posted lines of the account in the year, by booking date, booking and line number, one
// page of them, with the number of such lines. An unknown account simply has none.
core::Result<storage::PaginatedResult<AccountCardLine>> read_account_card(storage::Connection& connection,
                                                                          std::string_view company_id,
                                                                          std::string_view account_id,
                                                                          std::int32_t fiscal_year,
                                                                          std::uint32_t page, std::uint32_t per_page);

}  // namespace ledger
