// Typed records read out of an integration's free-form configuration. Reading never fails: one
// value of the wrong kind makes the whole record its default, silently (providers then record the
// missing account as an issue on their drafts).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace integrations {

enum class AutoConfirmMode { Never, GreenOnly, Always };
enum class FeePattern { InBooking, Separate };

// A string naming the value, or an object with exactly that one key holding null.
std::optional<FeePattern> deserialize_fee_pattern(const core::Json& value);
std::optional<AutoConfirmMode> deserialize_auto_confirm_mode(const core::Json& value);

// The auto-confirm pass's own lenient reading of the stored configuration text: exactly
// "green_only" or "always" as a string; anything else is never.
AutoConfirmMode read_auto_confirm_mode(std::string_view config_json);

struct ShopifyConfig {
  std::optional<std::string> shop_domain, mock_base_url;
};
struct WooConfig {
  std::optional<std::string> shop_url, mock_base_url;
};
struct LoketConfig {
  std::optional<std::string> salary_administration_id, mock_base_url;
};
struct EmployesConfig {
  std::optional<std::string> company_id, mock_base_url;
};
struct NmbrsConfig {
  std::optional<std::string> company_id, mock_base_url;
};
struct PipedriveConfig {
  std::optional<std::string> company_domain;
};
struct MollieBookingConfig {
  std::optional<std::string> bank_mollie_account_id;
  std::optional<std::string> fee_account_id;
  FeePattern fee_pattern = FeePattern::InBooking;
  std::optional<std::string> default_revenue_account_id;
  AutoConfirmMode auto_confirm_mode = AutoConfirmMode::Never;
};
struct StripeBookingConfig {
  std::optional<std::string> bank_stripe_account_id;
  std::optional<std::string> fee_account_id;
  std::optional<std::string> default_revenue_account_id;
  FeePattern fee_pattern = FeePattern::InBooking;
  AutoConfirmMode auto_confirm_mode = AutoConfirmMode::Never;
};
struct MollieSettlementConfig {
  std::optional<std::string> bank_account_id, bank_mollie_account_id;
};
struct StripePayoutConfig {
  std::optional<std::string> bank_account_id, bank_stripe_account_id;
};
struct WebshopBookingConfig {
  std::optional<std::string> bank_webshop_account_id;
  std::optional<std::string> default_revenue_account_id;
  std::optional<std::string> vat_account_id;
  AutoConfirmMode auto_confirm_mode = AutoConfirmMode::Never;
};
struct PayrollBookingConfig {
  std::string bruto_loon_account_id = "4100";
  std::string sociale_lasten_kosten_account_id = "4110";
  std::string pensioen_kosten_account_id = "4120";
  std::string vakantiegeld_kosten_account_id = "4130";
  std::string loonheffing_account_id = "1820";
  std::string pensioen_te_betalen_account_id = "1830";
  std::string netto_te_betalen_account_id = "1840";
  std::string vakantiegeld_reservering_account_id = "1850";
  std::string sociale_lasten_te_betalen_account_id = "1860";
  AutoConfirmMode auto_confirm_mode = AutoConfirmMode::Never;
};

ShopifyConfig read_shopify_config(const core::Json& config);
WooConfig read_woo_config(const core::Json& config);
LoketConfig read_loket_config(const core::Json& config);
EmployesConfig read_employes_config(const core::Json& config);
NmbrsConfig read_nmbrs_config(const core::Json& config);
PipedriveConfig read_pipedrive_config(const core::Json& config);
MollieBookingConfig read_mollie_booking_config(const core::Json& config);
StripeBookingConfig read_stripe_booking_config(const core::Json& config);
MollieSettlementConfig read_mollie_settlement_config(const core::Json& config);
StripePayoutConfig read_stripe_payout_config(const core::Json& config);
WebshopBookingConfig read_webshop_booking_config(const core::Json& config);
PayrollBookingConfig read_payroll_booking_config(const core::Json& config);

}  // namespace integrations
