// A provider written by the tests, registered over one kind (the later registration wins). It
// talks to the loopback fake through the framework's outbound client:
//   test:  GET  <mock_base_url>/v2/me
//   sync:  GET  <mock_base_url>/v2/items[?from=<cursor>] answering
//          {"items":[{"id","date","amount","debit_account","credit_account","confidence"}], "next": cursor|null}
// Each item becomes an event "item.paid" with a draft of two lines in state pending_review.
// config "timeout_ms" shortens the client's total time-out for the slow-service test.
#pragma once

#include <fmt/format.h>

#include <string>

#include "core/json.hpp"
#include "core/uuid.hpp"
#include "integrations/drafts.hpp"
#include "integrations/http_client.hpp"
#include "integrations/provider.hpp"

namespace integrations_test {

// Stands in for a real service: it turns each call into one GET through the framework's client and
// turns the answer into a result or an error. Both test_connection and sync take the time-out,
// base URL and bearer key from the context, so config and credentials decide where a request goes.
// A sync reads a single page, stores each item through the context's pool and counts new and
// skipped ones. The object keeps nothing between calls except its kind; the cursor comes in with
// the context and goes out in the outcome.
class ScriptedProvider final : public integrations::IntegrationProvider {
 public:
  explicit ScriptedProvider(std::string kind) : kind_(std::move(kind)) {}
  std::string_view kind() const override { return kind_; }
  std::string_view api_version() const override { return "test"; }
  std::string_view docs_url() const override { return "https://example.invalid/docs"; }
  std::vector<integrations::FieldSpec> credential_fields() const override { return {}; }
  std::vector<integrations::FieldSpec> config_fields() const override { return {}; }
  bool supports_sandbox() const override { return false; }

  // Only the status counts; the body is never read. A 401 becomes invalid_credentials and any
  // other status except 200 a provider error, while a failure to build the client or send the
  // request is passed on by TRY.
  integrations::IResult<void> test_connection(const integrations::SyncContext& context) const override {
    const auto client = TRY(client_for(context));
    const auto reply = TRY(client.get(base(context) + "/v2/me", headers(context)));
    if (reply.status == 401) return integrations::ifail(integrations::IntegrationError::invalid_credentials("401"));
    if (reply.status != 200) return integrations::ifail(integrations::IntegrationError::provider(std::to_string(reply.status)));
    return {};
  }

  integrations::IResult<integrations::SyncOutcome> sync(const integrations::SyncContext& context) const override {
    const auto client = TRY(client_for(context));
    std::string url = base(context) + "/v2/items";
    // The cursor is opaque text from the service, so it is encoded before it enters the query.
    // Without a cursor the request has no query and starts from the beginning.
    if (context.last_cursor) url += "?from=" + integrations::url_encode_component(*context.last_cursor);
    const auto reply = TRY(client.get(url, headers(context)));
    if (reply.status != 200) {
      // The body is cut short so that a large error page can't swell the message.
      return integrations::ifail(integrations::IntegrationError::provider(
          fmt::format("GET /v2/items returned {}: {}", reply.status, integrations::truncate_with_ellipsis(reply.body, 200))));
    }
    auto page = core::Json::parse(reply.body, 1 << 20);
    if (!page) return integrations::ifail(integrations::IntegrationError::provider("parse JSON: " + page.error()));
    integrations::SyncOutcome outcome;
    // A null or absent "next" leaves new_cursor unset. A given one is returned but not followed,
    // so the next page waits for the next run.
    if (const std::string* next = (*page)["next"].as_string()) outcome.new_cursor = *next;
    // An answer without an items array, such as {}, is a success with both counts at zero.
    if (const auto* items = (*page)["items"].as_array()) {
      for (const auto& item : *items) {
        if (store(context, item)) {
          ++outcome.events_processed;
        } else {
          ++outcome.events_skipped;
        }
      }
    }
    return outcome;
  }

 private:
  // The fallback host is under .invalid, a reserved domain that never resolves, so an integration
  // without mock_base_url can't reach a real service.
  static std::string base(const integrations::SyncContext& context) {
    const std::string* url = context.config["mock_base_url"].as_string();
    return url ? *url : "https://api.example.invalid";
  }
  // A missing api_key still sends the header, with an empty token, and leaves the refusal to the
  // service.
  static std::vector<std::string> headers(const integrations::SyncContext& context) {
    const std::string* key = context.credentials["api_key"].as_string();
    return {"Authorization: Bearer " + (key ? *key : std::string())};
  }
  static integrations::IResult<integrations::ProviderHttpClient> client_for(const integrations::SyncContext& context) {
    if (auto ms = context.config["timeout_ms"].as_int64()) return integrations::build_http_client(std::chrono::milliseconds(*ms));
    return integrations::build_payments_http_client();
  }
  // True when the item was new.
  bool store(const integrations::SyncContext& context, const core::Json& item) const {
    const std::string id = item["id"].as_string() ? *item["id"].as_string() : "";
    const std::string amount_text = item["amount"].as_string() ? *item["amount"].as_string() : "0";
    // A missing amount counts as "0", and text that doesn't parse falls back to a default Decimal,
    // so a bad amount doesn't abort the page.
    const auto amount = core::Decimal::parse_plain(amount_text).value_or(core::Decimal());
    integrations::SuggestedBooking booking;
    // Keeps the date part only: "2024-06-01T14:45:00" becomes "2024-06-01". A shorter string is
    // kept whole.
    booking.date = item["date"].as_string() ? item["date"].as_string()->substr(0, 10) : "";
    booking.description = "Item " + id;
    const auto text = [&](std::string_view key) {
      const std::string* value = item[key].as_string();
      return value ? *value : std::string();
    };
    // The amount sits in the second place here and in the third on the next line, so an item of
    // 10.00 gives 10.00 debit against 10.00 credit and the draft balances.
    booking.lines.push_back({text("debit_account"), amount, core::Decimal(), "Item " + id, std::nullopt, std::nullopt});
    booking.lines.push_back({text("credit_account"), core::Decimal(), amount, "Item " + id, std::nullopt, std::nullopt});
    const std::string confidence = text("confidence");
    // The row id is new for each attempt, so it can't reveal a repeated item. The service's own id
    // goes into external_id, and a repeat has to collide on columns other than the row id.
    const std::string event_id = core::new_uuid_v4().value_or(id);
    auto inserted = context.pool.write([&](storage::Connection& c) {
      // OR IGNORE turns a collision into zero changed rows instead of an error. An empty
      // confidence is stored as NULL, not as an empty string.
      return c.execute(
          "INSERT OR IGNORE INTO integration_events (id, integration_id, company_id, provider, external_id, event_type, "
          "payload_json, processed_at, match_confidence, suggested_lines_json, match_status) VALUES "
          "(?1, ?2, ?3, ?4, ?5, 'item.paid', ?6, strftime('%Y-%m-%dT%H:%M:%f+00:00', 'now'), ?7, ?8, 'pending_review')",
          event_id, context.integration_id, context.company_id, kind_, id, item.dump(),
          confidence.empty() ? std::optional<std::string>() : std::optional<std::string>(confidence),
          integrations::serialize_suggested_booking(booking));
    });
    // One changed row means a new item. Zero rows or a failed write both give false, and sync then
    // counts the item as skipped.
    return inserted && *inserted == 1;
  }

  // kind() hands out a view into this string, so such a view is valid only as long as the provider
  // lives.
  std::string kind_;
};

}  // namespace integrations_test
