// The request records of the collaboration routes: the bodies of their writes and the queries of
// their reads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "decode/record.hpp"

namespace portal {

struct CreateEntryBody {
  std::optional<std::string> company_id;
  std::string action;
  std::int64_t minutes = 0;
  std::optional<std::string> note;
  std::optional<std::string> entry_date;
};
constexpr auto describe(decode::Tag<CreateEntryBody>) {
  using R = CreateEntryBody;
  return decode::record<R>("CreateEntryBody", decode::optional("company_id", &R::company_id),
                           decode::required("action", &R::action), decode::required("minutes", &R::minutes),
                           decode::optional("note", &R::note), decode::optional("entry_date", &R::entry_date));
}

struct TimeEntriesQuery {
  std::optional<std::string> company_id;
  std::optional<std::string> from;
  std::optional<std::string> to;
  std::optional<std::string> action;
  std::optional<std::int64_t> limit;
};
constexpr auto describe(decode::Tag<TimeEntriesQuery>) {
  using R = TimeEntriesQuery;
  return decode::record<R>("TimeEntriesQuery", decode::optional("company_id", &R::company_id),
                           decode::optional("from", &R::from), decode::optional("to", &R::to),
                           decode::optional("action", &R::action), decode::optional("limit", &R::limit));
}

}  // namespace portal
