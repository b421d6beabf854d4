// The request records of the dashboard routes: the dismissal of an anomaly and the quick search.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "decode/record.hpp"

namespace reports {

struct DismissBody {
  std::optional<std::string> company_id;
  std::int64_t transaction_id = 0;
  std::string anomaly_type;
};
constexpr auto describe(decode::Tag<DismissBody>) {
  using R = DismissBody;
  return decode::record<R>("DismissBody", decode::optional("company_id", &R::company_id),
                           decode::required("transaction_id", &R::transaction_id),
                           decode::required("anomaly_type", &R::anomaly_type));
}

struct SearchQuery {
  std::string q;
  std::optional<std::string> company_id;
};
constexpr auto describe(decode::Tag<SearchQuery>) {
  using R = SearchQuery;
  return decode::record<R>("SearchQuery", decode::required("q", &R::q), decode::optional("company_id", &R::company_id));
}

}  // namespace reports
