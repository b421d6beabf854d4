#include <fmt/format.h>

#include <array>
#include <charconv>

#include "bank/readers.hpp"
#include "core/text.hpp"

namespace bank {

namespace {

using core::DomainError;
using core::Result;

DomainError import_error(std::string text) { return DomainError::import_error(std::move(text)); }

std::string comma_to_point(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c == ',') c = '.';
  }
  return out;
}

// A two-digit group of the date; a leading "+" is read, and for the year also a "-".
std::optional<int> two_digits(std::string_view text, bool allow_minus) {
  if (text.empty()) return std::nullopt;
  bool negative = false;
  if (text.front() == '+') {
    text.remove_prefix(1);
  } else if (allow_minus && text.front() == '-') {
    negative = true;
    text.remove_prefix(1);
  }
  int value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return negative ? -value : value;
}

struct Pending {
  core::Date date;
  CreditDebit side = CreditDebit::Credit;
  core::Decimal amount;
  std::optional<std::string> reference;
  std::string description;
  std::optional<std::string> name;
  std::optional<std::string> iban;
  // The entry's own :86: field, its lines joined as the bank wrapped them.
  std::string details;
  // The first line of that field after its first that does not begin with "/": the counterparty's
  // name when the field holds no subfields and the ":61:" field named no one.
  std::optional<std::string> details_name;
  // The description as the reader gave it when it read line by line, a statement's closing :86:
  // included: the duplicate key is computed from it, so that a statement staged then is known now.
  std::string key_description;
};

// The codes that open a subfield in the :86: field of Dutch banks ("/NAME/", "/REMI/"...). Only
// these delimit: a "/" inside a value, as in "EN/OF" or a date, is text.
constexpr std::array<std::string_view, 18> kSubfieldCodes = {"ACCW", "ADDR", "BBAN", "BENM", "BIC",  "CNTP",
                                                             "CSID", "EREF", "IBAN", "ISDT", "MARF", "NAME",
                                                             "ORDP", "PREF", "PURP", "REMI", "RTRN", "TRTP"};

// The code of the subfield that opens at `at`, or empty.
std::string_view subfield_code_at(std::string_view text, std::size_t at) {
  if (text[at] != '/') return {};
  const std::string_view rest = text.substr(at + 1);
  for (const std::string_view code : kSubfieldCodes) {
    if (rest.size() > code.size() && rest.starts_with(code) && rest[code.size()] == '/') return code;
  }
  return {};
}

// A subfield's value without the white space around it and without the "/" that closes it where
// the bank writes "//" between subfields (ING, Triodos).
std::string_view subfield_value(std::string_view value) {
  value = core::trim(value);
  if (value.ends_with('/')) value.remove_suffix(1);
  return core::trim(value);
}

std::optional<std::string> non_empty(std::string_view text) {
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

struct Subfields {
  std::optional<std::string> name;
  std::optional<std::string> iban;
  std::optional<std::string> remittance;
};

// The remittance text of "/REMI/": unstructured ("USTD//text"), a structured creditor reference
// ("STRD/CUR/reference", or Rabobank's ".../CDTRREF/reference"), or the text as it stands.
std::string_view remittance_text(std::string_view value) {
  if (value.starts_with("USTD//")) return core::trim(value.substr(6));
  if (value.starts_with("STRD/CUR/")) return core::trim(value.substr(9));
  if (const auto reference = value.find("/CDTRREF/"); reference != std::string_view::npos) {
    return core::trim(value.substr(reference + 9));
  }
  return value;
}

// Name, account and remittance from the subfields of a :86: field; nothing when it holds none.
// Text before the first subfield (ASN repeats account and name there) is not read. Of a code
// written twice the first non-empty value counts (Rabobank writes "/REMI//REMI/text").
std::optional<Subfields> read_subfields(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size() && subfield_code_at(text, at).empty()) ++at;
  if (at == text.size()) return std::nullopt;
  std::optional<std::string_view> name, iban, accw, bban, cntp, remi;
  auto keep_first = [](std::optional<std::string_view>& slot, std::string_view value) {
    if (!slot && !value.empty()) slot = value;
  };
  while (at < text.size()) {
    const std::string_view code = subfield_code_at(text, at);
    const std::size_t start = at + code.size() + 2;
    std::size_t end = start;
    while (end < text.size() && subfield_code_at(text, end).empty()) ++end;
    const std::string_view value = subfield_value(text.substr(start, end - start));
    if (code == "NAME") {
      keep_first(name, value);
    } else if (code == "IBAN") {
      keep_first(iban, value);
    } else if (code == "ACCW") {
      keep_first(accw, core::trim(value.substr(0, value.find(','))));  // account, then BIC
    } else if (code == "BBAN") {
      keep_first(bban, value);
    } else if (code == "CNTP") {
      keep_first(cntp, value);
    } else if (code == "REMI") {
      keep_first(remi, remittance_text(value));
    }
    at = end;
  }
  Subfields fields;
  // ING and Triodos write the counterparty as "/CNTP/account/BIC/name/place".
  auto cntp_part = [&](int index) -> std::string_view {
    if (!cntp) return {};
    std::string_view rest = *cntp;
    for (int i = 0; i < index; ++i) {
      const auto slash = rest.find('/');
      if (slash == std::string_view::npos) return {};
      rest.remove_prefix(slash + 1);
    }
    return core::trim(rest.substr(0, rest.find('/')));
  };
  fields.name = non_empty(name ? *name : cntp_part(2));
  fields.iban = non_empty(iban ? *iban : accw ? *accw : bban ? *bban : cntp_part(0));
  if (remi) fields.remittance = std::string(*remi);
  return fields;
}

BankEntry to_entry(Pending&& p) {
  BankEntry entry;
  entry.date = p.date;
  entry.amount = p.amount;
  entry.credit_debit = p.side;
  entry.counterparty_name = std::move(p.name);
  entry.counterparty_iban = std::move(p.iban);
  entry.description = std::move(p.description);
  entry.reference = std::move(p.reference);
  // A field with subfields gives what the bank wrote in them; without "/REMI/" (or with only an
  // empty one) the description stays the field's text.
  if (auto fields = read_subfields(p.details)) {
    if (fields->name) entry.counterparty_name = std::move(fields->name);
    if (fields->iban) entry.counterparty_iban = std::move(fields->iban);
    if (fields->remittance) entry.description = std::move(*fields->remittance);
  } else if (!entry.counterparty_name) {
    entry.counterparty_name = std::move(p.details_name);
  }
  if (entry.description != p.key_description) entry.dedup_description = std::move(p.key_description);
  return entry;
}

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// A fixed byte position that falls inside a multi-byte character cannot be read as a field.
bool splits_character(std::string_view text, std::size_t position) {
  return position < text.size() && (static_cast<unsigned char>(text[position]) & 0xC0) == 0x80;
}

Result<Pending> read_statement_line(std::string_view t) {
  if (t.size() < 16) return core::fail(import_error(fmt::format("MT940 :61: line too short: {}", t)));
  if (splits_character(t, 6)) return core::fail(import_error(fmt::format("MT940 :61: line is not plain text: {}", t)));
  const std::string_view date_text = t.substr(0, 6);
  const int year = 2000 + two_digits(date_text.substr(0, 2), true).value_or(25);
  const int month = two_digits(date_text.substr(2, 2), false).value_or(1);
  const int day = two_digits(date_text.substr(4, 2), false).value_or(1);
  std::optional<core::Date> date;
  if (month >= 1 && day >= 1) date = core::Date::from_ymd(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  if (!date) return core::fail(import_error(fmt::format("Invalid date in :61:: {}", date_text)));

  const std::string_view rest = t.substr(6);
  auto mark_at = [&](std::size_t i) { return i < rest.size() && (rest[i] == 'C' || rest[i] == 'D'); };
  std::size_t mark = 0;
  if (mark_at(4)) {
    mark = 4;
  } else if (mark_at(6)) {
    mark = 6;
  }
  const std::string_view at = rest.substr(std::min(mark, rest.size()));
  Pending pending;
  pending.date = *date;
  std::size_t mark_length = 1;
  if (at.starts_with("RC")) {
    pending.side = CreditDebit::Debit;
    mark_length = 2;
  } else if (at.starts_with("C")) {
    pending.side = CreditDebit::Credit;
  } else if (at.starts_with("RD")) {
    pending.side = CreditDebit::Credit;
    mark_length = 2;
  } else if (at.starts_with("D")) {
    pending.side = CreditDebit::Debit;
  } else {
    return core::fail(import_error(fmt::format("No C/D indicator in :61:: {}", t)));
  }
  std::string_view after = at.substr(mark_length);
  // The optional funds code: the third letter of the currency ("R" in EUR), one letter directly
  // before the amount's digits. Without skipping it the amount text would be empty.
  if (!after.empty() && is_ascii_letter(after.front()) && after.size() > 1 &&
      (std::isdigit(static_cast<unsigned char>(after[1])) || after[1] == ',')) {
    after.remove_prefix(1);
  }
  std::size_t end = 0;
  while (end < after.size() && !is_ascii_letter(after[end])) ++end;
  const std::string amount_text = comma_to_point(after.substr(0, end));
  auto amount = core::Decimal::parse_plain(amount_text);
  if (!amount) return core::fail(import_error(fmt::format("Invalid amount '{}': {}", amount_text, amount.error())));
  pending.amount = *amount;
  const std::string_view tail = after.substr(end);
  if (auto slashes = tail.find("//"); slashes != std::string_view::npos) {
    std::string_view reference = tail.substr(slashes + 2);
    if (auto next = reference.find("//"); next != std::string_view::npos) reference = reference.substr(0, next);
    pending.reference = std::string(reference);
  }
  return pending;
}

// Lines end at a line feed, optionally preceded by a carriage return; each is handed over trimmed
// and as written (without the carriage return), as the wrapped lines of a field are joined.
template <class F>
Result<void> for_each_line(std::string_view text, F&& handle) {
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    std::string_view raw = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (raw.ends_with('\r')) raw.remove_suffix(1);
    const std::string_view line = core::trim(raw);
    if (!line.empty()) TRY(handle(line, raw));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return {};
}

// Whether a line opens a field: ":", two digits, an optional letter, ":", of a tag a statement
// uses. A wrapped text can begin a line with a colon too (ING wraps "00:00:00" as "00\n:00:00").
bool opens_field(std::string_view line) {
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (line.size() < 4 || line[0] != ':' || !digit(line[1]) || !digit(line[2])) return false;
  const std::size_t close = line[3] >= 'A' && line[3] <= 'Z' ? 4 : 3;
  if (line.size() <= close || line[close] != ':') return false;
  static constexpr std::array<int, 13> kTags = {13, 20, 21, 25, 28, 34, 60, 61, 62, 64, 65, 86, 90};
  const int tag = (line[1] - '0') * 10 + (line[2] - '0');
  return std::find(kTags.begin(), kTags.end(), tag) != kTags.end();
}

// The counterparty's account that Rabobank writes alone on the line after ":61:": an IBAN, or a
// domestic number (nine or ten digits, a giro number after "P"). All zeros: no account, an empty
// text. Anything else (ASN and SNS write the name there) is no account.
std::optional<std::string> account_line(std::string_view line) {
  auto all = [&](std::size_t from, auto&& test) {
    return std::all_of(line.begin() + static_cast<std::ptrdiff_t>(from), line.end(), test);
  };
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  auto upper = [](char c) { return c >= 'A' && c <= 'Z'; };
  const bool iban = line.size() >= 15 && line.size() <= 34 && upper(line[0]) && upper(line[1]) && digit(line[2]) &&
                    digit(line[3]) && all(4, [&](char c) { return upper(c) || digit(c); });
  const std::size_t from = line.starts_with('P') ? 1 : 0;
  const bool domestic = line.size() - from >= 9 && line.size() - from <= 10 && all(from, digit);
  if (!iban && !domestic) return std::nullopt;
  if (line.find_first_not_of('0') == std::string_view::npos) return std::string();
  return std::string(line);
}

// Hands out each entry as it closes, then the statement, when the message gives one.
Result<void> read_message(std::string_view message, StatementSink& sink) {
  BankStatement statement;
  std::size_t entries = 0;
  std::optional<Pending> pending;
  // The field the current line belongs to: the pending entry's ":61:" or ":86:", or another.
  enum class Field { Other, StatementLine, Details } field = Field::Other;
  auto close = [&]() -> Result<void> {
    if (!pending) return {};
    if (!statement.from_date) statement.from_date = pending->date;
    statement.to_date = pending->date;
    ++entries;
    BankEntry entry = to_entry(std::move(*pending));
    pending.reset();
    return sink.entry(std::move(entry));
  };
  TRY(for_each_line(message, [&](std::string_view line, std::string_view raw) -> Result<void> {
    // As written from the line's first character on: a wrapped value keeps its spaces.
    const std::string_view written = raw.substr(static_cast<std::size_t>(line.data() - raw.data()));
    if (opens_field(line)) {
      const bool own_details = pending && field != Field::Other && line.starts_with(":86:");
      field = line.starts_with(":61:") ? Field::StatementLine : own_details ? Field::Details : Field::Other;
      if (own_details) {
        pending->details = std::string(written.substr(4));
        pending->details_name.reset();
        pending->description = std::string(line.substr(4));
      }
    } else if (pending && field == Field::Details) {
      pending->details.append(raw);
    }
    if (line.starts_with(":25:")) {
      const std::string_view t = line.substr(4);
      const auto eur = t.find("EUR");
      statement.account_iban = std::string(core::trim(eur == std::string_view::npos ? t : t.substr(0, eur)));
      return {};
    }
    if (line.starts_with(":60F:") || line.starts_with(":60M:")) {
      statement.opening_balance = TRY(parse_mt940_balance(line.substr(5)));
      return {};
    }
    if (line.starts_with(":62F:") || line.starts_with(":62M:")) {
      statement.closing_balance = TRY(parse_mt940_balance(line.substr(5)));
      return {};
    }
    if (line.starts_with(":61:")) {
      TRY(close());
      pending = TRY(read_statement_line(line.substr(4)));
      return {};
    }
    if (line.starts_with(":86:")) {
      if (pending) pending->key_description = std::string(line.substr(4));
      return {};
    }
    if (line.starts_with(":") || !pending) return {};
    if (line.starts_with("/REMI/")) {
      pending->key_description = std::string(line.substr(6));
      if (field != Field::Other) pending->description = pending->key_description;
    }
    if (field == Field::Details && !pending->details_name && !line.starts_with("/")) {
      pending->details_name = std::string(line);
    }
    // The lines of the ":61:" field after its first: Rabobank writes the counterparty's account
    // there, ASN and SNS the counterparty's name. The lines of ":86:" are read as one text.
    if (field != Field::StatementLine || line.starts_with("/REMI/")) return {};
    if (auto account = account_line(line)) {
      if (!account->empty()) pending->iban = std::move(*account);
    } else if (line.starts_with("/NAME/")) {
      pending->name = std::string(line.substr(6));
    } else if (line.starts_with("/IBAN/")) {
      pending->iban = std::string(line.substr(6));
    } else if (auto name = line.find("/NAME/"); name != std::string_view::npos) {
      pending->name = std::string(line.substr(name + 6));
    } else if (auto iban = line.find("/IBAN/"); iban != std::string_view::npos) {
      std::string_view value = line.substr(iban + 6);
      pending->iban = std::string(value.substr(0, value.find('/')));
    } else if (!pending->name && !line.starts_with("/")) {
      pending->name = std::string(line);
    }
    return {};
  }));
  TRY(close());
  if (statement.account_iban.empty() && entries == 0) return {};
  return sink.statement(std::move(statement));
}

// Calls `handle` with each message of the text, in order (see split_mt940_messages).
template <class F>
Result<void> for_each_message(std::string_view text, F&& handle) {
  if (text.find("{4:") == std::string_view::npos) return handle(text);
  std::size_t at = text.find("{4:");
  while (at != std::string_view::npos) {
    const std::size_t start = at + 3;
    const std::size_t next = text.find("{4:", start);
    std::string_view piece = text.substr(start, next == std::string_view::npos ? std::string_view::npos : next - start);
    if (auto end = piece.find("-}"); end != std::string_view::npos) piece = piece.substr(0, end);
    while (!piece.empty() && piece.back() == '}') piece.remove_suffix(1);
    TRY(handle(piece));
    at = next;
  }
  return {};
}

}  // namespace

std::vector<std::string_view> split_mt940_messages(std::string_view text) {
  std::vector<std::string_view> messages;
  (void)for_each_message(text, [&](std::string_view message) -> Result<void> {
    messages.push_back(message);
    return {};
  });
  return messages;
}

Result<core::Decimal> parse_mt940_balance(std::string_view field) {
  if (field.size() < 10) return core::fail(import_error(fmt::format("MT940 balance too short: {}", field)));
  if (splits_character(field, 10)) {
    return core::fail(import_error(fmt::format("MT940 balance is not plain text: {}", field)));
  }
  const std::string amount_text = comma_to_point(field.substr(10));
  auto amount = core::Decimal::parse_plain(amount_text);
  if (!amount) return core::fail(import_error(fmt::format("Invalid balance '{}': {}", amount_text, amount.error())));
  return *amount;
}

Result<void> read_mt940(std::string_view text, StatementSink& sink) {
  return for_each_message(text, [&](std::string_view message) { return read_message(message, sink); });
}

Result<BankStatementFile> parse_mt940(std::string_view text) {
  StatementCollector collector;
  TRY(read_mt940(text, collector));
  return collector.take(SourceFormat::Mt940);
}

namespace {

// "940", "940 00" (ING, Van Lanschot), ":940:" and ":9401:" (Rabobank): the message type, with or
// without colons and a sequence number.
bool is_message_type_line(std::string_view line) {
  if (line.starts_with(':')) {
    if (!line.ends_with(':') || line.size() < 2) return false;
    line = line.substr(1, line.size() - 2);
  }
  if (!line.starts_with("940")) return false;
  return line.substr(3).find_first_not_of(" 0123456789") == std::string_view::npos;
}

// A BIC alone on its line, as Moneyou ("MOYONL21") and bunq ("BUNQNL2A") open their files: four
// letters of the bank, two of the country, two letters or digits of the place, and an optional
// branch of three.
bool is_bic_line(std::string_view line) {
  if (line.size() != 8 && line.size() != 11) return false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    const bool letter = c >= 'A' && c <= 'Z';
    const bool digit = c >= '0' && c <= '9';
    if (i < 6 ? !letter : !(letter || digit)) return false;
  }
  return true;
}

}  // namespace

bool looks_like_mt940(std::string_view text) {
  // Only the first few lines are looked at: a header, then the ":20:" tag.
  std::size_t start = 0;
  for (int line_number = 0; line_number < 4 && start < text.size(); ++line_number) {
    std::size_t end = text.find('\n', start);
    const std::string_view line = core::trim(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (line.starts_with(":20:") || line.starts_with("{1:")) return true;
    const bool header = line.empty() || is_message_type_line(line) || line.starts_with("ABNANL") ||
                        line.find("INGBNL") != std::string_view::npos || line.starts_with("0000 ") || is_bic_line(line);
    if (!header) return false;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return false;
}

}  // namespace bank
