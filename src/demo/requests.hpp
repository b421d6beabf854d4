// The request record of the demonstration route.
#pragma once

#include <optional>
#include <string>

#include "decode/record.hpp"

namespace demo {

struct SeedBody {
  std::optional<std::string> company_id;  // absent, null or blank: "default"
  bool wipe_existing = false;
};
constexpr auto describe(decode::Tag<SeedBody>) {
  using R = SeedBody;
  return decode::record<R>("SeedBody", decode::optional("company_id", &R::company_id),
                           decode::defaulted("wipe_existing", &R::wipe_existing));
}

}  // namespace demo
