// The request records of the chart-of-accounts template routes.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "decode/record.hpp"

namespace ledger {

// GET /: `country` keeps the templates of that country, ASCII letter case ignored.
struct TemplateListQuery {
  std::optional<std::string> country;
};
constexpr auto describe(decode::Tag<TemplateListQuery>) {
  using R = TemplateListQuery;
  return decode::record<R>("TemplateListQuery", decode::optional("country", &R::country));
}

// POST /apply.
struct ApplyBody {
  std::optional<std::string> company_id;  // trimmed; "default" when absent, null or blank
  std::string template_id;                // compared exactly with the catalogue's ids
  // Absent or null: every account of the template; a list: only those ids (an empty list: none).
  std::optional<std::vector<std::string>> selected_account_ids;
};
constexpr auto describe(decode::Tag<ApplyBody>) {
  using R = ApplyBody;
  return decode::record<R>("ApplyBody", decode::optional("company_id", &R::company_id),
                           decode::required("template_id", &R::template_id),
                           decode::defaulted("selected_account_ids", &R::selected_account_ids));
}

}  // namespace ledger
