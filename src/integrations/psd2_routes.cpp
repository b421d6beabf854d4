// The start of a bank-data consent at a PSD2 aggregator, and the public callback the aggregator
// sends the browser back to.
#include <fmt/format.h>

#include "core/uuid.hpp"
#include "decode/query.hpp"
#include "http/access.hpp"
#include "http/company.hpp"
#include "http/permissions.hpp"
#include "integrations/handlers.hpp"
#include "integrations/http_client.hpp"
#include "integrations/provider_services.hpp"
#include "integrations/requests.hpp"
#include "integrations/store.hpp"

namespace integrations {

namespace {

using core::Json;
using core::Result;
using http::AppState;
using http::Request;
using http::Response;

std::string tink_authorize_url(const TinkClientSettings& settings, const std::string& redirect_uri,
                               const std::string& market, const std::string& state) {
  return fmt::format("{}/authorize/?client_id={}&redirect_uri={}&market={}&state={}&scope=accounts:read,transactions:read",
                     settings.link_base, url_encode_component(settings.client_id), url_encode_component(redirect_uri),
                     url_encode_component(market), url_encode_component(state));
}

IResult<std::string> yapily_authorisation(storage::Pool& pool, const YapilyClientSettings& settings,
                                          const std::string& bank_id, const std::string& redirect_uri,
                                          const std::string& consent_id) {
  const ProviderHttpClient client = TRY(build_psd2_http_client());
  auto user = core::new_uuid_v4();
  if (!user) return ifail(IntegrationError::storage(user.error().display()));
  const std::string body = Json::object({{"applicationUserId", "quorvane-" + *user},
                                         {"institutionId", bank_id},
                                         {"callback", redirect_uri}})
                               .dump();
  const HttpReply reply = TRY(client.post(settings.api_base + "/account-auth-requests",
                                          {"Authorization: " + yapily_basic_auth(settings),
                                           "Content-Type: application/json"},
                                          body));
  if (reply.status < 200 || reply.status > 299) {
    return ifail(IntegrationError::provider(fmt::format("Yapily /account-auth-requests returned {}: {}", reply.status,
                                                        truncate_with_ellipsis(reply.body, 200))));
  }
  auto parsed = Json::parse(reply.body, kReplyBytesMax);
  if (!parsed) return ifail(IntegrationError::provider("parse JSON: " + parsed.error()));
  const std::string* external_id = (*parsed)["data"]["id"].as_string();
  if (external_id == nullptr) return ifail(IntegrationError::provider("no data.id in response"));
  const std::string* url = (*parsed)["data"]["authorisationUrl"].as_string();
  if (url == nullptr) return ifail(IntegrationError::provider("no authorisationUrl"));
  auto stored = pool.write([&](storage::Connection& c) {
    return c.execute("UPDATE psd2_consents SET external_consent_id = ?1 WHERE id = ?2", *external_id, consent_id);
  });
  if (!stored) return ifail(from_database_error(stored.error()));
  return *url;
}

IResult<Json> start_consent(const AppState& state, const StartConsentBody& body, const std::string& company) {
  auto found = TRY(fetch_integration(*state.pool, body.id, company));
  if (!found) return ifail(IntegrationError::not_found(body.id));
  const Integration& integration = *found;
  if (integration.provider != "tink" && integration.provider != "yapily") {
    return ifail(IntegrationError::config(fmt::format("provider {} is geen PSD2-aggregator", integration.provider)));
  }
  const Json credentials = TRY(load_credentials(*state.pool, integration.id));
  TRY(check_mock_base_url(integration.config));
  const std::optional<std::string> no_cursor;
  const SyncContext context{*state.pool, integration.id, company, integration.config,
                            credentials, no_cursor,     integration.sandbox};
  const std::string* redirect = integration.config["redirect_uri"].as_string();
  if (redirect == nullptr) return ifail(IntegrationError::config("redirect_uri ontbreekt in config"));
  const std::string market = body.market.value_or("NL");

  // The client settings are read before the consent row is written, so that an integration with
  // missing credentials leaves no pending consent behind.
  if (integration.provider == "tink") {
    const TinkClientSettings settings = TRY(tink_client_from_credentials(context));
    const auto [consent_id, consent_state] = TRY(insert_psd2_consent(
        *state.pool, company, integration.id, integration.provider, body.bank_id, core::default_clock()));
    return Json::object({{"consent_id", consent_id},
                         {"authorize_url", tink_authorize_url(settings, *redirect, market, consent_state)}});
  }
  const YapilyClientSettings settings = TRY(yapily_client_from_credentials(context));
  const auto [consent_id, consent_state] = TRY(insert_psd2_consent(
      *state.pool, company, integration.id, integration.provider, body.bank_id, core::default_clock()));
  const std::string url = TRY(yapily_authorisation(*state.pool, settings, body.bank_id, *redirect, consent_id));
  return Json::object({{"consent_id", consent_id}, {"authorize_url", url}});
}

}  // namespace

Result<Response> post_psd2_start_consent(const AppState& state, Request& request) {
  auto body = decode::decode_body<StartConsentBody>(request.header("content-type"), request.body);
  if (!body) return http::rejection_response(body.error());
  const std::string company = TRY(http::require_company_access(state, request, body->company_id));
  TRY(http::require_permission(state, request, company, "integration.manage"));
  return Response::json(TRY(as_api(start_consent(state, *body, company))));
}

Result<Response> get_psd2_callback(const AppState& state, Request& request) {
  auto query = decode::decode_query<Psd2CallbackQuery>(request.query);
  if (!query) return http::rejection_response(query.error());
  return handle_psd2_callback(*state.pool, Psd2Callback{query->state, query->code, query->error});
}

}  // namespace integrations
