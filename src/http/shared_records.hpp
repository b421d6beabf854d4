// JSON forms of the shared bookkeeping records: read from request bodies and written in replies
// by the descriptions below (decode/record.hpp). They live above both storage and decode.
#pragma once

#include "core/json.hpp"
#include "decode/json_write.hpp"
#include "decode/record.hpp"
#include "storage/records.hpp"

namespace decode {

// Tag carries only a type, so overload resolution picks the description that belongs to it, and
// one enum can be read and written wherever a record holds it. The strings are the names on the
// wire, separate from the C++ enumerators: changing one changes what clients must send.
constexpr auto describe(Tag<storage::AccountType>) {
  using E = storage::AccountType;
  return enumeration<E>({{"Balance", E::Balance}, {"ProfitLoss", E::ProfitLoss}});
}
constexpr auto describe(Tag<storage::JournalType>) {
  using E = storage::JournalType;
  // A new enumerator needs its pair here too, since the list is written by hand and does not
  // follow the enum.
  return enumeration<E>({{"Opening", E::Opening}, {"Purchase", E::Purchase}, {"Sales", E::Sales},
                         {"Bank", E::Bank}, {"Cash", E::Cash}, {"Memorial", E::Memorial}});
}
constexpr auto describe(Tag<storage::DebitCredit>) {
  using E = storage::DebitCredit;
  return enumeration<E>({{"Debit", E::Debit}, {"Credit", E::Credit}});
}
constexpr auto describe(Tag<storage::PeriodStatus>) {
  using E = storage::PeriodStatus;
  return enumeration<E>({{"Open", E::Open}, {"Closed", E::Closed}});
}

// Category and RGS code are defaulted rather than optional so that the array form may leave them
// off its end ([company, id, description, type]); in the object form both read the same.
constexpr auto describe(Tag<storage::LedgerAccount>) {
  using R = storage::LedgerAccount;
  // The order of the fields gives the positions in the array form. An array of four stops after
  // account_type and leaves category and rgs_code at their defaults; a field inserted earlier
  // would shift the meaning of arrays that clients already send.
  return record<R>("LedgerAccount", required("company_id", &R::company_id), required("id", &R::id),
                   required("description", &R::description), required("account_type", &R::account_type),
                   defaulted("category", &R::category), defaulted("rgs_code", &R::rgs_code));
}
// Also the form of a trial-balance line.
constexpr auto describe(Tag<storage::AccountBalance>) {
  using R = storage::AccountBalance;
  // The three amounts are carried as they stand in the record: balance is a field of its own, not
  // worked out here from debit and credit.
  return record<R>("AccountBalance", required("account_id", &R::account_id),
                   required("description", &R::description), required("account_type", &R::account_type),
                   required("debit", &R::debit), required("credit", &R::credit), required("balance", &R::balance));
}
constexpr auto describe(Tag<storage::FiscalPeriod>) {
  using R = storage::FiscalPeriod;
  // The status field goes through the PeriodStatus description above, so it travels as "Open" or
  // "Closed".
  return record<R>("FiscalPeriod", required("company_id", &R::company_id), required("fiscal_year", &R::fiscal_year),
                   required("period_number", &R::period_number), required("description", &R::description),
                   required("start_date", &R::start_date), required("end_date", &R::end_date),
                   required("status", &R::status));
}
constexpr auto describe(Tag<storage::Journal>) {
  using R = storage::Journal;
  return record<R>("Journal", required("company_id", &R::company_id), required("id", &R::id),
                   required("description", &R::description), required("journal_type", &R::journal_type));
}
constexpr auto describe(Tag<storage::TransactionLine>) {
  using R = storage::TransactionLine;
  // doc_ref, relation_id and invoice_ref may be missing as values in their own right, while a
  // missing base_amount falls back to its default.
  return record<R>("TransactionLine", required("line_nr", &R::line_nr), required("account_id", &R::account_id),
                   optional("doc_ref", &R::doc_ref), required("effective_date", &R::effective_date),
                   required("description", &R::description), required("amount", &R::amount),
                   required("debit_credit", &R::debit_credit), optional("relation_id", &R::relation_id),
                   optional("invoice_ref", &R::invoice_ref),
                   defaulted("base_amount", &R::base_amount).omitted_when_absent());
}
constexpr auto describe(Tag<storage::Transaction>) {
  using R = storage::Transaction;
  // Each element of lines takes the TransactionLine form above. A body without currency,
  // exchange_rate and reverses_id still decodes, so these three must stay defaulted for simple
  // bookings to be accepted.
  return record<R>("Transaction", required("company_id", &R::company_id), required("id", &R::id),
                   required("journal_id", &R::journal_id), required("description", &R::description),
                   required("period_number", &R::period_number), required("fiscal_year", &R::fiscal_year),
                   required("date", &R::date), required("lines", &R::lines),
                   defaulted("currency", &R::currency).omitted_when_absent(),
                   defaulted("exchange_rate", &R::exchange_rate).omitted_when_absent(),
                   defaulted("reverses_id", &R::reverses_id).omitted_when_absent());
}

// {"items": [...], "total": n, "page": n, "per_page": n}
template <class T>
core::Json paginated_to_json(const storage::PaginatedResult<T>& page) {
  // T needs a to_json of its own, which the record descriptions above provide for their types.
  core::Json::Array items;
  items.reserve(page.items.size());
  for (const T& item : page.items) items.push_back(to_json(item));
  // The total is taken from the result and not counted from the items: a page of 20 out of 45
  // reports 45. An empty page still has "items", as an empty array.
  return core::Json::object({{"items", core::Json(std::move(items))},
                             {"total", page.total},
                             {"page", page.page},
                             {"per_page", page.per_page}});
}

}  // namespace decode
