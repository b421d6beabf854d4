/*
 * Reads and edits the planned amounts stored per company, year, account and month. The handlers
 * share one path: decode the request, settle the company, check the values, then run SQL on the
 * pool and answer in JSON. Decode failures become a rejection response at once, while later
 * failures travel up as error results through TRY. The writes run in transactions, and those that
 * take an account id from the request first require that account in the company's ledger. Amounts
 * remain text from request to table and back; only the copy between years calculates with them.
 */
#include "budgets/grid.hpp"

#include <fmt/format.h>

#include "budgets/requests.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "decode/body.hpp"
#include "decode/query.hpp"
#include "decode/query_records.hpp"
#include "http/admit.hpp"
#include "http/company.hpp"
#include "storage/named_records.hpp"

namespace budgets {

namespace {

using core::Decimal;
using core::DomainError;
using core::Json;
using core::Result;
using http::Request;
using http::Response;

// Editing a plan is managing the chart's figures.

constexpr std::string_view kUpsert =
    "INSERT INTO budgets (company_id, fiscal_year, account_id, month, amount, note, updated_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, datetime('now')) "
    "ON CONFLICT (company_id, fiscal_year, account_id, month) DO UPDATE SET amount = excluded.amount, "
    "note = excluded.note, updated_at = datetime('now')";
// Shared by the single delete, which looks at the number of rows changed, and the bulk write,
// which ignores it.
constexpr std::string_view kDeleteCell =
    "DELETE FROM budgets WHERE company_id = ?1 AND fiscal_year = ?2 AND account_id = ?3 AND month = ?4";
// The order by account and month is the order in which get_budgets returns its items.
constexpr std::string_view kYearCells =
    "SELECT account_id, month, amount, note FROM budgets WHERE company_id = ?1 AND fiscal_year = ?2 "
    "ORDER BY account_id, month";
// Empties the target year before an overwriting copy, including cells that have no counterpart in
// the source year.
constexpr std::string_view kClearYear = "DELETE FROM budgets WHERE company_id = ?1 AND fiscal_year = ?2";
// Used after kClearYear has run in the same transaction.
constexpr std::string_view kCopyReplace =
    "INSERT OR REPLACE INTO budgets (company_id, fiscal_year, account_id, month, amount, note, updated_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, datetime('now'))";
// A cell already present in the target year stays as it is and reports no changed row, which is
// how the copy knows not to count it.
constexpr std::string_view kCopyKeep =
    "INSERT OR IGNORE INTO budgets (company_id, fiscal_year, account_id, month, amount, note, updated_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, datetime('now'))";

// The month arrives as an unsigned byte, so 0 and 13 to 255 are the values to keep out.
bool is_month(std::uint8_t month) { return month >= 1 && month <= 12; }

// The amount is stored as sent; parsing it only proves it is a decimal.
Result<void> check_amount(const std::string& amount) {
  // The parsed value is dropped, so the text reaches the table with the digits and scale the
  // client chose.
  if (auto parsed = Decimal::parse(amount); !parsed) {
    return core::fail(DomainError::validation("invalid amount: " + parsed.error()));
  }
  return {};
}

}  // namespace

// Returns the stored cells only: a month without a row is absent from the items, not listed as
// zero, and a year without a plan gives an empty list.
Result<Response> get_budgets(const http::AppState& state, Request& request) {
  auto query = decode::decode_query<decode::RequiredYearQuery>(request.query);
  if (!query) return http::rejection_response(query.error());
  const std::string company = http::target_company(request);
  Json items = Json::array();
  TRY(state.pool->with_connection([&](storage::Connection& c) -> Result<void> {
    auto rows = TRY(c.prepare(kYearCells));
    rows.bind_all(company, query->year);
    while (TRY(rows.step())) {
      // The amount goes out as the stored text; a missing note becomes a JSON null, distinct from
      // an empty one.
      items.push(Json::object({{"account_id", rows.text_at(0)},
                               {"month", rows.int64_at(1)},
                               {"amount", rows.text_at(2)},
                               {"note", rows.is_null_at(3) ? Json() : Json(rows.text_at(3))}}));
    }
    return {};
  }));
  return Response::json(Json::object({{"year", query->year}, {"items", std::move(items)}}));
}

// Sets one cell, inserting it or overwriting the amount and note already there. Unlike the bulk
// write, it refuses a month outside 1 to 12, and a blank amount gets no special meaning as a
// request to clear.
Result<Response> post_budget(const http::AppState& state, Request& request) {
  auto body = decode::decode_body<UpsertBody>(request.header("content-type"), request.body);
  if (!body) return http::rejection_response(body.error());
  const std::string company = TRY(http::admit(state, request, body->company_id));
  if (!is_month(body->month)) {
    return core::fail(DomainError::validation("error.invalid_month|month=" + std::to_string(body->month)));
  }
  // Checked before the transaction opens, so a malformed amount costs no database work.
  TRY(check_amount(body->amount));
  TRY(state.pool->transaction([&](storage::Connection& c) -> Result<void> {
    // Runs in the same transaction as the write, so the account cannot vanish between the check
    // and the insert.
    TRY(storage::require_named(c, storage::Named::LedgerAccount, company, body->account_id));
    TRY(c.execute(kUpsert, company, body->fiscal_year, body->account_id, body->month, body->amount, body->note));
    return {};
  }));
  return Response::json(Json::object({{"status", "saved"}}));
}

// All items or none: every amount is checked before the first write, and the writes share one
// transaction, so a refused or failed item leaves the grid as it was.
Result<Response> post_budgets_bulk(const http::AppState& state, Request& request) {
  auto body = decode::decode_body<BulkBody>(request.header("content-type"), request.body);
  if (!body) return http::rejection_response(body.error());
  const std::string company = TRY(http::admit(state, request, body->company_id));
  for (const auto& item : body->items) {
    // Passes over the items the write loop will skip or clear, since their amounts are never
    // stored; a bad amount in month 13 therefore does not refuse the request.
    if (is_month(item.month) && !core::is_blank(item.amount)) TRY(check_amount(item.amount));
  }
  const std::int64_t count = TRY(state.pool->transaction([&](storage::Connection& c) -> Result<std::int64_t> {
    std::int64_t written = 0;
    // Covers the accounts of all items, also those whose month is skipped below, before the first
    // write.
    for (const auto& item : body->items) {
      TRY(storage::require_named(c, storage::Named::LedgerAccount, company, item.account_id));
    }
    // Items are applied in request order, so when two name the same cell the last one decides what
    // remains.
    for (const auto& item : body->items) {
      if (!is_month(item.month)) continue;  // outside the year's twelve months: skipped, not refused
      if (core::is_blank(item.amount)) {
        // The row count is ignored: clearing a cell that was already empty is no error.
        TRY(c.execute(kDeleteCell, company, body->fiscal_year, item.account_id, item.month));
        continue;
      }
      TRY(c.execute(kUpsert, company, body->fiscal_year, item.account_id, item.month, item.amount, item.note));
      // Counts upserts, not clears: three amounts, one blank and one item for month 13 give 3. A
      // cell named twice with an amount counts twice.
      ++written;
    }
    return written;
  }));
  return Response::json(Json::object({{"status", "saved"}, {"count", count}}));
}

// Removes one cell. The month is not range-checked here, as one outside the year simply matches no
// row; the count of changed rows goes to require_changed together with a key such as 4000/2024/3
// for its message.
Result<Response> delete_budget(const http::AppState& state, Request& request) {
  auto query = decode::decode_query<BudgetDeleteQuery>(request.query);
  if (!query) return http::rejection_response(query.error());
  const std::string company = http::target_company(request);
  TRY(state.pool->transaction([&](storage::Connection& c) -> Result<void> {
    TRY(storage::require_named(c, storage::Named::LedgerAccount, company, query->account_id));
    return storage::require_changed(
        TRY(c.execute(kDeleteCell, company, query->fiscal_year, query->account_id, query->month)), "Budget",
        fmt::format("{}/{}/{}", query->account_id, query->fiscal_year, static_cast<int>(query->month)));
  }));
  return Response::json(Json::object({{"status", "deleted"}}));
}

namespace {

// source is the number of cells read from the source year, copied the number actually written;
// they differ when existing target cells are kept.
struct CopyCounts {
  std::int64_t source = 0;
  std::int64_t copied = 0;
};

// One source cell scaled by the multiplier and rounded half to even to cents (never padded); a
// stored amount that is no decimal copies as zero.
Result<std::string> scaled_amount(const std::string& stored, const Decimal& multiplier) {
  // For example 10.25 times 1.1 is 11.275 and becomes 11.28, while 0.25 times 0.5 is 0.125 and
  // becomes 0.12. A product that fails to compute is returned as an error and ends the copy.
  auto parsed = Decimal::parse(stored);
  const Decimal amount = parsed ? *parsed : Decimal();
  return TRY(amount.mul(multiplier)).round_dp(2).to_string();
}

}  // namespace

// Copies a year's cells to another year, scaled by an optional multiplier. With overwrite the
// target year is replaced as a whole; without it only the gaps are filled. With 24 source cells of
// which 4 exist in the target, the reply says source_count 24 and copied 20 without overwrite, or
// 24 and 24 with it.
Result<Response> post_budgets_copy_from(const http::AppState& state, Request& request) {
  auto body = decode::decode_body<CopyFromBody>(request.header("content-type"), request.body);
  if (!body) return http::rejection_response(body.error());
  const std::string company = TRY(http::admit(state, request, body->company_id));
  // With equal years, an overwrite would delete the very cells it is about to read.
  if (body->source_year == body->target_year) {
    return core::fail(DomainError::validation("source_year and target_year must differ"));
  }
  Decimal multiplier = Decimal::from_int(1);
  if (body->multiplier && !core::is_blank(*body->multiplier)) {
    auto parsed = Decimal::parse(*body->multiplier);
    if (!parsed) return core::fail(DomainError::validation("invalid multiplier: " + parsed.error()));
    multiplier = *parsed;
  }

  const CopyCounts counts = TRY(state.pool->transaction([&](storage::Connection& c) -> Result<CopyCounts> {
    CopyCounts tally;
    // Shares the transaction with the inserts, so a failure later on brings the old target cells
    // back. If the source year is empty, the target year ends up empty too.
    if (body->overwrite) TRY(c.execute(kClearYear, company, body->target_year));
    // The source grid is read whole before the first insert, so the inserts never run under an
    // open read of the same table.
    struct Cell {
      std::string account_id;
      std::int64_t month = 0;
      std::string amount;
      std::optional<std::string> note;
    };
    std::vector<Cell> cells;
    {
      // The inner block ends the statement's life before the insert loop starts.
      auto source = TRY(c.prepare(
          "SELECT account_id, month, amount, note FROM budgets WHERE company_id = ?1 AND fiscal_year = ?2"));
      source.bind_all(company, body->source_year);
      while (TRY(source.step())) {
        cells.push_back({source.text_at(0), source.int64_at(1), source.text_at(2),
                         source.is_null_at(3) ? std::optional<std::string>() : source.text_at(3)});
      }
    }
    tally.source = static_cast<std::int64_t>(cells.size());
    const std::string_view insert = body->overwrite ? kCopyReplace : kCopyKeep;
    for (const auto& cell : cells) {
      const std::string amount = TRY(scaled_amount(cell.amount, multiplier));
      // The note is copied unchanged. Zero changed rows means that the target cell existed and was
      // kept.
      if (TRY(c.execute(insert, company, body->target_year, cell.account_id, cell.month, amount, cell.note)) > 0) {
        ++tally.copied;
      }
    }
    return tally;
  }));
  return Response::json(Json::object({{"status", "copied"},
                                      {"source_year", body->source_year},
                                      {"target_year", body->target_year},
                                      {"source_count", counts.source},
                                      {"copied", counts.copied},
                                      {"multiplier", multiplier.to_string()}}));
}

}  // namespace budgets
