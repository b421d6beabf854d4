// The bank-data aggregators (tink, yapily) and payroll services (loket, employes, nmbrs) that this
// build carries, by kind.
#pragma once

#include <string_view>

#include "integrations/provider.hpp"

namespace integrations {

// Nullptr for any other kind.
ProviderHandle make_bank_data_or_payroll_provider(std::string_view kind);

}  // namespace integrations
