// The chart-of-accounts template area, nested at /api/v1/coa-templates:
//   GET  /       the catalogue's summaries, optionally of one country
//   GET  /:id    one whole template
//   POST /apply  a template's journals and accounts into a company
// The templates belong to the installation: reading them needs only a signed-in caller. Applying
// one changes a company's master data and needs `ledger.manage` there.
#pragma once

#include <memory>

#include "http/app_state.hpp"
#include "http/router.hpp"

namespace ledger {

http::Router coa_templates_router(std::shared_ptr<const http::AppState> state);

}  // namespace ledger
