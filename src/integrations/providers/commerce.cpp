#include "integrations/providers/commerce.hpp"

namespace integrations::providers {

ProviderHandle make_commerce_provider(std::string_view kind) {
  if (kind == "mollie") return make_mollie_provider();
  if (kind == "stripe") return make_stripe_provider();
  return nullptr;
}

}  // namespace integrations::providers
