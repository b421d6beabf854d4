// The six master-data CSV downloads: one statement each, Dutch headers, values as stored.
#include <fmt/format.h>

#include <charconv>
#include <functional>
#include <tuple>

#include "core/json.hpp"
#include "decode/query.hpp"
#include "decode/query_records.hpp"
#include "exchange/handlers.hpp"
#include "exchange/text.hpp"
#include "http/admit.hpp"
#include "http/company.hpp"

namespace exchange {

namespace {

using core::Result;
using http::Request;
using http::Response;

enum class Form { Text, Integer, YesNo, ElementCount };

struct Column {
  Form form = Form::Text;
  std::int64_t fallback = 0;  // Integer: the value when NULL or unreadable
};

struct CsvExport {
  std::string_view file_name;
  std::string_view header;
  std::string_view sql;
  bool per_company;
  std::string_view error_prefix;
  std::vector<Column> columns;
};

std::string cell_of(const storage::Statement& row, int index, const Column& column) {
  switch (column.form) {
    case Form::Text:
      return row.text_at(index);
    case Form::Integer: {
      if (row.is_null_at(index)) return std::to_string(column.fallback);
      const std::string text = row.text_at(index);
      std::int64_t value = 0;
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
      if (ec != std::errc{} || end != text.data() + text.size()) return std::to_string(column.fallback);
      return std::to_string(value);
    }
    case Form::YesNo:
      return !row.is_null_at(index) && row.int64_at(index) != 0 ? "ja" : "nee";
    case Form::ElementCount: {
      if (row.is_null_at(index)) return "0";
      auto parsed = core::Json::parse(row.text_at(index), 16 * 1024 * 1024);
      if (!parsed || !parsed->is_array()) return "0";
      return std::to_string(parsed->size());
    }
  }
  return {};
}

Result<Response> export_csv(const http::AppState& state, Request& request, const CsvExport& table) {
  auto query = decode::decode_query<decode::CompanyQuery>(request.query);
  if (!query) return http::rejection_response(query.error());
  const std::string company = http::target_company(request);

  std::string body(table.header);
  body += '\n';
  auto written = state.pool->with_connection([&](storage::Connection& c) -> Result<void> {
    auto statement = c.prepare(table.sql);
    if (!statement) return core::fail(core::DomainError::storage(fmt::format("{}{}", table.error_prefix, statement.error().text())));
    if (table.per_company) statement->bind_all(company);
    std::vector<std::string> cells(table.columns.size());
    while (true) {
      auto more = statement->step();
      if (!more) return core::fail(core::DomainError::storage(fmt::format("{}{}", table.error_prefix, more.error().text())));
      if (!*more) break;
      for (std::size_t i = 0; i < table.columns.size(); ++i) {
        cells[i] = cell_of(*statement, static_cast<int>(i), table.columns[i]);
      }
      body += csv_line(cells);
    }
    return {};
  });
  TRY(written);
  return csv_response(table.file_name, std::move(body));
}

const Column kText{};

const CsvExport kCurrencies{"valuta.csv",
                            "code;naam;symbool;decimalen;actief",
                            "SELECT code, name, symbol, decimals, active FROM currencies ORDER BY code",
                            false,
                            "currencies: ",
                            {kText, kText, kText, {Form::Integer, 2}, {Form::YesNo}}};
const CsvExport kExchangeRates{
    "wisselkoersen.csv",
    "datum;van;naar;koers",
    "SELECT date, from_currency, to_currency, rate FROM exchange_rates ORDER BY date DESC, from_currency",
    false,
    "exchange_rates: ",
    {kText, kText, kText, kText}};
const CsvExport kVatCodes{"btw-codes.csv",
                          "code;omschrijving;percentage;rekening_te_betalen;rekening_te_vorderen",
                          "SELECT id, description, rate, to_pay_account_id, to_claim_account_id FROM vat_codes "
                          "WHERE company_id = ?1 ORDER BY id",
                          true,
                          "vat_codes: ",
                          {kText, kText, kText, kText, kText}};
const CsvExport kRelations{
    "relaties.csv",
    "id;naam;contact;telefoon;email;website;kvk;btw_land;btw_nummer;straat;postcode;plaats;land",
    "SELECT id, name, contact, telephone, email, website, commerce_nr, tax_registration_country, tax_ident, "
    "street_address_street, street_address_postal_code, street_address_city, street_address_country "
    "FROM relations WHERE company_id = ?1 ORDER BY id",
    true,
    "relations: ",
    std::vector<Column>(13, kText)};
const CsvExport kPeriods{"periodes.csv",
                         "boekjaar;periode;omschrijving;begindatum;einddatum;status",
                         "SELECT fiscal_year, period_number, description, start_date, end_date, status "
                         "FROM fiscal_periods WHERE company_id = ?1 ORDER BY fiscal_year DESC, period_number",
                         true,
                         "periods: ",
                         {{Form::Integer, 0}, {Form::Integer, 0}, kText, kText, kText, kText}};
const CsvExport kTemplates{
    "sjablonen.csv",
    "id;naam;omschrijving;dagboek;aantal_regels;terugkerend;interval;laatste_gebruik",
    "SELECT id, name, description, journal_id, lines, is_recurring, recurrence_interval, last_used "
    "FROM booking_templates WHERE company_id = ?1 ORDER BY name",
    true,
    "templates: ",
    {kText, kText, kText, kText, {Form::ElementCount}, {Form::YesNo}, kText, kText}};

}  // namespace

void add_csv_export_routes(http::Router& router, const std::shared_ptr<const http::AppState>& state) {
  using namespace http::rights;
  // Rates and currencies are the installation's, read by every company.
  const std::tuple<std::string_view, const CsvExport*, http::Rights> routes[] = {
      {"/csv/relations", &kRelations, signed_in()},
      {"/csv/vat-codes", &kVatCodes, signed_in()},
      {"/csv/templates", &kTemplates, signed_in()},
      {"/csv/exchange-rates", &kExchangeRates, signed_in().no_company()},
      {"/csv/currencies", &kCurrencies, signed_in().no_company()},
      {"/csv/periods", &kPeriods, signed_in()},
  };
  for (const auto& [path, table, rights] : routes) {
    router.get(std::string(path), rights,
               [state, table](Request& request) { return export_csv(*state, request, *table); });
  }
}

}  // namespace exchange
