// The year-end checklist: nine preparation steps per company and year, ticked off or marked not
// applicable by users (stored), beside what the books say about six of them (worked out on
// every read, never stored).
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "decode/record.hpp"
#include "http/app_state.hpp"
#include "http/message.hpp"

namespace yearend {

inline constexpr std::array<std::string_view, 9> CHECKLIST_STEP_KEYS = {
    "bank_imported", "invoices_booked",   "inventory",
    "private_drawings", "depreciation",  "prepayments",
    "vat_returns_filed", "annual_report_approved", "periods_closed"};

struct ChecklistStepBody {
  std::optional<std::string> company_id;
  std::optional<bool> completed;
  std::optional<bool> marked_na;
  std::optional<std::string> notes;
};
constexpr auto describe(decode::Tag<ChecklistStepBody>) {
  using R = ChecklistStepBody;
  return decode::record<R>("ChecklistStepBody", decode::optional("company_id", &R::company_id),
                           decode::optional("completed", &R::completed),
                           decode::optional("marked_na", &R::marked_na), decode::optional("notes", &R::notes));
}

core::Result<http::Response> get_yearend_checklist(const http::AppState& state, http::Request& request);
core::Result<http::Response> put_yearend_checklist_step(const http::AppState& state, http::Request& request);

}  // namespace yearend
