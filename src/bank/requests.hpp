// The query and body records of the bank routes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "decode/record.hpp"

namespace bank {

// All three keys are optional, so a request without a query string still decodes; what a missing
// key means is left to the handler.
struct BankParseQuery {
  std::optional<std::string> company_id;
  std::optional<std::string> format;
  std::optional<std::string> account_iban;
};
// Binds each wire name to its member; a member added to the struct but not listed here is not
// read. The tag only carries the type that selects the overload. An unqualified call finds it in
// this namespace through argument-dependent lookup, since the namespace of a template argument is
// searched too, so it belongs beside its struct.
constexpr auto describe(decode::Tag<BankParseQuery>) {
  using R = BankParseQuery;
  return decode::record<R>("BankParseQuery", decode::optional("company_id", &R::company_id),
                           decode::optional("format", &R::format), decode::optional("account_iban", &R::account_iban));
}

// The two amounts stay text, as in the other records here, so that decoding does not push a
// decimal such as "0.10" through a binary floating-point type. Whether the text is a number, or
// `kind` a known word, is not decided at this stage.
struct OpenItemsQuery {
  std::optional<std::string> company_id;
  std::optional<std::string> kind;
  std::optional<std::string> relation_id;
  std::optional<std::string> min_open;
  std::optional<std::string> amount;
};
constexpr auto describe(decode::Tag<OpenItemsQuery>) {
  using R = OpenItemsQuery;
  return decode::record<R>("OpenItemsQuery", decode::optional("company_id", &R::company_id),
                           decode::optional("kind", &R::kind), decode::optional("relation_id", &R::relation_id),
                           decode::optional("min_open", &R::min_open), decode::optional("amount", &R::amount));
}

// The ids have the same 64-bit type as `staging_id` of BookEntry, and the list itself must be
// sent, while the company may be left out.
struct DismissBody {
  std::optional<std::string> company_id;
  std::vector<std::int64_t> ids;
};
constexpr auto describe(decode::Tag<DismissBody>) {
  using R = DismissBody;
  return decode::record<R>("DismissBody", decode::optional("company_id", &R::company_id),
                           decode::required("ids", &R::ids));
}

// One element of BookEntry's `splits`. Both keys are required, so a split cannot be sent with a
// reference alone and its amount left to be worked out.
struct BookEntrySplit {
  std::string invoice_ref;
  std::string amount;
};
constexpr auto describe(decode::Tag<BookEntrySplit>) {
  using R = BookEntrySplit;
  return decode::record<R>("BookEntrySplit", decode::required("invoice_ref", &R::invoice_ref),
                           decode::required("amount", &R::amount));
}

// Five texts must be sent; the rest may be absent. The date, amount and side have a second role:
// without `staging_id` they help find the staged line, so a client that changes one of them should
// send the id too.
struct BookEntry {
  std::string date;
  std::string amount;
  std::string credit_debit;
  std::string description;
  std::string counter_account_id;
  std::optional<std::string> relation_id;
  std::optional<std::string> invoice_ref;
  // Absent and empty differ in this type: no key gives no vector at all, `[]` gives a vector of
  // size 0. Code that reads it has to handle both.
  std::optional<std::vector<BookEntrySplit>> splits;
  // The statement's currency; absent: the currency its staged line was read in, else the base.
  std::optional<std::string> currency;
  // The `id` of the staged line this entry books (the upload's reply and the staging list give
  // it); absent: the line is found by the entry's date, amount, side and the text it was read with.
  std::optional<std::int64_t> staging_id;
};
// The elements of `splits` are described by BookEntrySplit's own overload above. `currency` and
// `staging_id` are marked defaulted, so when absent they keep their initial value, which is no
// value.
constexpr auto describe(decode::Tag<BookEntry>) {
  using R = BookEntry;
  return decode::record<R>("BookEntry", decode::required("date", &R::date), decode::required("amount", &R::amount),
                           decode::required("credit_debit", &R::credit_debit),
                           decode::required("description", &R::description),
                           decode::required("counter_account_id", &R::counter_account_id),
                           decode::optional("relation_id", &R::relation_id),
                           decode::optional("invoice_ref", &R::invoice_ref), decode::optional("splits", &R::splits),
                           decode::defaulted("currency", &R::currency),
                           decode::defaulted("staging_id", &R::staging_id));
}

// The journal, bank account and fiscal year are given once and hold for the whole batch; an entry
// names only its counter account. The 0 of `fiscal_year` is just the member's initial value, as
// the key is required.
struct BookRequest {
  std::optional<std::string> company_id;
  std::string journal_id;
  std::string bank_account_id;
  std::int32_t fiscal_year = 0;
  std::vector<BookEntry> entries;
};
constexpr auto describe(decode::Tag<BookRequest>) {
  using R = BookRequest;
  return decode::record<R>("BookRequest", decode::optional("company_id", &R::company_id),
                           decode::required("journal_id", &R::journal_id),
                           decode::required("bank_account_id", &R::bank_account_id),
                           decode::required("fiscal_year", &R::fiscal_year), decode::required("entries", &R::entries));
}

// The stored part of a CsvProfile as a client sends it. The readings that follow from the
// profile's id (quotes, ABN AMRO descriptions, BIC before IBAN, columns by header) have no key
// here, because set_readings_of_id derives them. A new stored setting needs a member in both
// structs.
struct SaveProfileBody {
  std::string id;
  std::string name;
  std::optional<std::string> description;
  // Text here, but a single char in CsvProfile, so its length matters when the one is turned into
  // the other: ";" fits, an empty or longer text does not.
  std::string delimiter;
  bool has_header = true;
  // Columns count from 0, as CsvProfile's defaults show: date 0, amount 1, description 2. They are
  // 32-bit here and widen to its 64-bit members without loss.
  std::int32_t date_column = 0;
  std::string date_format;
  std::int32_t amount_column = 0;
  std::int32_t description_column = 0;
  std::optional<std::int32_t> counterparty_name_column;
  std::optional<std::int32_t> counterparty_iban_column;
  std::optional<std::int32_t> reference_column;
  bool amount_is_signed = true;
  std::optional<std::int32_t> credit_debit_column;
  // The header counts among the skipped lines: a file with two preamble lines and then its header
  // needs 3, while 0 with `has_header` leaves the header to be searched for.
  std::int32_t skip_lines = 0;
  std::optional<std::int32_t> account_column;
  std::optional<std::int32_t> balance_column;
  // Has a meaning only when `balance_column` is set.
  bool balance_after_entry = true;
};
// The last four keys are defaulted, so a body without them still decodes, with the values
// CsvProfile itself starts from: nothing skipped, no account or balance column, balance after the
// entry. `has_header` and `amount_is_signed` must be sent although their members have initial
// values.
constexpr auto describe(decode::Tag<SaveProfileBody>) {
  using R = SaveProfileBody;
  return decode::record<R>(
      "SaveProfileBody", decode::required("id", &R::id), decode::required("name", &R::name),
      decode::optional("description", &R::description), decode::required("delimiter", &R::delimiter),
      decode::required("has_header", &R::has_header), decode::required("date_column", &R::date_column),
      decode::required("date_format", &R::date_format), decode::required("amount_column", &R::amount_column),
      decode::required("description_column", &R::description_column),
      decode::optional("counterparty_name_column", &R::counterparty_name_column),
      decode::optional("counterparty_iban_column", &R::counterparty_iban_column),
      decode::optional("reference_column", &R::reference_column),
      decode::required("amount_is_signed", &R::amount_is_signed),
      decode::optional("credit_debit_column", &R::credit_debit_column),
      decode::defaulted("skip_lines", &R::skip_lines), decode::defaulted("account_column", &R::account_column),
      decode::defaulted("balance_column", &R::balance_column),
      decode::defaulted("balance_after_entry", &R::balance_after_entry));
}

// A missing `id` passes decoding, so the answer to it is the handler's to give.
struct ProfileDeleteQuery {
  std::optional<std::string> id;
  std::optional<std::string> company_id;
};
constexpr auto describe(decode::Tag<ProfileDeleteQuery>) {
  using R = ProfileDeleteQuery;
  return decode::record<R>("ProfileDeleteQuery", decode::optional("id", &R::id),
                           decode::optional("company_id", &R::company_id));
}

// Serves both the create and the replace of a rule. A replace writes each of these values, so a
// key left out of a PUT resets that setting to its default or to null instead of keeping what was
// stored.
struct RulePayload {
  std::optional<std::string> company_id;
  std::string name;
  bool enabled = true;
  // The lower number comes first in the list: a rule of 10 stands before one of the default 100.
  std::int64_t priority = 100;
  std::optional<std::string> counterparty_iban_pattern;
  std::optional<std::string> counterparty_name_pattern;
  std::optional<std::string> description_pattern;
  std::optional<std::string> amount_min;
  std::optional<std::string> amount_max;
  // "any" does not count as a condition; validate_rule_payload accepts "debit" and "credit"
  // besides it.
  std::string direction = "any";
  std::string target_account_id;
  std::optional<std::string> target_relation_id;
  std::optional<std::string> target_vat_code;
  std::string confidence_override = "0.95";
  // With "regex" the three patterns must compile before the rule is stored; the only other
  // accepted mode is "like".
  std::string match_mode = "like";
  std::optional<std::string> note;
};
// A body with just `name`, `target_account_id` and one pattern is enough: the rule is then
// enabled, with priority 100, direction "any", confidence "0.95" and mode "like". A changed
// initial value in the struct changes what such a body means.
constexpr auto describe(decode::Tag<RulePayload>) {
  using R = RulePayload;
  return decode::record<R>(
      "RulePayload", decode::optional("company_id", &R::company_id), decode::required("name", &R::name),
      decode::defaulted("enabled", &R::enabled), decode::defaulted("priority", &R::priority),
      decode::optional("counterparty_iban_pattern", &R::counterparty_iban_pattern),
      decode::optional("counterparty_name_pattern", &R::counterparty_name_pattern),
      decode::optional("description_pattern", &R::description_pattern),
      decode::optional("amount_min", &R::amount_min), decode::optional("amount_max", &R::amount_max),
      decode::defaulted("direction", &R::direction), decode::required("target_account_id", &R::target_account_id),
      decode::optional("target_relation_id", &R::target_relation_id),
      decode::optional("target_vat_code", &R::target_vat_code),
      decode::defaulted("confidence_override", &R::confidence_override),
      decode::defaulted("match_mode", &R::match_mode), decode::optional("note", &R::note));
}

}  // namespace bank
