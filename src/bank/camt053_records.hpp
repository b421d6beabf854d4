// The records of a CAMT.053 document as the reader decodes them, before they are mapped onto the
// statement model, and the functions of the reader's parts that read or map them. Used by the
// reader's parts only.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "bank/camt053_decoder.hpp"
#include "bank/model.hpp"
#include "core/date.hpp"

namespace bank::camt {

// A party (Dbtr, Cdtr, the account's Ownr): its name where it has one, and its BIC where the
// party is itself a bank (Agt, camt.053.001.08 on).
struct CamtParty {
  std::optional<std::string> name;
  std::optional<std::string> bic;
};
struct CamtPartyAccount {
  std::optional<std::string> iban;  // of its Id
};
struct CamtAgent {
  std::optional<std::string> bic;  // of its FinInstnId
};
struct CamtRelatedParties {
  std::optional<CamtParty> debtor, creditor;
  std::optional<CamtPartyAccount> debtor_account, creditor_account;
  std::optional<CamtAgent> debtor_agent, creditor_agent;
};
struct CamtRemittance {
  std::optional<std::string> unstructured;
  std::optional<std::string> reference;
};
// The agents where ISO 20022 puts them, beside the parties (RltdAgts); the related parties may
// name them too.
struct CamtRelatedAgents {
  std::optional<CamtAgent> debtor_agent, creditor_agent;
};
struct CamtTransactionDetails {
  std::optional<CamtRelatedParties> parties;
  std::optional<CamtRelatedAgents> agents;
  std::optional<CamtRemittance> remittance;
};
// A date as the entry writes it: a date (Dt), or a date and time (DtTm).
struct CamtDate {
  std::string text;
  bool date_time = false;
};
struct CamtEntry {
  std::optional<std::string> account_servicer_ref;
  std::string amount;
  std::optional<std::string> currency;  // the Ccy attribute of its Amt
  std::string credit_debit;
  CamtDate booking_date;
  std::optional<CamtDate> value_date;
  std::optional<std::string> domain_code;
  // Of the NtryDtls list of TxDtls only the first is mapped; the others are decoded and dropped.
  std::optional<CamtTransactionDetails> first_details;
  std::optional<std::string> additional_info;
};
struct CamtBalance {
  std::optional<std::string> code;
  std::string amount;
  std::optional<std::string> currency;  // the Ccy attribute of its Amt
  std::optional<std::string> credit_debit;
};
// A balance's amount and whether its CdtDbtInd says debit (an overdrawn account).
struct CamtBalanceAmount {
  std::string amount;
  bool debit = false;
};
// What the statement takes from its balances, which are not kept: the amount of the first balance
// of each code it reads, and the first currency a balance names.
struct CamtBalances {
  std::optional<CamtBalanceAmount> opening;           // OPBD
  std::optional<CamtBalanceAmount> previous_closing;  // PRCD
  std::optional<CamtBalanceAmount> closing;           // CLBD
  std::optional<std::string> currency;

  void add(CamtBalance&& balance) {
    std::optional<CamtBalanceAmount>* amount = nullptr;
    if (balance.code == "OPBD") {
      amount = &opening;
    } else if (balance.code == "PRCD") {
      amount = &previous_closing;
    } else if (balance.code == "CLBD") {
      amount = &closing;
    }
    if (amount != nullptr && !*amount) {
      *amount = CamtBalanceAmount{std::move(balance.amount), balance.credit_debit == "DBIT"};
    }
    if (!currency && balance.currency && !balance.currency->empty()) currency = std::move(balance.currency);
  }
};
// A statement while it is read: its entries are handed out as soon as each is decoded and mapped,
// so only the statement's own fields and the span of its entry dates are kept.
struct CamtStatement {
  std::string iban;
  std::optional<std::string> owner_name;
  std::optional<std::string> currency;
  CamtBalances balances;
  std::optional<std::string> first_entry_currency;  // the first Ccy of an entry's Amt that is not empty
  std::size_t entries = 0;
  std::optional<core::Date> earliest, latest;
};

// ---- the entry's details (camt053_details.cpp) ------------------------------------------------

// The name of a party stands in Nm; from camt.053.001.08 on the party is wrapped in Pty (a
// person or an organisation, with its Nm) or is a bank (Agt, with its FinInstnId). A party may
// be named by its address or identification alone, or not at all: its name is then absent.
Result<CamtParty> decode_party(PullReader& reader);
// An account identification: only its IBAN is read.
Result<std::optional<std::string>> decode_account_id(PullReader& reader);
// NtryDtls: the first of its TxDtls, the others decoded and dropped.
Result<std::optional<CamtTransactionDetails>> decode_entry_details(PullReader& reader);

// ---- mapping onto the statement model (camt053_map.cpp) ---------------------------------------

Result<BankEntry> map_entry(CamtEntry&& source);
BankStatement map_statement(CamtStatement&& source, const core::Date& today);

}  // namespace bank::camt
