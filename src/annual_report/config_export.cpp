// The whole annual-report set-up of one company as one JSON document: sections, placements,
// texts, stakeholders, profit shares, fixed assets and the account rules. The import reads it back.
#include "annual_report/frame.hpp"
#include "annual_report/handlers.hpp"
#include "annual_report/requests.hpp"
#include "core/json.hpp"
#include "core/time.hpp"
#include "decode/query.hpp"
#include "http/company.hpp"
#include "storage/db.hpp"
#include "http/admit.hpp"

namespace annual_report {

using core::Json;
using core::Result;
using http::Request;
using http::Response;

namespace {

// How one column becomes a member of its record.
enum class Kind { Text, OptionalText, Integer, Flag };
struct Column {
  std::string_view member;
  std::string_view column;
  Kind kind;
};

Result<Json> read_records(storage::Connection& c, std::string_view sql, std::string_view company,
                          std::initializer_list<Column> columns) {
  auto rows = TRY(c.prepare(sql));
  rows.bind(1, company);
  Json records = Json::array();
  while (TRY(rows.step())) {
    Json record = Json::object();
    for (const auto& column : columns) {
      switch (column.kind) {
        case Kind::Text: record.set(column.member, TRY(rows.text(column.column))); break;
        case Kind::OptionalText: record.set(column.member, rows.optional_text(column.column)); break;
        case Kind::Integer: record.set(column.member, TRY(rows.int64(column.column))); break;
        case Kind::Flag: record.set(column.member, TRY(rows.int64(column.column)) != 0); break;
      }
    }
    records.push(std::move(record));
  }
  return records;
}

}  // namespace

HandlerResult get_config_export(const http::AppState& state, Request& request) {
  auto query = decode::decode_query<ConfigExportQuery>(request.query);
  if (!query) return http::rejection_response(query.error());
  const std::string company = http::target_company(request);
  const bool with_global = query->include_global_rules;

  // One read transaction-free connection; the lists are read one after the other.
  auto document = TRY(state.pool->with_connection([&](storage::Connection& c) -> Result<Json> {
    Json doc = Json::object({{"version", 1},
                             {"exported_at", core::now().to_rfc3339()},
                             {"source_company_id", company},
                             {"include_global_rules", with_global}});
    doc.set("sections",
            TRY(read_records(c,
                             "SELECT id, parent, sort_order, label, show_detail, calculated, calculated_formula "
                             "FROM annual_report_sections WHERE company_id = ?1 ORDER BY parent, sort_order, id",
                             company,
                             {{"local_id", "id", Kind::Integer},
                              {"parent", "parent", Kind::Text},
                              {"sort_order", "sort_order", Kind::Integer},
                              {"label", "label", Kind::Text},
                              {"show_detail", "show_detail", Kind::Flag},
                              {"calculated", "calculated", Kind::Flag},
                              {"calculated_formula", "calculated_formula", Kind::OptionalText}})));
    doc.set("section_accounts",
            TRY(read_records(c,
                             "SELECT sa.section_id, s.parent, s.label, sa.account_id, sa.sub_label, sa.sort_order "
                             "FROM annual_report_section_accounts sa JOIN annual_report_sections s "
                             "ON s.id = sa.section_id AND s.company_id = sa.company_id WHERE sa.company_id = ?1 "
                             "ORDER BY s.parent, s.sort_order, sa.sort_order, sa.section_id, sa.account_id",
                             company,
                             {{"section_local_id", "section_id", Kind::Integer},
                              {"section_parent", "parent", Kind::Text},
                              {"section_label", "label", Kind::Text},
                              {"account_id", "account_id", Kind::Text},
                              {"sub_label", "sub_label", Kind::OptionalText},
                              {"sort_order", "sort_order", Kind::Integer}})));
    doc.set("texts", TRY(read_records(c, "SELECT key, value FROM annual_report_texts WHERE company_id = ?1 ORDER BY key",
                                      company, {{"key", "key", Kind::Text}, {"value", "value", Kind::Text}})));
    doc.set("stakeholders",
            TRY(read_records(c,
                             "SELECT id, name, role, share_pct, capital_account_id, current_account_id, "
                             "interest_rate_pct, sort_order FROM stakeholders WHERE company_id = ?1 "
                             "ORDER BY sort_order, name, id",
                             company,
                             {{"id", "id", Kind::Text},
                              {"name", "name", Kind::Text},
                              {"role", "role", Kind::Text},
                              {"share_pct", "share_pct", Kind::Text},
                              {"capital_account_id", "capital_account_id", Kind::OptionalText},
                              {"current_account_id", "current_account_id", Kind::OptionalText},
                              {"interest_rate_pct", "interest_rate_pct", Kind::OptionalText},
                              {"sort_order", "sort_order", Kind::Integer}})));
    doc.set("profit_shares",
            TRY(read_records(c,
                             "SELECT stakeholder_id, fiscal_year, share_pct, fixed_interest_amount, notes "
                             "FROM partner_profit_shares WHERE company_id = ?1 ORDER BY id",
                             company,
                             {{"stakeholder_id", "stakeholder_id", Kind::Text},
                              {"fiscal_year", "fiscal_year", Kind::Integer},
                              {"share_pct", "share_pct", Kind::Text},
                              {"fixed_interest_amount", "fixed_interest_amount", Kind::Text},
                              {"notes", "notes", Kind::OptionalText}})));
    doc.set("fixed_assets",
            TRY(read_records(c,
                             "SELECT id, description, category, purchase_date, purchase_price, depreciation_method, "
                             "depreciation_years, asset_account_id, accumulated_depreciation_account_id, "
                             "expense_account_id, disposed_date, residual_value, notes FROM fixed_assets "
                             "WHERE company_id = ?1 ORDER BY id",
                             company,
                             {{"id", "id", Kind::Text},
                              {"description", "description", Kind::Text},
                              {"category", "category", Kind::OptionalText},
                              {"purchase_date", "purchase_date", Kind::Text},
                              {"purchase_price", "purchase_price", Kind::Text},
                              {"depreciation_method", "depreciation_method", Kind::Text},
                              {"depreciation_years", "depreciation_years", Kind::Integer},
                              {"asset_account_id", "asset_account_id", Kind::OptionalText},
                              {"accumulated_depreciation_account_id", "accumulated_depreciation_account_id",
                               Kind::OptionalText},
                              {"expense_account_id", "expense_account_id", Kind::OptionalText},
                              {"disposed_date", "disposed_date", Kind::OptionalText},
                              {"residual_value", "residual_value", Kind::Text},
                              {"notes", "notes", Kind::OptionalText}})));
    const std::string_view rule_scope =
        with_global ? "(scope = 'global' OR company_id = ?1)" : "(scope = 'company' AND company_id = ?1)";
    doc.set("suggestion_rules",
            TRY(read_records(c,
                             std::string("SELECT scope, prefix, account_type, section_label, priority, notes "
                                         "FROM account_suggestion_rules WHERE ") +
                                 std::string(rule_scope) + " ORDER BY id",
                             company,
                             {{"scope", "scope", Kind::Text},
                              {"prefix", "prefix", Kind::Text},
                              {"account_type", "account_type", Kind::Text},
                              {"section_label", "section_label", Kind::Text},
                              {"priority", "priority", Kind::Integer},
                              {"notes", "notes", Kind::OptionalText}})));
    doc.set("exclusion_rules",
            TRY(read_records(c,
                             std::string("SELECT scope, match_type, pattern, target_scope, notes "
                                         "FROM account_exclusion_rules WHERE ") +
                                 std::string(rule_scope) + " ORDER BY id",
                             company,
                             {{"scope", "scope", Kind::Text},
                              {"match_type", "match_type", Kind::Text},
                              {"pattern", "pattern", Kind::Text},
                              {"target_scope", "target_scope", Kind::Text},
                              {"notes", "notes", Kind::OptionalText}})));
    return doc;
  }));
  return Response::json(document);
}

}  // namespace annual_report
