// The accountant's workbench: one request over a selection of client companies, to set their
// workflow status or to collect their annual reports in one archive.
#include "annual_report/report.hpp"
#include "core/json.hpp"
#include "core/time.hpp"
#include "decode/body.hpp"
#include "exchange/zip_archive.hpp"
#include "http/admit.hpp"
#include "http/audit.hpp"
#include "http/company.hpp"
#include "portal/requests.hpp"
#include "portal/routes.hpp"
#include "portal/shared.hpp"

namespace portal {

namespace {

using core::DomainError;
using core::Json;
using core::Result;
using http::Request;
using http::Response;

constexpr std::size_t kArchiveCompaniesMax = 50;
constexpr std::string_view kWorkflowWords[] = {"active",           "intake",   "awaiting_data", "in_progress",
                                               "ready_for_review", "approved", "submitted",     "closed"};

// The company's scenario mark: nullopt when there is no such company.
Result<std::optional<bool>> scenario_mark(storage::Pool& pool, std::string_view company) {
  const auto mark = TRY(pool.with_connection([&](storage::Connection& c) {
    return c.query_int("SELECT ifnull(is_scenario, 0) FROM companies WHERE id = ?1", company);
  }));
  if (!mark) return std::optional<bool>();
  return std::optional<bool>(*mark == 1);
}

// Every listed company must be one the caller may address, and every company the request will
// act on one where the caller holds the review right: a client user must not move their own
// company to "approved", nor collect another company's report. Checked for the whole list
// before anything is touched. A missing or scenario company is only reported, never touched.
Result<void> admit_all(const http::AppState& state, Request& request, const std::vector<std::string>& ids) {
  std::vector<std::string> real;
  for (const auto& id : ids) {
    const std::string company = TRY(http::require_company(state, request, id));
    const auto scenario = TRY(scenario_mark(*state.pool, id));
    if (scenario && !*scenario) real.push_back(company);
  }
  return http::admit_each(state, request, real);
}

Result<Response> post_workbench_bulk_workflow(const http::AppState& state, Request& request) {
  auto body = decode::decode_body<BulkWorkflowBody>(request.header("content-type"), request.body);
  if (!body) return http::rejection_response(body.error());
  if (body->company_ids.empty()) return core::fail(DomainError::validation("error.workbench.no_clients_selected"));
  if (std::ranges::find(kWorkflowWords, body->status) == std::end(kWorkflowWords)) {
    return core::fail(DomainError::validation("error.workflow.invalid_status|status=" + body->status));
  }
  TRY(admit_all(state, request, body->company_ids));
  const auto caller = http::session_user(request);
  const std::string now = core::now().to_rfc3339();

  std::int64_t updated = 0;
  Json failed = Json::array();
  for (const auto& id : body->company_ids) {
    const auto scenario = TRY(scenario_mark(*state.pool, id));
    if (!scenario || *scenario) {
      failed.push(Json::object({{"company_id", id},
                                {"error_key", scenario ? "error.workbench.scenario_excluded" : "error.company.not_found"}}));
      continue;
    }
    updated += TRY(state.pool->write([&](storage::Connection& c) {
      return c.execute(
          "UPDATE companies SET workflow_status = ?2, workflow_status_at = ?3, workflow_status_by = ?4, "
          "workflow_note = ?5 WHERE id = ?1",
          id, body->status, now, caller, body->note);
    }));
  }
  http::write_audit_log(*state.pool, "system", "bulk_workflow_status", "company", std::to_string(updated),
                        fmt::format("status={} count={} failed={}", body->status, updated, failed.size()));
  return Response::json(Json::object(
      {{"status", "applied"}, {"updated", updated}, {"failed", std::move(failed)}, {"new_status", body->status}}));
}

Json outcome(const std::string& company, std::string_view status, std::string_view reason) {
  return Json::object({{"company_id", company}, {"status", status}, {"reason", reason}});
}

}  // namespace

std::string sanitize_file_name(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (std::string_view("\"*/:<>?\\|").find(c) != std::string_view::npos) c = '_';
  }
  return out;
}

namespace {

Result<Response> post_workbench_bulk_jaarrekening(const http::AppState& state, Request& request) {
  auto body = decode::decode_body<BulkJaarrekeningBody>(request.header("content-type"), request.body);
  if (!body) return http::rejection_response(body.error());
  if (body->company_ids.empty()) return core::fail(DomainError::validation("error.workbench.no_clients_selected"));
  if (body->company_ids.size() > kArchiveCompaniesMax) {
    return core::fail(DomainError::validation("error.workbench.bulk_limit_exceeded"));
  }
  TRY(admit_all(state, request, body->company_ids));

  auto folder = TRY(exchange::ScratchFolder::create());
  auto archive = TRY(exchange::ZipArchive::create(folder));
  Json items = Json::array();
  for (const auto& id : body->company_ids) {
    const auto scenario = scenario_mark(*state.pool, id);
    if (!scenario || !*scenario) {
      items.push(outcome(id, "failed", "not_found"));
      continue;
    }
    if (**scenario) {
      items.push(outcome(id, "skipped", "scenario"));
      continue;
    }
    auto report = annual_report::build_annual_report_pdf(*state.pool, id, body->fiscal_year,
                                                         body->post_result_destination, body->exclude_result_accounts);
    if (!report) {
      items.push(outcome(id, "failed", report.error().display()));
      continue;
    }
    const std::string entry = sanitize_file_name(report->file_name);
    const std::size_t size = report->bytes.size();
    if (auto added = archive->add_text(entry, std::move(report->bytes)); !added) {
      items.push(outcome(id, "failed", "zip-entry: " + added.error().text()));
      continue;
    }
    items.push(Json::object({{"company_id", id},
                             {"status", "included"},
                             {"filename", entry},
                             {"bytes", static_cast<std::uint64_t>(size)}}));
  }
  const Json summary = Json::object({{"fiscal_year", body->fiscal_year},
                                     {"generated_at", core::now().to_rfc3339()},
                                     {"items", std::move(items)}});
  (void)archive->add_text("_summary.json", summary.dump_pretty());
  if (auto finished = archive->finish(); !finished) {
    return core::fail(DomainError::storage("zip finish: " + finished.error().display()));
  }
  http::write_audit_log(*state.pool, "system", "bulk_jaarrekening", "company", std::to_string(body->fiscal_year),
                        fmt::format("year={} count={}", body->fiscal_year, body->company_ids.size()));
  return exchange::archive_download(*archive, fmt::format("jaarrekeningen-{}.zip", body->fiscal_year));
}

}  // namespace

http::Router workbench_router(std::shared_ptr<const http::AppState> state) {
  http::Router router;
  // The body lists the companies acted on; each real one is admitted before any is touched.
  router.post("/bulk-workflow", http::rights::key("booking.review").body_only(),
              http::handler_of(state, post_workbench_bulk_workflow));
  // A read by POST, but of other companies' reports at once: the review right is asked in each
  // real company of the list, as for their status.
  router.post("/bulk-jaarrekening", http::rights::key("booking.review").body_only(), http::LargeReply{},
              http::handler_of(state, post_workbench_bulk_jaarrekening));
  return router;
}

}  // namespace portal
