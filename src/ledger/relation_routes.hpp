// The relations area (/api/v1/relations): a company's customers and suppliers with their
// addresses and bank accounts, and the trade-register lookup that fills in a new one.
#pragma once

#include <memory>

#include "http/app_state.hpp"
#include "http/router.hpp"

namespace ledger {

// GET "/", POST "/", GET "/get", PUT "/update", DELETE "/delete", GET "/lookup-kvk".
http::Router relations_router(std::shared_ptr<const http::AppState> state);

}  // namespace ledger
