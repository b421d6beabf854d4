/*
 * Lists, creates, changes, deletes and reorders the report sections of one company. A handler
 * first decodes the query or body and answers a rejection at once if that fails, then settles the
 * company, and only then opens the database. Reads and deletes take the company from the request,
 * while creates, updates and reorders pass the body's company through http::admit. The statements
 * filter on or store that settled company, which keeps one company from reaching another's
 * sections by id. Changes that need several statements run in one transaction.
 */
#include "annual_report/sections.hpp"

#include <fmt/format.h>

#include "annual_report/frame.hpp"
#include "annual_report/handlers.hpp"
#include "annual_report/requests.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "decode/body.hpp"
#include "decode/query.hpp"
#include "decode/query_records.hpp"
#include "http/company.hpp"
#include "storage/db.hpp"
#include "http/admit.hpp"

namespace annual_report {

using core::DomainError;
using core::Json;
using core::Result;
using http::Request;
using http::Response;

// The list of names is built only for a refusal, so a valid parent costs no more than the
// comparisons. Both lists come from kSectionParents, so a new parent is accepted and named in the
// message at once.
core::Result<void> validate_section_parent(std::string_view parent) {
  for (auto known : kSectionParents) {
    if (parent == known) return {};
  }
  std::string list;
  for (auto known : kSectionParents) {
    if (!list.empty()) list += ", ";
    list += known;
  }
  return core::fail(DomainError::validation(fmt::format("Invalid parent '{}' (must be one of: {})", parent, list)));
}

namespace {

// The statement must select all eight columns by these names. The two flags are stored as integers
// and any value other than 0 reads as true; the formula is the one column read as optional.
Result<Json> section_json(const storage::Statement& row) {
  return Json::object({{"id", TRY(row.int64("id"))},
                       {"company_id", TRY(row.text("company_id"))},
                       {"parent", TRY(row.text("parent"))},
                       {"sort_order", TRY(row.int64("sort_order"))},
                       {"label", TRY(row.text("label"))},
                       {"show_detail", TRY(row.int64("show_detail")) != 0},
                       {"calculated", TRY(row.int64("calculated")) != 0},
                       {"calculated_formula", row.optional_text("calculated_formula")}});
}

DomainError section_not_found(std::int64_t id) { return DomainError::not_found("AnnualReportSection", std::to_string(id)); }

}  // namespace

// The parent filter is optional and is not compared here with the known parents.
HandlerResult get_sections(const http::AppState& state, Request& request) {
  auto query = decode::decode_query<SectionListQuery>(request.query);
  if (!query) return http::rejection_response(query.error());
  const std::string company = http::target_company(request);

  auto rows = TRY(state.pool->with_connection([&](storage::Connection& c) -> Result<Json> {
    std::string sql =
        "SELECT id, company_id, parent, sort_order, label, show_detail, calculated, calculated_formula "
        "FROM annual_report_sections WHERE company_id = ?1";
    // The placeholder ?2 exists only when a parent was sent, so the bind below has to depend on
    // the same condition.
    if (query->parent) sql += " AND parent = ?2";
    // Parents sort by their text, so pl_cost_of_sales comes before pl_revenue, unlike in
    // kSectionParents. The id settles equal sort orders and keeps the list stable between calls.
    sql += " ORDER BY parent, sort_order, id";
    auto statement = TRY(c.prepare(sql));
    statement.bind(1, company);
    if (query->parent) statement.bind(2, *query->parent);
    Json list = Json::array();
    while (TRY(statement.step())) list.push(TRY(section_json(statement)));
    return list;
  }));
  return Response::json(rows);
}

HandlerResult post_section(const http::AppState& state, Request& request) {
  auto body = decode::decode_body<CreateSectionBody>(request.header("content-type"), request.body);
  if (!body) return http::rejection_response(body.error());
  // From here on the company that admit returns is used, not the one in the body.
  const std::string company = TRY(http::admit(state, request, body->company_id));
  TRY(validate_section_parent(body->parent));
  if (is_blank_text(body->label)) return core::fail(DomainError::validation("error.annual_report.label_required"));

  const std::int64_t id = TRY(state.pool->write([&](storage::Connection& c) -> Result<std::int64_t> {
    // A section sent without a sort_order gets 0 and is not placed after the existing ones.
    // Without flags it shows its detail and is not calculated.
    TRY(c.execute("INSERT INTO annual_report_sections (company_id, parent, sort_order, label, show_detail, "
                  "calculated, calculated_formula) VALUES (?1,?2,?3,?4,?5,?6,?7)",
                  company, body->parent, body->sort_order.value_or(0), body->label,
                  body->show_detail.value_or(true) ? 1 : 0, body->calculated.value_or(false) ? 1 : 0,
                  body->calculated_formula));
    // Has to be read on the same connection, within the same write, or it could be the id of
    // another insert.
    return c.last_insert_rowid();
  }));
  return Response::json(Json::object({{"status", "created"}, {"id", id}}));
}

HandlerResult put_section_update(const http::AppState& state, Request& request) {
  auto body = decode::decode_body<UpdateSectionBody>(request.header("content-type"), request.body);
  if (!body) return http::rejection_response(body.error());
  const std::string company = TRY(http::admit(state, request, body->company_id));

  // The read and the write share one transaction, so a delete in between cannot make an update
  // of a vanished section answer "updated", and two updates never mix their columns.
  TRY(state.pool->transaction([&](storage::Connection& c) -> Result<void> {
    auto stored = TRY(c.prepare(
        "SELECT parent, sort_order, label, show_detail, calculated, calculated_formula "
        "FROM annual_report_sections WHERE id = ?1 AND company_id = ?2"));
    // Matching on id and company together makes another company's section answer just like one
    // that does not exist.
    stored.bind_all(body->id, company);
    if (!TRY(stored.step())) return core::fail(section_not_found(body->id));

    std::string parent = TRY(stored.text("parent"));
    // Fields the body leaves out keep their stored value. With sort_order 3 stored and only a
    // label sent, the row is written back with the new label and 3. Only a parent that was sent is
    // validated.
    if (body->parent) {
      TRY(validate_section_parent(*body->parent));
      parent = *body->parent;
    }
    const std::string label = body->label ? *body->label : TRY(stored.text("label"));
    // Tests the merged label, so a blank label already in the row is refused too, even when the
    // body changes something else.
    if (is_blank_text(label)) return core::fail(DomainError::validation("label is required"));
    const std::int64_t sort_order = body->sort_order ? *body->sort_order : TRY(stored.int64("sort_order"));
    const std::int64_t show_detail =
        body->show_detail ? (*body->show_detail ? 1 : 0) : TRY(stored.int64("show_detail"));
    // The outer test asks whether the flag was sent and the inner one what it says, so an explicit
    // false is stored as 0 and not mistaken for an absent field.
    const std::int64_t calculated = body->calculated ? (*body->calculated ? 1 : 0) : TRY(stored.int64("calculated"));
    const std::optional<std::string> formula =
        body->calculated_formula ? body->calculated_formula : stored.optional_text("calculated_formula");

    TRY(c.execute("UPDATE annual_report_sections SET parent = ?1, sort_order = ?2, label = ?3, show_detail = ?4, "
                  "calculated = ?5, calculated_formula = ?6 WHERE id = ?7 AND company_id = ?8",
                  parent, sort_order, label, show_detail, calculated, formula, body->id, company));
    return {};
  }));
  return Response::json(Json::object({{"status", "updated"}, {"id", body->id}}));
}

HandlerResult delete_section(const http::AppState& state, Request& request) {
  auto query = decode::decode_query<decode::RequiredIdQuery>(request.query);
  if (!query) return http::rejection_response(query.error());
  const std::string company = http::target_company(request);

  const std::int64_t deleted = TRY(state.pool->write([&](storage::Connection& c) {
    return c.execute("DELETE FROM annual_report_sections WHERE id = ?1 AND company_id = ?2", query->id, company);
  }));
  // The count of deleted rows tells whether the section existed, which saves a separate read
  // before the delete.
  if (deleted == 0) return core::fail(section_not_found(query->id));
  return Response::json(Json::object({{"status", "deleted"}, {"id", query->id}}));
}

HandlerResult post_sections_reorder(const http::AppState& state, Request& request) {
  auto body = decode::decode_body<ReorderBody>(request.header("content-type"), request.body);
  if (!body) return http::rejection_response(body.error());
  const std::string company = TRY(http::admit(state, request, body->company_id));

  TRY(state.pool->transaction([&](storage::Connection& c) -> Result<void> {
    for (const auto& item : body->items) {
      // SQLite counts a matched row as changed even if the sort_order stays the same, so 0 means
      // the id is not one of this company's sections. The error then ends the transaction, so that
      // a list is not half reordered. If an id occurs twice, the later item wins.
      if (TRY(c.execute("UPDATE annual_report_sections SET sort_order = ?1 WHERE id = ?2 AND company_id = ?3",
                        item.sort_order, item.id, company)) == 0) {
        return core::fail(section_not_found(item.id));
      }
    }
    return {};
  }));
  // Counts the items sent, not distinct sections: two items for the same id give 2.
  return Response::json(
      Json::object({{"status", "reordered"}, {"count", static_cast<std::int64_t>(body->items.size())}}));
}

}  // namespace annual_report
