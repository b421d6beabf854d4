/*
 * Builds the HTTP route table of the server by joining the routers of the separate API areas into
 * one. Each area's factory gets the same shared, read-only application state and returns a router,
 * which is nested under a fixed path prefix. A few areas are handed the table itself and add their
 * own routes to it. The approvals area also receives the functions that carry out a change, so
 * this is where it is tied to the ledger, journal and company code.
 */
#include "app/routes.hpp"

#include "access/routes.hpp"
#include "admin/routes.hpp"
#include "analysis/analysis_routes.hpp"
#include "analysis/report_routes.hpp"
#include "annual_report/routes.hpp"
#include "approvals/routes.hpp"
#include "auth/routes.hpp"
#include "bank/routes.hpp"
#include "budgets/routes.hpp"
#include "companies/approved_changes.hpp"
#include "companies/routes.hpp"
#include "currencies/routes.hpp"
#include "demo/routes.hpp"
#include "documents/routes.hpp"
#include "exchange/routes.hpp"
#include "http/audit.hpp"
#include "integrations/routes.hpp"
#include "integrity/routes.hpp"
#include "journal/approved_changes.hpp"
#include "journal/routes.hpp"
#include "ledger/account_rules.hpp"
#include "ledger/approved_changes.hpp"
#include "ledger/coa_routes.hpp"
#include "ledger/ledger_routes.hpp"
#include "ledger/relation_routes.hpp"
#include "mailbox/routes.hpp"
#include "portal/routes.hpp"
#include "reports/routes.hpp"
#include "templates/routes.hpp"
#include "scenarios/routes.hpp"
#include "vat/routes.hpp"
#include "http/server.hpp"
#include "xaf/routes.hpp"
#include "yearend/routes.hpp"

namespace app {

// Starts from an empty table and fills it in one straight pass, with no condition on
// configuration: every area is mounted on each call. The state is passed on as the same shared
// pointer, so all areas work on one application state.
http::Router build_api_routes(const std::shared_ptr<const http::AppState>& state) {
  http::Router routes;
  // A path such as /api/v1/bank/match-rules/5 begins with this prefix and with the next one too.
  // The longer prefix is registered first; keep that order when adding a prefix inside another, as
  // with the integration drafts below.
  routes.nest("/api/v1/bank/match-rules", bank::bank_rule_router(state));
  routes.nest("/api/v1/bank", bank::bank_router(state));
  routes.nest("/api/v1/integrations/drafts", integrations::integration_drafts_router(state));
  routes.nest("/api/v1/integrations", integrations::integrations_router(state));
  routes.nest("/api/v1/integrity", integrity::integrity_router(state));
  routes.nest("/api/v1/companies", companies::companies_router(state));
  routes.nest("/api/v1/email", companies::email_router(state));
  routes.nest("/api/v1/audit", http::audit_router(state));
  routes.nest("/api/v1/journals", journal::journals_router(state));
  routes.nest("/api/v1/transactions", journal::transactions_router(state));
  routes.nest("/api/v1/periods", journal::periods_router(state));
  routes.nest("/api/v1/ledger", ledger::ledger_router(state));
  routes.nest("/api/v1/yearend", yearend::yearend_router(state));
  routes.nest("/api/v1/currency", currencies::currency_router(state));
  routes.nest("/api/v1/scenarios", scenarios::scenarios_router(state));
  routes.nest("/api/v1/relations", ledger::relations_router(state));
  routes.nest("/api/v1/coa-templates", ledger::coa_templates_router(state));
  routes.nest("/api/v1/account-rules", ledger::account_rules_router(state));
  routes.nest("/api/v1/auth", auth::auth_router(state));
  // Second router under the same prefix as the line above: paths inside the two share one space,
  // so a new route in either must not repeat a method and path of the other.
  routes.nest("/api/v1/auth", access_control::accounts_router(state));
  routes.nest("/api/v1/oauth", auth::oauth_router(state));
  routes.nest("/api/v1/groups", access_control::groups_router(state));
  routes.nest("/api/v1/reports", reports::report_router(state));
  routes.nest("/api/v1/budgets", budgets::budget_router(state));
  routes.nest("/api/v1/anomalies", reports::anomaly_router(state));
  routes.nest("/api/v1/action-items", reports::action_items_router(state));
  routes.nest("/api/v1/search", reports::search_router(state));
  routes.nest("/api/v1/recap", reports::recap_router(state));
  routes.nest("/api/v1/vat", vat::vat_router(state));
  routes.nest("/api/v1/kor", vat::kor_router(state));
  routes.nest("/api/v1/margin", vat::margin_router(state));
  routes.nest("/api/v1/annual-report", annual_report::annual_report_router(state));
  routes.nest("/api/v1/analysis", analysis::analysis_router(state));
  routes.nest("/api/v1/custom-reports", analysis::custom_report_router(state));
  // Gets the table by name instead of returning a router, so its paths are not listed here; look
  // there too before claiming a new prefix.
  documents::mount_routes(routes, state);
  mailbox::mount_routes(routes, state);
  routes.nest("/api/v1/settings", admin::settings_router(state));
  routes.nest("/api/v1/monitor", admin::monitor_router(state));
  routes.nest("/api/v1/xaf", xaf::xaf_router(state));
  // The string chooses the function that applies a change of that kind: "relation" leads to
  // ledger::apply_approved_relation_change. A new kind needs its own pair here.
  routes.nest("/api/v1/approvals",
              approvals::approval_router(state, {{"ledger_account", ledger::apply_approved_account_change},
                                                 {"relation", ledger::apply_approved_relation_change},
                                                 {"journal", journal::apply_approved_journal_change},
                                                 {"company", companies::apply_approved_company_change}}));
  routes.nest("/api/v1/templates", templates::template_router(state));
  routes.nest("/api/v1/bulk-edit", templates::bulk_edit_router(state));
  routes.nest("/api/v1/exports", exchange::exports_router(state));
  routes.nest("/api/v1/imports", exchange::imports_router(state));
  routes.nest("/api/v1/ubl", exchange::ubl_router(state));
  routes.nest("/api/v1/peppol", exchange::peppol_router(state));
  portal::mount_routes(routes, state);
  routes.nest("/api/v1/demo", demo::demo_router(state));
  return routes;
}

}  // namespace app
