#include <algorithm>
#include <mutex>

#include "core/log.hpp"
#include "integrations/catalog.hpp"
#include "integrations/provider.hpp"
#include "integrations/providers/bank_and_payroll.hpp"
#include "integrations/providers/commerce.hpp"

namespace integrations {

// Translation keys follow from the kind: "yapily" gives "integrations.provider.yapily", and its
// description key adds ".description".
std::string IntegrationProvider::label_key() const { return "integrations.provider." + std::string(kind()); }
std::string IntegrationProvider::description_key() const { return label_key() + ".description"; }

// A null handle is ignored. The provider is stored under the kind it reports itself, and a second
// one of the same kind replaces the first with a warning.
void Registry::register_provider(ProviderHandle provider) {
  if (!provider) return;
  std::string kind(provider->kind());
  std::unique_lock lock(mutex_);
  auto [at, inserted] = providers_.try_emplace(kind, provider);
  if (!inserted) {
    at->second = std::move(provider);
    core::log::warn("integrations: provider '{}' werd twee keer geregistreerd in de Registry", kind);
  }
}

// Returns a copy of the handle made under the lock, so a later replacement in the table does not
// affect the caller. An unknown kind gives null.
ProviderHandle Registry::get(std::string_view kind) const {
  std::shared_lock lock(mutex_);
  auto at = providers_.find(std::string(kind));
  return at == providers_.end() ? nullptr : at->second;
}

// Turns an unknown kind into an error. An unbuilt kind still succeeds here; is_built tells the two
// apart.
IResult<ProviderHandle> Registry::require(std::string_view kind) const {
  if (auto provider = get(kind)) return provider;
  return ifail(IntegrationError::unknown_provider(std::string(kind)));
}

bool Registry::is_built(std::string_view kind) const {
  auto provider = get(kind);
  return provider && provider->built();
}

// The kinds are copied under the lock and sorted after it is released, so callers get alphabetical
// order without holding up registration.
std::vector<std::string> Registry::kinds() const {
  std::vector<std::string> out;
  {
    std::shared_lock lock(mutex_);
    out.reserve(providers_.size());
    for (const auto& [kind, provider] : providers_) out.push_back(kind);
  }
  std::sort(out.begin(), out.end());
  return out;
}

namespace {

struct ProviderConstants {
  std::string_view kind;
  std::string_view api_version;
  std::string_view docs_url;
  bool supports_sandbox;
};

// Each row yields one registration. For a kind that a factory can build only `kind` is read here,
// and the provider reports its own version and docs; the other columns serve UnbuiltProvider.
constexpr ProviderConstants kConstants[] = {
    {"mollie", "v2", "https://docs.mollie.com/reference/list-payments", true},
    {"stripe", "v1", "https://docs.stripe.com/api/charges/list", true},
    {"pipedrive", "v1", "https://developers.pipedrive.com/docs/api/v1/Organizations", false},
    {"hubspot", "v3", "https://developers.hubspot.com/docs/api/crm/companies", false},
    {"tink", "v1+data/v2", "https://docs.tink.com/api", true},
    {"yapily", "v2", "https://docs.yapily.com/api/reference/", true},
    {"woocommerce", "v3", "https://woocommerce.github.io/woocommerce-rest-api-docs/", false},
    {"shopify", "2024-07", "https://shopify.dev/docs/api/admin-rest/2024-07/resources/order", false},
    {"loket", "v2-modelled", "https://developer.loket.nl/", false},
    {"employes", "v4", "https://developer.employes.nl/", false},
    {"nmbrs", "v3", "https://support.nmbrs.com/hc/en-us/articles/360013384371-Nmbrs-API", false},
};

// A kind whose service calls are not part of this build: it describes itself, and its test and
// sync refuse, so an integration of that kind can be configured but not yet used.
class UnbuiltProvider final : public IntegrationProvider {
 public:
  explicit UnbuiltProvider(const ProviderConstants& constants) : constants_(constants) {}
  std::string_view kind() const override { return constants_.kind; }
  std::string_view api_version() const override { return constants_.api_version; }
  std::string_view docs_url() const override { return constants_.docs_url; }
  std::vector<FieldSpec> credential_fields() const override {
    auto entry = find_catalog_entry(constants_.kind);
    return entry ? entry->credential_fields : std::vector<FieldSpec>{};
  }
  std::vector<FieldSpec> config_fields() const override {
    // These three kinds show no config fields, whatever the catalog holds. Other kinds take theirs
    // from the catalog, or none when they have no entry.
    if (constants_.kind == "hubspot" || constants_.kind == "tink" || constants_.kind == "yapily") return {};
    auto entry = find_catalog_entry(constants_.kind);
    return entry ? entry->config_fields : std::vector<FieldSpec>{};
  }
  bool supports_sandbox() const override { return constants_.supports_sandbox; }
  bool built() const override { return false; }
  IResult<void> test_connection(const SyncContext&) const override {
    return ifail(IntegrationError::config("provider not built"));
  }
  IResult<SyncOutcome> sync(const SyncContext&) const override {
    return ifail(IntegrationError::config("provider not built"));
  }

 private:
  ProviderConstants constants_;
};

}  // namespace

std::shared_ptr<Registry> build_registry() {
  auto registry = std::make_shared<Registry>();
  for (const auto& constants : kConstants) {
    ProviderHandle built = providers::make_commerce_provider(constants.kind);
    if (!built) built = make_bank_data_or_payroll_provider(constants.kind);
    if (built) {
      registry->register_provider(std::move(built));
      continue;
    }
    registry->register_provider(std::make_shared<UnbuiltProvider>(constants));
  }
  return registry;
}

const std::shared_ptr<Registry>& installed_registry() {
  // Built on the first call and kept for the life of the process; C++ runs this initialisation
  // once even when threads arrive together.
  static const std::shared_ptr<Registry> registry = build_registry();
  return registry;
}

}  // namespace integrations
