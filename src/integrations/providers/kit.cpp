/*
 * Gives a provider run its shared steps: fetching and parsing a JSON reply, picking values out of
 * it, deciding how far back to read, and storing what was found as event rows. A run builds a
 * TimeCursor from its stored cursor text, feeds it creation times through saw, stops at
 * below_floor and asks next for the text to store. The database helpers work on the caller's
 * connection, so a lookup and the insert_event after it can share one transaction.
 */
#include "integrations/providers/kit.hpp"

#include <fmt/format.h>

#include "core/outbound.hpp"
#include "core/uuid.hpp"

namespace integrations::providers {

namespace {

constexpr std::size_t kReplyJsonBytesMax = kReplyBytesMax;

}  // namespace

std::string status_text(long status) { return core::http_status_text(status); }

std::string api_base(const core::Json& config, std::string_view built_in) {
  if (const std::string* mock = config["mock_base_url"].as_string()) return *mock;
  return std::string(built_in);
}

// A failed request passes through TRY unchanged; the provider errors made here concern a reply
// that did arrive. The status is checked before parsing, so an error page that is not JSON is
// still reported by its status.
IResult<JsonReply> get_json(const ProviderHttpClient& client, std::string_view url,
                            const std::vector<std::string>& headers, std::string_view service, std::string_view path,
                            bool quote_body, HostOrigin origin) {
  auto reply = TRY(client.get(url, headers, origin));
  if (reply.status < 200 || reply.status > 299) {
    if (!quote_body) {
      return ifail(IntegrationError::provider(fmt::format("{} {} returned {}", service, path, status_text(reply.status))));
    }
    return ifail(IntegrationError::provider(fmt::format("{} {} returned {}: {}", service, path,
                                                        status_text(reply.status),
                                                        truncate_with_ellipsis(reply.body, 200))));
  }
  auto body = core::Json::parse(reply.body, kReplyJsonBytesMax);
  if (!body) return ifail(IntegrationError::provider("parse JSON: " + body.error()));
  return JsonReply{std::move(*body), std::move(reply.link)};
}

std::optional<std::string> text_of(const core::Json& value, std::string_view key) {
  if (!value.is_object()) return std::nullopt;
  if (const std::string* text = value[key].as_string()) return *text;
  return std::nullopt;
}

// Walks object keys only: "/amount/value" gives key "amount" with "/value" left, then key "value"
// with nothing left. An array or scalar met before the last key gives null, and an empty pointer
// gives the value itself. The result refers into value or to the static null, so value must
// outlive it.
const core::Json& at_pointer(const core::Json& value, std::string_view pointer) {
  static const core::Json null;
  const core::Json* at = &value;
  while (!pointer.empty()) {
    pointer.remove_prefix(1);  // the "/"
    const std::size_t end = pointer.find('/');
    const std::string_view key = pointer.substr(0, end);
    if (!at->is_object()) return null;
    at = at->find(key);
    if (at == nullptr) return null;
    pointer = end == std::string_view::npos ? std::string_view() : pointer.substr(end);
  }
  return *at;
}

std::optional<core::Timestamp> parse_time(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto parsed = core::Timestamp::parse_rfc3339(*text);
  if (!parsed) return std::nullopt;
  return *parsed;
}

TimeCursor time_cursor(const std::optional<std::string>& last_cursor) {
  TimeCursor cursor;
  cursor.previous = parse_time(last_cursor);
  return cursor;
}

std::optional<core::Timestamp> TimeCursor::floor() const {
  if (!previous) return std::nullopt;
  // A previous time of 10 March 12:00 gives a floor of 3 March 12:00.
  return previous->plus_seconds(-kLookBackSeconds);
}

void TimeCursor::saw(const core::Timestamp& created) {
  if (!newest || created > *newest) newest = created;
}

// The comparison is strict, so an item created exactly at the floor is still read. Without a floor
// or a creation time the answer is false, and such an item does not end a run.
bool TimeCursor::below_floor(const std::optional<core::Timestamp>& created) const {
  const auto lowest = floor();
  return lowest && created && *created < *lowest;
}

std::optional<std::string> TimeCursor::next(const std::optional<std::string>& previous_text, bool capped) const {
  // The cursor does not move back: seeing only re-read items, none newer than previous, keeps the
  // old text. A capped run keeps it too, because advancing would put the floor above older items
  // it had not reached.
  if (capped || !newest || (previous && *previous >= *newest)) return previous_text;
  return newest->to_rfc3339();
}

core::Result<bool> event_exists(storage::Connection& c, std::string_view integration_id, std::string_view external_id,
                                std::string_view event_type) {
  auto found = TRY(c.query_int(
      "SELECT 1 FROM integration_events WHERE integration_id = ?1 AND external_id = ?2 AND event_type = ?3",
      integration_id, external_id, event_type));
  return found.has_value();
}

// The IS NULL test is needed because in SQL a NULL status compared with 'rejected' yields NULL,
// which would hide a draft nobody has judged yet.
core::Result<bool> item_has_draft(storage::Connection& c, std::string_view integration_id,
                                  std::string_view external_id) {
  // A rejected draft is no longer on its way to the books: a later state of the item (the order
  // completed, the payment paid) gets a draft of its own, or the item could never be booked.
  auto found = TRY(c.query_int(
      "SELECT 1 FROM integration_events WHERE integration_id = ?1 AND external_id = ?2 AND "
      "suggested_lines_json IS NOT NULL AND (match_status IS NULL OR match_status <> 'rejected') LIMIT 1",
      integration_id, external_id));
  return found.has_value();
}

core::Result<bool> insert_event(storage::Connection& c, std::string_view integration_id, std::string_view company_id,
                                std::string_view provider, const EventRow& row, std::string_view processed_at) {
  const std::string id = TRY(core::new_uuid_v4());
  const std::int64_t changed = TRY(c.execute(
      "INSERT OR IGNORE INTO integration_events (id, integration_id, company_id, provider, external_id, event_type, "
      "payload_json, processed_at, match_confidence, match_reasons_json, suggested_lines_json, matched_invoice_id, "
      "matched_relation_id, match_status, bank_line_id) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15)",
      id, integration_id, company_id, provider, row.external_id, row.event_type, row.payload_json, processed_at,
      row.match_confidence, row.match_reasons_json, row.suggested_lines_json, row.matched_invoice_id,
      row.matched_relation_id, row.match_status, row.bank_line_id));
  // An ignored insert changes no row and gives false, so callers can count it as skipped instead
  // of handling an error.
  return changed == 1;
}

}  // namespace integrations::providers
