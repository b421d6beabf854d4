// The anomaly review of a company's recent bookings: the bookings of VAT quarters not yet filed
// set against the history of the filed ones, over the fiscal years from the current local year
// minus 4 on. Computed afresh at every call; only the dismissals users recorded are stored.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "core/time.hpp"

namespace storage {
class Pool;
}

namespace reports {

// One booking with at least one finding that is not dismissed.
struct FlaggedTransaction {
  std::int64_t transaction_id = 0;
  std::string date;
  std::string description;
  std::string journal_id;
  std::vector<core::Json> anomalies;  // in the detector's order, each {type, ...}
};

// Newest date first, on one date the higher booking number first.
core::Result<std::vector<FlaggedTransaction>> detect_anomalies(storage::Pool& pool, std::string_view company_id,
                                                               const core::Clock& clock);

// How many bookings detect_anomalies would list, without reading their texts and names.
core::Result<std::int64_t> count_flagged_transactions(storage::Pool& pool, std::string_view company_id,
                                                      const core::Clock& clock);

core::Json flagged_json(const FlaggedTransaction& flagged);

}  // namespace reports
