#include "integrations/provider_services.hpp"

#include "core/crypto.hpp"
#include "core/uuid.hpp"
#include "integrations/http_client.hpp"
#include "integrations/providers/payments.hpp"
#include "integrations/store.hpp"

namespace integrations {

namespace {
IntegrationError not_built() { return IntegrationError::config("provider not built"); }
}  // namespace

IResult<TinkClientSettings> tink_client_from_credentials(const SyncContext&) { return ifail(not_built()); }
IResult<YapilyClientSettings> yapily_client_from_credentials(const SyncContext&) { return ifail(not_built()); }

std::string yapily_basic_auth(const YapilyClientSettings& settings) {
  return "Basic " + core::base64_encode(settings.application_id + ":" + settings.application_secret);
}

IResult<std::pair<std::string, std::string>> insert_psd2_consent(storage::Pool& pool, std::string_view company_id,
                                                                 std::string_view integration_id,
                                                                 std::string_view provider, std::string_view bank_id,
                                                                 const core::Clock& clock) {
  auto uuid = core::new_uuid_v4();
  if (!uuid) return ifail(from_database_error(uuid.error()));
  auto random = core::random_bytes(32);
  if (!random) return ifail(from_database_error(random.error()));
  const std::string id = "psd2_" + *uuid;
  const std::string state = core::hex_encode(*random);
  const std::string now = now_text(clock);
  auto inserted = pool.write([&](storage::Connection& c) {
    return c.execute("INSERT INTO psd2_consents (id, company_id, integration_id, provider, bank_id, state, status, "
                     "created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, 'pending', ?7, ?7)",
                     id, company_id, integration_id, provider, bank_id, state, now);
  });
  if (!inserted) return ifail(from_database_error(inserted.error()));
  return std::pair{id, state};
}

http::Response psd2_redirect(std::string_view outcome_code) {
  http::Response response = http::Response::empty(303);
  response.headers.set("location", "/integraties.html?psd2=" + url_encode_component(outcome_code));
  return response;
}

http::Response handle_psd2_callback(storage::Pool&, const Psd2Callback&) {
  return psd2_redirect("error.psd2.unknown_state");
}

IResult<std::int64_t> match_mollie_settlements(storage::Pool& pool, std::string_view integration_id,
                                               std::string_view company_id, const MollieSettlementConfig& config) {
  return providers::rematch_payouts(pool, integration_id, company_id, config);
}

}  // namespace integrations
