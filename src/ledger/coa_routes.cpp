/*
 * Answers the three template routes: list, single document and apply. Each handler loads the
 * catalogue anew and works on its own copy of the documents. The two reads only filter and
 * serialise. Applying decodes the body, has the company admitted, finds the template, checks the
 * selection and only then hands over to apply_coa_template, so each of these refusals comes before
 * any ledger insert.
 */
#include "ledger/coa_routes.hpp"

#include <algorithm>
#include <set>
#include <string>
#include <utility>

#include "approvals/requester.hpp"
#include "core/text.hpp"
#include "decode/body.hpp"
#include "decode/json_write.hpp"
#include "decode/query.hpp"
#include "http/admit.hpp"
#include "http/company.hpp"
#include "ledger/coa_apply.hpp"
#include "ledger/coa_catalogue.hpp"
#include "ledger/coa_requests.hpp"
#include "ledger/master_data_change.hpp"

namespace ledger {

namespace {

using core::Result;
using http::Request;
using http::Response;

// The local folder follows the database the server was started with; no request can name it.
std::optional<std::filesystem::path> templates_folder(const http::AppState& state) {
  return local_templates_dir(state.pool->url());
}

// A summary for the list: accounts and journals appear as counts, and their contents come only
// with the single-template route.
core::Json list_item(const Template& document) {
  core::Json item = core::Json::object();
  item.set("id", document.id);
  item.set("name", i18n_to_json(document.name));
  item.set("description", i18n_to_json(document.description));
  item.set("icon", document.icon);  // null when absent: the list keeps its columns fixed
  item.set("country", document.country);
  item.set("tax_year_min", document.tax_year_min);
  item.set("branches", decode::to_json(document.branches));
  item.set("account_count", static_cast<std::uint64_t>(document.accounts.size()));
  item.set("journal_count", static_cast<std::uint64_t>(document.journals.size()));
  return item;
}

// A country that no template has gives an empty `items` array, not an error.
Result<Response> get_coa_templates(const http::AppState& state, Request& request) {
  auto query = decode::decode_query<TemplateListQuery>(request.query);
  if (!query) return http::rejection_response(query.error());
  core::Json items = core::Json::array();
  for (const Template& document : load_coa_templates(templates_folder(state))) {
    // Same length and equal bytes after folding A-Z only: "nl" finds "NL", " NL" and "NLD" do not.
    if (query->country && !core::equals_ci_ascii(document.country, *query->country)) continue;
    items.push(list_item(document));
  }
  return Response::json(core::Json::object({{"items", std::move(items)}}));
}

Result<Response> get_coa_template(const http::AppState& state, Request& request) {
  const std::string id(request.param("id").value_or(""));
  auto document = find_coa_template(templates_folder(state), id);
  if (!document) return core::fail(core::DomainError::not_found("coa-template", id));
  return Response::json(template_to_json(*document));
}

Result<Response> post_coa_template_apply(const http::AppState& state, Request& request) {
  auto body = decode::decode_body<ApplyBody>(request.header("content-type"), request.body);
  if (!body) return http::rejection_response(body.error());
  // From here on only the admitted company is used, never the raw value from the body. A refusal
  // returns before the catalogue is read.
  const std::string company = TRY(http::admit(state, request, body->company_id));

  // This one copy serves both the selection check and the apply, so a file changed in the folder
  // meanwhile cannot make them disagree.
  auto document = find_coa_template(templates_folder(state), body->template_id);
  if (!document) return core::fail(core::DomainError::not_found("coa-template", body->template_id));

  // Absent and empty must stay apart: no set means all accounts, an empty set means none. Journals
  // are applied in either case.
  std::optional<std::set<std::string>> selected;
  if (body->selected_account_ids) {
    // The set drops repeated ids and sorts them, so the error below names the first unknown id in
    // byte order, not in request order. If "9" and "10" are both unknown, "10" is reported.
    selected.emplace(body->selected_account_ids->begin(), body->selected_account_ids->end());
    // A selection picks accounts of the template: an id it does not hold would pick nothing.
    for (const auto& id : *selected) {
      const bool held = std::any_of(document->accounts.begin(), document->accounts.end(),
                                    [&id](const TemplateAccount& account) { return account.id == id; });
      if (!held) return core::fail(core::DomainError::not_found("coa-template account", id));
    }
  }
  const ApplyResult result = TRY(apply_coa_template(*state.pool, company, *document, selected,
                                                           approvals::requester_of(request)));

  core::Json reply = core::Json::object();
  // Says that the apply went through, not that anything was created: with every entry skipped or
  // held it reads the same, and the counters in `result` tell the difference.
  reply.set("status", "applied");
  reply.set("template_id", document->id);
  reply.set("result", to_json(result));
  return Response::json(reply);
}

}  // namespace

// Each handler captures the shared pointer by value, which keeps the state alive for as long as
// the handler exists.
http::Router coa_templates_router(std::shared_ptr<const http::AppState> state) {
  http::Router router;
  using namespace http::rights;
  // The templates are files of the installation, the same for every company.
  router.get("/", signed_in().no_company(), [state](Request& request) { return get_coa_templates(*state, request); });
  router.get("/:id", signed_in().no_company(), [state](Request& request) { return get_coa_template(*state, request); });
  // The company to change is named in the body, which the handler decodes before it asks for
  // admission.
  router.post("/apply", key("ledger.manage").body_only(),
              [state](Request& request) { return post_coa_template_apply(*state, request); });
  return router;
}

}  // namespace ledger
