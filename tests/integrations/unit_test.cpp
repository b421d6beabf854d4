// The framework's pieces that need no server: errors, the credential blob, text helpers, the
// strict draft reading, configuration records, the registry, the catalog and the outbound policy.
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/crypto.hpp"
#include "core/log.hpp"
#include "integrations/catalog.hpp"
#include "integrations/config.hpp"
#include "integrations/crypto.hpp"
#include "integrations/drafts.hpp"
#include "integrations/error.hpp"
#include "integrations/http_client.hpp"
#include "integrations/provider.hpp"
#include "integrations/python_crypto.hpp"

namespace integrations_test {
namespace {

using core::Json;
using integrations::IntegrationError;

core::SealKey random_key() {
  core::SealKey key{};
  EXPECT_TRUE(core::fill_random(key).has_value());
  return key;
}

TEST(IntegrationErrors, AnswerTheKeyOfTheirKindOnlyAndLogTheText) {
  const struct {
    IntegrationError error;
    std::string display;
    std::string key;
  } cases[] = {
      {IntegrationError::unknown_provider("twinfield"), "unknown provider: twinfield", "error.integrations.unknown_provider"},
      {IntegrationError::invalid_credentials(""), "credentials invalid: ", "error.integrations.invalid_credentials"},
      {IntegrationError::crypto("ciphertext too short"), "encryption failed: ciphertext too short", "error.integrations.crypto"},
      {IntegrationError::network("timeout"), "network error: timeout", "error.integrations.network"},
      {IntegrationError::provider("500"), "provider returned error: 500", "error.integrations.provider"},
      {IntegrationError::config("x"), "config invalid: x", "error.integrations.config"},
      {IntegrationError::storage("x"), "storage error: x", "error.integrations.storage"},
  };
  std::vector<std::string> logged;
  core::log::set_listener([&](core::log::Level, std::string_view line) { logged.emplace_back(line); });
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    const auto api = integrations::integration_error_to_api_error(c.error);
    EXPECT_EQ(api.text(), c.key);
    EXPECT_TRUE(api.is(core::ErrorKind::Validation));
  }
  // An id that names nothing is answered as every area answers it, 404 naming the id, under the
  // key of its kind, which a failed run stores too.
  const auto missing = integrations::integration_error_to_api_error(IntegrationError::not_found("x"));
  EXPECT_TRUE(missing.is(core::ErrorKind::NotFound));
  EXPECT_EQ(missing.entity(), "Integration");
  EXPECT_EQ(missing.id(), "x");
  EXPECT_EQ(missing.key(), "error.integrations.not_found");
  EXPECT_EQ(integrations::error_key(IntegrationError::not_found("x")), "error.integrations.not_found");
  // A unique key taken is answered 409 naming the value.
  const auto taken = integrations::integration_error_to_api_error(
      integrations::from_database_error(core::DomainError::already_exists("Integration", "mollie/Shop")));
  EXPECT_TRUE(taken.is(core::ErrorKind::AlreadyExists));
  EXPECT_EQ(taken.id(), "mollie/Shop");
  core::log::set_listener(nullptr);
  ASSERT_EQ(logged.size(), std::size(cases) + 2);
  EXPECT_NE(logged[3].find("network error: timeout"), std::string::npos);
  EXPECT_EQ(IntegrationError::crypto("ciphertext too short").debug(), R"(Crypto("ciphertext too short"))");
}

TEST(CredentialBlob, RoundTripsRefusesTamperingAndOpensInPythonBothWays) {
  const auto key = random_key();
  const std::string clear = R"({"api_key":"x"})";
  const auto blob = integrations::encrypt_secret(key, clear);
  ASSERT_TRUE(blob.has_value());
  ASSERT_EQ(blob->size(), clear.size() + 28);
  EXPECT_EQ(integrations::decrypt_secret(key, *blob).value_or(""), clear);
  EXPECT_NE(*blob, integrations::encrypt_secret(key, clear).value());  // a fresh nonce each time
  EXPECT_EQ(python_open(key, core::hex_encode(*blob)), clear);

  const std::string foreign = python_seal(key, "{\\\"token\\\":\\\"abc\\\"}");
  auto foreign_bytes = core::hex_decode(foreign);
  ASSERT_TRUE(foreign_bytes.has_value()) << foreign;
  EXPECT_EQ(integrations::decrypt_secret(key, *foreign_bytes).value_or("?"), R"({"token":"abc"})");

  for (std::size_t at : {std::size_t{0}, std::size_t{12}, blob->size() - 1}) {  // nonce, ciphertext, tag
    auto altered = *blob;
    altered[at] ^= 0x01;
    auto opened = integrations::decrypt_secret(key, altered);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().text(), "decrypt failed (wrong master-key or corrupt blob)");
  }
  EXPECT_FALSE(integrations::decrypt_secret(random_key(), *blob).has_value());
  const auto empty = integrations::encrypt_secret(key, "").value();
  EXPECT_EQ(empty.size(), 28U);
  EXPECT_EQ(integrations::decrypt_secret(key, empty).value_or("?"), "");
  EXPECT_EQ(integrations::decrypt_secret(key, std::vector<std::uint8_t>(27)).error().text(), "ciphertext too short");
}

TEST(TextHelpers, PercentEncodeAndTruncateByCharacters) {
  EXPECT_EQ(integrations::url_encode_component(""), "");
  EXPECT_EQ(integrations::url_encode_component("AZaz09-._~"), "AZaz09-._~");
  EXPECT_EQ(integrations::url_encode_component(" /&+é:"), "%20%2F%26%2B%C3%A9%3A");
  EXPECT_EQ(integrations::truncate_with_ellipsis("abc", 3), "abc");
  EXPECT_EQ(integrations::truncate_with_ellipsis("abcd", 3), "abc\u2026");
  EXPECT_EQ(integrations::truncate_with_ellipsis("abc", 0), "\u2026");
  std::string accented;
  for (int i = 0; i < 201; ++i) accented += "é";
  const std::string cut = integrations::truncate_with_ellipsis(accented, 200);
  EXPECT_EQ(cut, accented.substr(0, 400) + "\u2026");
}

TEST(DraftJson, WritesAmountsWithTheirScaleAndReadsStrictly) {
  integrations::SuggestedBooking booking{"2024-03-01", "Mollie tr_1 \u2014 \"x\"", {}, {}};
  booking.lines.push_back({"1150", core::Decimal::parse("12.50").value(), core::Decimal(), "a", std::nullopt, std::nullopt});
  booking.lines.push_back({"8000", core::Decimal(), core::Decimal::parse("12.50").value(), "b", "REL1", "42"});
  const std::string text = integrations::serialize_suggested_booking(booking);
  EXPECT_EQ(text,
            R"({"date":"2024-03-01","description":"Mollie tr_1 — \"x\"","lines":[)"
            R"({"account_id":"1150","debit":"12.50","credit":"0","description":"a"},)"
            R"({"account_id":"8000","debit":"0","credit":"12.50","description":"b","relation_id":"REL1","matched_transaction_id":"42"}],"issues":[]})");
  auto back = integrations::parse_suggested_booking(text + " \n");
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->lines[0].debit.to_string(), "12.50");
  EXPECT_FALSE(back->lines[0].relation_id.has_value());
  EXPECT_EQ(back->lines[1].matched_transaction_id, std::optional<std::string>("42"));

  const std::string line = R"({"account_id":"1","debit":"1.5e2","credit":"0","description":"d","relation_id":null})";
  auto scientific = integrations::parse_suggested_booking(R"({"date":"d","description":"x","lines":[)" + line + R"(],"issues":[],"extra":1})");
  ASSERT_TRUE(scientific.has_value());
  EXPECT_EQ(scientific->lines[0].debit, core::Decimal::parse("150").value());
  for (const std::string bad : {
           R"({"date":"d","description":"x","lines":[]})",                                  // no issues
           R"({"date":"d","date":"e","description":"x","lines":[],"issues":[]})",           // key twice
           R"({"date":"d","description":"x","lines":[{"account_id":"1","debit":12.5,"credit":"0","description":"d"}],"issues":[]})",
           R"({"date":"d","description":"x","lines":[],"issues":[]} x)",                    // trailing text
           "", "null"}) {
    EXPECT_FALSE(integrations::parse_suggested_booking(bad).has_value()) << bad;
  }
  EXPECT_FALSE(integrations::parse_suggested_booking(std::nullopt).has_value());
  EXPECT_TRUE(integrations::parse_suggested_booking(R"(["d","x",[],[]])").has_value());
}

TEST(ConfigRecords, OneBadFieldGivesTheDefaultRecord) {
  auto parse = [](std::string_view text) { return Json::parse(text, 1 << 16).value(); };
  const auto payroll = integrations::read_payroll_booking_config(parse("{}"));
  EXPECT_EQ(payroll.bruto_loon_account_id, "4100");
  EXPECT_EQ(payroll.sociale_lasten_te_betalen_account_id, "1860");
  EXPECT_EQ(integrations::read_payroll_booking_config(parse(R"({"bruto_loon_account_id":null,"loonheffing_account_id":"9"})"))
                .loonheffing_account_id,
            "1820");
  EXPECT_EQ(integrations::read_payroll_booking_config(parse(R"({"bruto_loon_account_id":""})")).bruto_loon_account_id, "");
  const auto mollie = integrations::read_mollie_booking_config(parse(R"({"bank_mollie_account_id":"1150","fee_pattern":"Separate"})"));
  EXPECT_FALSE(mollie.bank_mollie_account_id.has_value());
  EXPECT_EQ(mollie.fee_pattern, integrations::FeePattern::InBooking);
  EXPECT_EQ(integrations::read_mollie_booking_config(parse(R"({"fee_pattern":{"separate":null}})")).fee_pattern,
            integrations::FeePattern::Separate);
  const auto settlement = integrations::read_mollie_settlement_config(parse(R"({"bank_account_id":null,"bank_mollie_account_id":"1150"})"));
  EXPECT_FALSE(settlement.bank_account_id.has_value());
  EXPECT_EQ(settlement.bank_mollie_account_id, std::optional<std::string>("1150"));
  EXPECT_FALSE(integrations::read_mollie_settlement_config(parse(R"({"bank_account_id":5,"bank_mollie_account_id":"1"})"))
                   .bank_mollie_account_id.has_value());
  EXPECT_EQ(integrations::read_shopify_config(parse(R"({"shop_domain":"s","other":[1]})")).shop_domain, std::optional<std::string>("s"));
  EXPECT_FALSE(integrations::read_shopify_config(parse("null")).shop_domain.has_value());

  using integrations::AutoConfirmMode;
  EXPECT_EQ(integrations::read_auto_confirm_mode(R"({"auto_confirm_mode":"green_only"})"), AutoConfirmMode::GreenOnly);
  EXPECT_EQ(integrations::read_auto_confirm_mode(R"({"auto_confirm_mode":"always"})"), AutoConfirmMode::Always);
  EXPECT_EQ(integrations::read_auto_confirm_mode(R"({"auto_confirm_mode":"ALWAYS"})"), AutoConfirmMode::Never);
  EXPECT_EQ(integrations::read_auto_confirm_mode(R"({"auto_confirm_mode":{"always":null}})"), AutoConfirmMode::Never);
  EXPECT_EQ(integrations::read_auto_confirm_mode("not json"), AutoConfirmMode::Never);
}

TEST(Registry, SortsKindsAndTheLaterRegistrationWins) {
  auto registry = integrations::build_registry();
  const std::vector<std::string> expected{"employes", "hubspot", "loket",       "mollie", "nmbrs", "pipedrive",
                                          "shopify",  "stripe",  "tink", "woocommerce", "yapily"};
  EXPECT_EQ(registry->kinds(), expected);
  EXPECT_EQ(registry->get("Mollie"), nullptr);
  EXPECT_EQ(registry->get(" mollie"), nullptr);
  ASSERT_NE(registry->get("shopify"), nullptr);
  EXPECT_EQ(registry->get("shopify")->label_key(), "integrations.provider.shopify");
  EXPECT_EQ(registry->get("shopify")->description_key(), "integrations.provider.shopify.description");
  EXPECT_EQ(registry->require("twinfield").error().display(), "unknown provider: twinfield");
  EXPECT_FALSE(registry->is_built("twinfield"));
  EXPECT_FALSE(registry->is_built("Mollie"));

  std::vector<std::string> warnings;
  core::log::set_listener([&](core::log::Level level, std::string_view line) {
    if (level == core::log::Level::Warn) warnings.emplace_back(line);
  });
  auto replacement = integrations::build_registry()->get("tink");
  registry->register_provider(replacement);
  core::log::set_listener(nullptr);
  EXPECT_EQ(registry->kinds().size(), 11U);
  EXPECT_EQ(registry->get("tink"), replacement);
  ASSERT_EQ(warnings.size(), 1U);
  EXPECT_NE(warnings[0].find("provider 'tink' werd twee keer geregistreerd in de Registry"), std::string::npos);
}

TEST(Catalog, FieldsSerializeWithTheirOptionalKeysLeftOut) {
  const auto catalog = integrations::integrations_catalog();
  ASSERT_EQ(catalog.size(), 12U);
  EXPECT_FALSE(integrations::find_catalog_entry("Mollie").has_value());
  EXPECT_EQ(integrations::find_catalog_entry("twinfield")->status, integrations::CatalogStatus::ComingSoon);
  const Json mollie = integrations::serialize_catalog_entry(catalog[0]);
  EXPECT_EQ(mollie["config_fields"][2].dump(),
            R"({"id":"fee_account_id","label_key":"integrations.field.fee_account","help_key":"integrations.help.fee_account","kind":"account","required":false})");
  EXPECT_EQ(mollie["config_fields"][4]["options"].dump(),
            R"([{"value":"in_booking","label_key":"integrations.option.fee_pattern.in_booking"},{"value":"separate","label_key":"integrations.option.fee_pattern.separate"}])");
  EXPECT_EQ(integrations::serialize_field_spec(integrations::text_field("company_id", "integrations.employes.field.company_id")).dump(),
            R"({"id":"company_id","label_key":"integrations.employes.field.company_id","kind":"text","required":true})");
  EXPECT_EQ(integrations::serialize_field_spec(integrations::select_field("s", "l", {})).dump(),
            R"({"id":"s","label_key":"l","kind":"select","options":[],"required":true})");
  const Json nmbrs = integrations::serialize_catalog_entry(*integrations::find_catalog_entry("nmbrs"));
  EXPECT_EQ(nmbrs["credential_fields"][0]["kind"], Json("email"));
  const Json woo = integrations::serialize_catalog_entry(*integrations::find_catalog_entry("woocommerce"));
  EXPECT_EQ(woo["config_fields"][0]["kind"], Json("url"));
  EXPECT_EQ(woo["config_fields"][2]["required"], Json(true));
}

TEST(OutboundPolicy, HttpsOnlyAndTestAddressesOnlyOnLoopbackWithTheSwitch) {
  ::unsetenv("QUORVANE_ALLOW_TEST_URLS");
  EXPECT_TRUE(integrations::check_outbound_url("https://api.mollie.com/v2/payments").has_value());
  EXPECT_FALSE(integrations::check_outbound_url("http://api.mollie.com/v2").has_value());
  EXPECT_FALSE(integrations::check_outbound_url("http://127.0.0.1:9/v2").has_value());
  EXPECT_FALSE(integrations::check_outbound_url("ftp://example.com/x").has_value());
  auto config = [](std::string_view text) { return Json::parse(text, 1 << 10).value(); };
  EXPECT_TRUE(integrations::check_mock_base_url(config("{}")).has_value());
  EXPECT_TRUE(integrations::check_mock_base_url(config(R"({"mock_base_url":null})")).has_value());
  EXPECT_FALSE(integrations::check_mock_base_url(config(R"({"mock_base_url":"http://127.0.0.1:9"})")).has_value());
  ::setenv("QUORVANE_ALLOW_TEST_URLS", "1", 1);
  EXPECT_TRUE(integrations::check_outbound_url("http://127.0.0.1:9/v2").has_value());
  EXPECT_FALSE(integrations::check_outbound_url("http://10.0.0.1/v2").has_value());
  EXPECT_TRUE(integrations::check_mock_base_url(config(R"({"mock_base_url":"http://127.0.0.1:9"})")).has_value());
  EXPECT_FALSE(integrations::check_mock_base_url(config(R"({"mock_base_url":"http://169.254.169.254"})")).has_value());
  EXPECT_FALSE(integrations::check_mock_base_url(config(R"({"mock_base_url":5})")).has_value());
}

TEST(OutboundPolicy, PeersOfUserGivenHostsMustBePublic) {
  for (const char* address : {"127.0.0.1", "10.1.2.3", "172.16.0.1", "172.31.255.255", "192.168.1.1", "169.254.169.254",
                              "100.64.0.1", "0.0.0.0", "224.0.0.1", "::1", "::", "fe80::1", "fd00::1", "::ffff:10.0.0.1",
                              "not an address"}) {
    EXPECT_FALSE(integrations::is_public_address(address)) << address;
  }
  for (const char* address : {"8.8.8.8", "172.32.0.1", "100.128.0.1", "2a00:1450:400e::200e", "::ffff:8.8.8.8"}) {
    EXPECT_TRUE(integrations::is_public_address(address)) << address;
  }
}

}  // namespace
}  // namespace integrations_test
