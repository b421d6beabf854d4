#include "integrations/catalog.hpp"

namespace integrations {

namespace {

FieldSpec with_help(FieldSpec field, std::string help_key) {
  field.help_key = std::move(help_key);
  return field;
}
FieldSpec with_placeholder(FieldSpec field, std::string placeholder) {
  field.placeholder = std::move(placeholder);
  return field;
}
FieldSpec optional_field(FieldSpec field) {
  field.required = false;
  return field;
}
FieldSpec direct_field(std::string id, std::string label_key, FieldKind kind, std::optional<std::string> help_key,
                       std::optional<std::string> placeholder) {
  FieldSpec field;
  field.id = std::move(id);
  field.label_key = std::move(label_key);
  field.help_key = std::move(help_key);
  field.kind = kind;
  field.required = true;
  field.placeholder = std::move(placeholder);
  return field;
}

std::vector<SelectOption> fee_pattern_options() {
  return {{"in_booking", "integrations.option.fee_pattern.in_booking"},
          {"separate", "integrations.option.fee_pattern.separate"}};
}
std::vector<SelectOption> auto_confirm_options() {
  return {{"never", "integrations.option.auto_confirm.never"},
          {"green_only", "integrations.option.auto_confirm.green_only"},
          {"always", "integrations.option.auto_confirm.always"}};
}

// The booking fields Mollie and Stripe share after their own balance account.
void add_payment_booking_fields(std::vector<FieldSpec>& fields) {
  fields.push_back(optional_field(with_help(account_field("bank_account_id", "integrations.field.bank_account"),
                                            "integrations.help.bank_account")));
  fields.push_back(optional_field(
      with_help(account_field("fee_account_id", "integrations.field.fee_account"), "integrations.help.fee_account")));
  fields.push_back(optional_field(
      with_help(account_field("default_revenue_account_id", "integrations.field.default_revenue_account"),
                "integrations.help.default_revenue_account")));
  fields.push_back(with_help(select_field("fee_pattern", "integrations.field.fee_pattern", fee_pattern_options()),
                             "integrations.help.fee_pattern"));
  fields.push_back(
      with_help(select_field("auto_confirm_mode", "integrations.field.auto_confirm_mode", auto_confirm_options()),
                "integrations.help.auto_confirm_mode"));
}

void add_webshop_booking_fields(std::vector<FieldSpec>& fields) {
  fields.push_back(with_help(account_field("bank_webshop_account_id", "integrations.field.bank_webshop_account"),
                             "integrations.help.bank_webshop_account"));
  fields.push_back(with_help(account_field("default_revenue_account_id", "integrations.field.default_revenue_account"),
                             "integrations.help.default_revenue_account"));
  fields.push_back(with_help(account_field("vat_account_id", "integrations.field.vat_account"),
                             "integrations.help.vat_account"));
}

CatalogEntry entry(std::string_view kind, CatalogCategory category, CatalogStatus status, bool sandbox,
                   std::string_view docs_url) {
  CatalogEntry e;
  e.kind = kind;
  e.label_key = "integrations.provider." + std::string(kind);
  e.description_key = "integrations.description." + std::string(kind);
  e.category = category;
  e.status = status;
  e.supports_sandbox = sandbox;
  e.docs_url = docs_url;
  return e;
}

std::string_view category_name(CatalogCategory category) {
  switch (category) {
    case CatalogCategory::Payment: return "payment";
    case CatalogCategory::Psd2Bank: return "psd2_bank";
    case CatalogCategory::Webshop: return "webshop";
    case CatalogCategory::Payroll: return "payroll";
    case CatalogCategory::Crm: return "crm";
  }
  return "payment";
}

std::string_view status_name(CatalogStatus status) {
  switch (status) {
    case CatalogStatus::Available: return "available";
    case CatalogStatus::Beta: return "beta";
    case CatalogStatus::ComingSoon: return "coming_soon";
  }
  return "available";
}

}  // namespace

std::vector<CatalogEntry> integrations_catalog() {
  using C = CatalogCategory;
  using S = CatalogStatus;
  std::vector<CatalogEntry> out;
  out.reserve(12);

  auto mollie = entry("mollie", C::Payment, S::Available, true, "https://my.mollie.com/dashboard/developers/api-keys");
  mollie.credential_fields.push_back(with_placeholder(
      with_help(password_field("api_key", "integrations.field.api_key"), "integrations.help.mollie_api_key"),
      "test_... of live_..."));
  mollie.config_fields.push_back(
      with_help(account_field("bank_mollie_account_id", "integrations.field.bank_mollie_account"),
                "integrations.help.bank_mollie_account"));
  add_payment_booking_fields(mollie.config_fields);
  out.push_back(std::move(mollie));

  auto stripe = entry("stripe", C::Payment, S::Available, true, "https://dashboard.stripe.com/apikeys");
  stripe.credential_fields.push_back(with_placeholder(
      with_help(password_field("secret_key", "integrations.field.secret_key"), "integrations.help.stripe_secret_key"),
      "sk_test_... of sk_live_..."));
  stripe.credential_fields.push_back(optional_field(with_placeholder(
      with_help(password_field("webhook_secret", "integrations.field.webhook_secret"),
                "integrations.help.stripe_webhook_secret"),
      "whsec_...")));
  stripe.config_fields.push_back(
      with_help(account_field("bank_stripe_account_id", "integrations.stripe.field.bank_stripe_account"),
                "integrations.stripe.help.bank_stripe_account"));
  add_payment_booking_fields(stripe.config_fields);
  out.push_back(std::move(stripe));

  auto tink = entry("tink", C::Psd2Bank, S::Beta, true, "https://console.tink.com/");
  tink.credential_fields.push_back(text_field("client_id", "integrations.field.client_id"));
  tink.credential_fields.push_back(password_field("client_secret", "integrations.field.client_secret"));
  tink.config_fields.push_back(direct_field("redirect_uri", "integrations.field.redirect_uri", FieldKind::Url,
                                            "integrations.help.psd2_redirect_uri",
                                            "https://boekhouding.example.nl/api/v1/integrations/psd2/callback"));
  out.push_back(std::move(tink));

  auto yapily = entry("yapily", C::Psd2Bank, S::Beta, true, "https://console.yapily.com/");
  yapily.credential_fields.push_back(text_field("application_id", "integrations.field.application_id"));
  yapily.credential_fields.push_back(password_field("application_secret", "integrations.field.application_secret"));
  out.push_back(std::move(yapily));

  auto woo = entry("woocommerce", C::Webshop, S::Available, false,
                   "https://woocommerce.github.io/woocommerce-rest-api-docs/");
  woo.credential_fields.push_back(
      with_placeholder(password_field("consumer_key", "integrations.field.consumer_key"), "ck_..."));
  woo.credential_fields.push_back(
      with_placeholder(password_field("consumer_secret", "integrations.field.consumer_secret"), "cs_..."));
  woo.config_fields.push_back(direct_field("shop_url", "integrations.field.shop_url", FieldKind::Url, std::nullopt,
                                           "https://winkel.example.nl"));
  add_webshop_booking_fields(woo.config_fields);
  out.push_back(std::move(woo));

  auto shopify = entry("shopify", C::Webshop, S::Available, false,
                       "https://help.shopify.com/en/manual/apps/app-types/custom-apps");
  shopify.credential_fields.push_back(
      with_placeholder(password_field("access_token", "integrations.field.access_token"), "shpat_..."));
  shopify.config_fields.push_back(with_placeholder(
      with_help(text_field("shop_domain", "integrations.field.shop_domain"), "integrations.help.shopify_shop_domain"),
      "mijnwinkel.myshopify.com"));
  add_webshop_booking_fields(shopify.config_fields);
  out.push_back(std::move(shopify));

  auto loket = entry("loket", C::Payroll, S::Beta, false, "https://developer.loket.nl/");
  loket.credential_fields.push_back(password_field("api_key", "integrations.field.api_key"));
  out.push_back(std::move(loket));

  auto nmbrs = entry("nmbrs", C::Payroll, S::Beta, false,
                     "https://support.nmbrs.com/hc/en-us/articles/360013384371-Nmbrs-API");
  nmbrs.credential_fields.push_back(
      direct_field("username", "integrations.field.username", FieldKind::Email, std::nullopt, std::nullopt));
  nmbrs.credential_fields.push_back(password_field("token", "integrations.field.token"));
  out.push_back(std::move(nmbrs));

  auto employes = entry("employes", C::Payroll, S::Beta, false, "https://developer.employes.nl/");
  employes.credential_fields.push_back(password_field("api_key", "integrations.field.api_key"));
  out.push_back(std::move(employes));

  auto pipedrive = entry("pipedrive", C::Crm, S::Available, false,
                         "https://support.pipedrive.com/en/article/how-can-i-find-my-personal-api-key");
  pipedrive.credential_fields.push_back(password_field("api_token", "integrations.field.api_token"));
  pipedrive.config_fields.push_back(with_placeholder(
      with_help(text_field("company_domain", "integrations.field.company_domain"),
                "integrations.help.pipedrive_company_domain"),
      "uwbedrijf"));
  out.push_back(std::move(pipedrive));

  auto hubspot = entry("hubspot", C::Crm, S::Available, false,
                       "https://developers.hubspot.com/docs/api/private-apps");
  hubspot.credential_fields.push_back(with_placeholder(
      with_help(password_field("access_token", "integrations.field.access_token"),
                "integrations.help.hubspot_access_token"),
      "pat-eu1-..."));
  out.push_back(std::move(hubspot));

  auto twinfield = entry("twinfield", C::Payroll, S::ComingSoon, true,
                         "https://accounting.twinfield.com/webservices/documentation/");
  twinfield.credential_fields.push_back(text_field("client_id", "integrations.field.client_id"));
  twinfield.credential_fields.push_back(password_field("client_secret", "integrations.field.client_secret"));
  out.push_back(std::move(twinfield));
  return out;
}

std::optional<CatalogEntry> find_catalog_entry(std::string_view kind) {
  for (auto& e : integrations_catalog()) {
    if (e.kind == kind) return std::move(e);
  }
  return std::nullopt;
}

core::Json serialize_catalog_entry(const CatalogEntry& e) {
  return core::Json::object({{"kind", e.kind},
                             {"label_key", e.label_key},
                             {"description_key", e.description_key},
                             {"category", category_name(e.category)},
                             {"status", status_name(e.status)},
                             {"supports_sandbox", e.supports_sandbox},
                             {"credential_fields", serialize_fields(e.credential_fields)},
                             {"config_fields", serialize_fields(e.config_fields)},
                             {"docs_url", e.docs_url ? core::Json(*e.docs_url) : core::Json()}});
}

}  // namespace integrations
