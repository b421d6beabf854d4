// The ledger-account area (/api/v1/ledger): the chart of accounts of a company, read and
// changed, and what has been booked on one account (its balance and its account card).
#pragma once

#include <memory>

#include "http/app_state.hpp"
#include "http/router.hpp"

namespace ledger {

// GET "/", POST "/", GET "/get", PUT "/update", DELETE "/delete", GET "/balance", GET "/entries".
http::Router ledger_router(std::shared_ptr<const http::AppState> state);

}  // namespace ledger
