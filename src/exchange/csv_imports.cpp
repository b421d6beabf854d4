// The four master-data CSV imports: relations and VAT codes of a company, exchange rates and
// currencies of the whole installation. Every row is checked before it is written, and every
// value that later code reads as a number or a date is read as one here, so an import can never
// store a rate that breaks a report or a booking later.
#include <fmt/format.h>

#include <charconv>
#include <functional>
#include <tuple>
#include <variant>

#include "core/currency_code.hpp"
#include "core/date.hpp"
#include "core/decimal.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "decode/multipart.hpp"
#include "decode/query.hpp"
#include "exchange/handlers.hpp"
#include "exchange/text.hpp"
#include "http/admit.hpp"
#include "http/company.hpp"
#include "ledger/master_data_change.hpp"

namespace exchange {

namespace {

using core::DomainError;
using core::Json;
using core::Result;
using http::Request;
using http::Response;
using Rows = std::vector<std::vector<std::string>>;

std::string_view trimmed(std::string_view text) { return core::trim_unicode(text); }

// What one data row comes to.
struct Skip {};
struct RowError {
  std::string message;
};
using Write = std::function<Result<void>(storage::Pool& pool)>;
using RowOutcome = std::variant<Skip, RowError, Write>;

// The cells of one data row by column name; an absent column or a short row reads as "".
class RowView {
 public:
  RowView(const std::vector<std::optional<std::size_t>>& columns, const std::vector<std::string>& cells)
      : columns_(columns), cells_(cells) {}
  std::string_view raw(std::size_t column) const {
    const auto& index = columns_[column];
    if (!index || *index >= cells_.size()) return {};
    return cells_[*index];
  }
  std::string value(std::size_t column) const { return std::string(trimmed(raw(column))); }
  bool present(std::size_t column) const { return columns_[column].has_value(); }

 private:
  const std::vector<std::optional<std::size_t>>& columns_;
  const std::vector<std::string>& cells_;
};

struct ImportFormat {
  std::vector<std::string_view> columns;  // required ones first
  std::size_t required_count;
  std::function<RowOutcome(const RowView& row)> read_row;
};

Result<Rows> read_csv_upload(const Request& request) {
  auto reader = decode::MultipartReader::open(request.header("content-type"), request.body);
  if (!reader) return core::fail(DomainError::validation(fmt::format("multipart: {}", decode::kMultipartParseError)));
  while (true) {
    auto part = reader->next();
    if (!part) return core::fail(DomainError::validation(fmt::format("multipart: {}", part.error())));
    if (!*part) break;
    if ((*part)->name != "file") continue;
    return parse_csv(lossy_utf8((*part)->data));
  }
  return core::fail(DomainError::validation("error.no_csv_uploaded"));
}

Result<Response> run_import(const http::AppState& state, const Request& request, bool dry_run,
                            const ImportFormat& format) {
  const Rows rows = TRY(read_csv_upload(request));
  if (rows.size() < 2) return core::fail(DomainError::validation("error.csv_no_data_rows"));
  std::vector<std::optional<std::size_t>> columns;
  bool missing = false;
  for (std::size_t i = 0; i < format.columns.size(); ++i) {
    columns.push_back(find_csv_column(rows.front(), format.columns[i]));
    if (i < format.required_count && !columns.back()) missing = true;
  }
  if (missing) {
    std::vector<std::string_view> names(format.columns.begin(), format.columns.begin() + format.required_count);
    return core::fail(DomainError::validation(
        fmt::format("error.csv_missing_required_columns|cols={}", core::join(names, " "))));
  }

  std::int64_t imported = 0;
  std::int64_t skipped = 0;
  Json errors = Json::array();
  for (std::size_t r = 1; r < rows.size(); ++r) {
    const std::int64_t row_number = static_cast<std::int64_t>(r) + 1;
    RowOutcome outcome = format.read_row(RowView(columns, rows[r]));
    if (std::holds_alternative<Skip>(outcome)) {
      ++skipped;
    } else if (const auto* error = std::get_if<RowError>(&outcome)) {
      errors.push(Json::object({{"row", row_number}, {"message", error->message}}));
    } else if (dry_run) {
      ++imported;
    } else {
      auto written = std::get<Write>(outcome)(*state.pool);
      if (written) {
        ++imported;
      } else {
        // A key the file repeats or the company has is named by its value; other failures by their text.
        const auto& failure = written.error();
        errors.push(Json::object(
            {{"row", row_number},
             {"message", failure.is(core::ErrorKind::AlreadyExists) ? failure.display() : failure.text()}}));
      }
    }
  }
  return Response::json(
      Json::object({{"imported", imported}, {"skipped", skipped}, {"errors", std::move(errors)}, {"dry_run", dry_run}}));
}

std::optional<std::string> or_null(std::string value) {
  if (value.empty()) return std::nullopt;
  return value;
}

// ---- relations -----------------------------------------------------------------------------

ImportFormat relations_format(const std::string& company) {
  return {{"id", "naam", "contact", "telefoon", "email", "website", "kvk", "btw_land", "btw_nummer", "straat",
           "postcode", "plaats", "land"},
          2,
          [company](const RowView& row) -> RowOutcome {
            const std::string id = row.value(0);
            if (id.empty()) return Skip{};
            const std::string name = row.value(1);
            if (name.empty()) return RowError{fmt::format("relatie {}: naam is verplicht", id)};
            std::string country = row.value(7);
            std::string street_country = row.value(12);
            Json payload = Json::object({{"company_id", company},
                                         {"id", id},
                                         {"name", name},
                                         {"contact", or_null(row.value(2))},
                                         {"telephone", or_null(row.value(3))},
                                         {"email", or_null(row.value(4))},
                                         {"website", or_null(row.value(5))},
                                         {"commerce_nr", or_null(row.value(6))},
                                         {"tax_registration_country", country.empty() ? "NL" : country},
                                         {"tax_ident", or_null(row.value(8))},
                                         {"street_address_street", std::string(row.raw(9))},
                                         {"street_address_postal_code", std::string(row.raw(10))},
                                         {"street_address_city", std::string(row.raw(11))},
                                         {"street_address_country", street_country.empty() ? "NL" : street_country}});
            return Write([company, id, payload = std::move(payload)](storage::Pool& pool) -> Result<void> {
              const bool exists = TRY(pool.with_connection([&](storage::Connection& c) -> Result<bool> {
                return TRY(c.query_int("SELECT 1 FROM relations WHERE company_id = ?1 AND id = ?2", company, id))
                    .has_value();
              }));
              auto apply = [&](storage::Connection& c) -> Result<void> {
                auto text = [&](std::string_view key) -> std::optional<std::string> {
                  const std::string* value = payload[key].as_string();
                  if (value == nullptr) return std::nullopt;
                  return *value;
                };
                auto changed = c.execute(
                    "INSERT INTO relations (company_id, id, name, contact, telephone, email, website, commerce_nr, "
                    "tax_registration_country, tax_ident, street_address_street, street_address_postal_code, "
                    "street_address_city, street_address_country) "
                    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14) "
                    "ON CONFLICT(company_id, id) DO UPDATE SET name = excluded.name, contact = excluded.contact, "
                    "telephone = excluded.telephone, email = excluded.email, website = excluded.website, "
                    "commerce_nr = excluded.commerce_nr, tax_registration_country = excluded.tax_registration_country, "
                    "tax_ident = excluded.tax_ident, street_address_street = excluded.street_address_street, "
                    "street_address_postal_code = excluded.street_address_postal_code, "
                    "street_address_city = excluded.street_address_city, "
                    "street_address_country = excluded.street_address_country",
                    company, id, *text("name"), text("contact"), text("telephone"), text("email"), text("website"),
                    text("commerce_nr"), *text("tax_registration_country"), text("tax_ident"),
                    *text("street_address_street"), *text("street_address_postal_code"),
                    *text("street_address_city"), *text("street_address_country"));
                if (!changed) return core::fail(changed.error());
                return {};
              };
              auto outcome = TRY(ledger::make_master_data_change(
                  pool, {company, "relation", exists ? "update" : "create",
                         exists ? std::optional<std::string>(id) : std::nullopt,
                         [&](storage::Connection&) -> Result<std::string> { return payload.dump(); }, apply}));
              if (outcome.is_held()) {
                return core::fail(DomainError::validation(
                    fmt::format("relatie {}: wacht op goedkeuring ({})", id, outcome.pending_change_id())));
              }
              return {};
            });
          }};
}

// ---- VAT codes -----------------------------------------------------------------------------

ImportFormat vat_codes_format(const std::string& company) {
  return {{"code", "omschrijving", "percentage", "rekening_te_betalen", "rekening_te_vorderen"},
          3,
          [company](const RowView& row) -> RowOutcome {
            const std::string code = row.value(0);
            if (code.empty()) return Skip{};
            const std::string description = row.value(1);
            if (description.empty()) return RowError{fmt::format("BTW-code {}: omschrijving leeg", code)};
            const std::string percentage = row.value(2);
            if (percentage.empty()) return RowError{fmt::format("BTW-code {}: percentage leeg", code)};
            if (!core::Decimal::parse_plain(percentage)) {
              return RowError{fmt::format("BTW-code {}: percentage '{}' is geen geldig getal", code, percentage)};
            }
            return Write([company, code, description, percentage, pay = or_null(row.value(3)),
                          claim = or_null(row.value(4))](storage::Pool& pool) -> Result<void> {
              return pool.transaction([&](storage::Connection& c) -> Result<void> {
                TRY(c.execute("INSERT INTO vat_codes (company_id, id, description, rate, to_pay_account_id, "
                              "to_claim_account_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6) "
                              "ON CONFLICT(company_id, id) DO UPDATE SET description = excluded.description, "
                              "rate = excluded.rate, to_pay_account_id = excluded.to_pay_account_id, "
                              "to_claim_account_id = excluded.to_claim_account_id",
                              company, code, description, percentage, pay, claim));
                return {};
              });
            });
          }};
}

// ---- exchange rates and currencies (the whole installation) --------------------------------

ImportFormat exchange_rates_format() {
  return {{"datum", "van", "naar", "koers"}, 4, [](const RowView& row) -> RowOutcome {
            const std::string date = row.value(0);
            const std::string named_from = row.value(1);
            const std::string named_to = row.value(2);
            const std::string rate = row.value(3);
            if (date.empty() && named_from.empty()) return Skip{};
            if (date.empty() || named_from.empty() || named_to.empty() || rate.empty()) {
              return RowError{"datum/van/naar/koers leeg"};
            }
            if (!core::Date::parse(date)) {
              return RowError{fmt::format("wisselkoers {}: datum '{}' is geen geldige datum", named_from, date)};
            }
            // Both codes as the bookings look them up: three letters, in upper case.
            const auto from_code = core::currency_code(named_from);
            const auto to_code = core::currency_code(named_to);
            if (!from_code || !to_code) {
              return RowError{fmt::format("wisselkoers {}: valuta '{}' is geen valutacode van drie letters", named_from,
                                          from_code ? named_to : named_from)};
            }
            const std::string& from = *from_code;
            const std::string& to = *to_code;
            auto parsed = core::Decimal::parse_plain(rate);
            if (!parsed || !core::is_usable_rate(*parsed)) {
              return RowError{fmt::format("wisselkoers {}: koers '{}' is geen geldig positief getal", from, rate)};
            }
            return Write([=](storage::Pool& pool) -> Result<void> {
              return pool.transaction([&](storage::Connection& c) -> Result<void> {
                TRY(c.execute("INSERT INTO exchange_rates (date, from_currency, to_currency, rate) "
                              "VALUES (?1, ?2, ?3, ?4) ON CONFLICT(from_currency, to_currency, date) "
                              "DO UPDATE SET rate = excluded.rate",
                              date, from, to, rate));
                return {};
              });
            });
          }};
}

// A signed 64-bit decimal integer: an optional leading "+" or "-", then digits only.
std::optional<std::int64_t> read_int64(std::string_view text) {
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-')) return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

ImportFormat currencies_format() {
  return {{"code", "naam", "symbool", "decimalen", "actief"}, 2, [](const RowView& row) -> RowOutcome {
            const std::string named = row.value(0);
            if (named.empty()) return Skip{};
            const auto currency = core::currency_code(named);
            if (!currency) return RowError{fmt::format("valuta {}: geen valutacode van drie letters", named)};
            const std::string& code = *currency;
            const std::string name = row.value(1);
            if (name.empty()) return RowError{fmt::format("valuta {}: naam leeg", code)};
            // The number of decimals is stored as written; a cell that is no whole number means 2.
            const std::int64_t decimals = read_int64(row.value(3)).value_or(2);
            const std::string active_text = core::to_lower_unicode(row.value(4));
            const std::int64_t active = active_text.empty() || active_text == "1" || active_text == "ja" ||
                                                active_text == "yes" || active_text == "true"
                                            ? 1
                                            : 0;
            return Write([=, symbol = std::string(row.raw(2))](storage::Pool& pool) -> Result<void> {
              return pool.transaction([&](storage::Connection& c) -> Result<void> {
                TRY(c.execute("INSERT OR REPLACE INTO currencies (code, name, symbol, decimals, active) "
                              "VALUES (?1, ?2, ?3, ?4, ?5)",
                              code, name, symbol, decimals, active));
                return {};
              });
            });
          }};
}

enum class Target { Relations, VatCodes, ExchangeRates, Currencies };

Result<Response> post_import(const http::AppState& state, Request& request, Target target) {
  auto query = decode::decode_query<DryRunQuery>(request.query);
  if (!query) return http::rejection_response(query.error());
  if (auto refused = refuse_non_multipart(request)) return *refused;
  switch (target) {
    case Target::Relations: {
      const std::string company = http::target_company(request);
      return run_import(state, request, query->dry_run, relations_format(company));
    }
    case Target::VatCodes: {
      const std::string company = http::target_company(request);
      return run_import(state, request, query->dry_run, vat_codes_format(company));
    }
    case Target::ExchangeRates: return run_import(state, request, query->dry_run, exchange_rates_format());
    case Target::Currencies: return run_import(state, request, query->dry_run, currencies_format());
  }
  return core::fail(DomainError::internal("unknown import"));
}

}  // namespace

std::optional<Response> refuse_non_multipart(const Request& request) {
  const auto content_type = request.header("content-type");
  if (content_type && decode::multipart_boundary(*content_type)) return std::nullopt;
  return Response::text(400, std::string(decode::kMultipartBoundaryRefusal));
}

void add_csv_import_routes(http::Router& router, const std::shared_ptr<const http::AppState>& state) {
  using namespace http::rights;
  // Rates and currencies are shared by every company: only who manages the books of the
  // installation (ledger.manage in company "default") may change them.
  const std::tuple<std::string_view, Target, http::Rights> routes[] = {
      {"/csv/relations", Target::Relations, key("relations.manage")},
      {"/csv/vat-codes", Target::VatCodes, key("ledger.manage")},
      {"/csv/exchange-rates", Target::ExchangeRates, global("ledger.manage").no_company()},
      {"/csv/currencies", Target::Currencies, global("ledger.manage").no_company()}};
  for (const auto& [path, target, rights] : routes) {
    router.post(path, rights, [state, target](Request& request) { return post_import(*state, request, target); });
  }
}

}  // namespace exchange
