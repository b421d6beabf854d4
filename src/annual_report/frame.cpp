#include "annual_report/frame.hpp"

#include <fmt/format.h>

#include "core/decimal.hpp"
#include "core/text.hpp"
#include "http/access.hpp"
#include "http/permissions.hpp"

namespace annual_report {

namespace {
constexpr std::string_view kReadPermission = "report.view";
constexpr std::string_view kWritePermission = "ledger.manage";
}  // namespace

core::Result<std::string> admit_read(const http::AppState& state, const http::Request& request) {
  std::string company = TRY(http::require_company_access(state, request));
  TRY(http::require_change_permission(state, request, company, kReadPermission));
  return company;
}

core::Result<std::string> admit_write(const http::AppState& state, const http::Request& request,
                                      const std::optional<std::string>& company_id) {
  std::optional<std::string_view> named;
  if (company_id) named = *company_id;
  std::string company = TRY(http::require_company_access(state, request, named));
  TRY(http::require_change_permission(state, request, company, kWritePermission));
  return company;
}

core::Result<std::string> admit_query_write(const http::AppState& state, const http::Request& request) {
  std::string company = TRY(http::require_company_access(state, request));
  TRY(http::require_change_permission(state, request, company, kWritePermission));
  return company;
}

core::Result<void> parse_decimal_field(std::string_view value, std::string_view field) {
  // Plain notation only: the money reader also takes "1_000" and ".5", which a stored
  // percentage must not hold, so the shape is checked here before the value is read.
  std::size_t pos = 0;
  if (pos < value.size() && (value[pos] == '-' || value[pos] == '+')) ++pos;
  std::size_t int_digits = 0;
  while (pos < value.size() && value[pos] >= '0' && value[pos] <= '9') ++pos, ++int_digits;
  bool shaped = int_digits > 0;
  if (shaped && pos < value.size() && value[pos] == '.') {
    ++pos;
    std::size_t fraction_digits = 0;
    while (pos < value.size() && value[pos] >= '0' && value[pos] <= '9') ++pos, ++fraction_digits;
    shaped = fraction_digits > 0;
  }
  shaped = shaped && pos == value.size();
  if (!shaped || !core::Decimal::parse_plain(value)) {
    return core::fail(core::DomainError::validation(fmt::format("Invalid decimal for '{}': {}", field, value)));
  }
  return {};
}

bool is_blank_text(std::string_view text) { return core::trim_unicode(text).empty(); }

}  // namespace annual_report
