// Creation of the twelve monthly periods of a fiscal year.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/date.hpp"
#include "core/result.hpp"
#include "storage/db.hpp"

namespace storage {

// Reads "fiscal_year_start_month" as the month of period 1 (1 when unreadable, clamped to
// 1..12) and writes periods 1..12 of the year, keeping periods that already exist.
core::Result<void> create_fiscal_periods(Pool& pool, std::string_view company_id, std::int32_t fiscal_year);
core::Result<void> create_fiscal_periods(Connection& connection, std::string_view company_id,
                                         std::int32_t fiscal_year);

// The fiscal year and period number under which a booking dated `date` belongs: those of the
// company's monthly period (1..12) whose dates hold it, or, where no period holds it, those the
// company's fiscal calendar gives the date (fiscal_period_by_months). Every road that derives
// year and period from a date (quick booking, batches, imports, bank lines, templates) asks here,
// so a fiscal year that starts in another month than January books into the right period.
struct FiscalPeriodRef {
  std::int32_t fiscal_year = 0;
  std::uint32_t period = 0;
  bool operator==(const FiscalPeriodRef&) const = default;
};
core::Result<FiscalPeriodRef> fiscal_period_of_date(Connection& connection, std::string_view company_id,
                                                    const core::Date& date);
core::Result<FiscalPeriodRef> fiscal_period_of_date(Pool& pool, std::string_view company_id, const core::Date& date);

// The fiscal year and period of a date by the months alone, as create_fiscal_periods lays periods
// out: the year named by the calendar year it starts in, counted from the company's
// "fiscal_year_start_month". A date no period holds thus never lands in a fiscal year whose
// periods lie elsewhere, which the booking would then be refused for.
FiscalPeriodRef fiscal_period_by_months(Connection& connection, std::string_view company_id, const core::Date& date);
// The same for a year that starts in `start_month` (1..12).
FiscalPeriodRef fiscal_period_by_months(std::uint32_t start_month, const core::Date& date);

// The start month that a stored setting text gives.
std::uint32_t fiscal_start_month(std::string_view setting_text);

// A fiscal year that starts in `start_month` (1..12) by its months alone, as create_fiscal_periods
// lays its twelve periods out: the year is named by the calendar year it starts in. Where the
// company has made no periods for a year, these are the days a booking of that year may bear and
// that its reports count. Nullopt when the calendar cannot hold them all.
struct FiscalYearByMonths {
  std::array<core::Date, 12> months;  // each period's first day
  core::Date first;
  core::Date last;
};
std::optional<FiscalYearByMonths> fiscal_year_by_months(std::int32_t fiscal_year, std::uint32_t start_month);

}  // namespace storage
