// How the files of the VAT areas add their routes to the routers of vat/routes.hpp, and the
// checks their write routes share.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "http/app_state.hpp"
#include "http/message.hpp"
#include "http/router.hpp"

namespace vat {

void add_code_routes(http::Router& router, const std::shared_ptr<const http::AppState>& state);
void add_return_routes(http::Router& router, const std::shared_ptr<const http::AppState>& state);
void add_icp_routes(http::Router& router, const std::shared_ptr<const http::AppState>& state);

// The company a write acts on: the body's company (or the query's, when `company_id` is
// nullopt), checked for access, and the caller's permission `key` in it.
core::Result<std::string> admit_write(const http::AppState& state, const http::Request& request,
                                      const std::optional<std::string>& body_company, std::string_view key);
core::Result<std::string> admit_query_write(const http::AppState& state, const http::Request& request,
                                            std::string_view key);

}  // namespace vat
