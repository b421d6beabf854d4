/*
 * Text helpers for the exchange handlers: writing and reading semicolon-separated CSV, naming
 * downloads, and making names fit for archive entries. Writing and reading mirror each other:
 * csv_response() puts a byte order mark in front and parse_csv() takes it off the first cell. The
 * functions share no state and return new values.
 */
#include "exchange/text.hpp"

#include <fmt/format.h>

#include "core/csv.hpp"
#include "core/text.hpp"

namespace exchange {

std::string csv_line(std::span<const std::string> cells) {
  std::string line;
  for (std::size_t i = 0; i < cells.size(); ++i) {
    if (i > 0) line += ';';
    line += core::csv_cell(cells[i], ';');
  }
  line += '\n';
  return line;
}

namespace {

bool plain_name_char(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

bool formula_start(char c) { return c == '=' || c == '+' || c == '-' || c == '@' || c == '\t' || c == '\r'; }

}  // namespace

// Gives the name twice: a reduced ASCII form and a percent-encoded one with every byte kept. For
// "bon é.pdf" these are bon.pdf and bon%20%C3%A9.pdf.
std::string attachment_disposition(std::string_view file_name) {
  std::string plain;
  std::string encoded;
  for (unsigned char c : file_name) {
    if (plain_name_char(c)) plain += static_cast<char>(c);
    if (plain_name_char(c) || c == '~') {
      encoded += static_cast<char>(c);
    } else {
      encoded += fmt::format("%{:02X}", c);
    }
  }
  if (plain.empty()) plain = "download";
  return fmt::format("attachment; filename=\"{}\"; filename*=UTF-8''{}", plain, encoded);
}

http::Response csv_response(std::string_view file_name, std::string body) {
  // The UTF-8 byte order mark lets spreadsheet programs such as Excel recognise the encoding.
  std::string bytes = "\xEF\xBB\xBF";
  bytes += body;
  http::Response response = http::Response::bytes(std::move(bytes), "text/csv; charset=utf-8");
  response.headers.set("Content-Disposition", attachment_disposition(file_name));
  return response;
}

std::vector<std::vector<std::string>> parse_csv(std::string_view text) {
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> row;
  std::string cell;
  bool cell_started = false;  // anything appended, or a quote opened, since the cell began
  bool quoted_cell = false;
  bool in_quotes = false;
  auto end_cell = [&] {
    // Only a quoted cell loses its apostrophe, and only before a formula character: "'=1+1" reads
    // as =1+1, while '=1+1 without quotes stays whole.
    if (quoted_cell && cell.size() >= 2 && cell[0] == '\'' && formula_start(cell[1])) cell.erase(0, 1);
    row.push_back(std::move(cell));
    cell.clear();
    cell_started = false;
    quoted_cell = false;
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_quotes) {
      if (c == '"') {
        if (i + 1 < text.size() && text[i + 1] == '"') {
          cell += '"';
          ++i;
        } else {
          in_quotes = false;
        }
      } else {
        cell += c;
      }
      continue;
    }
    if (c == ';') {
      end_cell();
    } else if (c == '\n') {
      end_cell();
      rows.push_back(std::move(row));
      row.clear();
    } else if (c == '\r') {
      // dropped: "\r\n" reads as "\n", a lone "\r" ends nothing
    } else if (c == '"' && !cell_started) {
      // A quote opens a quoted cell only at its start; later on, as in 5" pipe, it is ordinary
      // text.
      in_quotes = true;
      quoted_cell = true;
      cell_started = true;
    } else {
      cell += c;
      cell_started = true;
    }
  }
  // Picks up a last line without a newline. Text that ends in a newline gets no extra row.
  if (!cell.empty() || !row.empty()) {
    end_cell();
    rows.push_back(std::move(row));
  }
  if (!rows.empty() && !rows.front().empty()) {
    std::string& first = rows.front().front();
    while (first.starts_with("\xEF\xBB\xBF")) first.erase(0, 3);
  }
  return rows;
}

std::optional<std::size_t> find_csv_column(std::span<const std::string> header, std::string_view name) {
  for (std::size_t i = 0; i < header.size(); ++i) {
    if (core::equals_ci_ascii(header[i], name)) return i;
  }
  return std::nullopt;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    auto decoded = core::decode_utf8(bytes, pos);
    if (decoded) {
      out.append(bytes.substr(pos, decoded->length));
      pos += decoded->length;
    } else {
      // One replacement character per undecodable byte; moving on by a single byte lets the next
      // valid character be found.
      out += "\xEF\xBF\xBD";
      ++pos;
    }
  }
  return out;
}

std::string format_decimal_comma(const core::Decimal& amount) {
  // Cuts and does not round: 2.999 becomes 2,99.
  std::string text = amount.to_string_truncated(2);
  for (char& c : text) {
    if (c == '.') c = ',';
  }
  return text;
}

std::string sanitize_entry_name(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (c == '/' || c == '\\') c = '_';
  }
  // Names that mean a folder, and the empty name, get an underscore in front: ".." becomes "_..".
  if (out == "." || out == ".." || out.empty()) out.insert(out.begin(), '_');
  return out;
}

std::string sanitize_invoice_number(std::string_view text) {
  std::string out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[pos]);
    auto decoded = core::decode_utf8(text, pos);
    // Steps by whole characters, so é gives one underscore and not two: F-é/1 becomes F-__1.
    const std::size_t length = decoded ? decoded->length : 1;
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-') {
      out += static_cast<char>(c);
    } else {
      out += '_';
    }
    pos += length;
  }
  return out;
}

}  // namespace exchange
