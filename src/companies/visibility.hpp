// Which companies a caller may see in the company list and on the dashboard: exactly those that
// the company check of every other route would let it address, so a list never names a company
// whose data the caller could not open.
#pragma once

#include <optional>
#include <string>
#include <unordered_set>

#include "core/result.hpp"
#include "http/app_state.hpp"
#include "http/message.hpp"

namespace companies {

struct Visibility {
  bool all = false;                          // every company
  std::unordered_set<std::string> companies;  // when not all: these only
  bool contains(const std::string& company_id) const { return all || companies.contains(company_id); }
};

// A session user sees what user_may_address allows (a global admin every company); an
// installation-wide API key what its owner sees, a key bound to a company that company when its
// owner sees it; a request without any credential (single-user mode) every company.
core::Result<Visibility> visible_companies(const http::AppState& state, const http::Request& request);

}  // namespace companies
