// The exchange areas: /api/v1/exports (accountant package, full export, master-data CSV),
// /api/v1/imports (master-data CSV), /api/v1/ubl (a sales booking as UBL e-invoice) and
// /api/v1/peppol (an incoming UBL invoice read into a draft purchase booking).
#pragma once

#include <memory>

#include "http/app_state.hpp"
#include "http/router.hpp"

namespace exchange {

// GET /accountant, POST /accountant/email, GET /full, GET /csv/{relations,vat-codes,templates,
// exchange-rates,currencies,periods}.
http::Router exports_router(std::shared_ptr<const http::AppState> state);
// POST /csv/{relations,vat-codes,exchange-rates,currencies}.
http::Router imports_router(std::shared_ptr<const http::AppState> state);
// GET / and GET /preview.
http::Router ubl_router(std::shared_ptr<const http::AppState> state);
// POST /upload.
http::Router peppol_router(std::shared_ptr<const http::AppState> state);

}  // namespace exchange
