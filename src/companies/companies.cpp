#include "companies/companies.hpp"

#include <optional>
#include <string>
#include <vector>

#include "approvals/engine.hpp"
#include "companies/approved_changes.hpp"
#include "approvals/requester.hpp"
#include "companies/handlers.hpp"
#include "companies/requests.hpp"
#include "companies/visibility.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "decode/body.hpp"
#include "http/admit.hpp"
#include "http/audit.hpp"
#include "http/company.hpp"
#include "http/permissions.hpp"
#include "storage/fiscal_periods.hpp"

namespace companies {

using core::DomainError;
using core::Json;
using core::Result;
using http::Request;
using http::Response;

bool is_system_company_id(std::string_view id) { return core::equals_ci_ascii(id, "system"); }

core::Date local_today(const core::Clock& clock) {
  const core::Timestamp now = clock.now();
  return now.at_offset(core::local_offset_seconds(now)).date;
}

namespace {

constexpr std::string_view kAdminCompanies = "admin.companies";

Json optional_text(const storage::Statement& row, std::string_view column) {
  auto value = row.optional_text(column);
  return value ? Json(*value) : Json();
}

// One row of the list query as the list shows it.
Result<Json> company_row_json(const storage::Statement& row) {
  const auto scenario = row.optional_int64("is_scenario");
  return Json::object({{"id", TRY(row.text("id"))},
                       {"name", TRY(row.text("name"))},
                       {"created_at", TRY(row.text("created_at"))},
                       {"parent_company_id", optional_text(row, "parent_company_id")},
                       {"is_scenario", scenario.value_or(0) != 0},
                       {"scenario_label", optional_text(row, "scenario_label")},
                       {"workflow_status", row.optional_text("workflow_status").value_or("active")},
                       {"workflow_status_at", optional_text(row, "workflow_status_at")},
                       {"workflow_note", optional_text(row, "workflow_note")}});
}

// The checks of a new company on its id and name as sent.
Result<void> check_new_company(const CreateCompanyBody& body) {
  const std::string_view trimmed_id = core::trim_unicode(body.id);
  if (trimmed_id.empty() || core::trim_unicode(body.name).empty()) {
    return core::fail(DomainError::validation("error.company.id_name_required"));
  }
  if (is_system_company_id(trimmed_id)) return core::fail(DomainError::validation("error.company.reserved_system"));
  return {};
}

std::optional<std::string> trimmed(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  return std::string(core::trim_unicode(*value));
}

std::optional<std::string> non_empty(const std::optional<std::string>& value) {
  if (!value || value->empty()) return std::nullopt;
  return value;
}

std::optional<std::string> given_name(const UpdateCompanyBody& body) { return non_empty(trimmed(body.name)); }

// A field given as blanks counts as given and empty: it clears the columns that may be empty and
// keeps the three that may not.
Result<void> write_company_update(storage::Connection& connection, const std::string& id,
                                  const UpdateCompanyBody& body) {
  const auto name = given_name(body);
  const auto tax_registration_country = non_empty(trimmed(body.tax_registration_country));
  const auto country = non_empty(trimmed(body.country));
  const auto tax_ident = trimmed(body.tax_ident);
  const auto street = trimmed(body.street);
  const auto city = trimmed(body.city);
  const auto postal_code = trimmed(body.postal_code);
  const auto kvk_number = trimmed(body.kvk_number);
  TRY(connection.execute(
      "UPDATE companies SET name = COALESCE(?2, name), "
      "tax_registration_country = COALESCE(?3, tax_registration_country), country = COALESCE(?4, country), "
      "tax_ident = CASE WHEN ?5 THEN NULLIF(?6, '') ELSE tax_ident END, "
      "street = CASE WHEN ?7 THEN NULLIF(?8, '') ELSE street END, "
      "city = CASE WHEN ?9 THEN NULLIF(?10, '') ELSE city END, "
      "postal_code = CASE WHEN ?11 THEN NULLIF(?12, '') ELSE postal_code END WHERE id = ?1",
      id, name, tax_registration_country, country, tax_ident.has_value(), tax_ident, street.has_value(), street,
      city.has_value(), city, postal_code.has_value(), postal_code));
  if (kvk_number) {
    TRY(connection.execute(
        "INSERT OR REPLACE INTO settings (company_id, key, value, description) VALUES (?1, 'company_kvk', ?2, NULL)",
        id, *kvk_number));
  }
  return {};
}

// The change goes to the approval engine inside the transaction that makes it, so a change is
// never made while the engine could not record it, and an approval record never stands for a
// change that then failed. Company changes always follow company "default"'s rules.
struct CompanyChange {
  std::string operation;
  std::optional<std::string> entity_id;
  std::string payload_json;
  std::optional<std::string> requested_by;
};

Result<approvals::EntityApprovalDecision> ask_approval(storage::Connection& connection, const CompanyChange& change) {
  return approvals::request_entity_approval(
      connection, {"default", "company", change.operation, change.entity_id, change.payload_json, change.requested_by});
}

Response change_reply(const approvals::EntityApprovalOutcome& outcome, Json made) {
  if (outcome.is_held()) return Response::json(approvals::pending_approval_reply(outcome));
  return Response::json(made);
}

}  // namespace

Result<bool> company_exists(storage::Connection& connection, std::string_view id) {
  return TRY(connection.query_int("SELECT 1 FROM companies WHERE id = ?1", id)).has_value();
}

Result<void> insert_company(storage::Connection& connection, std::string_view id, std::string_view name,
                            std::int32_t year) {
  // The id is stored trimmed: every road that names a company trims the id it is given, so an id
  // with blanks around it could never be reached again. The name is kept as sent.
  id = core::trim_unicode(id);
  if (TRY(company_exists(connection, id))) return core::fail(DomainError::validation("error.company.exists"));
  TRY(connection.execute("INSERT INTO companies (id, name) VALUES (?1, ?2)", id, name));
  // All of it, or no company.
  TRY(http::seed_system_groups(connection, id));
  return storage::create_fiscal_periods(connection, id, year);
}

Result<Response> list_companies(const http::AppState& state, Request& request) {
  const Visibility visible = TRY(visible_companies(state, request));
  Json items = Json::array();
  TRY(state.pool->with_connection([&](storage::Connection& connection) -> Result<void> {
    auto statement = TRY(connection.prepare(
        "SELECT id, name, created_at, parent_company_id, is_scenario, scenario_label, workflow_status, "
        "workflow_status_at, workflow_note FROM companies WHERE id <> 'system' ORDER BY is_scenario, name"));
    while (TRY(statement.step())) {
      Json row = TRY(company_row_json(statement));
      if (visible.contains(*row["id"].as_string())) items.push(std::move(row));
    }
    return {};
  }));
  return Response::json(Json::object({{"items", std::move(items)}}));
}

Result<Response> get_company(const http::AppState& state, Request& request) {
  const std::string& id = http::target_company(request);
  return state.pool->with_connection([&](storage::Connection& connection) -> Result<Response> {
    auto statement = TRY(connection.prepare(
        "SELECT id, name, tax_ident, tax_registration_country, street, city, postal_code, country, created_at "
        "FROM companies WHERE id = ?1 AND id <> 'system'"));
    statement.bind_all(id);
    if (!TRY(statement.step())) return core::fail(DomainError::not_found("Company", id));
    Json record = Json::object({{"id", TRY(statement.text("id"))},
                                {"name", TRY(statement.text("name"))},
                                {"tax_ident", optional_text(statement, "tax_ident")},
                                {"tax_registration_country",
                                 statement.optional_text("tax_registration_country").value_or("NL")},
                                {"street", optional_text(statement, "street")},
                                {"city", optional_text(statement, "city")},
                                {"postal_code", optional_text(statement, "postal_code")},
                                {"country", statement.optional_text("country").value_or("NL")},
                                {"created_at", statement.optional_text("created_at").value_or("")}});
    // The company's own number only: a number stored for "default" is not this company's.
    auto kvk = connection.query_text("SELECT value FROM settings WHERE company_id = ?1 AND key = 'company_kvk'", id);
    std::optional<std::string> number = kvk ? *kvk : std::nullopt;
    if (number && number->empty()) number.reset();
    record.set("kvk_number", number);
    return Response::json(record);
  });
}

Result<Response> create_company(const http::AppState& state, Request& request) {
  auto body = decode::decode_body<CreateCompanyBody>(request.header("content-type"), request.body);
  if (!body) return http::rejection_response(body.error());

  TRY(check_new_company(*body));
  body->id = std::string(core::trim_unicode(body->id));

  const CompanyChange change{"create", std::nullopt,
                             Json::object({{"id", body->id}, {"name", body->name}}).dump(),
                             approvals::requester_of(request)};
  const std::int32_t year = local_today(core::default_clock()).year();
  std::vector<approvals::ApprovalNotice> notices;
  auto outcome = TRY(state.pool->transaction(
      [&](storage::Connection& connection) -> Result<approvals::EntityApprovalOutcome> {
        auto decision = TRY(ask_approval(connection, change));
        notices = std::move(decision.notices);
        if (decision.outcome.is_held()) return decision.outcome;
        TRY(insert_company(connection, body->id, body->name, year));
        return decision.outcome;
      }));
  approvals::send_approval_notices(*state.pool, notices);
  return change_reply(outcome, Json::object({{"status", "created"}, {"id", body->id}}));
}

Result<Response> update_company(const http::AppState& state, Request& request) {
  auto body = decode::decode_body<UpdateCompanyBody>(request.header("content-type"), request.body);
  if (!body) return http::rejection_response(body.error());
  const std::string& id = http::target_company(request);
  if (is_system_company_id(id)) return core::fail(DomainError::validation("error.company.reserved_system"));

  const auto name = given_name(*body);
  const CompanyChange change{"update", id,
                             Json::object({{"id", id},
                                           {"name", name.value_or("")},
                                           {"tax_ident", body->tax_ident},
                                           {"tax_registration_country", body->tax_registration_country},
                                           {"street", body->street},
                                           {"city", body->city},
                                           {"postal_code", body->postal_code},
                                           {"country", body->country},
                                           {"kvk_number", body->kvk_number}})
                                 .dump(),
                             approvals::requester_of(request)};
  std::vector<approvals::ApprovalNotice> notices;
  auto outcome = TRY(state.pool->transaction(
      [&](storage::Connection& connection) -> Result<approvals::EntityApprovalOutcome> {
        if (!TRY(company_exists(connection, id))) return core::fail(DomainError::not_found("Company", id));
        auto decision = TRY(ask_approval(connection, change));
        notices = std::move(decision.notices);
        if (decision.outcome.is_held()) return decision.outcome;
        TRY(write_company_update(connection, id, *body));
        return decision.outcome;
      }));
  approvals::send_approval_notices(*state.pool, notices);
  if (outcome.is_held()) return change_reply(outcome, Json());
  if (name) {
    http::write_audit_log(*state.pool, id, "update", "company", id, std::string_view(*name));
  } else {
    http::write_audit_log(*state.pool, id, "update", "company", id, std::nullopt);
  }
  return Response::json(Json::object({{"status", "updated"}, {"id", id}}));
}

Result<void> apply_approved_company_change(storage::Connection& connection, const approvals::PendingChange& change) {
  if (change.operation == "create") {
    const auto body = TRY(approvals::read_payload<CreateCompanyBody>(change));
    TRY(check_new_company(body));
    return insert_company(connection, body.id, body.name, local_today(core::default_clock()).year());
  }
  const std::string& id = *change.entity_id;
  if (change.operation == "delete") {
    // A company goes with all its books through the purge of the companies routes, never as a
    // bare row behind an approval.
    return core::fail(DomainError::validation("error.company.delete_not_by_approval"));
  }
  if (is_system_company_id(id)) return core::fail(DomainError::validation("error.company.reserved_system"));
  if (!TRY(company_exists(connection, id))) return core::fail(DomainError::not_found("Company", id));
  return write_company_update(connection, id, TRY(approvals::read_payload<UpdateCompanyBody>(change)));
}

}  // namespace companies
