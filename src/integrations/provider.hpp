// What every provider offers the framework, and the registry that finds a provider by its kind.
//
// Providers hold no state: one instance per kind serves every company and integration, from
// request threads and the integrations loop at once. Their test and sync calls block the calling
// worker thread; every outgoing request they make has a time-out (integrations/http_client.hpp).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/json.hpp"
#include "integrations/error.hpp"
#include "integrations/fields.hpp"
#include "storage/db.hpp"

namespace integrations {

// Borrowed from the caller for one test or sync.
struct SyncContext {
  storage::Pool& pool;
  const std::string& integration_id;
  const std::string& company_id;
  const core::Json& config;       // the parsed config_json; {} when nothing was configured
  const core::Json& credentials;  // the decrypted credentials
  const std::optional<std::string>& last_cursor;
  bool sandbox = false;
};

struct SyncOutcome {
  std::uint64_t events_processed = 0;  // items newly stored by this run
  std::uint64_t events_skipped = 0;    // items already stored
  std::optional<std::string> new_cursor;
  std::optional<std::string> note;  // a translation key, for a run that fetched nothing without failing
};

class IntegrationProvider {
 public:
  virtual ~IntegrationProvider() = default;
  virtual std::string_view kind() const = 0;
  virtual std::string label_key() const;        // "integrations.provider.<kind>"
  virtual std::string description_key() const;  // label_key() + ".description"
  virtual std::string_view api_version() const = 0;
  virtual std::string_view docs_url() const = 0;
  virtual std::vector<FieldSpec> credential_fields() const = 0;
  virtual std::vector<FieldSpec> config_fields() const = 0;
  virtual bool supports_sandbox() const = 0;
  // False only for the stand-in of a kind whose service calls are not part of this build; a real
  // provider keeps the default, so the catalog shows it as usable as soon as it is registered.
  virtual bool built() const { return true; }
  // Checks that the credentials and settings reach the provider; stores nothing.
  virtual IResult<void> test_connection(const SyncContext& context) const = 0;
  // Fetches what is new since the cursor and stores it (events INSERT OR IGNORE under the unique
  // event key, so a repeated run stores nothing twice).
  virtual IResult<SyncOutcome> sync(const SyncContext& context) const = 0;
};

using ProviderHandle = std::shared_ptr<const IntegrationProvider>;

class Registry {
 public:
  // A kind registered twice keeps the later provider and logs a warning.
  void register_provider(ProviderHandle provider);
  ProviderHandle get(std::string_view kind) const;
  IResult<ProviderHandle> require(std::string_view kind) const;
  // Registered and built: integrations of this kind can be tested and synced.
  bool is_built(std::string_view kind) const;
  // Sorted by byte order.
  std::vector<std::string> kinds() const;

 private:
  mutable std::shared_mutex mutex_;
  std::unordered_map<std::string, ProviderHandle> providers_;
};

// The eleven kinds in registration order.
inline constexpr std::string_view kProviderKinds[] = {"mollie",      "stripe",  "pipedrive", "hubspot",
                                                      "tink",        "yapily",  "woocommerce", "shopify",
                                                      "loket",       "employes", "nmbrs"};

// A registry with the eleven providers. A kind whose provider is not part of this build answers
// its test and sync with Config "provider not built".
std::shared_ptr<Registry> build_registry();

// The registry the routes and the integrations loop use: built on first use, shared for the life
// of the process. Tests register their scripted provider into it over one kind.
const std::shared_ptr<Registry>& installed_registry();

}  // namespace integrations
