// The handlers of the annual report's figures (the report as data and as PDF, profit shares,
// capital mutations and their corrections, the fixed-asset register, depreciation and the
// investment deduction); routes.cpp mounts them beside the set-up's.
#pragma once

#include "annual_report/handlers.hpp"

namespace annual_report {

// report_data.cpp, report_pdf.cpp
HandlerResult get_annual_report_generate(const http::AppState& state, http::Request& request);
HandlerResult get_annual_report_pdf(const http::AppState& state, http::Request& request);

// partners.cpp
HandlerResult get_annual_report_profit_shares(const http::AppState& state, http::Request& request);
HandlerResult post_annual_report_profit_share(const http::AppState& state, http::Request& request);
HandlerResult delete_annual_report_profit_share(const http::AppState& state, http::Request& request);
HandlerResult get_annual_report_capital_mutations(const http::AppState& state, http::Request& request);

// corrections.cpp
HandlerResult post_annual_report_capital_correction(const http::AppState& state, http::Request& request);
HandlerResult post_annual_report_voorraad_mutation(const http::AppState& state, http::Request& request);

// fixed_assets.cpp, depreciation_routes.cpp, kia.cpp
HandlerResult get_annual_report_fixed_assets(const http::AppState& state, http::Request& request);
HandlerResult post_annual_report_fixed_asset(const http::AppState& state, http::Request& request);
HandlerResult put_annual_report_fixed_asset_update(const http::AppState& state, http::Request& request);
HandlerResult delete_annual_report_fixed_asset(const http::AppState& state, http::Request& request);
HandlerResult post_annual_report_calculate_depreciation(const http::AppState& state, http::Request& request);
HandlerResult post_annual_report_post_depreciation(const http::AppState& state, http::Request& request);
HandlerResult get_annual_report_kia(const http::AppState& state, http::Request& request);

}  // namespace annual_report
