/*
 * Connects the program to the Yapily bank-data service: it checks credentials, starts an account
 * authorisation and reads consented accounts into staged PSD2 transactions. A sync turns the
 * integration's credentials into client settings, looks up the active consents, and reads each
 * account page by page. Each page goes through the parser and then the mapper before it is staged.
 * The raw reply text travels beside the parsed JSON, so amounts come from the digits as written,
 * found by JSON pointer. No state outlives a call; the settings and context are passed in each
 * time.
 */
#include "integrations/providers/yapily.hpp"

#include <fmt/format.h>

#include "core/crypto.hpp"
#include "core/log.hpp"
#include "core/uuid.hpp"
#include "integrations/http_client.hpp"
#include "integrations/providers/service_common.hpp"

namespace integrations {

// Fails on the first credential that is missing, so no request is built from half a pair. The base
// address is picked from the config and kApiBase, and each call in this file builds its URL on it.
IResult<YapilyClientSettings> yapily_client_from_credentials(const SyncContext& context) {
  YapilyClientSettings settings;
  settings.application_id = TRY(service::required_credential(context.credentials, "application_id"));
  settings.application_secret = TRY(service::required_credential(context.credentials, "application_secret"));
  settings.api_base = service::base_or_mock(context.config, yapily::kApiBase);
  return settings;
}

// Returns only the header value; callers put "Authorization: " in front. An id "ab" with secret
// "cd" encodes "ab:cd". HTTP Basic splits at the first colon, so the id itself must not contain
// one.
std::string yapily_basic_auth(const YapilyClientSettings& settings) {
  return "Basic " + core::base64_encode(settings.application_id + ":" + settings.application_secret);
}

}  // namespace integrations

namespace integrations::yapily {

namespace {

using core::Json;
using psd2::Psd2Transaction;

// The amount of one transaction: "transactionAmount.amount", else "amount", as a number read from
// its literal; when that value is not a number, a top-level "amount" text holding a number.
std::optional<core::Decimal> transaction_amount(const Json& element, const std::string& pointer,
                                                const exact::NumberTexts& numbers) {
  const Json* first = nullptr;
  std::string first_pointer;
  if (const Json* nested = element["transactionAmount"].find("amount")) {
    first = nested;
    first_pointer = pointer + "/transactionAmount/amount";
  } else if (const Json* top = element.find("amount")) {
    first = top;
    first_pointer = pointer + "/amount";
  }
  // The literal is looked up under the element's own pointer, such as
  // "/data/3/transactionAmount/amount". A number with no literal there gives no amount, rather
  // than one taken from the parsed value.
  if (first != nullptr && first->is_number()) {
    const std::string* literal = numbers.find(first_pointer);
    return literal ? exact::decimal_from_number_text(*literal) : std::nullopt;
  }
  if (const std::string* text = element["amount"].as_string()) return exact::decimal_from_number_text(*text);
  return std::nullopt;
}

// Presence decides, not type: once `first` exists, `second` is not consulted, even when `first`
// holds something other than text and the result is null.
const std::string* first_text(const Json& element, std::string_view first, std::string_view second) {
  if (const Json* value = element.find(first)) return value->as_string();
  return element[second].as_string();
}

// Has no fields: everything a call needs comes from the SyncContext, and the HTTP client is built
// anew for each test or sync.
class YapilyProvider final : public IntegrationProvider {
 public:
  std::string_view kind() const override { return "yapily"; }
  std::string_view api_version() const override { return "v2"; }
  std::string_view docs_url() const override { return "https://docs.yapily.com/api/reference/"; }
  std::vector<FieldSpec> credential_fields() const override {
    return {text_field("application_id", "integrations.field.application_id"),
            password_field("application_secret", "integrations.field.application_secret")};
  }
  std::vector<FieldSpec> config_fields() const override { return {}; }
  bool supports_sandbox() const override { return true; }

  // Asks for "/me" with the application credentials alone, so it needs no consent. Any 2xx passes,
  // 401 is reported as wrong credentials, and other statuses go through service::refused.
  IResult<void> test_connection(const SyncContext& context) const override {
    const YapilyClientSettings settings = TRY(yapily_client_from_credentials(context));
    const ProviderHttpClient client = TRY(build_psd2_http_client());
    const HttpReply reply = TRY(client.get(settings.api_base + "/me", {"Authorization: " + yapily_basic_auth(settings)}));
    if (reply.status >= 200 && reply.status <= 299) return {};
    if (reply.status == 401) {
      return ifail(IntegrationError::invalid_credentials("Yapily wees de application credentials af (401)"));
    }
    return ifail(service::refused(reply, "Yapily /me", true));
  }

  IResult<SyncOutcome> sync(const SyncContext& context) const override {
    const YapilyClientSettings settings = TRY(yapily_client_from_credentials(context));
    const psd2::ConsentsToRead found =
        TRY(psd2::find_active_psd2_consents(context.pool, context.company_id, context.integration_id));
    SyncOutcome outcome;
    // A note ends the run as a success with zero counts, before any HTTP client is built.
    if (found.note) {
      outcome.note = found.note;
      return outcome;
    }
    const ProviderHttpClient client = TRY(build_psd2_http_client());
    // Accounts are read one after another into the same outcome. An error in one ends the whole
    // sync, so later consents are not read and the counts so far are not returned.
    for (const auto& consent : found.consents) {
      TRY(read_account(client, settings, context, consent, outcome));
    }
    return outcome;
  }

 private:
  static IResult<void> read_account(const ProviderHttpClient& client, const YapilyClientSettings& settings,
                                    const SyncContext& context, const psd2::ActiveConsent& consent,
                                    SyncOutcome& outcome) {
    // Two headers work together: Basic auth identifies the application, and the consent token
    // opens this one account.
    const std::vector<std::string> headers{"Authorization: " + yapily_basic_auth(settings), "consent: " + consent.token};
    std::optional<std::string> cursor;
    for (int page = 0; page < psd2::kPagesPerRunMax; ++page) {
      std::string url = fmt::format("{}/accounts/{}/transactions?limit={}", settings.api_base,
                                    url_encode_component(consent.bank_id), psd2::kPageSize);
      if (cursor) url += "&cursor=" + url_encode_component(*cursor);
      const HttpReply reply = TRY(client.get(url, headers));
      const Json body = TRY(service::json_reply(reply, "Yapily /transactions"));
      TransactionsPage parsed = parse_yapily_transactions_page(body, exact::NumberTexts::of(reply.body));
      // Staging comes before the cursor check below, so the last page is stored too.
      const psd2::StageCount staged =
          TRY(psd2::stage_psd2_page(context.pool, context.company_id, "yapily", consent.bank_id, parsed.transactions));
      outcome.events_processed += staged.inserted;
      outcome.events_skipped += staged.skipped;
      // A cursor equal to the one just sent would fetch the same page again. If page one answers
      // "a" and the page for "a" answers "a" again, reading stops after two requests.
      if (!parsed.next_cursor || parsed.next_cursor == cursor) return {};
      cursor = std::move(parsed.next_cursor);
    }
    // Reaching the page cap is not an error: the counts stand and the sync goes on with the next
    // account.
    core::log::warn("yapily sync {}: stopped after {} pages of one account", context.integration_id,
                    psd2::kPagesPerRunMax);
    return {};
  }
};

}  // namespace

// Sends a fresh UUID as part of the user id, so each authorisation starts under its own user. A
// reply counts only when both data.id and data.authorisationUrl are text; without either one the
// caller gets an error, not a half-filled AuthRequest.
IResult<AuthRequest> create_yapily_auth_request(const YapilyClientSettings& settings, std::string_view bank_id,
                                                std::string_view callback) {
  const ProviderHttpClient client = TRY(build_psd2_http_client());
  auto user = core::new_uuid_v4();
  if (!user) return ifail(IntegrationError::crypto(user.error().display()));
  const std::string body = Json::object({{"applicationUserId", "quorvane-" + *user},
                                         {"institutionId", bank_id},
                                         {"callback", callback}})
                               .dump();
  const HttpReply reply = TRY(client.post(settings.api_base + "/account-auth-requests",
                                          {"Authorization: " + yapily_basic_auth(settings),
                                           "Content-Type: application/json"},
                                          body));
  const Json parsed = TRY(service::json_reply(reply, "Yapily /account-auth-requests"));
  const std::string* id = service::text_at(parsed, {"data", "id"});
  if (id == nullptr) return ifail(IntegrationError::provider("no data.id in response"));
  const std::string* url = service::text_at(parsed, {"data", "authorisationUrl"});
  if (url == nullptr) return ifail(IntegrationError::provider("no authorisationUrl"));
  return AuthRequest{*id, *url};
}

// A reply whose "data" is not an array gives an empty page, not an error, and its cursor is still
// read.
TransactionsPage parse_yapily_transactions_page(const Json& reply, const exact::NumberTexts& numbers) {
  TransactionsPage page;
  if (const Json::Array* items = reply["data"].as_array()) {
    page.transactions.reserve(items->size());
    for (std::size_t i = 0; i < items->size(); ++i) {
      // The pointer uses the index in the reply, not in the result. If the second of three
      // elements is dropped, the third still looks up "/data/2" although it lands at position 1.
      if (auto mapped = map_yapily_transaction((*items)[i], "/data/" + std::to_string(i), numbers)) {
        page.transactions.push_back(std::move(*mapped));
      }
    }
  }
  const std::string* next = service::text_at(reply, {"meta", "pagination", "next"});
  // An empty cursor text counts as the last page.
  if (next != nullptr && !next->empty()) page.next_cursor = *next;
  return page;
}

// Only a text id and a readable amount are required; without them the element is dropped.
// Description, date and counterparty are left at their defaults when absent.
std::optional<Psd2Transaction> map_yapily_transaction(const Json& element, const std::string& pointer,
                                                      const exact::NumberTexts& numbers) {
  const std::string* id = element["id"].as_string();
  if (id == nullptr) return std::nullopt;
  const auto amount = transaction_amount(element, pointer, numbers);
  if (!amount) return std::nullopt;
  Psd2Transaction out;
  out.id = *id;
  out.amount = *amount;
  if (const std::string* description = first_text(element, "description", "reference")) out.description = *description;
  if (const std::string* date = first_text(element, "date", "bookingDateTime")) out.date = *date;
  // The payee wins when both names are present; the payer is used only when there is no payee
  // name.
  if (const std::string* payee = service::text_at(element, {"payeeDetails", "name"})) {
    out.counterparty_name = *payee;
  } else if (const std::string* payer = service::text_at(element, {"payerDetails", "name"})) {
    out.counterparty_name = *payer;
  }
  return out;
}

ProviderHandle make_provider() { return std::make_shared<YapilyProvider>(); }

}  // namespace integrations::yapily
