// The draft builders the providers share, so that every payment service and every webshop books
// the same way. Pure: no database, never failing; what cannot be built is an issue on the draft.
// Builders never round, check signs or convert currencies.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/decimal.hpp"
#include "core/json.hpp"
#include "integrations/config.hpp"
#include "integrations/drafts.hpp"

namespace integrations {

struct PaymentDraftInput {
  std::string id;
  std::string description;
  std::string currency;
  std::string date;  // the provider's timestamp
  core::Decimal amount;
  std::optional<core::Decimal> settlement_amount;  // the amount less the service's fee
};

struct PaymentMatch {
  std::vector<std::pair<std::string, std::string>> reasons;  // ("match.reason.…", detail)
  std::optional<std::string> matched_invoice_id;
  std::optional<std::string> matched_relation_id;
  // The account of the matched invoice's own debtors line, which the payment settles; absent:
  // kReceivablesAccount.
  std::optional<std::string> matched_account_id;
  std::string confidence = "none";
};

struct WebshopOrder {
  std::string id;
  std::string number;
  std::string created_at;
  std::string currency;
  std::string status;
  std::optional<std::string> customer_name;
  core::Decimal total;  // VAT included
  core::Decimal tax;
};

struct ProviderListItem {
  std::string id;
  std::string status;
  std::string payload_json;
};

inline constexpr std::string_view kDefaultFeeAccount = "4310";
// The debtors account of the default chart, for an invoice whose booking names none.
inline constexpr std::string_view kReceivablesAccount = "1300";

SuggestedBooking build_payment_draft(const PaymentDraftInput& payment, const PaymentMatch& match,
                                     const MollieBookingConfig& config);
SuggestedBooking build_payout_draft(std::string_view payout_id, std::string_view reference, const core::Decimal& amount,
                                    std::string_view date, const MollieSettlementConfig& config);
SuggestedBooking build_webshop_order_draft(const WebshopOrder& order, const WebshopBookingConfig& config);
// paid, processing, completed or fulfilled, ASCII letters compared without case.
bool is_paid_webshop_status(std::string_view status);
// Items with a text "id"; status "unknown" when it is no text; the item as compact JSON.
std::vector<ProviderListItem> parse_list_item(const std::vector<core::Json>& items);
// The first ten bytes of a timestamp ("2024-03-01T10:15:00+00:00" → "2024-03-01").
std::string draft_date(std::string_view timestamp);

}  // namespace integrations
