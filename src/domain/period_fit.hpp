// Whether a booking's fiscal year and period must fit the company's periods of that year
// (domain::ensure_period_fits). Only the roads that keep a year and period as they were given, on
// purpose, store them whatever the periods: an imported audit file (the file's year for every
// booking, each with the period the file gives it) and the annual report's corrections (an
// opening correction in period 0 on 1 January, a year-end correction in a period after the
// twelfth).
#pragma once

namespace domain {

enum class PeriodFit { Required, AsGiven };

}  // namespace domain
