// What other areas need of booking templates: when a recurring template runs next, and what one
// run does to cash and bank. The forecast walks a template's coming runs with these, and the
// recurring-booking pass uses the same rule, so a forecast shows the runs that will be booked.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/date.hpp"
#include "core/decimal.hpp"
#include "core/result.hpp"

namespace templates {

// The run after `date` of a template with this interval. "weekly" is 7 days on; "quarterly" is
// 3 months, "yearly" 12 months, and every other text ("monthly" included, names compared
// exactly) 1 month. A month step takes `recurring_day` as its day when given, else the day of
// `date`, held to 1..31 and lowered until the target month has it (31 in February gives the
// 28th or 29th). When the target month itself lies outside the calendar, the run is 30 days
// on. Nullopt only when even that leaves the calendar, so a caller that follows a template run
// after run always moves forward and always stops.
std::optional<core::Date> next_recurrence_date(const core::Date& date, std::string_view interval,
                                               std::optional<std::int32_t> recurring_day);

// The net amount by which one run of a template, whose stored `lines` column holds this JSON
// text, changes the cash and bank accounts (ids starting "10" or "11"): positive is money in.
// Zero means the template does not touch cash or bank, also for text that is no JSON array.
core::Decimal deserialize_report_lines(std::string_view lines_json);

// One line of a template as saved and as stored in its `lines` column. Nothing is checked when a
// template is saved: the side and the amount are kept as the client sent them and only read
// when the template is booked.
struct TemplateLine {
  std::string account_id;
  std::string description;
  std::optional<std::string> amount;  // decimal text; absent books zero
  std::string debit_credit;           // "Debit" or "Credit" when booked
  std::optional<std::string> relation_id;
};

// The stored `lines` text: a compact JSON array whose elements carry exactly the five keys in
// the order of TemplateLine, absent values as null. Other areas read the column by key.
std::string write_template_lines(const std::vector<TemplateLine>& lines);

// Reads a stored `lines` text back; anything but white space after the array refuses it.
// Storage "template lines invalid: <reason>" for text that is no list of template lines.
core::Result<std::vector<TemplateLine>> read_template_lines(std::string_view lines_json);

// What the bank matcher takes from a template row: the account of its first line with the
// template's recognition keys and relation. Nullopt for a template that names no first account
// (no lines, or lines that do not read), which can then suggest nothing.
struct TemplateMatchFields {
  std::string account_id;
  std::optional<std::string> match_iban;
  std::optional<std::string> match_name_contains;
  std::optional<std::string> relation_id;
};
std::optional<TemplateMatchFields> template_match_fields(std::optional<std::string> match_iban,
                                                         std::optional<std::string> match_name_contains,
                                                         std::string_view lines_json,
                                                         std::optional<std::string> relation_id);

}  // namespace templates
