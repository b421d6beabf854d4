#include "integrations/provider_services.hpp"

namespace integrations {

// The PSD2 consent services live with the Tink and Yapily providers (providers/psd2_consent.cpp).

IResult<std::int64_t> match_mollie_settlements(storage::Pool&, std::string_view, std::string_view,
                                               const MollieSettlementConfig&) {
  return std::int64_t{0};
}

}  // namespace integrations
