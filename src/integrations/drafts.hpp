// A draft booking of an integration event: stored as JSON in integration_events.suggested_lines_json,
// reviewed and edited by users, and booked by confirmation.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/decimal.hpp"
#include "decode/record.hpp"

namespace integrations {

struct SuggestedLine {
  std::string account_id;
  core::Decimal debit;   // zero on a credit line
  core::Decimal credit;  // zero on a debit line
  std::string description;
  std::optional<std::string> relation_id;
  // The booking of the invoice this line settles.
  std::optional<std::string> matched_transaction_id;
};
constexpr auto describe(decode::Tag<SuggestedLine>) {
  using R = SuggestedLine;
  return decode::record<R>("SuggestedLine", decode::required("account_id", &R::account_id),
                           decode::required("debit", &R::debit), decode::required("credit", &R::credit),
                           decode::required("description", &R::description),
                           decode::optional("relation_id", &R::relation_id),
                           decode::optional("matched_transaction_id", &R::matched_transaction_id));
}

struct SuggestedBooking {
  std::string date;  // "%Y-%m-%d", checked on confirmation
  std::string description;
  std::vector<SuggestedLine> lines;
  std::vector<std::string> issues;  // keys of missing configuration; a draft with issues is not bookable
};
constexpr auto describe(decode::Tag<SuggestedBooking>) {
  using R = SuggestedBooking;
  return decode::record<R>("SuggestedBooking", decode::required("date", &R::date),
                           decode::required("description", &R::description), decode::required("lines", &R::lines),
                           decode::required("issues", &R::issues));
}

inline constexpr std::string_view kMatchStatusPending = "pending_review";

// Compact JSON; amounts as strings with their own scale, absent ids left out.
std::string serialize_suggested_booking(const SuggestedBooking& booking);
// The stored text read strictly (required keys, no key twice, amounts as strings, white space
// only after the value); nullopt for an absent or unreadable text.
std::optional<SuggestedBooking> parse_suggested_booking(const std::optional<std::string>& text);

}  // namespace integrations
