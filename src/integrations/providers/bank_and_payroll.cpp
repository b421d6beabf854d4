/*
 * Chooses a provider by comparing the kind string exactly, case included, and delegating to that
 * provider's own factory. An unknown kind falls through to nullptr, so callers test the handle
 * before using it.
 */
#include "integrations/providers/bank_and_payroll.hpp"

#include "integrations/providers/payroll_providers.hpp"
#include "integrations/providers/tink.hpp"
#include "integrations/providers/yapily.hpp"

namespace integrations {

ProviderHandle make_bank_data_or_payroll_provider(std::string_view kind) {
  if (kind == "tink") return tink::make_provider();
  if (kind == "yapily") return yapily::make_provider();
  if (kind == "loket") return payroll::make_loket_provider();
  if (kind == "employes") return payroll::make_employes_provider();
  if (kind == "nmbrs") return payroll::make_nmbrs_provider();
  return nullptr;
}

}  // namespace integrations
