// Journals, and booking one journal entry.
#include <fmt/format.h>

#include "approvals/requester.hpp"
#include "approvals/engine.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "decode/query.hpp"
#include "decode/query_records.hpp"
#include "domain/booking_checks.hpp"
#include "http/admit.hpp"
#include "http/company.hpp"
#include "http/shared_records.hpp"
#include "journal/bookings.hpp"
#include "journal/duplicates.hpp"
#include "journal/entry_handlers.hpp"
#include "journal/exchange.hpp"
#include "journal/requests.hpp"
#include "journal/routes.hpp"
#include "storage/repositories.hpp"

namespace journal {

namespace {

using core::Json;
using core::Result;
using http::AppState;
using http::Request;
using http::Response;

// Sent with the duplicate_warning reply of post_journal_book; the client books anyway by repeating
// the request with force set.
constexpr std::string_view kDuplicateMessage = "Lijkt op een eerdere boeking \u2014 bevestig om toch op te slaan";

// The decoded query only serves to turn away a malformed query string here; the company comes from
// http::target_company. A rejection is returned as a finished response, not as an error of the
// Result.
Result<Response> get_journals(const AppState& state, Request& request) {
  auto query = decode::decode_query<decode::CompanyQuery>(request.query);
  if (!query) return http::rejection_response(query.error());
  const std::string company = http::target_company(request);
  auto journals = TRY(state.pool->with_connection(
      [&](storage::Connection& c) { return storage::list_journals(c, company); }));
  Json::Array items;
  items.reserve(journals.size());
  for (const auto& journal : journals) items.push_back(decode::to_json(journal));
  return Response::json(Json(std::move(items)));
}

// Creates a journal, or records the request and leaves the journal unmade while approval is
// pending. The reply shows which: the pending-approval reply when the outcome is held, "created"
// with the id otherwise. An id already in use in the company ends in an already_exists error.
Result<Response> post_journal(const AppState& state, Request& request) {
  auto body = decode::decode_body<storage::Journal>(request.header("content-type"), request.body);
  if (!body) return http::rejection_response(body.error());
  storage::Journal journal = std::move(*body);
  // The admitted company replaces the one from the body before anything else reads it, so the
  // lookup, the approval request, its payload and the insert all concern the same company.
  journal.company_id = TRY(http::admit(state, request, journal.company_id));

  approvals::EntityChangeRequest change;
  change.company_id = journal.company_id;
  change.entity_type = "journal";
  change.operation = "create";
  change.payload_json = decode::to_json(journal).dump();
  change.requested_by = approvals::requester_of(request);

  // The approval records and the journal commit together: a creation is never recorded as
  // applied without the journal, nor made without the record a rule asks for.
  std::vector<approvals::ApprovalNotice> notices;
  // The lambda fills notices, which lives outside it, because sending them has to wait until the
  // transaction has ended.
  auto outcome = TRY(state.pool->transaction([&](storage::Connection& c) -> Result<approvals::EntityApprovalOutcome> {
    // Asked first so that a second journal of the same id is a conflict, not a storage failure.
    if (TRY(storage::find_journal(c, journal.company_id, journal.id))) {
      return core::fail(core::DomainError::already_exists("Journal", journal.id));
    }
    auto decision = TRY(approvals::request_entity_approval(c, change));
    notices = std::move(decision.notices);
    // A held request keeps its approval record but inserts no journal. Only the notices were moved
    // out of decision above, so its outcome can still be read here and returned.
    if (!decision.outcome.is_held()) TRY(storage::insert_journal(c, journal));
    return decision.outcome;
  }));
  // Reached only when the transaction succeeded, since TRY returns early on failure: nobody is
  // notified of a request that was not stored.
  approvals::send_approval_notices(*state.pool, notices);
  if (outcome.is_held()) return Response::json(approvals::pending_approval_reply(outcome));
  return Response::json(Json::object({{"status", "created"}, {"id", journal.id}}));
}

Result<Response> put_journal_update(const AppState& state, Request& request) {
  auto body = decode::decode_body<storage::Journal>(request.header("content-type"), request.body);
  if (!body) return http::rejection_response(body.error());
  storage::Journal journal = std::move(*body);
  journal.company_id = TRY(http::admit(state, request, journal.company_id));
  // Lookup and update share one transaction, so the journal that was found is the one being
  // updated, and an unknown id is answered as not found instead of as a successful update of
  // nothing.
  TRY(state.pool->transaction([&](storage::Connection& c) -> Result<void> {
    if (!TRY(storage::find_journal(c, journal.company_id, journal.id))) {
      return core::fail(core::DomainError::not_found("Journal", journal.id));
    }
    return storage::update_journal(c, journal);
  }));
  return Response::json(Json::object({{"status", "updated"}}));
}

Result<Response> delete_journal(const AppState& state, Request& request) {
  auto query = decode::decode_query<decode::TextIdQuery>(request.query);
  if (!query) return http::rejection_response(query.error());
  const std::string company = http::target_company(request);
  const std::string id = query->id.value_or("");
  // The count of bookings and the delete it guards run in one transaction, so no booking can
  // arrive in between and be left with a journal that no longer exists.
  TRY(state.pool->transaction([&](storage::Connection& c) -> Result<void> {
    // The lookup comes first so that an unknown id is reported as not found; remove_journal is
    // reached only for a journal that exists.
    if (!TRY(storage::find_journal(c, company, id))) return core::fail(core::DomainError::not_found("Journal", id));
    return storage::remove_journal(c, company, id);
  }));
  return Response::json(Json::object({{"status", "deleted"}}));
}

Json candidates_to_json(const std::vector<DuplicateCandidate>& candidates) {
  Json::Array items;
  items.reserve(candidates.size());
  for (const auto& candidate : candidates) items.push_back(decode::to_json(candidate));
  return Json(std::move(items));
}

// Books one entry in a fixed order: settle the company, resolve the exchange rate, look for
// duplicates, store, then run the advisory checks. Nothing is booked before book_entry, so a
// request stopped earlier leaves no entry behind.
Result<Response> post_journal_book(const AppState& state, Request& request) {
  auto query = decode::decode_query<BookQuery>(request.query);
  if (!query) return http::rejection_response(query.error());
  auto body = decode::decode_body<storage::Transaction>(request.header("content-type"), request.body);
  if (!body) return http::rejection_response(body.error());
  storage::Transaction transaction = std::move(*body);
  // Every booking names its company; a blank one is company "default", whatever the query names.
  if (core::trim_unicode(transaction.company_id).empty()) transaction.company_id = "default";
  // Has to follow the default above, so that access is checked for the company that is really
  // booked in. The trim only tests for blankness: "  " becomes "default", while " acme " reaches
  // admit with its blanks.
  transaction.company_id = TRY(http::admit(state, request, transaction.company_id));

  // Runs before the duplicate search and the booking, so that both work on the transaction as this
  // step leaves it.
  TRY(resolve_exchange_rate(*state.pool, transaction));
  // A forced request skips the search altogether; otherwise a confirmed booking would meet the
  // same warning again.
  if (!query->force) {
    auto candidates = TRY(find_duplicate_candidates(*state.pool, transaction.company_id, transaction));
    if (!candidates.empty()) {
      // This is an ordinary reply, not an error, although nothing was booked: clients must read
      // the status to tell "duplicate_warning" from "created".
      return Response::json(Json::object({{"status", "duplicate_warning"},
                                          {"candidates", candidates_to_json(candidates)},
                                          {"message", kDuplicateMessage}}));
    }
  }

  const BookedEntry booked = TRY(book_entry(*state.pool, transaction, approvals::requester_of(request)));
  // The checks below receive the transaction too, so it must carry the number it was stored under.
  transaction.id = booked.id;

  // The checks advise on the stored booking; they never undo it and cannot fail the request.
  auto warnings =
      domain::check_stored_booking(*state.pool, booked.id, transaction.company_id, transaction, booked.checks);
  // period_differs is optional and is dereferenced only when set; its warning comes after those of
  // the checks.
  if (booked.period_differs) warnings.push_back(*booked.period_differs);

  return Response::json(Json::object({{"status", "created"},
                                      {"id", booked.id},
                                      {"warnings", domain::warnings_to_json(warnings)},
                                      {"approval", approvals::to_json(booked.approval)}}));
}

}  // namespace

// Each handler captures its own copy of the shared pointer, so the application state stays alive
// as long as the router holds the handler. Listing needs only a signed-in user; every other route
// names a key.
http::Router journals_router(std::shared_ptr<const AppState> state) {
  http::Router router;
  using namespace http::rights;
  router.get("/", signed_in(), [state](Request& request) { return get_journals(*state, request); });
  router.post("/", key("journal.manage").body_only(),
              [state](Request& request) { return post_journal(*state, request); });
  router.put("/update", key("journal.manage").body_only(),
             [state](Request& request) { return put_journal_update(*state, request); });
  router.del("/delete", key("journal.manage"), [state](Request& request) { return delete_journal(*state, request); });
  router.post("/book", key("booking.create").from_body(),
              [state](Request& request) { return post_journal_book(*state, request); });
  router.post("/book-batch", key("booking.create").body_only(),
              [state](Request& request) { return post_journal_book_batch(*state, request); });
  // The proposal touches no company's books; the key is that of the query's company, and the
  // handler also asks access to company "default".
  router.post("/parse-saldibalans", key("booking.create"),
              [state](Request& request) { return post_journal_parse_saldibalans(*state, request); });
  router.post("/import-entries", key("booking.create").body_only(),
              [state](Request& request) { return post_journal_import_entries(*state, request); });
  return router;
}

}  // namespace journal
