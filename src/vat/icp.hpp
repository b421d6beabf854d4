// The quarterly ICP listing (opgaaf intracommunautaire prestaties): per customer in another EU
// member state, the net amount booked on the accounts of supplies of goods and of services in
// one calendar quarter, with the totals and warnings about lines left out or doubtful.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"
#include "storage/db.hpp"

namespace vat {

// The listing as the JSON reply object. Quarter outside 1..4: Validation
// "error.invalid_quarter|quarter=N". Lines count by their booking's date in the calendar quarter,
// posted bookings only, credits minus debits in the base currency.
core::Result<core::Json> build_icp_listing(storage::Connection& connection, std::string_view company_id,
                                           std::int32_t year, std::uint32_t quarter);

// The listing as the ";"-separated download (decimal comma, LF line ends, no byte-order mark).
std::string icp_csv(const core::Json& listing);

// "icp-2024-Q3.csv".
std::string icp_csv_file_name(const core::Json& listing);

}  // namespace vat
