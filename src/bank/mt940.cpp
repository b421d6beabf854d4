#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>

#include "bank/mt940_details.hpp"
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
  // Whether `iban` is the customer reference of the ":61:" line (de Volksbank).
  bool iban_in_reference = false;
  // The entry's own :86: field, its lines as written with a line feed between two; the tags of a
  // field that a bank repeats (old Rabobank exports, Danske Bank) each begin a line of it.
  std::string details;
  std::size_t line_number = 0;  // of the ":61:" line
  // The description as the reader gave it when it read a file line by line as one message, a
  // statement's closing :86: included: the duplicate key is computed from it, so that a statement
  // staged then is known now.
  std::string key_description;
  // Whether that reading had no such entry: its ":61:" stood after a carriage return alone, which
  // ended no line then. Its key is computed from the lines as they read now.
  bool keyed_anew = false;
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
  // De Volksbank repeats the IBAN of the ":61:" line and the counterparty's name on the first
  // line of ":86:": the text is what follows.
  std::string_view field = p.details;
  if (p.iban_in_reference) {
    const std::size_t line_end = std::min(field.find('\n'), field.size());
    const std::string_view head = core::trim(field.substr(0, line_end));
    const std::string& iban = *entry.counterparty_iban;
    if (head.starts_with(iban) && (head.size() == iban.size() || head[iban.size()] == ' ')) {
      const std::string_view name = core::trim(head.substr(iban.size()));
      if (!entry.counterparty_name && !name.empty()) entry.counterparty_name = std::string(name);
      field = field.substr(std::min(line_end + 1, field.size()));
      entry.description.clear();
    }
  }
  // The :86: field gives what the bank wrote in it; where it holds subfields that name neither the
  // counterparty nor a remittance, the description stays the field's first line.
  const auto side = p.side == CreditDebit::Debit ? mt940::Side::Debit : mt940::Side::Credit;
  if (auto details = mt940::read_details(field, side)) {
    if (details->name) entry.counterparty_name = std::move(details->name);
    if (details->iban) entry.counterparty_iban = std::move(details->iban);
    if (details->bic) entry.counterparty_bic = std::move(details->bic);
    if (details->description) entry.description = std::move(*details->description);
  }
  if (entry.description != p.key_description) entry.dedup_description = std::move(p.key_description);
  return entry;
}

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// A fixed byte position that falls inside a multi-byte character cannot be read as a field.
bool splits_character(std::string_view text, std::size_t position) {
  return position < text.size() && (static_cast<unsigned char>(text[position]) & 0xC0) == 0x80;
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
  // A mark is "C", "D", or the reversal marks "RC" and "RD".
  auto side_letter = [&](std::size_t i) { return i < rest.size() && (rest[i] == 'C' || rest[i] == 'D'); };
  auto mark_at = [&](std::size_t i) { return side_letter(i) || (i < rest.size() && rest[i] == 'R' && side_letter(i + 1)); };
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
  // German banks set a space between the amount and the transaction type.
  const std::string amount_text = comma_to_point(core::trim(after.substr(0, end)));
  auto amount = core::Decimal::parse_plain(amount_text);
  if (!amount) return core::fail(import_error(fmt::format("Invalid amount '{}': {}", amount_text, amount.error())));
  pending.amount = *amount;
  const std::string_view tail = after.substr(end);
  // De Volksbank (ASN, SNS, RegioBank) writes the counterparty's IBAN as the customer reference,
  // right after the transaction type, and again at the head of ":86:".
  if (tail.size() > 4 && is_ascii_letter(tail.front())) {
    std::string_view customer = tail.substr(4);
    customer = customer.substr(0, customer.find("//"));
    if (mt940::is_iban_shape(customer)) {
      pending.iban = std::string(customer);
      pending.iban_in_reference = true;
    }
  }
  if (auto slashes = tail.find("//"); slashes != std::string_view::npos) {
    std::string_view reference = tail.substr(slashes + 2);
    if (auto next = reference.find("//"); next != std::string_view::npos) reference = reference.substr(0, next);
    pending.reference = std::string(reference);
  } else if (tail.size() > 20 && is_ascii_letter(tail.front()) && !pending.iban_in_reference) {
    // Rabobank's older layout: after the transaction type (four characters) the counterparty's
    // account in a field of sixteen padded with spaces ("NONREF" where there is none), then its
    // name: "N084P002445588      Belastingdienst Apeldoor".
    const std::string_view account_field = tail.substr(4, 16);
    const std::size_t account_end = account_field.find(' ');
    const bool padded = account_end != std::string_view::npos && account_end > 0 &&
                        account_field.find_first_not_of(' ', account_end) == std::string_view::npos;
    const std::string_view account_text = account_field.substr(0, account_end);
    const std::string_view name = core::trim(tail.substr(20));
    // A giro number after "P" may have fewer digits here ("P1730480").
    const bool giro = account_text.size() >= 2 && account_text.front() == 'P' &&
                      account_text.find_first_not_of("0123456789", 1) == std::string_view::npos;
    std::optional<std::string> account;
    if (padded) account = giro ? std::optional<std::string>(account_text) : account_line(account_text);
    if (padded && !name.empty() && (account || account_text == "NONREF")) {
      pending.name = std::string(name);
      if (account && !account->empty()) pending.iban = *account;
    }
  }
  return pending;
}

// Where the line that starts at `start` ends: `end` is one past its last byte, `next` where the
// next line starts (one past the text's end after its last line). A line ends at a line feed, at a
// carriage return and a line feed, or at a carriage return alone, as older Mac software writes.
struct LineEnd {
  std::size_t end;
  std::size_t next;
};
LineEnd end_of_line(std::string_view text, std::size_t start) {
  const std::size_t end = text.find_first_of("\r\n", start);
  if (end == std::string_view::npos) return {text.size(), text.size() + 1};
  if (text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n') return {end, end + 2};
  return {end, end + 1};
}

// The lines of a text that are not blank, each handed over trimmed and as written (without its
// line end), as the wrapped lines of a field are joined.
// `first_line` is the number of the text's first line in the file.
//
// The duplicate keys of staged lines were computed when only a line feed ended a line, the
// carriage return before it dropped: before() gives that line, trimmed, with the first line handed
// over of it, and nothing with the others, which that reading did not see as lines of their own.
class Lines {
 public:
  explicit Lines(std::string_view text, std::size_t first_line = 1) : text_(text), number_(first_line - 1) {}

  bool next(std::string_view& line, std::string_view& raw) {
    blank_before_ = false;
    while (start_ <= text_.size()) {
      if (start_ >= line_feed_next_) {
        const std::size_t feed = std::min(text_.find('\n', start_), text_.size());
        line_feed_next_ = feed + 1;
        std::string_view whole = text_.substr(start_, feed - start_);
        if (whole.ends_with('\r')) whole.remove_suffix(1);
        line_feed_line_ = core::trim(whole);
        line_feed_seen_ = false;
      }
      const LineEnd end = end_of_line(text_, start_);
      raw = text_.substr(start_, end.end - start_);
      start_ = end.next;
      ++number_;
      line = core::trim(raw);
      if (!line.empty()) {
        before_ = line_feed_seen_ ? std::nullopt : std::optional<std::string_view>(line_feed_line_);
        line_feed_seen_ = true;
        return true;
      }
      blank_before_ = true;
    }
    return false;
  }
  // Whether blank lines stood before the line the last next() handed over.
  bool blank_before() const { return blank_before_; }
  // The number in the file of the line the last next() handed over.
  std::size_t number() const { return number_; }
  // The line as the reading by line feeds alone took it, where the last next() handed over its
  // first line; it begins where that line begins.
  std::optional<std::string_view> before() const { return before_; }

 private:
  std::string_view text_;
  std::size_t start_ = 0;
  std::size_t number_;
  bool blank_before_ = false;
  std::size_t line_feed_next_ = 0;  // where the line that the next line feed ends begins
  std::string_view line_feed_line_;
  bool line_feed_seen_ = false;
  std::optional<std::string_view> before_;
};

// The number of line ends in `text`.
std::size_t line_ends(std::string_view text) {
  std::size_t ends = 0;
  for (LineEnd end = end_of_line(text, 0); end.end < text.size(); end = end_of_line(text, end.next)) ++ends;
  return ends;
}

// What a line that opens a field opens: ":", its tag, ":". A tag is two digits and a letter
// (":28C:", ":23E:"), two digits (":86:"), or a bank's own tag of two or three letters and digits
// that begins with a letter (":NS:"). The tags of a statement are those of the two digits below,
// with or without a letter; a tag of two digits alone that is not one of them is no tag, for a
// wrapped text can begin a line with a colon too (ING wraps "00:00:00" as "00\n:00:00").
enum class FieldTag { None, Statement, Foreign };
FieldTag field_tag(std::string_view line) {
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  if (line.size() < 4 || line[0] != ':') return FieldTag::None;
  const std::size_t close = line[3] == ':' ? 3 : line.size() > 4 && line[4] == ':' ? 4 : 0;
  if (close == 0) return FieldTag::None;
  const std::string_view tag = line.substr(1, close - 1);
  if (digit(tag[0]) && digit(tag[1])) {
    static constexpr std::array<int, 13> kTags = {13, 20, 21, 25, 28, 34, 60, 61, 62, 64, 65, 86, 90};
    const int number = (tag[0] - '0') * 10 + (tag[1] - '0');
    const bool statement = std::find(kTags.begin(), kTags.end(), number) != kTags.end();
    if (tag.size() == 2) return statement ? FieldTag::Statement : FieldTag::None;
    if (!letter(tag[2])) return FieldTag::None;
    return statement ? FieldTag::Statement : FieldTag::Foreign;
  }
  const bool own = letter(tag[0]) && std::all_of(tag.begin(), tag.end(), [&](char c) { return letter(c) || digit(c); });
  return own ? FieldTag::Foreign : FieldTag::None;
}

// The DOS end-of-file byte. Rabobank's older exports, joined into one file, keep it at the end of
// each but the last, so that the next statement's ":20:" stands right after it on its line.
constexpr char kEndOfFile = '\x1A';

// How the duplicate key of a statement's last entry was computed when a file without "{4:" was
// read as one message: every ":86:" field, and every other line that opens with "/REMI/", up to
// the next ":61:" line replaced the text it is computed from, in whichever statement they stood.
// `rest` is the text from the line that ends the statement on.
std::string key_description_after(std::string_view rest, std::string key) {
  Lines lines(rest);
  std::string_view line, raw;
  while (lines.next(line, raw)) {
    // Every ":61:" ends the search, also one that only a carriage return set on a line of its
    // own: the next search starts after it, so that the file is looked at once.
    if (line.starts_with(":61:")) break;
    const std::optional<std::string_view> before = lines.before();
    if (!before) continue;
    if (before->starts_with(":86:")) {
      key = std::string(before->substr(4));
    } else if (before->starts_with("/REMI/")) {
      key = std::string(before->substr(6));
    }
  }
  return key;
}

// Reads one message: each entry handed out as it closes, then the statement, when the message
// gives one. With `split`, every line that opens ":20:" begins a statement of its own, as the
// banks that write no "{4:" blocks separate their statements.
Result<void> read_message(std::string_view message, bool split, std::size_t first_line, StatementSink& sink) {
  BankStatement statement;
  std::size_t entries = 0;
  std::optional<Pending> pending;
  // The field the current line belongs to: the pending entry's ":61:" or ":86:", another field
  // of the statement, or one of a tag that statements do not use, which is skipped (":23E:", a
  // bank's own ":NS:"); after such a field the fields go on as before it, so that the entry's
  // ":86:" may still follow.
  enum class Field { Other, StatementLine, Details, Skipped } field = Field::Other;
  Field before_skipped = Field::Other;
  auto close = [&]() -> Result<void> {
    if (!pending) return {};
    statement.cover(pending->date);
    ++entries;
    BankEntry entry = to_entry(std::move(*pending));
    pending.reset();
    return sink.entry(std::move(entry));
  };
  // The statement's currency is the one its balances are in (Rabobank keeps accounts in dollars
  // and yen as well); the first balance names it. Where the account names its currency after its
  // number as well (":25:1700.59.286USD"), the number is the account.
  bool currency_known = false;
  auto take_currency = [&](std::string_view balance) {
    if (currency_known || balance.size() < 10) return;
    const std::string_view code = balance.substr(7, 3);
    if (!std::all_of(code.begin(), code.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) return;
    statement.currency = std::string(code);
    currency_known = true;
  };
  auto finish = [&]() -> Result<void> {
    TRY(close());
    if (statement.account_iban.empty() && entries == 0) return {};
    const std::string_view account = statement.account_iban;
    if (account.size() > 3 && account.ends_with(statement.currency)) {
      statement.account_iban = std::string(core::trim(account.substr(0, account.size() - 3)));
    }
    return sink.statement(std::exchange(statement, BankStatement{}));
  };
  Lines lines(message, first_line);
  std::string_view trimmed, raw;
  while (lines.next(trimmed, raw)) {
    // The line as the reader took it before it knew the end-of-file byte and line ends other
    // than the line feed: the duplicate keys are computed from what it read then.
    const std::optional<std::string_view> before = lines.before();
    std::string_view line = trimmed;
    while (line.starts_with(kEndOfFile)) line.remove_prefix(1);
    line = core::trim(line);
    if (line.empty()) continue;
    const bool read_before = before && line.data() == before->data();
    if (split && line.starts_with(":20:")) {
      if (pending && !pending->keyed_anew) {
        const auto from = static_cast<std::size_t>(raw.data() - message.data());
        pending->key_description = key_description_after(message.substr(from), std::move(pending->key_description));
      }
      TRY(finish());
      statement = BankStatement{};
      entries = 0;
      currency_known = false;
      field = Field::Other;
      continue;
    }
    // As written from the line's first character on: a wrapped value keeps its spaces.
    const std::string_view written = raw.substr(static_cast<std::size_t>(line.data() - raw.data()));
    const FieldTag tag = field_tag(line);
    if (tag == FieldTag::Foreign) {
      if (field != Field::Skipped) before_skipped = field;
      field = Field::Skipped;
    } else if (tag == FieldTag::Statement) {
      const Field prior = field == Field::Skipped ? before_skipped : field;
      const bool own_details = pending && prior != Field::Other && line.starts_with(":86:");
      const bool repeated = own_details && prior == Field::Details;
      field = line.starts_with(":61:") ? Field::StatementLine : own_details ? Field::Details : Field::Other;
      if (repeated) {
        // A repeated tag goes on the field: its text is the field's next line.
        pending->details += '\n';
        pending->details.append(written.substr(4));
      } else if (own_details) {
        pending->details = std::string(written.substr(4));
        pending->description = std::string(line.substr(4));
      }
    } else if (pending && field == Field::Details) {
      // A blank line inside the field stays as an empty line: the bank ended its text there.
      if (lines.blank_before()) pending->details += '\n';
      pending->details += '\n';
      pending->details.append(raw);
    }
    if (pending && pending->details.size() > kMt940FieldBytesMax) {
      return core::fail(import_error(fmt::format("MT940 :86: field of the entry on line {} is longer than {} bytes",
                                                 pending->line_number, kMt940FieldBytesMax)));
    }
    if (line.starts_with(":25:")) {
      const std::string_view t = line.substr(4);
      const auto eur = t.find("EUR");
      statement.account_iban = std::string(core::trim(eur == std::string_view::npos ? t : t.substr(0, eur)));
      continue;
    }
    if (line.starts_with(":60F:") || line.starts_with(":60M:")) {
      statement.opening_balance = TRY(parse_mt940_balance(line.substr(5)));
      take_currency(line.substr(5));
      continue;
    }
    if (line.starts_with(":62F:") || line.starts_with(":62M:")) {
      statement.closing_balance = TRY(parse_mt940_balance(line.substr(5)));
      take_currency(line.substr(5));
      continue;
    }
    if (line.starts_with(":61:")) {
      TRY(close());
      pending = TRY(read_statement_line(line.substr(4)));
      pending->line_number = lines.number();
      pending->keyed_anew = !before;
      continue;
    }
    if (line.starts_with(":86:")) {
      if (pending && pending->keyed_anew) {
        pending->key_description = std::string(line.substr(4));
      } else if (pending && read_before) {
        pending->key_description = std::string(before->substr(4));
      }
      continue;
    }
    if (line.starts_with(":") || !pending) continue;
    if (line.starts_with("/REMI/")) {
      if (pending->keyed_anew) {
        pending->key_description = std::string(line.substr(6));
      } else if (read_before) {
        pending->key_description = std::string(before->substr(6));
      }
      if (field == Field::StatementLine || field == Field::Details) pending->description = std::string(line.substr(6));
    }
    // The lines of the ":61:" field after its first: Rabobank writes the counterparty's account
    // there, ASN and SNS the counterparty's name. The lines of ":86:" are read as one text.
    if (field != Field::StatementLine || line.starts_with("/REMI/")) continue;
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
  }
  return finish();
}

// Whether a line (trimmed) opens the ":20:" field of a statement: at its start (after the byte
// order mark a text editor may save), after DOS end-of-file bytes, or after the "{4:" that opens
// a message's text block.
bool opens_statement(std::string_view line) {
  if (line.starts_with("\xEF\xBB\xBF")) line.remove_prefix(3);
  if (const auto block = line.rfind("{4:"); block != std::string_view::npos) line = core::trim(line.substr(block + 3));
  while (line.starts_with(kEndOfFile)) line.remove_prefix(1);
  return line.starts_with(":20:");
}

// One pass over the whole file before it is read: a file in which no line opens a statement is
// no MT940 file (a PDF, a spreadsheet sent as one); in one that is, every line keeps within
// kMt940LineBytesMax.
Result<void> check_lines(std::string_view text) {
  bool statement = false;
  std::size_t too_long = 0;  // the number of the first line past the bound
  std::size_t number = 0;
  for (std::size_t start = 0; start <= text.size();) {
    const LineEnd end = end_of_line(text, start);
    ++number;
    const std::string_view line = text.substr(start, end.end - start);
    if (line.size() > kMt940LineBytesMax) {
      if (too_long == 0) too_long = number;
    } else if (!statement) {
      statement = opens_statement(core::trim(line));
    }
    if (statement && too_long != 0) break;
    start = end.next;
  }
  if (!statement) return core::fail(import_error("not an MT940 file"));
  if (too_long != 0) {
    return core::fail(import_error(fmt::format("MT940 line {} is longer than {} bytes", too_long, kMt940LineBytesMax)));
  }
  return {};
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
    // A message that lacks its "-}" ends where the next one's header blocks begin.
    if (auto header = piece.find("{1:"); header != std::string_view::npos) piece = piece.substr(0, header);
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
  // An overdrawn account: the mark says debit.
  return field.front() == 'D' ? amount->negated() : *amount;
}

Result<void> read_mt940(std::string_view text, StatementSink& sink) {
  TRY(check_lines(text));
  const bool blocks = text.find("{4:") != std::string_view::npos;
  std::size_t counted = 0;  // bytes of the text whose lines are counted
  std::size_t line = 1;     // the number of the line at `counted`
  return for_each_message(text, [&](std::string_view message) {
    const auto at = static_cast<std::size_t>(message.data() - text.data());
    line += line_ends(text.substr(counted, at - counted));
    counted = at;
    return read_message(message, !blocks, line, sink);
  });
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

}  // namespace

bool looks_like_mt940(std::string_view text) {
  // Only the first few lines are looked at: a header, then the ":20:" tag.
  std::size_t start = 0;
  for (int line_number = 0; line_number < 4 && start < text.size(); ++line_number) {
    const LineEnd end = end_of_line(text, start);
    const std::string_view line = core::trim(text.substr(start, end.end - start));
    if (line.starts_with(":20:") || line.starts_with("{1:")) return true;
    const bool header = line.empty() || is_message_type_line(line) || line.starts_with("ABNANL") ||
                        line.find("INGBNL") != std::string_view::npos || line.starts_with("0000 ") ||
                        mt940::is_bic(line);
    if (!header) return false;
    start = end.next;
  }
  return false;
}

}  // namespace bank
