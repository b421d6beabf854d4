// Shopify (Admin REST 2024-07) and WooCommerce (wc/v3): orders become events; a paid order gets a
// draft of its total on the webshop account against revenue and VAT.
#include <fmt/format.h>

#include "core/crypto.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "integrations/builders.hpp"
#include "integrations/drafts.hpp"
#include "integrations/providers/commerce.hpp"
#include "integrations/providers/kit.hpp"
#include "integrations/providers/payments.hpp"
#include "integrations/providers/webshops.hpp"

namespace integrations::providers {

namespace {

// An order in the form the draft builder takes, beside the item it was read from. The item's JSON
// text is what the event stores, so fields not copied into the order are kept as well.
struct ListedOrder {
  WebshopOrder order;
  std::optional<core::Timestamp> updated;
  core::Json item;
};

struct OrderList {
  std::vector<ListedOrder> orders;
  // Set when the page limit ended the reading; outcome_of passes it on to the cursor.
  bool capped = false;
};

// Both shops write amounts as text, such as "12.50", which keeps them exact. A JSON number or a
// text that does not parse gives nullopt, and the callers then use a default Decimal.
std::optional<core::Decimal> decimal_of(const core::Json& item, std::string_view key) {
  const std::string* text = item[key].as_string();
  if (text == nullptr) return std::nullopt;
  auto parsed = core::Decimal::parse_plain(*text);
  return parsed ? std::optional(*parsed) : std::nullopt;
}

// The id as text, whichever form the shop uses. WooCommerce orders may bring a text id, Shopify
// orders must bring an integer. An integer that does not fit 64 bits has no usable id, and its
// order is passed over.
std::optional<std::string> int_or_text_id(const core::Json& value, bool allow_text) {
  if (value.is_integer()) {
    if (auto id = value.as_int64()) return std::to_string(*id);
    return std::nullopt;
  }
  if (allow_text) {
    if (const std::string* text = value.as_string()) return *text;
  }
  return std::nullopt;
}

// WooCommerce writes its GMT times without an offset.
std::optional<core::Timestamp> gmt_time(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  // Tried as it stands first, so a time that does carry an offset does not get a second one.
  // "2024-07-01T10:00:00" is read on the next line as "2024-07-01T10:00:00Z".
  if (auto parsed = parse_time(text)) return parsed;
  return parse_time(*text + "Z");
}

struct Counts {
  std::uint64_t stored = 0;
  std::uint64_t skipped = 0;
};

// Stores the orders of either shop, 250 to a transaction, and adds a draft to the paid ones. The
// existence check, the draft check and the insert share one connection inside the transaction, so
// an order and its draft are stored together or not at all. Earlier transactions stay stored when
// a later one fails.
IResult<void> record_orders(const SyncContext& context, std::string_view kind, const std::vector<ListedOrder>& orders,
                            const WebshopBookingConfig& config, Counts& counts) {
  constexpr std::size_t kOrdersPerWrite = 250;
  for (std::size_t first = 0; first < orders.size(); first += kOrdersPerWrite) {
    const std::size_t last = std::min(orders.size(), first + kOrdersPerWrite);
    Counts chunk;
    const std::string now = core::SystemClock().now().to_rfc3339();
    auto written = context.pool.transaction([&](storage::Connection& c) -> core::Result<void> {
      // The lambda fills a count outside itself, so it resets that count first; a second run of
      // the body would otherwise add to the first.
      chunk = {};
      for (std::size_t i = first; i < last; ++i) {
        const WebshopOrder& order = orders[i].order;
        // The status is part of the type, so an order seen as "paid" and later as "refunded"
        // leaves two events, while the same status seen again is skipped.
        EventRow row{order.id, "order." + order.status, orders[i].item.dump()};
        if (TRY(event_exists(c, context.integration_id, row.external_id, row.event_type))) {
          ++chunk.skipped;
          continue;
        }
        // One live draft per order: an order drafted when it was processing gets none when
        // completed, unless that draft was rejected.
        if (is_paid_webshop_status(order.status) && !TRY(item_has_draft(c, context.integration_id, order.id))) {
          SuggestedBooking draft = build_webshop_order_draft(order, config);
          // An order in another currency still gets its draft, with an issue attached for whoever
          // handles it; the amounts are not converted. The comparison ignores case, so "eur"
          // raises no issue.
          if (core::to_upper_ascii(order.currency) != "EUR") draft.issues.emplace_back(kCurrencyIssue);
          row.suggested_lines_json = serialize_suggested_booking(draft);
          // Set together with the suggested lines. An order that is unpaid or already has a draft
          // leaves both fields at their defaults.
          row.match_status = std::string(kMatchStatusPending);
        }
        if (TRY(insert_event(c, context.integration_id, context.company_id, kind, row, now))) {
          ++chunk.stored;
        } else {
          ++chunk.skipped;
        }
      }
      return {};
    });
    if (!written) return ifail(from_database_error(written.error()));
    // Added once the transaction has succeeded, so orders of a failed write are not counted.
    counts.stored += chunk.stored;
    counts.skipped += chunk.skipped;
  }
  return {};
}

// The new cursor is worked out from the times seen, the previous cursor and whether the reading
// was cut short. Call it after record_orders has succeeded: the cursor must not pass orders that
// were not stored.
SyncOutcome outcome_of(const Counts& counts, const TimeCursor& cursor, const SyncContext& context, bool capped) {
  SyncOutcome outcome;
  outcome.events_processed = counts.stored;
  outcome.events_skipped = counts.skipped;
  outcome.new_cursor = cursor.next(context.last_cursor, capped);
  return outcome;
}

// The accounts a webshop draft is booked on are the same for both shops, so both providers append
// these fields after their own.
std::vector<FieldSpec> booking_fields() {
  std::vector<FieldSpec> out;
  for (auto [id, name] : {std::pair{"bank_webshop_account_id", "bank_webshop_account"},
                          std::pair{"default_revenue_account_id", "default_revenue_account"},
                          std::pair{"vat_account_id", "vat_account"}}) {
    FieldSpec field = account_field(id, std::string("integrations.field.") + name);
    field.help_key = std::string("integrations.help.") + name;
    out.push_back(std::move(field));
  }
  return out;
}

// An empty text counts as absent, so the real shop address is then used.
std::optional<std::string> mock_base(const core::Json& config) {
  const std::string* mock = config["mock_base_url"].as_string();
  if (mock != nullptr && !mock->empty()) return *mock;
  return std::nullopt;
}

// ---- Shopify ----

constexpr std::string_view kShopifyVersion = "2024-07";

// The credentials are tested for being an object before the key is looked up; anything else is
// reported as a missing token.
IResult<std::string> shopify_token(const SyncContext& context) {
  const std::string* token = context.credentials.is_object() ? context.credentials["access_token"].as_string() : nullptr;
  if (token == nullptr || token->empty()) return ifail(IntegrationError::invalid_credentials("access_token missing"));
  return *token;
}

IResult<std::string> shopify_base_url(const core::Json& config) {
  if (auto mock = mock_base(config)) return *mock;
  const ShopifyConfig shop = read_shopify_config(config);
  if (!shop.shop_domain || shop.shop_domain->empty()) return ifail(IntegrationError::config("shop_domain missing"));
  // A view into shop, which has to stay alive until the address has been formatted.
  std::string_view domain = *shop.shop_domain;
  while (domain.starts_with("https://")) domain.remove_prefix(8);
  while (domain.ends_with('/')) domain.remove_suffix(1);
  // Only a host name: a scheme, port, path, user or query would let the address point elsewhere.
  if (!is_host_name(domain)) return ifail(IntegrationError::config("shop_domain is no host name"));
  return fmt::format("https://{}/admin/api/{}", domain, kShopifyVersion);
}

// Maps a Shopify order to the shared form. The number shown is the order's name, or else "#" with
// the order number, so 1001 gives "#1001", or else the id. The status is the financial one, since
// payment decides whether a draft is due. Missing amounts become a default Decimal and a missing
// currency EUR.
WebshopOrder shopify_order(std::string id, const core::Json& item) {
  WebshopOrder order;
  order.id = std::move(id);
  if (const std::string* name = item["name"].as_string()) {
    order.number = *name;
  } else if (auto number = item["order_number"].is_integer() ? item["order_number"].as_int64() : std::nullopt) {
    order.number = "#" + std::to_string(*number);
  } else {
    order.number = order.id;
  }
  order.created_at = text_of(item, "created_at").value_or("");
  order.currency = item["currency"].as_string() ? *item["currency"].as_string() : std::string("EUR");
  order.status = text_of(item, "financial_status").value_or("");
  if (const core::Json* customer = item.find("customer"); customer && customer->is_object()) {
    // Joined with a space and then trimmed, so a customer with one of the two names gets no stray
    // space. When both are missing the result is empty and customer_name stays unset.
    const std::string name = std::string(core::trim(text_of(*customer, "first_name").value_or("") + " " +
                                                    text_of(*customer, "last_name").value_or("")));
    if (!name.empty()) order.customer_name = name;
  }
  order.total = decimal_of(item, "total_price").value_or(core::Decimal());
  order.tax = decimal_of(item, "total_tax").value_or(core::Decimal());
  return order;
}

// The token goes in Shopify's own header instead of Authorization. Token and address are both
// checked before a client is built, so a configuration error costs no request.
class ShopifyProvider final : public IntegrationProvider {
 public:
  std::string_view kind() const override { return "shopify"; }
  std::string_view api_version() const override { return kShopifyVersion; }
  std::string_view docs_url() const override {
    return "https://shopify.dev/docs/api/admin-rest/2024-07/resources/order";
  }
  std::vector<FieldSpec> credential_fields() const override {
    FieldSpec token = password_field("access_token", "integrations.field.access_token");
    token.placeholder = "shpat_...";
    return {token};
  }
  std::vector<FieldSpec> config_fields() const override {
    FieldSpec domain = text_field("shop_domain", "integrations.field.shop_domain");
    domain.help_key = "integrations.help.shopify_shop_domain";
    domain.placeholder = "mijnshop.myshopify.com";
    std::vector<FieldSpec> out{domain};
    for (auto& field : booking_fields()) out.push_back(std::move(field));
    return out;
  }
  bool supports_sandbox() const override { return false; }

  IResult<void> test_connection(const SyncContext& context) const override {
    const std::string token = TRY(shopify_token(context));
    const std::string base = TRY(shopify_base_url(context.config));
    const auto client = TRY(build_rest_http_client());
    // The host comes from the user's settings, and the client is told so by HostOrigin::UserGiven;
    // sync does the same for its pages.
    const auto reply = TRY(client.get(base + "/shop.json", {"X-Shopify-Access-Token: " + token}, HostOrigin::UserGiven));
    if (reply.status >= 200 && reply.status <= 299) return {};
    if (reply.status == 401) return ifail(IntegrationError::invalid_credentials("Shopify wees het access-token af (401)"));
    return ifail(IntegrationError::provider("Shopify /shop.json returned " + status_text(reply.status)));
  }

  IResult<SyncOutcome> sync(const SyncContext& context) const override {
    const std::string token = TRY(shopify_token(context));
    const std::string base = TRY(shopify_base_url(context.config));
    const auto client = TRY(build_rest_http_client());
    const std::vector<std::string> headers{"X-Shopify-Access-Token: " + token};
    // Orders changed since the newest update time of the last run; a status change moves it.
    TimeCursor cursor = time_cursor(context.last_cursor);
    // Shopify lists open orders alone unless asked otherwise; "status=any" brings in closed and
    // cancelled ones too.
    std::string url = base + "/orders.json?limit=100&status=any";
    // The stored cursor text is sent unchanged, once it has been read as a time. On a first run
    // there is no filter and the list starts without a lower bound.
    if (cursor.previous) url += "&updated_at_min=" + url_encode_component(*context.last_cursor);
    OrderList list;
    for (int page = 0;; ++page) {
      if (page == kPagesPerRunMax) {
        core::log::warn("shopify: /orders.json stopped after {} pages in one run; the rest follows next run", page);
        list.capped = true;
        break;
      }
      const JsonReply reply =
          TRY(get_json(client, url, headers, "Shopify", "/orders.json", false, HostOrigin::UserGiven));
      const core::Json::Array* orders = reply.body["orders"].as_array();
      if (orders == nullptr || orders->empty()) break;
      for (const auto& item : *orders) {
        auto id = int_or_text_id(item["id"], false);
        // Passed over before the update time is looked at, so an order without a usable id does
        // not move the cursor.
        if (!id) continue;
        const auto updated = parse_time(text_of(item, "updated_at"));
        if (updated) cursor.saw(*updated);
        list.orders.push_back({shopify_order(std::move(*id), item), updated, item});
      }
      const auto page_info = next_page_info(reply.link);
      if (!page_info) break;
      // Only the page_info value is taken from the Link header and the address is rebuilt on the
      // configured base, so the token is not sent to a host named in a reply. The filters are
      // dropped on purpose: Shopify accepts no status or date filter beside page_info, which
      // already stands for the first query.
      url = base + "/orders.json?limit=100&page_info=" + url_encode_component(*page_info);
    }
    Counts counts;
    // Runs after the last page has been read. A request that fails halfway ends the run with
    // nothing stored and no new cursor, and the next run starts from the same point.
    TRY(record_orders(context, "shopify", list.orders, read_webshop_booking_config(context.config), counts));
    return outcome_of(counts, cursor, context, list.capped);
  }
};

// ---- WooCommerce ----

struct WooCredentials {
  std::string key, secret;
};

// Reports the first of the two that is missing. The secret is looked up without another object
// test, because credentials that are no object have already failed on the key.
IResult<WooCredentials> woo_credentials(const core::Json& credentials) {
  const std::string* key = credentials.is_object() ? credentials["consumer_key"].as_string() : nullptr;
  if (key == nullptr || key->empty()) return ifail(IntegrationError::invalid_credentials("consumer_key missing"));
  const std::string* secret = credentials["consumer_secret"].as_string();
  if (secret == nullptr || secret->empty()) return ifail(IntegrationError::invalid_credentials("consumer_secret missing"));
  return WooCredentials{*key, *secret};
}

IResult<std::string> woo_base_url(const core::Json& config) {
  if (auto mock = mock_base(config)) return *mock;
  const WooConfig woo = read_woo_config(config);
  if (!woo.shop_url || woo.shop_url->empty()) return ifail(IntegrationError::config("shop_url missing"));
  std::string_view url = *woo.shop_url;
  while (url.ends_with('/')) url.remove_suffix(1);
  // The consumer key and secret travel in a Basic header: never over plain http.
  if (!core::to_lower_ascii(url.substr(0, 8)).starts_with("https://")) {
    return ifail(IntegrationError::config("shop_url must use https"));
  }
  return std::string(url) + "/wp-json/wc/v3";
}

// Maps a WooCommerce order to the shared form, with the same fallbacks for currency and amounts as
// shopify_order. The customer comes from the billing address.
WebshopOrder woo_order(std::string id, const core::Json& item) {
  WebshopOrder order;
  order.id = std::move(id);
  order.number = text_of(item, "number").value_or(order.id);
  // The presence of the GMT field decides, not its value: when it is there but holds no text, the
  // creation time stays empty and the shop's local time is not used in its place.
  if (const core::Json* gmt = item.find("date_created_gmt")) {
    order.created_at = gmt->as_string() ? *gmt->as_string() : std::string();
  } else {
    order.created_at = text_of(item, "date_created").value_or("");
  }
  order.currency = item["currency"].as_string() ? *item["currency"].as_string() : std::string("EUR");
  order.status = text_of(item, "status").value_or("");
  const std::string first = at_pointer(item, "/billing/first_name").as_string()
                                ? *at_pointer(item, "/billing/first_name").as_string() : std::string();
  const std::string last = at_pointer(item, "/billing/last_name").as_string()
                               ? *at_pointer(item, "/billing/last_name").as_string() : std::string();
  // Left unset when both names are empty, so that "no name" and an empty name are not confused.
  if (!first.empty() || !last.empty()) order.customer_name = std::string(core::trim(first + " " + last));
  order.total = decimal_of(item, "total").value_or(core::Decimal());
  order.tax = decimal_of(item, "total_tax").value_or(core::Decimal());
  return order;
}

// Follows the same steps as ShopifyProvider, with a key and secret in a Basic header and pages
// asked for by number instead of by token.
class WooCommerceProvider final : public IntegrationProvider {
 public:
  std::string_view kind() const override { return "woocommerce"; }
  std::string_view api_version() const override { return "v3"; }
  std::string_view docs_url() const override { return "https://woocommerce.com/document/woocommerce-rest-api/"; }
  std::vector<FieldSpec> credential_fields() const override {
    FieldSpec key = password_field("consumer_key", "integrations.field.consumer_key");
    key.placeholder = "ck_...";
    FieldSpec secret = password_field("consumer_secret", "integrations.field.consumer_secret");
    secret.placeholder = "cs_...";
    return {key, secret};
  }
  std::vector<FieldSpec> config_fields() const override {
    FieldSpec url = text_field("shop_url", "integrations.field.shop_url");
    url.kind = FieldKind::Url;
    url.placeholder = "https://mijnwinkel.nl";
    std::vector<FieldSpec> out{url};
    for (auto& field : booking_fields()) out.push_back(std::move(field));
    return out;
  }
  bool supports_sandbox() const override { return false; }

  IResult<void> test_connection(const SyncContext& context) const override {
    const WooCredentials credentials = TRY(woo_credentials(context.credentials));
    const std::string base = TRY(woo_base_url(context.config));
    const auto client = TRY(build_rest_http_client());
    const auto reply = TRY(client.get(base + "/system_status", {"Authorization: " + woo_basic_auth(credentials.key, credentials.secret)},
                                      HostOrigin::UserGiven));
    if (reply.status >= 200 && reply.status <= 299) return {};
    // A 401 is reported as wrong credentials. Other refusals name the status without the reply's
    // body.
    if (reply.status == 401) {
      return ifail(IntegrationError::invalid_credentials("WooCommerce wees de consumer key/secret af (401)"));
    }
    return ifail(IntegrationError::provider("WooCommerce /system_status returned " + status_text(reply.status)));
  }

  IResult<SyncOutcome> sync(const SyncContext& context) const override {
    const WooCredentials credentials = TRY(woo_credentials(context.credentials));
    const std::string base = TRY(woo_base_url(context.config));
    const auto client = TRY(build_rest_http_client());
    const std::vector<std::string> headers{"Authorization: " + woo_basic_auth(credentials.key, credentials.secret)};
    // Orders modified since the newest modification time of the last run.
    TimeCursor cursor = time_cursor(context.last_cursor);
    std::string after;
    // Built once and added to every page's address, since each numbered page must be cut from the
    // same filtered list.
    if (cursor.previous) after = "&modified_after=" + url_encode_component(*context.last_cursor);
    OrderList list;
    for (int page = 1;; ++page) {
      // Pages count from 1, so the limit is passed when page exceeds it, and page - 1 is the
      // number actually read.
      if (page > kPagesPerRunMax) {
        core::log::warn("woocommerce: /orders stopped after {} pages in one run; the rest follows next run", page - 1);
        list.capped = true;
        break;
      }
      const std::string url =
          fmt::format("{}/orders?per_page=100&page={}&orderby=date&order=asc{}", base, page, after);
      const JsonReply reply = TRY(get_json(client, url, headers, "WooCommerce", "/orders", false, HostOrigin::UserGiven));
      // WooCommerce returns the list as the body itself, not under a key. A body that is no array
      // ends the reading.
      const core::Json::Array* orders = reply.body.as_array();
      if (orders == nullptr) break;
      for (const auto& item : *orders) {
        auto id = int_or_text_id(item["id"], true);
        if (!id) continue;
        // The GMT field is used so that the times compare across shops and seasons; an order
        // without it is stored but does not move the cursor.
        const auto modified = gmt_time(text_of(item, "date_modified_gmt"));
        if (modified) cursor.saw(*modified);
        list.orders.push_back({woo_order(std::move(*id), item), modified, item});
      }
      // A page that is not full is the last one. The size must match per_page above. With exactly
      // 200 orders a third request is made, which finds an empty page and stops.
      if (orders->size() < 100) break;
    }
    Counts counts;
    TRY(record_orders(context, "woocommerce", list.orders, read_webshop_booking_config(context.config), counts));
    return outcome_of(counts, cursor, context, list.capped);
  }
};

}  // namespace

// Checks the form of a DNS name in one pass: labels of letters, digits and hyphens, parted by
// dots. "my-shop.example.com" passes; "-shop.com", "shop-.com", "a..com" and "shop.com." do not. A
// name without a dot passes too, and nothing is looked up.
bool is_host_name(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  std::size_t label = 0;
  // Starts as a dot, as if a label had just ended. It remembers the last character so that a
  // hyphen at the end of a label can be recognised.
  char previous = '.';
  for (char c : host) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (c == '.') {
      // A label of length zero here is a leading dot or two dots in a row.
      if (label == 0 || previous == '-') return false;
      label = 0;
    } else if (alnum || c == '-') {
      if (c == '-' && label == 0) return false;
      // DNS allows 63 characters in a label, so the 64th ends the check.
      if (++label > 63) return false;
    } else {
      // Colon, slash, at sign and question mark all end here, which is what keeps a port, path,
      // user or query out of the Shopify address.
      return false;
    }
    previous = c;
  }
  // The loop closes a label at a dot, so the last one is judged here: it must hold something,
  // which refuses a trailing dot, and must not end in a hyphen.
  return label > 0 && previous != '-';
}

std::optional<std::string> next_page_info(std::string_view link) {
  for (char c : link) {
    const auto byte = static_cast<unsigned char>(c);
    // Anything but a tab and printable ASCII makes the whole header unreadable.
    if (byte != '\t' && (byte < 0x20 || byte > 0x7E)) return std::nullopt;
  }
  while (!link.empty()) {
    const std::size_t comma = link.find(',');
    const std::string_view part = link.substr(0, comma);
    // Moves on before the part is examined, so the continue below cannot loop on the same entry.
    // Without another comma the rest becomes empty and this round is the last.
    link = comma == std::string_view::npos ? std::string_view() : link.substr(comma + 1);
    if (part.find("rel=\"next\"") == std::string_view::npos) continue;
    const std::size_t open = part.find('<');
    const std::size_t close = part.find('>');
    // A next entry without a well-formed target gives up at once; later entries are not tried.
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
    const std::string_view target = part.substr(open + 1, close - open - 1);
    const std::size_t query = target.find('?');
    if (query == std::string_view::npos) return std::nullopt;
    std::string_view rest = target.substr(query + 1);
    while (!rest.empty()) {
      const std::size_t amp = rest.find('&');
      const std::string_view piece = rest.substr(0, amp);
      // Matched at the start of a parameter, so a name that merely ends in "page_info" does not
      // count. Ten is the length of "page_info=".
      if (piece.starts_with("page_info=")) return std::string(piece.substr(10));
      rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    }
  }
  return std::nullopt;
}

// Joins the two with a colon before encoding, as HTTP Basic authentication prescribes: "ck_1" and
// "cs_2" are encoded as "ck_1:cs_2". The reader splits at the first colon, so the key must not
// contain one.
std::string woo_basic_auth(std::string_view key, std::string_view secret) {
  return "Basic " + core::base64_encode(std::string(key) + ":" + std::string(secret));
}

// Both classes are in the unnamed namespace; these two functions are how other code obtains them.
ProviderHandle make_shopify_provider() { return std::make_shared<ShopifyProvider>(); }
ProviderHandle make_woocommerce_provider() { return std::make_shared<WooCommerceProvider>(); }

}  // namespace integrations::providers
