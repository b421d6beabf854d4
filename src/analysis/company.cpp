/*
 * Leaves the access check to http::require_company_access: a company named in the body is passed
 * explicitly, otherwise the check gets the request alone.
 */
#include "analysis/company.hpp"

#include "http/access.hpp"

namespace analysis {

core::Result<std::string> acted_on_company(const http::AppState& state, const http::Request& request,
                                           const std::optional<std::string>& body_company) {
  if (body_company) return http::require_company_access(state, request, std::string_view(*body_company));
  return http::require_company_access(state, request);
}

}  // namespace analysis
