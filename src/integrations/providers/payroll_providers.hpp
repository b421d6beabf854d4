// The three payroll services this build carries.
#pragma once

#include "integrations/provider.hpp"

namespace integrations::payroll {

ProviderHandle make_loket_provider();
ProviderHandle make_employes_provider();
ProviderHandle make_nmbrs_provider();

}  // namespace integrations::payroll
