// The currency area (/api/v1/currency): the currencies and exchange rates every company shares,
// conversion, the ECB rate fetch, and the revaluation of a company's open foreign items.
#pragma once

#include <memory>

#include "http/app_state.hpp"
#include "http/router.hpp"

namespace currencies {

http::Router currency_router(std::shared_ptr<const http::AppState> state);

}  // namespace currencies
