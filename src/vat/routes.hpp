// The routers of the VAT side of the books: `/api/v1/vat` (VAT codes and their rate periods, the
// box mapping of the VAT return, filed returns, the ICP listing), `/api/v1/kor` (the
// small-business scheme) and `/api/v1/margin` (the margin scheme's goods, sales and figures).
#pragma once

#include <memory>

#include "http/app_state.hpp"
#include "http/router.hpp"

namespace vat {

http::Router vat_router(std::shared_ptr<const http::AppState> state);
http::Router kor_router(std::shared_ptr<const http::AppState> state);
http::Router margin_router(std::shared_ptr<const http::AppState> state);

}  // namespace vat
