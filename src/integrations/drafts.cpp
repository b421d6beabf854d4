/*
 * Converts a suggested booking to the JSON text kept for a draft and back. Writing builds the tree
 * by hand, while reading follows the describe records of the structs, so a renamed or added key
 * has to change in both places.
 */
#include "integrations/drafts.hpp"

#include "core/json.hpp"
#include "decode/json_reader.hpp"

namespace integrations {

std::string serialize_suggested_booking(const SuggestedBooking& booking) {
  core::Json lines = core::Json::array();
  for (const auto& line : booking.lines) {
    core::Json out = core::Json::object({{"account_id", line.account_id},
                                         {"debit", core::Json::decimal(line.debit)},
                                         {"credit", core::Json::decimal(line.credit)},
                                         {"description", line.description}});
    // A line without a relation gets no key at all rather than a null, which the reader accepts
    // because the key is declared optional.
    if (line.relation_id) out.set("relation_id", *line.relation_id);
    if (line.matched_transaction_id) out.set("matched_transaction_id", *line.matched_transaction_id);
    lines.push(std::move(out));
  }
  core::Json issues = core::Json::array();
  for (const auto& issue : booking.issues) issues.push(issue);
  return core::Json::object({{"date", booking.date},
                             {"description", booking.description},
                             {"lines", std::move(lines)},
                             {"issues", std::move(issues)}})
      .dump();
}

std::optional<SuggestedBooking> parse_suggested_booking(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  decode::JsonReader reader(*text);
  SuggestedBooking booking;
  if (!decode::JsonValue<SuggestedBooking>::read(reader, booking)) return std::nullopt;
  // Reading stops where the booking's value ends, so a text such as {...}{...} is turned down only
  // by this check.
  if (reader.peek_token() != decode::JsonReader::kEnd) return std::nullopt;
  return booking;
}

}  // namespace integrations
