// The payment services' shared part (Mollie and Stripe): the facts of one payment, matching it to
// a booking or relation of the company, tying a payout to an unbooked bank line, and the event rows
// of payments and payouts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/decimal.hpp"
#include "core/json.hpp"
#include "integrations/builders.hpp"
#include "integrations/config.hpp"
#include "integrations/providers/kit.hpp"
#include "storage/db.hpp"

namespace integrations::providers {

inline constexpr std::string_view kCurrencyIssue = "integrations.draft.issue.currency_not_eur";

// The matching statements, public so their query plans can be checked against a large company.
// ?1 company, ?2 the reference or invoice number.
inline constexpr std::string_view kInvoiceNumberMatchSql =
    "SELECT transaction_id, relation_id FROM transaction_lines WHERE company_id = ?1 AND invoice_ref = ?2 "
    "UNION ALL SELECT transaction_id, relation_id FROM transaction_lines WHERE company_id = ?1 AND doc_ref = ?2 "
    "LIMIT 1";
// ?1 company, ?2 the payment date, ?3 its amount. Lines first, through the index of debit amounts,
// named here since the planner would rather take the company's lines (the widened range is only
// the index's way in; the cent test decides), then the booking's date: a company has many
// bookings in any four weeks but few of one amount. Candidates come in date order, so the first
// hundred rows are the same whichever index is used. Only bookings in euros, the payment's
// currency: a line of a booking in another currency holds an amount in that currency.
inline constexpr std::string_view kAmountDateMatchSql =
    "SELECT t.id, l.relation_id, l.amount FROM transaction_lines l INDEXED BY idx_tl_debit_by_amount "
    "CROSS JOIN transactions t ON "
    "t.company_id = l.company_id AND t.id = l.transaction_id WHERE l.company_id = ?1 AND "
    "l.debit_credit = 'Debit' AND CAST(l.amount AS REAL) > ?3 - 0.02 AND CAST(l.amount AS REAL) < ?3 + 0.02 AND "
    "ABS(CAST(l.amount AS REAL) - ?3) < 0.01 AND t.date BETWEEN date(?2, '-14 days') AND date(?2, '+14 days') "
    "AND t.currency = 'EUR' ORDER BY t.date, t.id, l.line_nr LIMIT 100";
// ?1 company, ?2 the matched booking, ?3 the matched relation (or NULL): the account of the
// invoice's own debtors line. Of the booking's lines that carry a relation, the matched relation's
// first, then one on the debit side (a revenue line may carry the customer and the reference too),
// then one with an invoice reference, then the first.
inline constexpr std::string_view kInvoiceAccountSql =
    "SELECT account_id FROM transaction_lines WHERE company_id = ?1 AND transaction_id = ?2 AND "
    "relation_id IS NOT NULL AND relation_id <> '' ORDER BY relation_id IS ?3 DESC, debit_credit = 'Debit' DESC, "
    "(invoice_ref IS NOT NULL AND invoice_ref <> '') DESC, line_nr LIMIT 1";
// ?1 company, ?2 the payout reference, ?3 the payout's amount without sign. By the index of
// unbooked amounts first, then the texts.
inline constexpr std::string_view kPayoutBankLineSql =
    "SELECT b.id, b.amount FROM bank_staging_lines b WHERE b.company_id = ?1 AND b.status = 'unbooked' AND "
    "ABS(CAST(b.amount AS REAL)) > ?3 - 0.02 AND ABS(CAST(b.amount AS REAL)) < ?3 + 0.02 AND "
    "ABS(ABS(CAST(b.amount AS REAL)) - ?3) < 0.01 AND "
    "instr(lower(b.description), lower(?2)) > 0 AND "
    "NOT EXISTS (SELECT 1 FROM integration_events e WHERE e.company_id = ?1 AND e.bank_line_id = b.id AND "
    "e.match_status IN ('pending_review', 'confirmed', 'auto_booked')) ORDER BY b.id LIMIT 50";

struct PaymentFacts {
  std::string id;
  core::Decimal amount;
  std::string currency = "EUR";
  std::string description;
  std::optional<core::Json> metadata;
  std::optional<std::string> date;
  std::optional<core::Decimal> settlement_amount;
};

// The first invoice-number-like token of a description: up to four letters, an optional "-", "/"
// or "_", then a run of digits, "-" and "/" holding at least three digits; at most 24 bytes.
std::optional<std::string> extract_invoice_number(std::string_view text);

// Metadata invoice id, metadata relation id, invoice number in the description, then amount and
// date (debit lines within 0.005 exactly, bookings at most 14 days apart). Never fails: a failing
// query counts as no row. Amount-and-date matching is left out for a payment not in euros. A
// matched invoice carries the account of its own debtors line, which the payment is to credit.
struct MatchResult {
  std::string reason_key;             // "match.reason.…"
  std::optional<std::string> detail;  // JSON null when absent
  std::optional<std::string> invoice_id;
  std::optional<std::string> relation_id;
  std::optional<std::string> account_id;  // of the invoice's own debtors line (kInvoiceAccountSql)
  std::string confidence = "none";
  PaymentMatch for_draft() const;
  // [{"i18n_key": …, "detail": …}]
  std::string reasons_json() const;
};
MatchResult match_payment(storage::Connection& c, std::string_view company_id, const PaymentFacts& facts);

// Whether two amounts differ by less than half a cent, in exact decimals.
bool within_half_cent(const core::Decimal& a, const core::Decimal& b);

// An unbooked bank line of the company whose description or counterparty name holds the reference
// (statements put the remittance text in either; ASCII letters compared without case, no wildcards) and whose amount lies within half a cent, not yet claimed
// by a live draft. An empty reference finds nothing without a query.
core::Result<std::optional<std::int64_t>> find_payout_bank_line(storage::Connection& c, std::string_view company_id,
                                                                std::string_view reference,
                                                                const core::Decimal& amount);

// The draft of a payment event with its match columns; the currency issue added when the payment
// is not in euros. The draft is dated `booking_date` when given, else by the payment's date.
EventRow payment_event(storage::Connection& c, std::string_view company_id, std::string external_id,
                       std::string event_type, std::string payload, const PaymentFacts& facts,
                       const MollieBookingConfig& config, const std::optional<std::string>& booking_date = std::nullopt);

// A paid-out payout: tied to a bank line (draft, "pending_review") or waiting for it.
struct PayoutFacts {
  std::string id;
  std::string reference;
  std::string draft_text;  // "ref …" or "Stripe payout …"
  core::Decimal amount;
  std::string date;
};
core::Result<void> fill_payout_draft(storage::Connection& c, std::string_view company_id, const PayoutFacts& payout,
                                     const MollieSettlementConfig& config, EventRow& row);

// Walks the integration's payouts of `event_type` ("settlement.paid" for Mollie, "payout.paid" for
// Stripe) waiting for their bank line and ties those whose line has arrived.
IResult<std::int64_t> rematch_payouts(storage::Pool& pool, std::string_view integration_id,
                                      std::string_view company_id, std::string_view event_type,
                                      const MollieSettlementConfig& config);

// Mollie's "paid"/"authorized" payment facts from its payload.
PaymentFacts mollie_payment_facts(std::string id, const core::Json& payment);
// Stripe's amounts: minor units, whole units for the zero-decimal currencies.
core::Decimal minor_units_to_amount(std::int64_t minor, std::string_view currency);

}  // namespace integrations::providers
