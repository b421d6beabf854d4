// The learned supplier rules of receipt OCR (learn, list, delete, dismiss) and the OCR status.
// Learning, deleting and dismissing change what a booking is pre-filled with: booking.create.
#include "core/domain_error.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "decode/body.hpp"
#include "decode/query.hpp"
#include "documents/matching.hpp"
#include "documents/ocr_engines.hpp"
#include "http/admit.hpp"
#include "http/company.hpp"
#include "mailbox/requests.hpp"
#include "mailbox/routes.hpp"
#include "storage/named_records.hpp"
#include "storage/settings.hpp"

namespace mailbox {

namespace {

using core::DomainError;
using core::Json;
using core::Result;
using http::Request;
using http::Response;

// The right that guards the three routes that change a rule; reading the rules or the status needs
// only a signed-in user.
constexpr std::string_view kBookingCreate = "booking.create";
// Bounds the rows list_rules() reads, not the rows it returns: the LIMIT applies before the
// supplier filter, so with more rules than this the least used ones are not considered.
constexpr std::int64_t kRulesListMax = 5000;

// The view borrows the string inside the optional, so the decoded body must outlive its use. An
// absent company stays absent rather than becoming an empty name.
std::optional<std::string_view> view_of(const std::optional<std::string>& text) {
  return text ? std::optional<std::string_view>(*text) : std::nullopt;
}

// All three settings are read under "default", whatever company the caller works for, which is why
// the route carries no company.
Result<Response> get_status(const http::AppState& state, Request&) {
  storage::Pool& pool = *state.pool;
  const bool enabled = storage::get_setting(pool, "default", "ocr_enabled", "false") == "true";
  // Trimming comes before the empty test, so a path of nothing but white space counts as unset and
  // falls back to the plain command name.
  std::string binary(core::trim_unicode(storage::get_setting(pool, "default", "ocr_binary_path", "")));
  if (binary.empty()) binary = "tesseract";
  const std::string languages = storage::get_setting(pool, "default", "ocr_languages", "nld+eng");
  // An empty result is not an error here: the answer then has "installed" false and "version"
  // null, and still shows the binary and languages that were tried or configured.
  auto version = documents::tesseract_version(binary);
  return Response::json(Json::object({
      {"enabled", enabled},
      {"binary", binary},
      {"languages", languages},
      {"installed", version.has_value()},
      {"version", version ? Json(*version) : Json()},
  }));
}

// The company comes from the body, so decoding has to precede http::admit(). The pattern is stored
// in normalized form, and the answer returns that form because delete_rule() and dismiss_rule()
// need it to find the row.
Result<Response> learn(const http::AppState& state, Request& request) {
  auto body = decode::decode_body<LearnBody>(request.header("content-type"), request.body);
  if (!body) return http::rejection_response(body.error());
  const std::string company = TRY(http::admit(state, request, view_of(body->company_id)));
  const std::string key = documents::normalize_supplier_pattern(body->supplier);
  // The supplier is tested after normalization: text that normalizes to nothing would otherwise
  // become an empty pattern, which is contained in every key list_rules() searches for.
  if (key.empty() || core::trim_unicode(body->account_id).empty()) {
    return core::fail(DomainError::validation("supplier + account_id required"));
  }
  std::optional<std::int64_t> rate;
  if (body->vat_rate) rate = *body->vat_rate;
  // The checks and the write share one transaction, so the account and relation that were checked
  // are the ones the rule is stored against. A failed check returns before anything is written.
  TRY(state.pool->transaction([&](storage::Connection& c) -> Result<std::int64_t> {
    // What a receipt of this supplier is pre-filled with must exist in the company's books.
    TRY(storage::require_named(c, storage::Named::LedgerAccount, company, body->account_id));
    TRY(storage::require_named(c, storage::Named::Relation, company, body->relation_id));
    // One row per company and pattern. The first learning inserts it with times_used 1; learning
    // the same pattern again makes it 2 and replaces account, rate and relation together. A rate
    // left out the second time therefore clears the earlier one instead of keeping it.
    return c.execute(
        "INSERT INTO ocr_supplier_rules (company_id, supplier_pattern, account_id, vat_rate, relation_id, times_used, "
        "last_used_at) VALUES (?1, ?2, ?3, ?4, ?5, 1, datetime('now')) ON CONFLICT (company_id, supplier_pattern) DO "
        "UPDATE SET account_id = excluded.account_id, vat_rate = excluded.vat_rate, relation_id = excluded.relation_id, "
        "times_used = times_used + 1, last_used_at = datetime('now')",
        company, key, body->account_id, rate, body->relation_id);
  }));
  return Response::json(Json::object({{"status", "learned"}, {"supplier_pattern", key}}));
}

Result<Response> list_rules(const http::AppState& state, Request& request) {
  auto query = decode::decode_query<SupplierRulesQuery>(request.query);
  if (!query) return http::rejection_response(query.error());
  const std::string company = http::target_company(request);
  // No supplier, or one that normalizes to nothing, gives an empty key, and an empty key lists
  // every rule.
  const std::string key = query->supplier ? documents::normalize_supplier_pattern(*query->supplier) : std::string();
  Json items = Json::array();
  TRY(state.pool->with_connection([&](storage::Connection& c) -> Result<void> {
    auto statement = TRY(c.prepare(
        "SELECT supplier_pattern, account_id, vat_rate, relation_id, times_used, last_used_at FROM ocr_supplier_rules "
        "WHERE company_id = ?1 ORDER BY times_used DESC, last_used_at DESC LIMIT ?2"));
    statement.bind_all(company, kRulesListMax);
    while (TRY(statement.step())) {
      const std::string pattern = statement.text_at(0);
      // Either text may contain the other: the key "shell" finds the pattern "shell utrecht", and
      // the key "shell utrecht" also finds the shorter pattern "shell". The test runs here, row by
      // row, after SQL has ordered the rules.
      if (!key.empty() && pattern.find(key) == std::string::npos && key.find(pattern) == std::string::npos) continue;
      items.push(Json::object({
          {"supplier_pattern", pattern},
          {"account_id", statement.text_at(1)},
          {"vat_rate", statement.is_null_at(2) ? Json() : Json(statement.int64_at(2))},
          {"relation_id", statement.is_null_at(3) ? Json() : Json(statement.text_at(3))},
          {"times_used", statement.int64_at(4)},
          {"last_used_at", statement.text_at(5)},
      }));
    }
    return {};
  }));
  return Response::json(Json::object({{"items", std::move(items)}}));
}

// The pattern is compared exactly as sent, without the normalization learn() applies, so a caller
// must pass supplier_pattern as list_rules() or learn() returned it.
Result<Response> delete_rule(const http::AppState& state, Request& request) {
  auto query = decode::decode_query<SupplierPatternQuery>(request.query);
  if (!query) return http::rejection_response(query.error());
  const std::string company = http::target_company(request);
  const std::string pattern = query->supplier_pattern.value_or("");
  if (pattern.empty()) return core::fail(DomainError::validation("supplier_pattern required"));
  const std::int64_t deleted = TRY(state.pool->transaction([&](storage::Connection& c) {
    return c.execute("DELETE FROM ocr_supplier_rules WHERE company_id = ?1 AND supplier_pattern = ?2", company, pattern);
  }));
  // No row deleted means this company has no such rule; a pattern that exists only for another
  // company gives the same answer.
  if (deleted == 0) return core::fail(DomainError::not_found("OCR rule", pattern));
  return Response::json(Json::object({{"status", "deleted"}}));
}

// Dismissing keeps the row with its account, rate and count and only stamps dismissed_at.
// Dismissing again succeeds and moves the stamp to the later time.
Result<Response> dismiss_rule(const http::AppState& state, Request& request) {
  auto body = decode::decode_body<DismissRuleBody>(request.header("content-type"), request.body);
  if (!body) return http::rejection_response(body.error());
  const std::string company = TRY(http::admit(state, request, view_of(body->company_id)));
  // Trimming serves this test only; the update below compares the pattern untrimmed, so
  // surrounding spaces make it a different pattern.
  if (core::trim_unicode(body->supplier_pattern).empty()) {
    return core::fail(DomainError::validation("supplier_pattern required"));
  }
  // Taken once so that the row and the answer carry the same time. It is RFC 3339 text, while
  // last_used_at has SQLite's datetime() form, so the two columns do not compare correctly as
  // text.
  const std::string now = core::default_clock().now().to_rfc3339();
  const std::int64_t changed = TRY(state.pool->transaction([&](storage::Connection& c) {
    return c.execute("UPDATE ocr_supplier_rules SET dismissed_at = ?1 WHERE company_id = ?2 AND supplier_pattern = ?3",
                     now, company, body->supplier_pattern);
  }));
  if (changed == 0) return core::fail(DomainError::not_found("OCR rule", body->supplier_pattern));
  return Response::json(Json::object({{"status", "dismissed"}, {"dismissed_at", now}}));
}

}  // namespace

// Each handler is bound to the shared state. The body_only() routes are those whose handler reads
// the company from the body and calls http::admit() itself; the handlers for listing and deleting
// take it from http::target_company().
http::Router ocr_rules_router(std::shared_ptr<const http::AppState> state) {
  http::Router router;
  using namespace http::rights;
  // The OCR engine is the installation's.
  router.get("/status", signed_in().no_company(), bind(state, &get_status));
  router.post("/learn", key(kBookingCreate).body_only(), bind(state, &learn));
  router.get("/rules", signed_in(), bind(state, &list_rules));
  router.del("/rules", key(kBookingCreate), bind(state, &delete_rule));
  router.post("/rules/dismiss", key(kBookingCreate).body_only(), bind(state, &dismiss_rule));
  return router;
}

}  // namespace mailbox
