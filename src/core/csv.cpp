#include "core/csv.hpp"

namespace core {

bool csv_needs_neutralising(std::string_view text) {
  if (text.empty()) return false;
  const char first = text.front();
  return first == '=' || first == '+' || first == '-' || first == '@' || first == '\t' || first == '\r';
}

std::string csv_cell(std::string_view text, char delimiter, bool always_quote) {
  const bool neutralise = csv_needs_neutralising(text);
  const bool quote = always_quote || neutralise || text.find(delimiter) != std::string_view::npos ||
                     text.find_first_of("\"\r\n") != std::string_view::npos;
  std::string cell;
  cell.reserve(text.size() + 3);
  if (quote) cell.push_back('"');
  if (neutralise) cell.push_back('\'');
  for (char c : text) {
    if (c == '"' && quote) cell.push_back('"');
    cell.push_back(c);
  }
  if (quote) cell.push_back('"');
  return cell;
}

}  // namespace core
