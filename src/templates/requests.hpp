// The request records of the template routes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "decode/record.hpp"
#include "templates/lines.hpp"

namespace templates {

struct BookingTemplate {
  std::optional<std::string> id;  // absent or null: a new UUID; any text, empty included, kept
  std::string company_id;
  std::string name;
  std::optional<std::string> description;
  std::string journal_id;
  std::vector<TemplateLine> lines;
  std::optional<std::string> relation_id;
  std::optional<std::string> match_iban;
  std::optional<std::string> match_name_contains;
  std::optional<bool> is_recurring;
  std::optional<std::string> recurrence_interval;
  std::optional<std::int32_t> recurring_day;
  std::optional<std::string> next_run_date;
  std::optional<std::string> last_run_date;  // accepted, never stored: the sweep owns it
};
constexpr auto describe(decode::Tag<BookingTemplate>) {
  using R = BookingTemplate;
  return decode::record<R>(
      "BookingTemplate", decode::optional("id", &R::id), decode::required("company_id", &R::company_id),
      decode::required("name", &R::name), decode::optional("description", &R::description),
      decode::required("journal_id", &R::journal_id), decode::required("lines", &R::lines),
      decode::optional("relation_id", &R::relation_id), decode::optional("match_iban", &R::match_iban),
      decode::optional("match_name_contains", &R::match_name_contains),
      decode::optional("is_recurring", &R::is_recurring),
      decode::optional("recurrence_interval", &R::recurrence_interval),
      decode::optional("recurring_day", &R::recurring_day), decode::optional("next_run_date", &R::next_run_date),
      decode::optional("last_run_date", &R::last_run_date));
}

struct RunOneBody {
  std::optional<std::string> company_id;
  std::string id;
};
constexpr auto describe(decode::Tag<RunOneBody>) {
  using R = RunOneBody;
  return decode::record<R>("RunOneBody", decode::optional("company_id", &R::company_id),
                           decode::required("id", &R::id));
}

struct RunBody {
  std::optional<std::string> company_id;
};
constexpr auto describe(decode::Tag<RunBody>) {
  using R = RunBody;
  return decode::record<R>("RunBody", decode::optional("company_id", &R::company_id));
}

// The query of for-relation and for-match. The company is read like every other query's (a
// second `company_id` is refused, never "last wins"); the other keys are ignored.
struct TemplateMatchQuery {
  std::optional<std::string> company_id;
  std::optional<std::string> relation_id;
  std::optional<std::string> iban;
  std::optional<std::string> name;
};
constexpr auto describe(decode::Tag<TemplateMatchQuery>) {
  using R = TemplateMatchQuery;
  return decode::record<R>("TemplateMatchQuery", decode::optional("company_id", &R::company_id),
                           decode::optional("relation_id", &R::relation_id), decode::optional("iban", &R::iban),
                           decode::optional("name", &R::name));
}

}  // namespace templates
