// Reading a receipt's OCR text into a booking suggestion: the date, the total, the VAT lines, the
// supplier's name as printed and a check that the VAT fits the total. Pure functions: no
// settings, no storage, no failure; what cannot be read stays absent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/decimal.hpp"
#include "core/json.hpp"

namespace documents {

// One recognised line of the OCR service's answer, with its box.
struct OcrLine {
  std::string text;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
};

struct VatLine {
  std::uint8_t rate = 0;  // whole percent, 0 to 30
  core::Decimal amount;
  friend bool operator==(const VatLine&, const VatLine&) = default;
};

struct ReceiptValidation {
  std::vector<std::string> warnings;     // zero or one Dutch warning
  std::optional<bool> vat_consistent;    // absent when the check did not run
};

struct ReceiptSuggestion {
  std::optional<std::string> date;  // "%Y-%m-%d"
  std::optional<core::Decimal> total;
  std::optional<core::Decimal> vat_amount;
  std::optional<std::uint8_t> vat_rate;
  std::vector<VatLine> vat_lines;
  std::optional<core::Decimal> subtotal;
  std::optional<std::string> supplier;
  ReceiptValidation validation;
  std::string raw_text;
};

// `lines` are the OCR service's positioned lines, when it gave any; VAT tables are read from
// them first.
ReceiptSuggestion parse_receipt(std::string_view text, const std::vector<OcrLine>* lines = nullptr);

// The lines of a text: cut at "\n", a "\r" before it dropped, no empty last line after a final "\n".
std::vector<std::string_view> text_lines(std::string_view text);
// ASCII letters lowered, everything else unchanged.
std::string lowered(std::string_view line);
// Any of the VAT words of the languages receipts come in, as a plain substring of a lowered line.
bool mentions_vat(std::string_view lowered_line);
// The first "<digits>[.,<digits>] *%" whose whole part is 0..255.
std::optional<std::uint32_t> find_vat_percentage(std::string_view line);
// The last amount token of a line (two decimals behind "," or ".", thousands separators dropped).
std::optional<core::Decimal> parse_line_amount(std::string_view line);

struct DigitsRead {
  std::uint32_t value;
  std::size_t end;
};
std::optional<DigitsRead> read_digits(std::string_view text, std::size_t start, std::size_t min_count,
                                      std::size_t max_count);

ReceiptValidation validate_receipt_vat(const ReceiptSuggestion& suggestion);

// VAT lines from a table of positioned lines: header row (VAT word and a net or gross word), then
// one line per row below it with a rate and at least two amounts.
std::vector<VatLine> read_vat_table(const std::vector<OcrLine>& lines);

// The rows lying below the header (first-line y greater, at most 250 greater), in sorted order.
std::vector<std::vector<OcrLine>> rows_below_header(const std::vector<std::vector<OcrLine>>& rows,
                                                    std::size_t header_index, std::int32_t header_y);

core::Json vat_line_json(const VatLine& line);
core::Json receipt_validation_json(const ReceiptValidation& validation);

}  // namespace documents
