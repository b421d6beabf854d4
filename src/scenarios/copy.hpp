// What-if scenarios are companies copied from a parent company. This header is the one copy step
// that every road into a scenario uses: from a live company, or from a company inside a backup
// image attached to the connection.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"
#include "storage/db.hpp"

namespace scenarios {

// The tables copied into a scenario, parents before the tables that refer to them (a scenario goes
// with every row it holds, in these tables and all others: companies/purge.hpp). Every one has a
// company_id column at the front of its primary key, so copies under a new company id collide with
// nothing and keep their references.
inline constexpr std::array<std::string_view, 15> SCENARIO_COPY_TABLES = {
    "settings",  "ledger_accounts",       "journals",   "fiscal_years",        "fiscal_periods",
    "vat_codes", "ob_rubriek_mapping",    "relations",  "relation_bank_accounts", "transactions",
    "transaction_lines", "budgets", "annual_report_texts", "margin_period_totals", "sequences"};

// Rows inserted per table, in the order of SCENARIO_COPY_TABLES (0 for a table skipped).
using RowsCopied = std::vector<std::pair<std::string, std::int64_t>>;

// Copies the rows of `source_company` in schema `source_schema` ("main", or the name a backup
// image is attached under) into `target_company` of the live schema, table by table. Columns are
// the live table's that the source table also has (live order); live-only columns take their
// defaults, source-only columns stay behind. A table missing on either side, or without
// company_id, copies nothing. Secret settings and mailbox_imap_* settings are never copied.
// Runs on the caller's connection inside the caller's transaction (the target company's row must
// exist already); the first failing table ends it with Storage "copy '<table>': <cause>".
core::Result<RowsCopied> copy_company_tables(storage::Connection& connection, std::string_view source_schema,
                                             std::string_view source_company, std::string_view target_company);

}  // namespace scenarios
