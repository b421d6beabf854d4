// Reads the first worksheet of an xlsx workbook (Office Open XML) from bytes into a rectangular
// grid of typed cells. Uploaded workbooks are outside input, and a package of a few dozen KiB
// can unpack to a sheet of many MiB: every part is read as it is unpacked, by a pull reader that
// keeps no tree, and only what the grid needs is kept (of the shared strings only those the
// sheet uses). The package is capped in parts and in unpacked bytes, every part in elements and
// nesting, the grid in rows, cells (one far-off cell cannot stretch it) and bytes of text; only
// the parts the first sheet needs are unpacked, and a document type declaration is refused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace journal {

struct SheetCell {
  enum class Kind : std::uint8_t { Empty, Number, Text, Boolean, DateTime, IsoDateTime, Error };
  Kind kind = Kind::Empty;
  double number = 0;  // Number and DateTime (the spreadsheet's serial day number)
  std::string text;   // Text, IsoDateTime ("2024-01-31T00:00:00"), Error ("#DIV/0!")
  bool boolean = false;
};

// Rows of equal length, from the sheet's first used row and column to its last.
using SheetGrid = std::vector<std::vector<SheetCell>>;

// The cells and text bytes bound what a read keeps: with them a workbook at the route's 2 MiB
// upload cap costs a few MiB however it is built, while a bridge statement of a few thousand
// accounts over a dozen columns stays well within them.
struct XlsxLimits {
  std::size_t unpacked_bytes_max = 64u << 20;
  std::size_t parts_max = 1'000;
  std::size_t rows_max = 100'000;
  std::size_t cells_max = 40'000;
  std::size_t text_bytes_max = 512u << 10;
  std::size_t sheet_elements_max = 2'000'000;
};

// Why a read failed, and at which stage: opening the workbook or reading its first sheet.
struct XlsxFailure {
  enum class Stage { Open, NoSheets, Sheet };
  Stage stage = Stage::Open;
  std::string message;
};

std::expected<SheetGrid, XlsxFailure> read_first_sheet(std::string_view bytes, const XlsxLimits& limits = {});

}  // namespace journal
