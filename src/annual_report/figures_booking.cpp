#include "annual_report/figures_booking.hpp"

#include "core/log.hpp"
#include "domain/journal_service.hpp"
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
                                      std::vector<approvals::ApprovalNotice>& notices) {
  const std::int64_t id = TRY(domain::book_transaction(c, entry));
  // Fail closed: without a verdict of the rules the entry is not stored.
  TRY(approvals::evaluate_booking(c, entry.company_id, id, entry, std::nullopt, notices));
  return id;
}

}  // namespace annual_report
