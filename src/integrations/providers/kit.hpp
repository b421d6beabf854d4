// What the payment, webshop and CRM providers share: reading a JSON reply with the status rules
// every provider answers alike, the page cap of one run, the creation-time cursor, and storing an
// event once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/time.hpp"
#include "integrations/error.hpp"
#include "integrations/http_client.hpp"
#include "storage/db.hpp"

namespace integrations::providers {

// A run reads at most this many pages of one list; reaching it is logged and the run keeps the
// previous cursor, so the items it did not reach are read by the next run.
inline constexpr int kPagesPerRunMax = 400;
// Lists are read newest first down to the newest creation time of the previous run less this
// look-back, so a payment paid or an order changed a few days after it was first read is read again.
inline constexpr std::int64_t kLookBackSeconds = 7 * 24 * 3600;

// "401 Unauthorized"; a code without a standard phrase is followed by "<unknown status code>".
std::string status_text(long status);

// The configuration's "mock_base_url" when it is a text, else the service's own base.
std::string api_base(const core::Json& config, std::string_view built_in);

struct JsonReply {
  core::Json body;
  std::string link;  // the reply's Link header, "" when it had none
};

// GET and parse: a status outside 2xx is Provider "<service> <path> returned <status>: <body cut
// to 200>" (the body left out with quote_body false); a body that is no JSON is Provider "parse
// JSON: …".
IResult<JsonReply> get_json(const ProviderHttpClient& client, std::string_view url,
                            const std::vector<std::string>& headers, std::string_view service, std::string_view path,
                            bool quote_body = true, HostOrigin origin = HostOrigin::BuiltIn);

// The text of a key, or nullopt.
std::optional<std::string> text_of(const core::Json& value, std::string_view key);
// A JSON pointer ("/amount/value") into the value; null when absent.
const core::Json& at_pointer(const core::Json& value, std::string_view pointer);

// The newest-creation-time cursor: a stored cursor that is no RFC 3339 time (an older form) counts
// as none, so the run reads everything once more and stores nothing twice.
struct TimeCursor {
  std::optional<core::Timestamp> previous;
  std::optional<core::Timestamp> newest;
  // The oldest creation time a run still reads; nullopt reads all.
  std::optional<core::Timestamp> floor() const;
  void saw(const core::Timestamp& created);
  // Whether an item created then lies below the floor (the run stops there).
  bool below_floor(const std::optional<core::Timestamp>& created) const;
  // What the run hands back: the newest time seen, or the previous cursor text.
  std::optional<std::string> next(const std::optional<std::string>& previous_text, bool capped) const;
};
TimeCursor time_cursor(const std::optional<std::string>& last_cursor);
std::optional<core::Timestamp> parse_time(const std::optional<std::string>& text);

// Whether the event (integration, external id, type) is stored already.
core::Result<bool> event_exists(storage::Connection& c, std::string_view integration_id, std::string_view external_id,
                                std::string_view event_type);
// Whether an earlier event of the same item carries a live draft: pending, confirmed or booked
// automatically (one live draft per item); a rejected one does not count.
core::Result<bool> item_has_draft(storage::Connection& c, std::string_view integration_id,
                                  std::string_view external_id);

struct EventRow {
  std::string external_id;
  std::string event_type;
  std::string payload_json;
  std::optional<std::string> match_confidence;
  std::optional<std::string> match_reasons_json;
  std::optional<std::string> suggested_lines_json;
  std::optional<std::string> matched_invoice_id;
  std::optional<std::string> matched_relation_id;
  std::optional<std::string> match_status;
  std::optional<std::int64_t> bank_line_id;
};
// INSERT OR IGNORE under (integration, external id, type); whether a row was stored.
core::Result<bool> insert_event(storage::Connection& c, std::string_view integration_id, std::string_view company_id,
                                std::string_view provider, const EventRow& row, std::string_view processed_at);

}  // namespace integrations::providers
