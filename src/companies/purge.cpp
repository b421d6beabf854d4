#include "companies/purge.hpp"

#include <array>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "companies/companies.hpp"
#include "companies/handlers.hpp"
#include "companies/requests.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "decode/query.hpp"
#include "http/admit.hpp"
#include "http/audit.hpp"
#include "http/company.hpp"
#include "storage/account_totals.hpp"
#include "storage/identifiers.hpp"

namespace companies {

namespace {

using core::DomainError;
using core::Json;
using core::Result;

// Children before their parents: a row that refers to another row of the company without a
// cascading delete goes first, so the foreign-key checks hold at every statement.
constexpr std::string_view kPurgedTables[] = {
    "transaction_line_analysis", "anomaly_dismissals", "transaction_question_threads", "transaction_questions",
    "transaction_lines", "transactions", "transaction_counts", "analysis_values", "analysis_dimensions",
    "relation_external_mappings", "relation_bank_accounts", "relations", "ledger_accounts",
    "vat_rate_periods", "vat_codes", "vat_return_mappings", "vat_return_status", "ob_rubriek_mapping",
    "journals", "fiscal_periods", "fiscal_years", "booking_templates", "documents", "sequences",
    "account_exclusion_rules", "account_suggestion_rules", "annual_report_section_accounts",
    "annual_report_sections", "annual_report_texts", "approval_requests", "approval_rules", "pending_changes",
    "bank_match_rules", "bank_staging_lines", "budgets", "fixed_assets", "integration_events",
    "integration_runs", "integrations", "mobile_captures", "mailbox_filters", "mailbox_messages",
    "margin_goods", "margin_period_totals", "account_period_totals", "account_month_totals", "account_day_totals",
    "ocr_supplier_rules", "partner_profit_shares", "stakeholders",
    "psd2_consents", "saved_reports", "time_entries", "user_recap_state", "year_end_checklist",
    "user_invites", "api_keys", "user_groups", "group_permissions", "groups", "user_companies", "settings",
    // The company's own history goes too, so that a company made later under the same id starts
    // with none; the purge itself is recorded under "system".
    "audit_log"};

struct Counted {
  std::string_view table;
  std::string_view label;
};
constexpr std::array<Counted, 7> kCounted = {{{"relations", "relaties"},
                                              {"ledger_accounts", "rekeningen"},
                                              {"transactions", "boekingen"},
                                              {"transaction_lines", "boekingsregels"},
                                              {"journals", "dagboeken"},
                                              {"vat_codes", "btw_codes"},
                                              {"documents", "documenten"}}};

constexpr std::string_view kConfirmText = "Add ?confirm=YES to confirm deletion. This is irreversible!";
constexpr std::string_view kPurgedMessage =
    "All data for this company has been permanently deleted. Use XAF import to restore from backup.";

Result<std::int64_t> count_rows(storage::Connection& connection, std::string_view table, std::string_view company) {
  // The table name comes from the fixed list above, never from the request.
  const std::string sql = "SELECT COUNT(*) FROM " + storage::quote_identifier(table) + " WHERE company_id = ?1";
  return TRY(connection.query_int(sql, company)).value_or(0);
}

// The ids of the scenarios copied from the company, oldest first.
Result<std::vector<std::string>> scenarios_of(storage::Connection& connection, std::string_view company) {
  auto statement = TRY(connection.prepare(
      "SELECT id FROM companies WHERE parent_company_id = ?1 AND id <> ?1 ORDER BY scenario_created_at, id"));
  statement.bind_all(company);
  std::vector<std::string> ids;
  while (TRY(statement.step())) ids.push_back(statement.text_at(0));
  return ids;
}

}  // namespace

std::span<const std::string_view> purged_tables() { return kPurgedTables; }

Result<void> delete_company_rows(storage::Connection& connection, std::string_view company) {
  // The account totals follow the lines through the one routine that keeps them (none remain).
  TRY(storage::write_booking_lines(connection, company, storage::LinesChange::Company, {}, [&]() -> Result<void> {
    for (std::string_view table : kPurgedTables) {
      TRY(connection.execute("DELETE FROM " + storage::quote_identifier(table) + " WHERE company_id = ?1", company));
    }
    return {};
  }));
  TRY(connection.execute("DELETE FROM companies WHERE id = ?1", company));
  return {};
}

namespace {

// Deletes every scenario copied from the company, each with its row under "system" (the company it
// belonged to is about to go). The ids, oldest first.
Result<std::vector<std::string>> purge_scenarios_of(storage::Connection& connection, std::string_view company) {
  const std::vector<std::string> scenarios = TRY(scenarios_of(connection, company));
  for (const auto& scenario : scenarios) {
    TRY(delete_company_rows(connection, scenario));
    http::write_audit_log(connection, "system", "purge", "company", scenario,
                          fmt::format("Scenario of company {}: purged with it", company));
  }
  return scenarios;
}

}  // namespace

std::size_t remove_orphaned_scenarios(storage::Pool& pool) {
  // An earlier version purged a company and left its scenarios: their parent is gone, or a
  // company made since under the same id stands in its place (the purge's row under "system"
  // is later than the scenario). Either way they hold the purged company's books, which its
  // owner asked to be deleted, and the second would open them to the newcomer.
  struct Orphan {
    std::string id;
    std::string parent;
  };
  auto found = pool.with_connection([](storage::Connection& connection) -> Result<std::vector<Orphan>> {
    auto statement = TRY(connection.prepare(
        "SELECT s.id, s.parent_company_id FROM companies s WHERE s.parent_company_id IS NOT NULL "
        "AND s.id <> s.parent_company_id AND (NOT EXISTS (SELECT 1 FROM companies p WHERE p.id = s.parent_company_id) "
        "OR EXISTS (SELECT 1 FROM audit_log a WHERE a.company_id = 'system' AND a.entity_type = 'company' "
        "AND a.entity_id = s.parent_company_id AND a.action = 'purge' "
        "AND datetime(a.timestamp) > datetime(s.scenario_created_at))) ORDER BY s.id"));
    std::vector<Orphan> orphans;
    while (TRY(statement.step())) orphans.push_back({statement.text_at(0), statement.text_at(1)});
    return orphans;
  });
  if (!found) {
    core::log::warn("Scenarios of purged companies not looked for: {}", found.error().display());
    return 0;
  }
  std::size_t removed = 0;
  for (const auto& orphan : *found) {
    auto deleted = pool.transaction([&](storage::Connection& connection) -> Result<void> {
      TRY(delete_company_rows(connection, orphan.id));
      http::write_audit_log(connection, "system", "purge", "company", orphan.id,
                            fmt::format("Scenario of company {}: purged before it, removed at start-up", orphan.parent));
      return {};
    });
    if (!deleted) {
      core::log::warn("Scenario '{}' of the purged company '{}' could not be removed: {}", orphan.id, orphan.parent,
                      deleted.error().display());
      continue;
    }
    core::log::warn("Scenario '{}' of the purged company '{}' removed with every row it held", orphan.id,
                    orphan.parent);
    ++removed;
  }
  return removed;
}

Result<http::Response> purge_company(const http::AppState& state, http::Request& request) {
  auto query = decode::decode_query<PurgeQuery>(request.query);
  if (!query) return http::rejection_response(query.error());
  if (query->confirm != "YES") return core::fail(DomainError::validation(std::string(kConfirmText)));
  const std::string& company = query->company_id;
  if (is_system_company_id(company)) return core::fail(DomainError::validation("error.company.reserved_system"));
  // Company "default" holds the installation's settings, groups and administrators: purging it
  // would lock everybody out.
  if (company == "default") return core::fail(DomainError::validation("error.company.reserved_default"));

  // Counts, deletes and the audit rows in one transaction: a purge happens whole or not at all.
  // The company's scenarios are copies of its books and go with it, before it (the database
  // refuses to delete a company that still has scenarios): left behind, they would be opened by
  // whoever later makes a company of the same id.
  std::vector<std::string> scenarios;
  Json deleted = TRY(state.pool->transaction([&](storage::Connection& connection) -> Result<Json> {
    Json counts = Json::object();
    for (const auto& counted : kCounted) counts.set(counted.label, TRY(count_rows(connection, counted.table, company)));
    scenarios = TRY(purge_scenarios_of(connection, company));
    TRY(delete_company_rows(connection, company));
    const std::string details = fmt::format("Purged: {} relations, {} transactions", *counts["relaties"].as_int64(),
                                            *counts["boekingen"].as_int64());
    TRY(connection.execute(
        "INSERT INTO audit_log (company_id, action, entity_type, entity_id, details) "
        "VALUES ('system', 'purge', 'company', ?1, ?2)",
        company, details));
    return counts;
  }));
  Json purged_scenarios = Json::array();
  for (auto& scenario : scenarios) purged_scenarios.push(std::move(scenario));
  return http::Response::json(Json::object({{"status", "purged"},
                                            {"company_id", company},
                                            {"deleted", std::move(deleted)},
                                            {"scenarios", std::move(purged_scenarios)},
                                            {"message", kPurgedMessage}}));
}

}  // namespace companies
