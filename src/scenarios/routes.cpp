#include "scenarios/routes.hpp"

#include <fmt/format.h>

#include "companies/purge.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "decode/body.hpp"
#include "decode/query.hpp"
#include "decode/query_records.hpp"
#include "decode/record.hpp"
#include "http/admit.hpp"
#include "http/audit.hpp"
#include "http/company.hpp"
#include "scenarios/compare.hpp"
#include "scenarios/requests.hpp"
#include "scenarios/copy.hpp"

namespace scenarios {

using core::DomainError;
using core::Json;
using core::Result;
using http::Request;
using http::Response;

namespace {

// A database text put into an error key's parameters, which "|" and "&" would split.
std::string detail_text(std::string_view text) {
  std::string out(text);
  for (char& ch : out) {
    if (ch == '|') ch = ';';
  }
  for (char& ch : out) {
    if (ch == '&') ch = '+';
  }
  return out;
}

// The copy step reports "copy '<table>': <cause>"; the caller gets the table and the cause.
DomainError copy_failure(const DomainError& error) {
  const std::string& text = error.text();
  constexpr std::string_view kHead = "copy '";
  const auto end = text.find("': ");
  if (!text.starts_with(kHead) || end == std::string::npos) return error;
  const std::string table = text.substr(kHead.size(), end - kHead.size());
  return DomainError::validation(
      fmt::format("error.scenario.copy_failed|table={}&detail={}", table, detail_text(text.substr(end + 3))));
}

Json optional_text(const std::optional<std::string>& value) { return value ? Json(*value) : Json(); }

Result<Response> create_scenario(const http::AppState& state, Request& request) {
  auto body = decode::decode_body<CreateScenarioBody>(request.header("content-type"), request.body);
  if (!body) return http::rejection_response(body.error());
  const std::string parent = TRY(http::admit(state, request, body->company_id));
  const auto user = http::session_user(request);
  const std::string label(core::trim_unicode(body->label));
  if (label.empty()) return core::fail(DomainError::validation("error.scenario.empty_label"));

  struct Parent {
    std::string name;
    bool is_scenario = false;
  };
  const auto found = TRY(state.pool->with_connection([&](storage::Connection& c) -> Result<std::optional<Parent>> {
    auto row = TRY(c.prepare("SELECT name, is_scenario FROM companies WHERE id = ?1"));
    row.bind_all(parent);
    if (!TRY(row.step())) return std::optional<Parent>();
    return std::optional<Parent>(Parent{row.text_at(0), row.optional_int64("is_scenario").value_or(0) != 0});
  }));
  if (!found) return core::fail(DomainError::not_found("Company", parent));
  if (found->is_scenario) return core::fail(DomainError::validation("error.scenario.parent_is_scenario"));

  const core::Timestamp now = core::default_clock().now();
  const std::string id = fmt::format("{}__scn_{}", parent, core::format_utc(now, "%Y%m%d_%H%M%S"));
  const std::string name = fmt::format("{} — {}", found->name, label);

  // The company row first (the company triggers refuse rows of unknown companies), then every
  // table: all in one transaction, so a failure leaves nothing. Nothing is written about who may
  // work in it: whoever may open and book in the parent may do so in its scenarios, and nobody
  // else (http/permissions.hpp).
  const RowsCopied copied = TRY(state.pool->transaction([&](storage::Connection& c) -> Result<RowsCopied> {
    auto inserted = c.execute(
        "INSERT INTO companies (id, name, tax_registration_country, tax_ident, street, city, postal_code, country, "
        "parent_company_id, is_scenario, scenario_label, scenario_note, scenario_created_at, scenario_created_by) "
        "SELECT ?1, ?2, tax_registration_country, tax_ident, street, city, postal_code, country, ?3, 1, ?4, ?5, ?6, ?7 "
        "FROM companies WHERE id = ?3",
        id, name, parent, label, body->note, now.to_rfc3339(), user);
    if (!inserted) {
      return core::fail(DomainError::validation(
          fmt::format("error.scenario.company_insert_failed|detail={}",
                      detail_text(inserted.error().is(core::ErrorKind::Storage) ? inserted.error().text()
                                                                                : inserted.error().display()))));
    }
    if (*inserted != 1) return core::fail(DomainError::validation("error.scenario.company_insert_no_rows"));
    auto rows = copy_company_tables(c, "main", parent, id);
    if (!rows) return core::fail(copy_failure(rows.error()));
    return *rows;
  }));

  std::string tables;
  Json rows = Json::object();
  for (const auto& [table, count] : copied) {
    tables += fmt::format("{}\"{}:{}\"", tables.empty() ? "" : ", ", table, count);
    rows.set(table, count);
  }
  http::write_audit_log(*state.pool, parent, "scenario_create", "company", id,
                        fmt::format("label='{}' tables=[{}]", label, tables));
  return Response::json(Json::object({{"status", "created"},
                                      {"scenario_id", id},
                                      {"name", name},
                                      {"parent_company_id", parent},
                                      {"label", label},
                                      {"rows_copied", std::move(rows)}}));
}

Result<Response> get_scenarios(const http::AppState& state, Request& request) {
  auto query = decode::decode_query<ScenarioListQuery>(request.query);
  if (!query) return http::rejection_response(query.error());
  // The frame checked the query's company_id; parent_company_id names the parent too. A request
  // that names two different companies is refused rather than answered for either of them.
  std::string parent = http::target_company(request);
  if (query->parent_company_id) {
    const std::string named = decode::company_or_default(query->parent_company_id);
    if (query->company_id && decode::company_or_default(query->company_id) != named) {
      return core::fail(DomainError::validation(
          fmt::format("error.scenario.parent_mismatch|company_id={}&parent_company_id={}",
                      detail_text(decode::company_or_default(query->company_id)), detail_text(named))));
    }
    parent = TRY(http::require_company(state, request, named));
  }
  return state.pool->with_connection([&](storage::Connection& c) -> Result<Response> {
    auto rows = TRY(c.prepare(
        "SELECT c.id, c.name, c.parent_company_id, c.scenario_label, c.scenario_note, c.scenario_created_at, "
        "c.scenario_created_by, u.display_name AS creator_display_name, u.username AS creator_username "
        "FROM companies c LEFT JOIN users u ON u.id = c.scenario_created_by "
        "WHERE c.is_scenario = 1 AND c.parent_company_id = ?1 ORDER BY c.scenario_created_at DESC NULLS LAST"));
    rows.bind_all(parent);
    Json items = Json::array();
    while (TRY(rows.step())) {
      const auto creator = rows.optional_text("scenario_created_by");
      auto creator_name = rows.optional_text("creator_display_name");
      if (!creator_name) creator_name = rows.optional_text("creator_username");
      if (!creator_name) creator_name = creator;
      items.push(Json::object({{"id", rows.text_at(0)},
                               {"name", rows.text_at(1)},
                               {"parent_company_id", optional_text(rows.optional_text("parent_company_id"))},
                               {"label", optional_text(rows.optional_text("scenario_label"))},
                               {"note", optional_text(rows.optional_text("scenario_note"))},
                               {"created_at", optional_text(rows.optional_text("scenario_created_at"))},
                               {"created_by", optional_text(creator)},
                               {"created_by_name", optional_text(creator_name)}}));
    }
    return Response::json(items);
  });
}

struct ScenarioRow {
  std::string id;
  std::string name;
  std::optional<std::string> parent;
  bool is_scenario = false;
};

// The addressed row, for a caller who may open the company it belongs to and holds the route's
// rights there. A row the caller may not reach is answered like one that does not exist, so
// nothing about other companies' scenarios leaks.
Result<ScenarioRow> reachable_scenario(const http::AppState& state, Request& request) {
  const std::string id(request.param("id").value_or(""));
  const auto row = TRY(state.pool->with_connection([&](storage::Connection& c) -> Result<std::optional<ScenarioRow>> {
    auto query = TRY(c.prepare("SELECT name, parent_company_id, is_scenario FROM companies WHERE id = ?1"));
    query.bind_all(id);
    if (!TRY(query.step())) return std::optional<ScenarioRow>();
    return std::optional<ScenarioRow>(ScenarioRow{id, query.text_at(0), query.optional_text("parent_company_id"),
                                                  query.optional_int64("is_scenario").value_or(0) == 1});
  }));
  if (!row) return core::fail(DomainError::not_found("Scenario", id));
  const std::string owner = row->is_scenario && row->parent ? *row->parent : id;
  if (auto reached = http::require_company(state, request, owner); !reached) {
    if (reached.error().kind() == core::ErrorKind::Storage) return core::fail(reached.error());
    return core::fail(DomainError::not_found("Scenario", id));
  }
  TRY(http::admit(state, request, owner));
  if (!row->is_scenario) return core::fail(DomainError::validation("error.scenario.not_a_scenario"));
  return *row;
}

Json totals_json(const CompareTotals& totals) {
  return Json::object({{"company_id", totals.company_id},
                       {"name", totals.name},
                       {"net_result", totals.net_result.to_string()},
                       {"total_assets", totals.total_assets.to_string()},
                       {"total_liabilities", totals.total_liabilities.to_string()},
                       {"transaction_count", totals.transaction_count}});
}

Result<Response> get_scenario_compare(const http::AppState& state, Request& request) {
  const ScenarioRow scenario = TRY(reachable_scenario(state, request));
  if (!scenario.parent) return core::fail(DomainError::storage("scenario heeft geen parent_company_id"));
  const std::string parent = *scenario.parent;
  return state.pool->with_connection([&](storage::Connection& c) -> Result<Response> {
    const auto parent_name = TRY(c.query_text("SELECT name FROM companies WHERE id = ?1", parent)).value_or(parent);
    const auto parent_totals = TRY(compare_scenario(c, parent, parent_name));
    const auto scenario_totals = TRY(compare_scenario(c, scenario.id, scenario.name));
    return Response::json(
        Json::object({{"parent", totals_json(parent_totals)}, {"scenario", totals_json(scenario_totals)}}));
  });
}

Result<Response> delete_scenario(const http::AppState& state, Request& request) {
  const ScenarioRow scenario = TRY(reachable_scenario(state, request));
  const auto user = http::session_user(request);
  // Every row the scenario holds, in every table a company's rows are kept in (what was copied
  // into it and whatever was done in it since), and its row, in one transaction: a failure leaves
  // the whole scenario, never half of it, and nothing of it stays behind for a later scenario that
  // takes the same id.
  TRY(state.pool->transaction(
      [&](storage::Connection& c) -> Result<void> { return companies::delete_company_rows(c, scenario.id); }));
  http::write_audit_log(*state.pool, scenario.parent.value_or("default"), "scenario_delete", "company", scenario.id,
                        user ? fmt::format("user=Some(\"{}\")", *user) : std::string("user=None"));
  return Response::json(Json::object({{"status", "deleted"}, {"scenario_id", scenario.id}}));
}

}  // namespace

http::Router scenarios_router(std::shared_ptr<const http::AppState> state) {
  http::Router router;
  using namespace http::rights;
  // A scenario belongs to its parent company: the list names the parent in its query
  // (`parent_company_id`), the routes of one scenario find it from the scenario the path names,
  // and admit it once found. Copying the books into a scenario and throwing one away take
  // booking.create there.
  router.post("/", key("booking.create").body_only(), [state](Request& r) { return create_scenario(*state, r); });
  router.get("/", signed_in(), [state](Request& r) { return get_scenarios(*state, r); });
  router.del("/:id", key("booking.create").from_path().after_decoding().session_only(),
             [state](Request& r) { return delete_scenario(*state, r); });
  router.get("/:id/compare", signed_in().from_path().after_decoding().session_only(),
             [state](Request& r) { return get_scenario_compare(*state, r); });
  return router;
}

}  // namespace scenarios
