// What every handler of the annual-report area shares: who may read or change a company's
// set-up, and the decimal-text check of the fields that are stored as sent.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "http/app_state.hpp"
#include "http/message.hpp"

namespace annual_report {

// The query's company, after the company check and the right to read reports there.
core::Result<std::string> admit_read(const http::AppState& state, const http::Request& request);

// The company a change names (in its body, or the query's when `company_id` is nullopt), after the
// company check and the right to manage the ledger there. Also for every further company a body
// names (a bulk item's own company).
core::Result<std::string> admit_write(const http::AppState& state, const http::Request& request,
                                      const std::optional<std::string>& company_id);
core::Result<std::string> admit_query_write(const http::AppState& state, const http::Request& request);

// Validation "Invalid decimal for '{field}': {value}" unless `value` is a plain decimal number
// (optional sign, digits, optional point with digits); nothing is trimmed. The caller stores the
// text as sent.
core::Result<void> parse_decimal_field(std::string_view value, std::string_view field);

// A label, name or key that is nothing but Unicode white space counts as not given.
bool is_blank_text(std::string_view text);

}  // namespace annual_report
