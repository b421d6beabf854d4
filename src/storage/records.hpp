// The bookkeeping records shared by storage, the domain services and the routes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/date.hpp"
#include "core/decimal.hpp"

namespace storage {

// Enumerations are stored and sent by these exact names.
enum class JournalType { Opening, Purchase, Sales, Bank, Cash, Memorial };
enum class DebitCredit { Debit, Credit };
enum class AccountType { Balance, ProfitLoss };
enum class PeriodStatus { Open, Closed };

std::string_view to_string(JournalType value);
std::string_view to_string(DebitCredit value);
std::string_view to_string(AccountType value);
std::string_view to_string(PeriodStatus value);
// Exact, case-sensitive matches of the names above.
std::optional<JournalType> parse_journal_type(std::string_view text);
std::optional<DebitCredit> parse_debit_credit(std::string_view text);
std::optional<AccountType> parse_account_type(std::string_view text);
std::optional<PeriodStatus> parse_period_status(std::string_view text);

struct Journal {
  std::string company_id;
  std::string id;
  std::string description;
  JournalType journal_type = JournalType::Memorial;
};

struct TransactionLine {
  std::int64_t line_nr = 0;
  std::string account_id;
  std::optional<std::string> doc_ref;
  core::Date effective_date;
  std::string description;
  core::Decimal amount;  // never negative; the side is debit_credit
  DebitCredit debit_credit = DebitCredit::Debit;
  std::optional<std::string> relation_id;
  std::optional<std::string> invoice_ref;
  // The amount in the base currency, frozen when the booking was posted in another currency.
  std::optional<core::Decimal> base_amount;

  // What every total counts: the base amount when there is one, else the amount.
  const core::Decimal& amount_in_base() const { return base_amount ? *base_amount : amount; }
};

struct Transaction {
  std::string company_id;
  std::int64_t id = 0;  // booking number, drawn per company when inserted
  std::string journal_id;
  std::string description;
  std::uint8_t period_number = 0;
  std::int32_t fiscal_year = 0;
  core::Date date;
  std::vector<TransactionLine> lines;
  std::optional<std::string> currency;  // absent means the base currency "EUR"
  std::optional<core::Decimal> exchange_rate;
  std::optional<std::int64_t> reverses_id;
};

struct TransactionFilter {
  std::optional<std::string> journal_id;
  std::optional<std::int32_t> fiscal_year;
  std::optional<std::uint8_t> period_number;
  std::optional<std::string> search;
  std::optional<core::Date> date_from;
  std::optional<core::Date> date_to;
  bool posted_only = false;
};

struct LedgerAccount {
  std::string company_id;
  std::string id;
  std::string description;
  AccountType account_type = AccountType::Balance;
  std::optional<std::string> category;
  std::optional<std::string> rgs_code;
};

struct LedgerAccountFilter {
  std::optional<std::string> search;
  std::optional<AccountType> account_type;
  std::optional<std::string> category;
};

struct AccountBalance {
  std::string account_id;
  std::string description;
  AccountType account_type = AccountType::Balance;
  core::Decimal debit;
  core::Decimal credit;
  core::Decimal balance;  // debit minus credit
};

struct FiscalPeriod {
  std::string company_id;
  std::int32_t fiscal_year = 0;
  std::uint8_t period_number = 0;
  std::string description;
  core::Date start_date;
  core::Date end_date;
  PeriodStatus status = PeriodStatus::Open;
};

struct Address {
  std::string street;
  std::string city;
  std::string postal_code;
  std::string country;
};

struct BankAccount {
  std::string account_nr;
  std::optional<std::string> bank_id;
};

struct Relation {
  std::string company_id;
  std::string id;
  std::string name;
  std::optional<std::string> contact;
  std::optional<std::string> telephone;
  std::optional<std::string> fax;
  std::optional<std::string> email;
  std::optional<std::string> website;
  std::optional<std::string> commerce_nr;
  std::string tax_registration_country = "NL";
  std::optional<std::string> tax_ident;
  Address street_address;
  std::optional<Address> postal_address;
  std::vector<BankAccount> bank_accounts;
};

struct VatCode {
  std::string company_id;
  std::string id;
  std::string description;
  core::Decimal rate;  // a percentage
  std::optional<std::string> to_pay_account_id;
  std::optional<std::string> to_claim_account_id;
};

// Paging of one list call. The repositories apply no default and no cap; callers do.
struct PageRequest {
  std::optional<std::string> sort_by;
  std::optional<std::string> sort_dir;
  std::uint32_t page = 1;  // counted from 1; page 0 selects nothing
  std::uint32_t per_page = 50;
};

template <class T>
struct PaginatedResult {
  std::vector<T> items;
  std::int64_t total = 0;
  std::uint32_t page = 0;
  std::uint32_t per_page = 0;
};

}  // namespace storage
