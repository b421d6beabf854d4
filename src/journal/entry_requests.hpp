// The request records of the faster roads into the journal: quick booking, batch bookings, the
// import of prepared entries and the bridge-statement configuration.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "decode/record.hpp"

namespace journal {

// Amounts and dates are texts here: the handlers read them themselves, so that a bad amount or
// date is answered with the route's own error key or per-item message, not a body refusal.
struct QuickBookBody {
  std::optional<std::string> company_id;
  std::string kind;
  std::string amount_inc_vat;
  std::uint8_t vat_rate = 0;
  std::string date;
  std::optional<std::string> description;
  std::string category_account_id;
  std::string payment_account_id;
  std::optional<std::string> relation_id;
};
constexpr auto describe(decode::Tag<QuickBookBody>) {
  using R = QuickBookBody;
  return decode::record<R>(
      "QuickBookBody", decode::optional("company_id", &R::company_id), decode::required("kind", &R::kind),
      decode::required("amount_inc_vat", &R::amount_inc_vat), decode::required("vat_rate", &R::vat_rate),
      decode::required("date", &R::date), decode::optional("description", &R::description),
      decode::required("category_account_id", &R::category_account_id),
      decode::required("payment_account_id", &R::payment_account_id),
      decode::optional("relation_id", &R::relation_id));
}

struct BatchRow {
  std::string date;
  std::string journal_id;
  std::string description;
  std::string expense_account_id;
  std::string counter_account_id;
  std::string amount;
  std::optional<std::uint8_t> vat_rate;
  std::optional<std::string> vat_account_id;
  std::optional<std::string> kind;
  std::optional<std::string> relation_id;
  std::optional<std::string> invoice_ref;
};
constexpr auto describe(decode::Tag<BatchRow>) {
  using R = BatchRow;
  return decode::record<R>(
      "BatchRow", decode::required("date", &R::date), decode::required("journal_id", &R::journal_id),
      decode::required("description", &R::description),
      decode::required("expense_account_id", &R::expense_account_id),
      decode::required("counter_account_id", &R::counter_account_id), decode::required("amount", &R::amount),
      decode::optional("vat_rate", &R::vat_rate), decode::optional("vat_account_id", &R::vat_account_id),
      decode::optional("kind", &R::kind), decode::optional("relation_id", &R::relation_id),
      decode::optional("invoice_ref", &R::invoice_ref));
}

struct BatchBody {
  std::optional<std::string> company_id;
  std::vector<BatchRow> items;
};
constexpr auto describe(decode::Tag<BatchBody>) {
  using R = BatchBody;
  return decode::record<R>("BatchBody", decode::optional("company_id", &R::company_id),
                           decode::required("items", &R::items));
}

struct ImportLine {
  std::string account_id;
  std::optional<std::string> debit;
  std::optional<std::string> credit;
  std::optional<std::string> description;
  std::optional<std::string> relation_id;
  std::optional<std::string> invoice_ref;
};
constexpr auto describe(decode::Tag<ImportLine>) {
  using R = ImportLine;
  return decode::record<R>("ImportLine", decode::required("account_id", &R::account_id),
                           decode::optional("debit", &R::debit), decode::optional("credit", &R::credit),
                           decode::optional("description", &R::description),
                           decode::optional("relation_id", &R::relation_id),
                           decode::optional("invoice_ref", &R::invoice_ref));
}

struct ImportEntry {
  std::optional<std::string> journal_id;
  std::string date;
  std::string description;
  std::vector<ImportLine> lines;
};
constexpr auto describe(decode::Tag<ImportEntry>) {
  using R = ImportEntry;
  return decode::record<R>("ImportEntry", decode::optional("journal_id", &R::journal_id),
                           decode::required("date", &R::date), decode::required("description", &R::description),
                           decode::required("lines", &R::lines));
}

struct ImportEntriesBody {
  std::optional<std::string> company_id;
  std::vector<ImportEntry> entries;
};
constexpr auto describe(decode::Tag<ImportEntriesBody>) {
  using R = ImportEntriesBody;
  return decode::record<R>("ImportEntriesBody", decode::optional("company_id", &R::company_id),
                           decode::required("entries", &R::entries));
}

// The "config" part of a bridge-statement upload.
struct ProposalConfig {
  std::int32_t fiscal_year = 0;
  std::optional<std::string> journal_id;
  std::optional<std::string> tegen_rek_correctie;
  std::optional<std::string> tegen_rek_vjp;
  std::optional<std::string> date_correctie;
  std::optional<std::string> date_vjp;
  std::optional<std::uint32_t> correctie_col_override;
  std::optional<std::uint32_t> vjp_col_override;
  bool include_correctie = true;
  bool include_vjp = true;
};
constexpr auto describe(decode::Tag<ProposalConfig>) {
  using R = ProposalConfig;
  return decode::record<R>(
      "ProposalConfig", decode::required("fiscal_year", &R::fiscal_year),
      decode::optional("journal_id", &R::journal_id), decode::optional("tegen_rek_correctie", &R::tegen_rek_correctie),
      decode::optional("tegen_rek_vjp", &R::tegen_rek_vjp), decode::optional("date_correctie", &R::date_correctie),
      decode::optional("date_vjp", &R::date_vjp),
      decode::optional("correctie_col_override", &R::correctie_col_override),
      decode::optional("vjp_col_override", &R::vjp_col_override),
      decode::defaulted("include_correctie", &R::include_correctie),
      decode::defaulted("include_vjp", &R::include_vjp));
}

}  // namespace journal
