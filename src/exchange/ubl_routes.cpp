// GET /api/v1/ubl and /api/v1/ubl/preview (a sales booking as UBL invoice) and
// POST /api/v1/peppol/upload (an incoming UBL invoice read into a draft purchase booking).
#include <fmt/format.h>

#include "core/json.hpp"
#include "decode/multipart.hpp"
#include "decode/query.hpp"
#include "decode/query_records.hpp"
#include "exchange/handlers.hpp"
#include "exchange/text.hpp"
#include "exchange/ubl.hpp"
#include "http/admit.hpp"
#include "http/company.hpp"
#include "http/rate_limiter.hpp"
#include "storage/settings.hpp"

namespace exchange {

namespace {

using core::DomainError;
using core::Json;
using core::Result;
using http::Request;
using http::Response;

// Reports failure in two ways: a query that cannot be decoded puts a finished response in
// `refusal` and returns an empty document as a success, while errors of build_ubl_invoice come
// back in the Result. A caller therefore has to look at `refusal` before it uses the document.
Result<UblDocument> ubl_of_request(const http::AppState& state, Request& request, std::optional<Response>& refusal) {
  auto query = decode::decode_query<decode::RequiredIdQuery>(request.query);
  if (!query) {
    refusal = http::rejection_response(query.error());
    return UblDocument{};
  }
  const std::string company = http::target_company(request);
  return build_ubl_invoice(*state.pool, company, query->id);
}

}  // namespace

Result<Response> get_ubl_invoice(const http::AppState& state, Request& request) {
  std::optional<Response> refusal;
  UblDocument document = TRY(ubl_of_request(state, request, refusal));
  // Comes before any use of the document: with a refusal set, its name and XML are empty strings.
  if (refusal) return *refusal;
  Response response = Response::bytes(std::move(document.xml), "application/xml; charset=utf-8");
  response.headers.set("Content-Disposition", attachment_disposition(document.file_name));
  return response;
}

Result<Response> get_ubl_preview(const http::AppState& state, Request& request) {
  std::optional<Response> refusal;
  UblDocument document = TRY(ubl_of_request(state, request, refusal));
  if (refusal) return *refusal;
  // Taken before the XML is moved into the JSON below, after which its length would no longer be
  // there to read. It counts UTF-8 bytes, so an "é" adds 2.
  const auto size = static_cast<std::int64_t>(document.xml.size());
  return Response::json(
      Json::object({{"filename", document.file_name}, {"xml", std::move(document.xml)}, {"size_bytes", size}}));
}

// Turns the uploaded invoice into a proposal: the handler looks up relations and settings and
// answers with a draft, without storing a booking or a relation itself.
Result<Response> post_peppol_upload(const http::AppState& state, Request& request) {
  auto query = decode::decode_query<decode::CompanyQuery>(request.query);
  if (!query) return http::rejection_response(query.error());
  if (auto refused = refuse_non_multipart(request)) return *refused;
  const std::string company = http::target_company(request);
  // Stands after the query and content type checks, so a request refused there does not reach the
  // limiter, and before the body is split and parsed, which is the costly part.
  TRY(http::enforce_rate_limit(*state.heavy_op_limiter, *state.pool, request, "peppol_upload",
                               "error.peppol.rate_limited"));

  auto reader = decode::MultipartReader::open(request.header("content-type"), request.body);
  if (!reader) return core::fail(DomainError::import_error(fmt::format("multipart: {}", decode::kMultipartParseError)));
  std::optional<std::string> content;
  std::optional<std::string> filename;
  // Reads through to the last part even once the file is found: a later malformed part fails the
  // whole upload, and of several parts named "file" the last one supplies both content and name.
  while (true) {
    auto part = reader->next();
    if (!part) return core::fail(DomainError::import_error(fmt::format("multipart: {}", part.error())));
    if (!*part) break;
    if ((*part)->name != "file") continue;
    // Invalid bytes become U+FFFD before parsing, so the parser and the raw_xml of the answer get
    // the same valid UTF-8, whatever encoding the XML declaration names.
    content = lossy_utf8((*part)->data);
    filename = (*part)->filename;
  }
  if (!content) return core::fail(DomainError::validation("error.peppol.no_file"));
  auto parsed = parse_ubl_invoice(*content);
  if (!parsed) {
    // The parser's display text follows the "|", as in "error.peppol.parse|Ontbrekend veld: ID".
    return core::fail(DomainError::validation("error.peppol.parse|" + parsed.error().text));
  }
  const ParsedInvoice& invoice = *parsed;

  struct Match {
    std::string id;
    std::string name;
  };
  std::optional<Match> match;
  std::string debit_account;
  std::string vat_account;
  std::string creditor_account;
  TRY(state.pool->with_connection([&](storage::Connection& c) -> Result<void> {
    // The id and name of the first row within this company, or nothing. A statement that cannot be
    // prepared or stepped counts as no match too, so the upload continues with a suggested new
    // relation.
    auto first = [&](std::string_view sql, std::string_view value) -> std::optional<Match> {
      auto row = c.prepare(sql);
      if (!row) return std::nullopt;
      row->bind_all(company, value);
      auto found = row->step();
      if (!found || !*found) return std::nullopt;
      return Match{row->text_at(0), row->text_at(1)};
    };
    if (invoice.supplier_vat_id) {
      match = first("SELECT id, name FROM relations WHERE company_id = ?1 AND tax_ident = ?2 LIMIT 1",
                    *invoice.supplier_vat_id);
    }
    // The name is tried both when the invoice has no VAT number and when its number matched no
    // relation.
    if (!match) {
      match = first("SELECT id, name FROM relations WHERE company_id = ?1 AND LOWER(name) = LOWER(?2) LIMIT 1",
                    invoice.supplier_name);
    }
    debit_account = storage::get_setting(c, company, "default_debit_account", "44999");
    vat_account = storage::get_setting(c, company, "default_vat_input_account", "15030");
    creditor_account = storage::get_setting(c, company, "default_creditor_account", "16000");
    return {};
  }));

  // A credit note swaps the sides and leaves the amounts as written. Net 100, VAT 21 and payable
  // 121 give debit 100, debit 21, credit 121 for an invoice, and credit 100, credit 21, debit 121
  // for a credit note.
  const std::string_view cost_side = invoice.is_credit_note ? "Credit" : "Debit";
  const std::string_view creditor_side = invoice.is_credit_note ? "Debit" : "Credit";
  Json lines = Json::array();
  std::int64_t line_nr = 0;
  for (const auto& line : invoice.lines) {
    lines.push(Json::object({{"line_nr", ++line_nr},
                             {"account_id", debit_account},
                             {"description", line.description},
                             {"amount", line.net_amount.to_string()},
                             {"debit_credit", cost_side},
                             {"vat_percent", line.vat_percent ? Json(line.vat_percent->to_string()) : Json()}}));
  }
  if (invoice.tax_amount.is_positive()) {
    lines.push(Json::object({{"line_nr", ++line_nr},
                             {"account_id", vat_account},
                             {"description", "BTW voorbelasting"},
                             {"amount", invoice.tax_amount.to_string()},
                             {"debit_credit", cost_side}}));
  }
  // The amount is the payable figure the document states, not a sum of the lines above. Without a
  // matched relation the relation_id is null.
  lines.push(Json::object({{"line_nr", ++line_nr},
                           {"account_id", creditor_account},
                           {"description", "Crediteur: " + invoice.supplier_name},
                           {"amount", invoice.payable_amount.to_string()},
                           {"debit_credit", creditor_side},
                           {"relation_id", match ? Json(match->id) : Json()},
                           {"invoice_ref", invoice.invoice_id}}));
  // Null stands for a date the invoice lacks as well as for one the parser could not read.
  auto date = [](const std::optional<core::Date>& value) { return value ? Json(value->to_string()) : Json(); };
  Json draft = Json::object({{"journal_id_suggestion", "INK"},
                             {"description", fmt::format("{}: {} \u2014 {}", invoice.is_credit_note ? "Creditnota" : "Factuur",
                                                         invoice.supplier_name, invoice.invoice_id)},
                             {"date", date(invoice.issue_date)},
                             {"due_date", date(invoice.due_date)},
                             {"lines", std::move(lines)}});
  // Stays null when a relation matched, so the answer fills either matched_relation or
  // new_relation_suggestion, not both.
  Json suggestion;
  if (!match) {
    suggestion = Json::object({{"name", invoice.supplier_name},
                               {"vat_number", invoice.supplier_vat_id},
                               {"coc_number", invoice.supplier_reg_number},
                               {"kind", "creditor"}});
  }
  // Attachments are added here because parsed_invoice_to_json leaves them out of "extracted".
  return Response::json(Json::object(
      {{"filename", filename},
       {"document_type", invoice.is_credit_note ? "credit_note" : "invoice"},
       {"extracted", parsed_invoice_to_json(invoice)},
       {"matched_relation", match ? Json::object({{"id", match->id}, {"name", match->name}}) : Json()},
       {"new_relation_suggestion", std::move(suggestion)},
       {"attachments", parsed_attachments_to_json(invoice.attachments)},
       {"draft", std::move(draft)},
       {"raw_xml", *content}}));
}

}  // namespace exchange
