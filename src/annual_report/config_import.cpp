// Reads a configuration document (see config_export.cpp) into one company in one transaction. In
// merge mode it adds to what the company has; in replace mode it first deletes the company's
// set-up. Sections are matched by parent and label, stakeholders by name, so the document's ids
// are translated into the target's and a set-up can move between companies.
#include <fmt/format.h>

#include <unordered_map>

#include "annual_report/frame.hpp"
#include "annual_report/handlers.hpp"
#include "annual_report/placements.hpp"
#include "annual_report/requests.hpp"
#include "core/json.hpp"
#include "core/uuid.hpp"
#include "decode/body.hpp"
#include "http/company.hpp"
#include "storage/db.hpp"
#include "http/admit.hpp"

namespace annual_report {

using core::DomainError;
using core::ErrorKind;
using core::Json;
using core::Result;
using http::Request;
using http::Response;

namespace {

// A member counts only with the JSON type asked for; anything else takes the default.
std::optional<std::string> text_of(const Json& record, std::string_view key) {
  const Json* value = record.find(key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return *value->as_string();
}
std::string text_or(const Json& record, std::string_view key, std::string_view fallback) {
  auto text = text_of(record, key);
  return text ? *text : std::string(fallback);
}
std::optional<std::int64_t> integer_of(const Json& record, std::string_view key) {
  const Json* value = record.find(key);
  if (value == nullptr || !value->is_integer()) return std::nullopt;
  return value->as_int64();
}
std::optional<bool> flag_of(const Json& record, std::string_view key) {
  const Json* value = record.find(key);
  if (value == nullptr || !value->is_bool()) return std::nullopt;
  return value->as_bool();
}
const Json::Array* list_of(const Json& data, std::string_view key) {
  if (!data.is_object()) return nullptr;
  const Json* value = data.find(key);
  return value == nullptr ? nullptr : value->as_array();
}

template <class F>
Result<void> for_each_record(const Json& data, std::string_view key, F&& fn) {
  const Json::Array* records = list_of(data, key);
  if (records == nullptr) return {};
  for (const Json& record : *records) {
    if (!record.is_object()) continue;
    TRY(fn(record));
  }
  return {};
}

Result<std::optional<std::int64_t>> section_by_label(storage::Connection& c, std::string_view company,
                                                     std::string_view parent, std::string_view label) {
  return c.query_int(
      "SELECT id FROM annual_report_sections WHERE company_id = ?1 AND parent = ?2 AND label = ?3 ORDER BY id "
      "LIMIT 1",
      company, parent, label);
}

struct ImportRun {
  storage::Connection& c;
  const std::string& company;
  const Json& data;
  bool may_write_global_rules = false;
  std::unordered_map<std::int64_t, std::int64_t> sections;      // document local id -> target id
  std::unordered_map<std::string, std::string> stakeholders;    // document id -> target id

  Result<void> clear() {
    for (std::string_view sql : {
             "DELETE FROM annual_report_section_accounts WHERE company_id = ?1",
             "DELETE FROM annual_report_sections WHERE company_id = ?1",
             "DELETE FROM annual_report_texts WHERE company_id = ?1",
             "DELETE FROM partner_profit_shares WHERE company_id = ?1",
             "DELETE FROM stakeholders WHERE company_id = ?1",
             "DELETE FROM fixed_assets WHERE company_id = ?1",
             "DELETE FROM account_suggestion_rules WHERE scope = 'company' AND company_id = ?1",
             "DELETE FROM account_exclusion_rules WHERE scope = 'company' AND company_id = ?1",
         }) {
      TRY(c.execute(sql, company));
    }
    return {};
  }

  Result<void> import_sections() {
    return for_each_record(data, "sections", [&](const Json& record) -> Result<void> {
      const std::int64_t local_id = integer_of(record, "local_id").value_or(0);
      const std::string parent = text_or(record, "parent", "");
      const std::string label = text_or(record, "label", "");
      if (auto existing = TRY(section_by_label(c, company, parent, label))) {
        sections[local_id] = *existing;
        return {};
      }
      TRY(c.execute("INSERT INTO annual_report_sections (company_id, parent, sort_order, label, show_detail, "
                    "calculated, calculated_formula) VALUES (?1,?2,?3,?4,?5,?6,?7)",
                    company, parent, integer_of(record, "sort_order").value_or(0), label,
                    flag_of(record, "show_detail").value_or(true) ? 1 : 0,
                    flag_of(record, "calculated").value_or(false) ? 1 : 0, text_of(record, "calculated_formula")));
      sections[local_id] = c.last_insert_rowid();
      return {};
    });
  }

  Result<void> import_placements() {
    return for_each_record(data, "section_accounts", [&](const Json& record) -> Result<void> {
      std::optional<std::int64_t> section_id;
      if (auto local = integer_of(record, "section_local_id")) {
        if (auto found = sections.find(*local); found != sections.end()) section_id = found->second;
      }
      if (!section_id) {
        auto parent = text_of(record, "section_parent");
        auto label = text_of(record, "section_label");
        if (!parent || !label) return {};
        section_id = TRY(section_by_label(c, company, *parent, *label));
        if (!section_id) return {};
      }
      const std::string account = text_or(record, "account_id", "");
      if (account.empty()) return {};
      return place_account(c, {*section_id, company, account, text_of(record, "sub_label"),
                               integer_of(record, "sort_order").value_or(0)},
                           true);
    });
  }

  Result<void> import_texts() {
    return for_each_record(data, "texts", [&](const Json& record) -> Result<void> {
      const std::string key = text_or(record, "key", "");
      if (key.empty()) return {};
      TRY(c.execute("INSERT INTO annual_report_texts (company_id, key, value, updated_at) VALUES (?1, ?2, ?3, "
                    "datetime('now')) ON CONFLICT(company_id, key) DO UPDATE SET value = excluded.value, "
                    "updated_at = datetime('now')",
                    company, key, text_or(record, "value", "")));
      return {};
    });
  }

  Result<void> import_stakeholders() {
    return for_each_record(data, "stakeholders", [&](const Json& record) -> Result<void> {
      const std::string document_id = text_or(record, "id", "");
      if (document_id.empty()) return {};
      const std::string name = text_or(record, "name", "");
      auto existing = TRY(c.query_text(
          "SELECT id FROM stakeholders WHERE company_id = ?1 AND name = ?2 ORDER BY sort_order, id LIMIT 1", company,
          name));
      if (existing) {
        stakeholders[document_id] = *existing;
        return {};
      }
      const std::string id = TRY(core::new_uuid_v4());
      TRY(c.execute("INSERT INTO stakeholders (id, company_id, name, role, share_pct, capital_account_id, "
                    "current_account_id, interest_rate_pct, sort_order) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9)",
                    id, company, name, text_or(record, "role", "partner"), text_or(record, "share_pct", "100.00"),
                    text_of(record, "capital_account_id"), text_of(record, "current_account_id"),
                    text_or(record, "interest_rate_pct", "0"), integer_of(record, "sort_order").value_or(0)));
      stakeholders[document_id] = id;
      return {};
    });
  }

  Result<void> import_profit_shares() {
    return for_each_record(data, "profit_shares", [&](const Json& record) -> Result<void> {
      std::string stakeholder = text_or(record, "stakeholder_id", "");
      const auto year = integer_of(record, "fiscal_year").value_or(0);
      if (stakeholder.empty() || year == 0) return {};
      if (auto translated = stakeholders.find(stakeholder); translated != stakeholders.end()) {
        stakeholder = translated->second;
      }
      // A share must belong to a stakeholder of the target itself: one of another company would
      // pass the foreign key and tie the target's figures to someone else's partner.
      auto own = TRY(c.query_int("SELECT COUNT(*) FROM stakeholders WHERE id = ?1 AND company_id = ?2", stakeholder,
                                 company));
      if (own.value_or(0) == 0) {
        return core::fail(DomainError::storage(
            fmt::format("profit share names stakeholder '{}', which company '{}' does not have", stakeholder,
                        company)));
      }
      TRY(c.execute("INSERT INTO partner_profit_shares (company_id, stakeholder_id, fiscal_year, share_pct, "
                    "fixed_interest_amount, notes, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, datetime('now')) "
                    "ON CONFLICT(company_id, stakeholder_id, fiscal_year) DO UPDATE SET share_pct = excluded.share_pct, "
                    "fixed_interest_amount = excluded.fixed_interest_amount, notes = excluded.notes, "
                    "updated_at = datetime('now')",
                    company, stakeholder, static_cast<std::int32_t>(year), text_or(record, "share_pct", "0"),
                    text_or(record, "fixed_interest_amount", "0"), text_of(record, "notes")));
      return {};
    });
  }

  Result<void> import_fixed_assets() {
    return for_each_record(data, "fixed_assets", [&](const Json& record) -> Result<void> {
      const std::string id = text_or(record, "id", "");
      if (id.empty()) return {};
      // An id taken by any company, or a method the table does not know, leaves the asset out.
      TRY(c.execute("INSERT OR IGNORE INTO fixed_assets (id, company_id, description, category, purchase_date, "
                    "purchase_price, depreciation_method, depreciation_years, asset_account_id, "
                    "accumulated_depreciation_account_id, expense_account_id, disposed_date, residual_value, notes) "
                    "VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14)",
                    id, company, text_or(record, "description", ""), text_of(record, "category"),
                    text_or(record, "purchase_date", ""), text_or(record, "purchase_price", "0"),
                    text_or(record, "depreciation_method", "linear"),
                    integer_of(record, "depreciation_years").value_or(5), text_of(record, "asset_account_id"),
                    text_of(record, "accumulated_depreciation_account_id"), text_of(record, "expense_account_id"),
                    text_of(record, "disposed_date"), text_or(record, "residual_value", "0"),
                    text_of(record, "notes")));
      return {};
    });
  }

  // A rule of another scope than "company" changes every company's report: only an installation
  // administrator's import keeps that scope; anyone else's becomes a rule of the target.
  std::string scope_of(const Json& record) const {
    std::string scope = text_or(record, "scope", "company");
    if (scope != "company" && !may_write_global_rules) scope = "company";
    return scope;
  }
  std::optional<std::string> rule_company(const std::string& scope) const {
    if (scope == "company") return company;
    return std::nullopt;
  }

  Result<void> import_suggestion_rules() {
    return for_each_record(data, "suggestion_rules", [&](const Json& record) -> Result<void> {
      const std::string scope = scope_of(record);
      const std::string prefix = text_or(record, "prefix", "");
      const std::string account_type = text_or(record, "account_type", "any");
      const std::string label = text_or(record, "section_label", "");
      if (prefix.empty() || label.empty()) return {};
      if (scope == "global") {
        auto existing = TRY(c.query_int(
            "SELECT COUNT(*) FROM account_suggestion_rules WHERE scope = 'global' AND prefix = ?1 AND "
            "account_type = ?2 AND section_label = ?3",
            prefix, account_type, label));
        if (existing.value_or(0) > 0) return {};
      }
      TRY(c.execute("INSERT INTO account_suggestion_rules (scope, company_id, prefix, account_type, section_label, "
                    "priority, notes) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
                    scope, rule_company(scope), prefix, account_type, label,
                    integer_of(record, "priority").value_or(0), text_of(record, "notes")));
      return {};
    });
  }

  Result<void> import_exclusion_rules() {
    return for_each_record(data, "exclusion_rules", [&](const Json& record) -> Result<void> {
      const std::string scope = scope_of(record);
      const std::string match_type = text_or(record, "match_type", "prefix");
      const std::string pattern = text_or(record, "pattern", "");
      if (pattern.empty()) return {};
      if (scope == "global") {
        auto existing = TRY(c.query_int(
            "SELECT COUNT(*) FROM account_exclusion_rules WHERE scope = 'global' AND match_type = ?1 AND "
            "pattern = ?2",
            match_type, pattern));
        if (existing.value_or(0) > 0) return {};
      }
      TRY(c.execute("INSERT INTO account_exclusion_rules (scope, company_id, match_type, pattern, target_scope, "
                    "notes) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                    scope, rule_company(scope), match_type, pattern, text_or(record, "target_scope", "pl_all"),
                    text_of(record, "notes")));
      return {};
    });
  }
};

// Whether the caller holds `admin.settings` in company "default"; a refusal is a plain no, a
// failing read an error.
bool holds_global_settings_right(const http::AppState& state, const Request& request) {
  return http::holds_global(state, request, "admin.settings");
}

}  // namespace

HandlerResult post_config_import(const http::AppState& state, Request& request) {
  auto body = decode::decode_body<ConfigImportBody>(request.header("content-type"), request.body);
  if (!body) return http::rejection_response(body.error());
  // A document that is no object holds nothing to import; answering "imported" for it would
  // report success for a file that was never read, after a replace had wiped the set-up.
  if (!body->data.is_object()) return core::fail(DomainError::validation("error.annual_report.invalid_config"));
  const std::string& mode = body->mode;
  const bool replace = mode == "replace";
  // Without a company in the body the document's own company is the target, in either mode; it
  // passes the same company check as a named one before anything is read, let alone wiped.
  std::optional<std::string> named = body->company_id;
  if (!named) named = text_of(body->data, "source_company_id");
  const std::string company = TRY(http::admit(state, request, named));
  const bool global_right = holds_global_settings_right(state, request);

  TRY(state.pool->transaction([&](storage::Connection& c) -> Result<void> {
    ImportRun run{c, company, body->data, global_right, {}, {}};
    if (replace) TRY(run.clear());
    TRY(run.import_sections());
    TRY(run.import_placements());
    TRY(run.import_texts());
    TRY(run.import_stakeholders());
    TRY(run.import_profit_shares());
    TRY(run.import_fixed_assets());
    TRY(run.import_suggestion_rules());
    TRY(run.import_exclusion_rules());
    return {};
  }));
  return Response::json(
      Json::object({{"status", "imported"}, {"target_company_id", company}, {"mode", mode}}));
}

}  // namespace annual_report
