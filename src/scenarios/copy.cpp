#include "scenarios/copy.hpp"

#include <unordered_set>

#include <fmt/format.h>

#include "storage/account_totals.hpp"
#include "storage/identifiers.hpp"

namespace scenarios {

namespace {

core::Result<std::vector<std::string>> column_names(storage::Connection& c, std::string_view schema,
                                                    std::string_view table) {
  // PRAGMA takes no bound parameters; both names are quoted identifiers from fixed lists or the
  // caller's own schema name.
  auto statement = TRY(c.prepare(fmt::format("PRAGMA {}.table_info({})", storage::quote_identifier(schema),
                                             storage::quote_identifier(table))));
  std::vector<std::string> names;
  while (TRY(statement.step())) names.push_back(TRY(statement.text("name")));
  return names;
}

// Settings a copy never takes along: secrets, and the company's mailbox.
constexpr std::string_view kSettingsFilter =
    " AND key NOT IN ('smtp_password', 'mailbox_imap_password', 'backup_encryption_password', 'kvk_api_key', "
    "'integrations_master_key') AND substr(key, 1, 13) <> 'mailbox_imap_'";

core::Result<void> copy_tables(storage::Connection& c, std::string_view source_schema, std::string_view source_company,
                               std::string_view target_company, RowsCopied& copied) {
  for (const std::string_view table : SCENARIO_COPY_TABLES) {
    auto fail_copy = [&](const core::DomainError& error) {
      return core::fail(core::DomainError::storage(fmt::format("copy '{}': {}", table, error.text())));
    };
    auto live = column_names(c, "main", table);
    if (!live) return fail_copy(live.error());
    auto source = column_names(c, source_schema, table);
    if (!source) return fail_copy(source.error());
    const std::unordered_set<std::string> in_source(source->begin(), source->end());

    std::string columns;
    std::string selection;
    bool has_company = false;
    for (const auto& column : *live) {
      if (!in_source.contains(column)) continue;
      if (!columns.empty()) {
        columns += ", ";
        selection += ", ";
      }
      columns += storage::quote_identifier(column);
      if (column == "company_id") {
        has_company = true;
        selection += "?1";
      } else {
        selection += storage::quote_identifier(column);
      }
    }
    if (!has_company) {
      copied.emplace_back(std::string(table), 0);
      continue;
    }
    const std::string sql = fmt::format("INSERT INTO main.{} ({}) SELECT {} FROM {}.{} WHERE company_id = ?2{}",
                                        storage::quote_identifier(table), columns, selection,
                                        storage::quote_identifier(source_schema), storage::quote_identifier(table),
                                        table == "settings" ? kSettingsFilter : std::string_view());
    auto inserted = c.execute(sql, target_company, source_company);
    if (!inserted) return fail_copy(inserted.error());
    copied.emplace_back(std::string(table), *inserted);
  }
  return {};
}

}  // namespace

core::Result<RowsCopied> copy_company_tables(storage::Connection& c, std::string_view source_schema,
                                             std::string_view source_company, std::string_view target_company) {
  RowsCopied copied;
  // A live company's account totals are kept exact with its lines in every write, so the copy
  // takes its cells along as they are: the copied lines are the same lines. A backup image may
  // come from before the totals existed (or hold none that can be trusted), so there the totals
  // are built from the copied lines.
  if (source_schema == "main" && TRY(storage::account_totals_built(c))) {
    TRY(copy_tables(c, source_schema, source_company, target_company, copied));
    TRY(storage::copy_account_totals(c, source_company, target_company));
    return copied;
  }
  TRY(storage::write_booking_lines(c, target_company, storage::LinesChange::Company, {},
                                   [&]() -> core::Result<void> { return copy_tables(c, source_schema, source_company,
                                                                                    target_company, copied); }));
  return copied;
}

}  // namespace scenarios
