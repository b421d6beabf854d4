// Mollie (REST v2): payments and settlements become events; paid and authorised payments get a
// draft, paid-out settlements a payout draft once their bank line is there.
#include <fmt/format.h>

#include "core/log.hpp"
#include "integrations/drafts.hpp"
#include "integrations/providers/commerce.hpp"
#include "integrations/providers/payments.hpp"

namespace integrations::providers {

namespace {

constexpr std::string_view kBase = "https://api.mollie.com/v2";
constexpr std::string_view kTestPrefix = "test_";
constexpr std::string_view kLivePrefix = "live_";
// Bounds how many payments one database transaction covers, not how many a page holds.
constexpr std::size_t kItemsPerWrite = 250;

// Checks the key's mode against the integration's before any request is made. A "test_" key needs
// sandbox true and a "live_" key needs it false; a key with neither prefix is a credentials error,
// while a mismatch of modes is a configuration error.
IResult<void> check_mollie_key_prefix(std::string_view key, bool sandbox) {
  const bool test = key.size() >= 5 && key.starts_with(kTestPrefix);
  const bool live = key.size() >= 5 && key.starts_with(kLivePrefix);
  if (!test && !live) {
    return ifail(IntegrationError::invalid_credentials(
        fmt::format("Mollie API-key must start with '{}' or '{}'", kTestPrefix, kLivePrefix)));
  }
  if (test && !sandbox) {
    // Cutting the prefixes to four characters drops the underscore, so the message speaks of a
    // "live" and a "test" key.
    return ifail(IntegrationError::config(fmt::format("live-integratie verwacht {}-key, kreeg {}-key",
                                                      kLivePrefix.substr(0, 4), kTestPrefix.substr(0, 4))));
  }
  if (live && sandbox) {
    return ifail(IntegrationError::config(fmt::format("sandbox-integratie verwacht {}-key, kreeg {}-key",
                                                      kTestPrefix.substr(0, 4), kLivePrefix.substr(0, 4))));
  }
  return {};
}

// Both test_connection and sync get their key here, so neither sends a request with a key that is
// missing, empty or of the wrong mode.
IResult<std::string> mollie_key(const SyncContext& context) {
  const std::string* key = context.credentials.is_object() ? context.credentials["api_key"].as_string() : nullptr;
  if (key == nullptr || key->empty()) return ifail(IntegrationError::invalid_credentials("api_key missing"));
  TRY(check_mollie_key_prefix(*key, context.sandbox));
  return *key;
}

// The "from" value of a next link's query, as Mollie wrote it.
std::optional<std::string> next_page_from(std::string_view href) {
  // For "?limit=250&from=tr_7" the first part is "limit=250", which is passed over, and the second
  // gives "tr_7". A link without a query or without "from" gives nullopt, which read_list takes as
  // the last page.
  const std::size_t query = href.find('?');
  if (query == std::string_view::npos) return std::nullopt;
  std::string_view rest = href.substr(query + 1);
  while (!rest.empty()) {
    const std::size_t amp = rest.find('&');
    const std::string_view part = rest.substr(0, amp);
    if (part.starts_with("from=")) return std::string(part.substr(5));
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

struct ListedItem {
  std::string id;
  std::string status;
  core::Json item;
};

// The flag capped is set only when the page limit ended the reading; sync passes it to the cursor
// for payments.
struct MollieList {
  std::vector<ListedItem> items;
  bool capped = false;
};

// Reads a list newest first, page by page, until a page is empty, has no next link, or (with a
// floor) an item created before it is met.
IResult<MollieList> read_list(const ProviderHttpClient& client, const std::string& base, const std::string& key,
                              std::string_view list, TimeCursor* cursor) {
  MollieList out;
  const std::string path = "/" + std::string(list);
  const std::vector<std::string> headers{"Authorization: Bearer " + key};
  std::optional<std::string> from;
  for (int page = 0;; ++page) {
    // Pages count from 0, so 400 are read before this stops the loop. It is reached only when the
    // last page read named a next one, so a list of exactly 400 pages does not count as capped.
    if (page == kPagesPerRunMax) {
      core::log::warn("mollie: {} stopped after {} pages in one run; the rest follows next run", path, page);
      out.capped = true;
      break;
    }
    std::string url = base + path + "?limit=250";
    if (from) url += "&from=" + url_encode_component(*from);
    const JsonReply reply = TRY(get_json(client, url, headers, "Mollie", path));
    const core::Json& items = at_pointer(reply.body, "/_embedded/" + std::string(list));
    const core::Json::Array* array = items.as_array();
    // A reply without the expected array ends the list just as an empty page does, and what
    // earlier pages gave is kept.
    if (array == nullptr || array->empty()) break;
    for (const auto& item : *array) {
      const auto id = text_of(item, "id");
      // An item without an id could not be recognised on a later run, so it is dropped before it
      // can touch the cursor.
      if (!id) continue;
      if (cursor != nullptr) {
        const auto created = parse_time(text_of(item, "createdAt"));
        // Because the list runs newest first, everything after this item is older too. The items
        // gathered so far are returned with capped still false, so the cursor may advance.
        if (cursor->below_floor(created)) return out;
        // An item whose creation time is absent or unreadable is still kept; it just does not move
        // the cursor.
        if (created) cursor->saw(*created);
      }
      out.items.push_back({*id, text_of(item, "status").value_or("unknown"), item});
    }
    // Only the "from" value is taken from the link. The next URL is built on base again, so paging
    // stays on the configured host and the key is not sent to one named in a reply.
    const std::string* href = at_pointer(reply.body, "/_links/next/href").as_string();
    from = href ? next_page_from(*href) : std::nullopt;
    if (!from) break;
  }
  return out;
}

struct Counts {
  std::uint64_t stored = 0;
  std::uint64_t skipped = 0;
};

// Writes in groups: 600 payments become 0-249, 250-499 and 500-599, each in its own transaction.
// If a later group fails, the earlier ones stay stored and the run returns no new cursor; the next
// run meets them again and skips them through event_exists.
IResult<void> store_payments(const SyncContext& context, const std::vector<ListedItem>& payments,
                             const MollieBookingConfig& config, Counts& counts) {
  for (std::size_t first = 0; first < payments.size(); first += kItemsPerWrite) {
    const std::size_t last = std::min(payments.size(), first + kItemsPerWrite);
    Counts chunk;
    const std::string now = core::SystemClock().now().to_rfc3339();
    auto written = context.pool.transaction([&](storage::Connection& c) -> core::Result<void> {
      // Starts the tally afresh each time the body runs, so a repeated body would not count its
      // payments twice.
      chunk = {};
      for (std::size_t i = first; i < last; ++i) {
        const ListedItem& payment = payments[i];
        const std::string type = "payment." + payment.status;
        // The status is part of the type, so a payment read again within the look-back is skipped
        // while unchanged, yet gets a second event once "payment.open" has become "payment.paid".
        if (TRY(event_exists(c, context.integration_id, payment.id, type))) {
          ++chunk.skipped;
          continue;
        }
        EventRow row;
        // The draft lookup runs only for these two statuses. A payment drafted when authorized is
        // stored as a plain event when it is later paid, unless that first draft was rejected;
        // otherwise it would be booked twice.
        if ((payment.status == "paid" || payment.status == "authorized") &&
            !TRY(item_has_draft(c, context.integration_id, payment.id))) {
          row = payment_event(c, context.company_id, payment.id, type, payment.item.dump(),
                              mollie_payment_facts(payment.id, payment.item), config);
        } else {
          row = EventRow{payment.id, type, payment.item.dump()};
        }
        if (TRY(insert_event(c, context.integration_id, context.company_id, "mollie", row, now))) {
          ++chunk.stored;
        } else {
          ++chunk.skipped;
        }
      }
      return {};
    });
    if (!written) return ifail(from_database_error(written.error()));
    // Added only after the transaction succeeded, so rows of a failed group are not reported as
    // stored.
    counts.stored += chunk.stored;
    counts.skipped += chunk.skipped;
  }
  return {};
}

PayoutFacts settlement_facts(const ListedItem& settlement) {
  PayoutFacts facts;
  facts.id = settlement.id;
  facts.reference = text_of(settlement.item, "reference").value_or("");
  facts.draft_text = "ref " + facts.reference;
  // A missing or unreadable amount leaves the default of PayoutFacts in place and raises no error.
  if (const std::string* value = at_pointer(settlement.item, "/amount/value").as_string()) {
    if (auto amount = core::Decimal::parse_plain(*value)) facts.amount = *amount;
  }
  // The first key present decides, and createdAt is consulted only when settledAt is absent
  // altogether. A settledAt that is present but not text leaves the date at its default.
  for (std::string_view key : {"settledAt", "createdAt"}) {
    if (const core::Json* at = settlement.item.is_object() ? settlement.item.find(key) : nullptr) {
      if (const std::string* text = at->as_string()) facts.date = *text;
      break;
    }
  }
  return facts;
}

// All settlements share one transaction, so a failure on one of them stores none. The caller's
// counts are raised only after it has succeeded.
IResult<void> store_settlements(const SyncContext& context, const std::vector<ListedItem>& settlements,
                                const MollieSettlementConfig& config, Counts& counts) {
  Counts chunk;
  const std::string now = core::SystemClock().now().to_rfc3339();
  auto written = context.pool.transaction([&](storage::Connection& c) -> core::Result<void> {
    chunk = {};
    for (const auto& settlement : settlements) {
      // Typed "paid" only once paid out, so the payout of a settlement first seen open is recorded
      // (and drafted) when it happens.
      const bool paid_out = settlement.status == "paidout";
      const std::string type = paid_out ? "settlement.paid" : "settlement." + settlement.status;
      if (TRY(event_exists(c, context.integration_id, settlement.id, type))) {
        ++chunk.skipped;
        continue;
      }
      EventRow row{settlement.id, type, settlement.item.dump()};
      // The draft is filled into the row before the insert, so event and draft are stored
      // together. A failure here ends the transaction instead of storing a paid settlement without
      // its draft step.
      if (paid_out) TRY(fill_payout_draft(c, context.company_id, settlement_facts(settlement), config, row));
      if (TRY(insert_event(c, context.integration_id, context.company_id, "mollie", row, now))) {
        ++chunk.stored;
      } else {
        ++chunk.skipped;
      }
    }
    return {};
  });
  if (!written) return ifail(from_database_error(written.error()));
  counts.stored += chunk.stored;
  counts.skipped += chunk.skipped;
  return {};
}

// Reads payments and settlements over HTTP, turns them into events and hands back a cursor based
// on payments alone. It keeps nothing between calls: the key, base URL and previous cursor come
// from the SyncContext.
class MollieProvider final : public IntegrationProvider {
 public:
  std::string_view kind() const override { return "mollie"; }
  std::string_view api_version() const override { return "v2"; }
  std::string_view docs_url() const override { return "https://docs.mollie.com/reference/list-payments"; }
  std::vector<FieldSpec> credential_fields() const override {
    FieldSpec key = password_field("api_key", "integrations.mollie.field.api_key");
    key.help_key = "integrations.mollie.help.api_key";
    key.placeholder = std::string(kTestPrefix) + std::string(30, 'x');
    return {key};
  }
  std::vector<FieldSpec> config_fields() const override {
    FieldSpec profile = text_field("profile_id", "integrations.mollie.field.profile_id");
    profile.help_key = "integrations.mollie.help.profile_id";
    profile.required = false;
    profile.placeholder = "pfl_xxxxxxxxxx";
    return {profile};
  }
  bool supports_sandbox() const override { return true; }

  IResult<void> test_connection(const SyncContext& context) const override {
    const std::string key = TRY(mollie_key(context));
    const auto client = TRY(build_payments_http_client());
    // Listing the methods only reads, so a test changes nothing at the service. Only a 401 is
    // blamed on the key; other failures are reported with the status and the start of the body.
    const auto reply = TRY(client.get(api_base(context.config, kBase) + "/methods", {"Authorization: Bearer " + key}));
    if (reply.status >= 200 && reply.status <= 299) return {};
    if (reply.status == 401) return ifail(IntegrationError::invalid_credentials("Mollie wees de API-key af (401)"));
    return ifail(IntegrationError::provider(fmt::format("Mollie /methods returned {}: {}", status_text(reply.status),
                                                        truncate_with_ellipsis(reply.body, 200))));
  }

  IResult<SyncOutcome> sync(const SyncContext& context) const override {
    const std::string key = TRY(mollie_key(context));
    const std::string base = api_base(context.config, kBase);
    const auto client = TRY(build_payments_http_client());
    // Everything is read before anything is written: a run that fails half-way stores nothing.
    TimeCursor cursor = time_cursor(context.last_cursor);
    // Fills the cursor as it reads, so it must come before cursor.next below.
    const MollieList payments = TRY(read_list(client, base, key, "payments", &cursor));
    // With no cursor there is no floor: every run reads settlements from the newest on, so one
    // created long ago is still noticed when it is paid out. Those already stored are skipped by
    // their type.
    const MollieList settlements = TRY(read_list(client, base, key, "settlements", nullptr));

    Counts counts;
    const MollieSettlementConfig settlement_config = read_mollie_settlement_config(context.config);
    TRY(store_payments(context, payments.items, read_mollie_booking_config(context.config), counts));
    TRY(store_settlements(context, settlements.items, settlement_config, counts));
    // Runs after the settlements are stored, so new ones take part as well. The type must equal
    // the one store_settlements writes for a paid-out settlement. A failure is only logged,
    // because the events are already stored and the run's result still holds.
    if (auto rematched = rematch_payouts(context.pool, context.integration_id, context.company_id,
                                          "settlement.paid", settlement_config);
        !rematched) {
      core::log::warn("mollie: re-matching payouts of {} failed: {}", context.integration_id,
                      rematched.error().display());
    }
    SyncOutcome outcome;
    outcome.events_processed = counts.stored;
    outcome.events_skipped = counts.skipped;
    // Reached only when both stores succeeded; any earlier error returns without a cursor.
    outcome.new_cursor = cursor.next(context.last_cursor, payments.capped);
    return outcome;
  }
};

}  // namespace

ProviderHandle make_mollie_provider() { return std::make_shared<MollieProvider>(); }

}  // namespace integrations::providers
