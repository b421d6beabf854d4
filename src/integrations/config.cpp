#include "integrations/config.hpp"

namespace integrations {

namespace {

template <class E, std::size_t N>
std::optional<E> read_enum(const core::Json& value, const std::pair<std::string_view, E> (&names)[N]) {
  std::string_view name;
  if (const std::string* text = value.as_string()) {
    name = *text;
  } else if (const auto* object = value.as_object(); object && object->size() == 1 && object->front().value.is_null()) {
    name = object->front().key;
  } else {
    return std::nullopt;
  }
  for (const auto& [candidate, result] : names) {
    if (candidate == name) return result;
  }
  return std::nullopt;
}

constexpr std::pair<std::string_view, FeePattern> kFeePatterns[] = {{"in_booking", FeePattern::InBooking},
                                                                    {"separate", FeePattern::Separate}};
constexpr std::pair<std::string_view, AutoConfirmMode> kAutoConfirmModes[] = {
    {"never", AutoConfirmMode::Never}, {"green_only", AutoConfirmMode::GreenOnly}, {"always", AutoConfirmMode::Always}};

// Reads the fields of one record; any refused value spoils the whole record.
class RecordReader {
 public:
  explicit RecordReader(const core::Json& config) : config_(config), ok_(config.is_object()) {}
  bool ok() const { return ok_; }

  void optional_text(std::string_view key, std::optional<std::string>& out) {
    const core::Json* value = config_.find(key);
    if (value == nullptr || value->is_null()) return;
    if (const std::string* text = value->as_string()) {
      out = *text;
    } else {
      ok_ = false;
    }
  }
  void text(std::string_view key, std::string& out) {
    const core::Json* value = config_.find(key);
    if (value == nullptr) return;
    if (const std::string* text = value->as_string()) {
      out = *text;
    } else {
      ok_ = false;
    }
  }
  void fee_pattern(FeePattern& out) { enumeration("fee_pattern", out, deserialize_fee_pattern); }
  void auto_confirm_mode(AutoConfirmMode& out) { enumeration("auto_confirm_mode", out, deserialize_auto_confirm_mode); }

 private:
  template <class E, class Reader>
  void enumeration(std::string_view key, E& out, Reader reader) {
    const core::Json* value = config_.find(key);
    if (value == nullptr) return;
    if (auto read = reader(*value)) {
      out = *read;
    } else {
      ok_ = false;
    }
  }

  const core::Json& config_;
  bool ok_;
};

template <class R, class Fill>
R read_record(const core::Json& config, Fill fill) {
  R record;
  RecordReader reader(config);
  if (!reader.ok()) return R{};
  fill(reader, record);
  return reader.ok() ? record : R{};
}

}  // namespace

std::optional<FeePattern> deserialize_fee_pattern(const core::Json& value) { return read_enum(value, kFeePatterns); }
std::optional<AutoConfirmMode> deserialize_auto_confirm_mode(const core::Json& value) {
  return read_enum(value, kAutoConfirmModes);
}

AutoConfirmMode read_auto_confirm_mode(std::string_view config_json) {
  auto config = core::Json::parse(config_json, 4 * 1024 * 1024);
  if (!config) return AutoConfirmMode::Never;
  const std::string* mode = (*config)["auto_confirm_mode"].as_string();
  if (mode == nullptr) return AutoConfirmMode::Never;
  if (*mode == "green_only") return AutoConfirmMode::GreenOnly;
  if (*mode == "always") return AutoConfirmMode::Always;
  return AutoConfirmMode::Never;
}

ShopifyConfig read_shopify_config(const core::Json& config) {
  return read_record<ShopifyConfig>(config, [](RecordReader& r, ShopifyConfig& c) {
    r.optional_text("shop_domain", c.shop_domain);
    r.optional_text("mock_base_url", c.mock_base_url);
  });
}
WooConfig read_woo_config(const core::Json& config) {
  return read_record<WooConfig>(config, [](RecordReader& r, WooConfig& c) {
    r.optional_text("shop_url", c.shop_url);
    r.optional_text("mock_base_url", c.mock_base_url);
  });
}
LoketConfig read_loket_config(const core::Json& config) {
  return read_record<LoketConfig>(config, [](RecordReader& r, LoketConfig& c) {
    r.optional_text("salary_administration_id", c.salary_administration_id);
    r.optional_text("mock_base_url", c.mock_base_url);
  });
}
EmployesConfig read_employes_config(const core::Json& config) {
  return read_record<EmployesConfig>(config, [](RecordReader& r, EmployesConfig& c) {
    r.optional_text("company_id", c.company_id);
    r.optional_text("mock_base_url", c.mock_base_url);
  });
}
NmbrsConfig read_nmbrs_config(const core::Json& config) {
  return read_record<NmbrsConfig>(config, [](RecordReader& r, NmbrsConfig& c) {
    r.optional_text("company_id", c.company_id);
    r.optional_text("mock_base_url", c.mock_base_url);
  });
}
PipedriveConfig read_pipedrive_config(const core::Json& config) {
  return read_record<PipedriveConfig>(
      config, [](RecordReader& r, PipedriveConfig& c) { r.optional_text("company_domain", c.company_domain); });
}
MollieBookingConfig read_mollie_booking_config(const core::Json& config) {
  return read_record<MollieBookingConfig>(config, [](RecordReader& r, MollieBookingConfig& c) {
    r.optional_text("bank_mollie_account_id", c.bank_mollie_account_id);
    r.optional_text("fee_account_id", c.fee_account_id);
    r.fee_pattern(c.fee_pattern);
    r.optional_text("default_revenue_account_id", c.default_revenue_account_id);
    r.auto_confirm_mode(c.auto_confirm_mode);
  });
}
StripeBookingConfig read_stripe_booking_config(const core::Json& config) {
  return read_record<StripeBookingConfig>(config, [](RecordReader& r, StripeBookingConfig& c) {
    r.optional_text("bank_stripe_account_id", c.bank_stripe_account_id);
    r.optional_text("fee_account_id", c.fee_account_id);
    r.optional_text("default_revenue_account_id", c.default_revenue_account_id);
    r.fee_pattern(c.fee_pattern);
    r.auto_confirm_mode(c.auto_confirm_mode);
  });
}
MollieSettlementConfig read_mollie_settlement_config(const core::Json& config) {
  return read_record<MollieSettlementConfig>(config, [](RecordReader& r, MollieSettlementConfig& c) {
    r.optional_text("bank_account_id", c.bank_account_id);
    r.optional_text("bank_mollie_account_id", c.bank_mollie_account_id);
  });
}
StripePayoutConfig read_stripe_payout_config(const core::Json& config) {
  return read_record<StripePayoutConfig>(config, [](RecordReader& r, StripePayoutConfig& c) {
    r.optional_text("bank_account_id", c.bank_account_id);
    r.optional_text("bank_stripe_account_id", c.bank_stripe_account_id);
  });
}
WebshopBookingConfig read_webshop_booking_config(const core::Json& config) {
  return read_record<WebshopBookingConfig>(config, [](RecordReader& r, WebshopBookingConfig& c) {
    r.optional_text("bank_webshop_account_id", c.bank_webshop_account_id);
    r.optional_text("default_revenue_account_id", c.default_revenue_account_id);
    r.optional_text("vat_account_id", c.vat_account_id);
    r.auto_confirm_mode(c.auto_confirm_mode);
  });
}
PayrollBookingConfig read_payroll_booking_config(const core::Json& config) {
  return read_record<PayrollBookingConfig>(config, [](RecordReader& r, PayrollBookingConfig& c) {
    r.text("bruto_loon_account_id", c.bruto_loon_account_id);
    r.text("sociale_lasten_kosten_account_id", c.sociale_lasten_kosten_account_id);
    r.text("pensioen_kosten_account_id", c.pensioen_kosten_account_id);
    r.text("vakantiegeld_kosten_account_id", c.vakantiegeld_kosten_account_id);
    r.text("loonheffing_account_id", c.loonheffing_account_id);
    r.text("pensioen_te_betalen_account_id", c.pensioen_te_betalen_account_id);
    r.text("netto_te_betalen_account_id", c.netto_te_betalen_account_id);
    r.text("vakantiegeld_reservering_account_id", c.vakantiegeld_reservering_account_id);
    r.text("sociale_lasten_te_betalen_account_id", c.sociale_lasten_te_betalen_account_id);
    r.auto_confirm_mode(c.auto_confirm_mode);
  });
}

}  // namespace integrations
