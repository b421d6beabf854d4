// The accountant's workbench over the real server: the workflow status of many companies at
// once, and their annual reports in one ZIP archive read back with unzip and pdfinfo.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "portal/fixture.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace portal_test;

// Posts lists of companies to the bulk status and bulk report routes and checks the replies, the
// company rows and the audit log. The fixture adds a scenario under acme and an accountant of acme
// and beta, so one list can mix accepted and excluded companies. Archives are saved in a temporary
// directory and examined with unzip, zipinfo and pdfinfo, which must be installed. This helper
// runs such a command and returns its exit code with its output, errors included, or -1 if it
// cannot be started.
std::pair<int, std::string> run(const std::string& command) {
  std::string out;
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return {-1, ""};
  // Output is read until fread returns 0, before pclose, so a command with much to say does not
  // block on a full pipe.
  char buffer[4096];
  while (std::size_t n = fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  // pclose waits for the command and returns a wait status, from which WEXITSTATUS takes the exit
  // code.
  const int status = pclose(pipe);
  return {WEXITSTATUS(status), out};
}

class Workbench : public PortalServer {
 protected:
  Workbench() {
    // A scenario of acme, which its accountant reaches and may review through acme.
    server.db().exec("INSERT INTO companies (id, name, is_scenario, parent_company_id) VALUES "
                     "('scen', 'Acme - wat als', 1, 'acme')");
    accountant_id =
        server.add_user({"kantoor", {{"acme", "Boekhouder"}, {"beta", "Boekhouder"}}, {"acme", "beta"}});
    accountant = as(accountant_id);
  }

  // The query always names acme; the companies acted on are those in the body, so a refusal over
  // beta comes from the list.
  HttpResponse bulk(HttpClient& who, const std::string& route, const Json& body) {
    return who.post_json("/api/v1/workbench/" + route + "?company_id=acme", body);
  }
  // Keeps order and duplicates, which the tests rely on, and gives an empty array for an empty
  // list.
  static Json ids(std::initializer_list<std::string> list) {
    Json out = Json::array();
    for (const auto& id : list) out.push(id);
    return out;
  }
  // In SQL, joining text with NULL gives NULL, so the empty columns are replaced by "-". An
  // untouched company reads "active|-|-".
  std::string workflow(const std::string& company) {
    return text("SELECT workflow_status || '|' || ifnull(workflow_note, '-') || '|' || ifnull(workflow_status_by, '-') "
                "FROM companies WHERE id = '" + company + "'");
  }

  std::string accountant_id;
  // Starts with 0 because its user does not exist yet. Member initializers run before the
  // constructor's body, so this does not overwrite the client assigned there.
  HttpClient accountant{0};
};

TEST_F(Workbench, SetsTheStatusOfEveryListedCompanyAndReportsTheOthers) {
  // acme is listed twice and the scenario stands between valid companies, to show how both are
  // counted and that one failure does not stop the rest.
  auto reply = bulk(accountant, "bulk-workflow",
                    Json::object({{"company_ids", ids({"acme", "scen", "beta", "acme"})},
                                  {"status", "in_progress"},
                                  {"note", "Q1"}}));
  ASSERT_EQ(reply.status, 200) << reply.body;
  // The 3 counts acme, beta and acme again: duplicates are not merged. The scenario is reported
  // under "failed" while the reply remains a 200.
  EXPECT_EQ(reply.body, R"({"status":"applied","updated":3,"failed":[{"company_id":"scen",)"
                        R"("error_key":"error.workbench.scenario_excluded"}],"new_status":"in_progress"})");
  EXPECT_EQ(workflow("acme"), "in_progress|Q1|" + accountant_id);
  EXPECT_EQ(workflow("beta"), "in_progress|Q1|" + accountant_id);
  EXPECT_EQ(workflow("scen"), "active|-|-");
  // Audit entries must be flushed before the table is read.
  server.flush_audit();
  // The entry belongs to 'system' instead of one company, and its entity_id holds the number of
  // updates.
  EXPECT_EQ(text("SELECT entity_id || '|' || details FROM audit_log WHERE company_id = 'system' AND "
                 "action = 'bulk_workflow_status'"),
            "3|status=in_progress count=3 failed=1");

  struct Case {
    Json company_ids;
    std::string status;
    std::string key;
  };
  // The empty list comes with an invalid status too, so its key shows that the list is checked
  // first. The other two show that a status is matched exactly, with neither case nor a leading
  // space forgiven.
  const Case refusals[] = {
      {ids({}), "Active", "error.workbench.no_clients_selected"},
      {ids({"acme"}), "Active", "error.workflow.invalid_status"},
      {ids({"acme"}), " active", "error.workflow.invalid_status"},
  };
  for (const auto& c : refusals) {
    auto refused = bulk(accountant, "bulk-workflow", Json::object({{"company_ids", c.company_ids}, {"status", c.status}}));
    EXPECT_EQ(refused.status, 400) << refused.body;
    EXPECT_EQ(error_key(refused), c.key);
  }
  auto invalid = bulk(accountant, "bulk-workflow", Json::object({{"company_ids", ids({"acme"})}, {"status", "Active"}}));
  EXPECT_EQ(invalid.json()["error_params"]["status"], Json("Active"));
  // The refused requests left the earlier status and note in place.
  EXPECT_EQ(workflow("acme"), "in_progress|Q1|" + accountant_id);
}

TEST_F(Workbench, NeedsTheReviewRightInEveryListedCompany) {
  // A client may not move its own company to "approved"; a bookkeeper of acme alone may not touch beta.
  auto own = bulk(client, "bulk-workflow", Json::object({{"company_ids", ids({"acme"})}, {"status", "approved"}}));
  EXPECT_EQ(error_key(own), "error.permission_denied");
  // The clerk may change acme but not beta, and the whole request is refused. Missing access thus
  // differs from a scenario, which only fails for itself.
  auto mixed = bulk(clerk, "bulk-workflow", Json::object({{"company_ids", ids({"acme", "beta"})}, {"status", "closed"}}));
  EXPECT_EQ(mixed.status, 403);
  EXPECT_EQ(error_key(mixed), "error.access_denied.company");
  auto reports = bulk(clerk, "bulk-jaarrekening", Json::object({{"company_ids", ids({"acme", "beta"})}, {"fiscal_year", 2026}}));
  EXPECT_EQ(error_key(reports), "error.access_denied.company");
  // The reports are collected by a reviewer of every listed company: a client of acme reads its
  // own report through the annual-report routes, and a bookkeeper of acme who is a client of
  // beta collects acme's alone, not beta's beside it.
  auto client_reports = bulk(client, "bulk-jaarrekening", Json::object({{"company_ids", ids({"acme"})}, {"fiscal_year", 2026}}));
  EXPECT_EQ(client_reports.status, 400);
  EXPECT_EQ(error_key(client_reports), "error.permission_denied");
  // This user reaches both companies but reviews only acme. The expected key is therefore the
  // missing permission, not the missing access the clerk met above.
  HttpClient half = as(server.add_user({"half", {{"acme", "Boekhouder"}, {"beta", "Klant"}}, {"acme", "beta"}}));
  auto half_reports = bulk(half, "bulk-jaarrekening", Json::object({{"company_ids", ids({"acme", "beta"})}, {"fiscal_year", 2026}}));
  EXPECT_EQ(half_reports.status, 400);
  EXPECT_EQ(error_key(half_reports), "error.permission_denied");
  EXPECT_EQ(bulk(half, "bulk-jaarrekening", Json::object({{"company_ids", ids({"acme"})}, {"fiscal_year", 2026}})).status,
            200);
  // acme stood first in the mixed list and is still unchanged, so the rights are checked for the
  // whole list before anything is written.
  EXPECT_EQ(workflow("acme"), "active|-|-");
  EXPECT_EQ(workflow("beta"), "active|-|-");
}

TEST_F(Workbench, CollectsAnnualReportsInOneArchiveWithASummary) {
  add_booking("acme", 1, "2026-03-01", "250.00");
  add_booking("beta", 1, "2026-03-01", "75.50");
  // The four ids cover two reports, a scenario and a repeated company; the summary is checked in
  // this same order.
  auto reply = bulk(accountant, "bulk-jaarrekening",
                    Json::object({{"company_ids", ids({"acme", "beta", "scen", "acme"})}, {"fiscal_year", 2026}}));
  ASSERT_EQ(reply.status, 200) << reply.body.substr(0, 300);
  EXPECT_EQ(reply.header("content-type"), "application/zip");
  EXPECT_NE(reply.header("content-disposition").value_or("").find("jaarrekeningen-2026.zip"), std::string::npos);

  testing_support::TempDir dir;
  const auto zip = dir.path() / "out.zip";
  // The temporary stream closes at the end of this statement, so the file is complete before unzip
  // opens it.
  std::ofstream(zip, std::ios::binary) << reply.body;
  const auto [test_status, tested] = run("unzip -t " + zip.string());
  EXPECT_EQ(test_status, 0) << tested;
  const auto [list_status, listing] = run("zipinfo " + zip.string());
  // Deflated, stamped 1980-01-01 00:00.
  EXPECT_NE(listing.find(" 80-Jan-01 00:00 jaarrekening-2026-acme.pdf"), std::string::npos) << listing;
  // zipinfo marks an uncompressed entry with "stor", so its absence shows that every entry is
  // compressed.
  EXPECT_EQ(listing.find("stor "), std::string::npos) << listing;
  EXPECT_NE(listing.find("jaarrekening-2026-beta.pdf"), std::string::npos) << listing;
  // The summary follows the reports in the archive.
  EXPECT_LT(listing.find("jaarrekening-2026-beta.pdf"), listing.find("_summary.json")) << listing;

  ASSERT_EQ(run("cd " + dir.path().string() + " && unzip -q out.zip").first, 0);
  const auto [info_status, info] = run("pdfinfo " + (dir.path() / "jaarrekening-2026-acme.pdf").string());
  EXPECT_EQ(info_status, 0) << info;
  std::ifstream summary_file(dir.path() / "_summary.json");
  // The extra parentheses around the first argument keep this from being read as a function
  // declaration.
  const std::string summary_text((std::istreambuf_iterator<char>(summary_file)), std::istreambuf_iterator<char>());
  // Only the start is compared as text, because the time that follows changes with each run.
  EXPECT_TRUE(summary_text.starts_with("{\n  \"fiscal_year\": 2026,\n  \"generated_at\": ")) << summary_text;
  const Json summary = Json::parse(summary_text, 1 << 20).value();
  ASSERT_EQ(summary["items"].size(), 4u);
  EXPECT_EQ(summary["items"][0]["status"], Json("included"));
  // The size in the summary is that of the unpacked PDF, not its compressed size in the archive.
  EXPECT_EQ(summary["items"][0]["bytes"].as_int64(),
            static_cast<std::int64_t>(std::filesystem::file_size(dir.path() / "jaarrekening-2026-acme.pdf")));
  EXPECT_EQ(summary["items"][2].dump(), R"({"company_id":"scen","status":"skipped","reason":"scenario"})");
  // The second acme would need an entry name already in use. It is recorded as failed, and the
  // archive still passes the unzip test above.
  EXPECT_EQ(summary["items"][3]["status"], Json("failed"));
  EXPECT_TRUE(summary["items"][3]["reason"].as_string()->starts_with("zip-entry: ")) << summary_text;
  server.flush_audit();
  // Here entity_id holds the fiscal year, and the count is that of the companies listed, 4, not of
  // the two reports included.
  EXPECT_EQ(text("SELECT entity_id || '|' || details FROM audit_log WHERE action = 'bulk_jaarrekening'"),
            "2026|year=2026 count=4");
}

TEST_F(Workbench, ArchivesHoldAtMostFiftyCompanies) {
  Json many = Json::array();
  // 51 is one over the limit, and every id is the same, so repeated companies count towards it.
  for (int i = 0; i < 51; ++i) many.push("acme");
  auto refused = bulk(accountant, "bulk-jaarrekening", Json::object({{"company_ids", many}, {"fiscal_year", 2026}}));
  EXPECT_EQ(error_key(refused), "error.workbench.bulk_limit_exceeded");
  EXPECT_EQ(error_key(bulk(accountant, "bulk-jaarrekening", Json::object({{"company_ids", ids({})}, {"fiscal_year", 2026}}))),
            "error.workbench.no_clients_selected");
  // The status route has no such bound.
  auto statuses = bulk(accountant, "bulk-workflow", Json::object({{"company_ids", many}, {"status", "closed"}}));
  // Each repetition of acme counts as an update.
  EXPECT_EQ(statuses.json()["updated"].as_int64(), 51);
}

}  // namespace
