/*
 * Turns a receipt's plain text, and its positioned OCR lines if given, into a ReceiptSuggestion by
 * matching digit patterns and Dutch, English, German and French keywords. parse_receipt drives the
 * work in a fixed order: VAT first, from a positioned table if one is found and otherwise from the
 * text lines, then the total, which needs the VAT amount, then the subtotal and the final check.
 * The helpers keep no shared state and pass views into the caller's text, so that text must
 * outlive the lines cut from it. A pattern that does not fit gives an empty optional.
 */
#include "documents/receipt.hpp"

#include <algorithm>
#include <array>
#include <map>

#include <fmt/format.h>

#include "core/text.hpp"

namespace documents {

namespace {

using core::Decimal;

// Compares plain chars instead of calling std::isdigit, which is undefined for the negative values
// that UTF-8 bytes can have in a signed char.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool contains(std::string_view text, std::string_view needle) { return text.find(needle) != std::string_view::npos; }

bool contains_any(std::string_view text, std::initializer_list<std::string_view> needles) {
  return std::ranges::any_of(needles, [&](std::string_view needle) { return contains(text, needle); });
}

bool is_leap(std::uint32_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// Checks the day against the real length of the month, so 29-02-2024 passes and 29-02-2023 does
// not.
bool is_calendar_date(std::uint32_t year, std::uint32_t month, std::uint32_t day) {
  static constexpr std::array<std::uint32_t, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month must be checked before the lookup below: month 0 would wrap around in `month - 1`
  // and index outside the table.
  if (month < 1 || month > 12 || day < 1) return false;
  const std::uint32_t length = month == 2 && is_leap(year) ? 29 : kDays[month - 1];
  return day <= length;
}

std::string date_text(std::uint32_t year, std::uint32_t month, std::uint32_t day) {
  return fmt::format("{:04}-{:02}-{:02}", year, month, day);
}

// Day first: D[D] sep M[M] sep YY[YY], the two separators alike.
std::optional<std::string> day_first_date(std::string_view text, std::size_t start) {
  // Takes at most two digits even when more follow. For "2024-03-15" it reads 20, finds "2" where
  // a separator must be and gives up, which leaves the text to iso_date.
  const auto day = read_digits(text, start, 1, 2);
  if (!day || day->end >= text.size()) return std::nullopt;
  const char separator = text[day->end];
  if (separator != '-' && separator != '.' && separator != '/') return std::nullopt;
  const auto month = read_digits(text, day->end + 1, 1, 2);
  if (!month || month->end >= text.size() || text[month->end] != separator) return std::nullopt;
  const auto year = read_digits(text, month->end + 1, 2, 4);
  if (!year) return std::nullopt;
  // Two-digit years land in 2000 to 2099: "12-03-24" becomes 2024-03-12. A three-digit year stays
  // as it is and fails the range check below.
  std::uint32_t full_year = year->value < 100 ? year->value + 2000 : year->value;
  if (full_year < 1970 || full_year > 2100 || !is_calendar_date(full_year, month->value, day->value)) {
    return std::nullopt;
  }
  return date_text(full_year, month->value, day->value);
}

// ISO order: YYYY-M[M]-D[D].
std::optional<std::string> iso_date(std::string_view text, std::size_t start) {
  const auto year = read_digits(text, start, 4, 4);
  if (!year || year->value < 1970 || year->value > 2100) return std::nullopt;
  if (year->end >= text.size() || text[year->end] != '-') return std::nullopt;
  const auto month = read_digits(text, year->end + 1, 1, 2);
  if (!month || month->end >= text.size() || text[month->end] != '-') return std::nullopt;
  const auto day = read_digits(text, month->end + 1, 1, 2);
  if (!day || !is_calendar_date(year->value, month->value, day->value)) return std::nullopt;
  return date_text(year->value, month->value, day->value);
}

// Returns the first date in reading order. Both forms are tried at the start of each digit run and
// nowhere inside it; otherwise the tail "24-03-15" of a rejected "2024-03-15" could pass as 24
// March 2015.
std::optional<std::string> find_date(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (!is_digit(text[pos])) {
      ++pos;
      continue;
    }
    if (auto date = day_first_date(text, pos)) return date;
    if (auto date = iso_date(text, pos)) return date;
    while (pos < text.size() && is_digit(text[pos])) ++pos;
    // May step one past the end when the run closes the text; the loop condition allows for that.
    ++pos;  // the character that ended the run
  }
  return std::nullopt;
}

// One token of parse_line_amount, read as an amount when it has the form.
std::optional<Decimal> token_amount(std::string_view token) {
  if (token.size() < 3) return std::nullopt;
  const std::size_t separator = token.find_last_of(",.");
  // Exactly two characters must follow the last separator, so "1.234" and "12,5" are not amounts,
  // while "1.234,56" is.
  if (separator == std::string_view::npos || token.size() - separator != 3) return std::nullopt;
  if (!is_digit(token[separator + 1]) || !is_digit(token[separator + 2])) return std::nullopt;
  std::string normal;
  // The last separator becomes the decimal point and earlier ones are dropped, whichever character
  // they are: "1.234,56" and "1,234.56" both become "1234.56".
  for (std::size_t i = 0; i < token.size(); ++i) {
    const char c = token[i];
    if (i == separator) {
      normal.push_back('.');
    } else if (c != ',' && c != '.') {
      normal.push_back(c);
    }
  }
  auto value = Decimal::parse_plain(normal);
  if (!value) return std::nullopt;
  return *value;
}

// Counts ASCII and other Unicode letters and adds the ASCII digits to `*ascii_digits`, which the
// caller must have set to zero. A byte that does not decode as UTF-8 is skipped alone, so damaged
// text cannot stall the loop.
std::size_t count_letters(std::string_view text, std::size_t* ascii_digits) {
  std::size_t letters = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto decoded = core::decode_utf8(text, pos);
    if (!decoded) {
      ++pos;
      continue;
    }
    const char32_t c = decoded->code_point;
    if (c >= U'0' && c <= U'9') ++*ascii_digits;
    if ((c < 0x80 && ((c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z'))) ||
        (c >= 0x80 && core::is_unicode_alphabetic(c))) {
      ++letters;
    }
    pos += decoded->length;
  }
  return letters;
}

// The first line that looks like a name wins, so the order of the lines matters. The result is a
// trimmed copy with its case kept.
std::optional<std::string> find_supplier(const std::vector<std::string_view>& lines) {
  static constexpr std::array<std::string_view, 7> kLabels = {"btw", "ref", "bon", "tijd", "datum", "kassa", "factuur"};
  for (std::string_view line : lines) {
    const std::string_view trimmed = core::trim_unicode(line);
    if (trimmed.empty()) continue;
    std::size_t digits = 0;
    const std::size_t letters = count_letters(trimmed, &digits);
    // Drops lines made mostly of numbers, such as phone numbers or dates; "Bakker 24" has six
    // letters against two digits and stays.
    if (letters < 3 || digits > letters) continue;
    // A short line ending in a colon is taken for a field label. The length is in bytes, not
    // characters.
    if (trimmed.size() <= 10 && trimmed.back() == ':') continue;
    if (std::ranges::find(kLabels, lowered(trimmed)) != kLabels.end()) continue;
    return std::string(trimmed);
  }
  return std::nullopt;
}

// How often one amount occurs, and the index of the last line holding it, which breaks ties in
// find_total.
struct Tally {
  std::size_t count = 0;
  std::size_t last_line = 0;
};

// Works in two stages. The largest amount on a line with a total word wins outright; without one,
// the most repeated amount among the larger ones is chosen from the tally.
std::optional<Decimal> find_total(const std::vector<std::string_view>& lines, const std::optional<Decimal>& vat_amount) {
  std::optional<Decimal> best_candidate;
  std::map<Decimal, Tally> tally;  // ordered by value; equal values (12.5, 12.50) share an entry
  for (std::size_t number = 0; number < lines.size(); ++number) {
    const std::string low = lowered(lines[number]);
    // Must come before the marker test, because "subtotaal" also contains "totaal".
    if (contains_any(low, {"subtotaal", "subtotal", "sub-total", "surtotaal", "zwischensumme", "sous-total"})) {
      continue;
    }
    const bool marked = contains(low, "totaal") || low.starts_with("total") || contains(low, "te betalen") ||
                        contains(low, "bedrag");
    const auto amount = parse_line_amount(lines[number]);
    if (!amount) continue;
    // A line such as "Totaal BTW 21,00" names the VAT and not the sum to pay, so it cannot become
    // the candidate, though its amount may still be tallied.
    if (marked && !mentions_vat(low) && (!best_candidate || *amount > *best_candidate)) best_candidate = *amount;
    if (vat_amount && *amount == *vat_amount) continue;
    auto& entry = tally[*amount];
    ++entry.count;
    entry.last_line = number;
  }
  if (best_candidate) return best_candidate;
  if (tally.empty()) return std::nullopt;
  const Decimal largest = tally.rbegin()->first;
  const auto half = largest.checked_div(Decimal::from_int(2));
  std::optional<Decimal> chosen;
  Tally chosen_tally;
  for (const auto& [value, entry] : tally) {
    // Amounts under half the largest are taken for single items. With 20.00 once, 12.10 twice and
    // 3.00 four times, half is 10.00, so 3.00 drops out and 12.10 wins on its count.
    if (half && value < *half) continue;
    // On equal counts the amount seen lower on the receipt wins. Each line adds at most one
    // amount, so two entries never share a last line.
    if (!chosen || entry.count > chosen_tally.count ||
        (entry.count == chosen_tally.count && entry.last_line > chosen_tally.last_line)) {
      chosen = value;
      chosen_tally = entry;
    }
  }
  return chosen;
}

// Rates above 30 are refused, which keeps out percentages such as a 50% discount and makes the
// narrowing cast lossless.
std::optional<std::uint8_t> vat_rate_of(std::string_view line) {
  const auto percentage = find_vat_percentage(line);
  if (!percentage || *percentage > 30) return std::nullopt;
  return static_cast<std::uint8_t>(*percentage);
}

}  // namespace

// The returned views point into `text` and are valid as long as its characters are. Empty lines in
// the middle are kept, so an index in the result is a line number.
std::vector<std::string_view> text_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    const bool last = end == std::string_view::npos;
    if (last) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!last && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

std::string lowered(std::string_view line) { return core::to_lower_ascii(line); }

bool mentions_vat(std::string_view lowered_line) {
  return contains_any(lowered_line,
                      {"btw", "b.t.w", "vat", "tax", "omzetbelasting", "mwst", "mehrwertsteuer", "tva"});
}

// Reads up to `max_count` digits and reports where it stopped. More digits may follow, so a caller
// that needs the number to end there must look at the character at `end`.
std::optional<DigitsRead> read_digits(std::string_view text, std::size_t start, std::size_t min_count,
                                      std::size_t max_count) {
  std::size_t pos = start;
  std::uint64_t value = 0;
  while (pos < text.size() && pos - start < max_count && is_digit(text[pos])) {
    value = value * 10 + static_cast<std::uint64_t>(text[pos] - '0');
    ++pos;
  }
  if (pos - start < min_count || value > 0xFFFFFFFFull) return std::nullopt;
  return DigitsRead{static_cast<std::uint32_t>(value), pos};
}

// Tries each number in turn until one is followed by a percent sign: "2 x 9,50 21 %" gives 21. The
// fraction is dropped, not rounded.
std::optional<std::uint32_t> find_vat_percentage(std::string_view line) {
  std::size_t pos = 0;
  while (pos < line.size()) {
    if (!is_digit(line[pos])) {
      ++pos;
      continue;
    }
    std::uint32_t whole = 0;
    bool too_large = false;
    while (pos < line.size() && is_digit(line[pos])) {
      whole = whole * 10 + static_cast<std::uint32_t>(line[pos] - '0');
      // Holding the value at 256 keeps any further digits from overflowing it; the flag then rules
      // the number out.
      if (whole > 255) {
        too_large = true;
        whole = 256;
      }
      ++pos;
    }
    // The fraction is consumed with its number. Otherwise "21,0%" would fail at 21 and then match
    // its "0" as a rate of zero.
    if (pos + 1 < line.size() && (line[pos] == '.' || line[pos] == ',') && is_digit(line[pos + 1])) {
      ++pos;
      while (pos < line.size() && is_digit(line[pos])) ++pos;
    }
    std::size_t after = pos;
    while (after < line.size() && line[after] == ' ') ++after;
    if (after < line.size() && line[after] == '%' && !too_large) return whole;
  }
  return std::nullopt;
}

std::optional<Decimal> parse_line_amount(std::string_view line) {
  std::optional<Decimal> last;
  std::size_t pos = 0;
  while (pos < line.size()) {
    const char c = line[pos];
    if (!is_digit(c) && c != '-') {
      ++pos;
      continue;
    }
    const std::size_t start = pos;
    while (pos < line.size() && (is_digit(line[pos]) || line[pos] == ',' || line[pos] == '-' || line[pos] == '.')) {
      ++pos;
    }
    // A token right behind a colon is skipped, as in the "30.15" of a time "12:30.15". With a
    // space between, as in "Totaal: 12,50", the amount is read.
    if (start > 0 && line[start - 1] == ':') continue;
    // Tokens that are not amounts leave `last` alone, so "12,50 3" still gives 12.50.
    if (auto amount = token_amount(line.substr(start, pos - start))) last = *amount;
  }
  return last;
}

// Leaves `vat_consistent` absent when a value is missing, there are several VAT lines or the
// arithmetic fails. False therefore means that the check ran and found a mismatch.
ReceiptValidation validate_receipt_vat(const ReceiptSuggestion& s) {
  ReceiptValidation result;
  if (s.vat_lines.size() > 1 || !s.total || !s.vat_amount || !s.vat_rate) return result;
  // At a zero rate the amount must be exactly zero; the tolerance used below does not apply.
  if (*s.vat_rate == 0) {
    if (s.vat_amount->is_zero()) {
      result.vat_consistent = true;
    } else {
      result.warnings.push_back(fmt::format(
          "BTW-tarief 0% maar bon vermeldt BTW-bedrag {}; mogelijk verkeerd tarief gelezen", s.vat_amount->to_string()));
      result.vat_consistent = false;
    }
    return result;
  }
  const Decimal rate = Decimal::from_int(*s.vat_rate);
  // The total includes VAT, so the expected VAT is total × rate / (100 + rate): 121.00 at 21%
  // gives 2541 / 121 = 21.00.
  const auto product = s.total->checked_mul(rate);
  if (!product) return result;
  const auto expected = product->checked_div(Decimal::from_int(100 + *s.vat_rate));
  if (!expected) return result;
  const auto difference = s.vat_amount->checked_sub(*expected);
  const auto one_percent = expected->abs().checked_div(Decimal::from_int(100));
  if (!difference || !one_percent) return result;
  const Decimal minimum = *Decimal::parse_plain("0.02");
  // The tolerance is one percent of the expected VAT but at least 0.02: for 21.00 it is 0.21, and
  // for 0.21 the minimum applies.
  const Decimal tolerance = std::max(minimum, *one_percent);
  if (difference->abs() <= tolerance) {
    result.vat_consistent = true;
    return result;
  }
  result.warnings.push_back(fmt::format("BTW {}% × subtotaal zou {} geven, bon vermeldt {} (verschil {})",
                                        *s.vat_rate, expected->round_dp(2).to_string(), s.vat_amount->to_string(),
                                        difference->abs().round_dp(2).to_string()));
  result.vat_consistent = false;
  return result;
}

ReceiptSuggestion parse_receipt(std::string_view text, const std::vector<OcrLine>* ocr_lines) {
  ReceiptSuggestion s;
  s.raw_text = std::string(text);
  const auto lines = text_lines(text);
  s.date = find_date(text);

  bool from_table = false;
  if (ocr_lines != nullptr) {
    s.vat_lines = read_vat_table(*ocr_lines);
    from_table = !s.vat_lines.empty();
  }
  // Each text line must hold both a rate and an amount to become a VAT line here.
  if (!from_table) {
    for (std::string_view line : lines) {
      if (!mentions_vat(lowered(line))) continue;
      const auto percentage = find_vat_percentage(line);
      if (!percentage || *percentage > 30) continue;
      if (const auto amount = parse_line_amount(line)) {
        s.vat_lines.push_back(VatLine{static_cast<std::uint8_t>(*percentage), *amount});
      }
    }
  }
  if (!s.vat_lines.empty()) {
    // The line with the largest VAT amount supplies the receipt's amount and rate; on a tie the
    // later one does. The pointer stays valid because `vat_lines` does not change while it is in
    // use.
    const VatLine* largest = &s.vat_lines.front();
    for (const auto& line : s.vat_lines) {
      if (line.amount >= largest->amount) largest = &line;
    }
    s.vat_amount = largest->amount;
    s.vat_rate = largest->rate;
  } else {
    // No line had both parts, so rate and amount are collected separately and may come from
    // different lines. The last find of each wins.
    for (std::string_view line : lines) {
      if (!mentions_vat(lowered(line))) continue;
      if (const auto rate = vat_rate_of(line)) s.vat_rate = rate;
      if (const auto amount = parse_line_amount(line)) s.vat_amount = amount;
    }
  }

  // Runs after the VAT is settled, since find_total keeps that amount out of its tally.
  s.total = find_total(lines, s.vat_amount);
  if (s.total && s.vat_amount) {
    // A subtotal of zero or less is left absent.
    if (const auto subtotal = s.total->checked_sub(*s.vat_amount); subtotal && subtotal->is_positive()) {
      s.subtotal = subtotal;
    }
  }
  s.supplier = find_supplier(lines);
  // Must stay last: it reads the total, rate, amount and VAT lines set above.
  s.validation = validate_receipt_vat(s);
  return s;
}

// Every row must hold at least one cell, as its first cell gives the row's position. With
// `header_y` 100, rows at 101 to 350 are kept.
std::vector<std::vector<OcrLine>> rows_below_header(const std::vector<std::vector<OcrLine>>& rows,
                                                    std::size_t header_index, std::int32_t header_y) {
  std::vector<std::vector<OcrLine>> below;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i == header_index) continue;
    // Widened to 64 bits so that the subtraction cannot overflow for extreme coordinates.
    const std::int64_t y = rows[i].front().y;
    if (y > header_y && y - header_y <= 250) below.push_back(rows[i]);
  }
  return below;
}

// Groups the positioned lines into rows by height on the page, finds the header row, then reads a
// rate and a VAT amount from each row below it. Without a header the result is empty, and
// parse_receipt turns to the plain text.
std::vector<VatLine> read_vat_table(const std::vector<OcrLine>& lines) {
  if (lines.empty()) return {};
  std::vector<std::int32_t> heights;
  for (const auto& line : lines) heights.push_back(line.height < 2 ? 1 : line.height);
  std::ranges::sort(heights);
  const std::int32_t median = heights[heights.size() / 2];
  // Two lines share a row when their y differs by at most 0.6 of the median height, cut to a whole
  // number. Heights 20, 24 and 30 give 24 and a tolerance of 14; the floor of 15 keeps tiny boxes
  // from making it too strict.
  const float scaled = static_cast<float>(std::max(median, 15)) * 0.6f;
  const std::int32_t tolerance = static_cast<std::int32_t>(scaled);

  std::vector<std::vector<OcrLine>> rows;
  for (const auto& line : lines) {
    bool placed = false;
    for (auto& row : rows) {
      // Measured against the row's first cell and not its latest, so a row cannot drift down the
      // page as cells join it.
      const std::int64_t distance = static_cast<std::int64_t>(row.front().y) - line.y;
      if ((distance < 0 ? -distance : distance) <= tolerance) {
        row.push_back(line);
        placed = true;
        break;
      }
    }
    if (!placed) rows.push_back({line});
  }
  std::ranges::stable_sort(rows, {}, [](const std::vector<OcrLine>& row) { return row.front().y; });

  std::optional<std::size_t> header;
  for (std::size_t i = 0; i < rows.size() && !header; ++i) {
    std::string text;
    for (const auto& cell : rows[i]) {
      if (!text.empty()) text.push_back(' ');
      text += cell.text;
    }
    const std::string low = lowered(text);
    // "8tw" and "brut0" accept a digit read in place of a similar letter.
    if ((mentions_vat(low) || contains(low, "8tw")) && contains_any(low, {"netto", "nettu", "bruto", "brut0"})) {
      header = i;
    }
  }
  if (!header) return {};

  std::vector<VatLine> result;
  for (auto row : rows_below_header(rows, *header, rows[*header].front().y)) {
    // Cells arrive in the order of the input, so they are sorted left to right before the amounts
    // are picked by position. `row` is a copy, and `rows` stays as it was.
    std::ranges::stable_sort(row, {}, &OcrLine::x);
    std::optional<std::uint8_t> rate;
    std::vector<Decimal> amounts;
    for (const auto& cell : row) {
      if (!rate) rate = vat_rate_of(cell.text);
      if (auto amount = parse_line_amount(cell.text)) amounts.push_back(*amount);
    }
    if (amounts.size() < 2 || !rate) continue;
    // Of two amounts the left one is taken as the VAT, otherwise the middle one: 100,00 / 21,00 /
    // 121,00 gives index 1, 21.00. With an even count it is the right one of the middle pair.
    const Decimal taken = amounts.size() == 2 ? amounts[0] : amounts[amounts.size() / 2];
    result.push_back(VatLine{*rate, taken});
  }
  return result;
}

core::Json vat_line_json(const VatLine& line) {
  return core::Json::object({{"rate", static_cast<std::uint64_t>(line.rate)}, {"amount", core::Json::decimal(line.amount)}});
}

// The warnings array is present even when empty, and `vat_consistent` is handed on as the optional
// itself, not collapsed to false.
core::Json receipt_validation_json(const ReceiptValidation& validation) {
  core::Json warnings = core::Json::array();
  for (const auto& warning : validation.warnings) warnings.push(warning);
  return core::Json::object({{"vat_consistent", validation.vat_consistent}, {"warnings", std::move(warnings)}});
}

}  // namespace documents
