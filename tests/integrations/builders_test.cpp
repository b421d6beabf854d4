// The shared draft builders on worked examples: fees, invoice matches, payouts, webshop VAT and
// the issues that stand for missing accounts.
#include <gtest/gtest.h>

#include "integrations/builders.hpp"

namespace integrations_test {
namespace {

using core::Decimal;
using integrations::SuggestedBooking;

Decimal dec(const char* text) { return Decimal::parse(text).value(); }

// "account D|C amount" per line, for a compact comparison.
std::vector<std::string> lines_of(const SuggestedBooking& draft) {
  std::vector<std::string> out;
  for (const auto& line : draft.lines) {
    out.push_back(line.account_id + (line.debit.is_positive() ? " D " + line.debit.to_string() : " C " + line.credit.to_string()));
  }
  return out;
}

TEST(PaymentDraft, FeeRevenueAndInvoiceMatch) {
  integrations::MollieBookingConfig config;
  config.bank_mollie_account_id = "1150";
  config.default_revenue_account_id = "8000";
  integrations::PaymentDraftInput payment{"tr_1", "Order 12", "EUR", "2024-03-01T10:15:00+00:00", dec("10.00"), dec("9.71")};
  const auto with_fee = integrations::build_payment_draft(payment, {}, config);
  EXPECT_EQ(with_fee.date, "2024-03-01");
  EXPECT_EQ(with_fee.description, "Mollie tr_1 \u2014 Order 12");
  EXPECT_EQ(lines_of(with_fee), (std::vector<std::string>{"1150 D 9.71", "4310 D 0.29", "8000 C 10.00"}));
  EXPECT_TRUE(with_fee.issues.empty());

  config.fee_pattern = integrations::FeePattern::Separate;
  EXPECT_EQ(lines_of(integrations::build_payment_draft(payment, {}, config)),
            (std::vector<std::string>{"1150 D 10.00", "8000 C 10.00"}));
  config.fee_pattern = integrations::FeePattern::InBooking;
  payment.settlement_amount = dec("10.50");
  EXPECT_EQ(lines_of(integrations::build_payment_draft(payment, {}, config)),
            (std::vector<std::string>{"1150 D 10.00", "8000 C 10.00"}));

  integrations::PaymentMatch match;
  match.matched_invoice_id = "42";
  match.matched_relation_id = "REL1";
  config.default_revenue_account_id.reset();
  const auto matched = integrations::build_payment_draft(payment, match, config);
  EXPECT_EQ(lines_of(matched), (std::vector<std::string>{"1150 D 10.00", "1300 C 10.00"}));
  EXPECT_EQ(matched.lines[1].matched_transaction_id, std::optional<std::string>("42"));
  EXPECT_EQ(matched.lines[1].relation_id, std::optional<std::string>("REL1"));
  EXPECT_TRUE(matched.issues.empty());
  // The invoice's own debtors account, where its booking names one.
  match.matched_account_id = "1100";
  EXPECT_EQ(lines_of(integrations::build_payment_draft(payment, match, config)),
            (std::vector<std::string>{"1150 D 10.00", "1100 C 10.00"}));
  match.matched_account_id.reset();

  const auto unmatched = integrations::build_payment_draft(payment, {}, config);
  EXPECT_EQ(unmatched.issues, std::vector<std::string>{"integrations.draft.issue.revenue_missing"});
  EXPECT_EQ(unmatched.lines.size(), 1U);
  config.bank_mollie_account_id.reset();
  EXPECT_EQ(integrations::build_payment_draft(payment, {}, config).issues,
            std::vector<std::string>{"integrations.draft.issue.bank_mollie_missing"});
}

TEST(PayoutAndWebshopDrafts, BalanceOrNameTheMissingAccount) {
  integrations::MollieSettlementConfig settlement;
  EXPECT_EQ(integrations::build_payout_draft("stl_1", "ref X", dec("100.00"), "2024-03-02", settlement).issues,
            std::vector<std::string>{"integrations.draft.issue.bank_account_missing"});
  settlement = {"1100", "1150"};
  const auto payout = integrations::build_payout_draft("stl_1", "ref X", dec("100.00"), "2024-03-02", settlement);
  EXPECT_EQ(payout.description, "Mollie payout stl_1 \u2014 ref X");
  EXPECT_EQ(lines_of(payout), (std::vector<std::string>{"1100 D 100.00", "1150 C 100.00"}));

  integrations::WebshopBookingConfig shop;
  shop.bank_webshop_account_id = "1160";
  shop.default_revenue_account_id = "8000";
  integrations::WebshopOrder order{"1", "#1001", "2024-03-03T08:00:00Z", "EUR", "paid", std::nullopt, dec("121.00"), dec("21.00")};
  const auto no_vat_account = integrations::build_webshop_order_draft(order, shop);
  EXPECT_TRUE(no_vat_account.lines.empty());
  EXPECT_EQ(no_vat_account.issues, std::vector<std::string>{"integrations.draft.issue.vat_account_missing"});
  EXPECT_EQ(no_vat_account.description, "Webshop order #1001 \u2014 Onbekende klant");
  shop.vat_account_id = "1500";
  EXPECT_EQ(lines_of(integrations::build_webshop_order_draft(order, shop)),
            (std::vector<std::string>{"1160 D 121.00", "8000 C 100.00", "1500 C 21.00"}));
  order.tax = dec("0");
  shop.vat_account_id.reset();
  EXPECT_EQ(lines_of(integrations::build_webshop_order_draft(order, shop)),
            (std::vector<std::string>{"1160 D 121.00", "8000 C 121.00"}));
}

TEST(BuilderHelpers, DatesStatusesAndListItems) {
  EXPECT_EQ(integrations::draft_date("2024-03-01"), "2024-03-01");
  EXPECT_EQ(integrations::draft_date(""), "");
  for (const char* paid : {"PAID", "Completed", "processing", "fulfilled"}) EXPECT_TRUE(integrations::is_paid_webshop_status(paid));
  for (const char* other : {"paid ", "refunded", ""}) EXPECT_FALSE(integrations::is_paid_webshop_status(other));
  const auto items = integrations::parse_list_item(
      {core::Json::parse(R"({"id":"a","amount":1.50,"n":3})", 1 << 10).value(), core::Json::parse(R"({"id":7})", 1 << 10).value(),
       core::Json::parse(R"("x")", 1 << 10).value()});
  ASSERT_EQ(items.size(), 1U);
  EXPECT_EQ(items[0].status, "unknown");
  EXPECT_EQ(items[0].payload_json, R"({"id":"a","amount":1.5,"n":3})");
}

}  // namespace
}  // namespace integrations_test
