/*
 * Answers the HTTP requests on a company's relations, plus a trade-register lookup. Each handler
 * decodes its input first and replies with the rejection when that fails. Reads go through the
 * domain service; create, update and delete pass their checks and writes as two steps to
 * make_master_data_change, which may hold the write for approval. The lookup neither reads nor
 * changes a relation: it hands the number to lookup_kvk and returns the summary.
 */
#include "ledger/relation_routes.hpp"

#include <algorithm>

#include "domain/master_data_services.hpp"
#include "http/admit.hpp"
#include "http/company.hpp"
#include "ledger/kvk_lookup.hpp"
#include "approvals/requester.hpp"
#include "ledger/master_data_change.hpp"
#include "ledger/relations.hpp"
#include "ledger/requests.hpp"
#include "storage/repositories.hpp"

namespace ledger {

namespace {

using core::Json;
using core::Result;
using http::Request;
using http::Response;

// Needed for the three changing routes; the lists, the single read and the register lookup ask
// only for a signed-in caller.
constexpr std::string_view kManage = "relations.manage";

domain::RelationService relation_service(const http::AppState& state) {
  return domain::RelationService(storage::SqliteStorage(state.pool));
}

Result<Response> get_relations(const http::AppState& state, Request& request) {
  auto query = decode::decode_query<RelationListQuery>(request.query);
  if (!query) return http::rejection_response(query.error());
  const std::string company = http::target_company(request);

  // Without paging parameters the list starts at page 1 with 50 relations asked for, where the
  // ledger accounts ask for 100. A per_page above kPageSizeMax is lowered to that limit, not
  // rejected.
  const storage::PageRequest page{query->sort_by, query->sort_dir, query->page.value_or(1),
                                  std::min(query->per_page.value_or(50), kPageSizeMax)};
  auto relations = TRY(relation_service(state).list_relations(company, query->search, page));
  return Response::json(decode::paginated_to_json(relations));
}

Result<Response> get_relation(const http::AppState& state, Request& request) {
  auto query = decode::decode_query<decode::TextIdQuery>(request.query);
  if (!query) return http::rejection_response(query.error());
  const std::string company = http::target_company(request);
  const std::string id = query->id.value_or("");

  auto relation = TRY(relation_service(state).get_relation(company, id));
  // An absent relation becomes a NotFound error that names the id, not an empty reply; a missing
  // id parameter is looked up as empty text and ends here when nothing matches.
  if (!relation) return core::fail(core::DomainError::not_found("Relation", id));
  return Response::json(decode::to_json(*relation));
}

// A created or updated relation goes to the company named in its body: the caller must be
// allowed there, and the relation is written to the company that was checked.
Result<void> admit_relation_change(const http::AppState& state, Request& request, storage::Relation& relation) {
  // The admitted company replaces the text from the body, so the approval request, the existence
  // check and the write all use one and the same value.
  relation.company_id = TRY(http::admit(state, request, relation.company_id));
  return {};
}

Result<Response> post_relation(const http::AppState& state, Request& request) {
  auto relation = decode::decode_body<storage::Relation>(request.header("content-type"), request.body);
  if (!relation) return http::rejection_response(relation.error());
  TRY(admit_relation_change(state, request, *relation));

  // Both steps refer to the local relation, which is still alive because they run inside this
  // call. Whether the id is already taken is found out only in the apply step, so a held create
  // has not been checked for duplicates yet.
  auto outcome = TRY(make_master_data_change(
      *state.pool, {relation->company_id, "relation", "create", std::nullopt,
                    [&](storage::Connection&) -> Result<std::string> { return decode::to_json(*relation).dump(); },
                    [&](storage::Connection& c) { return create_relation(c, *relation); },
                    approvals::requester_of(request)}));
  // The "created" reply is built in either case, but change_reply sends it only when the change
  // was not held.
  return change_reply(outcome, Json::object({{"status", "created"}, {"id", relation->id}}));
}

Result<Response> put_relation_update(const http::AppState& state, Request& request) {
  auto relation = decode::decode_body<storage::Relation>(request.header("content-type"), request.body);
  if (!relation) return http::rejection_response(relation.error());
  TRY(admit_relation_change(state, request, *relation));

  auto outcome = TRY(make_master_data_change(
      *state.pool, {relation->company_id, "relation", "update", relation->id,
                    [&](storage::Connection& c) -> Result<std::string> {
                      // Without this check an update of an unknown id could be put up for
                      // approval, since the engine is asked before the apply step runs.
                      TRY(require_relation(c, relation->company_id, relation->id));
                      return decode::to_json(*relation).dump();
                    },
                    [&](storage::Connection& c) { return replace_relation(c, *relation); },
                    approvals::requester_of(request)}));
  return change_reply(outcome, Json::object({{"status", "updated"}}));
}

Result<Response> delete_relation(const http::AppState& state, Request& request) {
  auto query = decode::decode_query<decode::TextIdQuery>(request.query);
  if (!query) return http::rejection_response(query.error());
  const std::string company = http::target_company(request);
  const std::string id = query->id.value_or("");

  // The count of the lines that name the relation and the delete it guards share the transaction.
  auto outcome = TRY(make_master_data_change(
      *state.pool, {company, "relation", "delete", id,
                    [&](storage::Connection& c) -> Result<std::string> {
                      // Refuses an unknown relation before an approval request is recorded for its
                      // delete.
                      TRY(require_relation(c, company, id));
                      // Only the id goes into the payload, unlike the delete of a ledger account,
                      // which carries the whole stored account.
                      return Json::object({{"id", id}}).dump();
                    },
                    [&](storage::Connection& c) { return storage::remove_relation(c, company, id); },
                    approvals::requester_of(request)}));
  return change_reply(outcome, Json::object({{"status", "deleted"}}));
}

Result<Response> get_relation_lookup_kvk(const http::AppState& state, Request& request) {
  auto query = decode::decode_query<KvkLookupQuery>(request.query);
  if (!query) return http::rejection_response(query.error());
  // A missing number is passed on as empty text, which lookup_kvk refuses as an invalid number.
  // The default options apply, so the request can wait up to 15 seconds in total for the register.
  return Response::json(TRY(lookup_kvk(*state.pool, query->nr.value_or(""))));
}

}  // namespace

// The handlers copy the shared pointer, which keeps the AppState alive for as long as the router
// can call them.
http::Router relations_router(std::shared_ptr<const http::AppState> state) {
  http::Router router;
  using namespace http::rights;
  router.get("/", signed_in(), [state](Request& r) { return get_relations(*state, r); });
  router.post("/", key(kManage).body_only(), [state](Request& r) { return post_relation(*state, r); });
  router.get("/get", signed_in(), [state](Request& r) { return get_relation(*state, r); });
  router.put("/update", key(kManage).body_only(), [state](Request& r) { return put_relation_update(*state, r); });
  router.del("/delete", key(kManage), [state](Request& r) { return delete_relation(*state, r); });
  // The trade register belongs to no company.
  router.get("/lookup-kvk", signed_in().no_company(),
             [state](Request& r) { return get_relation_lookup_kvk(*state, r); });
  return router;
}

}  // namespace ledger
