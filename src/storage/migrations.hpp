// Brings the schema up to date at every start and checks the company guards afterwards.
//
// There is no table of applied scripts: every embedded script runs again at every start. The
// scripts are written for that (CREATE ... IF NOT EXISTS; a repeated ADD COLUMN fails and is
// passed over), so a database of any earlier age is upgraded by the same run. The one exception
// is a group of statements that must act only once; see `plan_migration_script`. A statement
// that fails for any other reason than its effect being in place already stops the run.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace storage {

class Pool;

// The company-scoped tables that must carry their "trg_<table>_company_fk" insert trigger and
// whose rows are counted for vanished companies. Not every table with a company_id is listed
// (settings, audit_log, the rule tables and a few others are not); the list is fixed here and
// never read from the database, so it may serve as a list of identifiers in SQL text.
inline constexpr std::array<std::string_view, 46> kTenantTables = {
    "transactions",
    "transaction_lines",
    "relations",
    "ledger_accounts",
    "journals",
    "fiscal_periods",
    "fiscal_years",
    "vat_codes",
    "booking_templates",
    "budgets",
    "documents",
    "annual_report_sections",
    "annual_report_section_accounts",
    "annual_report_texts",
    "api_keys",
    "fixed_assets",
    "mailbox_messages",
    "margin_goods",
    "margin_period_totals",
    "ocr_supplier_rules",
    "partner_profit_shares",
    "relation_bank_accounts",
    "stakeholders",
    "mailbox_filters",
    "anomaly_dismissals",
    "year_end_checklist",
    "mobile_captures",
    "time_entries",
    "integrations",
    "integration_events",
    "integration_runs",
    "relation_external_mappings",
    "psd2_consents",
    "analysis_dimensions",
    "analysis_values",
    "transaction_line_analysis",
    "saved_reports",
    "approval_rules",
    "approval_requests",
    "groups",
    "group_permissions",
    "user_groups",
    "pending_changes",
    "user_invites",
    "transaction_questions",
    "transaction_question_threads",
};

// Cuts one script into its statements, line by line:
// - lines whose trimmed text begins with "--" are dropped, also inside trigger bodies and
//   between the rows of a multi-row INSERT;
// - a statement ends at a line that ends with ";", except inside a trigger body, which runs from
//   a line that is "BEGIN" or ends with " BEGIN" to a line that is exactly "END;" (any case);
// - CR LF counts as LF; a last statement without ";" is kept.
// Statements keep their own lines and line feeds (untrimmed).
//
// Authoring rules that follow: never end a statement line with "; -- comment", never end a line
// outside a trigger with " BEGIN", and put "END;" alone on its line.
std::vector<std::string> split_migration_statements(std::string_view script);

// A statement as the runner executes it. `once_tag` is empty for ordinary statements.
//
// A statement preceded by the comment line "-- once: <tag>" belongs to a run-once group: it runs
// in its script's place only until the group has acted once on a database where the group's
// precondition held, and the runner then records that in a bit of PRAGMA user_version (no extra
// table, so the schema stays exactly what the scripts describe). Like every comment line the
// marker is dropped from the statement text; it tags the next statement that ends after it.
// Known tags:
// - "legacy-roles" (bit 0): putting users made before the first system group into the system
//   group named like their legacy role, and approvers kept by role (while no system group
//   existed) in the like-named group; precondition: system groups exist. The start-up makes
//   those after the scripts, so the group runs in run_migrations_after_seeding: at the first
//   start, a new database is marked before it has a user, and a database written before groups
//   existed gets its memberships. Re-running it at a later start would put a user whom an
//   administrator had removed from all groups back into a group, possibly Admin.
// - "mailbox-uidvalidity" (bit 1): the rebuild of mailbox_messages with imap_uidvalidity in its
//   unique key; precondition: the column is missing. A rebuild group runs only while its
//   precondition holds, all its statements together in one transaction with foreign keys off.
// - "mailbox-filter-mode" (bit 4): the "permissive" filter mode rows of the companies that exist
//   at the first start, into a database that has no such row yet; no precondition, so it acts at
//   the first start whatever it finds. A company made later reads the mode of company default.
struct MigrationStatement {
  std::string sql;
  std::string once_tag;
};
std::vector<MigrationStatement> plan_migration_script(std::string_view script);

// What stopped a run: the script ("NNN_name") and the database's reason.
struct MigrationFailure {
  std::string script;
  std::string reason;
};

struct MigrationReport {
  std::size_t executed = 0;                 // statements that ran without error
  std::size_t skipped = 0;                  // statements whose effect was in place already
  std::vector<std::string> skipped_errors;  // the database's error text of each, in order
  std::size_t held_back = 0;                // run-once statements not run (acted already, or wait)
  std::optional<MigrationFailure> failure;  // set: the run stopped there
};

// Runs every statement of every embedded script in order, each on its own (its own implicit
// transaction, behind the writer lock), then `check_tenant_triggers`. A statement that fails
// because its effect is in place already (an existing column, table, index, trigger or view, or
// a column some script drops) is logged at DEBUG "Migration statement skipped: <error>" and the
// run goes on. Any other failure ("database is locked", a key that existing rows break, a table
// rebuild, the run-once marks) stops the run at once with `failure` set and an ERROR line
// "Migration <script> could not be applied: <reason>"; nothing after it runs. The start-up
// stops on it: the server never runs on a schema that lacks what a script should have done.
[[nodiscard]] MigrationReport run_migrations(Pool& pool);

// The run-once groups that need what the start-up seeds after the scripts (today "legacy-roles",
// which needs the system groups), run by the start-up right after its seeding and before the
// first administrator is made. A group whose precondition holds runs all its statements and
// writes its mark in one transaction; one whose precondition fails waits, unmarked, for the next
// start. A failing statement stops the run with `failure` set and the ERROR line of
// run_migrations; the start-up stops on it.
[[nodiscard]] MigrationReport run_migrations_after_seeding(Pool& pool);

// The number of the last schema script built into this executable; run_migrations records it in
// the table schema_level, so that a database from a newer build can be recognised.
int schema_level_of_build();

// Logs a WARN line for every table of kTenantTables without its company trigger; gives the
// number of such tables.
std::size_t check_tenant_triggers(Pool& pool);

// Counts, per table of kTenantTables and for audit_log, the rows whose company_id names no
// company; logs a WARN line per table with such rows and, when there are any, a total line.
// Nothing is repaired. Gives the total. A count that fails is passed over silently.
std::int64_t check_company_integrity(Pool& pool);

}  // namespace storage
