// The fixed table of country profiles: which tax module, audit export, legal forms and chart
// preset apply to a company's country.
#pragma once

#include <string_view>

#include "core/json.hpp"

namespace admin {

// The profile for a code (trimmed, upper-cased; "UK" is the United Kingdom). Unknown codes get a
// generic profile named after the code.
core::Json country_profile(std::string_view code);

// The six countries on offer, in their fixed order.
core::Json available_countries();

}  // namespace admin
