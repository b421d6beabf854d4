// The client portal: what an accountant's client sees of the company's books, the private mark
// of a booking, and documents handed in for the accountant's mailbox inbox.
#include <algorithm>
#include <chrono>
#include <unordered_map>

#include "core/decimal.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "decode/multipart.hpp"
#include "decode/query.hpp"
#include "decode/query_records.hpp"
#include "http/admit.hpp"
#include "http/audit.hpp"
#include "http/company.hpp"
#include "http/rate_limiter.hpp"
#include "http/spool_files.hpp"
#include "portal/requests.hpp"
#include "portal/routes.hpp"
#include "portal/shared.hpp"
#include "portal/upload_body.hpp"
#include "portal/upload_names.hpp"
#include "storage/result_cache.hpp"

namespace portal {

namespace {

using core::DomainError;
using core::Json;
using core::Result;
using http::Request;
using http::Response;

constexpr std::uint32_t kDefaultPageSize = 50;
constexpr std::uint32_t kMaxPageSize = 200;

Json booking_summary(const storage::Statement& row) {
  return Json::object({{"id", row.int64_at(0)},
                       {"date", row.text_at(1)},
                       {"journal_id", row.text_at(2)},
                       {"description", row.text_at(3)},
                       {"is_private", row.int64_at(4) != 0}});
}

// The dashboard's figures are a view: a figure that cannot be read shows 0, never an error.
std::int64_t count_or_zero(storage::Connection& c, std::string_view sql, std::string_view company) {
  auto value = c.query_int(sql, company);
  return value && *value ? **value : 0;
}

Result<Response> get_client_dashboard(const http::AppState& state, Request& request) {
  auto query = decode::decode_query<decode::CompanyQuery>(request.query);
  if (!query) return http::rejection_response(query.error());
  const std::string company = TRY(http::admit(state, request));
  return state.pool->with_connection([&](storage::Connection& c) -> Result<Response> {
    const std::int64_t total =
        count_or_zero(c, "SELECT total FROM transaction_counts WHERE company_id = ?1", company);
    const std::int64_t private_count =
        count_or_zero(c, "SELECT private_total FROM transaction_counts WHERE company_id = ?1", company);
    const std::int64_t pending = count_or_zero(c,
                                               "SELECT COUNT(*) FROM mailbox_messages WHERE company_id = ?1 AND "
                                               "status = 'pending' AND source = 'client_upload'",
                                               company);
    const std::int64_t processed = count_or_zero(c,
                                                 "SELECT COUNT(*) FROM mailbox_messages WHERE company_id = ?1 AND "
                                                 "status = 'processed' AND source = 'client_upload'",
                                                 company);
    Json recent = Json::array();
    if (auto rows = c.prepare(
            "SELECT id, date, journal_id, description, is_private FROM transactions WHERE company_id = ?1 "
            "ORDER BY date DESC, id DESC LIMIT 10")) {
      rows->bind(1, company);
      while (true) {
        auto more = rows->step();
        if (!more || !*more) break;
        recent.push(booking_summary(*rows));
      }
    }
    return Response::json(Json::object({{"total_transactions", total},
                                        {"private_transactions", private_count},
                                        {"pending_uploads", pending},
                                        {"processed_uploads", processed},
                                        {"recent_transactions", std::move(recent)}}));
  });
}

// The exact sum of each booking's debit amounts, for the bookings of one page, in one statement.
// An amount that is no decimal adds nothing; when the statement fails every total stays zero.
std::unordered_map<std::int64_t, core::DecimalSum> load_debit_totals(storage::Connection& c, std::string_view company,
                                                                     const std::vector<std::int64_t>& ids) {
  std::unordered_map<std::int64_t, core::DecimalSum> totals;
  if (ids.empty()) return totals;
  std::string sql =
      "SELECT transaction_id, amount FROM transaction_lines WHERE company_id = ?1 AND debit_credit = 'Debit' "
      "AND transaction_id IN (";
  for (std::size_t i = 0; i < ids.size(); ++i) sql += fmt::format("{}?{}", i == 0 ? "" : ",", i + 2);
  sql += ")";
  auto rows = c.prepare(sql);
  if (!rows) return totals;
  rows->bind(1, company);
  for (std::size_t i = 0; i < ids.size(); ++i) rows->bind(static_cast<int>(i + 2), ids[i]);
  while (true) {
    auto more = rows->step();
    if (!more) return {};
    if (!*more) break;
    auto amount = core::Decimal::parse(rows->text_view_at(1));
    if (!amount) continue;
    totals[rows->int64_at(0)].add(*amount);
  }
  return totals;
}

// One page of the company's bookings, newest first, as reply text. `condition` and `counted`
// are fixed fragments chosen by the filter. The page is written straight into the text: it is
// worked out again after every commit, and a tree of values per row took a fifth of that work.
Result<std::string> client_page_text(storage::Pool& pool, const std::string& company, std::string_view condition,
                                     std::string_view counted, std::uint32_t page, std::uint32_t per_page) {
  const std::int64_t offset = (static_cast<std::int64_t>(page) - 1) * per_page;
  return pool.with_connection([&](storage::Connection& c) -> Result<std::string> {
    // The page, its count and its totals from one state of the books.
    return storage::in_one_read(c, [&]() -> Result<std::string> {
      const std::int64_t total = count_or_zero(
          c, fmt::format("SELECT {} FROM transaction_counts WHERE company_id = ?1", counted), company);
      auto rows = TRY(c.prepare(fmt::format(
          "SELECT id, date, journal_id, description, is_private FROM transactions WHERE company_id = ?1{} "
          "ORDER BY date DESC, id DESC LIMIT ?2 OFFSET ?3",
          condition)));
      rows.bind_all(company, static_cast<std::int64_t>(per_page), offset);
      // Each item up to its debit total, which comes from the second statement.
      std::string items;
      std::vector<std::size_t> item_ends;
      std::vector<std::int64_t> ids;
      while (TRY(rows.step())) {
        const std::int64_t id = rows.int64_at(0);
        items += "{\"id\":";
        items += std::to_string(id);
        items += ",\"date\":";
        core::json_append_quoted(items, rows.text_view_at(1));
        items += ",\"journal_id\":";
        core::json_append_quoted(items, rows.text_view_at(2));
        items += ",\"description\":";
        core::json_append_quoted(items, rows.text_view_at(3));
        items += rows.int64_at(4) != 0 ? ",\"is_private\":true" : ",\"is_private\":false";
        item_ends.push_back(items.size());
        ids.push_back(id);
      }
      const auto totals = load_debit_totals(c, company, ids);
      std::string reply = "{\"items\":[";
      reply.reserve(items.size() + ids.size() * 32 + 64);
      std::size_t begin = 0;
      for (std::size_t i = 0; i < ids.size(); ++i) {
        if (i > 0) reply += ',';
        reply.append(items, begin, item_ends[i] - begin);
        begin = item_ends[i];
        // The exact sum as decimal text, like every amount of a reply; a sum that cannot be made
        // exactly (no booking the journal accepts has one) shows as no figure, never a rounded one.
        const auto found = totals.find(ids[i]);
        reply += ",\"debit_total\":";
        if (found == totals.end()) {
          reply += "\"0\"";
        } else if (auto sum = found->second.result()) {
          core::json_append_quoted(reply, sum->to_string());
        } else {
          reply += "null";
        }
        reply += '}';
      }
      reply += fmt::format("],\"total\":{},\"page\":{},\"per_page\":{}}}", total, page, per_page);
      return reply;
    });
  });
}

Result<Response> get_client_transactions(const http::AppState& state, Request& request) {
  auto query = decode::decode_query<ClientTransactionsQuery>(request.query);
  if (!query) return http::rejection_response(query.error());
  const std::string company = TRY(http::admit(state, request));
  const std::uint32_t per_page = std::clamp<std::uint32_t>(query->per_page.value_or(kDefaultPageSize), 1, kMaxPageSize);
  const std::uint32_t page = std::max<std::uint32_t>(query->page.value_or(1), 1);
  // One of fixed fragments: nothing of the request's text reaches the statement.
  const std::string_view condition = query->filter == "private"    ? " AND is_private = 1"
                                     : query->filter == "business" ? " AND is_private = 0"
                                                                   : "";
  // The counts the triggers keep exact, instead of counting the company's bookings per page.
  const std::string_view counted = query->filter == "private"    ? "private_total"
                                   : query->filter == "business" ? "total - private_total"
                                                                 : "total";
  // Clients page through their bookings again and again; a page cannot change between two
  // commits, so it is worked out once per generation.
  auto kept = TRY(storage::kept_or_worked_out(
      *state.pool, fmt::format("client/transactions\x1f{}\x1f{}\x1f{}\x1f{}", company, counted, page, per_page),
      [&] { return client_page_text(*state.pool, company, condition, counted, page, per_page); }));
  return Response::json_shared(std::move(kept));
}

Result<Response> post_client_toggle_private(const http::AppState& state, Request& request) {
  const auto id = path_id(request);
  if (!id) return id.error();
  auto query = decode::decode_query<decode::CompanyQuery>(request.query);
  if (!query) return http::rejection_response(query.error());
  const std::string company = TRY(http::admit(state, request));
  // One statement reads and flips the mark, so two flips at once are two flips.
  const auto mark = TRY(state.pool->write([&](storage::Connection& c) {
    return c.query_int(
        "UPDATE transactions SET is_private = 1 - is_private WHERE company_id = ?1 AND id = ?2 RETURNING is_private",
        company, *id);
  }));
  if (!mark) return core::fail(DomainError::not_found("Transaction", std::to_string(*id)));
  return Response::json(Json::object({{"status", "ok"}, {"id", *id}, {"is_private", *mark == 1}}));
}

// One stored part of an upload.
struct StoredFile {
  std::int64_t message_id = 0;
  std::string filename;
  std::size_t bytes = 0;
};

// A message of the "CLIENT" folder with its one attachment, both or neither. The folder's
// numbers follow the clock in milliseconds and never repeat: two parts stored within one
// millisecond take the next free number.
Result<StoredFile> store_part(storage::Pool& pool, std::string_view company, std::string_view uploader,
                              std::string filename, const std::string& content_type, std::string_view content) {
  const std::string received_at = core::format_utc(core::now(), "%Y-%m-%d %H:%M:%S");
  const std::int64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::system_clock::now().time_since_epoch())
                                  .count();
  const std::int64_t message_id = TRY(pool.transaction([&](storage::Connection& c) -> Result<std::int64_t> {
    const auto highest = TRY(c.query_int(
        "SELECT MAX(imap_uid) FROM mailbox_messages WHERE company_id = ?1 AND folder = 'CLIENT'", company));
    const std::int64_t uid = highest ? std::max(now_ms, *highest + 1) : now_ms;
    TRY(c.execute(
        "INSERT INTO mailbox_messages (company_id, imap_uid, folder, sender, subject, received_at, "
        "attachment_count, status, source) VALUES (?1, ?2, 'CLIENT', ?3, ?4, ?5, 1, 'pending', 'client_upload')",
        company, uid, uploader, "Klant-upload: " + filename, received_at));
    const std::int64_t id = c.last_insert_rowid();
    auto attachment = TRY(c.prepare(
        "INSERT INTO mailbox_attachments (message_id, filename, content_type, bytes) VALUES (?1, ?2, ?3, ?4)"));
    attachment.bind_all(id, filename, content_type);
    attachment.bind_blob(4, std::span(reinterpret_cast<const std::uint8_t*>(content.data()), content.size()));
    TRY(attachment.run());
    return id;
  }));
  return StoredFile{message_id, std::move(filename), content.size()};
}

Result<Response> post_client_upload(const http::AppState& state, Request& request) {
  auto query = decode::decode_query<decode::CompanyQuery>(request.query);
  if (!query) return http::rejection_response(query.error());
  // The server spooled the body to a file (in memory only for a database without a folder). The
  // file is mapped, not read: the parts below are views into it, so the upload's 100 MiB never sit
  // on the heap, and only the part being stored is paged in.
  const std::optional<MappedFile> mapped =
      request.body_file ? MappedFile::open(request.body_file->path()) : std::nullopt;
  if (request.body_file && !mapped) {
    return core::fail(DomainError::import_error("Upload error: the upload could not be read"));
  }
  const std::string_view body = mapped ? mapped->bytes() : std::string_view(request.body);
  auto form = decode::MultipartReader::open(request.header("content-type"), body);
  if (!form) return http::rejection_response(form.error());
  const std::string company = TRY(http::admit(state, request));
  TRY(http::enforce_rate_limit(*state.heavy_op_limiter, *state.pool, request, "client_upload",
                               "error.client.upload_rate_limited"));
  const std::string uploader = http::caller_user(request).value_or("client");

  // The form is walked once before anything is stored: a broken body or one of too many parts
  // stores nothing. The parts are views into the body, so this copies no content.
  {
    auto check = decode::MultipartReader::open(request.header("content-type"), body);
    std::size_t parts = 0;
    std::size_t content_bytes = 0;
    while (true) {
      auto next = check->next();
      if (!next) return core::fail(DomainError::import_error("Upload error: " + next.error()));
      if (!*next) break;
      if (++parts > kUploadPartsMax) return core::fail(DomainError::validation("error.client.too_many_parts"));
      content_bytes += (*next)->data.size();
    }
    if (content_bytes > kUploadBytesMax) return core::fail(DomainError::validation("error.client.upload_too_large"));
  }

  Json files = Json::array();
  std::size_t stored = 0;
  while (true) {
    auto next = form->next();
    if (!next) return core::fail(DomainError::import_error("Upload error: " + next.error()));
    if (!*next) break;
    const decode::MultipartPart& part = **next;
    if (part.data.empty()) continue;
    if (part.data.size() > kUploadPartBytesMax) {
      return core::fail(DomainError::validation("error.client.upload_too_large"));
    }
    const auto file = TRY(store_part(*state.pool, company, uploader, clean_file_name(part.filename),
                                     clean_media_type(part.content_type), part.data));
    files.push(Json::object({{"message_id", file.message_id},
                             {"filename", file.filename},
                             {"bytes", static_cast<std::uint64_t>(file.bytes)}}));
    ++stored;
  }
  if (stored == 0) return core::fail(DomainError::validation("error.client.no_files"));
  http::write_audit_log(*state.pool, company, "client_upload", "mailbox", uploader, fmt::format("count={}", stored));
  return Response::json(Json::object({{"status", "uploaded"}, {"files", std::move(files)}}));
}

}  // namespace

http::Router client_portal_router(std::shared_ptr<const http::AppState> state) {
  http::Router router;
  using namespace http::rights;
  // A query, a path number or an upload that does not decode is refused before the permission.
  router.get("/dashboard", key("client.view").session_only().after_decoding(),
             http::handler_of(state, get_client_dashboard));
  router.get("/transactions", key("client.view").session_only().after_decoding(),
             http::handler_of(state, get_client_transactions));
  router.post("/transactions/:id/toggle-private", key("client.tag_private").session_only().after_decoding(),
              http::handler_of(state, post_client_toggle_private));
  // The upload (up to 101 MiB) is written to a file as it arrives; the route reads it part by part
  // from there.
  router.post("/upload", key("client.upload").session_only().after_decoding(),
              http::spooled_body(kUploadBodyBytesMax, state->pool), http::handler_of(state, post_client_upload));
  return router;
}

}  // namespace portal
