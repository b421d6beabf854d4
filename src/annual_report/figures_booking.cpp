#include "annual_report/figures_booking.hpp"

#include "approvals/booking.hpp"
#include "http/access.hpp"
#include "http/permissions.hpp"

namespace annual_report {

core::Result<std::string> admit_booking(const http::AppState& state, const http::Request& request,
                                        const std::optional<std::string>& company_id) {
  std::optional<std::string_view> named;
  if (company_id) named = *company_id;
  std::string company = TRY(http::require_company_access(state, request, named));
  TRY(http::require_change_permission(state, request, company, "booking.create"));
  return company;
}

core::Result<std::string> admit_query_booking(const http::AppState& state, const http::Request& request) {
  std::string company = TRY(http::require_company_access(state, request));
  TRY(http::require_change_permission(state, request, company, "booking.create"));
  return company;
}

core::Result<std::int64_t> book_entry(storage::Connection& c, const storage::Transaction& entry,
                                      const std::optional<std::string>& requested_by,
                                      std::vector<approvals::ApprovalNotice>& notices) {
  // Fail closed: without a verdict of the rules the entry is not stored.
  return TRY(approvals::book_under_rules(c, entry, requested_by, notices)).id;
}

}  // namespace annual_report
