// What the payroll services (Loket, Employes, Nmbrs) share: the month a run asks for, the totals
// each fills from its service's answer, the payroll journal ("Loonjournaal") built from them with
// the configured accounts, and the draft event that waits for a user's review.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/date.hpp"
#include "core/decimal.hpp"
#include "core/json.hpp"
#include "integrations/config.hpp"
#include "integrations/drafts.hpp"
#include "integrations/fields.hpp"
#include "integrations/provider.hpp"
#include "integrations/providers/exact_json.hpp"

namespace integrations::payroll {

inline constexpr std::string_view kPeriodNotAvailable = "integrations.payroll.period_not_available";

struct PayrollTotals {
  core::Decimal gross_wages;
  core::Decimal employer_social_contributions;
  core::Decimal employer_pension;
  core::Decimal holiday_allowance;
  core::Decimal wage_tax;
  core::Decimal pension_total;
  core::Decimal net_wages;
  std::int32_t year = 0;
  std::uint32_t employee_count = 0;
  std::uint32_t month = 0;
};

struct PayrollPeriod {
  std::int32_t year = 0;
  std::uint32_t month = 0;  // 1..12
  friend bool operator==(const PayrollPeriod&, const PayrollPeriod&) = default;
};

// The month after the cursor ("2024-03" → April 2024); without a readable cursor, the month
// before today's.
PayrollPeriod payroll_period(const std::optional<std::string>& last_cursor, const core::Date& today);
// "2024-03".
std::string period_cursor(const PayrollPeriod& period);
// Whether the month is over by `today`: a month still running has no payroll to read yet.
bool period_has_ended(const PayrollPeriod& period, const core::Date& today);

SuggestedBooking build_payroll_journal(const PayrollTotals& totals, const PayrollBookingConfig& accounts,
                                       std::string_view kind);

// The nine account fields that end every payroll provider's configuration form; Loket's carry
// help texts on five of them.
std::vector<FieldSpec> payroll_account_fields(bool with_loket_help);

// One amount of a JSON answer: a text of plain decimal digits, or a number read from its literal
// (`numbers` of the answer, the object at `pointer`); zero for anything else.
core::Decimal json_decimal(const core::Json& object, const std::string& pointer, std::string_view key,
                           const exact::NumberTexts& numbers);
// A JSON non-negative integer that fits 32 bits; zero for anything else (12.0 and "12" included).
std::uint32_t json_count(const core::Json& object, std::string_view key);

// What one request for a month gave: nothing (the month is not available), or the totals with the
// answer's text as the event's payload.
struct FetchedMonth {
  PayrollTotals totals;
  std::string payload;
};
using FetchMonth = std::function<IResult<std::optional<FetchedMonth>>(const PayrollPeriod& period)>;

// One GET of a REST payroll service with the API key as bearer token. A 404 is a month not there
// yet (nullopt) only when the month before answers at `earlier_url`: a 404 there too means no
// month answers at all (a wrong administration, a path the service no longer has), and the run
// fails with Provider "<what> returned 404 Not Found" instead of waiting for ever. Another status
// outside 2xx is Provider "<what> returned <status>"; a body that is no JSON is Provider
// "parse JSON: …". `fill` reads the totals; the payload is the answer as compact JSON.
using FillTotals = std::function<void(const core::Json& answer, const exact::NumberTexts& numbers, PayrollTotals& totals)>;
IResult<std::optional<FetchedMonth>> fetch_rest_month(const std::string& url, const std::string& earlier_url,
                                                      const std::string& api_key, std::string_view what,
                                                      const FillTotals& fill);

// The month before.
PayrollPeriod previous_period(const PayrollPeriod& period);

// The test call of a REST payroll service: 2xx passes, 401 is InvalidCredentials with
// `refused_text`, another status Provider "<what> returned <status>".
IResult<void> test_rest_service(const std::string& url, const std::string& api_key, std::string_view what,
                                std::string_view refused_text);

// Steps 3 to 10 of every payroll sync, after the provider has read its credentials and
// configuration: the accounts, the period, the fetch, the journal and the stored draft. A month
// that has not ended is not asked for.
IResult<SyncOutcome> run_payroll_sync(const SyncContext& context, std::string_view kind,
                                      std::string_view employer_id, const FetchMonth& fetch);

}  // namespace integrations::payroll
