// Moving account rules around: promote company rules to global ones, copy a company's rules into
// another company, and export and import them as one JSON document.
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/time.hpp"
#include "decode/body.hpp"
#include "decode/json_write.hpp"
#include "decode/query.hpp"
#include "http/admit.hpp"
#include "http/company.hpp"
#include "http/rate_limiter.hpp"
#include "ledger/account_rules.hpp"
#include "ledger/account_rules_requests.hpp"
#include "storage/named_records.hpp"

namespace ledger {

using core::DomainError;
using core::Result;
using http::Request;
using http::Response;
using namespace rules_detail;

namespace {

// The two kinds by their exact names. Table and column names come only from here; the columns
// are those a copy carries over (id, scope, company_id and created_at never are).
struct RuleTable {
  std::string_view kind;
  std::string_view table;
  std::string_view copied_columns;
};
constexpr RuleTable kSuggestionTable{"suggestion", "account_suggestion_rules",
                                     "prefix, account_type, section_label, priority, notes"};
constexpr RuleTable kExclusionTable{"exclusion", "account_exclusion_rules",
                                    "match_type, pattern, target_scope, notes"};

const RuleTable* rule_table(std::string_view kind) {
  if (kind == kSuggestionTable.kind) return &kSuggestionTable;
  if (kind == kExclusionTable.kind) return &kExclusionTable;
  return nullptr;
}

// "?<first>, ?<first+1>, ..." for `count` ids.
std::string placeholders(std::size_t count, std::size_t first) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) {
    if (i != 0) text += ", ";
    text += '?';
    text += std::to_string(first + i);
  }
  return text;
}

// The distinct owners of the company rules among the ids. Ids of global rules, and ids that no
// rule has, name no company.
Result<std::vector<std::optional<std::string>>> companies_of_rules(storage::Pool& pool, const RuleTable& table,
                                                                   const std::vector<std::int64_t>& ids) {
  const std::string sql = "SELECT DISTINCT company_id FROM " + std::string(table.table) +
                          " WHERE scope='company' AND id IN (" + placeholders(ids.size(), 1) + ")";
  return pool.with_connection([&](storage::Connection& connection) -> Result<std::vector<std::optional<std::string>>> {
    auto statement = TRY(connection.prepare(sql));
    int index = 0;
    for (const std::int64_t id : ids) statement.bind(++index, id);
    std::vector<std::optional<std::string>> companies;
    while (TRY(statement.step())) companies.push_back(statement.optional_text("company_id"));
    return companies;
  });
}

// Whether a rule of the table has the id (with `source`, a company rule of that company).
Result<bool> holds_rule(storage::Connection& connection, const RuleTable& table, std::int64_t id,
                        const std::optional<std::string>& source = std::nullopt) {
  const std::string sql = "SELECT 1 FROM " + std::string(table.table) +
                          " WHERE id = ?1 AND (?2 IS NULL OR (scope = 'company' AND company_id = ?2))";
  return TRY(connection.query_int(sql, id, source)).has_value();
}

DomainError rule_not_found(std::int64_t id) { return DomainError::not_found("rule", std::to_string(id)); }

}  // namespace

// ---- promote --------------------------------------------------------------------------------

Result<Response> post_account_rules_promote_to_global(const http::AppState& state, Request& request) {
  auto body = decode::decode_body<PromoteBody>(request.header("content-type"), request.body);
  if (!body) return http::rejection_response(body.error());
  if (body->rule_ids.empty()) return Response::json(core::Json::object({{"promoted", 0}}));
  const RuleTable* table = rule_table(body->kind);
  if (!table) return core::fail(DomainError::validation(fmt::format("onbekende rule-kind '{}'", body->kind)));

  // Promoting takes the rule away from its company: the caller must be able to address each one.
  for (const auto& company : TRY(companies_of_rules(*state.pool, *table, body->rule_ids))) {
    TRY(http::require_company(state, request, company.value_or("")));
  }
  // One statement for all ids; more ids than the database takes parameters fail as a whole.
  const std::string sql = "UPDATE " + std::string(table->table) + " SET scope='global', company_id=NULL WHERE id IN (" +
                          placeholders(body->rule_ids.size(), 1) + ")";
  const std::int64_t promoted = TRY(state.pool->write([&](storage::Connection& connection) -> Result<std::int64_t> {
    for (const std::int64_t id : body->rule_ids) {
      if (!TRY(holds_rule(connection, *table, id))) return core::fail(rule_not_found(id));
    }
    auto statement = TRY(connection.prepare(sql));
    int index = 0;
    for (const std::int64_t id : body->rule_ids) statement.bind(++index, id);
    return statement.run();
  }));
  return Response::json(core::Json::object({{"promoted", promoted}}));
}

// ---- copy -----------------------------------------------------------------------------------

namespace {

// Inserts the source's company rules (only those ids, when ids are given) again as the target's.
Result<std::int64_t> copy_account_rules(storage::Connection& connection, const RuleTable& table,
                                        std::string_view source_company_id, std::string_view target_company_id,
                                        const std::vector<std::int64_t>& rule_ids) {
  const std::string columns(table.copied_columns);
  const std::string name(table.table);
  std::string sql = "INSERT INTO " + name + " (scope, company_id, " + columns + ") SELECT 'company', ?2, " + columns +
                    " FROM " + name + " WHERE scope='company' AND company_id = ?1";
  if (!rule_ids.empty()) sql += " AND id IN (" + placeholders(rule_ids.size(), 3) + ")";
  auto statement = TRY(connection.prepare(sql));
  statement.bind(1, source_company_id).bind(2, target_company_id);
  int index = 2;
  for (const std::int64_t id : rule_ids) statement.bind(++index, id);
  return statement.run();
}

}  // namespace

Result<Response> post_account_rules_copy_from_company(const http::AppState& state, Request& request) {
  auto body = decode::decode_body<CopyBody>(request.header("content-type"), request.body);
  if (!body) return http::rejection_response(body.error());
  // The target is the company written; the source must be one the caller may read.
  TRY(http::admit(state, request, body->target_company_id));
  TRY(http::require_company(state, request, body->source_company_id));

  // Every kind is known before anything is copied, and the copies of one request commit together:
  // a refused request leaves the target as it was.
  std::vector<const RuleTable*> tables;
  for (const std::string& kind : body->kinds) {
    const RuleTable* table = rule_table(kind);
    if (!table) return core::fail(DomainError::validation(fmt::format("onbekende kind '{}'", kind)));
    tables.push_back(table);
  }
  std::int64_t copied_suggestions = 0;
  std::int64_t copied_exclusions = 0;
  TRY(state.pool->transaction([&](storage::Connection& connection) -> Result<void> {
    // Both companies exist, and every id the copy picks is a rule of the source of a kind copied.
    TRY(storage::require_named(connection, storage::Named::Company, "", body->source_company_id));
    TRY(storage::require_named(connection, storage::Named::Company, "", body->target_company_id));
    for (const std::int64_t id : body->rule_ids) {
      bool held = false;
      for (const RuleTable* table : tables) {
        held = held || TRY(holds_rule(connection, *table, id, body->source_company_id));
      }
      if (!held) return core::fail(rule_not_found(id));
    }
    for (const RuleTable* table : tables) {
      const std::int64_t copied = TRY(copy_account_rules(connection, *table, body->source_company_id,
                                                         body->target_company_id, body->rule_ids));
      // A kind listed twice is copied twice; its counter tells the last copy.
      (table == &kSuggestionTable ? copied_suggestions : copied_exclusions) = copied;
    }
    return {};
  }));
  core::Json reply = core::Json::object();
  reply.set("copied_suggestions", copied_suggestions);
  reply.set("copied_exclusions", copied_exclusions);
  return Response::json(reply);
}

// ---- export ---------------------------------------------------------------------------------

Result<Response> get_account_rules_export(const http::AppState& state, Request& request) {
  auto query = decode::decode_query<RulesExportQuery>(request.query);
  if (!query) return http::rejection_response(query.error());
  // Counted before any database work, also when that work fails later.
  TRY(http::enforce_rate_limit(*state.heavy_op_limiter, *state.pool, request, "rules_export",
                               "error.export.rate_limited"));
  const std::string company = http::target_company(request);
  const bool suggestions_wanted = query->kind == "both" || query->kind == "suggestion";
  const bool exclusions_wanted = query->kind == "both" || query->kind == "exclusion";

  core::Json suggestions = core::Json::array();
  core::Json exclusions = core::Json::array();
  TRY(state.pool->with_connection([&](storage::Connection& connection) -> Result<void> {
    if (suggestions_wanted) {
      auto statement = TRY(connection.prepare(
          query->include_global
              ? "SELECT scope, company_id, prefix, account_type, section_label, priority, notes "
                "FROM account_suggestion_rules WHERE scope='global' OR company_id = ?1"
              : "SELECT scope, company_id, prefix, account_type, section_label, priority, notes "
                "FROM account_suggestion_rules WHERE scope='company' AND company_id = ?1"));
      statement.bind(1, company);
      while (TRY(statement.step())) {
        suggestions.push(decode::to_json(TRY(decode_suggestion_rule_row(statement, false))));
      }
    }
    if (exclusions_wanted) {
      auto statement = TRY(connection.prepare(
          query->include_global
              ? "SELECT scope, company_id, match_type, pattern, target_scope, notes "
                "FROM account_exclusion_rules WHERE scope='global' OR company_id = ?1"
              : "SELECT scope, company_id, match_type, pattern, target_scope, notes "
                "FROM account_exclusion_rules WHERE scope='company' AND company_id = ?1"));
      statement.bind(1, company);
      while (TRY(statement.step())) {
        exclusions.push(decode::to_json(TRY(decode_exclusion_rule_row(statement, false))));
      }
    }
    return {};
  }));

  core::Json document = core::Json::object();
  document.set("version", 1);
  document.set("exported_at", core::default_clock().now().to_rfc3339());
  document.set("exported_from_company", company);
  document.set("include_global", query->include_global);
  document.set("suggestions", std::move(suggestions));
  document.set("exclusions", std::move(exclusions));
  return Response::json(document);
}

// ---- import ---------------------------------------------------------------------------------

namespace {

// Checks the rights to the receiving companies before anything is written: the body's company,
// else each record's own. Global records need the installation's right only when one would
// actually be added (see import_rules): an export taken with its global rules imports into
// another company without it, since those rules exist already and are skipped.
Result<void> require_import_company_rights(const http::AppState& state, Request& request, const ImportBody& body) {
  // The body's company is the company the request writes; without one it writes each record's.
  if (body.company_id) {
    TRY(http::admit(state, request, body.company_id));
    return {};
  }
  std::set<std::string> record_companies;
  auto note = [&](const std::string& scope, const std::optional<std::string>& company_id) {
    if (scope == "company" && company_id && !company_id->empty()) record_companies.insert(*company_id);
  };
  for (const auto& rule : body.data.suggestions) note(rule.scope, rule.company_id);
  for (const auto& rule : body.data.exclusions) note(rule.scope, rule.company_id);
  return http::admit_each(state, request, std::vector<std::string>(record_companies.begin(), record_companies.end()));
}

// The company a company record is written to: the body's, else its own. Global records have none.
std::optional<std::string> target_company(const ImportBody& body, const std::string& scope,
                                          const std::optional<std::string>& own_company) {
  if (scope != "company") return std::nullopt;
  return body.company_id ? body.company_id : own_company;
}

// A company rule must name its company (as create insists); one without any would be read by no
// company at all.
Result<void> require_record_companies(const ImportBody& body) {
  auto check = [&](const std::string& scope, const std::optional<std::string>& company_id) -> Result<void> {
    const auto target = target_company(body, scope, company_id);
    if (scope == "company" && (!target || target->empty())) {
      return core::fail(DomainError::validation("error.account_rules.company_required"));
    }
    return {};
  };
  for (const auto& rule : body.data.suggestions) TRY(check(rule.scope, rule.company_id));
  for (const auto& rule : body.data.exclusions) TRY(check(rule.scope, rule.company_id));
  return {};
}

struct ImportCounts {
  std::int64_t suggestions = 0;
  std::int64_t exclusions = 0;
};

// A global rule about to be added, by a caller without the installation's right: the import
// stops and rolls back.
Result<void> require_global_insert_right(bool may_add_global_rules) {
  if (may_add_global_rules) return {};
  return core::fail(DomainError::access_denied("error.access_denied.admin_only"));
}

Result<ImportCounts> import_rules(storage::Connection& connection, const ImportBody& body,
                                  bool may_add_global_rules) {
  if (body.mode == "replace") {
    // Global rules are never removed by an import.
    TRY(connection.execute("DELETE FROM account_suggestion_rules WHERE scope='company' AND company_id = ?1",
                           *body.company_id));
    TRY(connection.execute("DELETE FROM account_exclusion_rules WHERE scope='company' AND company_id = ?1",
                           *body.company_id));
  }
  ImportCounts counts;
  for (const SuggestionRuleDto& rule : body.data.suggestions) {
    // A global rule that exists by its key (also one inserted earlier in this import) is skipped;
    // company rules are never compared, so a second merge stores them again.
    if (rule.scope == "global" &&
        TRY(connection.query_int("SELECT COUNT(*) FROM account_suggestion_rules WHERE scope='global' AND "
                                 "prefix = ?1 AND account_type = ?2 AND section_label = ?3",
                                 rule.prefix, rule.account_type, rule.section_label))
                .value_or(0) > 0) {
      continue;
    }
    if (rule.scope != "company") TRY(require_global_insert_right(may_add_global_rules));
    TRY(connection.execute(
        "INSERT INTO account_suggestion_rules (scope, company_id, prefix, account_type, section_label, priority, "
        "notes) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
        rule.scope, target_company(body, rule.scope, rule.company_id), rule.prefix, rule.account_type,
        rule.section_label, rule.priority, rule.notes));
    ++counts.suggestions;
  }
  for (const ExclusionRuleDto& rule : body.data.exclusions) {
    if (rule.scope == "global" &&
        TRY(connection.query_int("SELECT COUNT(*) FROM account_exclusion_rules WHERE scope='global' AND "
                                 "match_type = ?1 AND pattern = ?2",
                                 rule.match_type, rule.pattern))
                .value_or(0) > 0) {
      continue;
    }
    if (rule.scope != "company") TRY(require_global_insert_right(may_add_global_rules));
    TRY(connection.execute(
        "INSERT INTO account_exclusion_rules (scope, company_id, match_type, pattern, target_scope, notes) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
        rule.scope, target_company(body, rule.scope, rule.company_id), rule.match_type, rule.pattern,
        rule.target_scope, rule.notes));
    ++counts.exclusions;
  }
  return counts;
}

}  // namespace

Result<Response> post_account_rules_import(const http::AppState& state, Request& request) {
  auto body = decode::decode_body<ImportBody>(request.header("content-type"), request.body);
  if (!body) return http::rejection_response(body.error());
  TRY(require_import_company_rights(state, request, *body));
  if (body->mode == "replace" && !body->company_id) {
    return core::fail(DomainError::validation("error.account_rules.replace_needs_company"));
  }
  TRY(require_record_companies(*body));
  // Asked before the transaction: the check reads the database on a connection of its own.
  const bool may_add_global_rules = require_global_rules_right(state, request).has_value();

  // One transaction: a record the tables refuse (a CHECK) leaves them as before, deletes included.
  const ImportCounts counts = TRY(state.pool->transaction([&](storage::Connection& connection) {
    return import_rules(connection, *body, may_add_global_rules);
  }));
  core::Json reply = core::Json::object();
  reply.set("imported_suggestions", counts.suggestions);
  reply.set("imported_exclusions", counts.exclusions);
  reply.set("mode", body->mode);
  return Response::json(reply);
}

}  // namespace ledger
