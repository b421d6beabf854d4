// Request records shaped like the real bodies, declared the way feature folders declare theirs.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/date.hpp"
#include "core/decimal.hpp"
#include "core/json.hpp"
#include "decode/record.hpp"

namespace decode_test {

// Pairs plain structs with `describe` overloads that bind each JSON key to a member and say
// whether it is required, optional or defaulted. The decoder works from these descriptions, and
// nested types such as transaction lines bring their own. For defaulted fields the member
// initializers matter, as they supply the value when the key is absent. The order in a description
// matters too, because written JSON follows it. Tests compare texts and defaults produced from
// these records, so a change here can break tests in other files.
struct LoginRequest {
  std::string username;
  std::string password;
};
constexpr auto describe(decode::Tag<LoginRequest>) {
  using R = LoginRequest;
  return decode::record<R>("LoginRequest", decode::required("username", &R::username),
                           decode::required("password", &R::password));
}

// Texts with a bound in bytes, as user names and passwords have.
struct BoundedTexts {
  std::string name;
  std::optional<std::string> note;
};
// The bounds differ, so the same text can pass in one field and fail in the other: two characters
// of two bytes each make 4 bytes, which fit `name` but not `note`.
constexpr auto describe(decode::Tag<BoundedTexts>) {
  using R = BoundedTexts;
  return decode::record<R>("BoundedTexts", decode::required("name", &R::name).at_most_bytes(4),
                           decode::optional("note", &R::note).at_most_bytes(3));
}

enum class DebitCredit { Debit, Credit };
constexpr auto describe(decode::Tag<DebitCredit>) {
  // The texts are matched separately from the enumerators, so renaming an enumerator leaves the
  // accepted JSON alone, while editing a text changes it.
  return decode::enumeration<DebitCredit>({{"Debit", DebitCredit::Debit}, {"Credit", DebitCredit::Credit}});
}

enum class JournalType { Opening, Purchase, Sales, Bank, Cash, Memorial };
constexpr auto describe(decode::Tag<JournalType>) {
  using E = JournalType;
  // The order of this list is also the order in which a refusal names the accepted texts, so
  // moving an entry changes messages.
  return decode::enumeration<E>({{"Opening", E::Opening},
                                 {"Purchase", E::Purchase},
                                 {"Sales", E::Sales},
                                 {"Bank", E::Bank},
                                 {"Cash", E::Cash},
                                 {"Memorial", E::Memorial}});
}

// The initial values only keep a default-constructed line well defined. They do not stand in for
// missing input, because the fields carrying them are declared required.
struct TransactionLine {
  std::int64_t line_nr = 0;
  std::string account_id;
  std::optional<std::string> doc_ref;
  core::Date effective_date;
  std::string description;
  core::Decimal amount;
  DebitCredit debit_credit = DebitCredit::Debit;
  std::optional<std::string> relation_id;
  std::optional<std::string> invoice_ref;
  std::optional<core::Decimal> base_amount;
};
constexpr auto describe(decode::Tag<TransactionLine>) {
  using R = TransactionLine;
  // Four members are `std::optional`, but `base_amount` alone is declared as defaulted with
  // `omitted_when_absent`. The member type does not show this difference, so keep it in mind when
  // adding an optional field by copying a neighbour.
  return decode::record<R>(
      "TransactionLine", decode::required("line_nr", &R::line_nr), decode::required("account_id", &R::account_id),
      decode::optional("doc_ref", &R::doc_ref), decode::required("effective_date", &R::effective_date),
      decode::required("description", &R::description), decode::required("amount", &R::amount),
      decode::required("debit_credit", &R::debit_credit), decode::optional("relation_id", &R::relation_id),
      decode::optional("invoice_ref", &R::invoice_ref),
      decode::defaulted("base_amount", &R::base_amount).omitted_when_absent());
}

struct Transaction {
  std::string company_id;
  std::int64_t id = 0;
  std::string journal_id;
  std::string description;
  // An unsigned byte admits 0 to 255, and the description adds no narrower range, so decoding
  // alone does not limit this to the periods of a year.
  std::uint8_t period_number = 0;
  std::int32_t fiscal_year = 0;
  core::Date date;
  // Each element is read through the description of `TransactionLine`, so a required key missing
  // from one line refuses the transaction as a whole.
  std::vector<TransactionLine> lines;
  std::optional<std::string> currency;
  std::optional<core::Decimal> exchange_rate;
  std::optional<std::int64_t> reverses_id;
};
constexpr auto describe(decode::Tag<Transaction>) {
  using R = Transaction;
  // The first eight keys must be present. The last three may be absent, and all of them carry
  // `omitted_when_absent`.
  return decode::record<R>(
      "Transaction", decode::required("company_id", &R::company_id), decode::required("id", &R::id),
      decode::required("journal_id", &R::journal_id), decode::required("description", &R::description),
      decode::required("period_number", &R::period_number), decode::required("fiscal_year", &R::fiscal_year),
      decode::required("date", &R::date), decode::required("lines", &R::lines),
      decode::defaulted("currency", &R::currency).omitted_when_absent(),
      decode::defaulted("exchange_rate", &R::exchange_rate).omitted_when_absent(),
      decode::defaulted("reverses_id", &R::reverses_id).omitted_when_absent());
}

struct Journal {
  std::string company_id;
  std::string id;
  std::string description;
  // The initial value is the last enumerator, not the zero one, `Opening`. It does not excuse a
  // missing key, as `journal_type` is required.
  JournalType journal_type = JournalType::Memorial;
};
constexpr auto describe(decode::Tag<Journal>) {
  using R = Journal;
  return decode::record<R>("Journal", decode::required("company_id", &R::company_id),
                           decode::required("id", &R::id), decode::required("description", &R::description),
                           decode::required("journal_type", &R::journal_type));
}

struct CopyFromBody {
  std::optional<std::string> company_id;
  std::int32_t source_year = 0;
  std::int32_t target_year = 0;
  bool overwrite = false;
  // Held as text and not as a number, so decoding does not judge whether it is numeric; that is
  // left to whoever uses the value.
  std::optional<std::string> multiplier;
};
constexpr auto describe(decode::Tag<CopyFromBody>) {
  using R = CopyFromBody;
  // Leaving out `overwrite` means false, so a body has to ask for overwriting explicitly, whereas
  // both years must be given.
  return decode::record<R>("CopyFromBody", decode::optional("company_id", &R::company_id),
                           decode::required("source_year", &R::source_year),
                           decode::required("target_year", &R::target_year),
                           decode::defaulted("overwrite", &R::overwrite),
                           decode::optional("multiplier", &R::multiplier));
}

struct FilterBody {
  std::optional<std::string> company_id;
  std::string pattern;
  // The default is true, unlike a value-initialized bool. A body with only `pattern` therefore
  // gives an enabled filter, and a decoder that ignored the initializer would show up as false.
  bool enabled = true;
};
constexpr auto describe(decode::Tag<FilterBody>) {
  using R = FilterBody;
  return decode::record<R>("FilterBody", decode::optional("company_id", &R::company_id),
                           decode::required("pattern", &R::pattern), decode::defaulted("enabled", &R::enabled));
}

// The only key is optional, so an empty object `{}` is enough.
struct TestEmailBody {
  std::optional<std::string> to;
};
constexpr auto describe(decode::Tag<TestEmailBody>) {
  using R = TestEmailBody;
  return decode::record<R>("TestEmailBody", decode::optional("to", &R::to));
}

struct TotpSetupBody {};
// With no fields there is nothing that can be missing; this is the smallest description a record
// can have.
constexpr auto describe(decode::Tag<TotpSetupBody>) { return decode::record<TotpSetupBody>("TotpSetupBody"); }

// Every field is defaulted, so these initializers are what an absent key yields. The tagged choice
// test compares the written text with 20.0, 100.0 and 5, so changing a number here means changing
// that text too.
struct InsightConfig {
  bool enabled = false;
  double percent_threshold = 20.0;
  double amount_threshold = 100.0;
  std::uint32_t top_n = 5;
};
constexpr auto describe(decode::Tag<InsightConfig>) {
  using R = InsightConfig;
  return decode::record<R>("InsightConfig", decode::defaulted("enabled", &R::enabled),
                           decode::defaulted("percent_threshold", &R::percent_threshold),
                           decode::defaulted("amount_threshold", &R::amount_threshold),
                           decode::defaulted("top_n", &R::top_n));
}

// The ends are plain texts, not `core::Date`, so neither their format nor their order is checked
// by this description.
struct DateRange {
  std::string from;
  std::string to;
};
constexpr auto describe(decode::Tag<DateRange>) {
  using R = DateRange;
  return decode::record<R>("DateRange", decode::required("from", &R::from), decode::required("to", &R::to));
}

struct ReportFilter {
  std::optional<std::pair<std::string, std::string>> account_range;
  // Optional around the list keeps two cases apart: no list given, and a list given with no
  // entries.
  std::optional<std::vector<std::string>> account_ids;
  std::optional<DateRange> date_range;
  // Without an optional, an absent key and an empty object both end as an empty map and cannot be
  // told apart afterwards.
  std::map<std::string, std::int64_t> weights;
};
constexpr auto describe(decode::Tag<ReportFilter>) {
  using R = ReportFilter;
  return decode::record<R>("ReportFilter", decode::optional("account_range", &R::account_range),
                           decode::optional("account_ids", &R::account_ids),
                           decode::optional("date_range", &R::date_range), decode::defaulted("weights", &R::weights));
}

// Optional members let the reader of an update tell "not mentioned" from a given value: `enabled`
// can be absent, true or false, which a plain bool could not express.
struct IntegrationUpdate {
  std::optional<std::string> name;
  // Kept as raw JSON, so the description puts no shape on what is inside.
  std::optional<core::Json> credentials;
  std::optional<bool> enabled;
};
constexpr auto describe(decode::Tag<IntegrationUpdate>) {
  using R = IntegrationUpdate;
  return decode::record<R>("IntegrationUpdate", decode::optional("name", &R::name),
                           decode::optional("credentials", &R::credentials), decode::optional("enabled", &R::enabled));
}

// One field of every integer width and a float, for the range texts.
struct Numbers {
  // Every member is optional so that a body can name a single field and test one range alone, such
  // as 128 for `i8`, one past its maximum of 127.
  std::optional<std::int8_t> i8;
  std::optional<std::int16_t> i16;
  std::optional<std::int32_t> i32;
  std::optional<std::int64_t> i64;
  std::optional<std::uint8_t> u8;
  std::optional<std::uint16_t> u16;
  std::optional<std::uint32_t> u32;
  std::optional<std::uint64_t> u64;
  std::optional<double> f64;
};
constexpr auto describe(decode::Tag<Numbers>) {
  using R = Numbers;
  return decode::record<R>("Numbers", decode::optional("i8", &R::i8), decode::optional("i16", &R::i16),
                           decode::optional("i32", &R::i32), decode::optional("i64", &R::i64),
                           decode::optional("u8", &R::u8), decode::optional("u16", &R::u16),
                           decode::optional("u32", &R::u32), decode::optional("u64", &R::u64),
                           decode::optional("f64", &R::f64));
}

}  // namespace decode_test
