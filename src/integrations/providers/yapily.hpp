// The Yapily aggregator: the authorisation request a consent starts with, and reading the
// consented account's transactions under the consent token.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "integrations/provider.hpp"
#include "integrations/provider_services.hpp"
#include "integrations/providers/exact_json.hpp"
#include "integrations/providers/psd2_common.hpp"

namespace integrations::yapily {

inline constexpr std::string_view kApiBase = "https://api.yapily.com";

struct AuthRequest {
  std::string id;
  std::string authorisation_url;
};
// POST /account-auth-requests (never retried); `callback` is where Yapily sends the browser back.
IResult<AuthRequest> create_yapily_auth_request(const YapilyClientSettings& settings, std::string_view bank_id,
                                                std::string_view callback);

struct TransactionsPage {
  std::vector<psd2::Psd2Transaction> transactions;
  std::optional<std::string> next_cursor;
};
// `numbers` holds the literal texts of the reply's numbers, so amounts stay as Yapily wrote them.
TransactionsPage parse_yapily_transactions_page(const core::Json& reply, const exact::NumberTexts& numbers);
std::optional<psd2::Psd2Transaction> map_yapily_transaction(const core::Json& element, const std::string& pointer,
                                                            const exact::NumberTexts& numbers);

ProviderHandle make_provider();

}  // namespace integrations::yapily
