#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <span>
#include <unordered_map>

#include "bank/mt940_details.hpp"
#include "bank/readers.hpp"
#include "core/text.hpp"

namespace bank {

namespace {

using core::DomainError;
using core::Result;

DomainError import_error(std::string text) { return DomainError::import_error(std::move(text)); }

// Banks write rows of tens of columns and fields of a few hundred bytes at most. A field or a row
// past these bounds refuses the file, so that what one row costs the reader stays small and
// fixed whatever the file holds (a row of millions of empty fields, a quote never closed).
constexpr std::size_t kFieldBytesMax = 4096;
constexpr std::size_t kRowFieldsMax = 500;

// One record of the file: its fields and the number of the line it starts on. A quoted field
// may run over line ends; a quote inside an unquoted field is kept as written (real exports
// hold a line whose first field lacks its opening quote).
struct Record {
  std::vector<std::string> fields;
  std::size_t line_number = 0;
  bool blank = true;
};

// Reads text that is UTF-8, or, with `windows_1252`, Windows-1252 bytes, each field turned into
// UTF-8 once it is cut. The bytes that cut fields and records (quotes, line ends, a profile's
// delimiter) are ASCII in both and no byte of another character is, and trimming takes ASCII
// white space only, so this reads what utf8_or_windows_1252 of the whole text would give.
class RecordReader {
 public:
  RecordReader(std::string_view text, char delimiter, bool windows_1252 = false)
      : text_(text), delimiter_(delimiter), windows_1252_(windows_1252) {}

  // Where the next record starts, and its line; seek() reads from such a place again.
  std::size_t position() const { return position_; }
  std::size_t line() const { return line_; }
  void seek(std::size_t position, std::size_t line) {
    position_ = position;
    line_ = line;
    was_quoted_ = false;
  }

  // The next record, or false at the end of the text; a field or a row past its bound is refused
  // with the line the record starts on.
  Result<bool> next(Record& record) {
    if (position_ >= text_.size()) return false;
    record.fields.clear();
    record.blank = true;
    record.line_number = line_;
    std::string field;
    bool quoted = false;  // inside a quoted section
    while (position_ < text_.size()) {
      const char c = text_[position_++];
      if (quoted) {
        if (c == '"') {
          if (position_ < text_.size() && text_[position_] == '"') {
            field += '"';
            ++position_;
          } else {
            quoted = false;
          }
        } else {
          if (c == '\n') ++line_;
          field += c;
        }
        TRY(check_length(record, field));
        continue;
      }
      if (c == '\n') {
        ++line_;
        break;
      }
      if (c == delimiter_) {
        TRY(finish(record, field));
        continue;
      }
      if (c == '"' && !was_quoted_ && core::trim(field).empty()) {
        // An opening quote (after optional blanks): the field's text is what the quotes hold.
        field.clear();
        quoted = true;
        was_quoted_ = true;
        continue;
      }
      if (!(c == '\r' && (position_ >= text_.size() || text_[position_] == '\n'))) field += c;
      TRY(check_length(record, field));
    }
    TRY(finish(record, field));
    if (unwrap_) unwrap(record);
    return true;
  }

 private:
  // A row written as one quoted field that holds the delimiter is read as the row it wraps (one
  // bunq export writes every row so, its inner quotes doubled). The field is at most
  // kFieldBytesMax long and read once more, without unwrapping further; a field that wraps more
  // than one row stays as written.
  void unwrap(Record& record) const {
    if (record.fields.size() != 1 || record.fields[0].find(delimiter_) == std::string::npos) return;
    RecordReader inner(record.fields[0], delimiter_);
    inner.unwrap_ = false;
    Record row;
    const auto read = inner.next(row);
    if (!read || !*read || inner.position_ < record.fields[0].size()) return;
    record.fields = std::move(row.fields);
    record.blank = row.blank;
  }

  static Result<void> check_length(const Record& record, const std::string& field) {
    if (field.size() <= kFieldBytesMax) return {};
    return core::fail(
        import_error(fmt::format("Line {}: a field longer than {} bytes", record.line_number, kFieldBytesMax)));
  }

  Result<void> finish(Record& record, std::string& field) {
    if (record.fields.size() == kRowFieldsMax) {
      return core::fail(
          import_error(fmt::format("Line {}: more than {} fields in a row", record.line_number, kRowFieldsMax)));
    }
    // Blanks around a field are no part of its text; nor are stray quotes at the ends of an
    // unquoted one (a line whose first field lacks its opening quote).
    std::string_view value = core::trim(field);
    if (!was_quoted_) {
      while (!value.empty() && value.front() == '"') value.remove_prefix(1);
      while (!value.empty() && value.back() == '"') value.remove_suffix(1);
    }
    was_quoted_ = false;
    if (!value.empty()) record.blank = false;
    if (windows_1252_) {
      core::append_windows_1252(record.fields.emplace_back(), value);
    } else {
      record.fields.emplace_back(value);
    }
    field.clear();
    return {};
  }

  std::string_view text_;
  char delimiter_;
  bool windows_1252_;
  std::size_t position_ = 0;
  std::size_t line_ = 1;
  bool was_quoted_ = false;  // the field being read began with a quote
  bool unwrap_ = true;
};

const std::string* field_at(const Record& record, std::optional<std::int64_t> column) {
  if (!column || *column < 0 || static_cast<std::uint64_t>(*column) >= record.fields.size()) return nullptr;
  return &record.fields[static_cast<std::size_t>(*column)];
}

// A text field as the profile reads it: de Volksbank's single quotes around it taken off.
std::string text_of(std::string_view field, const CsvProfile& profile) {
  if (profile.single_quoted_texts && field.size() >= 2 && field.front() == '\'' && field.back() == '\'') {
    field = field.substr(1, field.size() - 2);
  }
  return std::string(field);
}

std::optional<std::string> optional_field(const Record& record, std::optional<std::int64_t> column,
                                          const CsvProfile& profile) {
  const std::string* value = field_at(record, column);
  if (value == nullptr) return std::nullopt;
  std::string text = text_of(*value, profile);
  if (text.empty()) return std::nullopt;
  return text;
}

// The amount as a decimal text: a decimal comma becomes a point, and where a comma is the
// decimal mark, points between groups of three digits before it are thousands separators
// ("2.000.132,35"). Any other point stays, so that the amount is refused.
std::string amount_text(std::string_view field) {
  std::string text(field);
  const std::size_t comma = text.find(',');
  if (comma != std::string::npos && text.find(',', comma + 1) == std::string::npos) {
    std::string_view whole = std::string_view(text).substr(0, comma);
    if (!whole.empty() && (whole.front() == '-' || whole.front() == '+')) whole.remove_prefix(1);
    auto digits = [](std::string_view part) {
      return std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    const std::size_t first_point = whole.find('.');
    bool grouped = first_point != std::string_view::npos && first_point >= 1 && first_point <= 3 &&
                   digits(whole.substr(0, first_point));
    for (std::size_t at = first_point; grouped && at < whole.size(); at += 4) {
      grouped = whole[at] == '.' && at + 4 <= whole.size() && digits(whole.substr(at + 1, 3));
    }
    if (grouped) std::erase(text, '.');
  }
  std::replace(text.begin(), text.end(), ',', '.');
  return text;
}

std::size_t columns_needed(const CsvProfile& p) {
  return static_cast<std::size_t>(std::max({p.date_column, p.amount_column, p.description_column, std::int64_t{0}})) + 1;
}

std::size_t non_empty_fields(const Record& record) {
  return static_cast<std::size_t>(
      std::count_if(record.fields.begin(), record.fields.end(), [](const std::string& f) { return !f.empty(); }));
}

// The delimiter of a file with a header that the profile looks for: the profile's, unless its
// header row is not cut by it and is cut by another common one (ING exports both ";" and ","
// files).
char delimiter_of(std::string_view text, const CsvProfile& profile) {
  if (!profile.has_header || profile.skip_lines > 0) return profile.delimiter;
  std::size_t needed = columns_needed(profile);
  for (char candidate : {profile.delimiter, ';', ',', '\t'}) {
    RecordReader reader(text, candidate);
    Record record;
    for (int i = 0; i < 5; ++i) {
      // A row that this delimiter cuts past the bounds does not tell; the read refuses it.
      auto more = reader.next(record);
      if (!more || !*more) break;
      if (record.fields.size() >= needed && non_empty_fields(record) >= 2) return candidate;
    }
  }
  return profile.delimiter;
}

// ---- ABN AMRO's descriptions ----------------------------------------------------------------

// ABN AMRO's export holds the text of the entry's MT940 :86: field as its description: in columns
// of 32 characters padded with spaces, its labels in mixed case ("Naam:", "Omschrijving:") where
// the MT940 field writes capitals. The counterparty of a SEPA payment stands there as subfields
// ("/TRTP/SEPA OVERBOEKING/IBAN/.../BIC/.../NAME/.../REMI/...") or labelled ("SEPA Overboeking
// IBAN: ... BIC: ... Naam: ... Omschrijving: ..."), and is read as the MT940 reader reads it. A
// text that names no counterparty (a card payment, the bank's own costs) gives nothing.
constexpr std::array<std::string_view, 4> kAbnAmroLabels = {"IBAN:", "BIC:", "NAAM:", "OMSCHRIJVING:"};

bool starts_with_ignoring_case(std::string_view text, std::string_view upper) {
  if (text.size() < upper.size()) return false;
  for (std::size_t i = 0; i < upper.size(); ++i) {
    const char c = text[i] >= 'a' && text[i] <= 'z' ? static_cast<char>(text[i] - 'a' + 'A') : text[i];
    if (c != upper[i]) return false;
  }
  return true;
}

// The columns' padding gone: each run of spaces as one.
std::string without_padding(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (c == ' ' && !out.empty() && out.back() == ' ') continue;
    out += c;
  }
  return out;
}

std::optional<mt940::Details> abn_amro_details(std::string_view text) {
  std::optional<mt940::Details> details;
  if (mt940::subfield(text, "IBAN") || mt940::subfield(text, "NAME")) {
    details = mt940::read_details(text);
    if (details && !details->bic) details->bic = mt940::subfield(text, "BIC");
  } else {
    // The labels in the capitals of the MT940 field, where the MT940 reader takes a label: at
    // the start of the text or after a space or a "/".
    std::string labelled(text);
    bool names_counterparty = false;
    for (std::size_t at = 0; at < labelled.size(); ++at) {
      if (at > 0 && labelled[at - 1] != ' ' && labelled[at - 1] != '/') continue;
      for (const std::string_view label : kAbnAmroLabels) {
        if (!starts_with_ignoring_case(std::string_view(labelled).substr(at), label)) continue;
        labelled.replace(at, label.size(), label);
        names_counterparty = names_counterparty || label == "IBAN:" || label == "NAAM:";
        at += label.size() - 1;
        break;
      }
    }
    if (!names_counterparty) return std::nullopt;
    details = mt940::read_details(labelled);
    if (details && details->description) details->description = without_padding(*details->description);
  }
  if (!details || (!details->name && !details->iban)) return std::nullopt;
  return details;
}

// ---- the side of an entry --------------------------------------------------------------------

// The side column's word (side_of_word); any other text refuses the line rather than being read
// as one side or the other.
Result<CreditDebit> side_of(const Record& record, const CsvProfile& profile) {
  const std::size_t line = record.line_number;
  if (!profile.credit_debit_column) {
    return core::fail(import_error(fmt::format("Line {}: the profile names no debit/credit column", line)));
  }
  const std::string* side = field_at(record, profile.credit_debit_column);
  if (side == nullptr) {
    return core::fail(import_error(fmt::format("Line {}: column {} not found", line, *profile.credit_debit_column)));
  }
  if (const auto read = side_of_word(*side)) return *read;
  return core::fail(import_error(fmt::format("Line {}: invalid debit/credit '{}': expected {}", line, *side, kSideWords)));
}

// ---- Triodos's counterparty field ----------------------------------------------------------

bool all_of_class(std::string_view text, bool letters, bool digits) {
  return std::all_of(text.begin(), text.end(), [&](char c) {
    return (letters && c >= 'A' && c <= 'Z') || (digits && c >= '0' && c <= '9');
  });
}

// A BIC: four letters of the bank, two of the country, two of the place, and an optional branch
// of three.
bool is_bic(std::string_view text) {
  return (text.size() == 8 || text.size() == 11) && all_of_class(text.substr(0, 6), true, false) &&
         all_of_class(text.substr(6), true, true);
}

// An IBAN: a country's two letters, two check digits and an account of up to 30 letters and digits.
bool is_iban(std::string_view text) {
  return text.size() >= 15 && text.size() <= 34 && all_of_class(text.substr(0, 2), true, false) &&
         all_of_class(text.substr(2, 2), false, true) && all_of_class(text.substr(4), true, true);
}

// The BIC and the IBAN of a field that holds both, a space between them ("INGBNL2A
// NL91INGB0001234567"); nothing for any other field, an IBAN alone among them.
std::optional<std::pair<std::string_view, std::string_view>> bic_and_iban(std::string_view field) {
  const std::size_t space = field.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  const std::string_view bic = field.substr(0, space);
  const std::string_view iban = core::trim(field.substr(space + 1));
  if (!is_bic(bic) || !is_iban(iban)) return std::nullopt;
  return std::pair{bic, iban};
}

Result<BankEntry> read_record(const Record& record, const CsvProfile& profile) {
  const std::size_t line = record.line_number;
  const std::string* date_field = field_at(record, profile.date_column);
  if (date_field == nullptr) {
    return core::fail(import_error(fmt::format("Line {}: column {} not found", line, profile.date_column)));
  }
  auto date = core::Date::parse_with_format(*date_field, profile.date_format);
  if (!date) return core::fail(import_error(fmt::format("Line {}: invalid date '{}': {}", line, *date_field, date.error())));
  const std::string* amount_field = field_at(record, profile.amount_column);
  if (amount_field == nullptr) {
    return core::fail(import_error(fmt::format("Line {}: column {} not found", line, profile.amount_column)));
  }
  const std::string amount_field_text = amount_text(*amount_field);
  auto amount = core::Decimal::parse_plain(amount_field_text);
  if (!amount) {
    return core::fail(
        import_error(fmt::format("Line {}: invalid amount '{}': {}", line, amount_field_text, amount.error())));
  }
  BankEntry entry;
  entry.date = *date;
  if (profile.amount_is_signed) {
    entry.credit_debit = amount->is_negative() ? CreditDebit::Debit : CreditDebit::Credit;
  } else {
    entry.credit_debit = TRY(side_of(record, profile));
  }
  entry.amount = amount->abs();
  const std::string* description = field_at(record, profile.description_column);
  if (description == nullptr) {
    return core::fail(import_error(fmt::format("Line {}: column {} not found", line, profile.description_column)));
  }
  entry.description = text_of(*description, profile);
  entry.counterparty_name = optional_field(record, profile.counterparty_name_column, profile);
  entry.counterparty_iban = optional_field(record, profile.counterparty_iban_column, profile);
  if (profile.bic_before_iban && entry.counterparty_iban) {
    if (auto parts = bic_and_iban(*entry.counterparty_iban)) {
      entry.counterparty_bic = std::string(parts->first);
      entry.counterparty_iban = std::string(parts->second);
    }
  }
  entry.reference = optional_field(record, profile.reference_column, profile);
  if (profile.abn_amro_descriptions) {
    if (auto details = abn_amro_details(entry.description)) {
      if (!entry.counterparty_name) entry.counterparty_name = std::move(details->name);
      if (!entry.counterparty_iban) entry.counterparty_iban = std::move(details->iban);
      entry.counterparty_bic = std::move(details->bic);
      if (details->description) entry.description = std::move(*details->description);
    }
  }
  // The duplicate key stays the one of the field as it was read before its text was read further
  // (de Volksbank's quotes, ABN AMRO's counterparty), so that a statement staged then is not
  // staged again.
  if (entry.description != *description) entry.dedup_description = *description;
  return entry;
}

// ---- columns by the file's header ---------------------------------------------------------

enum class Column : std::uint8_t { Date, Amount, Description, Name, Iban, Side, Account, Balance };

struct HeaderName {
  Column column;
  std::string_view name;  // lower case
};

// ING's current-account export in Dutch and in English (with and without its balance and Tag
// columns, and as it was in 2009) and its savings export, whose "Omschrijving" is what the
// current account's "Naam / Omschrijving" is.
constexpr std::array<HeaderName, 18> kIngHeader = {{
    {Column::Date, "datum"},
    {Column::Date, "date"},
    {Column::Name, "naam / omschrijving"},
    {Column::Name, "name / description"},
    {Column::Name, "omschrijving"},
    {Column::Account, "rekening"},
    {Column::Account, "account"},
    {Column::Iban, "tegenrekening"},
    {Column::Iban, "counterparty"},
    {Column::Side, "af bij"},
    {Column::Side, "debit/credit"},
    {Column::Amount, "bedrag (eur)"},
    {Column::Amount, "amount (eur)"},
    {Column::Amount, "bedrag"},
    {Column::Description, "mededelingen"},
    {Column::Description, "notifications"},
    {Column::Balance, "saldo na mutatie"},
    {Column::Balance, "resulting balance"},
}};

// bunq's six columns (date, amount, account, counterparty, name, description) and its seven, with
// the interest date after the date, in Dutch and in English.
constexpr std::array<HeaderName, 12> kBunqHeader = {{
    {Column::Date, "datum"},
    {Column::Date, "date"},
    {Column::Amount, "bedrag"},
    {Column::Amount, "amount"},
    {Column::Account, "rekening"},
    {Column::Account, "account"},
    {Column::Iban, "tegenrekening"},
    {Column::Iban, "counterparty"},
    {Column::Name, "naam"},
    {Column::Name, "name"},
    {Column::Description, "omschrijving"},
    {Column::Description, "description"},
}};

constexpr std::size_t kColumns = 8;

// The profile's columns as the header names them, where it names every column the profile must
// read (date, amount, description, and the side of unsigned amounts); else the profile as it is.
void columns_from_header(CsvProfile& profile, const Record& header) {
  std::span<const HeaderName> names;
  if (profile.header_columns == HeaderColumns::Ing) names = kIngHeader;
  if (profile.header_columns == HeaderColumns::Bunq) names = kBunqHeader;
  std::array<std::optional<std::int64_t>, kColumns> found;
  for (std::size_t i = 0; i < header.fields.size(); ++i) {
    std::string_view field = header.fields[i];
    if (i == 0 && field.starts_with("\xEF\xBB\xBF")) field.remove_prefix(3);  // a byte-order mark
    const std::string name = core::to_lower_ascii(core::trim(field));
    for (const HeaderName& known : names) {
      auto& column = found[static_cast<std::size_t>(known.column)];
      if (known.name == name && !column) column = static_cast<std::int64_t>(i);
    }
  }
  const auto at = [&](Column column) { return found[static_cast<std::size_t>(column)]; };
  if (!at(Column::Date) || !at(Column::Amount) || !at(Column::Description)) return;
  if (!profile.amount_is_signed && !at(Column::Side)) return;
  profile.date_column = *at(Column::Date);
  profile.amount_column = *at(Column::Amount);
  profile.description_column = *at(Column::Description);
  profile.counterparty_name_column = at(Column::Name);
  profile.counterparty_iban_column = at(Column::Iban);
  profile.credit_debit_column = at(Column::Side);
  profile.account_column = at(Column::Account);
  profile.balance_column = at(Column::Balance);
}

// The date forms these banks write, tried on the first data line after the profile's own.
constexpr std::array<std::string_view, 4> kBankDateFormats = {"%Y%m%d", "%d-%m-%Y", "%Y-%m-%d", "%d/%m/%Y"};

void date_form_of_first_line(CsvProfile& profile, const Record& record) {
  const std::string* field = field_at(record, profile.date_column);
  if (field == nullptr || core::Date::parse_with_format(*field, profile.date_format)) return;
  for (const std::string_view format : kBankDateFormats) {
    if (core::Date::parse_with_format(*field, format)) {
      profile.date_format = std::string(format);
      return;
    }
  }
}

// ---- the statements of a file ---------------------------------------------------------------

// One statement's running balance. Which way the file runs is known only at its last line, so the
// balances are checked from line to line both ways as they come, and only the first and the last
// line are kept.
class BalanceChain {
 public:
  explicit BalanceChain(bool after_entry) : after_entry_(after_entry) {}

  // A line's balance (none: its field is empty or unreadable) and its movement, signed.
  void add(const std::optional<core::Decimal>& balance, const core::Decimal& movement, const core::Date& date) {
    if (!readable_) return;
    if (!balance) {
      readable_ = false;
      return;
    }
    const Line line{*balance, movement, date};
    if (last_) {
      forward_ = forward_ && follows(*last_, line);
      backward_ = backward_ && follows(line, *last_);
    } else {
      first_ = line;
    }
    last_ = line;
  }

  // The balance before the earliest entry and after the latest, or unknown. The file runs newest
  // first where its last date is before its first; where the two are one day, it runs the way its
  // balances follow. Where they follow both ways to different balances (a payment and its return
  // on one day), the file does not say which is true, and neither is given.
  void close(BankStatement& statement) const {
    statement.balances_known = false;
    if (!readable_ || !first_) return;
    std::optional<Balances> balances;
    if (last_->date < first_->date) {
      if (backward_) balances = balances_of(*last_, *first_);
    } else if (first_->date < last_->date) {
      if (forward_) balances = balances_of(*first_, *last_);
    } else if (forward_ && backward_) {
      const auto oldest_first = balances_of(*first_, *last_);
      const auto newest_first = balances_of(*last_, *first_);
      if (oldest_first && newest_first && oldest_first->opening == newest_first->opening &&
          oldest_first->closing == newest_first->closing) {
        balances = oldest_first;
      }
    } else if (forward_ || backward_) {
      balances = forward_ ? balances_of(*first_, *last_) : balances_of(*last_, *first_);
    }
    if (!balances) return;
    statement.opening_balance = balances->opening;
    statement.closing_balance = balances->closing;
    statement.balances_known = true;
  }

 private:
  struct Balances {
    core::Decimal opening;
    core::Decimal closing;
  };
  struct Line {
    core::Decimal balance;
    core::Decimal movement;
    core::Date date;
  };
  // The balance before the earliest line's entry and after the latest's; none past the decimal's
  // range.
  std::optional<Balances> balances_of(const Line& earliest, const Line& latest) const {
    const auto opening = after_entry_ ? earliest.balance.checked_sub(earliest.movement) : earliest.balance;
    const auto closing = after_entry_ ? latest.balance : latest.balance.checked_add(latest.movement);
    if (!opening || !closing) return std::nullopt;
    return Balances{*opening, *closing};
  }
  // Whether `later` is the line right after `earlier` in time.
  bool follows(const Line& earlier, const Line& later) const {
    const auto expected = after_entry_ ? earlier.balance.checked_add(later.movement)
                                       : earlier.balance.checked_add(earlier.movement);
    return expected && *expected == later.balance;
  }

  bool after_entry_;
  bool readable_ = true;
  bool forward_ = true;   // the balances follow in file order
  bool backward_ = true;  // they follow in the reverse of file order
  std::optional<Line> first_;
  std::optional<Line> last_;
};

// Where a record starts, to read it again.
struct RecordStart {
  std::size_t position = 0;
  std::size_t line = 0;
};

struct StatementBeingRead {
  BankStatement head;
  BalanceChain balances;
  // The lines of a statement after the first: they are read again once the statements before it
  // are handed out, so that each statement's entries come together, in file order.
  std::vector<RecordStart> lines;
};

// Accounts written otherwise (with spaces, in lower case) are one account.
bool same_account(std::string_view a, std::string_view b) {
  const auto next = [](std::string_view& text) -> int {
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    if (text.empty()) return -1;
    const char c = text.front();
    text.remove_prefix(1);
    return c >= 'a' && c <= 'z' ? c - 'a' + 'A' : static_cast<unsigned char>(c);
  };
  while (true) {
    const int x = next(a);
    const int y = next(b);
    if (x != y) return false;
    if (x < 0) return true;
  }
}

// Hands an entry out as its statement's: its date widens the period, its balance continues the
// chain.
Result<void> take_entry(StatementBeingRead& statement, BankEntry&& entry, const Record& record,
                        const CsvProfile& profile, StatementSink& sink) {
  statement.head.cover(entry.date);
  if (profile.balance_column) {
    std::optional<core::Decimal> balance;
    if (const std::string* field = field_at(record, profile.balance_column)) {
      if (auto read = core::Decimal::parse_plain(amount_text(text_of(*field, profile)))) balance = *read;
    }
    statement.balances.add(balance, entry.credit_debit == CreditDebit::Debit ? entry.amount.negated() : entry.amount,
                           entry.date);
  }
  return sink.entry(std::move(entry));
}

// A line that a profile cannot read at the file's first data line: most likely the file is
// another bank's, so the refusal names the profiles. It names, by the file's own numbers, the line
// the profile took as its header (or the lines it skipped) and the line it read as the first data
// line, so that a file whose header the profile took for another line shows why.
DomainError unreadable_first_line(const DomainError& error, const CsvReadNames& names, const CsvProfile& profile,
                                  std::size_t header_line, std::size_t data_line) {
  std::string text = error.text() + ". ";
  text += names.profile_id.empty() ? std::string("This profile") : fmt::format("The profile {}", names.profile_id);
  if (header_line == 0) {
    text += " reads no header";
  } else if (profile.has_header) {
    text += fmt::format(" took line {} as its header", header_line);
  } else {
    text += header_line == 1 ? std::string(" skipped line 1") : fmt::format(" skipped lines 1 to {}", header_line);
  }
  text += fmt::format(" and cannot read this file at its first data line, line {}", data_line);
  if (!names.profile_ids.empty()) {
    text += ": name the profile of its bank in the format parameter, one of ";
    for (std::size_t i = 0; i < names.profile_ids.size(); ++i) text += (i == 0 ? "" : ", ") + names.profile_ids[i];
  }
  return import_error(std::move(text));
}

}  // namespace

void set_readings_of_id(CsvProfile& profile, std::string_view id, bool is_builtin) {
  profile.single_quoted_texts = id == "sns" || id == "asn" || id == "regiobank";
  profile.abn_amro_descriptions = id == "abn";
  profile.bic_before_iban = id == "triodos";
  profile.header_columns = !is_builtin ? HeaderColumns::None
                           : id == "ing" ? HeaderColumns::Ing
                           : id == "bunq" ? HeaderColumns::Bunq
                                          : HeaderColumns::None;
}

CsvProfile default_csv_profile() {
  CsvProfile profile;
  profile.counterparty_name_column = 3;
  profile.counterparty_iban_column = 4;
  return profile;
}

std::string utf8_or_windows_1252(std::string_view bytes) {
  if (core::is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 8);
  core::append_windows_1252(out, bytes);
  return out;
}

Result<void> read_bank_csv(std::string_view text, const CsvProfile& profile, std::string_view account_iban,
                           StatementSink& sink, const CsvReadNames& names) {
  const bool windows_1252 = !core::is_valid_utf8(text);
  const char delimiter = delimiter_of(text, profile);
  CsvProfile layout = profile;
  // The lines up to `header_line` are skipped: the profile's fixed number of them, or, with a
  // header and none fixed, those up to the header row, which a bank's preamble ("KNAB EXPORT;;;")
  // may precede: the first row that names at least two columns and reaches every column the
  // profile reads, or, when no row does, the first line.
  std::size_t header_line = 0;
  if (profile.skip_lines > 0) {
    header_line = static_cast<std::size_t>(profile.skip_lines);
  } else if (profile.has_header) {
    header_line = 1;
    RecordReader scan(text, delimiter, windows_1252);
    Record record;
    const std::size_t needed = columns_needed(profile);
    while (TRY(scan.next(record))) {
      if (!record.blank && record.fields.size() >= needed && non_empty_fields(record) >= 2) {
        header_line = record.line_number;
        if (profile.header_columns != HeaderColumns::None) columns_from_header(layout, record);
        break;
      }
    }
  }

  std::vector<StatementBeingRead> statements;
  std::unordered_map<std::string, std::size_t> by_account;
  const auto statement_of = [&](const Record& record) -> Result<std::size_t> {
    std::string account;
    if (const std::string* field = field_at(record, layout.account_column)) account = text_of(*field, layout);
    if (const auto found = by_account.find(account); found != by_account.end()) return found->second;
    if (!account.empty() && !core::is_blank(account_iban) && !same_account(account, account_iban)) {
      return core::fail(import_error(fmt::format("Line {}: the file's own account {} differs from account_iban {}",
                                                 record.line_number, account, account_iban)));
    }
    StatementBeingRead& added = statements.emplace_back(StatementBeingRead{{}, BalanceChain(layout.balance_after_entry), {}});
    added.head.account_iban = account.empty() ? std::string(account_iban) : account;
    by_account.emplace(std::move(account), statements.size() - 1);
    return statements.size() - 1;
  };

  RecordReader reader(text, delimiter, windows_1252);
  Record record;
  bool first_line = true;
  while (true) {
    const RecordStart start{reader.position(), reader.line()};
    if (!TRY(reader.next(record))) break;
    if (record.line_number <= header_line) continue;
    if (record.blank) continue;  // an empty line, or one of empty fields only
    if (first_line && layout.header_columns != HeaderColumns::None) date_form_of_first_line(layout, record);
    auto entry = read_record(record, layout);
    if (!entry) {
      if (!first_line) return core::fail(entry.error());
      return core::fail(unreadable_first_line(entry.error(), names, profile, header_line, record.line_number));
    }
    first_line = false;
    const std::size_t index = TRY(statement_of(record));
    if (index == 0) {
      TRY(take_entry(statements[0], std::move(*entry), record, layout, sink));
    } else {
      statements[index].lines.push_back(start);
    }
  }
  if (statements.empty()) {
    statements.push_back({{}, BalanceChain(layout.balance_after_entry), {}});
    statements.back().head.account_iban = std::string(account_iban);
  }
  for (std::size_t i = 0; i < statements.size(); ++i) {
    StatementBeingRead& statement = statements[i];
    for (const RecordStart& start : statement.lines) {
      reader.seek(start.position, start.line);
      TRY(reader.next(record));
      TRY(take_entry(statement, TRY(read_record(record, layout)), record, layout, sink));
    }
    statement.lines = {};
    if (layout.balance_column) {
      statement.balances.close(statement.head);
    } else {
      statement.head.balances_known = false;
    }
    TRY(sink.statement(std::move(statement.head)));
  }
  return {};
}

Result<BankStatementFile> parse_bank_csv(std::string_view text, const CsvProfile& profile, std::string_view account_iban,
                                         const CsvReadNames& names) {
  StatementCollector collector;
  TRY(read_bank_csv(text, profile, account_iban, collector, names));
  return collector.take(SourceFormat::Csv);
}

}  // namespace bank
