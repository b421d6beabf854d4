// Which query and body records each route of the API reads, one row per route in the order of
// the route table (an area's "/" route answers with and without the closing "/"; one row holds
// for both). The docs tests fail for a route without a row, a row without a route, and a row
// whose record is not the one its handler reads; the fields themselves come from the records.
#include "routes_doc/record_doc.hpp"

#include "access/requests.hpp"
#include "admin/requests.hpp"
#include "analysis/report_config.hpp"
#include "analysis/report_requests.hpp"
#include "analysis/requests.hpp"
#include "annual_report/requests.hpp"
#include "approvals/requests.hpp"
#include "auth/requests.hpp"
#include "bank/requests.hpp"
#include "budgets/requests.hpp"
#include "companies/requests.hpp"
#include "currencies/requests.hpp"
#include "decode/query_records.hpp"
#include "demo/requests.hpp"
#include "exchange/handlers.hpp"
#include "http/shared_records.hpp"
#include "integrations/requests.hpp"
#include "journal/entry_requests.hpp"
#include "journal/requests.hpp"
#include "ledger/account_rules.hpp"
#include "ledger/account_rules_requests.hpp"
#include "ledger/coa_requests.hpp"
#include "ledger/requests.hpp"
#include "mailbox/requests.hpp"
#include "portal/requests.hpp"
#include "reports/requests.hpp"
#include "scenarios/requests.hpp"
#include "templates/bulk_requests.hpp"
#include "templates/requests.hpp"
#include "vat/requests.hpp"
#include "xaf/handlers.hpp"
#include "yearend/checklist.hpp"

namespace routes_doc {

// The value kinds with readers of their own.
template <class T>
struct TypeDoc<analysis::Nullable<T>> {
  // Builds on the text of T and passes `link` through, so a record wrapped in Nullable still
  // becomes a link in the reference. The words about null belong to the type here, because
  // write_reference adds its own " or null" only from FieldDoc::nullable, which says nothing of
  // what null does to a stored value.
  static std::string text(const LinkText& link) {
    // Tells three cases apart: key absent, key null, key with a value. The introduction's general
    // rule for optional fields puts absent and null together, so the difference has to stand in
    // the type cell itself. Where T reads "text", the cell reads "text or null (absent leaves the
    // value, null clears it)".
    return TypeDoc<T>::text(link) + " or null (absent leaves the value, null clears it)";
  }
  // Reports the records T names, as if the wrapper were not there. It has to agree with text():
  // RecordIndex gives headings only to records it reaches through this call, and a link to any
  // other record ends in headings_.at(), which throws std::out_of_range while the reference is
  // written.
  static void records(std::vector<const RecordDoc*>& out) { TypeDoc<T>::records(out); }
};
// The trigger's own reader (approvals/rules.hpp) knows these four kinds.
template <>
struct TypeDoc<approvals::TriggerValue> : PlainTypeDoc<approvals::TriggerValue> {
  // Takes a link only because FieldDoc::type is a pointer to a function of this signature. The
  // argument is ignored, as the description is fixed prose that names no record with an entry of
  // its own. Whatever else the specialization offers is inherited from PlainTypeDoc.
  static std::string text(const LinkText&) {
    // Written by hand and not derived from the trigger's reader, so a new kind or a renamed member
    // there has to be repeated here. The adjacent literals join into one string, which must stay
    // on one line: it lands in a Markdown table cell, and escape_cell handles "|" but not line
    // breaks. The backticks and the quotes inside them show the values as a caller sends them in
    // JSON.
    return "a trigger: an object whose `type` is `\"journal\"` (with `journal_id`), `\"amount_over\"` (`amount`, "
           "`side`), `\"journal_and_amount\"` (`journal_id`, `amount`, `side`) or `\"entity_change\"` "
           "(`entity_type`, `operation`)";
  }
};

namespace {

// Groups the three RouteRecords values that describe a body, so that one table cell sets them
// together. The form decides which of the other two counts: Json goes with a record, Upload with a
// note, None with neither. Going through json(), upload() or kNoBody keeps them in step, which
// matters because body_text follows `record` without a null check when the form is Json.
struct Body {
  // None as the default makes an empty Body mean "reads no body". body_text then prints a dash,
  // and it leaves out the size limit that follows from the route's rights, which it would add for
  // the other two forms where that limit differs from the default.
  BodyForm form = BodyForm::None;
  // Not owned. It points at the description record_doc<T>() refers to and ends up in rows kept
  // until the program exits, so the description must live as long. Null for every form but Json.
  const RecordDoc* record = nullptr;
  // A view, not a copy, so the text behind it must outlive the table; the string literals passed
  // to upload() do. body_text prints it for the Upload form and ignores it for the others, so a
  // note on a JSON body would not show in the reference.
  std::string_view note;
};

// Turns a record type into the pointer a row's query column holds. T appears in no parameter and
// cannot be deduced, so a row has to name it, as in query<decode::CompanyQuery>(). The result is a
// pointer and not a reference because the same column also takes kNoQuery.
template <class T>
const RecordDoc* query() {
  // The address serves as the record's identity. RecordIndex tells records apart by pointer, so
  // the many rows that name decode::CompanyQuery share one entry, provided record_doc<T>() refers
  // to the same object on every call. Two objects with the same name count as two records, and the
  // second gets a heading ending in " (2)".
  return &record_doc<T>();
}
// The counterpart of query() for the body column: it sets form and record in one step, so a JSON
// body cannot be entered without the record that body_text links to. As with query(), the row has
// to spell out the type.
template <class T>
Body json() {
  // The values go by position into form, record and note, so this line depends on the order of the
  // members of Body. The note stays empty because a JSON body is described by its record's own
  // entry under Records.
  return {BodyForm::Json, &record_doc<T>(), {}};
}
// For multipart bodies, which no record describes; the record stays null and `parts` is all the
// reader gets. It is printed after "upload: ", so upload("the file") gives the cell "upload: the
// file", followed by the size limit where the route has one to show. The view is stored as it is,
// so pass a string literal, without line breaks, since the text sits in a table row.
Body upload(std::string_view parts) { return {BodyForm::Upload, nullptr, parts}; }

// Marks a route that reads no query record. RecordIndex skips the null and write_reference prints
// a dash in the Query column. Parameters in the path do not count as a query: PUT
// /api/v1/companies/:id has kNoQuery although it takes an id, because the pattern already shows
// it.
constexpr const RecordDoc* kNoQuery = nullptr;
// The body column of a route that reads none, made of the defaults of Body and copied into each
// row that uses it. It says nothing about the method: POST routes such as /api/v1/periods/close
// use it too, when everything they read is in the query string.
const Body kNoBody{};

// The shape in which the table below is typed, one column per member. It differs from RouteRecords
// only in keeping the body as one nested value, so a row needs four cells and not six; make_rows
// flattens it. Rows are filled by position, so reordering these members changes the meaning of
// every row.
struct Row {
  // Compared as text with what http::method_name returns, so it must be spelled the same way,
  // upper case included: "get" would not be found for a GET route. One pattern with several
  // methods needs a row for each, as GET and POST on /api/v1/periods have.
  std::string_view method;
  // Matched as a whole string against the pattern in the route table, not against a request path,
  // so a parameter's name counts: ":id" and ":step_key" do not match each other. Leave out a
  // closing "/": for "/api/v1/journals/" records_of first looks for that exact text, then cuts the
  // slash and finds the row "/api/v1/journals".
  std::string_view pattern;
  // Null when the route reads no query record. It is independent of the body: POST
  // /api/v1/integrations/update takes an id from the query and an IntegrationUpdate from the body,
  // and the reference links both.
  const RecordDoc* query;
  // Held by value, so each row carries its own form, pointer and note and does not refer back to
  // kNoBody or to the temporary a helper returned.
  Body body;
};

// Turns the typed table into the flat rows the rest of the tool reads. Keep one row for each
// method and pattern: records_of returns the first match, so a second one would never be found by
// a lookup, yet RecordIndex would still list its records. The order of rows does not move routes
// in the reference, which follow the router's own list, but it decides which of two records with
// the same name gets the plain heading and which gets " (2)".
std::vector<RouteRecords> make_rows() {
  // The array takes its length from the rows, so adding one needs no count elsewhere. A route
  // without a row still appears in the reference, with a dash for its query and "(not described)"
  // for its body. The column a record stands in matters beyond its own row: a record used only in
  // query cells is shown without "or null" on its optional fields, and using it in a json cell as
  // well, or naming it from another record's field, brings those words back.
  const Row rows[] = {
      {"GET", "/api/v1/bank/match-rules", query<decode::CompanyQuery>(), kNoBody},
      {"POST", "/api/v1/bank/match-rules", kNoQuery, json<bank::RulePayload>()},
      {"PUT", "/api/v1/bank/match-rules/:id", kNoQuery, json<bank::RulePayload>()},
      {"DELETE", "/api/v1/bank/match-rules/:id", query<decode::CompanyQuery>(), kNoBody},
      {"POST", "/api/v1/bank/match-rules/:id/toggle", query<decode::CompanyQuery>(), kNoBody},
      {"POST", "/api/v1/bank/parse", query<bank::BankParseQuery>(), upload("the statement file (CAMT.053, MT940 or CSV: `format` takes `camt053`, `mt940`, `csv` for the default profile, or a profile's id from `GET /api/v1/bank/profiles`, alone or after `csv_`, and refuses any other value with 400; without it the file decides)")},
      {"POST", "/api/v1/bank/book", kNoQuery, json<bank::BookRequest>()},
      {"GET", "/api/v1/bank/profiles", kNoQuery, kNoBody},
      {"POST", "/api/v1/bank/profiles", kNoQuery, json<bank::SaveProfileBody>()},
      {"DELETE", "/api/v1/bank/profiles/delete", query<bank::ProfileDeleteQuery>(), kNoBody},
      {"GET", "/api/v1/bank/open-items", query<bank::OpenItemsQuery>(), kNoBody},
      {"GET", "/api/v1/bank/open-items/summary", query<bank::OpenItemsQuery>(), kNoBody},
      {"GET", "/api/v1/bank/staging", query<decode::CompanyQuery>(), kNoBody},
      {"GET", "/api/v1/bank/staging/count", query<decode::CompanyQuery>(), kNoBody},
      {"POST", "/api/v1/bank/staging/dismiss", kNoQuery, json<bank::DismissBody>()},
      {"GET", "/api/v1/integrations/drafts", query<integrations::DraftListQuery>(), kNoBody},
      {"GET", "/api/v1/integrations/drafts/count", query<decode::CompanyQuery>(), kNoBody},
      {"GET", "/api/v1/integrations/drafts/get", query<decode::RequiredTextIdQuery>(), kNoBody},
      {"POST", "/api/v1/integrations/drafts/confirm", query<decode::RequiredTextIdQuery>(), json<integrations::ConfirmBody>()},
      {"POST", "/api/v1/integrations/drafts/reject", query<decode::RequiredTextIdQuery>(), kNoBody},
      {"POST", "/api/v1/integrations/drafts/update", query<decode::RequiredTextIdQuery>(), json<integrations::UpdateBody>()},
      {"GET", "/api/v1/integrations", query<decode::CompanyQuery>(), kNoBody},
      {"POST", "/api/v1/integrations", query<decode::CompanyQuery>(), json<integrations::CreatePayload>()},
      {"GET", "/api/v1/integrations/providers", kNoQuery, kNoBody},
      {"GET", "/api/v1/integrations/catalog", kNoQuery, kNoBody},
      {"GET", "/api/v1/integrations/get", query<decode::RequiredTextIdQuery>(), kNoBody},
      {"POST", "/api/v1/integrations/update", query<decode::RequiredTextIdQuery>(), json<integrations::IntegrationUpdate>()},
      {"POST", "/api/v1/integrations/delete", query<decode::RequiredTextIdQuery>(), kNoBody},
      {"POST", "/api/v1/integrations/test", query<decode::RequiredTextIdQuery>(), kNoBody},
      {"POST", "/api/v1/integrations/sync", query<decode::RequiredTextIdQuery>(), kNoBody},
      {"POST", "/api/v1/integrations/match-payouts", query<decode::RequiredTextIdQuery>(), kNoBody},
      {"GET", "/api/v1/integrations/runs", query<decode::RequiredTextIdQuery>(), kNoBody},
      {"GET", "/api/v1/integrations/psd2/callback", query<integrations::Psd2CallbackQuery>(), kNoBody},
      {"POST", "/api/v1/integrations/psd2/start-consent", kNoQuery, json<integrations::StartConsentBody>()},
      {"GET", "/api/v1/integrity/status", kNoQuery, kNoBody},
      {"POST", "/api/v1/integrity/check-now", kNoQuery, kNoBody},
      {"GET", "/api/v1/companies", kNoQuery, kNoBody},
      {"POST", "/api/v1/companies", kNoQuery, json<companies::CreateCompanyBody>()},
      {"POST", "/api/v1/companies/purge", query<companies::PurgeQuery>(), kNoBody},
      {"GET", "/api/v1/companies/backup", kNoQuery, kNoBody},
      {"GET", "/api/v1/companies/backup-sql", kNoQuery, kNoBody},
      {"GET", "/api/v1/companies/dashboard", kNoQuery, kNoBody},
      {"PUT", "/api/v1/companies/:id/workflow", kNoQuery, json<companies::WorkflowBody>()},
      {"GET", "/api/v1/companies/:id", kNoQuery, kNoBody},
      {"PUT", "/api/v1/companies/:id", kNoQuery, json<companies::UpdateCompanyBody>()},
      {"POST", "/api/v1/email/send-monthly-pl", kNoQuery, json<companies::SendMonthlyPlBody>()},
      {"POST", "/api/v1/email/send-weekly-summary", kNoQuery, json<companies::SendWeeklySummaryBody>()},
      {"GET", "/api/v1/audit", query<decode::AuditListQuery>(), kNoBody},
      {"GET", "/api/v1/audit/export", query<decode::AuditExportQuery>(), kNoBody},
      {"GET", "/api/v1/journals", query<decode::CompanyQuery>(), kNoBody},
      {"POST", "/api/v1/journals", kNoQuery, json<storage::Journal>()},
      {"PUT", "/api/v1/journals/update", kNoQuery, json<storage::Journal>()},
      {"DELETE", "/api/v1/journals/delete", query<decode::TextIdQuery>(), kNoBody},
      {"POST", "/api/v1/journals/book", query<journal::BookQuery>(), json<storage::Transaction>()},
      {"POST", "/api/v1/journals/book-batch", kNoQuery, json<journal::BatchBody>()},
      {"POST", "/api/v1/journals/parse-saldibalans", kNoQuery, upload("parts `file` (the workbook) and `config`")},
      {"POST", "/api/v1/journals/import-entries", kNoQuery, json<journal::ImportEntriesBody>()},
      {"GET", "/api/v1/transactions", query<journal::TransactionListQuery>(), kNoBody},
      {"GET", "/api/v1/transactions/get", query<decode::IdQuery>(), kNoBody},
      {"PUT", "/api/v1/transactions/update", kNoQuery, json<storage::Transaction>()},
      {"DELETE", "/api/v1/transactions/delete", query<decode::IdQuery>(), kNoBody},
      {"POST", "/api/v1/transactions/reverse", kNoQuery, json<journal::ReverseBody>()},
      {"POST", "/api/v1/transactions/review", kNoQuery, json<journal::ReviewBody>()},
      {"POST", "/api/v1/transactions/bulk", kNoQuery, json<journal::BulkBody>()},
      {"GET", "/api/v1/transactions/pdf", query<decode::IdQuery>(), kNoBody},
      {"POST", "/api/v1/transactions/quick-book", kNoQuery, json<journal::QuickBookBody>()},
      {"GET", "/api/v1/periods", query<journal::PeriodsQuery>(), kNoBody},
      {"POST", "/api/v1/periods", query<journal::PeriodsQuery>(), kNoBody},
      {"POST", "/api/v1/periods/close", query<journal::PeriodCloseQuery>(), kNoBody},
      {"GET", "/api/v1/ledger", query<decode::LedgerListQuery>(), kNoBody},
      {"POST", "/api/v1/ledger", kNoQuery, json<storage::LedgerAccount>()},
      {"GET", "/api/v1/ledger/get", query<decode::TextIdQuery>(), kNoBody},
      {"PUT", "/api/v1/ledger/update", kNoQuery, json<storage::LedgerAccount>()},
      {"DELETE", "/api/v1/ledger/delete", query<decode::TextIdQuery>(), kNoBody},
      {"GET", "/api/v1/ledger/balance", query<ledger::LedgerBalanceQuery>(), kNoBody},
      {"GET", "/api/v1/ledger/entries", query<ledger::LedgerEntriesQuery>(), kNoBody},
      {"POST", "/api/v1/yearend/:year/close", query<decode::YearCloseQuery>(), kNoBody},
      {"GET", "/api/v1/yearend/status", query<decode::CompanyQuery>(), kNoBody},
      {"GET", "/api/v1/yearend/:year/checklist", query<decode::CompanyQuery>(), kNoBody},
      {"PUT", "/api/v1/yearend/:year/checklist/:step_key", kNoQuery, json<yearend::ChecklistStepBody>()},
      {"GET", "/api/v1/currency/rates", query<currencies::RatesQuery>(), kNoBody},
      {"POST", "/api/v1/currency/rates", kNoQuery, json<currencies::SaveRateBody>()},
      {"GET", "/api/v1/currency/convert", query<currencies::ConvertQuery>(), kNoBody},
      {"POST", "/api/v1/currency/fetch", query<currencies::FetchRatesQuery>(), kNoBody},
      {"GET", "/api/v1/currency/providers", kNoQuery, kNoBody},
      {"GET", "/api/v1/currency/currencies", kNoQuery, kNoBody},
      {"POST", "/api/v1/currency/currencies", kNoQuery, json<currencies::SaveCurrencyBody>()},
      {"DELETE", "/api/v1/currency/currencies/delete", query<currencies::CurrencyCodeQuery>(), kNoBody},
      {"POST", "/api/v1/currency/currencies/sync", kNoQuery, kNoBody},
      {"POST", "/api/v1/currency/currencies/toggle", kNoQuery, json<currencies::ToggleCurrencyBody>()},
      {"GET", "/api/v1/currency/revalue/preview", query<currencies::RevalueQuery>(), kNoBody},
      {"POST", "/api/v1/currency/revalue/apply", query<currencies::RevalueQuery>(), kNoBody},
      {"POST", "/api/v1/scenarios", kNoQuery, json<scenarios::CreateScenarioBody>()},
      {"GET", "/api/v1/scenarios", query<scenarios::ScenarioListQuery>(), kNoBody},
      {"DELETE", "/api/v1/scenarios/:id", kNoQuery, kNoBody},
      {"GET", "/api/v1/scenarios/:id/compare", kNoQuery, kNoBody},
      {"GET", "/api/v1/relations", query<ledger::RelationListQuery>(), kNoBody},
      {"POST", "/api/v1/relations", kNoQuery, json<storage::Relation>()},
      {"GET", "/api/v1/relations/get", query<decode::TextIdQuery>(), kNoBody},
      {"PUT", "/api/v1/relations/update", kNoQuery, json<storage::Relation>()},
      {"DELETE", "/api/v1/relations/delete", query<decode::TextIdQuery>(), kNoBody},
      {"GET", "/api/v1/relations/lookup-kvk", query<ledger::KvkLookupQuery>(), kNoBody},
      {"GET", "/api/v1/coa-templates", query<ledger::TemplateListQuery>(), kNoBody},
      {"GET", "/api/v1/coa-templates/:id", kNoQuery, kNoBody},
      {"POST", "/api/v1/coa-templates/apply", kNoQuery, json<ledger::ApplyBody>()},
      {"GET", "/api/v1/account-rules/suggestions", query<ledger::RuleListQuery>(), kNoBody},
      {"POST", "/api/v1/account-rules/suggestions", kNoQuery, json<ledger::SuggestionRuleDto>()},
      {"PUT", "/api/v1/account-rules/suggestions/:id", query<ledger::RuleDeleteQuery>(), json<ledger::SuggestionRuleDto>()},
      {"DELETE", "/api/v1/account-rules/suggestions/:id", query<ledger::RuleDeleteQuery>(), kNoBody},
      {"GET", "/api/v1/account-rules/exclusions", query<ledger::RuleListQuery>(), kNoBody},
      {"POST", "/api/v1/account-rules/exclusions", kNoQuery, json<ledger::ExclusionRuleDto>()},
      {"PUT", "/api/v1/account-rules/exclusions/:id", query<ledger::RuleDeleteQuery>(), json<ledger::ExclusionRuleDto>()},
      {"DELETE", "/api/v1/account-rules/exclusions/:id", query<ledger::RuleDeleteQuery>(), kNoBody},
      {"POST", "/api/v1/account-rules/promote-to-global", kNoQuery, json<ledger::PromoteBody>()},
      {"POST", "/api/v1/account-rules/copy-from-company", kNoQuery, json<ledger::CopyBody>()},
      {"GET", "/api/v1/account-rules/export", query<ledger::RulesExportQuery>(), kNoBody},
      {"POST", "/api/v1/account-rules/import", kNoQuery, json<ledger::ImportBody>()},
      {"POST", "/api/v1/account-rules/restore-defaults", query<decode::CompanyQuery>(), kNoBody},
      {"POST", "/api/v1/auth/login", kNoQuery, json<auth::LoginRequest>()},
      {"POST", "/api/v1/auth/logout", kNoQuery, kNoBody},
      {"GET", "/api/v1/auth/me", kNoQuery, kNoBody},
      {"GET", "/api/v1/auth/check", kNoQuery, kNoBody},
      {"GET", "/api/v1/auth/mode", kNoQuery, kNoBody},
      {"POST", "/api/v1/auth/auto-login", kNoQuery, kNoBody},
      {"GET", "/api/v1/auth/needs-setup", kNoQuery, kNoBody},
      {"POST", "/api/v1/auth/setup", kNoQuery, json<auth::SetupBody>()},
      {"PUT", "/api/v1/auth/change-own-password", kNoQuery, json<auth::ChangeOwnPasswordBody>()},
      {"PUT", "/api/v1/auth/change-own-locale", kNoQuery, json<auth::ChangeLocaleBody>()},
      {"POST", "/api/v1/auth/forgot-password", kNoQuery, json<auth::ForgotPasswordBody>()},
      {"POST", "/api/v1/auth/reset-password-token", kNoQuery, json<auth::ResetPasswordTokenBody>()},
      {"POST", "/api/v1/auth/totp/setup", kNoQuery, json<auth::TotpSetupBody>()},
      {"POST", "/api/v1/auth/totp/verify", kNoQuery, json<auth::TotpVerifyBody>()},
      {"POST", "/api/v1/auth/totp/disable", kNoQuery, json<auth::TotpDisableBody>()},
      {"POST", "/api/v1/auth/totp/login", kNoQuery, json<auth::TotpLoginBody>()},
      {"GET", "/api/v1/auth/users", kNoQuery, kNoBody},
      {"POST", "/api/v1/auth/users", kNoQuery, json<auth::CreateUserBody>()},
      {"PUT", "/api/v1/auth/users/update", kNoQuery, json<auth::UpdateUserBody>()},
      {"DELETE", "/api/v1/auth/users/delete", query<decode::IdOnlyQuery>(), kNoBody},
      {"PUT", "/api/v1/auth/users/password", kNoQuery, json<auth::ChangePasswordBody>()},
      {"PUT", "/api/v1/auth/users/reset-password", kNoQuery, json<auth::AdminResetPasswordBody>()},
      {"PUT", "/api/v1/auth/users/groups", kNoQuery, json<auth::SetUserGroupsBody>()},
      {"PUT", "/api/v1/auth/users/companies", kNoQuery, json<auth::SetCompaniesBody>()},
      {"GET", "/api/v1/auth/api-keys", query<decode::CompanyQuery>(), kNoBody},
      {"POST", "/api/v1/auth/api-keys", kNoQuery, json<auth::CreateApiKeyBody>()},
      {"DELETE", "/api/v1/auth/api-keys/revoke", query<decode::IdOnlyQuery>(), kNoBody},
      {"POST", "/api/v1/auth/invite-client", kNoQuery, json<auth::InviteClientBody>()},
      {"GET", "/api/v1/auth/invite-info", query<auth::TokenQuery>(), kNoBody},
      {"POST", "/api/v1/auth/accept-invite", kNoQuery, json<auth::AcceptInviteBody>()},
      {"GET", "/api/v1/oauth/providers", kNoQuery, kNoBody},
      {"POST", "/api/v1/oauth/providers", kNoQuery, json<auth::SaveProviderBody>()},
      {"DELETE", "/api/v1/oauth/providers/delete", query<decode::IdOnlyQuery>(), kNoBody},
      {"GET", "/api/v1/oauth/login", query<auth::OAuthLoginQuery>(), kNoBody},
      {"GET", "/api/v1/oauth/callback", query<auth::OAuthCallbackQuery>(), kNoBody},
      {"GET", "/api/v1/groups/list", kNoQuery, kNoBody},
      {"GET", "/api/v1/groups/get", query<access_control::GroupQuery>(), kNoBody},
      {"POST", "/api/v1/groups/create", kNoQuery, json<access_control::CreateGroupBody>()},
      {"POST", "/api/v1/groups/update", kNoQuery, json<access_control::UpdateGroupBody>()},
      {"POST", "/api/v1/groups/delete", kNoQuery, json<access_control::GroupIdBody>()},
      {"POST", "/api/v1/groups/set-permissions", kNoQuery, json<access_control::SetPermissionsBody>()},
      {"POST", "/api/v1/groups/add-user", kNoQuery, json<access_control::UserGroupBody>()},
      {"POST", "/api/v1/groups/remove-user", kNoQuery, json<access_control::UserGroupBody>()},
      {"GET", "/api/v1/groups/permissions", kNoQuery, kNoBody},
      {"GET", "/api/v1/groups/my-permissions", kNoQuery, kNoBody},
      {"GET", "/api/v1/reports/trial-balance", query<decode::ReportPeriodQuery>(), kNoBody},
      {"GET", "/api/v1/reports/balance-sheet", query<decode::ReportPeriodQuery>(), kNoBody},
      {"GET", "/api/v1/reports/profit-loss", query<decode::ReportPeriodQuery>(), kNoBody},
      {"GET", "/api/v1/reports/debtors", query<decode::ReportPeriodQuery>(), kNoBody},
      {"GET", "/api/v1/reports/creditors", query<decode::ReportPeriodQuery>(), kNoBody},
      {"GET", "/api/v1/reports/annual-accounts", query<decode::ReportPeriodQuery>(), kNoBody},
      {"GET", "/api/v1/reports/aging", query<decode::AgingQuery>(), kNoBody},
      {"GET", "/api/v1/reports/comparison", query<decode::ComparisonQuery>(), kNoBody},
      {"GET", "/api/v1/reports/monthly-trend", query<decode::MonthlyTrendQuery>(), kNoBody},
      {"GET", "/api/v1/reports/liquidity-trend", query<decode::FiscalYearQuery>(), kNoBody},
      {"GET", "/api/v1/reports/missing-bookings", query<decode::FiscalYearQuery>(), kNoBody},
      {"GET", "/api/v1/reports/liquidity-forecast", query<decode::LiquidityForecastQuery>(), kNoBody},
      {"GET", "/api/v1/reports/stats", query<decode::ReportPeriodQuery>(), kNoBody},
      {"GET", "/api/v1/budgets", query<decode::RequiredYearQuery>(), kNoBody},
      {"POST", "/api/v1/budgets", kNoQuery, json<budgets::UpsertBody>()},
      {"POST", "/api/v1/budgets/bulk", kNoQuery, json<budgets::BulkBody>()},
      {"DELETE", "/api/v1/budgets/delete", query<budgets::BudgetDeleteQuery>(), kNoBody},
      {"GET", "/api/v1/budgets/variance", query<budgets::BudgetVarianceQuery>(), kNoBody},
      {"POST", "/api/v1/budgets/copy-from", kNoQuery, json<budgets::CopyFromBody>()},
      {"POST", "/api/v1/budgets/send-alerts", kNoQuery, json<budgets::AlertParams>()},
      {"GET", "/api/v1/anomalies", query<decode::CompanyQuery>(), kNoBody},
      {"POST", "/api/v1/anomalies/dismiss", kNoQuery, json<reports::DismissBody>()},
      {"GET", "/api/v1/action-items", query<decode::CompanyQuery>(), kNoBody},
      {"GET", "/api/v1/search", query<reports::SearchQuery>(), kNoBody},
      {"GET", "/api/v1/recap", query<decode::CompanyQuery>(), kNoBody},
      {"GET", "/api/v1/recap/changes", query<decode::CompanyQuery>(), kNoBody},
      {"POST", "/api/v1/recap/seen", query<decode::CompanyQuery>(), kNoBody},
      {"GET", "/api/v1/vat/codes", query<decode::CompanyQuery>(), kNoBody},
      {"POST", "/api/v1/vat/codes", kNoQuery, json<storage::VatCode>()},
      {"PUT", "/api/v1/vat/codes/update", kNoQuery, json<storage::VatCode>()},
      {"DELETE", "/api/v1/vat/codes/delete", query<decode::TextIdQuery>(), kNoBody},
      {"GET", "/api/v1/vat/rates", query<decode::VatRatesQuery>(), kNoBody},
      {"POST", "/api/v1/vat/rates", kNoQuery, json<vat::VatRatePeriod>()},
      {"DELETE", "/api/v1/vat/rates/delete", query<vat::RateDeleteQuery>(), kNoBody},
      {"GET", "/api/v1/vat/rates/effective", query<decode::EffectiveRateQuery>(), kNoBody},
      {"GET", "/api/v1/vat/ob-mapping", query<decode::CompanyQuery>(), kNoBody},
      {"POST", "/api/v1/vat/ob-mapping", kNoQuery, json<vat::SaveObMappingBody>()},
      {"GET", "/api/v1/vat/return-status", query<decode::RequiredFiscalYearQuery>(), kNoBody},
      {"POST", "/api/v1/vat/return-status", kNoQuery, json<vat::MarkFiledBody>()},
      {"DELETE", "/api/v1/vat/return-status", query<decode::ReturnPeriodQuery>(), kNoBody},
      {"GET", "/api/v1/vat/icp", query<decode::IcpQuery>(), kNoBody},
      {"GET", "/api/v1/vat/icp/csv", query<decode::IcpQuery>(), kNoBody},
      {"GET", "/api/v1/kor/status", query<decode::YearQuery>(), kNoBody},
      {"POST", "/api/v1/kor/enable", kNoQuery, json<vat::EnableBody>()},
      {"POST", "/api/v1/kor/disable", kNoQuery, json<vat::DisableBody>()},
      {"GET", "/api/v1/margin/goods", query<vat::GoodsListQuery>(), kNoBody},
      {"POST", "/api/v1/margin/goods", kNoQuery, json<vat::CreateGoodBody>()},
      {"GET", "/api/v1/margin/goods/get", query<decode::RequiredTextIdQuery>(), kNoBody},
      {"POST", "/api/v1/margin/goods/sell", kNoQuery, json<vat::SellGoodBody>()},
      {"POST", "/api/v1/margin/goods/write-off", kNoQuery, json<vat::WriteOffBody>()},
      {"GET", "/api/v1/margin/report", query<vat::QuarterReportQuery>(), kNoBody},
      {"GET", "/api/v1/margin/period-totals", query<decode::RequiredFiscalYearQuery>(), kNoBody},
      {"GET", "/api/v1/annual-report/sections", query<annual_report::SectionListQuery>(), kNoBody},
      {"POST", "/api/v1/annual-report/sections", kNoQuery, json<annual_report::CreateSectionBody>()},
      {"PUT", "/api/v1/annual-report/sections/update", kNoQuery, json<annual_report::UpdateSectionBody>()},
      {"DELETE", "/api/v1/annual-report/sections/delete", query<decode::RequiredIdQuery>(), kNoBody},
      {"POST", "/api/v1/annual-report/sections/reorder", kNoQuery, json<annual_report::ReorderBody>()},
      {"GET", "/api/v1/annual-report/sections/accounts", query<annual_report::SectionAccountsQuery>(), kNoBody},
      {"POST", "/api/v1/annual-report/sections/accounts", kNoQuery, json<annual_report::AddSectionAccountBody>()},
      {"DELETE", "/api/v1/annual-report/sections/accounts/delete", query<annual_report::SectionAccountQuery>(), kNoBody},
      {"POST", "/api/v1/annual-report/sections/accounts/bulk", kNoQuery, json<annual_report::BulkMappingBody>()},
      {"GET", "/api/v1/annual-report/suggest-mappings", query<decode::CompanyQuery>(), kNoBody},
      {"GET", "/api/v1/annual-report/reclassify-suggestions", query<decode::FiscalYearQuery>(), kNoBody},
      {"POST", "/api/v1/annual-report/auto-assign-mappings", kNoQuery, json<annual_report::AutoAssignBody>()},
      {"GET", "/api/v1/annual-report/texts", query<decode::CompanyQuery>(), kNoBody},
      {"POST", "/api/v1/annual-report/texts", kNoQuery, json<annual_report::UpsertTextBody>()},
      {"GET", "/api/v1/annual-report/text-defaults", query<decode::LegalFormQuery>(), kNoBody},
      {"GET", "/api/v1/annual-report/stakeholders", query<decode::CompanyQuery>(), kNoBody},
      {"POST", "/api/v1/annual-report/stakeholders", kNoQuery, json<annual_report::CreateStakeholderBody>()},
      {"PUT", "/api/v1/annual-report/stakeholders/update", kNoQuery, json<annual_report::UpdateStakeholderBody>()},
      {"DELETE", "/api/v1/annual-report/stakeholders/delete", query<decode::RequiredTextIdQuery>(), kNoBody},
      {"GET", "/api/v1/annual-report/generate", query<annual_report::ReportDataQuery>(), kNoBody},
      {"GET", "/api/v1/annual-report/pdf", query<annual_report::ReportDataQuery>(), kNoBody},
      {"GET", "/api/v1/annual-report/profit-shares", query<decode::FiscalYearQuery>(), kNoBody},
      {"POST", "/api/v1/annual-report/profit-shares", kNoQuery, json<annual_report::ProfitShareRow>()},
      {"DELETE", "/api/v1/annual-report/profit-shares/delete", query<decode::RequiredIdQuery>(), kNoBody},
      {"GET", "/api/v1/annual-report/capital-mutations", query<decode::RequiredFiscalYearQuery>(), kNoBody},
      {"POST", "/api/v1/annual-report/capital-mutations/book-correction", kNoQuery, json<annual_report::BookCorrectionBody>()},
      {"POST", "/api/v1/annual-report/capital-mutations/book-voorraadmutation", kNoQuery, json<annual_report::BookVoorraadMutationBody>()},
      {"GET", "/api/v1/annual-report/fixed-assets", query<annual_report::FixedAssetListQuery>(), kNoBody},
      {"POST", "/api/v1/annual-report/fixed-assets", kNoQuery, json<annual_report::CreateFixedAssetBody>()},
      {"PUT", "/api/v1/annual-report/fixed-assets/update", kNoQuery, json<annual_report::UpdateFixedAssetBody>()},
      {"DELETE", "/api/v1/annual-report/fixed-assets/delete", query<decode::RequiredTextIdQuery>(), kNoBody},
      {"POST", "/api/v1/annual-report/fixed-assets/calculate-depreciation", query<decode::RequiredYearQuery>(), kNoBody},
      {"POST", "/api/v1/annual-report/fixed-assets/post-depreciation", query<decode::RequiredYearQuery>(), kNoBody},
      {"GET", "/api/v1/annual-report/fixed-assets/kia", query<decode::RequiredYearQuery>(), kNoBody},
      {"POST", "/api/v1/annual-report/apply-template", query<annual_report::ApplyTemplateQuery>(), kNoBody},
      {"GET", "/api/v1/annual-report/config/export", query<annual_report::ConfigExportQuery>(), kNoBody},
      {"POST", "/api/v1/annual-report/config/import", kNoQuery, json<annual_report::ConfigImportBody>()},
      {"GET", "/api/v1/annual-report/multi-year", query<annual_report::MultiYearQuery>(), kNoBody},
      {"GET", "/api/v1/analysis/dimensions", query<decode::CompanyQuery>(), kNoBody},
      {"POST", "/api/v1/analysis/dimensions", kNoQuery, json<analysis::DimensionPayload>()},
      {"POST", "/api/v1/analysis/dimensions/update", kNoQuery, json<analysis::UpdateDimensionPayload>()},
      {"POST", "/api/v1/analysis/dimensions/delete", kNoQuery, json<analysis::IdPayload>()},
      {"GET", "/api/v1/analysis/values", query<analysis::ValueListQuery>(), kNoBody},
      {"POST", "/api/v1/analysis/values", kNoQuery, json<analysis::ValuePayload>()},
      {"POST", "/api/v1/analysis/values/update", kNoQuery, json<analysis::UpdateValuePayload>()},
      {"POST", "/api/v1/analysis/values/delete", kNoQuery, json<analysis::IdPayload>()},
      {"GET", "/api/v1/analysis/lines", query<analysis::LineTagsQuery>(), kNoBody},
      {"GET", "/api/v1/analysis/lines/by-transaction", query<decode::RequiredTransactionRefQuery>(), kNoBody},
      {"POST", "/api/v1/analysis/lines/tag", kNoQuery, json<analysis::TagPayload>()},
      {"POST", "/api/v1/analysis/lines/tag-batch", kNoQuery, json<analysis::TagBatchPayload>()},
      {"POST", "/api/v1/analysis/lines/untag", kNoQuery, json<analysis::UntagPayload>()},
      {"GET", "/api/v1/analysis/usage", query<analysis::ValueUsageQuery>(), kNoBody},
      {"GET", "/api/v1/custom-reports/list", query<decode::CompanyQuery>(), kNoBody},
      {"POST", "/api/v1/custom-reports/create", kNoQuery, json<analysis::CreateReportPayload>()},
      {"GET", "/api/v1/custom-reports/get", query<analysis::ReportIdQuery>(), kNoBody},
      {"POST", "/api/v1/custom-reports/update", kNoQuery, json<analysis::UpdateReportPayload>()},
      {"POST", "/api/v1/custom-reports/delete", kNoQuery, json<analysis::IdPayload>()},
      {"POST", "/api/v1/custom-reports/run", kNoQuery, json<analysis::RunReportPayload>()},
      {"POST", "/api/v1/custom-reports/preview", kNoQuery, json<analysis::PreviewReportPayload>()},
      {"GET", "/api/v1/custom-reports/dashboard", query<decode::CompanyQuery>(), kNoBody},
      {"GET", "/api/v1/custom-reports/dashboard-data", query<decode::DashboardDataQuery>(), kNoBody},
      {"GET", "/api/v1/documents", query<decode::TransactionRefQuery>(), kNoBody},
      {"POST", "/api/v1/documents", query<decode::TransactionRefQuery>(), upload("the file")},
      {"GET", "/api/v1/documents/download", query<decode::IdOnlyQuery>(), kNoBody},
      {"DELETE", "/api/v1/documents/delete", query<decode::IdOnlyQuery>(), kNoBody},
      {"POST", "/api/v1/ocr/extract", kNoQuery, upload("the file")},
      {"POST", "/api/v1/mobile-capture", kNoQuery, upload("part `file` (or `image`, `photo`), and the hints `amount`, `currency`, `category`, `receipt_date`, `notes`")},
      {"GET", "/api/v1/mailbox/messages", query<mailbox::MailboxMessagesQuery>(), kNoBody},
      {"POST", "/api/v1/mailbox/messages/:id/dismiss", kNoQuery, kNoBody},
      {"POST", "/api/v1/mailbox/messages/:id/process", kNoQuery, kNoBody},
      {"GET", "/api/v1/mailbox/attachments/:id", kNoQuery, kNoBody},
      {"POST", "/api/v1/mailbox/poll-now", kNoQuery, json<mailbox::PollNowBody>()},
      {"POST", "/api/v1/mailbox/test-connection", kNoQuery, json<mailbox::PollNowBody>()},
      {"GET", "/api/v1/mailbox/filters", kNoQuery, kNoBody},
      {"POST", "/api/v1/mailbox/filters", kNoQuery, json<mailbox::FilterBody>()},
      {"PUT", "/api/v1/mailbox/filters/:id", kNoQuery, json<mailbox::FilterBody>()},
      {"DELETE", "/api/v1/mailbox/filters/:id", kNoQuery, kNoBody},
      {"GET", "/api/v1/ocr/status", kNoQuery, kNoBody},
      {"POST", "/api/v1/ocr/learn", kNoQuery, json<mailbox::LearnBody>()},
      {"GET", "/api/v1/ocr/rules", query<mailbox::SupplierRulesQuery>(), kNoBody},
      {"DELETE", "/api/v1/ocr/rules", query<mailbox::SupplierPatternQuery>(), kNoBody},
      {"POST", "/api/v1/ocr/rules/dismiss", kNoQuery, json<mailbox::DismissRuleBody>()},
      {"GET", "/api/v1/settings", query<admin::SettingKeyQuery>(), kNoBody},
      {"POST", "/api/v1/settings", query<admin::SettingKeyQuery>(), json<admin::SaveSettingBody>()},
      {"GET", "/api/v1/settings/get", query<admin::SettingKeyQuery>(), kNoBody},
      {"POST", "/api/v1/settings/backup-now", kNoQuery, kNoBody},
      {"GET", "/api/v1/settings/backup/list", kNoQuery, kNoBody},
      {"GET", "/api/v1/settings/backup/download", query<admin::BackupFileQuery>(), kNoBody},
      {"POST", "/api/v1/settings/backup/delete", kNoQuery, json<admin::BackupFileBody>()},
      {"POST", "/api/v1/settings/backup/restore", kNoQuery, upload("the backup file, and a part `password` for an encrypted one")},
      {"POST", "/api/v1/settings/backup/restore-from-list", kNoQuery, json<admin::BackupFileBody>()},
      {"POST", "/api/v1/settings/backup/preview", kNoQuery, json<admin::BackupFileBody>()},
      {"POST", "/api/v1/settings/backup/restore-as-scenario", kNoQuery, json<admin::RestoreAsScenarioBody>()},
      {"POST", "/api/v1/settings/restart", kNoQuery, kNoBody},
      {"POST", "/api/v1/settings/send-test-email", kNoQuery, json<admin::TestEmailBody>()},
      {"GET", "/api/v1/settings/version-check", kNoQuery, kNoBody},
      {"GET", "/api/v1/settings/version", kNoQuery, kNoBody},
      {"GET", "/api/v1/settings/country-profile", query<admin::SettingKeyQuery>(), kNoBody},
      {"GET", "/api/v1/monitor/status", kNoQuery, kNoBody},
      {"GET", "/api/v1/xaf/export", query<decode::YearQuery>(), kNoBody},
      {"POST", "/api/v1/xaf/peek", kNoQuery, upload("the audit file (XAF 3.2 or CLAIR; a file past 32 MiB is refused with 413), the whole form")},
      {"POST", "/api/v1/xaf/import", query<xaf::XafImportQuery>(), upload("the audit file (XAF 3.2 or CLAIR; a file past 32 MiB is refused with 413), the whole form")},
      {"GET", "/api/v1/approvals/rules", query<decode::CompanyQuery>(), kNoBody},
      {"POST", "/api/v1/approvals/rules/create", kNoQuery, json<approvals::CreateRulePayload>()},
      {"POST", "/api/v1/approvals/rules/update", kNoQuery, json<approvals::UpdateRulePayload>()},
      {"POST", "/api/v1/approvals/rules/delete", kNoQuery, json<approvals::IdPayload>()},
      {"GET", "/api/v1/approvals/pending", query<decode::CompanyQuery>(), kNoBody},
      {"GET", "/api/v1/approvals/pending-count", query<decode::CompanyQuery>(), kNoBody},
      {"GET", "/api/v1/approvals/for-transaction", query<decode::RequiredTransactionRefQuery>(), kNoBody},
      {"POST", "/api/v1/approvals/decide", kNoQuery, json<approvals::DecidePayload>()},
      {"GET", "/api/v1/templates", query<decode::CompanyQuery>(), kNoBody},
      {"POST", "/api/v1/templates", kNoQuery, json<templates::BookingTemplate>()},
      {"GET", "/api/v1/templates/get", query<decode::IdOnlyQuery>(), kNoBody},
      {"GET", "/api/v1/templates/for-relation", query<templates::TemplateMatchQuery>(), kNoBody},
      {"GET", "/api/v1/templates/for-match", query<templates::TemplateMatchQuery>(), kNoBody},
      {"DELETE", "/api/v1/templates/delete", query<decode::IdOnlyQuery>(), kNoBody},
      {"POST", "/api/v1/templates/run-recurring", kNoQuery, json<templates::RunBody>()},
      {"POST", "/api/v1/templates/run-one", kNoQuery, json<templates::RunOneBody>()},
      {"POST", "/api/v1/bulk-edit/preview", kNoQuery, json<templates::BulkRequest>()},
      {"POST", "/api/v1/bulk-edit/apply", kNoQuery, json<templates::BulkRequest>()},
      {"GET", "/api/v1/exports/accountant", query<decode::AccountantExportQuery>(), kNoBody},
      {"POST", "/api/v1/exports/accountant/email", kNoQuery, json<exchange::EmailBundleBody>()},
      {"GET", "/api/v1/exports/full", query<decode::CompanyQuery>(), kNoBody},
      {"GET", "/api/v1/exports/csv/relations", query<decode::CompanyQuery>(), kNoBody},
      {"GET", "/api/v1/exports/csv/vat-codes", query<decode::CompanyQuery>(), kNoBody},
      {"GET", "/api/v1/exports/csv/templates", query<decode::CompanyQuery>(), kNoBody},
      {"GET", "/api/v1/exports/csv/exchange-rates", query<decode::CompanyQuery>(), kNoBody},
      {"GET", "/api/v1/exports/csv/currencies", query<decode::CompanyQuery>(), kNoBody},
      {"GET", "/api/v1/exports/csv/periods", query<decode::CompanyQuery>(), kNoBody},
      {"POST", "/api/v1/imports/csv/relations", query<exchange::DryRunQuery>(), upload("part `file` (CSV)")},
      {"POST", "/api/v1/imports/csv/vat-codes", query<exchange::DryRunQuery>(), upload("part `file` (CSV)")},
      {"POST", "/api/v1/imports/csv/exchange-rates", query<exchange::DryRunQuery>(), upload("part `file` (CSV)")},
      {"POST", "/api/v1/imports/csv/currencies", query<exchange::DryRunQuery>(), upload("part `file` (CSV)")},
      {"GET", "/api/v1/ubl", query<decode::RequiredIdQuery>(), kNoBody},
      {"GET", "/api/v1/ubl/preview", query<decode::RequiredIdQuery>(), kNoBody},
      {"POST", "/api/v1/peppol/upload", query<decode::CompanyQuery>(), upload("part `file` (a UBL invoice)")},
      {"GET", "/api/v1/client/dashboard", query<decode::CompanyQuery>(), kNoBody},
      {"GET", "/api/v1/client/transactions", query<portal::ClientTransactionsQuery>(), kNoBody},
      {"POST", "/api/v1/client/transactions/:id/toggle-private", query<decode::CompanyQuery>(), kNoBody},
      {"POST", "/api/v1/client/upload", query<decode::CompanyQuery>(), upload("one or more files, each kept as a document")},
      {"GET", "/api/v1/transactions/:id/questions", query<decode::CompanyQuery>(), kNoBody},
      {"POST", "/api/v1/transactions/:id/questions", kNoQuery, json<portal::PostMessageBody>()},
      {"POST", "/api/v1/transactions/:id/questions/resolve", query<decode::CompanyQuery>(), kNoBody},
      {"POST", "/api/v1/transactions/:id/questions/reopen", query<decode::CompanyQuery>(), kNoBody},
      {"GET", "/api/v1/questions/threads", query<portal::QuestionThreadsQuery>(), kNoBody},
      {"POST", "/api/v1/workbench/bulk-workflow", kNoQuery, json<portal::BulkWorkflowBody>()},
      {"POST", "/api/v1/workbench/bulk-jaarrekening", kNoQuery, json<portal::BulkJaarrekeningBody>()},
      {"GET", "/api/v1/time-entries", query<portal::TimeEntriesQuery>(), kNoBody},
      {"POST", "/api/v1/time-entries", kNoQuery, json<portal::CreateEntryBody>()},
      {"GET", "/api/v1/time-entries/summary", query<portal::TimeEntriesQuery>(), kNoBody},
      {"DELETE", "/api/v1/time-entries/:id", kNoQuery, kNoBody},
      {"POST", "/api/v1/demo/seed", kNoQuery, json<demo::SeedBody>()},
  };
  // The result has to own its rows, because the array above is local to this call and is gone once
  // the function returns.
  std::vector<RouteRecords> made;
  // Room for exactly one made row per typed row, so the loop fills a single allocation and never
  // moves rows already written. This saves work only; the result would be the same without it.
  made.reserve(std::size(rows));
  // Goes through the table from top to bottom and drops nothing, so the made rows keep the typed
  // order that route_records() promises its callers.
  for (const auto& row : rows) {
    // Filled by position in the order RouteRecords declares: method, pattern, query, form, body,
    // note. Method and pattern share a type, and so do the query and body records, so a swapped
    // pair would still compile and only show as failed lookups or links in the wrong column. The
    // row for POST /api/v1/bank/match-rules, with kNoQuery and json<bank::RulePayload>(), becomes
    // a null query, the form Json, the address of RulePayload's description and an empty note.
    made.push_back({row.method, row.pattern, row.query, row.body.form, row.body.record, row.body.note});
  }
  // The views and pointers in the result stay valid after the array is gone, since they refer to
  // string literals and record descriptions and not to the array. A method, pattern or note built
  // at run time inside this function would not survive the return.
  return made;
}

}  // namespace

// Hands out a view of one table that lasts until the program ends. records_of depends on that: it
// returns a pointer to a row, which write_reference goes on using after the lookup. Callers can
// neither change nor free the rows.
std::span<const RouteRecords> route_records() {
  // Built on the first call and reused afterwards; the language makes that first call safe when
  // several threads arrive at once. Without `static` the returned span would point into a
  // destroyed vector, and the table would be built again for every route, as write_reference looks
  // up a row for each one. Being const, the vector cannot grow later and so never invalidates a
  // row pointer already handed out.
  static const std::vector<RouteRecords> rows = make_rows();
  // The vector converts to a span, which is just a pointer and a length, so calling this in a loop
  // copies no rows.
  return rows;
}

}  // namespace routes_doc
