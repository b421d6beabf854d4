// The payment, webshop and CRM providers of this build (Mollie, Stripe, Shopify, WooCommerce,
// Pipedrive, HubSpot).
#pragma once

#include <string_view>

#include "integrations/provider.hpp"

namespace integrations::providers {

// The provider of a kind of this family; nullptr for any other kind.
ProviderHandle make_commerce_provider(std::string_view kind);

ProviderHandle make_mollie_provider();
ProviderHandle make_stripe_provider();
ProviderHandle make_shopify_provider();
ProviderHandle make_woocommerce_provider();
ProviderHandle make_pipedrive_provider();
ProviderHandle make_hubspot_provider();

}  // namespace integrations::providers
