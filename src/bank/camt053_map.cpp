// A decoded CAMT.053 statement and its entries mapped onto the statement model.
#include <fmt/format.h>

#include "bank/camt053_records.hpp"
#include "bank/readers.hpp"
#include "core/text.hpp"

namespace bank::camt {

namespace {

// A balance whose CdtDbtInd says debit is an overdrawn account: its amount is negative.
std::optional<core::Decimal> balance_amount(const std::optional<CamtBalanceAmount>& balance) {
  if (!balance) return std::nullopt;
  auto amount = core::Decimal::parse_plain(balance->amount);
  if (!amount) return std::nullopt;
  return balance->debit ? amount->abs().negated() : *amount;
}

std::optional<std::string> statement_currency_of_amounts(const CamtStatement& statement) {
  if (statement.balances.currency) return statement.balances.currency;
  return statement.first_entry_currency;
}

}  // namespace

BankStatement map_statement(CamtStatement&& source, const core::Date& today) {
  BankStatement statement;
  statement.account_iban = std::move(source.iban);
  statement.account_name = std::move(source.owner_name);
  // A statement that does not name its account's currency is in the currency of its amounts:
  // taking a Swiss franc statement for euros would book every line at the wrong value.
  statement.currency = source.currency.value_or(statement_currency_of_amounts(source).value_or("EUR"));
  statement.opening_balance = balance_amount(source.balances.opening)
                                  .or_else([&] { return balance_amount(source.balances.previous_closing); })
                                  .value_or(core::Decimal());
  statement.closing_balance = balance_amount(source.balances.closing).value_or(core::Decimal());
  // Every statement, the first included, spans its earliest to its latest entry date.
  statement.from_date = source.entries == 0 ? today : *source.earliest;
  statement.to_date = source.entries == 0 ? today : *source.latest;
  return statement;
}

// The counterparty is the other side of the movement: the debtor of money received (a credit
// entry), the creditor of money paid (a debit entry). Only where the entry names no party of that
// side at all (no party, account or agent, a party without a name counting as named) do the

namespace {

void take_parties(CamtEntry& source, BankEntry& entry) {
  if (!source.first_details) return;
  CamtTransactionDetails& first = *source.first_details;
  CamtRelatedParties no_parties;
  CamtRelatedAgents no_agents;
  CamtRelatedParties& p = first.parties ? *first.parties : no_parties;
  CamtRelatedAgents& a = first.agents ? *first.agents : no_agents;
  auto& debtor_agent = p.debtor_agent ? p.debtor_agent : a.debtor_agent;
  auto& creditor_agent = p.creditor_agent ? p.creditor_agent : a.creditor_agent;
  const bool debtor_named = p.debtor || p.debtor_account || debtor_agent;
  const bool creditor_named = p.creditor || p.creditor_account || creditor_agent;
  const bool credit = entry.credit_debit == CreditDebit::Credit;
  const bool debtor = credit ? debtor_named || !creditor_named : !creditor_named && debtor_named;
  auto& party = debtor ? p.debtor : p.creditor;
  auto& account = debtor ? p.debtor_account : p.creditor_account;
  auto& agent = debtor ? debtor_agent : creditor_agent;
  if (party) entry.counterparty_name = std::move(party->name);
  if (account) entry.counterparty_iban = std::move(account->iban);
  // The party's bank; where the entry names none, the party's own BIC when it is a bank itself.
  if (agent) {
    entry.counterparty_bic = std::move(agent->bic);
  } else if (party) {
    entry.counterparty_bic = std::move(party->bic);
  }
  if (first.remittance) {
    entry.description = std::move(first.remittance->unstructured).value_or("");
    entry.reference = std::move(first.remittance->reference);
  }
}

// The day of a date, or of a date and time as written: its first ten characters, in the offset
// the bank wrote, which are followed by the time.
Result<core::Date> date_of(const CamtDate& date) {
  if (!date.date_time) return parse_camt_date(date.text);
  const std::string_view text = core::trim_unicode(date.text);
  if (text.size() > 10 && text[10] != 'T') {
    return core::fail(DomainError::import_error(
        fmt::format("Invalid date '{}': a date and time has the time after a 'T'", date.text)));
  }
  auto day = core::Date::parse(text.substr(0, 10));
  if (!day) return core::fail(DomainError::import_error(fmt::format("Invalid date '{}': {}", date.text, day.error())));
  return *day;
}

}  // namespace

Result<BankEntry> map_entry(CamtEntry&& source) {
  BankEntry entry;
  entry.amount = TRY(parse_camt_amount(source.amount));
  entry.credit_debit = source.credit_debit == "CRDT" ? CreditDebit::Credit : CreditDebit::Debit;
  entry.date = TRY(date_of(source.booking_date));
  if (source.value_date) {
    if (auto value_date = date_of(*source.value_date)) entry.value_date = *value_date;
  }
  take_parties(source, entry);
  if (entry.description.empty() && source.additional_info) entry.description = std::move(*source.additional_info);
  entry.entry_id = std::move(source.account_servicer_ref);
  entry.transaction_type = std::move(source.domain_code);
  return entry;
}

}  // namespace bank::camt
