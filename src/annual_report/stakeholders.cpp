// The parties that own or govern a company (owner, partners, shareholders, board members) with
// their share, capital and current accounts and interest rate. Percentages are kept as the
// decimal text that was sent.
#include <fmt/format.h>

#include <array>

#include "annual_report/frame.hpp"
#include "annual_report/handlers.hpp"
#include "annual_report/requests.hpp"
#include "core/json.hpp"
#include "core/uuid.hpp"
#include "decode/body.hpp"
#include "decode/query.hpp"
#include "decode/query_records.hpp"
#include "http/company.hpp"
#include "storage/db.hpp"
#include "storage/named_records.hpp"
#include "http/admit.hpp"

namespace annual_report {

using core::DomainError;
using core::Json;
using core::Result;
using http::Request;
using http::Response;

namespace {

// The order here is the order in which a refusal lists the roles.
constexpr std::array<std::string_view, 7> kStakeholderRoles = {
    "owner", "partner", "limited_partner", "managing_partner", "shareholder", "board_member", "member"};

// Compares exactly, so "Partner" or a role with a trailing space is refused.
Result<void> validate_stakeholder_role(std::string_view role) {
  for (auto known : kStakeholderRoles) {
    if (role == known) return {};
  }
  std::string list;
  for (auto known : kStakeholderRoles) {
    if (!list.empty()) list += ", ";
    list += known;
  }
  return core::fail(
      DomainError::validation(fmt::format("Invalid stakeholder role '{}' (must be one of: {})", role, list)));
}

// Shared by create and update, so a blank name gets the same message key from both.
DomainError name_required() { return DomainError::validation("error.annual_report.name_required"); }

}  // namespace

HandlerResult get_stakeholders(const http::AppState& state, Request& request) {
  auto query = decode::decode_query<decode::CompanyQuery>(request.query);
  if (!query) return http::rejection_response(query.error());
  const std::string company = http::target_company(request);

  auto list = TRY(state.pool->with_connection([&](storage::Connection& c) -> Result<Json> {
    // Partners with equal sort_order follow by name, so a company that leaves every sort_order at
    // 0 gets a list ordered by name.
    auto rows = TRY(c.prepare(
        "SELECT id, company_id, name, role, share_pct, capital_account_id, current_account_id, interest_rate_pct, "
        "sort_order FROM stakeholders WHERE company_id = ?1 ORDER BY sort_order, name"));
    rows.bind(1, company);
    Json items = Json::array();
    while (TRY(rows.step())) {
      // Percentages go out as the stored text and not as JSON numbers, so "33.330" keeps its
      // digits. The two accounts and the interest rate are read as optional columns, unlike the
      // share.
      items.push(Json::object({{"id", TRY(rows.text("id"))},
                               {"company_id", TRY(rows.text("company_id"))},
                               {"name", TRY(rows.text("name"))},
                               {"role", TRY(rows.text("role"))},
                               {"share_pct", TRY(rows.text("share_pct"))},
                               {"capital_account_id", rows.optional_text("capital_account_id")},
                               {"current_account_id", rows.optional_text("current_account_id")},
                               {"interest_rate_pct", rows.optional_text("interest_rate_pct")},
                               {"sort_order", TRY(rows.int64("sort_order"))}}));
    }
    return items;
  }));
  return Response::json(list);
}

namespace {

// The capital and current accounts a body names are the company's own.
template <class Body>
Result<void> require_partner_accounts(storage::Connection& c, const std::string& company, const Body& body) {
  // The capital account is checked first, so if both accounts are refused the caller hears about
  // that one. The check runs on the connection passed in, which lets callers do it within the
  // write it protects.
  TRY(storage::require_named(c, storage::Named::LedgerAccount, company, body.capital_account_id));
  return storage::require_named(c, storage::Named::LedgerAccount, company, body.current_account_id);
}

}  // namespace

// Everything that can be judged from the body alone is checked before the write starts; only the
// account check needs the database. The id is generated here and not by the database, so it can be
// returned without reading the row back.
HandlerResult post_stakeholder(const http::AppState& state, Request& request) {
  auto body = decode::decode_body<CreateStakeholderBody>(request.header("content-type"), request.body);
  if (!body) return http::rejection_response(body.error());
  const std::string company = TRY(http::admit(state, request, body->company_id));
  if (is_blank_text(body->name)) return core::fail(name_required());
  // An absent role becomes "partner", an absent share "100.00" and an absent interest rate "0".
  // The defaults pass through the same checks as sent values, so changing one to an invalid text
  // would refuse every request that omits the field.
  const std::string role = body->role.value_or("partner");
  TRY(validate_stakeholder_role(role));
  const std::string share = body->share_pct.value_or("100.00");
  // The parsed number is dropped: the call serves only to refuse text that is not a decimal, and
  // the text itself is what gets stored.
  TRY(parse_decimal_field(share, "share_pct"));
  const std::string interest = body->interest_rate_pct.value_or("0");
  TRY(parse_decimal_field(interest, "interest_rate_pct"));
  const std::string id = TRY(core::new_uuid_v4());

  TRY(state.pool->write([&](storage::Connection& c) -> Result<std::int64_t> {
    // Done inside the write, next to the insert, so that the accounts are checked against the same
    // state of the database that the new row joins.
    TRY(require_partner_accounts(c, company, *body));
    return c.execute("INSERT INTO stakeholders (id, company_id, name, role, share_pct, capital_account_id, "
                     "current_account_id, interest_rate_pct, sort_order) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9)",
                     id, company, body->name, role, share, body->capital_account_id, body->current_account_id,
                     interest, body->sort_order.value_or(0));
  }));
  return Response::json(Json::object({{"status", "created"}, {"id", id}}));
}

// Merges the sent fields over the stored row and writes all seven columns back. A body with only
// share_pct "40.00" therefore changes the share and rewrites the other six columns with what was
// just read.
HandlerResult put_stakeholder_update(const http::AppState& state, Request& request) {
  auto body = decode::decode_body<UpdateStakeholderBody>(request.header("content-type"), request.body);
  if (!body) return http::rejection_response(body.error());
  const std::string company = TRY(http::admit(state, request, body->company_id));

  // One transaction for the read and the write: two overlapping updates never mix their fields.
  TRY(state.pool->transaction([&](storage::Connection& c) -> Result<void> {
    auto stored = TRY(c.prepare(
        "SELECT name, role, share_pct, capital_account_id, current_account_id, interest_rate_pct, sort_order "
        "FROM stakeholders WHERE id = ?1 AND company_id = ?2"));
    stored.bind_all(body->id, company);
    // Another company's stakeholder is not found either, since the query also matches on the
    // company.
    if (!TRY(stored.step())) return core::fail(DomainError::not_found("Stakeholder", body->id));

    const std::string name = body->name ? *body->name : TRY(stored.text("name"));
    const std::string role = body->role ? *body->role : TRY(stored.text("role"));
    const std::string share = body->share_pct ? *body->share_pct : TRY(stored.text("share_pct"));
    // The accounts and the interest rate stay optional after the merge, so a column that was empty
    // and is not sent remains empty.
    const auto capital = body->capital_account_id ? body->capital_account_id : stored.optional_text("capital_account_id");
    const auto current = body->current_account_id ? body->current_account_id : stored.optional_text("current_account_id");
    const auto interest = body->interest_rate_pct ? body->interest_rate_pct : stored.optional_text("interest_rate_pct");
    const std::int64_t sort_order = body->sort_order ? *body->sort_order : TRY(stored.int64("sort_order"));

    // Runs on the merged name, so a blank name is refused whether it was sent or already stored.
    if (is_blank_text(name)) return core::fail(name_required());
    // Receives the body and not the merged values, so accounts that are merely kept are not
    // checked again.
    TRY(require_partner_accounts(c, company, *body));
    // Role, share and interest are validated only when sent. An older row whose stored role is not
    // in the list can therefore still be renamed without correcting the role first.
    if (body->role) TRY(validate_stakeholder_role(role));
    if (body->share_pct) TRY(parse_decimal_field(share, "share_pct"));
    if (body->interest_rate_pct) TRY(parse_decimal_field(*body->interest_rate_pct, "interest_rate_pct"));

    // The company is repeated in the condition although the row was just read with it, so this
    // statement stays bound to one company on its own.
    TRY(c.execute("UPDATE stakeholders SET name = ?1, role = ?2, share_pct = ?3, capital_account_id = ?4, "
                  "current_account_id = ?5, interest_rate_pct = ?6, sort_order = ?7 WHERE id = ?8 AND company_id = ?9",
                  name, role, share, capital, current, interest, sort_order, body->id, company));
    return {};
  }));
  return Response::json(Json::object({{"status", "updated"}, {"id", body->id}}));
}

// Takes the stakeholder id as text, unlike the section delete with its integer id, because
// post_stakeholder creates UUIDs.
HandlerResult delete_stakeholder(const http::AppState& state, Request& request) {
  auto query = decode::decode_query<decode::RequiredTextIdQuery>(request.query);
  if (!query) return http::rejection_response(query.error());
  const std::string company = http::target_company(request);

  // The stakeholder's profit shares of every year go with it (the foreign key cascades).
  const std::int64_t deleted = TRY(state.pool->write([&](storage::Connection& c) {
    return c.execute("DELETE FROM stakeholders WHERE id = ?1 AND company_id = ?2", query->id, company);
  }));
  // No deleted row means the id is unknown or belongs to another company, and both give the same
  // answer. Repeating a successful delete thus ends in not found.
  if (deleted == 0) return core::fail(DomainError::not_found("Stakeholder", query->id));
  return Response::json(Json::object({{"status", "deleted"}}));
}

}  // namespace annual_report
