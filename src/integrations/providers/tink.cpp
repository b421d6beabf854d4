/*
 * Reads bank transactions through Tink and handles the consent that comes before them. A consent
 * starts at the address from tink_link_url, and exchange_tink_code trades the returned code for an
 * access token. A sync then takes the active consents, each with its own token, and pages through
 * their accounts: a reply is parsed into a TransactionsPage, its lines are mapped by
 * map_tink_transaction, and the page is staged before the next is requested. The client id and
 * secret must both be present even for a sync, although its requests carry the consent's token.
 */
#include "integrations/providers/tink.hpp"

#include <fmt/format.h>

#include <charconv>

#include "core/log.hpp"
#include "integrations/http_client.hpp"
#include "integrations/providers/service_common.hpp"

namespace integrations {

IResult<TinkClientSettings> tink_client_from_credentials(const SyncContext& context) {
  TinkClientSettings settings;
  settings.client_id = TRY(service::required_credential(context.credentials, "client_id"));
  settings.client_secret = TRY(service::required_credential(context.credentials, "client_secret"));
  // One loopback stand-in plays both the API and Tink Link in tests.
  settings.api_base = service::base_or_mock(context.config, tink::kApiBase);
  settings.link_base = service::base_or_mock(context.config, tink::kLinkBase);
  return settings;
}

}  // namespace integrations

namespace integrations::tink {

namespace {

using core::Json;
using psd2::Psd2Transaction;

// A whole number in decimal digits with an optional sign, within 64 bits.
std::optional<std::int64_t> read_unscaled(const std::string& text) {
  // std::from_chars takes no plus sign, and no minus sign for an unsigned type, so the sign is
  // removed by hand. A second sign, as in "+-5", then fails to parse.
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  std::uint64_t magnitude = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  // The whole text must be used up: "12.5" stops at the point and is refused, and a number beyond
  // 64 bits reports an error.
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  constexpr std::uint64_t kMaxPositive = static_cast<std::uint64_t>(INT64_MAX);
  if (!negative && magnitude > kMaxPositive) return std::nullopt;
  // The negative side reaches one further than the positive: -9223372036854775808 fits,
  // +9223372036854775808 does not.
  if (negative && magnitude > kMaxPositive + 1) return std::nullopt;
  // Negating in unsigned arithmetic wraps instead of overflowing, so the lowest 64-bit value,
  // which has no positive counterpart, converts correctly too.
  return negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
}

// The scale is the number of decimal places: "-1250" with scale "2" is -12.50. A scale that is
// missing, empty or not wholly digits counts as 2.
std::uint32_t read_scale(const Json& element) {
  const std::string* text = service::text_at(element, {"amount", "value", "scale"});
  if (text == nullptr || text->empty()) return 2;
  std::uint32_t scale = 0;
  const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), scale);
  if (error != std::errc() || end != text->data() + text->size()) return 2;
  return scale;
}

class TinkProvider final : public IntegrationProvider {
 public:
  std::string_view kind() const override { return "tink"; }
  std::string_view api_version() const override { return "v1+data/v2"; }
  std::string_view docs_url() const override { return "https://docs.tink.com/api"; }
  std::vector<FieldSpec> credential_fields() const override {
    return {text_field("client_id", "integrations.field.client_id"),
            password_field("client_secret", "integrations.field.client_secret")};
  }
  std::vector<FieldSpec> config_fields() const override { return {}; }
  bool supports_sandbox() const override { return true; }

  // Tink has no cheap call that proves the client credentials without a consent; the test checks
  // that both are there.
  IResult<void> test_connection(const SyncContext& context) const override {
    TRY(tink_client_from_credentials(context));
    return {};
  }

  IResult<SyncOutcome> sync(const SyncContext& context) const override {
    const TinkClientSettings settings = TRY(tink_client_from_credentials(context));
    const psd2::ConsentsToRead found =
        TRY(psd2::find_active_psd2_consents(context.pool, context.company_id, context.integration_id));
    SyncOutcome outcome;
    // With a note there is nothing to read; the run still succeeds, with zero counts and the note
    // to explain them.
    if (found.note) {
      outcome.note = found.note;
      return outcome;
    }
    const ProviderHttpClient client = TRY(build_psd2_http_client());
    for (const auto& consent : found.consents) {
      // The consents are read one after another into the same outcome. An error for one ends the
      // run, and the consents after it are not read.
      TRY(read_account(client, settings, context, consent, outcome));
    }
    return outcome;
  }

 private:
  static IResult<void> read_account(const ProviderHttpClient& client, const TinkClientSettings& settings,
                                    const SyncContext& context, const psd2::ActiveConsent& consent,
                                    SyncOutcome& outcome) {
    // The token belongs to the consent, so the headers are made anew for each account.
    const std::vector<std::string> headers{"Authorization: Bearer " + consent.token};
    std::optional<std::string> page_token;
    for (int page = 0; page < psd2::kPagesPerRunMax; ++page) {
      std::string url = fmt::format("{}/data/v2/transactions?accountIdIn={}&pageSize={}", settings.api_base,
                                    url_encode_component(consent.bank_id), psd2::kPageSize);
      if (page_token) url += "&pageToken=" + url_encode_component(*page_token);
      const HttpReply reply = TRY(client.get(url, headers));
      const Json body = TRY(service::json_reply(reply, "Tink /transactions"));
      TransactionsPage parsed = parse_tink_transactions_page(body);
      // Staged page by page, so no more than one page is held in memory. Lines staged earlier come
      // back as skipped in the counts.
      const psd2::StageCount staged =
          TRY(psd2::stage_psd2_page(context.pool, context.company_id, "tink", consent.bank_id, parsed.transactions));
      outcome.events_processed += staged.inserted;
      outcome.events_skipped += staged.skipped;
      // A service that hands the same token back would otherwise be asked for one page forever.
      if (!parsed.next_page_token || parsed.next_page_token == page_token) return {};
      // Reached with a new token alone. If the loop runs out instead, the limit is logged and the
      // account still counts as read.
      page_token = std::move(parsed.next_page_token);
    }
    core::log::warn("tink sync {}: stopped after {} pages of one account", context.integration_id,
                    psd2::kPagesPerRunMax);
    return {};
  }
};

}  // namespace

// Values from outside are percent-encoded, so an "&" or "=" in the state or the redirect address
// cannot start a parameter of its own. Callers pass them unencoded.
std::string tink_link_url(const TinkClientSettings& settings, std::string_view redirect_uri, std::string_view market,
                          std::string_view state) {
  return fmt::format("{}/authorize/?client_id={}&redirect_uri={}&market={}&state={}&scope=accounts:read,transactions:read",
                     settings.link_base, url_encode_component(settings.client_id), url_encode_component(redirect_uri),
                     url_encode_component(market), url_encode_component(state));
}

// By the OAuth rules the redirect address must equal the one the consent started with, so pass the
// same text here as to tink_link_url.
IResult<std::string> exchange_tink_code(const TinkClientSettings& settings, std::string_view code,
                                        std::string_view redirect_uri) {
  const ProviderHttpClient client = TRY(build_psd2_http_client());
  std::string body = fmt::format("code={}&client_id={}&client_secret={}&grant_type=authorization_code&redirect_uri={}",
                                 url_encode_component(code), url_encode_component(settings.client_id),
                                 url_encode_component(settings.client_secret), url_encode_component(redirect_uri));
  // Kept as a result rather than unwrapped with TRY: an early return would skip the wipe of the
  // body, which holds the client secret.
  auto reply = client.post(settings.api_base + "/api/v1/oauth/token",
                           {"Content-Type: application/x-www-form-urlencoded"}, body);
  core::wipe(body);
  if (!reply) return ifail(reply.error());
  const Json parsed = TRY(service::json_reply(*reply, "Tink token-exchange"));
  const std::string* token = parsed["access_token"].as_string();
  if (token == nullptr) return ifail(IntegrationError::provider("no access_token in response"));
  return *token;
}

// A line that cannot be mapped is left out and the rest of the page goes on. An empty
// nextPageToken means the same as none: this was the last page.
TransactionsPage parse_tink_transactions_page(const Json& reply) {
  TransactionsPage page;
  if (const Json::Array* items = reply["transactions"].as_array()) {
    page.transactions.reserve(items->size());
    for (const Json& element : *items) {
      if (auto mapped = map_tink_transaction(element)) page.transactions.push_back(std::move(*mapped));
    }
  }
  const std::string* next = reply["nextPageToken"].as_string();
  if (next != nullptr && !next->empty()) page.next_page_token = *next;
  return page;
}

// Id and amount are required, the rest is filled as far as it is there. For the description and
// the date the nested field is preferred and the flat one is used when the nested one is missing.
// The counterparty is taken from the payer.
std::optional<Psd2Transaction> map_tink_transaction(const Json& element) {
  const std::string* id = element["id"].as_string();
  if (id == nullptr) return std::nullopt;
  const std::string* unscaled_text = service::text_at(element, {"amount", "value", "unscaledValue"});
  if (unscaled_text == nullptr) return std::nullopt;
  const auto unscaled = read_unscaled(*unscaled_text);
  if (!unscaled) return std::nullopt;
  // A scale beyond what the decimal type holds cannot be a real amount: the line is not staged.
  const auto amount = core::Decimal::from_parts(*unscaled, read_scale(element));
  if (!amount) return std::nullopt;

  Psd2Transaction out;
  out.id = *id;
  out.amount = *amount;
  if (const std::string* display = service::text_at(element, {"descriptions", "display"})) {
    out.description = *display;
  } else if (const std::string* description = element["description"].as_string()) {
    out.description = *description;
  }
  if (const std::string* booked = service::text_at(element, {"dates", "booked"})) {
    out.date = *booked;
  } else if (const std::string* date = element["date"].as_string()) {
    out.date = *date;
  }
  if (const std::string* payer = service::text_at(element, {"counterparties", "payer", "name"})) {
    out.counterparty_name = *payer;
  }
  return out;
}

// TinkProvider lives in the unnamed namespace, so other code gets it through this function.
ProviderHandle make_provider() { return std::make_shared<TinkProvider>(); }

}  // namespace integrations::tink
