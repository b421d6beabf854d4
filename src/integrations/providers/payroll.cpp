#include "integrations/providers/payroll.hpp"

#include <fmt/format.h>

#include <charconv>

#include "core/text.hpp"
#include "core/time.hpp"
#include "core/uuid.hpp"
#include "integrations/http_client.hpp"
#include "integrations/providers/service_common.hpp"
#include "integrations/store.hpp"

namespace integrations::payroll {

namespace {

using core::Decimal;
using core::Json;

// Digits only after an optional sign ("+" always, "-" only when allowed).
template <class T>
std::optional<T> read_integer(std::string_view text, bool minus_allowed) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || (minus_allowed && text.front() == '-'))) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (negative) value = -value;
  if (value < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
      value > static_cast<std::int64_t>(std::numeric_limits<T>::max())) {
    return std::nullopt;
  }
  return static_cast<T>(value);
}

std::optional<PayrollPeriod> period_from_cursor(const std::string& cursor) {
  const auto parts = core::split(cursor, '-');
  if (parts.size() != 2) return std::nullopt;
  const auto year = read_integer<std::int32_t>(parts[0], true);
  const auto month = read_integer<std::uint8_t>(parts[1], false);
  if (!year || !month || *month < 1 || *month > 12) return std::nullopt;
  return PayrollPeriod{*year, *month};
}

std::uint32_t last_day(const PayrollPeriod& period) {
  switch (period.month) {
    case 4:
    case 6:
    case 9:
    case 11:
      return 30;
    case 2: {
      const std::int32_t y = period.year;
      return (y % 400 == 0 || (y % 4 == 0 && y % 100 != 0)) ? 29 : 28;
    }
    default:
      return 31;
  }
}

void push_payroll_line(std::vector<SuggestedLine>& lines, const std::string& account, const Decimal& debit,
                       const Decimal& credit, std::string_view description) {
  if (debit.is_zero() && credit.is_zero()) return;
  SuggestedLine line;
  line.account_id = account;
  line.debit = debit;
  line.credit = credit;
  line.description = std::string(description);
  lines.push_back(std::move(line));
}

IResult<bool> store_payroll_event(const SyncContext& context, std::string_view kind, const std::string& external_id,
                                  const std::string& payload, const std::string& booking_json) {
  auto id = core::new_uuid_v4();
  if (!id) return ifail(IntegrationError::storage(id.error().display()));
  const std::string processed_at = now_text(core::default_clock());
  auto inserted = context.pool.transaction([&](storage::Connection& c) {
    return c.execute(
        "INSERT OR IGNORE INTO integration_events (id, integration_id, company_id, provider, external_id, event_type, "
        "payload_json, processed_at, match_confidence, match_reasons_json, suggested_lines_json, matched_invoice_id, "
        "matched_relation_id, match_status) VALUES (?1, ?2, ?3, ?4, ?5, 'payroll.monthly', ?6, ?7, NULL, NULL, ?8, "
        "NULL, NULL, 'pending_review')",
        *id, context.integration_id, context.company_id, kind, external_id, payload, processed_at, booking_json);
  });
  if (!inserted) return ifail(from_database_error(inserted.error()));
  return *inserted > 0;
}

SyncOutcome not_available(const SyncContext& context) {
  SyncOutcome outcome;
  outcome.new_cursor = context.last_cursor;
  outcome.note = std::string(kPeriodNotAvailable);
  return outcome;
}

}  // namespace

PayrollPeriod payroll_period(const std::optional<std::string>& last_cursor, const core::Date& today) {
  if (last_cursor) {
    if (const auto previous = period_from_cursor(*last_cursor)) {
      if (previous->month == 12) return {previous->year + 1, 1};
      return {previous->year, previous->month + 1};
    }
  }
  if (today.month() == 1) return {today.year() - 1, 12};
  return {today.year(), today.month() - 1};
}

PayrollPeriod previous_period(const PayrollPeriod& period) {
  if (period.month <= 1) return {period.year - 1, 12};
  return {period.year, period.month - 1};
}

std::string period_cursor(const PayrollPeriod& period) { return fmt::format("{}-{:02}", period.year, period.month); }

bool period_has_ended(const PayrollPeriod& period, const core::Date& today) {
  const auto ended = std::pair{period.year, period.month};
  return ended < std::pair{today.year(), today.month()};
}

SuggestedBooking build_payroll_journal(const PayrollTotals& t, const PayrollBookingConfig& a, std::string_view kind) {
  const PayrollPeriod period{t.year, t.month};
  SuggestedBooking booking;
  booking.date = fmt::format("{:04}-{:02}-{:02}", t.year, t.month, last_day(period));
  booking.description =
      fmt::format("Loonjournaal {} {:02}/{:04} ({} werknemers)", kind, t.month, t.year, t.employee_count);
  const Decimal zero;
  auto& lines = booking.lines;
  push_payroll_line(lines, a.bruto_loon_account_id, t.gross_wages, zero, "Brutoloon");
  push_payroll_line(lines, a.sociale_lasten_kosten_account_id, t.employer_social_contributions, zero,
                    "Sociale lasten werkgever");
  push_payroll_line(lines, a.pensioen_kosten_account_id, t.employer_pension, zero, "Pensioenpremie werkgever");
  push_payroll_line(lines, a.vakantiegeld_kosten_account_id, t.holiday_allowance, zero, "Reservering vakantiegeld");
  push_payroll_line(lines, a.loonheffing_account_id, zero, t.wage_tax, "Loonheffing");
  push_payroll_line(lines, a.pensioen_te_betalen_account_id, zero, t.pension_total, "Pensioen te betalen");
  push_payroll_line(lines, a.netto_te_betalen_account_id, zero, t.net_wages, "Netto loon te betalen");
  push_payroll_line(lines, a.vakantiegeld_reservering_account_id, zero, t.holiday_allowance, "Vakantiegeld reservering");
  push_payroll_line(lines, a.sociale_lasten_te_betalen_account_id, zero, t.employer_social_contributions,
                    "Sociale lasten te betalen");
  return booking;
}

std::vector<FieldSpec> payroll_account_fields(bool with_loket_help) {
  struct Account {
    std::string_view id;
    std::string_view label;
    std::string_view loket_help;
  };
  static constexpr Account kAccounts[] = {
      {"bruto_loon_account_id", "integrations.payroll.field.bruto_loon", "integrations.payroll.help.bruto_loon"},
      {"sociale_lasten_kosten_account_id", "integrations.payroll.field.sociale_lasten_kosten",
       "integrations.payroll.help.sociale_lasten_kosten"},
      {"pensioen_kosten_account_id", "integrations.payroll.field.pensioen_kosten",
       "integrations.payroll.help.pensioen_kosten"},
      {"vakantiegeld_kosten_account_id", "integrations.payroll.field.vakantiegeld_kosten", ""},
      {"loonheffing_account_id", "integrations.payroll.field.loonheffing", "integrations.payroll.help.loonheffing"},
      {"pensioen_te_betalen_account_id", "integrations.payroll.field.pensioen_te_betalen", ""},
      {"netto_te_betalen_account_id", "integrations.payroll.field.netto_te_betalen",
       "integrations.payroll.help.netto_te_betalen"},
      {"vakantiegeld_reservering_account_id", "integrations.payroll.field.vakantiegeld_reservering", ""},
      {"sociale_lasten_te_betalen_account_id", "integrations.payroll.field.sociale_lasten_te_betalen", ""},
  };
  std::vector<FieldSpec> fields;
  for (const auto& account : kAccounts) {
    FieldSpec field = account_field(std::string(account.id), std::string(account.label));
    if (with_loket_help && !account.loket_help.empty()) field.help_key = std::string(account.loket_help);
    fields.push_back(std::move(field));
  }
  return fields;
}

Decimal json_decimal(const Json& object, const std::string& pointer, std::string_view key,
                     const exact::NumberTexts& numbers) {
  return exact::amount_at(object, pointer, key, numbers).value_or(Decimal());
}

std::uint32_t json_count(const Json& object, std::string_view key) {
  const Json* value = object.find(key);
  if (value == nullptr || !value->is_integer()) return 0;
  const auto count = value->as_uint64();
  if (!count || *count > std::numeric_limits<std::uint32_t>::max()) return 0;
  return static_cast<std::uint32_t>(*count);
}

IResult<std::optional<FetchedMonth>> fetch_rest_month(const std::string& url, const std::string& earlier_url,
                                                      const std::string& api_key, std::string_view what,
                                                      const FillTotals& fill) {
  const ProviderHttpClient client = TRY(build_rest_http_client());
  const HttpReply reply = TRY(client.get(url, {"Authorization: Bearer " + api_key}));
  if (reply.status == 404) {
    const HttpReply earlier = TRY(client.get(earlier_url, {"Authorization: Bearer " + api_key}));
    if (earlier.status >= 200 && earlier.status <= 299) return std::optional<FetchedMonth>();
    return ifail(service::refused(earlier.status == 404 ? reply : earlier, what, false));
  }
  const Json answer = TRY(service::json_reply(reply, what, false));
  FetchedMonth month;
  fill(answer, exact::NumberTexts::of(reply.body), month.totals);
  month.payload = answer.dump();
  return std::optional(std::move(month));
}

IResult<void> test_rest_service(const std::string& url, const std::string& api_key, std::string_view what,
                                std::string_view refused_text) {
  const ProviderHttpClient client = TRY(build_rest_http_client());
  const HttpReply reply = TRY(client.get(url, {"Authorization: Bearer " + api_key}));
  if (reply.status >= 200 && reply.status <= 299) return {};
  if (reply.status == 401) return ifail(IntegrationError::invalid_credentials(std::string(refused_text)));
  return ifail(service::refused(reply, what, false));
}

IResult<SyncOutcome> run_payroll_sync(const SyncContext& context, std::string_view kind, std::string_view employer_id,
                                      const FetchMonth& fetch) {
  const PayrollBookingConfig accounts = read_payroll_booking_config(context.config);
  const core::Date today = core::today_utc();
  const PayrollPeriod period = payroll_period(context.last_cursor, today);
  // A cursor at last month points at the running one: its payroll is not final, so it waits.
  if (!period_has_ended(period, today)) return not_available(context);
  std::optional<FetchedMonth> fetched = TRY(fetch(period));
  if (!fetched) return not_available(context);
  fetched->totals.year = period.year;
  fetched->totals.month = period.month;
  const SuggestedBooking booking = build_payroll_journal(fetched->totals, accounts, kind);
  const std::string external_id = fmt::format("{}-{}", employer_id, period_cursor(period));
  const bool inserted =
      TRY(store_payroll_event(context, kind, external_id, fetched->payload, serialize_suggested_booking(booking)));
  SyncOutcome outcome;
  outcome.new_cursor = period_cursor(period);
  outcome.events_processed = inserted ? 1 : 0;
  outcome.events_skipped = inserted ? 0 : 1;
  return outcome;
}

}  // namespace integrations::payroll
