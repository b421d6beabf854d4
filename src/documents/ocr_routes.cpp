// POST /api/v1/ocr/extract: one receipt in, a booking suggestion out. The text comes from the
// PDF itself, its images through the service's batch call, the service's single-image call or
// the tesseract program, in that order of preference; nothing is stored.
#include <fmt/format.h>

#include "core/domain_error.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "decode/multipart.hpp"
#include "decode/query_records.hpp"
#include "documents/matching.hpp"
#include "documents/ocr_engines.hpp"
#include "documents/ocr_routes.hpp"
#include "documents/receipt.hpp"
#include "documents/routes.hpp"
#include "documents/store.hpp"
#include "http/admit.hpp"
#include "http/company.hpp"
#include "http/error_reply.hpp"
#include "http/rate_limiter.hpp"
#include "storage/records.hpp"
#include "storage/settings.hpp"
#include "storage/sqlite_storage.hpp"

namespace documents {

namespace {

using core::DomainError;

// Goes between the texts of a batch answer, never before the first or after the last, and so ends
// up in the text that parse_receipt() reads.
constexpr std::string_view kPageBreak = "\n\n--- page break ---\n\n";
// Matching asks for a single page of this size; relations that are not on that page cannot be
// suggested.
constexpr std::uint32_t kRelationsMax = 1000;

// The bytes are a view and not a copy, so the memory behind them must outlive the Upload; the
// handler keeps the request for as long as it uses one.
struct Upload {
  std::string filename = "upload.png";
  std::string_view bytes;
};

// A file past the documents' cap: the part cannot be read whole, whether the route sees the
// part or the server stops the body first.
DomainError file_past_cap() {
  return DomainError::import_error(
      fmt::format("read error: length limit exceeded (the file is larger than {} MiB)", kDocumentMaxMb));
}

// Takes the first part that has bytes, whatever its field name, and reads no further. A filename
// seen on an earlier empty part is kept when the chosen part brings none.
core::Result<Upload> read_upload(const http::Request& request) {
  // A body that is no multipart form has no part this route could read: its own read refusal,
  // whatever the body's type, rather than a JSON route's content-type refusal.
  auto reader = decode::MultipartReader::open(request.header("content-type"), request.body);
  if (!reader) return core::fail(DomainError::import_error("read error: " + reader.error().text));
  Upload upload;
  while (true) {
    auto part = reader->next();
    if (!part) return core::fail(DomainError::import_error("upload error: " + part.error()));
    if (!*part) break;
    if ((*part)->filename) upload.filename = *(*part)->filename;
    // The body cap leaves room for the form's framing; the file itself is held to the
    // documents' cap, and one past it is a part this route cannot read.
    if ((*part)->data.size() > kDocumentBytesMax) return core::fail(file_past_cap());
    // Empty parts are skipped rather than refused, so a form with an empty field before the file
    // still works. A form with nothing but empty parts ends in "No file uploaded".
    if (!(*part)->data.empty()) {
      upload.bytes = (*part)->data;
      return upload;
    }
  }
  return core::fail(DomainError::import_error("No file uploaded"));
}

// The stored booking rule that fits the supplier. The pattern, kind and confidence go into the
// reply beside the account, so that the client can show why it was suggested.
struct RuleSuggestion {
  std::string account_id;
  std::optional<std::int64_t> vat_rate;
  std::optional<std::string> relation_id;
  std::string pattern;
  std::optional<std::int64_t> times_used;
  std::string kind;
  std::optional<std::string> confidence;
};

// Compares the normalized supplier with the company's rules that are not dismissed and returns the
// first that fits. No fit is an empty optional, not an error; only a database failure is one.
core::Result<std::optional<RuleSuggestion>> find_rule(storage::Pool& pool, std::string_view company,
                                                      std::string_view supplier) {
  const std::string normalized = normalize_supplier_pattern(supplier);
  // An empty string is contained in every pattern, so without this exit a supplier that normalizes
  // to nothing would match the first rule.
  if (normalized.empty()) return std::optional<RuleSuggestion>();
  return pool.with_connection([&](storage::Connection& c) -> core::Result<std::optional<RuleSuggestion>> {
    auto statement = TRY(c.prepare(
        "SELECT supplier_pattern, account_id, vat_rate, relation_id, times_used FROM ocr_supplier_rules "
        "WHERE company_id = ?1 AND dismissed_at IS NULL ORDER BY times_used DESC, last_used_at DESC"));
    statement.bind_all(company);
    // Rows arrive most used first, then most recently used, and the first fit ends the search. A
    // substring rule used 9 times is therefore chosen over an exact one used 3 times.
    while (TRY(statement.step())) {
      const std::string pattern = statement.text_at(0);
      const bool exact = pattern == normalized;
      // Containment counts in both directions: the pattern "bakery" fits the supplier "bakery
      // north", and the pattern "bakery north" fits the supplier "bakery".
      const bool substring = !exact && (pattern.find(normalized) != std::string::npos ||
                                        normalized.find(pattern) != std::string::npos);
      if (!exact && !substring) continue;
      RuleSuggestion rule;
      rule.pattern = pattern;
      rule.account_id = statement.text_at(1);
      // A stored rate outside 0 to 255 is left out, while the rest of the rule is still suggested.
      if (auto rate = statement.optional_int64("vat_rate"); rate && *rate >= 0 && *rate <= 255) rule.vat_rate = rate;
      rule.relation_id = statement.optional_text("relation_id");
      rule.times_used = statement.optional_int64("times_used");
      rule.kind = exact ? "exact" : "substring";
      // An exact rule used 5 times is "high" and one used 4 times "medium"; a substring rule is
      // "low" however often it was used. Without a stored count there is no confidence at all.
      if (rule.times_used) rule.confidence = !exact ? "low" : *rule.times_used > 4 ? "high" : "medium";
      return std::optional<RuleSuggestion>(std::move(rule));
    }
    return std::optional<RuleSuggestion>();
  });
}

// Looks for the relation in two ways, by the supplier name the parser found and by relation names
// that occur in the raw text, and keeps the better score.
std::optional<SupplierMatch> match_relation(const std::shared_ptr<storage::Pool>& pool, std::string_view company,
                                            const ReceiptSuggestion& receipt) {
  storage::SqliteStorage storage(pool);
  storage::PageRequest page;
  page.page = 1;
  page.per_page = kRelationsMax;
  auto listed = storage.list_relations(company, std::nullopt, page);
  // The match is an extra: when the list cannot be read, the receipt is still answered, only
  // without a matched relation.
  if (!listed) {
    core::log::warn("relations list voor fuzzy match faalde: {}", listed.error().display());
    return std::nullopt;
  }
  std::vector<RelationName> relations;
  for (const auto& relation : listed->items) relations.push_back({relation.id, relation.name});
  std::optional<SupplierMatch> by_name;
  if (receipt.supplier) by_name = supplier_name_match(*receipt.supplier, relations);
  auto in_text = relation_in_text_match(receipt.raw_text, relations);
  // The text match must score strictly higher to win; on equal scores the supplier name decides.
  if (by_name && in_text) return in_text->score > by_name->score ? in_text : by_name;
  return by_name ? by_name : in_text;
}

// What any of the sources yields. The source name is shown in the reply and also decides whether
// the lines are used; only the single-image service call fills them.
struct OcrText {
  std::string text;
  std::string source;
  std::vector<OcrLine> lines;
};

// Like the other OCR settings, this is read under the fixed scope "default" and not under the
// company of the request.
std::string glyfo_url(storage::Pool& pool) {
  return storage::get_setting(pool, "default", "glyfo_service_url", "http://127.0.0.1:8081");
}

// Text from a PDF without OCR, or from its JPEG pages through the batch call; nullopt sends the
// PDF on to the engines.
std::optional<OcrText> pdf_source(storage::Pool& pool, std::string_view pdf) {
  // At least 40 bytes must remain after trimming. A scan whose text layer holds only a few stray
  // characters, say 12 bytes, goes on to its images instead of being answered with those.
  if (auto text = pdf_text(pdf); text && core::trim_unicode(*text).size() > 39) return OcrText{*text, "pdf", {}};
  auto images = extract_pdf_images(pdf);
  // An unreadable PDF and one without JPEG images end the same way: the caller hands the whole
  // file to engine_source().
  if (!images || images->empty()) return std::nullopt;
  std::vector<BatchImage> batch;
  for (std::size_t i = 0; i < images->size(); ++i) {
    // The number counts extracted images from 1, not pages of the PDF. The bytes are moved out, so
    // the extracted list must not be read after this loop.
    batch.push_back({fmt::format("page-{}.jpg", i + 1), std::move((*images)[i])});
  }
  auto answer = glyfo_ocr_batch(glyfo_url(pool), batch);
  // A failed batch call is logged and not returned as an error, because the engines still get
  // their turn.
  if (!answer) {
    core::log::info("glyfo batch on PDF images failed: {}", answer.error());
    return std::nullopt;
  }
  // The pages are taken from "items", or from "results" when "items" is absent or no array.
  const core::Json* items = answer->find("items");
  if (items == nullptr || !items->is_array()) items = answer->find("results");
  if (items == nullptr || !items->is_array()) return std::nullopt;
  const auto texts = batch_item_texts(*items);
  // all_of is also true for an empty list, so an answer without any text member is given up here
  // as well as one with only blank texts.
  if (std::ranges::all_of(texts, [](const std::string& t) { return core::is_blank(t); })) return std::nullopt;
  std::string joined;
  // Blank pages among filled ones are kept, so three texts always give two page breaks.
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) joined += kPageBreak;
    joined += texts[i];
  }
  return OcrText{std::move(joined), "pdf-images", {}};
}

// The last resort: a failure here ends the request. Both callers probe the program first, so that
// a missing program gets its own error key.
core::Result<OcrText> tesseract_source(const std::string& binary, const std::string& languages, std::string_view bytes) {
  auto text = run_tesseract(binary, bytes, languages);
  if (!text) return core::fail(DomainError::import_error("OCR failed: " + text.error()));
  return OcrText{std::move(*text), "tesseract", {}};
}

// "tesseract" and "glyfo" each bind the request to that one engine. Any other value, "auto"
// included, tries the service first and falls back to the program.
core::Result<OcrText> engine_source(storage::Pool& pool, const Upload& upload, const std::string& binary,
                                    const std::string& languages) {
  const std::string engine = storage::get_setting(pool, "default", "ocr_engine", "auto");
  const std::string url = glyfo_url(pool);
  if (engine == "tesseract") {
    if (auto probe = cached_tesseract_version(binary); !probe) {
      return core::fail(DomainError::validation("error.ocr.binary_missing|reason=" + error_parameter(probe.error())));
    }
    return tesseract_source(binary, languages, upload.bytes);
  }
  auto page = glyfo_ocr_single(url, upload.bytes, upload.filename);
  if (page) return OcrText{std::move(page->text), "glyfo", std::move(page->lines)};
  // Only the explicit choice of the service makes its failure final; from here on the error is
  // kept for the log and for the combined refusal below.
  if (engine == "glyfo") return core::fail(DomainError::import_error("glyfo failed: " + page.error()));
  core::log::info("glyfo unavailable ({}), falling back to Tesseract", page.error());
  if (auto probe = cached_tesseract_version(binary); !probe) {
    // Both reasons travel in one error key, separated by "&". That is why each passes through
    // error_parameter(): an "&" inside the first would otherwise start a new parameter.
    return core::fail(DomainError::validation("error.ocr.no_engine_available|glyfo=" + error_parameter(page.error()) +
                                              "&tesseract=" + error_parameter(probe.error())));
  }
  return tesseract_source(binary, languages, upload.bytes);
}

core::Json optional_decimal(const std::optional<core::Decimal>& value) { return core::Json::decimal(value); }

// Runs the gates first, then gets the text, parses it and adds the suggestions. A disabled OCR is
// answered before the limiter is asked, and the limiter before the form is read.
core::Result<http::Response> post_ocr_extract(const http::AppState& state, http::Request& request) {
  storage::Pool& pool = *state.pool;
  const std::string company = http::target_company(request);
  if (storage::get_setting(pool, "default", "ocr_enabled", "false") != "true") {
    return core::fail(DomainError::validation("error.ocr.disabled"));
  }
  TRY(http::enforce_rate_limit(*state.heavy_op_limiter, pool, request, "ocr_extract", "error.ocr.rate_limited"));
  std::string binary(core::trim_unicode(storage::get_setting(pool, "default", "ocr_binary_path", "")));
  if (binary.empty()) binary = "tesseract";
  const std::string languages = storage::get_setting(pool, "default", "ocr_languages", "nld+eng");
  const Upload upload = TRY(read_upload(request));

  std::optional<OcrText> ocr;
  // The leading bytes decide, not the filename or the declared type. When pdf_source() yields
  // nothing, the PDF takes the same path as an image.
  if (upload.bytes.size() > 4 && upload.bytes.starts_with("%PDF-")) ocr = pdf_source(pool, upload.bytes);
  if (!ocr) ocr = TRY(engine_source(pool, upload, binary, languages));

  // The lines are passed as a pointer into ocr, which must stay alive during the call; without
  // usable lines the pointer is null.
  const ReceiptSuggestion receipt =
      parse_receipt(ocr->text, ocr->source == "glyfo" && !ocr->lines.empty() ? &ocr->lines : nullptr);
  std::optional<RuleSuggestion> rule;
  // Only the exact value "false" turns the suggestions off, whereas OCR itself is on only with the
  // exact value "true".
  if (storage::get_setting(pool, "default", "account_suggestions_enabled", "true") != "false" && receipt.supplier) {
    rule = TRY(find_rule(pool, company, *receipt.supplier));
  }
  // Called even when no supplier was found, because a relation's name may still occur in the raw
  // text.
  const auto match = match_relation(state.pool, company, receipt);

  core::Json vat_lines = core::Json::array();
  for (const auto& line : receipt.vat_lines) vat_lines.push(vat_line_json(line));
  // The keys are the same with or without a rule or a match; an empty Json value stands in for
  // what was not found, so clients need not test for missing keys.
  core::Json reply = core::Json::object({
      {"filename", upload.filename},
      {"source", ocr->source},
      {"date", receipt.date},
      {"total", optional_decimal(receipt.total)},
      {"vat_amount", optional_decimal(receipt.vat_amount)},
      {"vat_rate", receipt.vat_rate ? core::Json(static_cast<std::uint64_t>(*receipt.vat_rate)) : core::Json()},
      {"vat_lines", std::move(vat_lines)},
      {"subtotal", optional_decimal(receipt.subtotal)},
      {"supplier_guess", receipt.supplier},
      {"supplier_match", match ? supplier_match_json(*match) : core::Json()},
      {"validation", receipt_validation_json(receipt.validation)},
      {"raw_text", receipt.raw_text},
      {"suggested_account_id", rule ? core::Json(rule->account_id) : core::Json()},
      {"suggested_vat_rate", rule ? core::Json(rule->vat_rate) : core::Json()},
      {"suggested_relation_id", rule ? core::Json(rule->relation_id) : core::Json()},
      {"matched_pattern", rule ? core::Json(rule->pattern) : core::Json()},
      {"match_times_used", rule ? core::Json(rule->times_used) : core::Json()},
      {"match_kind", rule ? core::Json(rule->kind) : core::Json()},
      {"confidence", rule ? core::Json(rule->confidence) : core::Json()},
  });
  return http::Response::json(reply);
}

}  // namespace

// Cuts first and replaces afterwards: "a|b&c" becomes "a;b+c". Each replacement is one ASCII byte
// for another, so neither the length nor the UTF-8 encoding changes.
std::string error_parameter(std::string_view text) {
  std::string out(core::utf8_prefix(text, 300));
  for (char& c : out) {
    if (c == '|') c = ';';
    if (c == '&') c = '+';
  }
  return out;
}

// Gives a body stopped at the server's cap the same error as a file that read_upload() refuses.
// The path is compared in full, so it must change together with the place where ocr_router() is
// nested.
void restate_refusal_past_cap(const http::Request& head, http::Response& reply) {
  if (reply.status != 413 || head.method != http::Method::Post || head.path != "/api/v1/ocr/extract") return;
  reply = http::error_response(file_past_cap());
}

http::Router ocr_router(std::shared_ptr<const http::AppState> state) {
  http::Router router;
  // A receipt photo straight from a phone is often larger than a JSON body may be; OCR takes the
  // same files the document store does, and refuses a larger one itself.
  router.post("/extract", http::rights::signed_in(), http::LargeBody{.bytes_max = kUploadBodyBytesMax},
              [state](http::Request& request) { return post_ocr_extract(*state, request); });
  return router;
}

}  // namespace documents
