/*
 * Converts the bookkeeping enumerations to and from the names they are stored by. Each enumeration
 * has one table of pairs that both to_string and its parser search, so the two directions cannot
 * disagree. A new enumerator needs a row in its table.
 */
#include "storage/records.hpp"

#include <array>
#include <utility>

namespace storage {

namespace {

// The whole text must match, case included: "Closed" gives PeriodStatus::Closed, while "closed"
// and an empty text give nullopt.
template <class E, std::size_t N>
std::optional<E> find_name(const std::array<std::pair<E, std::string_view>, N>& names,
                           std::string_view text) {
  for (const auto& [value, name] : names) {
    if (name == text) return value;
  }
  return std::nullopt;
}

// A value without a row gets the first name of its table, so the table must not be empty. The
// returned view points at a string literal and stays valid.
template <class E, std::size_t N>
std::string_view name_of(const std::array<std::pair<E, std::string_view>, N>& names, E value) {
  for (const auto& [v, name] : names) {
    if (v == value) return name;
  }
  return names[0].second;
}

// The size must equal the number of rows: a larger one adds a row with an empty name, and an empty
// text would then parse as Opening.
constexpr std::array<std::pair<JournalType, std::string_view>, 6> kJournalTypes{{
    {JournalType::Opening, "Opening"},
    {JournalType::Purchase, "Purchase"},
    {JournalType::Sales, "Sales"},
    {JournalType::Bank, "Bank"},
    {JournalType::Cash, "Cash"},
    {JournalType::Memorial, "Memorial"},
}};
constexpr std::array<std::pair<DebitCredit, std::string_view>, 2> kSides{{
    {DebitCredit::Debit, "Debit"},
    {DebitCredit::Credit, "Credit"},
}};
constexpr std::array<std::pair<AccountType, std::string_view>, 2> kAccountTypes{{
    {AccountType::Balance, "Balance"},
    {AccountType::ProfitLoss, "ProfitLoss"},
}};
// The SQL in period_repository.cpp spells out these two words itself, so renaming one here means
// changing it there too.
constexpr std::array<std::pair<PeriodStatus, std::string_view>, 2> kPeriodStatuses{{
    {PeriodStatus::Open, "Open"},
    {PeriodStatus::Closed, "Closed"},
}};

}  // namespace

std::string_view to_string(JournalType value) { return name_of(kJournalTypes, value); }
std::string_view to_string(DebitCredit value) { return name_of(kSides, value); }
std::string_view to_string(AccountType value) { return name_of(kAccountTypes, value); }
std::string_view to_string(PeriodStatus value) { return name_of(kPeriodStatuses, value); }

std::optional<JournalType> parse_journal_type(std::string_view text) { return find_name(kJournalTypes, text); }
std::optional<DebitCredit> parse_debit_credit(std::string_view text) { return find_name(kSides, text); }
std::optional<AccountType> parse_account_type(std::string_view text) { return find_name(kAccountTypes, text); }
std::optional<PeriodStatus> parse_period_status(std::string_view text) { return find_name(kPeriodStatuses, text); }

}  // namespace storage
