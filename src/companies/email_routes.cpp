// The summary mails on request. Both need the right to export the company's figures, share one
// rate limit per caller, and send to the company's stored recipient: another address only for an
// administrator of the installation's settings, so the routes cannot mail a client's figures to
// whoever a caller names.

#include "companies/handlers.hpp"
#include "companies/monthly_pl.hpp"
#include "companies/requests.hpp"
#include "companies/weekly_summary.hpp"
#include "companies/companies.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "decode/body.hpp"
#include "http/admit.hpp"
#include "http/company.hpp"
#include "http/rate_limiter.hpp"
#include "mail/send_email.hpp"
#include "storage/settings.hpp"

namespace companies {

namespace {

using core::DomainError;
using core::Json;
using core::Result;

Result<void> check_recipient(const http::AppState& state, const http::Request& request, const std::string& to,
                             std::initializer_list<std::string> stored) {
  for (const auto& address : stored) {
    if (!address.empty() && address == to) return {};
  }
  if (http::may_name_any_recipient(state, request)) return {};
  return core::fail(DomainError::validation(
      "to must be the company's configured recipient; another address needs admin.settings"));
}

Result<void> charge_allowance(const http::AppState& state, const http::Request& request) {
  return http::enforce_rate_limit(*state.heavy_op_limiter, *state.pool, request, "summary_mail",
                                  "error.email.rate_limited");
}

Result<http::Response> failure_reply(const MailFailure& failure) {
  if (failure.refused) return core::fail(DomainError::validation(failure.text));
  return core::fail(DomainError::storage("Email failed: " + failure.text));
}

Json sent_reply(const std::string& to) { return Json::object({{"status", "sent"}, {"to", to}}); }

}  // namespace

Result<http::Response> send_monthly_pl(const http::AppState& state, http::Request& request) {
  auto body = decode::decode_body<SendMonthlyPlBody>(request.header("content-type"), request.body);
  if (!body) return http::rejection_response(body.error());
  const std::string company = TRY(http::admit(state, request, body->company_id));
  std::optional<std::string_view> to;
  if (body->to && !body->to->empty()) {
    TRY(check_recipient(state, request, *body->to,
                        {storage::get_setting(*state.pool, company, "accountant_email", "")}));
    to = *body->to;
  }
  TRY(charge_allowance(state, request));
  auto sent = send_monthly_pl_email(*state.pool, company, body->year, body->month, to);
  if (!sent) return failure_reply(sent.error());
  return http::Response::json(sent_reply(*sent));
}

Result<http::Response> send_weekly_summary(const http::AppState& state, http::Request& request) {
  auto body = decode::decode_body<SendWeeklySummaryBody>(request.header("content-type"), request.body);
  if (!body) return http::rejection_response(body.error());
  const std::string company = TRY(http::admit(state, request, body->company_id));
  const std::string configured = storage::get_setting(*state.pool, company, "weekly_summary_recipient", "");
  const std::string accountant = storage::get_setting(*state.pool, company, "accountant_email", "");
  std::string recipient;
  if (body->to && !body->to->empty()) {
    TRY(check_recipient(state, request, *body->to, {configured, accountant}));
    recipient = *body->to;
  } else {
    recipient = !configured.empty() ? configured : accountant;
  }
  if (recipient.empty()) return failure_reply({true, "error.weekly_summary.no_recipient"});
  TRY(charge_allowance(state, request));

  const std::string name = storage::get_setting(*state.pool, company, "company_name", company);
  auto summary = collect_weekly_summary(*state.pool, company, local_today(core::default_clock()));
  if (!summary) return failure_reply({false, summary.error().display()});
  const auto [subject, text] = weekly_summary_body(name, *summary);
  if (auto mailed = mail::send_email(*state.pool, recipient, subject, text); !mailed) {
    return failure_reply({false, mailed.error().text()});
  }
  store_weekly_summary_sent(*state.pool, company, core::now());
  return http::Response::json(sent_reply(recipient));
}

}  // namespace companies
