// The start of a bank-data consent at a PSD2 aggregator, and the public callback the aggregator
// sends the browser back to.
#include <fmt/format.h>

#include "decode/query.hpp"
#include "http/admit.hpp"
#include "http/company.hpp"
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

IResult<Psd2Start> start_consent(const AppState& state, const StartConsentBody& body, const std::string& company) {
  auto found = TRY(fetch_integration(*state.pool, body.id, company));
  if (!found) return ifail(IntegrationError::not_found(body.id));
  const Integration& integration = *found;
  // Checked before the credentials are loaded, so an integration of another kind never gets that
  // far.
  if (integration.provider != "tink" && integration.provider != "yapily") {
    return ifail(IntegrationError::config(fmt::format("provider {} is geen PSD2-aggregator", integration.provider)));
  }
  const Json credentials = TRY(load_credentials(*state.pool, integration.id));
  // Must come before the config goes into the context, because provider settings take their base
  // address from that config.
  TRY(check_mock_base_url(integration.config));
  const std::optional<std::string> no_cursor;
  const SyncContext context{*state.pool, integration.id, company, integration.config,
                            credentials, no_cursor,     integration.sandbox};
  // The return address comes from the stored config, not from the request body.
  const std::string* redirect = integration.config["redirect_uri"].as_string();
  if (redirect == nullptr) return ifail(IntegrationError::config("redirect_uri ontbreekt in config"));
  return start_psd2_consent(context, integration.provider, body.bank_id, body.market.value_or("NL"), *redirect);
}

}  // namespace

// Decodes the body first because admission needs its company_id. From there on only the company
// that http::admit returns is used, not the one in the body.
Result<Response> post_psd2_start_consent(const AppState& state, Request& request) {
  auto body = decode::decode_body<StartConsentBody>(request.header("content-type"), request.body);
  if (!body) return http::rejection_response(body.error());
  const std::string company = TRY(http::admit(state, request, body->company_id));
  const Psd2Start started = TRY(as_api(start_consent(state, *body, company)));
  Response response =
      Response::json(Json::object({{"consent_id", started.consent_id}, {"authorize_url", started.authorize_url}}));
  // The cookie goes to the browser that starts the consent; the callback below collects the
  // cookies it sends back. The reply belongs to one consent, hence no-store.
  response.headers.set("set-cookie", started.set_cookie);
  response.headers.set("cache-control", "no-store");
  return response;
}

// Makes no admit call, since the browser arrives here from the aggregator. The query fields and
// cookies are passed on for handle_psd2_callback to judge.
Result<Response> get_psd2_callback(const AppState& state, Request& request) {
  auto query = decode::decode_query<Psd2CallbackQuery>(request.query);
  if (!query) return http::rejection_response(query.error());
  Psd2Callback callback{query->state, query->code, query->error, query->consent, {}};
  // Gathers each Cookie field, not just the first: HTTP/2 lets a client split its cookies over
  // several. Field names are compared without regard to case.
  for (const auto& field : request.headers.fields()) {
    if (http::iequals(field.name, "cookie")) callback.cookie_headers.push_back(field.value);
  }
  return handle_psd2_callback(*state.pool, callback);
}

}  // namespace integrations
