#include <fmt/format.h>

#include "storage/paging.hpp"
#include "storage/repositories.hpp"

namespace storage {

namespace {

using core::DomainError;
using core::Result;

Result<LedgerAccount> ledger_account_from_row(const Statement& row) {
  auto type_text = TRY(row.text("account_type"));
  auto type = parse_account_type(type_text);
  if (!type) return core::fail(DomainError::storage(fmt::format("Unknown account type in DB: {}", type_text)));
  LedgerAccount account;
  account.account_type = *type;
  account.company_id = TRY(row.text("company_id"));
  account.id = TRY(row.text("id"));
  account.description = TRY(row.text("description"));
  account.category = row.optional_text("category");
  account.rgs_code = row.optional_text("rgs_code");
  return account;
}

constexpr std::string_view kListWhere =
    "company_id = ?1 AND (?2 = 0 OR (id LIKE ?3 OR description LIKE ?3)) AND (?4 = 0 OR account_type = ?5) "
    "AND (?6 = 0 OR category = ?7)";

}  // namespace

Result<std::optional<LedgerAccount>> find_ledger_account(Connection& c, std::string_view company_id,
                                                         std::string_view account_id) {
  auto query = TRY(c.prepare("SELECT * FROM ledger_accounts WHERE company_id = ?1 AND id = ?2"));
  query.bind_all(company_id, account_id);
  if (!TRY(query.step())) return std::optional<LedgerAccount>{};
  return std::optional<LedgerAccount>{TRY(ledger_account_from_row(query))};
}

Result<PaginatedResult<LedgerAccount>> list_ledger_accounts(Connection& c, std::string_view company_id,
                                                            const LedgerAccountFilter& filter,
                                                            const PageRequest& page) {
  auto bind_filter = [&](Statement& s) {
    s.bind(1, company_id);
    s.bind(2, filter.search ? 1 : 0).bind(3, paging::like_pattern(filter.search.value_or("")));
    s.bind(4, filter.account_type ? 1 : 0)
        .bind(5, filter.account_type ? to_string(*filter.account_type) : std::string_view("%"));
    s.bind(6, filter.category ? 1 : 0).bind(7, filter.category.value_or(""));
  };

  PaginatedResult<LedgerAccount> result;
  result.page = page.page;
  result.per_page = page.per_page;
  {
    auto count = TRY(c.prepare(fmt::format("SELECT COUNT(*) FROM ledger_accounts WHERE {}", kListWhere)));
    bind_filter(count);
    if (TRY(count.step())) result.total = count.int64_at(0);
  }
  auto column = paging::sort_column(page.sort_by, {{"account_type", "account_type"}, {"description", "description"}},
                                    "id");
  auto direction = paging::sort_direction(page.sort_dir, "desc", "DESC", "ASC");
  auto query = TRY(c.prepare(fmt::format("SELECT * FROM ledger_accounts WHERE {} ORDER BY {} {} LIMIT ?8 OFFSET ?9",
                                         kListWhere, column, direction)));
  bind_filter(query);
  query.bind(8, static_cast<std::int64_t>(page.per_page));
  query.bind(9, paging::offset(page.page, page.per_page));
  while (TRY(query.step())) result.items.push_back(TRY(ledger_account_from_row(query)));
  return result;
}

Result<void> insert_ledger_account(Connection& c, const LedgerAccount& a) {
  TRY(c.execute("INSERT INTO ledger_accounts (company_id, id, description, account_type, category, rgs_code) "
                "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                a.company_id, a.id, a.description, to_string(a.account_type), a.category, a.rgs_code));
  return {};
}

Result<void> update_ledger_account(Connection& c, const LedgerAccount& a) {
  TRY(c.execute("UPDATE ledger_accounts SET description = ?3, account_type = ?4, category = ?5, rgs_code = ?6, "
                "updated_at = datetime('now') WHERE company_id = ?1 AND id = ?2",
                a.company_id, a.id, a.description, to_string(a.account_type), a.category, a.rgs_code));
  return {};
}

Result<void> remove_ledger_account(Connection& c, std::string_view company_id, std::string_view account_id) {
  auto count = TRY(c.query_int("SELECT COUNT(*) FROM transaction_lines WHERE company_id = ?1 AND account_id = ?2",
                               company_id, account_id))
                   .value_or(0);
  if (count > 0) {
    return core::fail(DomainError::validation(
        fmt::format("Cannot delete account '{}': {} transaction lines reference it", account_id, count)));
  }
  TRY(c.execute("DELETE FROM ledger_accounts WHERE company_id = ?1 AND id = ?2", company_id, account_id));
  return {};
}

Result<bool> ledger_account_exists(Connection& c, std::string_view company_id, std::string_view account_id) {
  auto count = TRY(c.query_int("SELECT COUNT(*) FROM ledger_accounts WHERE company_id = ?1 AND id = ?2",
                               company_id, account_id));
  return count.value_or(0) > 0;
}

Result<AccountBalance> ledger_account_balance(Connection& c, std::string_view company_id,
                                              std::string_view account_id, std::int32_t fiscal_year,
                                              std::optional<std::uint8_t> last_period) {
  auto account = TRY(find_ledger_account(c, company_id, account_id));
  if (!account) return core::fail(DomainError::not_found("LedgerAccount", std::string(account_id)));

  auto query = TRY(c.prepare(
      "SELECT COALESCE(tl.base_amount, tl.amount) AS amount, tl.debit_credit FROM transaction_lines tl "
      "JOIN transactions t ON tl.company_id = t.company_id AND tl.transaction_id = t.id "
      "WHERE tl.company_id = ?1 AND tl.account_id = ?2 AND t.fiscal_year = ?3 "
      "AND (?4 = 0 OR t.period_number <= ?5) AND t.is_posted = 1"));
  query.bind_all(company_id, account_id, fiscal_year, last_period ? 1 : 0, last_period.value_or(0));
  core::DecimalSum debit;
  core::DecimalSum credit;
  while (TRY(query.step())) {
    // Every write path refuses text that is not an amount; a stored one that still does not
    // parse fails the balance rather than silently counting as zero.
    auto text = query.text_at(0);
    auto amount = core::Decimal::parse_plain(text);
    if (!amount) return core::fail(DomainError::storage(fmt::format("Invalid amount in DB: {}", amount.error())));
    auto side = parse_debit_credit(query.text_at(1));
    if (side == DebitCredit::Debit) debit.add(*amount);
    if (side == DebitCredit::Credit) credit.add(*amount);
  }
  AccountBalance balance;
  balance.account_id = std::string(account_id);
  balance.description = account->description;
  balance.account_type = account->account_type;
  balance.debit = TRY(debit.result());
  balance.credit = TRY(credit.result());
  balance.balance = TRY(balance.debit.sub(balance.credit));
  return balance;
}

}  // namespace storage
