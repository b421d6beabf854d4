// The small text forms the export and import files share: CSV lines and their reading back,
// download names, archive entry names, the Dutch decimal comma.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/decimal.hpp"
#include "http/message.hpp"

namespace exchange {

// One CSV line of the master-data files: cells through core::csv_cell (";" between them, a cell
// starting like a formula neutralised with a leading "'"), ended by a line feed.
std::string csv_line(std::span<const std::string> cells);

// The download of a CSV file: the byte-order mark, then `body`; "text/csv; charset=utf-8".
http::Response csv_response(std::string_view file_name, std::string body);

// `attachment; filename="…"; filename*=UTF-8''…`: only letters, digits, ".", "_" and "-" of the
// name stand in the plain form, so no name (a company id, say) can bend the header; the full
// name goes percent-encoded into filename*.
std::string attachment_disposition(std::string_view file_name);

// The rows of an import file, split in the import dialect: ";" separates cells, a double quote
// opens a quoted cell only at the start of an empty cell, "" inside quotes is one quote, "\r"
// outside quotes is dropped, leading U+FEFF of the first cell removed. A quoted cell that starts
// with "'" before a formula start (= + - @ tab CR) loses that "'": it is what the exports put
// there, so an exported file reads back as it was stored.
std::vector<std::vector<std::string>> parse_csv(std::string_view text);

// The index of the first header cell equal to `name` with ASCII letters compared without case.
std::optional<std::size_t> find_csv_column(std::span<const std::string> header, std::string_view name);

// Bytes as UTF-8, every invalid sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// Two decimals cut towards zero, "," for the point: 1234.5 -> 1234,50, -0.004 -> -0,00.
std::string format_decimal_comma(const core::Decimal& amount);

// A document's file name as the last part of an archive path: "/" and "\" become "_", and a
// name that would still read as ".." or "." gets a "_" in front; nothing else changes.
std::string sanitize_entry_name(std::string_view name);

// Invoice number for a download name: ASCII letters, digits and "-" stay, every other character
// (one per Unicode scalar value) becomes "_".
std::string sanitize_invoice_number(std::string_view text);

}  // namespace exchange
