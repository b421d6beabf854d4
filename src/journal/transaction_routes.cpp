// Bookings: list, detail, update, delete, reversal, review and bulk actions.
#include <algorithm>

#include <fmt/format.h>

#include "approvals/requester.hpp"
#include "approvals/engine.hpp"
#include "core/json.hpp"
#include "core/time.hpp"
#include "decode/query.hpp"
#include "decode/query_records.hpp"
#include "http/admit.hpp"
#include "http/audit.hpp"
#include "http/company.hpp"
#include "http/shared_records.hpp"
#include "journal/bookings.hpp"
#include "journal/entry_handlers.hpp"
#include "journal/exchange.hpp"
#include "journal/outcomes.hpp"
#include "journal/requests.hpp"
#include "journal/review.hpp"
#include "journal/routes.hpp"
#include "storage/repositories.hpp"

namespace journal {

namespace {

using core::DomainError;
using core::Json;
using core::Result;
using http::AppState;
using http::Request;
using http::Response;

// Lists one page of the company's bookings. The company comes from http::target_company, while the
// decoded query supplies the filters, the sorting and the paging.
Result<Response> get_transactions(const AppState& state, Request& request) {
  auto query = decode::decode_query<TransactionListQuery>(request.query);
  if (!query) return http::rejection_response(query.error());
  const std::string company = http::target_company(request);

  storage::TransactionFilter filter;
  filter.journal_id = query->journal_id;
  filter.fiscal_year = query->fiscal_year;
  filter.period_number = query->period_number;
  filter.search = query->search;
  storage::PageRequest page;
  page.sort_by = query->sort_by;
  page.sort_dir = query->sort_dir;
  page.page = query->page.value_or(1);
  // Without per_page a page holds 50 bookings; 20 stays 20 and 5000 is cut to 1000.
  page.per_page = std::min(query->per_page.value_or(50), kTransactionsPerPageMax);

  auto result = TRY(state.pool->with_connection(
      [&](storage::Connection& c) { return storage::list_transactions(c, company, filter, page); }));
  return Response::json(decode::paginated_to_json(result));
}

// Appends the review keys of the booking. A failed read leaves them out rather than failing the
// detail: the booking itself is what the caller asked for.
void append_review(storage::Connection& c, std::string_view company, std::int64_t id, Json& reply) {
  // The left join keeps the booking's row even when reviewed_by matches no user, as can happen
  // with the reviewer "system"; an inner join would lose the status and note as well.
  auto statement = c.prepare(
      "SELECT t.review_status, t.review_note, t.reviewed_at, t.reviewed_by, u.display_name AS u_display_name, "
      "u.username AS u_username FROM transactions t LEFT JOIN users u ON u.id = t.reviewed_by "
      "WHERE t.company_id = ?1 AND t.id = ?2");
  if (!statement) return;
  statement->bind_all(company, id);
  auto row = statement->step();
  // Covers both a failed step and a booking that was not found; the reply keeps what it already
  // held.
  if (!row || !*row) return;
  const auto reviewed_by = statement->optional_text("reviewed_by");
  // The name shown is the display name, else the username, else the stored reviewer text itself.
  // For a reviewer "system" without a user row, reviewed_by_name is therefore "system"; without a
  // reviewer it stays empty.
  auto name = statement->optional_text("u_display_name");
  if (!name) name = statement->optional_text("u_username");
  if (!name) name = reviewed_by;
  // A booking with no stored status counts as "open".
  reply.set("review_status", statement->optional_text("review_status").value_or("open"));
  reply.set("review_note", statement->optional_text("review_note"));
  reply.set("reviewed_at", statement->optional_text("reviewed_at"));
  reply.set("reviewed_by", reviewed_by);
  reply.set("reviewed_by_name", name);
}

Result<Response> get_transaction(const AppState& state, Request& request) {
  auto query = decode::decode_query<decode::IdQuery>(request.query);
  if (!query) return http::rejection_response(query.error());
  const std::string company = http::target_company(request);
  // A missing id is looked up as 0 and takes the same path as any other number.
  const std::int64_t id = query->id.value_or(0);
  return state.pool->with_connection([&](storage::Connection& c) -> Result<Response> {
    auto transaction = TRY(storage::find_transaction(c, company, id));
    if (!transaction) return core::fail(DomainError::not_found("Transaction", std::to_string(id)));
    Json reply = decode::to_json(*transaction);
    // Uses the connection that read the booking and runs only once the booking was found. It
    // returns nothing, so a failure in it cannot turn the detail into an error.
    append_review(c, company, id, reply);
    return Response::json(reply);
  });
}

// The company is admitted and the exchange rate resolved before update_entry sees the transaction.
// A differing period is only a warning here: the update has already been made when it is added to
// the reply.
Result<Response> put_transaction_update(const AppState& state, Request& request) {
  auto body = decode::decode_body<storage::Transaction>(request.header("content-type"), request.body);
  if (!body) return http::rejection_response(body.error());
  storage::Transaction transaction = std::move(*body);
  transaction.company_id = TRY(http::admit(state, request, transaction.company_id));
  TRY(resolve_exchange_rate(*state.pool, transaction));
  const UpdatedEntry updated = TRY(update_entry(*state.pool, transaction, approvals::requester_of(request)));
  std::vector<domain::Warning> warnings;
  if (updated.period_differs) warnings.push_back(*updated.period_differs);
  return Response::json(Json::object({{"status", "updated"},
                                      {"warnings", domain::warnings_to_json(warnings)},
                                      {"approval", approvals::to_json(updated.approval)}}));
}

Result<Response> delete_transaction(const AppState& state, Request& request) {
  auto query = decode::decode_query<decode::IdQuery>(request.query);
  if (!query) return http::rejection_response(query.error());
  const std::string company = http::target_company(request);
  // An error from delete_entry leaves through TRY, so "deleted" is answered only after the delete
  // succeeded.
  TRY(delete_entry(*state.pool, company, query->id.value_or(0)));
  return Response::json(Json::object({{"status", "deleted"}}));
}

Result<Response> post_transaction_reverse(const AppState& state, Request& request) {
  auto body = decode::decode_body<ReverseBody>(request.header("content-type"), request.body);
  if (!body) return http::rejection_response(body.error());
  const std::string company = TRY(http::admit(state, request, body->company_id));
  // The reversal is given today's date in UTC, not the date of the original booking; the reply
  // shows the date it was booked under.
  const Reversal reversal = TRY(
      reverse_entry(*state.pool, company, body->id, body->reason, core::today_utc(), approvals::requester_of(request)));

  // Two records, one under each booking number, so the log of either booking leads to the other.
  // If #12 is reversed by #40, the record of 12 names #40 and the record of 40 names #12. Both are
  // written only after the reversal succeeded.
  http::write_audit_log(*state.pool, company, "reverse", "transaction", std::to_string(reversal.original_id),
                        fmt::format("Storno geboekt als #{}: {}", reversal.reversal_id, reversal.description));
  http::write_audit_log(*state.pool, company, "reversed_from", "transaction", std::to_string(reversal.reversal_id),
                        fmt::format("Draait boeking #{} terug", reversal.original_id));
  return Response::json(Json::object({{"status", "reversed"},
                                      {"original_id", reversal.original_id},
                                      {"reversal_id", reversal.reversal_id},
                                      {"date", reversal.date.to_string()},
                                      {"reason", reversal.description}}));
}

Result<Response> post_transaction_review(const AppState& state, Request& request) {
  auto body = decode::decode_body<ReviewBody>(request.header("content-type"), request.body);
  if (!body) return http::rejection_response(body.error());
  // The word must be checked here because write_review stores whatever the mark holds.
  if (!is_review_status(body->status)) return core::fail(DomainError::validation("error.review.invalid_status"));
  const std::string company = TRY(http::admit(state, request, body->company_id));
  // review_mark takes its own copy of the status, so the body still has it for the reply below.
  const auto mark = review_mark(body->status, body->note, reviewer_of(request), core::now().to_rfc3339());
  // TRY passes a storage error on; the false that remains means that no booking of this company
  // has the number.
  if (!TRY(write_review(*state.pool, company, body->id, mark))) {
    return core::fail(DomainError::not_found("Transaction", std::to_string(body->id)));
  }
  return Response::json(Json::object({{"status", "ok"}, {"review_status", body->status}}));
}

// The review status an action word writes; nullopt for "delete" and for unknown words.
std::optional<std::string> review_status_of_action(std::string_view action) {
  if (action == "open") return "open";
  // The action and the stored status differ in this word, so an action must not be written to a
  // booking as it stands.
  if (action == "approve") return "approved";
  if (action == "question") return "question";
  return std::nullopt;
}

// Checks the request as a whole first, then handles each id by itself with no transaction around
// the loop: what succeeded stays done when a later id fails. For ids 7, 8 and 9 where 8 does not
// exist, succeeded is [7, 9], failed holds 8 with "not_found", the counts are 2 and 1, and status
// is still "ok".
Result<Response> post_transactions_bulk(const AppState& state, Request& request) {
  auto body = decode::decode_body<BulkBody>(request.header("content-type"), request.body);
  if (!body) return http::rejection_response(body.error());
  if (body->ids.empty()) return core::fail(DomainError::validation("error.bulk.no_ids"));
  // 500 ids are accepted and 501 refused; the limit travels in the error text as "max=500".
  if (body->ids.size() > kBulkIdsMax) {
    return core::fail(DomainError::validation(fmt::format("error.bulk.too_many|max={}", kBulkIdsMax)));
  }
  const bool is_delete = body->action == "delete";
  const auto review_status = review_status_of_action(body->action);
  // Past this line a request that is not a delete has a review status, which the review branch
  // relies on when it dereferences the optional.
  if (!is_delete && !review_status) return core::fail(DomainError::validation("error.bulk.invalid_action"));
  const std::string company = TRY(http::admit(state, request, body->company_id));

  Json succeeded = Json::array();
  Json failed = Json::array();
  auto fail_item = [&failed](std::int64_t id, std::string error) {
    failed.push(Json::object({{"id", id}, {"error", std::move(error)}}));
  };
  if (is_delete) {
    // Deleting bookings is an installation-wide right, held in company default.
    TRY(http::require_global(state, request, "booking.delete"));
    for (const std::int64_t id : body->ids) {
      if (auto deleted = delete_entry(*state.pool, company, id); deleted) {
        // Each delete is a separate call on the pool, so the ids listed here are already gone
        // whatever happens to the rest.
        succeeded.push(id);
      } else if (deleted.error().is(core::ErrorKind::NotFound)) {
        fail_item(id, "not_found");
      } else {
        // Storage and internal failures are logged by item_error_text, and the client gets only
        // its fixed text for them.
        fail_item(id, item_error_text(deleted.error()));
      }
    }
  } else {
    // Asked once, before the loop, so a caller without the right is refused before any booking is
    // marked.
    TRY(http::require_key(state, request, company, {"booking.review"}));
    // One reviewer and one time for the whole request.
    const auto mark = review_mark(*review_status, body->note, reviewer_of(request), core::now().to_rfc3339());
    // An id named twice is written twice with the same mark, and appears twice in succeeded when
    // both writes go through.
    for (const std::int64_t id : body->ids) {
      auto written = write_review(*state.pool, company, id, mark);
      if (!written) {
        fail_item(id, item_error_text(written.error()));
      } else if (!*written) {
        fail_item(id, "not_found");
      } else {
        succeeded.push(id);
      }
    }
  }
  // Both sizes are taken before the arrays are moved into the reply; afterwards they could no
  // longer be relied on.
  const std::size_t succeeded_count = succeeded.size();
  const std::size_t failed_count = failed.size();
  return Response::json(Json::object({{"status", "ok"},
                                      {"action", body->action},
                                      {"succeeded", std::move(succeeded)},
                                      {"failed", std::move(failed)},
                                      {"succeeded_count", succeeded_count},
                                      {"failed_count", failed_count}}));
}

}  // namespace

// Reading takes a signed-in user and the changing routes name their right here, except /bulk,
// whose handler asks for it once the action is known. Each handler holds its own copy of the
// shared state pointer.
http::Router transactions_router(std::shared_ptr<const AppState> state) {
  http::Router router;
  using namespace http::rights;
  router.get("/", signed_in(), [state](Request& request) { return get_transactions(*state, request); });
  router.get("/get", signed_in(), [state](Request& request) { return get_transaction(*state, request); });
  router.put("/update", key("booking.update").body_only(),
             [state](Request& request) { return put_transaction_update(*state, request); });
  // Deleting bookings is an installation-wide right, held in company default, whichever company
  // the request addresses.
  router.del("/delete", global("booking.delete"),
             [state](Request& request) { return delete_transaction(*state, request); });
  router.post("/reverse", key("booking.reverse").body_only(),
              [state](Request& request) { return post_transaction_reverse(*state, request); });
  router.post("/review", key("booking.review").body_only(),
              [state](Request& request) { return post_transaction_review(*state, request); });
  // The action decides the right (the handler): a delete needs the installation-wide right to
  // delete bookings, a review mark booking.review in the company.
  router.post("/bulk", signed_in().body_only(),
              [state](Request& request) { return post_transactions_bulk(*state, request); });
  router.get("/pdf", signed_in(), [state](Request& request) { return get_transaction_pdf(*state, request); });
  router.post("/quick-book", key("booking.create").body_only(),
              [state](Request& request) { return post_transaction_quick_book(*state, request); });
  return router;
}

}  // namespace journal
