// Placing one account under one section, the one way every writer keeps an account in a single
// section of its company.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/result.hpp"
#include "storage/db.hpp"

namespace annual_report {

struct Placement {
  std::int64_t section_id = 0;
  std::string company_id;
  std::string account_id;
  std::optional<std::string> sub_label;
  std::int64_t sort_order = 0;
};

// Inside the caller's transaction: removes the account from the company's other sections (or,
// with keep_in_target false, from all of them, the target included) and writes the placement,
// overwriting sub label and sort order of an existing row of the same section.
core::Result<void> place_account(storage::Connection& c, const Placement& placement, bool keep_in_target);

}  // namespace annual_report
