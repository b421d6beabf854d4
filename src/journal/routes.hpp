// The three areas of bookings: journals (and booking an entry), transactions (list, detail,
// update, delete, reversal, review, bulk actions) and fiscal periods (list, create, close).
// The route table nests them at /api/v1/journals, /api/v1/transactions and /api/v1/periods.
#pragma once

#include <memory>

#include "http/app_state.hpp"
#include "http/router.hpp"

namespace journal {

// GET / and POST / (journals), PUT /update, DELETE /delete, POST /book.
http::Router journals_router(std::shared_ptr<const http::AppState> state);

// GET /, GET /get, PUT /update, DELETE /delete, POST /reverse, POST /review, POST /bulk.
http::Router transactions_router(std::shared_ptr<const http::AppState> state);

// GET / and POST / (a year's periods), POST /close.
http::Router periods_router(std::shared_ptr<const http::AppState> state);

// Most bookings one list page holds; a larger per_page is cut to this.
inline constexpr std::uint32_t kTransactionsPerPageMax = 1000;
// Most booking numbers one bulk request may name.
inline constexpr std::size_t kBulkIdsMax = 500;

}  // namespace journal
