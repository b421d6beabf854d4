#include "core/date_from_ymd.hpp"

#include <fmt/format.h>

namespace core {

Result<Date> date_from_ymd(std::int32_t year, std::uint32_t month, std::uint32_t day) {
  if (auto date = Date::from_ymd(year, month, day)) return *date;
  return fail(DomainError::validation(fmt::format("error.invalid_date|year={}&month={}&day={}", year, month, day)));
}

}  // namespace core
