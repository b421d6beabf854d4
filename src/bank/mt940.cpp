#include <fmt/format.h>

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
};

BankEntry to_entry(Pending&& p) {
  BankEntry entry;
  entry.date = p.date;
  entry.amount = p.amount;
  entry.credit_debit = p.side;
  entry.counterparty_name = std::move(p.name);
  entry.counterparty_iban = std::move(p.iban);
  entry.description = std::move(p.description);
  entry.reference = std::move(p.reference);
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

// Lines end at a line feed, optionally preceded by a carriage return; each is trimmed.
template <class F>
Result<void> for_each_line(std::string_view text, F&& handle) {
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    const std::string_view line = core::trim(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (!line.empty()) TRY(handle(line));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return {};
}

Result<std::optional<BankStatement>> read_message(std::string_view message) {
  BankStatement statement;
  std::optional<Pending> pending;
  auto close = [&] {
    if (pending) statement.entries.push_back(to_entry(std::move(*pending)));
    pending.reset();
  };
  TRY(for_each_line(message, [&](std::string_view line) -> Result<void> {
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
      close();
      pending = TRY(read_statement_line(line.substr(4)));
      return {};
    }
    if (line.starts_with(":86:")) {
      if (pending) pending->description = std::string(line.substr(4));
      return {};
    }
    if (line.starts_with(":") || !pending) return {};
    if (line.starts_with("/NAME/")) {
      pending->name = std::string(line.substr(6));
    } else if (line.starts_with("/IBAN/")) {
      pending->iban = std::string(line.substr(6));
    } else if (line.starts_with("/REMI/")) {
      pending->description = std::string(line.substr(6));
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
  close();
  if (statement.account_iban.empty() && statement.entries.empty()) return std::optional<BankStatement>{};
  if (!statement.entries.empty()) {
    statement.from_date = statement.entries.front().date;
    statement.to_date = statement.entries.back().date;
  }
  return std::optional<BankStatement>{std::move(statement)};
}

}  // namespace

std::vector<std::string_view> split_mt940_messages(std::string_view text) {
  if (text.find("{4:") == std::string_view::npos) return {text};
  std::vector<std::string_view> messages;
  std::size_t at = text.find("{4:");
  while (at != std::string_view::npos) {
    const std::size_t start = at + 3;
    const std::size_t next = text.find("{4:", start);
    std::string_view piece = text.substr(start, next == std::string_view::npos ? std::string_view::npos : next - start);
    if (auto end = piece.find("-}"); end != std::string_view::npos) piece = piece.substr(0, end);
    while (!piece.empty() && piece.back() == '}') piece.remove_suffix(1);
    messages.push_back(piece);
    at = next;
  }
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

Result<BankStatementFile> parse_mt940(std::string_view text) {
  BankStatementFile file;
  file.source_format = SourceFormat::Mt940;
  for (std::string_view message : split_mt940_messages(text)) {
    if (auto statement = TRY(read_message(message))) file.statements.push_back(std::move(*statement));
  }
  return file;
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
