// Filling a company with the demonstration books. Everything happens in one write transaction:
// the optional wipe, the company row, the master data, the nine bookings (each through the
// journal's rules; the approval rules do not run on demonstration data) and the template. A refusal
// anywhere leaves the database exactly as it was and names the step that refused.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/domain_error.hpp"
#include "core/result.hpp"
#include "demo/fixture.hpp"
#include "storage/db.hpp"

namespace demo {

// What one call created; items already present are skipped and not counted.
struct SeedCounts {
  std::uint32_t accounts = 0;
  std::uint32_t journals = 0;
  std::uint32_t relations = 0;
  std::uint32_t transactions = 0;
  std::uint32_t templates = 0;
};

// The step that refused ("wipe", "company", "accounts", "journals", "relations", "booking 1" to
// "booking 9", "template") and its error.
struct SeedRefusal {
  std::string step;
  core::DomainError error;
};

struct SeedRequest {
  std::string company_id;
  bool wipe_existing = false;
  core::Date today;  // UTC: its year dates the bookings, +15 days the template
};

// Without a wipe, existing accounts, journals and relations (by id) are kept as they are, and the
// nine bookings are stored again under new numbers. A wipe empties the company's bookings,
// templates, relations, journals and accounts first, but never removes a booking in a closed
// period: such a company is refused (Validation "error.demo.wipe_closed_period" with the first
// closed year and period holding one) and nothing is removed. A missing company is created
// through the company service with the demonstration name. The template is created unless its
// id exists in any company.
std::expected<SeedCounts, SeedRefusal> seed_demo_data(storage::Pool& pool, const SeedRequest& request);

}  // namespace demo
