#include <fmt/format.h>

#include <algorithm>
#include <array>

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

// Windows-1252 0x80..0x9F; the other bytes are the Latin-1 code points. The five unassigned
// bytes stay as C1 controls.
constexpr char32_t kCp1252High[32] = {0x20AC, 0x81,   0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                      0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x8D,   0x017D, 0x8F,
                                      0x90,   0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                      0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x9D,   0x017E, 0x0178};

// One record of the file: its fields and the number of the line it starts on. A quoted field
// may run over line ends; a quote inside an unquoted field is kept as written (real exports
// hold a line whose first field lacks its opening quote).
struct Record {
  std::vector<std::string> fields;
  std::size_t line_number = 0;
  bool blank = true;
};

// Each byte of Windows-1252 text appended as UTF-8.
void append_windows_1252(std::string& out, std::string_view bytes) {
  for (char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80) {
      out += c;
    } else if (byte < 0xA0) {
      core::append_utf8(out, kCp1252High[byte - 0x80]);
    } else {
      core::append_utf8(out, byte);
    }
  }
}

// Reads text that is UTF-8, or, with `windows_1252`, Windows-1252 bytes, each field turned into
// UTF-8 once it is cut. The bytes that cut fields and records (quotes, line ends, a profile's
// delimiter) are ASCII in both and no byte of another character is, and trimming takes ASCII
// white space only, so this reads what utf8_or_windows_1252 of the whole text would give.
class RecordReader {
 public:
  RecordReader(std::string_view text, char delimiter, bool windows_1252 = false)
      : text_(text), delimiter_(delimiter), windows_1252_(windows_1252) {}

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
    return true;
  }

 private:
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
      append_windows_1252(record.fields.emplace_back(), value);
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
  } else if (const std::string* side = field_at(record, profile.credit_debit_column)) {
    const bool debit = *side == "D" || *side == "Af" || *side == "af" || *side == "Debet" || *side == "debet";
    entry.credit_debit = debit ? CreditDebit::Debit : CreditDebit::Credit;
  }
  entry.amount = amount->abs();
  const std::string* description = field_at(record, profile.description_column);
  if (description == nullptr) {
    return core::fail(import_error(fmt::format("Line {}: column {} not found", line, profile.description_column)));
  }
  entry.description = text_of(*description, profile);
  entry.counterparty_name = optional_field(record, profile.counterparty_name_column, profile);
  entry.counterparty_iban = optional_field(record, profile.counterparty_iban_column, profile);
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

}  // namespace

bool is_volksbank_profile(std::string_view id) { return id == "sns" || id == "asn" || id == "regiobank"; }

bool is_abn_amro_profile(std::string_view id) { return id == "abn"; }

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
  append_windows_1252(out, bytes);
  return out;
}

Result<void> read_bank_csv(std::string_view text, const CsvProfile& profile, std::string_view account_iban,
                           StatementSink& sink) {
  BankStatement statement;
  statement.account_iban = std::string(account_iban);
  const bool windows_1252 = !core::is_valid_utf8(text);
  const char delimiter = delimiter_of(text, profile);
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
        break;
      }
    }
  }
  RecordReader reader(text, delimiter, windows_1252);
  Record record;
  while (TRY(reader.next(record))) {
    if (record.line_number <= header_line) continue;
    if (record.blank) continue;  // an empty line, or one of empty fields only
    BankEntry entry = TRY(read_record(record, profile));
    statement.cover(entry.date);
    TRY(sink.entry(std::move(entry)));
  }
  return sink.statement(std::move(statement));
}

Result<BankStatementFile> parse_bank_csv(std::string_view text, const CsvProfile& profile, std::string_view account_iban) {
  StatementCollector collector;
  TRY(read_bank_csv(text, profile, account_iban, collector));
  return collector.take(SourceFormat::Csv);
}

}  // namespace bank
