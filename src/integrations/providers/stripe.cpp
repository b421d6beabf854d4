// Stripe (API v1): charges and payouts become events; succeeded charges get a payment draft with
// the fee from their balance transaction, paid payouts a payout draft once their bank line is there.
#include <fmt/format.h>

#include "core/log.hpp"
#include "core/text.hpp"
#include "integrations/drafts.hpp"
#include "integrations/providers/commerce.hpp"
#include "integrations/providers/payments.hpp"

namespace integrations::providers {

namespace {

constexpr std::string_view kBase = "https://api.stripe.com/v1";
// Each write is one transaction of at most this many items, so 600 items go in as 250, 250 and
// 100.
constexpr std::size_t kItemsPerWrite = 250;

// Settles before any request whether the key fits the integration. The first eight characters tell
// test from live, for secret (sk_) and restricted (rk_) keys alike, and that mode must agree with
// the sandbox flag. A missing or odd key is a credentials error; a sound key in the wrong mode is
// a configuration error.
IResult<std::string> stripe_key(const SyncContext& context) {
  const std::string* key = context.credentials.is_object() ? context.credentials["secret_key"].as_string() : nullptr;
  if (key == nullptr || key->empty()) return ifail(IntegrationError::invalid_credentials("secret_key missing"));
  const std::string_view head = std::string_view(*key).substr(0, 8);
  const bool test = key->size() >= 8 && (head == "sk_test_" || head == "rk_test_");
  const bool live = key->size() >= 8 && (head == "sk_live_" || head == "rk_live_");
  if (!test && !live) {
    return ifail(IntegrationError::invalid_credentials("Stripe secret-key must start with 'sk_test_' or 'sk_live_'"));
  }
  if (test && !context.sandbox) return ifail(IntegrationError::config("live-integratie verwacht sk_live_-key, kreeg sk_test_-key"));
  if (live && context.sandbox) return ifail(IntegrationError::config("sandbox-integratie verwacht sk_test_-key, kreeg sk_live_-key"));
  return *key;
}

// One charge or payout. The status becomes part of the event type, and the whole item is kept
// because its JSON text is stored with the event.
struct Listed {
  std::string id;
  std::string status;
  core::Json item;
};

struct StripeList {
  std::vector<Listed> items;
  // Set when the page limit ended the reading, so that sync can tell the cursor the list was cut
  // short.
  bool capped = false;
};

// Pages by "starting_after" the last id while "has_more" is true.
IResult<StripeList> read_list(const ProviderHttpClient& client, const std::string& base, const std::string& key,
                              std::string_view path, const std::string& first_query, TimeCursor* cursor) {
  StripeList out;
  const std::vector<std::string> headers{"Authorization: Bearer " + key};
  std::optional<std::string> after;
  for (int page = 0;; ++page) {
    // Tested before the request, so at most kPagesPerRunMax pages are fetched and the logged
    // number is that of the pages read.
    if (page == kPagesPerRunMax) {
      core::log::warn("stripe: {} stopped after {} pages in one run; the rest follows next run", path, page);
      out.capped = true;
      break;
    }
    std::string url = base + std::string(path) + first_query;
    // Joined with "&", so first_query must already hold the "?" and at least one parameter.
    if (after) url += "&starting_after=" + url_encode_component(*after);
    const JsonReply reply = TRY(get_json(client, url, headers, "Stripe", path));
    const core::Json::Array* data = reply.body["data"].as_array();
    if (data == nullptr || data->empty()) break;
    for (const auto& item : *data) {
      const auto id = text_of(item, "id");
      // The id is half of the key an event is recognised by later; an item without one cannot be
      // stored and is passed over.
      if (!id) continue;
      // Charges pass a cursor and move it by creation time. Payouts pass null, so they leave it
      // alone.
      if (cursor != nullptr) {
        if (auto created = item["created"].as_int64()) cursor->saw(core::Timestamp::from_unix_seconds(*created));
      }
      out.items.push_back({*id, text_of(item, "status").value_or("unknown"), item});
    }
    const auto more = reply.body["has_more"].as_bool();
    if (!more || !*more) break;
    // Taken from the page's last element, not from the last one kept in out.items. Without an id
    // there the next page has no starting point, so reading ends.
    after = text_of(data->back(), "id");
    if (!after) break;
  }
  return out;
}

// Stripe gives amounts as whole minor units, and the currency decides what they are worth: 1250 is
// 12.50 in eur but 1250 in jpy. A missing or non-integer value yields a default Decimal.
core::Decimal amount_of(const core::Json& item, std::string_view key, std::string_view currency) {
  if (auto minor = item[key].as_int64()) return minor_units_to_amount(*minor, currency);
  return core::Decimal();
}

// Gathers what a payment draft needs from a succeeded charge and lets payment_event build the row.
// It takes the open connection because it runs inside the transaction of store.
EventRow charge_event(storage::Connection& c, const SyncContext& context, const Listed& charge,
                      const MollieBookingConfig& config) {
  const std::string currency = text_of(charge.item, "currency").value_or("eur");
  PaymentFacts facts;
  facts.id = charge.id;
  facts.amount = amount_of(charge.item, "amount", currency);
  facts.currency = currency;
  facts.description = text_of(charge.item, "description").value_or("");
  if (const core::Json* metadata = charge.item.find("metadata")) facts.metadata = *metadata;
  // The net can be read because the charges query asks for the balance transaction expanded. Where
  // it is absent, settlement_amount stays unset.
  if (auto net = at_pointer(charge.item, "/balance_transaction/net").as_int64()) {
    facts.settlement_amount = minor_units_to_amount(*net, currency);
  }
  // A charge is booked on the UTC day Stripe created it.
  std::optional<std::string> booking_date;
  // A charge made at 00:30 on 2 July in Amsterdam is 22:30 UTC the day before, and so is booked on
  // 1 July. Without a creation time no booking date is passed.
  if (auto created = charge.item["created"].as_int64()) {
    booking_date = core::Timestamp::from_unix_seconds(*created).utc_date().to_string();
  }
  return payment_event(c, context.company_id, charge.id, "charge." + charge.status, charge.item.dump(), facts, config,
                       booking_date);
}

// Collects what fill_payout_draft needs. The statement descriptor serves as the reference and is
// repeated in the draft's text; the date is the arrival date, not the day the payout was created,
// and stays unset when Stripe gives none.
PayoutFacts payout_facts(const Listed& payout) {
  PayoutFacts facts;
  facts.id = payout.id;
  facts.reference = text_of(payout.item, "statement_descriptor").value_or("");
  facts.draft_text = "Stripe payout " + facts.reference;
  facts.amount = amount_of(payout.item, "amount", text_of(payout.item, "currency").value_or("eur"));
  if (auto arrival = payout.item["arrival_date"].as_int64()) {
    facts.date = core::Timestamp::from_unix_seconds(*arrival).to_rfc3339();
  }
  return facts;
}

struct Counts {
  std::uint64_t stored = 0;
  std::uint64_t skipped = 0;
};

// Stores the items in writes of a few hundred; `row_of` builds the event of an item not yet stored.
template <class RowOf>
IResult<void> store(const SyncContext& context, const std::vector<Listed>& items, Counts& counts, RowOf&& row_of) {
  for (std::size_t first = 0; first < items.size(); first += kItemsPerWrite) {
    const std::size_t last = std::min(items.size(), first + kItemsPerWrite);
    Counts chunk;
    // Read once per write, so all events of one transaction carry the same time.
    const std::string now = core::SystemClock().now().to_rfc3339();
    auto written = context.pool.transaction([&](storage::Connection& c) -> core::Result<void> {
      // Starts the count afresh on each run of this body, so running it again would not count
      // items twice.
      chunk = {};
      for (std::size_t i = first; i < last; ++i) {
        // The row is built before the check below, so row_of is called for known items too. The
        // builders in sync therefore look for the event themselves before they do the costly draft
        // work.
        EventRow row = TRY(row_of(c, items[i]));
        // An event is known by integration, item id and type together. The type holds the status,
        // so the same charge with a new status is stored as a further event.
        if (TRY(event_exists(c, context.integration_id, row.external_id, row.event_type))) {
          ++chunk.skipped;
          continue;
        }
        if (TRY(insert_event(c, context.integration_id, context.company_id, "stripe", row, now))) {
          ++chunk.stored;
        } else {
          ++chunk.skipped;
        }
      }
      return {};
    });
    if (!written) return ifail(from_database_error(written.error()));
    // Added after the transaction has succeeded, so the totals cover committed writes. When a
    // later write fails, the earlier ones stay stored and the run ends with the error.
    counts.stored += chunk.stored;
    counts.skipped += chunk.skipped;
  }
  return {};
}

// Connects the helpers above to the provider interface. Both test_connection and sync begin with
// stripe_key, so a key of the wrong mode is reported without a request being sent.
class StripeProvider final : public IntegrationProvider {
 public:
  std::string_view kind() const override { return "stripe"; }
  std::string_view api_version() const override { return "v1"; }
  std::string_view docs_url() const override { return "https://docs.stripe.com/api/charges/list"; }
  std::vector<FieldSpec> credential_fields() const override {
    FieldSpec secret = password_field("secret_key", "integrations.stripe.field.secret_key");
    secret.help_key = "integrations.stripe.help.secret_key";
    secret.placeholder = "sk_test_... of sk_live_...";
    FieldSpec webhook = password_field("webhook_secret", "integrations.stripe.field.webhook_secret");
    webhook.help_key = "integrations.stripe.help.webhook_secret";
    webhook.placeholder = "whsec_...";
    webhook.required = false;
    return {secret, webhook};
  }
  std::vector<FieldSpec> config_fields() const override {
    FieldSpec clearing = account_field("bank_stripe_account_id", "integrations.stripe.field.bank_stripe_account");
    clearing.help_key = "integrations.stripe.help.bank_stripe_account";
    std::vector<FieldSpec> out{clearing};
    // These three accounts differ in name alone, so their fields are built in one loop from the id
    // and the label suffix, and each is marked optional.
    for (auto [id, name] : {std::pair{"bank_account_id", "bank_account"}, std::pair{"fee_account_id", "fee_account"},
                            std::pair{"default_revenue_account_id", "default_revenue_account"}}) {
      FieldSpec field = account_field(id, std::string("integrations.field.") + name);
      field.help_key = std::string("integrations.help.") + name;
      field.required = false;
      out.push_back(std::move(field));
    }
    return out;
  }
  bool supports_sandbox() const override { return true; }

  IResult<void> test_connection(const SyncContext& context) const override {
    const std::string key = TRY(stripe_key(context));
    const auto client = TRY(build_payments_http_client());
    // Reading the balance changes nothing at Stripe. A 401 is told apart from other failures so
    // that the user is pointed to the key.
    const auto reply = TRY(client.get(api_base(context.config, kBase) + "/balance", {"Authorization: Bearer " + key}));
    if (reply.status >= 200 && reply.status <= 299) return {};
    if (reply.status == 401) return ifail(IntegrationError::invalid_credentials("Stripe wees de secret-key af (401)"));
    return ifail(IntegrationError::provider(fmt::format("Stripe /balance returned {}: {}", status_text(reply.status),
                                                        truncate_with_ellipsis(reply.body, 200))));
  }

  IResult<SyncOutcome> sync(const SyncContext& context) const override {
    const std::string key = TRY(stripe_key(context));
    const std::string base = api_base(context.config, kBase);
    const auto client = TRY(build_payments_http_client());
    const StripeBookingConfig booking = read_stripe_booking_config(context.config);
    // The draft builders take the Mollie shapes, so the Stripe settings are copied into them. The
    // values go by position: a change in the order of the struct's fields must be followed here.
    const MollieBookingConfig booking_config{booking.bank_stripe_account_id, booking.fee_account_id,
                                             booking.fee_pattern, booking.default_revenue_account_id,
                                             booking.auto_confirm_mode};
    const StripePayoutConfig payout = read_stripe_payout_config(context.config);
    const MollieSettlementConfig payout_config{payout.bank_account_id, payout.bank_stripe_account_id};

    // Charges newest first down to the last run's newest creation time less the look-back; the
    // balance transaction is expanded so that the fee (amount less net) is known.
    TimeCursor cursor = time_cursor(context.last_cursor);
    std::string charges_query = "?limit=100&expand%5B%5D=data.balance_transaction";
    // The brackets of "created[gte]" are percent-encoded. Without a floor the filter is left out
    // and the list runs back until it ends or reaches the page limit.
    if (auto floor = cursor.floor()) charges_query += "&created%5Bgte%5D=" + std::to_string(floor->unix_seconds());
    const StripeList charges = TRY(read_list(client, base, key, "/charges", charges_query, &cursor));
    // Payouts carry no date filter: a payout's status can change after it was first listed, and a
    // filter on creation would hide that. Known ones are skipped on storing. Both lists are read
    // in full before the first write, so a failed request leaves nothing half stored.
    const StripeList payouts = TRY(read_list(client, base, key, "/payouts", "?limit=100", nullptr));

    Counts counts;
    TRY(store(context, charges.items, counts, [&](storage::Connection& c, const Listed& charge) -> core::Result<EventRow> {
      const std::string type = "charge." + charge.status;
      // A bare row is enough when no draft is due: the charge did not succeed, its event is stored
      // already, or it has a draft. The status is tested first, which spares the two queries for
      // other charges.
      if (charge.status != "succeeded" || TRY(event_exists(c, context.integration_id, charge.id, type)) ||
          TRY(item_has_draft(c, context.integration_id, charge.id))) {
        return EventRow{charge.id, type, charge.item.dump()};
      }
      return charge_event(c, context, charge, booking_config);
    }));
    TRY(store(context, payouts.items, counts, [&](storage::Connection& c, const Listed& item) -> core::Result<EventRow> {
      // Typed "paid" only once paid, so a payout first seen pending gets its draft when it is paid.
      const bool paid = item.status == "paid";
      // A payout seen as pending and later as paid leaves two events, "payout.pending" and
      // "payout.paid".
      EventRow row{item.id, paid ? "payout.paid" : "payout." + item.status, item.item.dump()};
      if (paid && !TRY(event_exists(c, context.integration_id, row.external_id, row.event_type))) {
        TRY(fill_payout_draft(c, context.company_id, payout_facts(item), payout_config, row));
      }
      return row;
    }));
    // Runs after the store above, so payouts from this run take part as well. The events are
    // committed by then, so a failure here is logged and does not fail the sync.
    if (auto rematched = rematch_payouts(context.pool, context.integration_id, context.company_id, "payout.paid",
                                          payout_config);
        !rematched) {
      core::log::warn("stripe: re-matching payouts of {} failed: {}", context.integration_id,
                      rematched.error().display());
    }
    SyncOutcome outcome;
    outcome.events_processed = counts.stored;
    outcome.events_skipped = counts.skipped;
    outcome.new_cursor = cursor.next(context.last_cursor, charges.capped);
    return outcome;
  }
};

}  // namespace

ProviderHandle make_stripe_provider() { return std::make_shared<StripeProvider>(); }

}  // namespace integrations::providers
