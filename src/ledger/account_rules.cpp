/*
 * Serves listing, creating, changing and deleting of the account suggestion and exclusion rules,
 * and builds the router that binds these and the bulk operations to their paths. The list, update
 * and delete handlers are templates over a kind, a struct that supplies the record type, the SQL
 * and the row reader; the two create handlers are written out because their checks and columns
 * differ. A write decodes its input first, then checks scope and rights, and only then touches the
 * database. Updates and deletes also carry the caller's rights into the WHERE clause, so the
 * stored row itself decides whether it may be reached. Input that cannot be decoded is answered
 * with a ready response, while later failures travel as a DomainError through TRY.
 */
#include "ledger/account_rules.hpp"

#include <expected>
#include <limits>
#include <string>
#include <utility>

#include "core/text.hpp"
#include "decode/body.hpp"
#include "decode/json_write.hpp"
#include "decode/query.hpp"
#include "http/admit.hpp"
#include "http/company.hpp"
#include "ledger/account_rules_requests.hpp"
#include "ledger/master_data_change.hpp"

namespace ledger {

using core::DomainError;
using core::Result;
using http::Request;
using http::Response;

namespace rules_detail {

// Has external linkage, like the rest of rules_detail, so code outside this file can use the same
// check; the helpers in the unnamed namespace below cannot be reached that way.
Result<void> require_global_rules_right(const http::AppState& state, Request& request) {
  return http::require_global(state, request, "admin.settings");
}

// Returns the company that require_company settled on, and the ledger.manage check is made against
// that value rather than the raw argument. An absent company_id is passed on as an empty string.
Result<std::string> require_company_rules_right(const http::AppState& state, Request& request,
                                                std::optional<std::string_view> company_id) {
  std::string company = TRY(http::require_company(state, request, company_id.value_or("")));
  TRY(http::require_key(state, request, company, {"ledger.manage"}));
  return company;
}

// Columns are fetched by name, so a SELECT feeding this must yield each of these names, though in
// any order. Pass with_id = false for a query that does not select id; rule.id then stays absent.
// The first required column that cannot be read ends the decoding with its error, and no partly
// filled rule is returned.
Result<SuggestionRuleDto> decode_suggestion_rule_row(const storage::Statement& row, bool with_id) {
  SuggestionRuleDto rule;
  if (with_id) rule.id = TRY(row.int64("id"));
  rule.scope = TRY(row.text("scope"));
  rule.company_id = row.optional_text("company_id");
  rule.prefix = TRY(row.text("prefix"));
  rule.account_type = TRY(row.text("account_type"));
  rule.section_label = TRY(row.text("section_label"));
  rule.priority = TRY(row.int64("priority"));
  rule.notes = row.optional_text("notes");
  return rule;
}

// Works as decode_suggestion_rule_row does, with match_type, pattern and target_scope in place of
// the prefix, section and priority columns.
Result<ExclusionRuleDto> decode_exclusion_rule_row(const storage::Statement& row, bool with_id) {
  ExclusionRuleDto rule;
  if (with_id) rule.id = TRY(row.int64("id"));
  rule.scope = TRY(row.text("scope"));
  rule.company_id = row.optional_text("company_id");
  rule.match_type = TRY(row.text("match_type"));
  rule.pattern = TRY(row.text("pattern"));
  rule.target_scope = TRY(row.text("target_scope"));
  rule.notes = row.optional_text("notes");
  return rule;
}

}  // namespace rules_detail

namespace {

using namespace rules_detail;

// What differs between the two kinds of rule; the routes are otherwise the same.
struct SuggestionKind {
  using Dto = SuggestionRuleDto;
  // Has no placeholder, unlike the two lists below, which take the company as ?1; list_rules
  // relies on this when it decides whether to bind.
  static constexpr std::string_view kGlobalList =
      "SELECT id, scope, company_id, prefix, account_type, section_label, priority, notes "
      "FROM account_suggestion_rules WHERE scope='global' ORDER BY account_type, prefix";
  static constexpr std::string_view kCompanyList =
      "SELECT id, scope, company_id, prefix, account_type, section_label, priority, notes "
      "FROM account_suggestion_rules WHERE scope='company' AND company_id = ?1 ORDER BY account_type, prefix";
  // Sorting by scope first keeps the two groups apart: as text, 'company' comes before 'global',
  // so the company's own rules lead the list.
  static constexpr std::string_view kCombinedList =
      "SELECT id, scope, company_id, prefix, account_type, section_label, priority, notes "
      "FROM account_suggestion_rules WHERE scope='global' OR company_id = ?1 ORDER BY scope, account_type, prefix";
  // ?11 says whether the caller may change the query company's own rules (see match_rights).
  static constexpr std::string_view kUpdate =
      "UPDATE account_suggestion_rules SET scope = ?1, company_id = ?2, prefix = ?3, account_type = ?4, "
      "section_label = ?5, priority = ?6, notes = ?7 WHERE id = ?8 AND "
      "((scope = 'company' AND company_id = ?9 AND ?11 = 1) OR (scope = 'global' AND ?10 = 1))";
  // The flags are numbered in the opposite order to their appearance: ?3 opens global rules and ?4
  // the company's own. With ?3 = 0 a global rule's id matches no row, and nothing is deleted.
  static constexpr std::string_view kDelete =
      "DELETE FROM account_suggestion_rules WHERE id = ?1 AND "
      "((scope = 'company' AND company_id = ?2 AND ?4 = 1) OR (scope = 'global' AND ?3 = 1))";

  static Result<Dto> read_row(const storage::Statement& row) { return decode_suggestion_rule_row(row, true); }
};

// Offers the same member names as SuggestionKind, which is what the handler templates depend on; a
// member renamed in one kind must be renamed in the other.
struct ExclusionKind {
  using Dto = ExclusionRuleDto;
  static constexpr std::string_view kGlobalList =
      "SELECT id, scope, company_id, match_type, pattern, target_scope, notes "
      "FROM account_exclusion_rules WHERE scope='global' ORDER BY match_type, pattern";
  static constexpr std::string_view kCompanyList =
      "SELECT id, scope, company_id, match_type, pattern, target_scope, notes "
      "FROM account_exclusion_rules WHERE scope='company' AND company_id = ?1 ORDER BY match_type, pattern";
  static constexpr std::string_view kCombinedList =
      "SELECT id, scope, company_id, match_type, pattern, target_scope, notes "
      "FROM account_exclusion_rules WHERE scope='global' OR company_id = ?1 ORDER BY scope, match_type, pattern";
  // One value column fewer than the suggestion update, so each later number is one lower: id is
  // ?7, the company ?8, the global flag ?9 and the company flag ?10. The exclusion overload of
  // run_update must bind in this order.
  static constexpr std::string_view kUpdate =
      "UPDATE account_exclusion_rules SET scope = ?1, company_id = ?2, match_type = ?3, pattern = ?4, "
      "target_scope = ?5, notes = ?6 WHERE id = ?7 AND "
      "((scope = 'company' AND company_id = ?8 AND ?10 = 1) OR (scope = 'global' AND ?9 = 1))";
  static constexpr std::string_view kDelete =
      "DELETE FROM account_exclusion_rules WHERE id = ?1 AND "
      "((scope = 'company' AND company_id = ?2 AND ?4 = 1) OR (scope = 'global' AND ?3 = 1))";

  static Result<Dto> read_row(const storage::Statement& row) { return decode_exclusion_rule_row(row, true); }
};

// Compares exactly, so "Global" or " company" is refused. A company rule needs a company_id that
// is neither absent nor empty; for a global rule the company_id is not looked at. The rights
// helpers below treat every scope other than "company" as global, so this must run before them.
Result<void> validate_rule_scope(std::string_view scope, const std::optional<std::string>& company_id) {
  if (scope == "global") return {};
  if (scope == "company") {
    if (company_id && !company_id->empty()) return {};
    return core::fail(DomainError::validation("error.account_rules.company_required"));
  }
  return core::fail(DomainError::validation("scope moet 'global' of 'company' zijn"));
}

// The right to write a rule with this scope and company: the route's ledger.manage in the rule's
// company for a company rule, admin.settings in company "default" instead for a global rule.
Result<void> require_rule_write_right(const http::AppState& state, Request& request, std::string_view scope,
                                      const std::optional<std::string>& company_id) {
  if (scope == "company") {
    TRY(require_company_rules_right(state, request, company_id));
    return {};
  }
  return require_global_rules_right(state, request);
}

// The same for a new rule, whose company is the company the request writes.
Result<void> admit_new_rule(const http::AppState& state, Request& request, std::string_view scope,
                            const std::optional<std::string>& company_id) {
  if (scope == "company") {
    TRY(http::admit(state, request, company_id));
    return {};
  }
  return http::admit_instead(state, request, "admin.settings");
}

// Which stored rules an update or delete may reach. A company's own rules are those of the query's
// company, where the route asks `ledger.manage`; global rules need allow_global=true and the
// installation's right as well.
struct MatchRights {
  // Compared with the stored row's company_id, not with the company in the body.
  std::string company;
  bool global = false;
  bool company_rules = false;
};

// Fills the values that run_update and delete_rule bind into the WHERE clause. It describes the
// row as stored; the scope a rule is about to receive is judged separately by
// require_rule_write_right.
Result<MatchRights> match_rights(const http::AppState& state, Request& request, const RuleDeleteQuery& query) {
  MatchRights rights;
  rights.company = http::target_company(request);
  rights.company_rules = true;
  // An absent allow_global counts as false. When it is true, lacking the global right fails the
  // whole request, even if the id turns out to name a company rule, because the row has not been
  // read at this point.
  if (query.allow_global.value_or(false)) {
    TRY(require_global_rules_right(state, request));
    rights.global = true;
  }
  return rights;
}

// The :id of the path as a signed 64-bit integer, or the plain-text refusal.
std::expected<std::int64_t, Response> path_rule_id(const Request& request) {
  // A missing parameter becomes empty text and goes through the same parser, so there is one path
  // for refusals.
  const std::string_view text = request.param("id").value_or("");
  std::int64_t id = 0;
  std::string message;
  // The limits are the full 64-bit range, so negative ids parse too; an id that names no rule is
  // left to the statement, which then changes nothing.
  if (!decode::detail::parse_query_signed(text, std::numeric_limits<std::int64_t>::min(),
                                          std::numeric_limits<std::int64_t>::max(), id, message)) {
    return std::unexpected(Response::text(400, "Invalid URL: Cannot parse `id` from the path: " + message));
  }
  return id;
}

// One handler for both kinds: the kind supplies the SQL and the row reader, and the query's scope
// picks one of three lists.
template <class Kind>
Result<Response> list_rules(const http::AppState& state, Request& request) {
  auto query = decode::decode_query<RuleListQuery>(request.query);
  if (!query) return http::rejection_response(query.error());
  const std::string company = http::target_company(request);
  // Only "global" and "company" select a narrower list. An absent scope, "all" or any other text
  // falls through to the combined list and is not refused.
  const std::string scope = query->scope.value_or("all");
  const bool global_only = scope == "global";
  const std::string_view sql = global_only        ? Kind::kGlobalList
                               : scope == "company" ? Kind::kCompanyList
                                                    : Kind::kCombinedList;
  // Rows are turned into JSON while the connection is still held, since the statement belongs to
  // it. An error in any row abandons the array, so a caller never receives a partial list.
  return state.pool->with_connection([&](storage::Connection& connection) -> Result<Response> {
    auto statement = TRY(connection.prepare(sql));
    if (!global_only) statement.bind(1, company);
    core::Json items = core::Json::array();
    while (TRY(statement.step())) items.push(decode::to_json(TRY(Kind::read_row(statement))));
    return Response::json(core::Json::object({{"items", std::move(items)}}));
  });
}

// Scope and right are settled before the texts are examined, so a caller without the right gets
// that refusal rather than a message about an empty prefix. An id in the body is not inserted.
Result<Response> post_suggestion_rule(const http::AppState& state, Request& request) {
  auto body = decode::decode_body<SuggestionRuleDto>(request.header("content-type"), request.body);
  if (!body) return http::rejection_response(body.error());
  TRY(validate_rule_scope(body->scope, body->company_id));
  TRY(admit_new_rule(state, request, body->scope, body->company_id));
  // Trimming comes before the emptiness test, so a prefix of only spaces is refused and " 40 " is
  // stored as "40". The trimmed copies, not the body's fields, must go into the INSERT.
  const std::string prefix(core::trim_unicode(body->prefix));
  const std::string section_label(core::trim_unicode(body->section_label));
  if (prefix.empty() || section_label.empty()) {
    return core::fail(DomainError::validation("prefix en section_label zijn verplicht"));
  }
  // RETURNING hands back the new id from the INSERT itself, so no second query is needed to learn
  // it.
  const auto id = TRY(state.pool->write([&](storage::Connection& connection) {
    return connection.query_int(
        "INSERT INTO account_suggestion_rules (scope, company_id, prefix, account_type, section_label, priority, "
        "notes) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) RETURNING id",
        body->scope, body->company_id, prefix, body->account_type, section_label, body->priority, body->notes);
  }));
  return Response::json(core::Json::object({{"id", id.value_or(0)}}), 201);
}

// Follows the order of post_suggestion_rule: scope, right, then content. The match type is
// compared exactly, and the pattern is tested and stored in its trimmed form.
Result<Response> post_exclusion_rule(const http::AppState& state, Request& request) {
  auto body = decode::decode_body<ExclusionRuleDto>(request.header("content-type"), request.body);
  if (!body) return http::rejection_response(body.error());
  TRY(validate_rule_scope(body->scope, body->company_id));
  TRY(admit_new_rule(state, request, body->scope, body->company_id));
  if (body->match_type != "prefix" && body->match_type != "keyword") {
    return core::fail(DomainError::validation("error.account_rules.match_type_invalid"));
  }
  const std::string pattern(core::trim_unicode(body->pattern));
  if (pattern.empty()) return core::fail(DomainError::validation("error.account_rules.pattern_required"));
  const auto id = TRY(state.pool->write([&](storage::Connection& connection) {
    return connection.query_int(
        "INSERT INTO account_exclusion_rules (scope, company_id, match_type, pattern, target_scope, notes) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6) RETURNING id",
        body->scope, body->company_id, body->match_type, pattern, body->target_scope, body->notes);
  }));
  return Response::json(core::Json::object({{"id", id.value_or(0)}}), 201);
}

// Update binds the stored row's conditions after the new values; see kUpdate of each kind.
Result<std::int64_t> run_update(storage::Connection& connection, const SuggestionRuleDto& body, std::int64_t id,
                                const MatchRights& rights) {
  // Arguments bind by position: the seven new values are ?1 to ?7, then id ?8, company ?9, global
  // flag ?10 and company flag ?11. Swapping the last two would exchange the rights. The result is
  // the number of rows changed, which put_rule reads as found or not found.
  return connection.execute(SuggestionKind::kUpdate, body.scope, body.company_id,
                            std::string(core::trim_unicode(body.prefix)), body.account_type,
                            std::string(core::trim_unicode(body.section_label)), body.priority, body.notes, id,
                            rights.company, rights.global ? 1 : 0, rights.company_rules ? 1 : 0);
}

// Chosen by overload from the body's type, so put_rule can call run_update without naming the
// kind. Six values come first here, which puts the id at ?7.
Result<std::int64_t> run_update(storage::Connection& connection, const ExclusionRuleDto& body, std::int64_t id,
                                const MatchRights& rights) {
  return connection.execute(ExclusionKind::kUpdate, body.scope, body.company_id, body.match_type,
                            std::string(core::trim_unicode(body.pattern)), body.target_scope, body.notes, id,
                            rights.company, rights.global ? 1 : 0, rights.company_rules ? 1 : 0);
}

// Update takes every value from the body (no partial update) and, unlike create, checks neither
// emptiness nor the match type: the table's CHECKs refuse what they refuse.
template <class Kind>
Result<Response> put_rule(const http::AppState& state, Request& request) {
  auto id = path_rule_id(request);
  if (!id) return std::move(id).error();
  auto query = decode::decode_query<RuleDeleteQuery>(request.query);
  if (!query) return http::rejection_response(query.error());
  auto body = decode::decode_body<typename Kind::Dto>(request.header("content-type"), request.body);
  if (!body) return http::rejection_response(body.error());

  // Two separate questions follow: what the rule will become, judged from the body, and which
  // stored row may be touched, judged from the query. Turning a company's rule into a global one
  // needs admin.settings because of the body's scope, without allow_global. Turning a global rule
  // into a company rule needs allow_global=true with the global right, and also ledger.manage in
  // the body's company.
  TRY(validate_rule_scope(body->scope, body->company_id));
  TRY(require_rule_write_right(state, request, body->scope, body->company_id));
  const MatchRights rights = TRY(match_rights(state, request, *query));
  const std::int64_t changed = TRY(state.pool->write(
      [&](storage::Connection& connection) { return run_update(connection, *body, *id, rights); }));
  // Zero rows means either that the id does not exist or that the WHERE clause kept the row out of
  // reach, for example a global rule without allow_global=true. Both get the same not-found
  // answer.
  if (changed == 0) return core::fail(DomainError::not_found("rule", std::to_string(*id)));
  return Response::json(core::Json::object({{"updated", true}}));
}

// There is no body here, so the right depends on match_rights and the stored row alone. The check
// and the removal are one statement, which leaves no gap in which the row's scope could change
// between them.
template <class Kind>
Result<Response> delete_rule(const http::AppState& state, Request& request) {
  auto id = path_rule_id(request);
  if (!id) return std::move(id).error();
  auto query = decode::decode_query<RuleDeleteQuery>(request.query);
  if (!query) return http::rejection_response(query.error());
  const MatchRights rights = TRY(match_rights(state, request, *query));
  const std::int64_t deleted = TRY(state.pool->write([&](storage::Connection& connection) {
    return connection.execute(Kind::kDelete, *id, rights.company, rights.global ? 1 : 0,
                              rights.company_rules ? 1 : 0);
  }));
  if (deleted == 0) return core::fail(DomainError::not_found("rule", std::to_string(*id)));
  return Response::json(core::Json::object({{"deleted", true}}));
}

}  // namespace

// Each handler captures its own copy of the shared pointer, so the state lives at least as long as
// any handler that uses it, also after this function has returned.
http::Router account_rules_router(std::shared_ptr<const http::AppState> state) {
  http::Router router;
  using namespace http::rights;
  // A rule's scope decides the right to write it: `ledger.manage` in its company, or
  // `admin.settings` in company "default" for a global rule (the handlers, once the body or the
  // query has said which).
  const http::Rights manage = key("ledger.manage");
  // Both kinds get the same set of paths, and the template argument alone ties a path to its
  // table. A handler registered with the wrong kind would still compile and would work on the
  // other kind's rules.
  router.get("/suggestions", signed_in(),
             [state](Request& request) { return list_rules<SuggestionKind>(*state, request); });
  router.post("/suggestions", manage.body_only(),
              [state](Request& request) { return post_suggestion_rule(*state, request); });
  router.put("/suggestions/:id", manage,
             [state](Request& request) { return put_rule<SuggestionKind>(*state, request); });
  router.del("/suggestions/:id", manage,
             [state](Request& request) { return delete_rule<SuggestionKind>(*state, request); });
  router.get("/exclusions", signed_in(),
             [state](Request& request) { return list_rules<ExclusionKind>(*state, request); });
  router.post("/exclusions", manage.body_only(),
              [state](Request& request) { return post_exclusion_rule(*state, request); });
  router.put("/exclusions/:id", manage, [state](Request& request) { return put_rule<ExclusionKind>(*state, request); });
  router.del("/exclusions/:id", manage,
             [state](Request& request) { return delete_rule<ExclusionKind>(*state, request); });
  router.post("/promote-to-global", global("admin.settings").no_company(),
              [state](Request& request) { return post_account_rules_promote_to_global(*state, request); });
  router.post("/copy-from-company", key("ledger.manage").body_only(),
              [state](Request& request) { return post_account_rules_copy_from_company(*state, request); });
  router.get("/export", signed_in(), [state](Request& request) { return get_account_rules_export(*state, request); });
  router.post("/import", manage.body_only(),
              [state](Request& request) { return post_account_rules_import(*state, request); });
  // Global rules belong to no company; the right to restore them is the installation's.
  router.post("/restore-defaults", global("admin.settings").no_company(),
              [state](Request& request) { return post_account_rules_restore_defaults(*state, request); });
  return router;
}

}  // namespace ledger
