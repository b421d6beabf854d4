#include "integrations/builders.hpp"

#include <fmt/format.h>

#include "core/text.hpp"

namespace integrations {

namespace {

SuggestedLine debit_line(std::string account, const core::Decimal& amount, std::string description) {
  return {std::move(account), amount, core::Decimal(), std::move(description), std::nullopt, std::nullopt};
}
SuggestedLine credit_line(std::string account, const core::Decimal& amount, std::string description) {
  return {std::move(account), core::Decimal(), amount, std::move(description), std::nullopt, std::nullopt};
}

}  // namespace

std::string draft_date(std::string_view timestamp) {
  if (timestamp.size() > 10 && (static_cast<unsigned char>(timestamp[10]) & 0xC0) != 0x80) {
    return std::string(timestamp.substr(0, 10));
  }
  return std::string(timestamp);
}

SuggestedBooking build_payment_draft(const PaymentDraftInput& payment, const PaymentMatch& match,
                                     const MollieBookingConfig& config) {
  SuggestedBooking draft;
  draft.date = draft_date(payment.date);
  draft.description = fmt::format("Mollie {} \u2014 {}", payment.id, payment.description);
  if (!config.bank_mollie_account_id) {
    draft.issues.emplace_back("integrations.draft.issue.bank_mollie_missing");
    return draft;
  }
  core::Decimal fee;
  if (payment.settlement_amount) {
    auto difference = payment.amount.checked_sub(*payment.settlement_amount);
    if (difference && difference->is_positive()) fee = *difference;
  }
  const bool fee_in_booking = config.fee_pattern == FeePattern::InBooking && fee.is_positive();
  SuggestedLine balance = debit_line(*config.bank_mollie_account_id,
                                     fee_in_booking ? *payment.settlement_amount : payment.amount,
                                     fmt::format("Mollie payment {}", payment.id));
  balance.relation_id = match.matched_relation_id;
  draft.lines.push_back(std::move(balance));
  if (fee_in_booking) {
    draft.lines.push_back(debit_line(config.fee_account_id.value_or(std::string(kDefaultFeeAccount)), fee,
                                     fmt::format("Mollie-fee {}", payment.id)));
  }
  if (match.matched_invoice_id) {
    SuggestedLine counter = credit_line(match.matched_account_id.value_or(std::string(kReceivablesAccount)),
                                        payment.amount, fmt::format("Incasso factuur via Mollie {}", payment.id));
    counter.relation_id = match.matched_relation_id;
    counter.matched_transaction_id = match.matched_invoice_id;
    draft.lines.push_back(std::move(counter));
  } else if (config.default_revenue_account_id) {
    SuggestedLine counter = credit_line(*config.default_revenue_account_id, payment.amount,
                                        fmt::format("Mollie payment {} (geen factuur-match)", payment.id));
    counter.relation_id = match.matched_relation_id;
    draft.lines.push_back(std::move(counter));
  } else {
    draft.issues.emplace_back("integrations.draft.issue.revenue_missing");
  }
  return draft;
}

SuggestedBooking build_payout_draft(std::string_view payout_id, std::string_view reference, const core::Decimal& amount,
                                    std::string_view date, const MollieSettlementConfig& config) {
  SuggestedBooking draft;
  draft.date = draft_date(date);
  draft.description = fmt::format("Mollie payout {} \u2014 {}", payout_id, reference);
  if (!config.bank_account_id) {
    draft.issues.emplace_back("integrations.draft.issue.bank_account_missing");
    return draft;
  }
  if (!config.bank_mollie_account_id) {
    draft.issues.emplace_back("integrations.draft.issue.bank_mollie_missing");
    return draft;
  }
  draft.lines.push_back(debit_line(*config.bank_account_id, amount, fmt::format("Mollie payout {}", payout_id)));
  draft.lines.push_back(
      credit_line(*config.bank_mollie_account_id, amount, fmt::format("Saldo Mollie naar bank ({})", payout_id)));
  return draft;
}

SuggestedBooking build_webshop_order_draft(const WebshopOrder& order, const WebshopBookingConfig& config) {
  SuggestedBooking draft;
  draft.date = draft_date(order.created_at);
  draft.description =
      fmt::format("Webshop order {} \u2014 {}", order.number, order.customer_name.value_or("Onbekende klant"));
  if (!config.bank_webshop_account_id) {
    draft.issues.emplace_back("integrations.draft.issue.bank_webshop_missing");
    return draft;
  }
  if (!config.default_revenue_account_id) {
    draft.issues.emplace_back("integrations.draft.issue.revenue_missing");
    return draft;
  }
  if (order.tax.is_positive() && !config.vat_account_id) {
    draft.issues.emplace_back("integrations.draft.issue.vat_account_missing");
    return draft;
  }
  const core::Decimal revenue = order.total.checked_sub(order.tax).value_or(order.total);
  draft.lines.push_back(debit_line(*config.bank_webshop_account_id, order.total, fmt::format("Order {}", order.number)));
  draft.lines.push_back(
      credit_line(*config.default_revenue_account_id, revenue, fmt::format("Omzet order {}", order.number)));
  if (order.tax.is_positive()) {
    draft.lines.push_back(credit_line(*config.vat_account_id, order.tax, fmt::format("BTW order {}", order.number)));
  }
  return draft;
}

bool is_paid_webshop_status(std::string_view status) {
  const std::string lowered = core::to_lower_ascii(status);
  return lowered == "paid" || lowered == "processing" || lowered == "completed" || lowered == "fulfilled";
}

std::vector<ProviderListItem> parse_list_item(const std::vector<core::Json>& items) {
  std::vector<ProviderListItem> out;
  for (const auto& item : items) {
    if (!item.is_object()) continue;
    const std::string* id = item["id"].as_string();
    if (id == nullptr) continue;
    const std::string* status = item["status"].as_string();
    out.push_back({*id, status ? *status : std::string("unknown"), item.dump()});
  }
  return out;
}

}  // namespace integrations
