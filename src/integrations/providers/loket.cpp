// Loket: the monthly totals of one salary administration, as a payroll journal draft. The API is
// modelled on the service's published REST conventions; paths and keys are this system's own.
#include <fmt/format.h>

#include "integrations/http_client.hpp"
#include "integrations/providers/payroll.hpp"
#include "integrations/providers/payroll_providers.hpp"
#include "integrations/providers/service_common.hpp"

namespace integrations::payroll {

namespace {

constexpr std::string_view kLiveBase = "https://api.loket.nl/v2";

// Supplies what is particular to this service, namely the URL of a month and the reply keys of its
// totals; run_payroll_sync calls back for each period it wants. The object holds no state, so
// everything a run needs comes from its SyncContext.
class LoketProvider final : public IntegrationProvider {
 public:
  std::string_view kind() const override { return "loket"; }
  std::string_view api_version() const override { return "v2-modelled"; }
  std::string_view docs_url() const override { return "https://developer.loket.nl/"; }
  std::vector<FieldSpec> credential_fields() const override {
    FieldSpec key = password_field("api_key", "integrations.field.api_key");
    key.help_key = "integrations.help.loket_api_key";
    return {key};
  }
  std::vector<FieldSpec> config_fields() const override {
    FieldSpec administration = text_field("salary_administration_id", "integrations.field.salary_administration_id");
    administration.help_key = "integrations.help.salary_administration_id";
    std::vector<FieldSpec> fields{administration};
    // The administration field stays first and the shared account fields follow it in their own
    // order.
    for (auto& field : payroll_account_fields(true)) fields.push_back(std::move(field));
    return fields;
  }
  bool supports_sandbox() const override { return false; }

  IResult<void> test_connection(const SyncContext& context) const override {
    const std::string api_key = TRY(service::required_credential(context.credentials, "api_key"));
    // The base comes from the same call as in sync, so a test reaches the host a later run would
    // use.
    return test_rest_service(service::nonempty_base_or_mock(context.config, kLiveBase) + "/me", api_key, "Loket /me",
                             "Loket API-key afgewezen (401)");
  }

  IResult<SyncOutcome> sync(const SyncContext& context) const override {
    const std::string api_key = TRY(service::required_credential(context.credentials, "api_key"));
    const std::string base = service::nonempty_base_or_mock(context.config, kLiveBase);
    const LoketConfig config = read_loket_config(context.config);
    // An empty id counts as missing. Stopping here keeps a request with an empty path segment from
    // being sent.
    if (!config.salary_administration_id || config.salary_administration_id->empty()) {
      return ifail(IntegrationError::config("salary_administration_id missing"));
    }
    const std::string& administration = *config.salary_administration_id;
    // The month is padded to two digits: March 2024 ends in "?year=2024&month=03". The id is
    // encoded because it stands inside the path, where a "/" would otherwise start a new segment.
    // The lambda holds references to locals of sync, so it must not be kept after sync returns.
    const auto url_of = [&](const PayrollPeriod& period) {
      return fmt::format("{}/salaryadministrations/{}/monthly-totals?year={}&month={:02}", base,
                         url_encode_component(administration), period.year, period.month);
    };
    return run_payroll_sync(context, "loket", administration, [&](const PayrollPeriod& period) {
      // Two URLs are handed over, the wanted month's and that of the month before it, both built
      // by url_of so they differ in the period alone.
      return fetch_rest_month(url_of(period), url_of(previous_period(period)), api_key, "Loket /monthly-totals",
                              [](const core::Json& answer, const exact::NumberTexts& numbers, PayrollTotals& totals) {
                                // Binds the reply and its number texts, so the lines below differ
                                // only in the key they read.
                                auto amount = [&](std::string_view key) { return json_decimal(answer, "", key, numbers); };
                                totals.employee_count = json_count(answer, "employeeCount");
                                totals.gross_wages = amount("grossSalary");
                                totals.employer_social_contributions = amount("employerSocialContributions");
                                // The employer's share and the total pension contribution are
                                // separate keys and separate totals; pension_total below is read
                                // from the reply, not added up here.
                                totals.employer_pension = amount("employerPensionContribution");
                                totals.holiday_allowance = amount("holidayAllowanceAccrual");
                                totals.wage_tax = amount("wageTax");
                                totals.pension_total = amount("totalPensionContribution");
                                totals.net_wages = amount("netSalary");
                              });
    });
  }
};

}  // namespace

ProviderHandle make_loket_provider() { return std::make_shared<LoketProvider>(); }

}  // namespace integrations::payroll
