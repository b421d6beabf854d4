/*
 * Answers the HTTP requests on a company's ledger accounts. The router binds each path to a
 * handler and the right it needs; a handler decodes its query or body, replies with the rejection
 * when that fails, settles the company and then turns to storage. Reads go through the domain
 * service, the storage layer or a pooled connection, while create, update and delete hand
 * make_master_data_change a payload step and an apply step that run in one transaction. Handlers
 * keep nothing between requests; they share the AppState and its pool.
 */
#include "ledger/ledger_routes.hpp"

#include <algorithm>

#include "domain/master_data_services.hpp"
#include "http/admit.hpp"
#include "http/company.hpp"
#include "ledger/accounts.hpp"
#include "approvals/requester.hpp"
#include "ledger/master_data_change.hpp"
#include "ledger/requests.hpp"
#include "storage/repositories.hpp"

namespace ledger {

namespace {

using core::Json;
using core::Result;
using http::Request;
using http::Response;

// The right asked for by the routes that create, update or delete; the reading routes ask only for
// a signed-in caller.
constexpr std::string_view kManage = "ledger.manage";

// "B"/"Balance" and "P"/"ProfitLoss" filter by type; any other text (lower case included) does not.
std::optional<storage::AccountType> type_filter(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  if (*text == "B" || *text == "Balance") return storage::AccountType::Balance;
  if (*text == "P" || *text == "ProfitLoss") return storage::AccountType::ProfitLoss;
  // Unknown text ends up the same as no text, so a request with "b" is not rejected here but goes
  // on without a type filter.
  return std::nullopt;
}

domain::LedgerService ledger_service(const http::AppState& state) {
  return domain::LedgerService(storage::SqliteStorage(state.pool));
}

// The payload has the same JSON form as the account in the "/get" reply, since both come from
// decode::to_json.
std::string payload_of(const storage::LedgerAccount& account) { return decode::to_json(account).dump(); }

Result<Response> get_ledger_accounts(const http::AppState& state, Request& request) {
  auto query = decode::decode_query<decode::LedgerListQuery>(request.query);
  if (!query) return http::rejection_response(query.error());
  const std::string company = http::target_company(request);

  const storage::LedgerAccountFilter filter{query->search, type_filter(query->account_type), query->category};
  // A missing page means 1 and a missing per_page asks for 100. A per_page above kPageSizeMax is
  // cut down to it without an error, so a client cannot count on getting the size it asked for.
  const storage::PageRequest page{query->sort_by, query->sort_dir, query->page.value_or(1),
                                  std::min(query->per_page.value_or(100), kPageSizeMax)};
  auto accounts = TRY(ledger_service(state).list_accounts(company, filter, page));
  return Response::json(decode::paginated_to_json(accounts));
}

Result<Response> get_ledger_account(const http::AppState& state, Request& request) {
  auto query = decode::decode_query<decode::TextIdQuery>(request.query);
  if (!query) return http::rejection_response(query.error());
  const std::string company = http::target_company(request);
  const std::string id = query->id.value_or("");

  auto account = TRY(ledger_service(state).get_account(company, id));
  // A failed read has already left through TRY, so an empty result here means that no such account
  // was found, a missing id (looked up as empty text) included.
  if (!account) return core::fail(core::DomainError::not_found("LedgerAccount", id));
  return Response::json(decode::to_json(*account));
}

// A created or updated account goes to the company named in its body: the caller must be allowed
// there, and the account is written to the company that was checked, never to another spelling.
Result<void> admit_account_change(const http::AppState& state, Request& request, storage::LedgerAccount& account) {
  // Must run before the payload and apply steps, which read company_id from this same object.
  account.company_id = TRY(http::admit(state, request, account.company_id));
  return {};
}

Result<Response> post_ledger_account(const http::AppState& state, Request& request) {
  auto account = decode::decode_body<storage::LedgerAccount>(request.header("content-type"), request.body);
  if (!account) return http::rejection_response(account.error());
  TRY(admit_account_change(state, request, *account));

  // The steps capture the local account by reference, which holds because make_master_data_change
  // runs them before it returns. A create passes no entity id, as nothing is stored under it yet.
  auto outcome = TRY(make_master_data_change(
      *state.pool, {account->company_id, "ledger_account", "create", std::nullopt,
                    [&](storage::Connection&) -> Result<std::string> { return payload_of(*account); },
                    [&](storage::Connection& c) { return create_account(c, *account); },
                    approvals::requester_of(request)}));
  return change_reply(outcome, Json::object({{"status", "created"}, {"id", account->id}}));
}

Result<Response> put_ledger_account_update(const http::AppState& state, Request& request) {
  auto account = decode::decode_body<storage::LedgerAccount>(request.header("content-type"), request.body);
  if (!account) return http::rejection_response(account.error());
  TRY(admit_account_change(state, request, *account));

  auto outcome = TRY(make_master_data_change(
      *state.pool, {account->company_id, "ledger_account", "update", account->id,
                    [&](storage::Connection& c) -> Result<std::string> {
                      // Runs before the engine is asked, so an update of an unknown account fails
                      // here and leaves no pending change behind.
                      TRY(existing_account(c, account->company_id, account->id));
                      // The payload is the new state from the body, not the stored account.
                      return payload_of(*account);
                    },
                    [&](storage::Connection& c) { return storage::update_ledger_account(c, *account); },
                    approvals::requester_of(request)}));
  return change_reply(outcome, Json::object({{"status", "updated"}}));
}

Result<Response> delete_ledger_account(const http::AppState& state, Request& request) {
  auto query = decode::decode_query<decode::TextIdQuery>(request.query);
  if (!query) return http::rejection_response(query.error());
  const std::string company = http::target_company(request);
  const std::string id = query->id.value_or("");

  // The count of the lines that use the account and the delete it guards share the transaction.
  auto outcome = TRY(make_master_data_change(
      *state.pool, {company, "ledger_account", "delete", id,
                    [&](storage::Connection& c) -> Result<std::string> {
                      // The payload is the stored account as it stands before the delete, so a
                      // held change still carries what would be removed.
                      return payload_of(TRY(existing_account(c, company, id)));
                    },
                    [&](storage::Connection& c) { return storage::remove_ledger_account(c, company, id); },
                    approvals::requester_of(request)}));
  return change_reply(outcome, Json::object({{"status", "deleted"}}));
}

Result<Response> get_ledger_balance(const http::AppState& state, Request& request) {
  auto query = decode::decode_query<LedgerBalanceQuery>(request.query);
  if (!query) return http::rejection_response(query.error());
  const std::string company = http::target_company(request);

  // Posted lines only, in the base currency, summed exactly; never flipped by account type.
  auto balance = TRY(storage::SqliteStorage(state.pool)
                         .ledger_account_balance(company, query->id.value_or(""),
                                                 query->fiscal_year.value_or(kDefaultFiscalYear), query->up_to_period));
  return Response::json(decode::to_json(balance));
}

Result<Response> get_ledger_entries(const http::AppState& state, Request& request) {
  auto query = decode::decode_query<LedgerEntriesQuery>(request.query);
  if (!query) return http::rejection_response(query.error());
  const std::string company = http::target_company(request);

  // The card is read on one pooled connection, and the lambda returns it by value, so nothing in
  // the reply depends on that connection afterwards.
  auto card = TRY(state.pool->with_connection([&](storage::Connection& c) {
    return read_account_card(c, company, query->id.value_or(""), query->fiscal_year.value_or(kDefaultFiscalYear),
                             query->page.value_or(1), std::min(query->per_page.value_or(100), kPageSizeMax));
  }));
  return Response::json(decode::paginated_to_json(card));
}

}  // namespace

// Each handler holds its own copy of the shared pointer, so the AppState lives at least as long as
// the handlers, even when the caller lets go of its pointer.
http::Router ledger_router(std::shared_ptr<const http::AppState> state) {
  http::Router router;
  using namespace http::rights;
  router.get("/", signed_in(), [state](Request& r) { return get_ledger_accounts(*state, r); });
  // body_only() goes with the two routes whose company is named in the body; the delete takes its
  // company from the request.
  router.post("/", key(kManage).body_only(), [state](Request& r) { return post_ledger_account(*state, r); });
  router.get("/get", signed_in(), [state](Request& r) { return get_ledger_account(*state, r); });
  router.put("/update", key(kManage).body_only(), [state](Request& r) { return put_ledger_account_update(*state, r); });
  router.del("/delete", key(kManage), [state](Request& r) { return delete_ledger_account(*state, r); });
  router.get("/balance", signed_in(), [state](Request& r) { return get_ledger_balance(*state, r); });
  router.get("/entries", signed_in(), [state](Request& r) { return get_ledger_entries(*state, r); });
  return router;
}

}  // namespace ledger
