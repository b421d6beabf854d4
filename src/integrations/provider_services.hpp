// Services of the providers that the framework's routes call: PSD2 consents and Mollie payout
// matching. The client settings, the consent callback and the matching belong to the providers;
// until a provider kind is part of the build its services answer as an unavailable provider
// (Config "provider not built", no match).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/time.hpp"
#include "http/message.hpp"
#include "integrations/config.hpp"
#include "integrations/error.hpp"
#include "integrations/provider.hpp"
#include "storage/db.hpp"

namespace integrations {

struct TinkClientSettings {
  std::string api_base;
  std::string link_base;
  std::string client_id;
  std::string client_secret;
};

struct YapilyClientSettings {
  std::string api_base;
  std::string application_id;
  std::string application_secret;
};

IResult<TinkClientSettings> tink_client_from_credentials(const SyncContext& context);
IResult<YapilyClientSettings> yapily_client_from_credentials(const SyncContext& context);
// "Basic " and the padded Base64 of "<application id>:<application secret>".
std::string yapily_basic_auth(const YapilyClientSettings& settings);

// A pending consent row: ("psd2_" + UUID, state of 64 hex digits).
IResult<std::pair<std::string, std::string>> insert_psd2_consent(storage::Pool& pool, std::string_view company_id,
                                                                 std::string_view integration_id,
                                                                 std::string_view provider, std::string_view bank_id,
                                                                 const core::Clock& clock);

// A consent started at an aggregator: the pending row, the address the account holder is sent to,
// and the Set-Cookie value that binds the attempt to the browser that started it.
struct Psd2Start {
  std::string consent_id;
  std::string authorize_url;
  std::string set_cookie;
};
// For an integration of kind "tink" or "yapily" whose credentials the context carries. The client
// settings are read before the pending row is written, so an integration with missing
// credentials leaves no row behind.
IResult<Psd2Start> start_psd2_consent(const SyncContext& context, std::string_view provider, std::string_view bank_id,
                                      std::string_view market, std::string_view redirect_uri);

struct Psd2Callback {
  std::string state;
  std::optional<std::string> code;
  std::optional<std::string> error;
  std::optional<std::string> consent;  // Yapily hands its consent token back under this name
  std::vector<std::string> cookie_headers;
};
// Always a 303 to "/integraties.html?psd2=" and the percent-encoded outcome code. The state is
// single use: one conditional update claims the pending row before anything else happens, and
// the browser must show the cookie the start set for that state.
http::Response handle_psd2_callback(storage::Pool& pool, const Psd2Callback& query);
http::Response psd2_redirect(std::string_view outcome_code);

// Settlement events waiting for their bank line matched to unbooked bank lines; the number matched.
IResult<std::int64_t> match_mollie_settlements(storage::Pool& pool, std::string_view integration_id,
                                               std::string_view company_id, const MollieSettlementConfig& config);

}  // namespace integrations
