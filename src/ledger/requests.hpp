// The request records of the ledger and relations areas: their query strings, and the JSON form
// of a relation with its addresses and bank accounts (read from bodies, written in replies and in
// approval payloads). The ledger account's own JSON form is shared: http/shared_records.hpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "decode/query_records.hpp"
#include "decode/record.hpp"
#include "http/shared_records.hpp"
#include "storage/records.hpp"

namespace decode {

constexpr auto describe(Tag<storage::Address>) {
  using R = storage::Address;
  return record<R>("Address", required("street", &R::street), required("city", &R::city),
                   required("postal_code", &R::postal_code), required("country", &R::country));
}

constexpr auto describe(Tag<storage::BankAccount>) {
  using R = storage::BankAccount;
  return record<R>("BankAccount", required("account_nr", &R::account_nr), optional("bank_id", &R::bank_id));
}

// Every member is written, absent ones as null, so a written relation reads back unchanged.
constexpr auto describe(Tag<storage::Relation>) {
  using R = storage::Relation;
  return record<R>("Relation", required("company_id", &R::company_id), required("id", &R::id),
                   required("name", &R::name), optional("contact", &R::contact),
                   optional("telephone", &R::telephone), optional("fax", &R::fax), optional("email", &R::email),
                   optional("website", &R::website), optional("commerce_nr", &R::commerce_nr),
                   required("tax_registration_country", &R::tax_registration_country),
                   optional("tax_ident", &R::tax_ident), required("street_address", &R::street_address),
                   optional("postal_address", &R::postal_address), required("bank_accounts", &R::bank_accounts));
}

}  // namespace decode

namespace ledger {

// Largest page a list answers; a larger per_page is cut to it (and the reply says so).
inline constexpr std::uint32_t kPageSizeMax = 1000;

// The year the balance and the account card read when the query gives no fiscal_year: a fixed
// year, whatever today's date is.
inline constexpr std::int32_t kDefaultFiscalYear = 2025;

struct LedgerBalanceQuery {
  std::optional<std::string> id;
  std::optional<std::string> company_id;
  std::optional<std::int32_t> fiscal_year;
  std::optional<std::uint8_t> up_to_period;
};
constexpr auto describe(decode::Tag<LedgerBalanceQuery>) {
  using R = LedgerBalanceQuery;
  return decode::record<R>("LedgerBalanceQuery", decode::optional("id", &R::id),
                           decode::optional("company_id", &R::company_id),
                           decode::optional("fiscal_year", &R::fiscal_year),
                           decode::optional("up_to_period", &R::up_to_period));
}

struct LedgerEntriesQuery {
  std::optional<std::string> id;
  std::optional<std::string> company_id;
  std::optional<std::int32_t> fiscal_year;
  std::optional<std::uint32_t> page;
  std::optional<std::uint32_t> per_page;
};
constexpr auto describe(decode::Tag<LedgerEntriesQuery>) {
  using R = LedgerEntriesQuery;
  return decode::record<R>("LedgerEntriesQuery", decode::optional("id", &R::id),
                           decode::optional("company_id", &R::company_id),
                           decode::optional("fiscal_year", &R::fiscal_year), decode::optional("page", &R::page),
                           decode::optional("per_page", &R::per_page));
}

struct RelationListQuery {
  std::optional<std::string> search;
  std::optional<std::uint32_t> page;
  std::optional<std::uint32_t> per_page;
  std::optional<std::string> company_id;
  std::optional<std::string> sort_by;
  std::optional<std::string> sort_dir;
};
constexpr auto describe(decode::Tag<RelationListQuery>) {
  using R = RelationListQuery;
  return decode::record<R>("RelationListQuery", decode::optional("search", &R::search),
                           decode::optional("page", &R::page), decode::optional("per_page", &R::per_page),
                           decode::optional("company_id", &R::company_id), decode::optional("sort_by", &R::sort_by),
                           decode::optional("sort_dir", &R::sort_dir));
}

struct KvkLookupQuery {
  std::optional<std::string> nr;
};
constexpr auto describe(decode::Tag<KvkLookupQuery>) {
  using R = KvkLookupQuery;
  return decode::record<R>("KvkLookupQuery", decode::optional("nr", &R::nr));
}

}  // namespace ledger
