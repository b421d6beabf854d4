// The Tink aggregator: the Tink Link address a consent starts at, the exchange of the code Tink
// hands back for an access token, and reading the consented account's transactions.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "integrations/provider.hpp"
#include "integrations/provider_services.hpp"
#include "integrations/providers/psd2_common.hpp"

namespace integrations::tink {

inline constexpr std::string_view kApiBase = "https://api.tink.com";
inline constexpr std::string_view kLinkBase = "https://link.tink.com/1.0";

// No request is sent: the account holder's browser goes there.
std::string tink_link_url(const TinkClientSettings& settings, std::string_view redirect_uri, std::string_view market,
                          std::string_view state);
// Never retried: a code is good for one exchange only.
IResult<std::string> exchange_tink_code(const TinkClientSettings& settings, std::string_view code,
                                        std::string_view redirect_uri);

struct TransactionsPage {
  std::vector<psd2::Psd2Transaction> transactions;
  std::optional<std::string> next_page_token;
};
TransactionsPage parse_tink_transactions_page(const core::Json& reply);
// Nullopt when the transaction cannot be read (no id, no usable unscaled amount).
std::optional<psd2::Psd2Transaction> map_tink_transaction(const core::Json& element);

ProviderHandle make_provider();

}  // namespace integrations::tink
