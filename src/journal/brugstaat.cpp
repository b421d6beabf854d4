#include "journal/brugstaat.hpp"

#include <fmt/format.h>

#include <cmath>

#include "core/decimal.hpp"
#include "core/domain_error.hpp"
#include "core/text.hpp"

namespace journal {

namespace {

using core::Decimal;
using core::Json;

constexpr std::size_t kYearSearchRows = 8;
constexpr std::size_t kHeaderSearchRows = 20;
constexpr std::int32_t kYearMin = 1990;
constexpr std::int32_t kYearMax = 2100;

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool all_ascii_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), is_ascii_digit);
}

std::optional<std::int32_t> year_in(std::string_view piece) {
  while (!piece.empty() && !is_ascii_digit(piece.front())) piece.remove_prefix(1);
  while (!piece.empty() && !is_ascii_digit(piece.back())) piece.remove_suffix(1);
  if (piece.size() != 4 || !all_ascii_digits(piece)) return std::nullopt;
  const std::int32_t year = std::stoi(std::string(piece));
  if (year < kYearMin || year > kYearMax) return std::nullopt;
  return year;
}

std::optional<std::int32_t> detect_fiscal_year(const SheetGrid& grid) {
  for (std::size_t r = 0; r < std::min(grid.size(), kYearSearchRows); ++r) {
    for (const auto& cell : grid[r]) {
      const auto text = brugstaat_cell_text(cell);
      if (!text) continue;
      for (auto piece : core::split_unicode_whitespace(*text)) {
        if (piece.empty()) continue;
        if (auto year = year_in(piece)) return year;
      }
    }
  }
  return std::nullopt;
}

std::string lowered_text(const SheetCell& cell) {
  auto text = brugstaat_cell_text(cell);
  return text ? core::to_lower_unicode(*text) : std::string();
}

// The header row among the first rows and its kind columns, or none.
std::optional<ColumnMapping> detect_header(const SheetGrid& grid) {
  const std::size_t width = grid.empty() ? 0 : grid.front().size();
  for (std::size_t r = 0; r < std::min(grid.size(), kHeaderSearchRows); ++r) {
    const bool tried = std::any_of(grid[r].begin(), grid[r].end(), [](const SheetCell& cell) {
      return classify_brugstaat_header(lowered_text(cell)).has_value();
    });
    if (!tried) continue;
    ColumnMapping mapping;
    for (std::size_t col = 0; col < width; ++col) {
      std::string header = lowered_text(grid[r][col]);
      // The row below may finish a header split over two lines.
      if (r + 1 < grid.size()) {
        if (auto below = brugstaat_cell_text(grid[r + 1][col])) {
          header += ' ';
          header += core::to_lower_unicode(*below);
        }
      }
      const std::string_view trimmed = core::trim_unicode(header);
      if (trimmed.empty()) continue;
      const auto kind = classify_brugstaat_header(trimmed);
      if (!kind) continue;
      const auto column = static_cast<std::uint32_t>(col);
      auto take = [&](std::optional<std::uint32_t>& slot) {
        if (!slot) slot = column;
      };
      if (*kind == "correctie") take(mapping.correctie_begin_col);
      if (*kind == "vjp") take(mapping.vjp_col);
      if (*kind == "jaarrekening") take(mapping.jaarrekening_col);
      if (*kind == "interne") take(mapping.interne_col);
    }
    if (mapping.correctie_begin_col || mapping.vjp_col) {
      mapping.header_row = static_cast<std::uint32_t>(r);
      return mapping;
    }
  }
  return std::nullopt;
}

std::optional<std::string> amount_at(const std::vector<SheetCell>& row, std::optional<std::uint32_t> column) {
  if (!column || *column >= row.size()) return std::nullopt;
  return parse_brugstaat_amount(row[*column]);
}

// A text amount with Dutch or English separators, as a decimal text.
std::optional<std::string> parse_text_amount(std::string_view raw) {
  std::string text{core::trim_unicode(raw)};
  if (text.empty()) return std::nullopt;
  std::erase(text, ' ');
  const auto last_comma = text.rfind(',');
  const auto last_point = text.rfind('.');
  if (last_comma != std::string::npos && last_point != std::string::npos) {
    if (last_point > last_comma) {
      std::erase(text, ',');
    } else {
      std::erase(text, '.');
      std::replace(text.begin(), text.end(), ',', '.');
    }
  } else if (last_comma != std::string::npos) {
    std::replace(text.begin(), text.end(), ',', '.');
  }
  // An optional sign, digits, at most one point: nothing else reads as an amount.
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) digits.remove_prefix(1);
  if (digits.empty() || std::count(digits.begin(), digits.end(), '.') > 1 ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return is_ascii_digit(c) || c == '.'; }) ||
      !std::any_of(digits.begin(), digits.end(), is_ascii_digit)) {
    return std::nullopt;
  }
  auto value = Decimal::parse_plain(text);
  if (!value) return std::nullopt;
  return value->to_string();
}

}  // namespace

std::optional<std::string> brugstaat_cell_text(const SheetCell& cell) {
  switch (cell.kind) {
    case SheetCell::Kind::Number: {
      if (!std::isfinite(cell.number)) return std::nullopt;
      if (auto value = Decimal::from_double(cell.number)) return value->normalized().to_string();
      if (cell.number == std::trunc(cell.number)) return fmt::format("{:.0f}", cell.number);
      return std::nullopt;
    }
    case SheetCell::Kind::Text: {
      const std::string_view trimmed = core::trim_unicode(cell.text);
      if (trimmed.empty()) return std::nullopt;
      return std::string(trimmed);
    }
    case SheetCell::Kind::Boolean: return std::string(cell.boolean ? "true" : "false");
    default: return std::nullopt;
  }
}

std::optional<std::string_view> classify_brugstaat_header(std::string_view h) {
  auto has = [&](std::string_view needle) { return h.find(needle) != std::string_view::npos; };
  if (has("correctie") && (has("begin") || has("balans"))) return "correctie";
  if (has("vjp") || has("year-end") || has("jaarend") || has("nog te ontvangen") || has("nog te betalen")) return "vjp";
  if (has("jaarrekening")) return "jaarrekening";
  if (has("intern") && (has("saldi") || has("balans"))) return "interne";
  return std::nullopt;
}

std::optional<AccountCell> split_account_cell(std::string_view text) {
  const std::string_view trimmed = core::trim_unicode(text);
  if (trimmed.empty()) return std::nullopt;
  // The account is what stands before the first white space character.
  std::size_t split = 0;
  while (split < trimmed.size()) {
    auto decoded = core::decode_utf8(trimmed, split);
    if (!decoded) return std::nullopt;
    if (core::is_unicode_whitespace(decoded->code_point)) break;
    split += decoded->length;
  }
  if (split >= trimmed.size()) return std::nullopt;
  const std::string_view account = trimmed.substr(0, split);
  const std::string_view description = core::trim_unicode(trimmed.substr(split));
  if (account.size() < 2 || account.size() > 8 || !all_ascii_digits(account) || description.empty()) {
    return std::nullopt;
  }
  return AccountCell{std::string(account), std::string(description)};
}

std::optional<std::string> parse_brugstaat_amount(const SheetCell& cell) {
  switch (cell.kind) {
    case SheetCell::Kind::Number: {
      if (!std::isfinite(cell.number)) return std::nullopt;
      // Whole cents, halves away from zero: 0.125 -> 0.13, -0.005 -> -0.01.
      const double cents = std::round(cell.number * 100.0);
      if (!std::isfinite(cents) || std::fabs(cents) >= 7.9e28) return std::nullopt;
      auto value = Decimal::from_parts(static_cast<__int128>(cents), 2);
      if (!value) return std::nullopt;
      return value->to_string();
    }
    case SheetCell::Kind::Text: return parse_text_amount(cell.text);
    default: return std::nullopt;
  }
}

std::expected<BrugstaatSheet, std::string> detect_brugstaat_columns(const SheetGrid& grid) {
  BrugstaatSheet sheet;
  sheet.detected_fiscal_year = detect_fiscal_year(grid);
  auto header = detect_header(grid);
  if (!header) {
    return std::unexpected(
        std::string("geen 'correctie beginbalans' of 'vjp's' kolom gevonden \u2014 is dit echt een brugstaat?"));
  }
  sheet.columns = *header;
  const std::size_t first_data_row = *header->header_row + 2;

  // The account column: the one where most cells read as "number description".
  std::vector<std::size_t> counts(grid.empty() ? 0 : grid.front().size(), 0);
  for (std::size_t r = first_data_row; r < grid.size(); ++r) {
    for (std::size_t col = 0; col < grid[r].size(); ++col) {
      const auto text = brugstaat_cell_text(grid[r][col]);
      if (text && split_account_cell(*text)) ++counts[col];
    }
  }
  const auto best = std::max_element(counts.begin(), counts.end());
  if (best == counts.end() || *best < 2) return std::unexpected(std::string("geen kolom met rekeningnummers gevonden"));
  const auto account_col = static_cast<std::uint32_t>(best - counts.begin());
  sheet.columns.account_col = account_col;

  for (std::size_t r = first_data_row; r < grid.size(); ++r) {
    const auto& row = grid[r];
    if (account_col >= row.size()) continue;
    const auto text = brugstaat_cell_text(row[account_col]);
    if (!text) continue;
    auto account = split_account_cell(*text);
    if (!account) continue;
    AccountRow out;
    out.source_row = static_cast<std::uint32_t>(r + 1);
    out.account_id = std::move(account->account_id);
    out.description = std::move(account->description);
    out.interne = amount_at(row, sheet.columns.interne_col);
    out.correctie_begin = amount_at(row, sheet.columns.correctie_begin_col);
    out.vjp = amount_at(row, sheet.columns.vjp_col);
    out.jaarrekening = amount_at(row, sheet.columns.jaarrekening_col);
    sheet.rows.push_back(std::move(out));
  }
  return sheet;
}

std::expected<BrugstaatSheet, std::string> read_xlsx_rows(std::string_view bytes, const XlsxLimits& limits) {
  auto grid = read_first_sheet(bytes, limits);
  if (!grid) {
    switch (grid.error().stage) {
      case XlsxFailure::Stage::Open: return std::unexpected("kan xlsx niet openen: " + grid.error().message);
      case XlsxFailure::Stage::NoSheets: return std::unexpected(std::string("geen sheets in xlsx"));
      case XlsxFailure::Stage::Sheet: return std::unexpected("kan sheet niet lezen: " + grid.error().message);
    }
  }
  return detect_brugstaat_columns(*grid);
}

namespace {

struct Kind {
  bool include = false;
  std::optional<std::uint32_t> column;
  std::string_view label;
  std::string description;
  std::string date;
  std::string counter_account;
};

const std::optional<std::string>* row_amount(const BrugstaatSheet& sheet, const AccountRow& row,
                                             std::uint32_t column) {
  const auto& c = sheet.columns;
  if (c.correctie_begin_col == column) return &row.correctie_begin;
  if (c.vjp_col == column) return &row.vjp;
  if (c.interne_col == column) return &row.interne;
  if (c.jaarrekening_col == column) return &row.jaarrekening;
  return nullptr;
}

bool has_text(const std::optional<std::string>& value) { return value && !core::is_blank(*value); }

}  // namespace

Proposal build_brugstaat_proposal(const BrugstaatSheet& sheet, const ProposalConfig& config) {
  Proposal proposal;
  const std::string journal = has_text(config.journal_id) ? *config.journal_id : "MEMO";
  const std::int32_t year = config.fiscal_year;
  const Kind kinds[] = {
      {config.include_correctie, config.correctie_col_override ? config.correctie_col_override
                                                                : sheet.columns.correctie_begin_col,
       "correctie beginbalans", fmt::format("Correctie beginbalans {}", year),
       config.date_correctie && !config.date_correctie->empty() ? *config.date_correctie
                                                                : fmt::format("{}-01-01", year),
       has_text(config.tegen_rek_correctie) ? *config.tegen_rek_correctie : "99997"},
      {config.include_vjp, config.vjp_col_override ? config.vjp_col_override : sheet.columns.vjp_col, "vjp's",
       fmt::format("VJP's {}", year),
       config.date_vjp && !config.date_vjp->empty() ? *config.date_vjp : fmt::format("{}-12-31", year),
       has_text(config.tegen_rek_vjp) ? *config.tegen_rek_vjp : "99998"},
  };
  for (const auto& kind : kinds) {
    if (!kind.include || !kind.column) continue;
    ProposedEntry entry{journal, kind.date, kind.description, {}};
    core::DecimalSum total;
    for (const auto& row : sheet.rows) {
      const auto* amount_text = row_amount(sheet, row, *kind.column);
      if (!amount_text || !*amount_text) continue;
      auto amount = Decimal::parse_plain(**amount_text);
      if (!amount || amount->is_zero()) continue;
      ProposedLine line;
      line.account_id = row.account_id;
      if (amount->is_positive()) {
        line.debit = amount->to_string();
      } else {
        line.credit = amount->abs().to_string();
      }
      line.description = fmt::format("{} ({})", kind.description, row.description);
      entry.lines.push_back(std::move(line));
      total.add(*amount);
    }
    if (entry.lines.empty()) continue;
    // A sum beyond the decimal range cannot be closed honestly; it is reported instead.
    const auto delta = total.result();
    if (!delta) {
      proposal.warnings.push_back(fmt::format("Kolom '{}' is te groot om op te tellen — controleer de bron.", kind.label));
    } else if (!delta->is_zero()) {
      const bool counter_used = std::any_of(entry.lines.begin(), entry.lines.end(),
                                            [&](const ProposedLine& l) { return l.account_id == kind.counter_account; });
      if (counter_used) {
        proposal.warnings.push_back(fmt::format(
            "Kolom '{}' is niet in balans (delta: {}) ondanks dat sluitrekening {} al voorkomt \u2014 controleer de bron.",
            kind.label, delta->to_string(), kind.counter_account));
      } else {
        ProposedLine closing;
        closing.account_id = kind.counter_account;
        if (delta->is_positive()) {
          closing.credit = delta->to_string();
        } else {
          closing.debit = delta->abs().to_string();
        }
        closing.description = fmt::format("{} (sluitpost)", kind.description);
        entry.lines.push_back(std::move(closing));
        proposal.warnings.push_back(fmt::format("Kolom '{}' had een delta van {}; automatisch sluitpost toegevoegd op {}.",
                                                kind.label, delta->to_string(), kind.counter_account));
      }
    }
    proposal.entries.push_back(std::move(entry));
  }
  return proposal;
}

Json to_json(const ColumnMapping& c) {
  return Json::object({{"account_col", c.account_col},
                       {"interne_col", c.interne_col},
                       {"correctie_begin_col", c.correctie_begin_col},
                       {"vjp_col", c.vjp_col},
                       {"jaarrekening_col", c.jaarrekening_col},
                       {"header_row", c.header_row}});
}

Json to_json(const AccountRow& row) {
  return Json::object({{"source_row", row.source_row},
                       {"account_id", row.account_id},
                       {"description", row.description},
                       {"interne", row.interne},
                       {"correctie_begin", row.correctie_begin},
                       {"vjp", row.vjp},
                       {"jaarrekening", row.jaarrekening}});
}

Json to_json(const Proposal& proposal) {
  Json::Array entries;
  for (const auto& entry : proposal.entries) {
    Json::Array lines;
    for (const auto& line : entry.lines) {
      lines.push_back(Json::object({{"account_id", line.account_id},
                                    {"debit", line.debit},
                                    {"credit", line.credit},
                                    {"description", line.description}}));
    }
    entries.push_back(Json::object({{"journal_id", entry.journal_id},
                                    {"date", entry.date},
                                    {"description", entry.description},
                                    {"lines", Json(std::move(lines))}}));
  }
  Json::Array warnings(proposal.warnings.begin(), proposal.warnings.end());
  return Json::object({{"entries", Json(std::move(entries))}, {"warnings", Json(std::move(warnings))}});
}

}  // namespace journal
