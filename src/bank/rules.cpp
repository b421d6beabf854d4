// The company's own match rules, tried first by every upload.
#include "bank/handlers.hpp"
#include "bank/matcher.hpp"
#include "bank/requests.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "core/uuid.hpp"
#include "decode/body.hpp"
#include "decode/query.hpp"
#include "decode/query_records.hpp"
#include "http/admit.hpp"
#include "http/company.hpp"
#include "storage/named_records.hpp"

namespace bank {

using core::DomainError;
using core::Json;
using core::Result;
using http::AppState;
using http::Request;
using http::Response;

namespace {

// Absent and empty both count as not given. Blanks do count as given: " " is present, since
// nothing is trimmed here.
bool present(const std::optional<std::string>& value) { return value && !value->empty(); }
// Uses the same test as `present`, so what validation treats as not given is also what is stored
// as NULL: a form field sent as "" never becomes an empty pattern in the table.
std::optional<std::string> or_null(const std::optional<std::string>& value) {
  return present(value) ? value : std::nullopt;
}

// Needs no database, so a faulty payload is refused before a write starts. The checks run in order
// and the first failure is the one reported: a payload with a blank name and a wrong direction
// gets only the name error.
Result<void> validate_rule_payload(const RulePayload& p) {
  if (core::trim_unicode(p.name).empty()) return core::fail(DomainError::validation("error.bank_rule.name_required"));
  if (core::trim_unicode(p.target_account_id).empty()) {
    return core::fail(DomainError::validation("error.bank_rule.account_required"));
  }
  // The comparison is exact, so "Debit" is refused; the text is stored as sent, without any change
  // of case.
  if (p.direction != "any" && p.direction != "debit" && p.direction != "credit") {
    return core::fail(DomainError::validation("error.bank_rule.invalid_direction"));
  }
  if (p.match_mode != "like" && p.match_mode != "regex") {
    return core::fail(DomainError::validation("error.bank_rule.invalid_match_mode"));
  }
  // In "like" mode the patterns pass as they are. A pattern is therefore known to compile only
  // when its rule was saved with "regex", and switching the mode has to go through this check
  // again, as put_rule does.
  if (p.match_mode == "regex") {
    // The list holds pointers into `p`, which avoids copying three optional strings; an absent or
    // empty pattern is skipped.
    for (const auto* pattern : {&p.counterparty_iban_pattern, &p.counterparty_name_pattern, &p.description_pattern}) {
      // Validated by the engine that runs it, so every stored pattern compiles at upload.
      if (present(*pattern) && !regex_compiles(**pattern)) {
        return core::fail(DomainError::validation("error.bank_rule.invalid_regex"));
      }
    }
  }
  // A rule without any condition would have nothing to tell one statement line from another. One
  // is enough: `amount_min` "10.00" alone passes, and so does direction "credit" alone, but "any"
  // with all patterns and amounts empty is refused.
  const bool condition = present(p.counterparty_iban_pattern) || present(p.counterparty_name_pattern) ||
                         present(p.description_pattern) || present(p.amount_min) || present(p.amount_max) ||
                         p.direction != "any";
  if (!condition) return core::fail(DomainError::validation("error.bank_rule.no_condition"));
  return {};
}

// The company of a create or replace (the body's over the query's), after the caller's rights and
// the payload are checked.
Result<std::string> checked_company(const AppState& state, Request& request, const RulePayload& payload) {
  // TRY leaves the function with the first error, so a caller who is not admitted gets that
  // refusal and learns nothing about the payload.
  const std::string company = TRY(http::admit(state, request, payload.company_id));
  TRY(validate_rule_payload(payload));
  return company;
}

// An absent parameter becomes an empty id. No rule made by post_rule has one, since those ids
// begin with "brule_".
std::string rule_id(const Request& request) { return std::string(request.param("id").value_or("")); }

// The kind named in the not-found errors of replace, delete and toggle.
constexpr std::string_view kRule = "BankMatchRule";

// The account, relation and VAT code a rule books with are the company's own.
Result<void> require_targets(storage::Connection& c, const std::string& company, const RulePayload& p) {
  // Trimmed in the same way as the value written afterwards, so the id that is checked is the id
  // that is stored. The two optional targets below likewise go through or_null for both the check
  // and the write.
  TRY(storage::require_named(c, storage::Named::LedgerAccount, company, core::trim_unicode(p.target_account_id)));
  TRY(storage::require_named(c, storage::Named::Relation, company, or_null(p.target_relation_id)));
  return storage::require_named(c, storage::Named::VatCode, company, or_null(p.target_vat_code));
}

}  // namespace

// Lists the company's rules, disabled ones included. A company without rules gets an empty `items`
// array, not an error.
Result<Response> get_rules(const AppState& state, Request& request) {
  // Only the error is used: a query that does not decode is answered here, while the company
  // itself comes from http::target_company.
  auto query = decode::decode_query<decode::CompanyQuery>(request.query);
  if (!query) return http::rejection_response(query.error());
  const std::string company = http::target_company(request);
  Json items = TRY(state.pool->with_connection([&](storage::Connection& c) -> Result<Json> {
    // Lower priorities come first and equal ones are ordered by name, so two rules of priority 100
    // are listed alphabetically.
    auto rows = TRY(c.prepare(
        "SELECT id, name, enabled, priority, counterparty_iban_pattern, counterparty_name_pattern, "
        "description_pattern, amount_min, amount_max, direction, target_account_id, target_relation_id, "
        "target_vat_code, confidence_override, match_mode, note, created_at, updated_at FROM bank_match_rules "
        "WHERE company_id = ?1 ORDER BY priority ASC, name ASC"));
    rows.bind_all(company);
    Json list = Json::array();
    while (TRY(rows.step())) {
      // The numbers are positions in the SELECT list, from `id` at 0 to `updated_at` at 17. A
      // column put in the middle shifts all that follow, so add new ones at the end or renumber.
      // The nullable columns go through text_or_null, the counterpart of or_null on writing.
      list.push(Json::object({{"id", rows.text_at(0)},
                              {"name", rows.text_at(1)},
                              {"enabled", rows.int64_at(2) != 0},
                              {"priority", rows.int64_at(3)},
                              {"counterparty_iban_pattern", text_or_null(rows, 4)},
                              {"counterparty_name_pattern", text_or_null(rows, 5)},
                              {"description_pattern", text_or_null(rows, 6)},
                              {"amount_min", text_or_null(rows, 7)},
                              {"amount_max", text_or_null(rows, 8)},
                              {"direction", rows.text_at(9)},
                              {"target_account_id", rows.text_at(10)},
                              {"target_relation_id", text_or_null(rows, 11)},
                              {"target_vat_code", text_or_null(rows, 12)},
                              {"confidence_override", rows.text_at(13)},
                              {"match_mode", rows.text_at(14)},
                              {"note", text_or_null(rows, 15)},
                              {"created_at", rows.text_at(16)},
                              {"updated_at", rows.text_at(17)}}));
    }
    return list;
  }));
  return Response::json(Json::object({{"items", std::move(items)}}));
}

// Decodes, settles the company, checks the payload, and only then opens the write, in which the
// targets are checked just before the insert.
Result<Response> post_rule(const AppState& state, Request& request) {
  auto body = decode::decode_body<RulePayload>(request.header("content-type"), request.body);
  // A body that does not decode becomes a finished response here, whereas the later failures
  // travel up as the error of the Result.
  if (!body) return http::rejection_response(body.error());
  const RulePayload& p = *body;
  const std::string company = TRY(checked_company(state, request, p));
  const std::string id = "brule_" + TRY(core::new_uuid_v4_simple());
  TRY(state.pool->write([&](storage::Connection& c) -> Result<void> {
    // Checked on the connection that also inserts; a target that is refused ends the callback
    // before the INSERT runs.
    TRY(require_targets(c, company, p));
    // Values bind by position, here with the id as ?1 and the company as ?2. `enabled` is written
    // as 1 or 0, which the arithmetic in post_rule_toggle relies on. `created_at` and `updated_at`
    // are not listed, so the table's own defaults fill them.
    TRY(c.execute(
        "INSERT INTO bank_match_rules (id, company_id, name, enabled, priority, counterparty_iban_pattern, "
        "counterparty_name_pattern, description_pattern, amount_min, amount_max, direction, target_account_id, "
        "target_relation_id, target_vat_code, confidence_override, match_mode, note) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17)",
        id, company, std::string(core::trim_unicode(p.name)), p.enabled ? 1 : 0, p.priority,
        or_null(p.counterparty_iban_pattern), or_null(p.counterparty_name_pattern), or_null(p.description_pattern),
        or_null(p.amount_min), or_null(p.amount_max), p.direction, std::string(core::trim_unicode(p.target_account_id)),
        or_null(p.target_relation_id), or_null(p.target_vat_code), p.confidence_override, p.match_mode, or_null(p.note)));
    return {};
  }));
  return Response::json(Json::object({{"id", id}, {"status", "created"}}));
}

// Replaces the rule as a whole under the same checks as a create; it does not merge with the
// stored row.
Result<Response> put_rule(const AppState& state, Request& request) {
  auto body = decode::decode_body<RulePayload>(request.header("content-type"), request.body);
  if (!body) return http::rejection_response(body.error());
  const RulePayload& p = *body;
  const std::string company = TRY(checked_company(state, request, p));
  const std::string id = rule_id(request);
  TRY(state.pool->write([&](storage::Connection& c) -> Result<void> {
    // Looks the rule up by company and id together, so another company's rule is reported as not
    // found. It comes before the target checks: with both a wrong id and a wrong account, the
    // caller hears about the id.
    if (!TRY(c.query_int("SELECT 1 FROM bank_match_rules WHERE company_id = ?1 AND id = ?2", company, id))) {
      return core::fail(DomainError::not_found(std::string(kRule), id));
    }
    TRY(require_targets(c, company, p));
    // Here ?1 is the company and ?2 the id, the reverse of the insert in post_rule, so the two
    // argument lists cannot be copied over each other. `created_at` keeps its value and
    // `updated_at` is set to the current time in UTC.
    TRY(c.execute(
        "UPDATE bank_match_rules SET name = ?3, enabled = ?4, priority = ?5, counterparty_iban_pattern = ?6, "
        "counterparty_name_pattern = ?7, description_pattern = ?8, amount_min = ?9, amount_max = ?10, "
        "direction = ?11, target_account_id = ?12, target_relation_id = ?13, target_vat_code = ?14, "
        "confidence_override = ?15, match_mode = ?16, note = ?17, updated_at = datetime('now') "
        "WHERE company_id = ?1 AND id = ?2",
        company, id, std::string(core::trim_unicode(p.name)), p.enabled ? 1 : 0, p.priority,
        or_null(p.counterparty_iban_pattern), or_null(p.counterparty_name_pattern), or_null(p.description_pattern),
        or_null(p.amount_min), or_null(p.amount_max), p.direction, std::string(core::trim_unicode(p.target_account_id)),
        or_null(p.target_relation_id), or_null(p.target_vat_code), p.confidence_override, p.match_mode, or_null(p.note)));
    return {};
  }));
  return Response::json(Json::object({{"id", id}, {"status", "updated"}}));
}

// Needs no lookup first, unlike put_rule: the number of deleted rows goes to require_changed
// together with the kind and id to report.
Result<Response> delete_rule(const AppState& state, Request& request) {
  auto query = decode::decode_query<decode::CompanyQuery>(request.query);
  if (!query) return http::rejection_response(query.error());
  const std::string company = http::target_company(request);
  const std::string id = rule_id(request);
  TRY(state.pool->write([&](storage::Connection& c) -> Result<void> {
    return storage::require_changed(
        TRY(c.execute("DELETE FROM bank_match_rules WHERE company_id = ?1 AND id = ?2", company, id)), kRule, id);
  }));
  return Response::json(Json::object({{"id", id}, {"status", "deleted"}}));
}

Result<Response> post_rule_toggle(const AppState& state, Request& request) {
  auto query = decode::decode_query<decode::CompanyQuery>(request.query);
  if (!query) return http::rejection_response(query.error());
  const std::string company = http::target_company(request);
  const std::string id = rule_id(request);
  TRY(state.pool->write([&](storage::Connection& c) -> Result<void> {
    // The new value is worked out inside the one UPDATE, 1 - 1 = 0 and 1 - 0 = 1, so there is no
    // earlier read that could be out of date. Sending the request twice restores the first state,
    // so a client must not repeat it blindly.
    return storage::require_changed(
        TRY(c.execute("UPDATE bank_match_rules SET enabled = 1 - enabled, updated_at = datetime('now') "
                      "WHERE company_id = ?1 AND id = ?2",
                      company, id)),
        kRule, id);
  }));
  // The reply does not tell the new state; a client that needs it reads the list again.
  return Response::json(Json::object({{"id", id}, {"status", "toggled"}}));
}

}  // namespace bank
