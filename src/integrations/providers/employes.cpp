// Employes: the totals of one employer's pay run of a month, as a payroll journal draft. The API
// is modelled on the service's published REST conventions; paths and keys are this system's own.
#include <fmt/format.h>

#include "integrations/http_client.hpp"
#include "integrations/providers/payroll.hpp"
#include "integrations/providers/payroll_providers.hpp"
#include "integrations/providers/service_common.hpp"

namespace integrations::payroll {

namespace {

constexpr std::string_view kLiveBase = "https://connect.employes.nl/v4";

// An absent and an empty company_id are both a config error, reported before any request is built.
// The same id goes into the request path and is handed to run_payroll_sync.
IResult<std::string> employer_id(const SyncContext& context) {
  const EmployesConfig config = read_employes_config(context.config);
  if (!config.company_id || config.company_id->empty()) return ifail(IntegrationError::config("company_id missing"));
  return *config.company_id;
}

// Stateless: test_connection and sync each read the key, the employer and the base address from
// the context again.
class EmployesProvider final : public IntegrationProvider {
 public:
  std::string_view kind() const override { return "employes"; }
  std::string_view api_version() const override { return "v4"; }
  std::string_view docs_url() const override { return "https://developer.employes.nl/"; }
  std::vector<FieldSpec> credential_fields() const override {
    FieldSpec key = password_field("api_key", "integrations.field.api_key");
    key.help_key = "integrations.help.employes_api_key";
    return {key};
  }
  std::vector<FieldSpec> config_fields() const override {
    FieldSpec company = text_field("company_id", "integrations.employes.field.company_id");
    company.help_key = "integrations.employes.help.company_id";
    std::vector<FieldSpec> fields{company};
    // The account fields follow company_id in the returned list; they are moved out of the
    // temporary vector, which lives until the loop ends.
    for (auto& field : payroll_account_fields(false)) fields.push_back(std::move(field));
    return fields;
  }
  bool supports_sandbox() const override { return false; }

  // Asks for the configured employer itself, so the request exercises the key and the company_id
  // together.
  IResult<void> test_connection(const SyncContext& context) const override {
    const std::string api_key = TRY(service::required_credential(context.credentials, "api_key"));
    const std::string company = TRY(employer_id(context));
    return test_rest_service(service::nonempty_base_or_mock(context.config, kLiveBase) + "/companies/" +
                                 url_encode_component(company),
                             api_key, "Employes /companies", "Employes API-key afgewezen (401)");
  }

  // Resolves key, employer and base address first, so missing settings end the run before
  // run_payroll_sync starts. That function then receives a callback which fetches the totals of a
  // given period.
  IResult<SyncOutcome> sync(const SyncContext& context) const override {
    const std::string api_key = TRY(service::required_credential(context.credentials, "api_key"));
    const std::string company = TRY(employer_id(context));
    const std::string base = service::nonempty_base_or_mock(context.config, kLiveBase);
    const auto url_of = [&](const PayrollPeriod& period) {
      // The month is padded to two digits: year 2024 and month 3 give /payruns/2024-03/totals. The
      // company id is percent-encoded so that it stays one path segment.
      return fmt::format("{}/companies/{}/payruns/{}-{:02}/totals", base, url_encode_component(company), period.year,
                         period.month);
    };
    // The callback refers to url_of, base, company and api_key by reference, so it is valid only
    // while this call to sync is running.
    return run_payroll_sync(context, "employes", company, [&](const PayrollPeriod& period) {
      // Receives the address of the requested month and that of the month before it, both built by
      // url_of, plus the reader that fills the totals from an answer.
      return fetch_rest_month(url_of(period), url_of(previous_period(period)), api_key, "Employes /payruns",
                              [](const core::Json& answer, const exact::NumberTexts& numbers, PayrollTotals& totals) {
                                // Amounts are read with the help of the number texts, since a
                                // value taken from the parsed JSON would have passed through a
                                // binary double and 12.34 might not stay exact.
                                auto amount = [&](std::string_view key) { return json_decimal(answer, "", key, numbers); };
                                totals.employee_count = json_count(answer, "employeeCount");
                                totals.gross_wages = amount("grossWages");
                                totals.employer_social_contributions = amount("employerContributions");
                                totals.employer_pension = amount("employerPension");
                                totals.holiday_allowance = amount("holidayPayReservation");
                                totals.wage_tax = amount("payrollTax");
                                totals.pension_total = amount("pensionTotal");
                                totals.net_wages = amount("netPayable");
                              });
    });
  }
};

}  // namespace

// The provider has no members of its own, so the handle carries no settings or credentials.
ProviderHandle make_employes_provider() { return std::make_shared<EmployesProvider>(); }

}  // namespace integrations::payroll
