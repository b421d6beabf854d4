// POST /api/v1/journals/parse-saldibalans: a bridge-statement workbook in, what was read and a
// proposal of correction entries out. Nothing is booked or stored.
#include <fmt/format.h>

#include "core/json.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "decode/body.hpp"
#include "decode/multipart.hpp"
#include "http/admit.hpp"
#include "http/company.hpp"
#include "journal/brugstaat.hpp"
#include "journal/entry_handlers.hpp"

namespace journal {

namespace {

using core::Json;
using core::Result;

Json parse_error(std::string message) {
  return Json::object({{"status", "parse_error"}, {"error", std::move(message)}});
}

Json config_json(const ProposalConfig& config) {
  const std::int32_t year = config.fiscal_year;
  return Json::object({{"fiscal_year", year},
                       {"tegen_rek_correctie", config.tegen_rek_correctie.value_or("99997")},
                       {"tegen_rek_vjp", config.tegen_rek_vjp.value_or("99998")},
                       {"date_correctie", config.date_correctie.value_or(fmt::format("{}-01-01", year))},
                       {"date_vjp", config.date_vjp.value_or(fmt::format("{}-12-31", year))},
                       {"include_correctie", config.include_correctie},
                       {"include_vjp", config.include_vjp}});
}

}  // namespace

Result<http::Response> post_journal_parse_saldibalans(const http::AppState& state, http::Request& request) {
  // The frame has asked the key in the query's company. Reading a workbook is costly whatever
  // company the front end works in, so it is also kept to callers who may address company
  // "default", before any of the upload is read.
  TRY(http::require_company(state, request, "default"));
  auto reader = decode::MultipartReader::open(request.header("content-type"), request.body);
  if (!reader) return http::rejection_response(reader.error());
  std::optional<std::string_view> file;
  std::optional<std::string_view> config_text;
  for (;;) {
    auto part = reader->next();
    if (!part) return core::fail(core::DomainError::validation("multipart: " + part.error()));
    if (!*part) break;
    if ((*part)->name == "file") file = (*part)->data;
    if ((*part)->name == "config") config_text = (*part)->data;
  }
  if (!file) return core::fail(core::DomainError::validation("error.no_file_uploaded"));
  // The configuration is JSON text; bytes that are no text at all are a broken request.
  if (config_text && !core::is_valid_utf8(*config_text)) {
    return core::fail(core::DomainError::validation("read config: stream did not contain valid UTF-8"));
  }

  auto sheet = read_xlsx_rows(*file);
  if (!sheet) return http::Response::json(parse_error(std::move(sheet).error()));

  ProposalConfig config;
  if (config_text) {
    decode::JsonReader json(*config_text);
    if (!decode::JsonValue<ProposalConfig>::read(json, config)) {
      return http::Response::json(parse_error("invalid config json: " + json.error().description()));
    }
  } else {
    config.fiscal_year = sheet->detected_fiscal_year.value_or(
        std::stoi(core::format_local(core::default_clock().now(), "%Y")) - 1);
  }
  const Proposal proposal = build_brugstaat_proposal(*sheet, config);

  Json::Array rows;
  rows.reserve(sheet->rows.size());
  for (const auto& row : sheet->rows) rows.push_back(to_json(row));
  return http::Response::json(Json::object({{"status", "ok"},
                                            {"fiscal_year", sheet->detected_fiscal_year},
                                            {"columns", to_json(sheet->columns)},
                                            {"rows", Json(std::move(rows))},
                                            {"proposal", to_json(proposal)},
                                            {"warnings", Json::array()},
                                            {"config", config_json(config)}}));
}

}  // namespace journal
