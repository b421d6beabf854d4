#include "integrations/provider_services.hpp"

#include "integrations/providers/payments.hpp"

namespace integrations {

// The PSD2 consent services live with the Tink and Yapily providers (providers/psd2_consent.cpp).

IResult<std::int64_t> match_mollie_settlements(storage::Pool& pool, std::string_view integration_id,
                                               std::string_view company_id, const MollieSettlementConfig& config) {
  // Mollie settlements only: a Stripe payout waits for its own integration's sync.
  return providers::rematch_payouts(pool, integration_id, company_id, "settlement.paid", config);
}

}  // namespace integrations
