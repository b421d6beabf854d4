// The narrative texts of a company's annual report (key and value), the default texts of a legal
// form, and the template that gives an empty company its sections and texts in one step.
#include <fmt/format.h>

#include <map>

#include "annual_report/frame.hpp"
#include "annual_report/handlers.hpp"
#include "annual_report/requests.hpp"
#include "annual_report/templates.hpp"
#include "core/json.hpp"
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

namespace {

// Inserts a text, or replaces the value and time of the one already stored under the same company
// and key. The ON CONFLICT clause relies on a unique index over exactly those two columns; without
// it SQLite refuses the statement. Both post_text and post_apply_template write through it.
constexpr std::string_view kUpsertText =
    "INSERT INTO annual_report_texts (company_id, key, value, updated_at) VALUES (?1, ?2, ?3, datetime('now')) "
    "ON CONFLICT(company_id, key) DO UPDATE SET value = excluded.value, updated_at = datetime('now')";

// Joins the keys for the refusal message. The separator goes in front of each key except the
// first, giving "eenmanszaak, vof, maatschap" and so on without a trailing comma.
std::string legal_form_list() {
  std::string list;
  for (auto key : kLegalForms) {
    if (!list.empty()) list += ", ";
    list += key;
  }
  return list;
}

}  // namespace

HandlerResult get_texts(const http::AppState& state, Request& request) {
  auto query = decode::decode_query<decode::CompanyQuery>(request.query);
  if (!query) return http::rejection_response(query.error());
  const std::string company = http::target_company(request);

  auto texts = TRY(state.pool->with_connection([&](storage::Connection& c) -> Result<Json> {
    auto rows = TRY(c.prepare("SELECT key, value FROM annual_report_texts WHERE company_id = ?1 ORDER BY key"));
    rows.bind(1, company);
    // Starts as an object, so a company without texts gets {} and not null.
    Json object = Json::object();
    while (TRY(rows.step())) object.set(TRY(rows.text("key")), TRY(rows.text("value")));
    return object;
  }));
  return Response::json(texts);
}

// The company comes from the body here, not from the query, so the body has to be decoded before
// http::admit can judge the request. The key is checked after that, and nothing is written until
// all three steps have passed.
HandlerResult post_text(const http::AppState& state, Request& request) {
  auto body = decode::decode_body<UpsertTextBody>(request.header("content-type"), request.body);
  if (!body) return http::rejection_response(body.error());
  const std::string company = TRY(http::admit(state, request, body->company_id));
  // The key is tested for being blank but stored as it was sent. The value is not tested here, so
  // an empty text can be saved.
  if (is_blank_text(body->key)) return core::fail(DomainError::validation("key is required"));

  TRY(state.pool->write([&](storage::Connection& c) { return c.execute(kUpsertText, company, body->key, body->value); }));
  return Response::json(Json::object({{"status", "saved"}, {"key", body->key}}));
}

HandlerResult get_text_defaults(const http::AppState&, Request& request) {
  auto query = decode::decode_query<decode::LegalFormQuery>(request.query);
  if (!query) return http::rejection_response(query.error());
  // Constant texts of the program: no company is read, so no company right is asked.
  if (!is_known_legal_form(query->legal_form)) {
    return core::fail(DomainError::validation(fmt::format("Invalid legal_form '{}'", query->legal_form)));
  }
  Json texts = Json::object();
  // The loop binds to a member of the temporary template, which keeps the whole temporary alive
  // until the loop ends. Returning the texts through a reference from some helper call would lose
  // that guarantee.
  for (const auto& text : default_annual_report_template(query->legal_form).texts) texts.set(text.key, text.value);
  return Response::json(texts);
}

// Works in three stages: check the legal form, build the template in memory, then write it all in
// one transaction. Any failing statement leaves the callback with an error through TRY.
HandlerResult post_apply_template(const http::AppState& state, Request& request) {
  auto query = decode::decode_query<ApplyTemplateQuery>(request.query);
  if (!query) return http::rejection_response(query.error());
  const std::string company = http::target_company(request);
  // Has to come before the template is built, since an unknown form would otherwise be given the
  // texts of "eenmanszaak" without any error.
  if (!is_known_legal_form(query->legal_form)) {
    return core::fail(DomainError::validation(
        fmt::format("Invalid legal_form '{}' (must be one of: {})", query->legal_form, legal_form_list())));
  }
  const AnnualReportTemplate layout = default_annual_report_template(query->legal_form);

  // The count and the inserts share one transaction: of two applies at once, one finds the
  // sections of the other and is refused.
  TRY(state.pool->transaction([&](storage::Connection& c) -> Result<void> {
    auto existing = TRY(c.query_int("SELECT COUNT(*) FROM annual_report_sections WHERE company_id = ?1", company));
    // Only sections count as an applied template. A company that has texts but no sections is
    // accepted, and its texts under the template's seven keys are then overwritten by the upsert.
    if (existing.value_or(0) > 0) return core::fail(DomainError::already_exists("AnnualReportTemplate", company));
    std::map<std::string_view, std::int64_t> sort_by_parent;
    for (const auto& section : layout.sections) {
      // A parent seen for the first time starts at 0, so its first section gets 10 and the next
      // 20. The six sections of balance_assets run from 10 to 60, after which balance_liabilities
      // begins at 10 again. The steps of ten leave room to put a section in between.
      const std::int64_t sort_order = (sort_by_parent[section.parent] += 10);
      // Stays empty for a section without a formula, so that "no formula" is passed on as such and
      // not as an empty text.
      std::optional<std::string> formula;
      if (section.calculated_formula) formula = std::string(*section.calculated_formula);
      TRY(c.execute("INSERT INTO annual_report_sections (company_id, parent, sort_order, label, show_detail, "
                    "calculated, calculated_formula) VALUES (?1,?2,?3,?4,?5,?6,?7)",
                    company, section.parent, sort_order, section.label, section.show_detail ? 1 : 0,
                    section.calculated ? 1 : 0, formula));
    }
    for (const auto& text : layout.texts) TRY(c.execute(kUpsertText, company, text.key, text.value));
    return {};
  }));
  // The counts are the sizes of the template, 23 and 7. A text that replaced an existing one is
  // counted as created too.
  return Response::json(Json::object({{"status", "applied"},
                                      {"legal_form", query->legal_form},
                                      {"sections_created", static_cast<std::int64_t>(layout.sections.size())},
                                      {"texts_created", static_cast<std::int64_t>(layout.texts.size())}}));
}

}  // namespace annual_report
