/*
 * Serves a company's year-end preparation list for one year and saves changes to a single step of
 * it. Reading fetches the stored ticks in one query, runs a set of counts over the bookkeeping
 * tables on the same connection, and joins the two per step key in the fixed order of
 * CHECKLIST_STEP_KEYS. Writing loads the step's row, lays the sent fields over it and stores the
 * whole row again in one transaction. The computed checks never change a stored tick, and a stored
 * tick never changes a check, so the two may disagree in the answer.
 */
#include "yearend/checklist.hpp"

#include <algorithm>
#include <map>

#include "core/json.hpp"
#include "core/time.hpp"
#include "decode/body.hpp"
#include "decode/query.hpp"
#include "decode/query_records.hpp"
#include "http/admit.hpp"
#include "http/company.hpp"
#include "reports/totals.hpp"
#include "storage/settings.hpp"
#include "yearend/path.hpp"

namespace yearend {

using core::Json;
using core::Result;
using http::Request;
using http::Response;

namespace {

// One step as the table holds it. A default-built value means nobody has touched the step, which
// is how both handlers treat a step without a row.
struct StepState {
  std::optional<std::string> completed_at;
  std::optional<std::string> completed_by;
  // Not a column of the checklist: stored_steps fills it from the users table, while the save
  // handler leaves it unset and looks the name up itself.
  std::optional<std::string> completed_by_name;
  bool marked_na = false;
  std::optional<std::string> notes;
};

Json optional_text(const std::optional<std::string>& value) { return value ? Json(*value) : Json(); }

// A count of the automatic checks; a statement that fails (a table another area has not yet
// filled, say) counts as nothing to report rather than failing the whole list.
template <class... Args>
std::int64_t count(storage::Connection& c, std::string_view sql, const Args&... args) {
  // Two layers to get through: the statement may fail, or succeed without giving a value. Both end
  // as 0, and only a value past both is dereferenced twice.
  auto value = c.query_int(sql, args...);
  return value && *value ? **value : 0;
}

Result<std::map<std::string, StepState>> stored_steps(storage::Connection& c, std::string_view company,
                                                      std::int32_t year) {
  // The LEFT JOIN keeps steps that nobody completed or whose user no longer exists; an inner join
  // would drop them, and their notes and not-applicable marks would vanish from the list.
  auto query = TRY(c.prepare(
      "SELECT c.step_key, c.completed_at, c.completed_by, c.marked_na, c.notes, "
      "u.display_name AS completed_by_display_name, u.username AS completed_by_username "
      "FROM year_end_checklist c LEFT JOIN users u ON u.id = c.completed_by "
      "WHERE c.company_id = ?1 AND c.fiscal_year = ?2"));
  query.bind_all(company, year);
  std::map<std::string, StepState> steps;
  while (TRY(query.step())) {
    StepState step;
    step.completed_at = query.optional_text("completed_at");
    step.completed_by = query.optional_text("completed_by");
    step.marked_na = query.optional_int64("marked_na").value_or(0) != 0;
    step.notes = query.optional_text("notes");
    // The name falls back from display name to username to the bare user id, so a completed step
    // still shows who did it after the user row is gone.
    step.completed_by_name = query.optional_text("completed_by_display_name");
    if (!step.completed_by_name) step.completed_by_name = query.optional_text("completed_by_username");
    if (!step.completed_by_name) step.completed_by_name = step.completed_by;
    steps.emplace(TRY(query.text("step_key")), std::move(step));
  }
  return steps;
}

// Debit minus credit of the private drawings account in the year; "0" without lines.
std::string drawings_balance(storage::Connection& c, std::string_view company, std::int32_t year) {
  const std::string account = storage::get_setting(c, company, "private_drawings_account", "21000");
  reports::DebitCreditSum sum;
  // The year is the booking's fiscal_year, not its date, and unposted bookings stay out. An amount
  // in base currency takes precedence over the line's own amount where there is one.
  auto query = c.prepare(
      "SELECT tl.debit_credit, COALESCE(tl.base_amount, tl.amount) FROM transaction_lines tl "
      "JOIN transactions t ON tl.company_id = t.company_id AND tl.transaction_id = t.id "
      "WHERE tl.company_id = ?1 AND t.fiscal_year = ?2 AND t.is_posted = 1 AND tl.account_id = ?3");
  if (query) {
    query->bind_all(company, year, account);
    while (true) {
      auto more = query->step();
      if (!more || !*more) break;
      sum.add(query->text_at(0), query->text_at(1));
    }
  }
  auto totals = sum.result();
  if (!totals) return "0";
  auto balance = totals->balance();
  return balance ? balance->to_string() : "0";
}

// Puts the stored and the computed side of a step next to each other without reconciling them: a
// step can be ticked while its auto_status is false.
Json step_json(std::string_view key, const StepState& step, Json auto_status, Json auto_detail) {
  return Json::object({{"key", std::string(key)},
                       {"completed_at", optional_text(step.completed_at)},
                       {"completed_by", optional_text(step.completed_by)},
                       {"completed_by_name", optional_text(step.completed_by_name)},
                       {"marked_na", step.marked_na},
                       {"notes", optional_text(step.notes)},
                       {"auto_status", std::move(auto_status)},
                       {"auto_detail", std::move(auto_detail)}});
}

}  // namespace

Result<Response> get_yearend_checklist(const http::AppState& state, Request& request) {
  auto year = path_year(request);
  if (!year) return std::move(year.error());
  auto query = decode::decode_query<decode::CompanyQuery>(request.query);
  if (!query) return http::rejection_response(query.error());
  const std::string company = http::target_company(request);
  const std::int32_t y = *year;
  // Dates are stored as text that begins with the year, so for 2024 the pattern "2024-%" matches
  // "2024-03-31" but not "2025-01-02".
  const std::string pattern = std::to_string(y) + "-%";
  // The year as text, for comparing with substr(), which yields text. SQLite sorts every integer
  // below every text, so with a bound integer the purchase_date test would match no asset.
  const std::string year_text = std::to_string(y);

  return state.pool->with_connection([&](storage::Connection& c) -> Result<Response> {
    // Unlike the counts, a failure here fails the request: without the stored rows, ticked steps
    // would show as open.
    const auto stored = TRY(stored_steps(c, company, y));
    const auto bank = count(c,
                            "SELECT COUNT(*) FROM bank_staging_lines WHERE company_id = ?1 AND status = 'unbooked' "
                            "AND statement_date LIKE ?2",
                            company, pattern);
    const auto mail = count(c,
                            "SELECT COUNT(*) FROM mailbox_messages WHERE company_id = ?1 AND status = 'pending' "
                            "AND received_at LIKE ?2",
                            company, pattern);
    // Counts depreciable assets held at some point in the year: one bought in 2022 and disposed of
    // in 2024 counts for 2022 through 2024, not for 2025. The booking test looks at the expense
    // account, not the asset, so one posted line in the year covers each asset sharing that
    // account.
    const auto missing = count(
        c,
        "SELECT COUNT(*) FROM fixed_assets fa WHERE fa.company_id = ?1 AND fa.depreciation_method != 'none' "
        "AND fa.expense_account_id IS NOT NULL AND (fa.disposed_date IS NULL OR substr(fa.disposed_date, 1, 4) >= ?2) "
        "AND substr(fa.purchase_date, 1, 4) <= ?2 AND NOT EXISTS (SELECT 1 FROM transaction_lines tl "
        "JOIN transactions t ON tl.company_id = t.company_id AND tl.transaction_id = t.id "
        "WHERE tl.company_id = fa.company_id AND tl.account_id = fa.expense_account_id AND t.fiscal_year = ?3 "
        "AND t.is_posted = 1)",
        company, year_text, y);
    // Not tied to the year: it tells a company without depreciable assets from one whose assets
    // all have their bookings, since the missing count is 0 in both cases.
    const auto assets =
        count(c, "SELECT COUNT(*) FROM fixed_assets WHERE company_id = ?1 AND depreciation_method != 'none'", company);
    const auto quarters = count(c,
                                "SELECT COUNT(*) FROM vat_return_status WHERE company_id = ?1 AND fiscal_year = ?2 "
                                "AND period_type = 'quarter'",
                                company, y);
    const auto months = count(c,
                              "SELECT COUNT(*) FROM vat_return_status WHERE company_id = ?1 AND fiscal_year = ?2 "
                              "AND period_type = 'month'",
                              company, y);
    const auto closed = count(
        c, "SELECT COUNT(*) FROM fiscal_periods WHERE company_id = ?1 AND fiscal_year = ?2 AND status = 'Closed'",
        company, y);
    const auto total =
        count(c, "SELECT COUNT(*) FROM fiscal_periods WHERE company_id = ?1 AND fiscal_year = ?2", company, y);
    const std::string drawings = drawings_balance(c, company, y);

    Json steps = Json::array();
    // A named object, so that the conditional below can bind a reference to either it or the map's
    // entry without copying.
    const StepState open_step;
    // Walking the fixed keys rather than the stored rows gives an entry for each step, in a stable
    // order, even when nothing is stored yet.
    for (const std::string_view key : CHECKLIST_STEP_KEYS) {
      auto found = stored.find(std::string(key));
      const StepState& step = found == stored.end() ? open_step : found->second;
      // Both stay default-built, the same value optional_text gives for an absent text, unless a
      // branch below sets them. Steps without an automatic check thus report neither a status nor
      // a detail.
      Json status;
      Json detail;
      if (key == "bank_imported") {
        detail = Json::object({{"pending", bank}});
        status = bank == 0;
      } else if (key == "invoices_booked") {
        detail = Json::object({{"pending", mail}});
        status = mail == 0;
      } else if (key == "private_drawings") {
        // Only the figure is given, with no verdict: the status stays unset, and the user judges
        // the balance.
        detail = Json::object({{"account_balance", drawings}});
      } else if (key == "depreciation") {
        if (assets == 0) {
          detail = Json::object({{"no_assets", true}});
        } else {
          detail = Json::object({{"assets_total", assets}, {"assets_missing_depreciation", missing}});
          status = missing == 0;
        }
      } else if (key == "vat_returns_filed") {
        detail = Json::object({{"quarters_filed", quarters}, {"months_filed", months}});
        // Either a full set of quarters or a full set of months will do, but they are not added
        // together: 3 quarters and 3 months give false.
        status = quarters >= 4 || months >= 12;
      } else if (key == "periods_closed") {
        detail = Json::object({{"closed", closed}, {"total", total}});
        // Without the first test a year that has no periods would count as closed, since 0 >= 0.
        status = total >= 1 && closed >= total;
      }
      steps.push(step_json(key, step, std::move(status), std::move(detail)));
    }
    return Response::json(Json::object({{"year", y}, {"steps", std::move(steps)}}));
  });
}

Result<Response> put_yearend_checklist_step(const http::AppState& state, Request& request) {
  auto year = path_year(request);
  if (!year) return std::move(year.error());
  const std::string key(request.param("step_key").value_or(""));
  // Checked before the body is decoded and before the database is touched, so no row is ever
  // written here under a key the list would not show.
  if (std::find(CHECKLIST_STEP_KEYS.begin(), CHECKLIST_STEP_KEYS.end(), key) == CHECKLIST_STEP_KEYS.end()) {
    return core::fail(core::DomainError::validation("error.invalid_step_key"));
  }
  auto body = decode::decode_body<ChecklistStepBody>(request.header("content-type"), request.body);
  if (!body) return http::rejection_response(body.error());
  const std::string company = TRY(http::admit(state, request, body->company_id));
  const auto user = http::session_user(request);
  const std::int32_t y = *year;

  // Read, merge and write in one transaction: two ticks of one step never mix their columns.
  const StepState step = TRY(state.pool->transaction([&](storage::Connection& c) -> Result<StepState> {
    // Stays default-built when the step has no row yet, so a first save and a later one take the
    // same path below.
    StepState merged;
    auto current = TRY(c.prepare(
        "SELECT completed_at, completed_by, marked_na, notes FROM year_end_checklist "
        "WHERE company_id = ?1 AND fiscal_year = ?2 AND step_key = ?3"));
    current.bind_all(company, y, key);
    if (TRY(current.step())) {
      merged.completed_at = current.optional_text("completed_at");
      merged.completed_by = current.optional_text("completed_by");
      merged.marked_na = current.optional_int64("marked_na").value_or(0) != 0;
      merged.notes = current.optional_text("notes");
    }
    // A field absent from the body leaves the stored value alone. The order matters: marked_na is
    // applied first and completed second, so when both are sent as true the step ends up completed
    // and not marked. Marking a step not applicable removes its tick, and ticking it removes the
    // mark.
    if (body->marked_na) {
      merged.marked_na = *body->marked_na;
      if (merged.marked_na) {
        merged.completed_at.reset();
        merged.completed_by.reset();
      }
    }
    if (body->completed) {
      if (*body->completed) {
        // Ticking a step that is already ticked replaces the earlier time and user with the
        // current ones.
        merged.completed_at = core::default_clock().now().to_sqlite();
        merged.completed_by = user;
        merged.marked_na = false;
      } else {
        merged.completed_at.reset();
        merged.completed_by.reset();
      }
    }
    if (body->notes) merged.notes = body->notes;
    // The update overwrites all four value columns from the merged state, so each of them must
    // also be read by the SELECT above; one left out there would be blanked by a save that did not
    // send it.
    TRY(c.execute(
        "INSERT INTO year_end_checklist (company_id, fiscal_year, step_key, completed_at, completed_by, marked_na, "
        "notes) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) ON CONFLICT (company_id, fiscal_year, step_key) DO UPDATE SET "
        "completed_at = excluded.completed_at, completed_by = excluded.completed_by, marked_na = excluded.marked_na, "
        "notes = excluded.notes",
        company, y, key, merged.completed_at, merged.completed_by, merged.marked_na ? 1 : 0, merged.notes));
    return merged;
  }));

  // Looked up after the transaction has returned, so a failed lookup cannot undo the saved step.
  // The user id stands in when the query fails or finds no name, which matches the fallback in
  // stored_steps.
  std::optional<std::string> name;
  if (step.completed_by) {
    name = step.completed_by;
    auto looked_up = state.pool->with_connection([&](storage::Connection& c) -> Result<std::optional<std::string>> {
      return c.query_text("SELECT COALESCE(display_name, username) FROM users WHERE id = ?1", *step.completed_by);
    });
    if (looked_up && *looked_up) name = **looked_up;
  }
  return Response::json(Json::object({{"step_key", key},
                                      {"completed_at", optional_text(step.completed_at)},
                                      {"completed_by", optional_text(step.completed_by)},
                                      {"completed_by_name", optional_text(name)},
                                      {"marked_na", step.marked_na},
                                      {"notes", optional_text(step.notes)}}));
}

}  // namespace yearend
