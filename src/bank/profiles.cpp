// CSV bank profiles: installation-wide layouts of bank exports. Listing is open to every user
// who may use the API; saving and deleting change every company's imports, so they also need
// the installation's settings right.
#include "bank/handlers.hpp"
#include "bank/requests.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "decode/body.hpp"
#include "decode/query.hpp"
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

// The date conversions the CSV reader knows (core::Date::parse_with_format).
bool known_date_format(std::string_view format) {
  bool has_field = false;
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%') continue;
    if (i + 1 >= format.size()) return false;
    const char conversion = format[++i];
    if (std::string_view("YmdeybhBjFHMS%").find(conversion) == std::string_view::npos) return false;
    if (conversion != '%') has_field = true;
  }
  return has_field;
}

Result<void> validate_profile(const SaveProfileBody& p) {
  if (core::is_blank(p.id) || p.id.size() > 64) return core::fail(DomainError::validation("error.bank.profile_invalid_id"));
  if (core::is_blank(p.name)) return core::fail(DomainError::validation("error.bank.profile_invalid_name"));
  if (p.delimiter.size() != 1) return core::fail(DomainError::validation("error.bank.profile_invalid_delimiter"));
  const bool columns_valid =
      p.date_column >= 0 && p.amount_column >= 0 && p.description_column >= 0 &&
      p.counterparty_name_column.value_or(0) >= 0 && p.counterparty_iban_column.value_or(0) >= 0 &&
      p.reference_column.value_or(0) >= 0 && p.credit_debit_column.value_or(0) >= 0 &&
      p.account_column.value_or(0) >= 0 && p.balance_column.value_or(0) >= 0;
  if (!columns_valid) return core::fail(DomainError::validation("error.bank.profile_invalid_column"));
  if (p.skip_lines < 0) return core::fail(DomainError::validation("error.bank.profile_invalid_skip_lines"));
  if (!known_date_format(p.date_format)) return core::fail(DomainError::validation("error.bank.profile_invalid_date_format"));
  return {};
}

// Profiles belong to the installation: changing one takes admin.settings in company "default" on
// top of the route's bank.import.
Result<void> require_profile_rights(const AppState& state, Request& request) {
  return http::require_global(state, request, "admin.settings");
}

Json optional_int(const storage::Statement& row, std::string_view name) {
  auto value = row.optional_int64(name);
  return value ? Json(*value) : Json();
}

}  // namespace

Result<Response> get_profiles(const AppState& state, Request&) {
  Json items = TRY(state.pool->with_connection([&](storage::Connection& c) -> Result<Json> {
    auto rows = TRY(c.prepare("SELECT * FROM bank_profiles ORDER BY is_builtin DESC, name"));
    Json list = Json::array();
    while (TRY(rows.step())) {
      auto description = rows.optional_text("description");
      list.push(Json::object({{"id", rows.optional_text("id").value_or("")},
                              {"name", rows.optional_text("name").value_or("")},
                              {"description", description ? Json(*description) : Json()},
                              {"delimiter", rows.optional_text("delimiter").value_or("")},
                              {"has_header", rows.optional_int64("has_header").value_or(0) != 0},
                              {"date_column", rows.optional_int64("date_column").value_or(0)},
                              {"date_format", rows.optional_text("date_format").value_or("")},
                              {"amount_column", rows.optional_int64("amount_column").value_or(0)},
                              {"description_column", rows.optional_int64("description_column").value_or(0)},
                              {"counterparty_name_column", optional_int(rows, "counterparty_name_column")},
                              {"counterparty_iban_column", optional_int(rows, "counterparty_iban_column")},
                              {"reference_column", optional_int(rows, "reference_column")},
                              {"amount_is_signed", rows.optional_int64("amount_is_signed").value_or(0) != 0},
                              {"credit_debit_column", optional_int(rows, "credit_debit_column")},
                              {"skip_lines", rows.optional_int64("skip_lines").value_or(0)},
                              {"account_column", optional_int(rows, "account_column")},
                              {"balance_column", optional_int(rows, "balance_column")},
                              {"balance_after_entry", rows.optional_int64("balance_after_entry").value_or(1) != 0},
                              {"is_builtin", rows.optional_int64("is_builtin").value_or(0) != 0}}));
    }
    return list;
  }));
  return Response::json(Json::object({{"items", std::move(items)}}));
}

Result<Response> post_profile(const AppState& state, Request& request) {
  auto body = decode::decode_body<SaveProfileBody>(request.header("content-type"), request.body);
  if (!body) return http::rejection_response(body.error());
  TRY(require_profile_rights(state, request));
  const SaveProfileBody& p = *body;
  TRY(validate_profile(p));
  TRY(state.pool->write([&](storage::Connection& c) -> Result<void> {
    TRY(c.execute(
        "INSERT OR REPLACE INTO bank_profiles (id, name, description, delimiter, has_header, date_column, "
        "date_format, amount_column, description_column, counterparty_name_column, counterparty_iban_column, "
        "reference_column, amount_is_signed, credit_debit_column, skip_lines, account_column, balance_column, "
        "balance_after_entry, is_builtin) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, 0)",
        p.id, p.name, p.description, p.delimiter, p.has_header ? 1 : 0, p.date_column, p.date_format,
        p.amount_column, p.description_column, p.counterparty_name_column, p.counterparty_iban_column,
        p.reference_column, p.amount_is_signed ? 1 : 0, p.credit_debit_column, p.skip_lines, p.account_column,
        p.balance_column, p.balance_after_entry ? 1 : 0));
    return {};
  }));
  return Response::json(Json::object({{"status", "saved"}, {"id", p.id}}));
}

Result<Response> delete_profile(const AppState& state, Request& request) {
  auto query = decode::decode_query<ProfileDeleteQuery>(request.query);
  if (!query) return http::rejection_response(query.error());
  TRY(require_profile_rights(state, request));
  const std::string id = query->id.value_or("");
  // The check and the delete in one transaction: a built-in row can never slip through.
  TRY(state.pool->transaction([&](storage::Connection& c) -> Result<void> {
    auto builtin = TRY(c.query_int("SELECT is_builtin FROM bank_profiles WHERE id = ?1", id));
    if (builtin && *builtin != 0) return core::fail(DomainError::validation("error.bank.builtin_readonly"));
    return storage::require_changed(TRY(c.execute("DELETE FROM bank_profiles WHERE id = ?1", id)), "BankProfile", id);
  }));
  return Response::json(Json::object({{"status", "deleted"}}));
}

}  // namespace bank
