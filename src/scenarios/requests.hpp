// The request records of the scenario routes.
#pragma once

#include <optional>
#include <string>

#include "decode/record.hpp"

namespace scenarios {

struct CreateScenarioBody {
  std::optional<std::string> company_id;
  std::string label;
  std::optional<std::string> note;
};
constexpr auto describe(decode::Tag<CreateScenarioBody>) {
  using R = CreateScenarioBody;
  return decode::record<R>("CreateScenarioBody", decode::optional("company_id", &R::company_id),
                           decode::required("label", &R::label), decode::optional("note", &R::note));
}

// The parent whose scenarios are listed: `company_id`, as every route names its company, or
// `parent_company_id`; both may be given when they name the same company.
struct ScenarioListQuery {
  std::optional<std::string> company_id;
  std::optional<std::string> parent_company_id;
};
constexpr auto describe(decode::Tag<ScenarioListQuery>) {
  using R = ScenarioListQuery;
  return decode::record<R>("ScenarioListQuery", decode::optional("company_id", &R::company_id),
                           decode::optional("parent_company_id", &R::parent_company_id));
}

}  // namespace scenarios
