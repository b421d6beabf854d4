// The request records of the collaboration routes: the bodies of their writes and the queries of
// their reads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "decode/record.hpp"

namespace portal {

// The body of a new time entry. The types leave room that post_time_entry closes: action must not
// be blank after trimming, minutes must lie in 0..1440, and an absent entry_date becomes the
// current local day.
struct CreateEntryBody {
  std::optional<std::string> company_id;
  std::string action;
  std::int64_t minutes = 0;
  std::optional<std::string> note;
  std::optional<std::string> entry_date;
};
// The overload sits in the namespace of its record because an unqualified call with
// Tag<CreateEntryBody> finds it by argument-dependent lookup, which also searches the namespace of
// the template argument.
constexpr auto describe(decode::Tag<CreateEntryBody>) {
  using R = CreateEntryBody;
  // Each entry ties a wire name to a member, so a member added to the struct needs an entry here
  // too or it stays out of the description.
  return decode::record<R>("CreateEntryBody", decode::optional("company_id", &R::company_id),
                           decode::required("action", &R::action), decode::required("minutes", &R::minutes),
                           decode::optional("note", &R::note), decode::optional("entry_date", &R::entry_date));
}

// Read by both the list and the summary of time entries. The summary uses only from and to; action
// and limit take effect in the list alone. Both handlers get the company from
// http::target_company, not from company_id here.
struct TimeEntriesQuery {
  std::optional<std::string> company_id;
  std::optional<std::string> from;
  std::optional<std::string> to;
  std::optional<std::string> action;
  // Being signed, it can hold zero or a negative number, which get_time_entries raises to 1
  // instead of refusing.
  std::optional<std::int64_t> limit;
};
constexpr auto describe(decode::Tag<TimeEntriesQuery>) {
  using R = TimeEntriesQuery;
  return decode::record<R>("TimeEntriesQuery", decode::optional("company_id", &R::company_id),
                           decode::optional("from", &R::from), decode::optional("to", &R::to),
                           decode::optional("action", &R::action), decode::optional("limit", &R::limit));
}

// The paging numbers are unsigned, so neither can hold a negative value, and an absent one stays
// distinct from 0.
struct ClientTransactionsQuery {
  std::optional<std::uint32_t> page;
  std::optional<std::uint32_t> per_page;
  std::optional<std::string> filter;
  std::optional<std::string> company_id;
};
constexpr auto describe(decode::Tag<ClientTransactionsQuery>) {
  using R = ClientTransactionsQuery;
  return decode::record<R>("ClientTransactionsQuery", decode::optional("page", &R::page),
                           decode::optional("per_page", &R::per_page), decode::optional("filter", &R::filter),
                           decode::optional("company_id", &R::company_id));
}

struct PostMessageBody {
  std::optional<std::string> company_id;
  std::string body;
};
constexpr auto describe(decode::Tag<PostMessageBody>) {
  using R = PostMessageBody;
  return decode::record<R>("PostMessageBody", decode::optional("company_id", &R::company_id),
                           decode::required("body", &R::body));
}

struct QuestionThreadsQuery {
  std::optional<std::string> company_id;
  std::optional<std::string> status;
};
constexpr auto describe(decode::Tag<QuestionThreadsQuery>) {
  using R = QuestionThreadsQuery;
  return decode::record<R>("QuestionThreadsQuery", decode::optional("company_id", &R::company_id),
                           decode::optional("status", &R::status));
}

// One status and one note for the whole selection. post_workbench_bulk_workflow refuses an empty
// list and a status outside its fixed words before it looks at a single company.
struct BulkWorkflowBody {
  std::vector<std::string> company_ids;
  std::string status;
  std::optional<std::string> note;
};
constexpr auto describe(decode::Tag<BulkWorkflowBody>) {
  using R = BulkWorkflowBody;
  return decode::record<R>("BulkWorkflowBody", decode::required("company_ids", &R::company_ids),
                           decode::required("status", &R::status), decode::optional("note", &R::note));
}

// The archive request takes 1 to 50 list entries, and a company listed twice counts twice towards
// that limit.
struct BulkJaarrekeningBody {
  std::vector<std::string> company_ids;
  std::int32_t fiscal_year = 0;
  bool post_result_destination = false;
  bool exclude_result_accounts = false;
};
constexpr auto describe(decode::Tag<BulkJaarrekeningBody>) {
  using R = BulkJaarrekeningBody;
  // The two flags are plain bools with no state for "not sent", hence defaulted with false as
  // their initial value, while the year has to be named.
  return decode::record<R>("BulkJaarrekeningBody", decode::required("company_ids", &R::company_ids),
                           decode::required("fiscal_year", &R::fiscal_year),
                           decode::defaulted("post_result_destination", &R::post_result_destination),
                           decode::defaulted("exclude_result_accounts", &R::exclude_result_accounts));
}

}  // namespace portal
