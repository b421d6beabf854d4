// Every write of the route table sent a reference that names nothing: the reference fields come
// from the route's pattern and from the query and body records its handler decodes (the rows of
// the route reference), so a new route or a new field is walked without being named here. Each is
// sent unknown in turn, beside known values for the others, in a body the route otherwise
// accepts; the write must answer 404 and leave the database as it was.
#include "roads/route_walk.hpp"

namespace roads_test {
namespace {

// The reference fields that may name nothing, and why.
struct Exempt {
  std::string_view method;
  std::string_view pattern;
  std::string_view place;
  std::string_view why;
};

const Exempt kExempt[] = {
    {"POST", "/api/v1/companies", "body.id", "creates the company under the id the client chooses"},
    {"POST", "/api/v1/journals", "body.id", "creates the journal under the id the client chooses"},
    {"POST", "/api/v1/ledger", "body.id", "creates the account under the id the client chooses"},
    {"POST", "/api/v1/relations", "body.id", "creates the relation under the id the client chooses"},
    {"POST", "/api/v1/vat/codes", "body.id", "creates the VAT code under the id the client chooses"},
    {"POST", "/api/v1/bank/profiles", "body.id", "saves the installation's CSV profile under the client's id"},
    {"POST", "/api/v1/oauth/providers", "body.id", "saves the sign-in provider under the client's id"},
    {"POST", "/api/v1/templates", "body.id", "saves the template under the client's id, or a new one"},
    {"POST", "/api/v1/account-rules/suggestions", "body.id", "a new rule's id is the server's: the body's is not read"},
    {"POST", "/api/v1/account-rules/exclusions", "body.id", "a new rule's id is the server's: the body's is not read"},
    {"POST", "/api/v1/vat/rates", "body.id", "a new rate period's id is the server's: the body's is not read"},
    {"POST", "/api/v1/annual-report/profit-shares", "body.id",
     "a share is kept by partner and year: the body's id is not read"},
    {"POST", "/api/v1/journals/book", "body.id", "a new booking's number is the server's: the body's is not read"},
    {"PUT", "/api/v1/yearend/:year/checklist/:step_key", "path :step_key",
     "a step of the fixed checklist, not a stored record: an unknown one is refused 400 error.invalid_step_key"},
    {"POST", "/api/v1/custom-reports/create", "body.owner_user_id",
     "may name the caller only: any other user, known or not, is refused 400 error.permission_denied"},
    {"POST", "/api/v1/settings/backup/restore-as-scenario", "body.source_company_id",
     "names a company inside the backup file, not one of this database"},
    {"POST", "/api/v1/bulk-edit/preview", "body.filter.*", "a filter: an id that names nothing selects no line"},
    {"POST", "/api/v1/bulk-edit/apply", "body.filter.*", "a filter: an id that names nothing selects no line"},
    {"PUT", "/api/v1/account-rules/suggestions/:id", "body.id", "the rule is the path's: the body's id is not read"},
    {"PUT", "/api/v1/account-rules/exclusions/:id", "body.id", "the rule is the path's: the body's id is not read"},
    {"PUT", "/api/v1/transactions/update", "body.reverses_id",
     "the reversal link stays as stored: the body's is not read"},
    {"POST", "/api/v1/bulk-edit/preview", "body.action.new_account_id",
     "a preview writes nothing: a move to an account the chart lacks previews with its warning"},
    // Refused with a message key of their own, before anything is written.
    {"POST", "/api/v1/bulk-edit/apply", "body.action.new_account_id", "400 error.bulk_edit.target_account_missing"},
    {"POST", "/api/v1/approvals/rules/create", "body.approver_group_id", "400 error.approval.group_unknown"},
    {"POST", "/api/v1/approvals/rules/update", "body.approver_group_id", "400 error.approval.group_unknown"},
    {"POST", "/api/v1/margin/goods", "body.payment_account", "400 error.margin.accounts_missing"},
    {"POST", "/api/v1/margin/goods/sell", "body.payment_account", "400 error.margin.accounts_missing"},
    {"POST", "/api/v1/account-rules/copy-from-company", "body.target_company_id",
     "the company written is admitted first: one that does not exist holds none of the caller's keys (400 "
     "error.permission_denied)"},
    // The batches answer for each item: one whose id names nothing is reported failed, and
    // nothing of it is stored.
    {"POST", "/api/v1/transactions/bulk", "*", "a batch that reports each item"},
    {"POST", "/api/v1/journals/book-batch", "*", "a batch that reports each item"},
    {"POST", "/api/v1/journals/import-entries", "*", "a batch that reports each item"},
    {"POST", "/api/v1/workbench/bulk-workflow", "*", "a batch that reports each company"},
    {"POST", "/api/v1/workbench/bulk-jaarrekening", "*", "a batch that reports each company in its summary"},
};

const Exempt* exempt_of(std::string_view method, std::string_view pattern, std::string_view place) {
  pattern = without_slash(pattern);
  for (const auto& exempt : kExempt) {
    if (exempt.method != method || exempt.pattern != pattern) continue;
    const bool whole =
        exempt.place.ends_with("*") && place.starts_with(exempt.place.substr(0, exempt.place.size() - 1));
    if (exempt.place == place || whole) return &exempt;
  }
  return nullptr;
}

// The key a not-found answers with: the integrations area names an integration, and a draft it
// is asked to book, with a key of its own; every other route, the drafts' reads, updates and
// rejections among them, with "error.not_found".
std::string not_found_key(std::string_view pattern) {
  constexpr std::string_view kArea = "/api/v1/integrations";
  const bool integrations = pattern.starts_with(kArea) && (!pattern.starts_with("/api/v1/integrations/drafts") ||
                                                           pattern == "/api/v1/integrations/drafts/confirm");
  return integrations ? "error.integrations.not_found" : "error.not_found";
}

using UnknownIds = WalkedRoutes;

TEST_F(UnknownIds, NoWriteAnswersSuccessForAnIdThatNamesNothing) {
  int cases = 0;
  std::vector<std::string> answered;
  std::set<const void*> used;
  for (const auto& route : routes_doc::live_routes().list()) {
    const std::string_view method = http::method_name(route.method);
    if (method == "GET" || method == "HEAD") continue;
    const WalkedRoute walk = walked(route);
    ASSERT_NE(walk.row, nullptr) << route.pattern;
    if (walk.needs != nullptr) used.insert(walk.needs);
    std::set<std::string> seen;
    for (const auto& unknown : walk.places) {
      if (!seen.insert(unknown).second) continue;
      const std::string name = std::string(method) + " " + route.pattern + " (" + unknown + " unknown)";
      if (const Exempt* exempt = exempt_of(method, route.pattern, unknown)) {
        used.insert(exempt);
        continue;
      }
      // A path value is text unless the route reads a number there.
      for (bool integer_path : {false, true}) {
        const testing_support::HttpRequest sent = request(walk, unknown, integer_path);
        const std::string before = whole_database(server.pool());
        const auto reply = admin.send(sent);
        server.flush_audit();
        if (!integer_path && reply.status == 400 && reply.body.starts_with("Invalid URL: Cannot parse")) continue;
        ++cases;
        const bool unchanged = whole_database(server.pool()) == before;
        // The refusal names the id sent, not some other record the request happened to miss.
        const Json refusal = reply.status == 404 ? reply.json() : Json();
        const std::string* refused_id = refusal["error_params"]["id"].as_string();
        const bool names_it = refusal["error_key"] == Json(not_found_key(route.pattern)) && refused_id != nullptr &&
                              (refused_id->find(kUnknownText) != std::string::npos ||
                               refused_id->find(std::to_string(kUnknownNumber)) != std::string::npos);
        if (!names_it || !unchanged) {
          answered.push_back(name + ": " + std::to_string(reply.status) + (unchanged ? " " : " (stored) ") +
                             reply.body.substr(0, 200) + "\n    " + sent.method + " " + sent.target + " " +
                             sent.body.substr(0, 400));
        }
        break;
      }
    }
  }
  std::string list;
  for (const auto& line : answered) list += "  " + line + "\n";
  EXPECT_TRUE(answered.empty()) << answered.size() << " of " << cases
                                << " writes did not answer 404 naming the unknown id:\n" << list;
  // The walk reaches the writes of every area; a table row that names no route or place is stale.
  EXPECT_GE(cases, 150);
  for (const auto& needs : kNeeds) EXPECT_TRUE(used.contains(&needs)) << "unused row: " << needs.pattern;
  for (const auto& exempt : kExempt) {
    EXPECT_TRUE(used.contains(&exempt)) << "unused exemption: " << exempt.pattern << " " << exempt.place;
  }
}

}  // namespace
}  // namespace roads_test
