/*
 * Dispatches a kind string to the matching provider factory. The comparison is exact and
 * case-sensitive, and an unmatched kind ends in nullptr, which callers must check for.
 */
#include "integrations/providers/commerce.hpp"

namespace integrations::providers {

ProviderHandle make_commerce_provider(std::string_view kind) {
  if (kind == "mollie") return make_mollie_provider();
  if (kind == "stripe") return make_stripe_provider();
  if (kind == "shopify") return make_shopify_provider();
  if (kind == "woocommerce") return make_woocommerce_provider();
  if (kind == "pipedrive") return make_pipedrive_provider();
  if (kind == "hubspot") return make_hubspot_provider();
  return nullptr;
}

}  // namespace integrations::providers
