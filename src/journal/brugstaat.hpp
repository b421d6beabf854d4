// A bridge statement (brugstaat) carries each ledger account from the internal trial balance to
// the balance in the annual accounts through a correction of the opening balance and year-end
// postings (vjp's). Reading finds the header row, the amount columns and the account column of
// the first worksheet; the proposal turns the correction and vjp columns into journal entries.
// Everything here is pure computation on the uploaded bytes.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "journal/entry_requests.hpp"
#include "journal/xlsx_reader.hpp"

namespace journal {

struct ColumnMapping {
  std::optional<std::uint32_t> account_col;
  std::optional<std::uint32_t> interne_col;
  std::optional<std::uint32_t> correctie_begin_col;
  std::optional<std::uint32_t> vjp_col;
  std::optional<std::uint32_t> jaarrekening_col;
  std::optional<std::uint32_t> header_row;
};

struct AccountRow {
  std::uint32_t source_row = 0;  // grid position plus 1
  std::string account_id;
  std::string description;
  std::optional<std::string> interne;
  std::optional<std::string> correctie_begin;
  std::optional<std::string> vjp;
  std::optional<std::string> jaarrekening;
};

struct BrugstaatSheet {
  ColumnMapping columns;
  std::vector<AccountRow> rows;
  std::optional<std::int32_t> detected_fiscal_year;
};

std::expected<BrugstaatSheet, std::string> read_xlsx_rows(std::string_view bytes, const XlsxLimits& limits = {});
std::expected<BrugstaatSheet, std::string> detect_brugstaat_columns(const SheetGrid& grid);

// "correctie", "vjp", "jaarrekening", "interne", or none, for a lowercased header text.
std::optional<std::string_view> classify_brugstaat_header(std::string_view lowered);
struct AccountCell {
  std::string account_id;
  std::string description;
};
std::optional<AccountCell> split_account_cell(std::string_view text);
std::optional<std::string> parse_brugstaat_amount(const SheetCell& cell);
// The text a cell shows for years, headers and account numbers; none for dates, errors, empties.
std::optional<std::string> brugstaat_cell_text(const SheetCell& cell);

struct ProposedLine {
  std::string account_id;
  std::optional<std::string> debit;
  std::optional<std::string> credit;
  std::string description;
};
struct ProposedEntry {
  std::string journal_id;
  std::string date;
  std::string description;
  std::vector<ProposedLine> lines;
};
struct Proposal {
  std::vector<ProposedEntry> entries;
  std::vector<std::string> warnings;
};

Proposal build_brugstaat_proposal(const BrugstaatSheet& sheet, const ProposalConfig& config);

core::Json to_json(const ColumnMapping& columns);
core::Json to_json(const AccountRow& row);
core::Json to_json(const Proposal& proposal);

}  // namespace journal
