// The annual-report area (/api/v1/annual-report): what a company's annual report is built from
// (sections under seven parent areas, the one section of each ledger account, suggestions and
// automatic placement, legal-form templates, texts, stakeholders, multi-year totals and the
// configuration as one JSON document).
//
// Reading needs `report.view` in the company, every change `ledger.manage`; a company named in a
// body passes the same company check as the query's.
#pragma once

#include <memory>

#include "http/app_state.hpp"
#include "http/router.hpp"

namespace annual_report {

http::Router annual_report_router(std::shared_ptr<const http::AppState> state);

}  // namespace annual_report
