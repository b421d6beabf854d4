#include "domain/booking_checks.hpp"

#include "storage/settings.hpp"

namespace domain {

std::string_view to_string(Severity severity) {
  switch (severity) {
    case Severity::Info:
      return "info";
    case Severity::Warning:
      return "warning";
    case Severity::Critical:
      return "critical";
  }
  return "warning";
}

core::Json Warning::to_json() const {
  return core::Json::object({{"check_name", check_name},
                             {"severity", to_string(severity)},
                             {"message_key", message_key},
                             {"params", params.is_null() ? core::Json::object() : params}});
}

core::Json warnings_to_json(std::span<const Warning> warnings) {
  core::Json::Array items;
  items.reserve(warnings.size());
  for (const auto& warning : warnings) items.push_back(warning.to_json());
  return core::Json(std::move(items));
}

CheckFlags read_check_flags(storage::Pool& pool, std::string_view company_id) {
  auto flag = [&](std::string_view key) {
    return storage::parse_bool_setting(storage::get_setting(pool, company_id, key, "true"), true);
  };
  CheckFlags flags;
  flags.enabled = flag("checks_enabled");
  flags.duplicate_invoice = flag("checks_duplicate_invoice_enabled");
  flags.private_account = flag("checks_private_account_enabled");
  flags.vat_rate_consistency = flag("checks_vat_rate_consistency_enabled");
  flags.outlier_amount = flag("checks_outlier_amount_enabled");
  return flags;
}

std::vector<std::unique_ptr<BookingCheck>> enabled_checks(const CheckFlags& flags) {
  std::vector<std::unique_ptr<BookingCheck>> checks;
  if (!flags.enabled) return checks;
  if (flags.duplicate_invoice) checks.push_back(std::make_unique<DuplicateInvoiceCheck>());
  if (flags.private_account) checks.push_back(std::make_unique<PrivateAccountCheck>());
  if (flags.vat_rate_consistency) checks.push_back(std::make_unique<VatRateConsistencyCheck>());
  if (flags.outlier_amount) checks.push_back(std::make_unique<OutlierAmountCheck>());
  return checks;
}

std::vector<Warning> run_checks(std::span<const std::unique_ptr<BookingCheck>> checks, const CheckContext& context) {
  std::vector<Warning> warnings;
  for (const auto& check : checks) {
    auto found = check->run(context);
    std::move(found.begin(), found.end(), std::back_inserter(warnings));
  }
  return warnings;
}

}  // namespace domain
