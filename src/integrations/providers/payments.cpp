#include "integrations/providers/payments.hpp"

#include <fmt/format.h>

#include <array>
#include <cctype>
#include <limits>

#include "core/log.hpp"
#include "core/text.hpp"
#include "integrations/drafts.hpp"

namespace integrations::providers {

namespace {

bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// "+42", "-7", "42": a signed 64-bit integer written with digits only.
std::optional<std::int64_t> strict_integer(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  unsigned __int128 value = 0;
  for (char c : text) {
    if (!is_digit(c)) return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > static_cast<unsigned __int128>(std::numeric_limits<std::int64_t>::max()) + 1) return std::nullopt;
  }
  if (!negative && value > static_cast<unsigned __int128>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
  return negative ? static_cast<std::int64_t>(-static_cast<__int128>(value)) : static_cast<std::int64_t>(value);
}

std::optional<core::Decimal> decimal_text(const core::Json& value) {
  const std::string* text = value.as_string();
  if (text == nullptr) return std::nullopt;
  auto parsed = core::Decimal::parse_plain(*text);
  if (!parsed) return std::nullopt;
  return *parsed;
}

MatchResult single(std::string key, std::optional<std::string> detail, std::string confidence) {
  MatchResult match;
  match.reason_key = std::move(key);
  match.detail = std::move(detail);
  match.confidence = std::move(confidence);
  return match;
}

const std::array<std::string_view, 16> kZeroDecimalCurrencies = {"BIF", "CLP", "DJF", "GNF", "JPY", "KMF",
                                                                 "KRW", "MGA", "PYG", "RWF", "UGX", "VND",
                                                                 "VUV", "XAF", "XOF", "XPF"};

}  // namespace

std::optional<std::string> extract_invoice_number(std::string_view s) {
  const std::size_t n = s.size();
  std::size_t c = 0;
  while (c < n) {
    std::size_t p = c;
    if (is_letter(s[c])) {
      for (int taken = 0; p < n && taken < 4 && is_letter(s[p]); ++taken) ++p;
      if (p < n && (s[p] == '-' || s[p] == '/' || s[p] == '_')) ++p;
    }
    const std::size_t start = p;
    std::size_t end = p;
    int digits = 0;
    while (end < n && (is_digit(s[end]) || s[end] == '-' || s[end] == '/')) {
      if (is_digit(s[end])) ++digits;
      ++end;
    }
    if (end > start && end - c <= 24 && digits >= 3) return std::string(s.substr(c, end - c));
    c = std::max(end, c + 1);
  }
  return std::nullopt;
}

bool within_half_cent(const core::Decimal& a, const core::Decimal& b) {
  static const core::Decimal half_cent = *core::Decimal::from_parts(5, 3);
  auto difference = a.checked_sub(b);
  return difference && difference->abs() < half_cent;
}

namespace {

MatchResult find_payment_match(storage::Connection& c, std::string_view company_id, const PaymentFacts& facts) {
  const core::Json* metadata = facts.metadata && facts.metadata->is_object() ? &*facts.metadata : nullptr;
  // 1. The invoice (booking) id the shop put in the payment's metadata.
  if (metadata != nullptr) {
    if (const std::string* invoice = (*metadata)["invoice_id"].as_string(); invoice && !invoice->empty()) {
      if (auto number = strict_integer(*invoice)) {
        auto row = c.prepare(
            "SELECT t.id, (SELECT l.relation_id FROM transaction_lines l WHERE l.company_id = t.company_id AND "
            "l.transaction_id = t.id AND l.relation_id IS NOT NULL LIMIT 1) FROM transactions t "
            "WHERE t.company_id = ?1 AND t.id = ?2");
        if (row) {
          row->bind_all(company_id, *number);
          if (auto found = row->step(); found && *found) {
            MatchResult match = single("match.reason.metadata_invoice_id", *invoice, "high");
            match.invoice_id = std::to_string(row->int64_at(0));
            if (!row->is_null_at(1)) match.relation_id = row->text_at(1);
            return match;
          }
        }
      }
    }
    // 2. The relation id in the metadata.
    if (const std::string* relation = (*metadata)["relation_id"].as_string()) {
      auto found = c.query_int("SELECT 1 FROM relations WHERE company_id = ?1 AND id = ?2 LIMIT 1", company_id,
                               *relation);
      if (found && *found) {
        MatchResult match = single("match.reason.metadata_relation_id", *relation, "high");
        match.relation_id = *relation;
        return match;
      }
    }
  }
  // 3. An invoice number in the description, as an invoice or document reference of a line.
  if (auto token = extract_invoice_number(facts.description)) {
    auto row = c.prepare(kInvoiceNumberMatchSql);
    if (row) {
      row->bind_all(company_id, *token);
      if (auto found = row->step(); found && *found) {
        MatchResult match = single("match.reason.invoice_number_in_description", *token, "high");
        match.invoice_id = std::to_string(row->int64_at(0));
        if (!row->is_null_at(1)) match.relation_id = row->text_at(1);
        return match;
      }
    }
  }
  // 4. Amount and date: a debit line of the same amount (exactly, within half a cent) in a booking
  // at most 14 days away. Amounts in another currency say nothing about euro bookings.
  if (facts.date && core::to_upper_ascii(facts.currency) == "EUR") {
    const std::string date = draft_date(*facts.date);
    auto row = c.prepare(kAmountDateMatchSql);
    if (row) {
      row->bind_all(company_id, date, facts.amount.to_double());
      std::vector<std::pair<std::int64_t, std::optional<std::string>>> candidates;
      while (candidates.size() < 10) {
        auto more = row->step();
        if (!more || !*more) break;
        auto amount = core::Decimal::parse_plain(row->text_at(2));
        if (!amount || !within_half_cent(*amount, facts.amount)) continue;
        std::pair<std::int64_t, std::optional<std::string>> candidate{
            row->int64_at(0), row->is_null_at(1) ? std::nullopt : std::optional<std::string>(row->text_at(1))};
        if (std::find(candidates.begin(), candidates.end(), candidate) == candidates.end()) {
          candidates.push_back(std::move(candidate));
        }
      }
      if (candidates.size() == 1) {
        MatchResult match = single("match.reason.amount_and_date", std::nullopt, "medium");
        match.invoice_id = std::to_string(candidates[0].first);
        match.relation_id = candidates[0].second;
        return match;
      }
      if (candidates.size() > 1) {
        return single("match.reason.multiple_amount_candidates", std::to_string(candidates.size()), "low");
      }
    }
  }
  return single("match.reason.no_match", std::nullopt, "none");
}

}  // namespace

// The match, and for a matched invoice the account of its own debtors line.
MatchResult match_payment(storage::Connection& c, std::string_view company_id, const PaymentFacts& facts) {
  MatchResult match = find_payment_match(c, company_id, facts);
  if (!match.invoice_id) return match;
  // A failing query leaves the account to the default chart's, as a failing match leaves the match.
  if (auto row = c.prepare(kInvoiceAccountSql)) {
    row->bind_all(company_id, std::stoll(*match.invoice_id), match.relation_id);
    if (auto found = row->step(); found && *found) match.account_id = row->text_at(0);
  }
  return match;
}

PaymentMatch MatchResult::for_draft() const {
  PaymentMatch match;
  match.reasons.push_back({reason_key, detail.value_or("")});
  match.matched_invoice_id = invoice_id;
  match.matched_relation_id = relation_id;
  match.matched_account_id = account_id;
  match.confidence = confidence;
  return match;
}

std::string MatchResult::reasons_json() const {
  return core::Json::array({core::Json::object({{"i18n_key", reason_key}, {"detail", core::Json(detail)}})}).dump();
}

core::Result<std::optional<std::int64_t>> find_payout_bank_line(storage::Connection& c, std::string_view company_id,
                                                                std::string_view reference,
                                                                const core::Decimal& amount) {
  if (reference.empty()) return std::optional<std::int64_t>{};
  auto row = TRY(c.prepare(kPayoutBankLineSql));
  row.bind_all(company_id, reference, amount.abs().to_double());
  while (TRY(row.step())) {
    auto line_amount = core::Decimal::parse_plain(row.text_at(1));
    if (line_amount && within_half_cent(line_amount->abs(), amount.abs())) return std::optional{row.int64_at(0)};
  }
  return std::optional<std::int64_t>{};
}

EventRow payment_event(storage::Connection& c, std::string_view company_id, std::string external_id,
                       std::string event_type, std::string payload, const PaymentFacts& facts,
                       const MollieBookingConfig& config, const std::optional<std::string>& booking_date) {
  const MatchResult match = match_payment(c, company_id, facts);
  PaymentDraftInput input{facts.id, facts.description, facts.currency,
                          booking_date ? *booking_date : facts.date.value_or(""), facts.amount,
                          facts.settlement_amount};
  SuggestedBooking draft = build_payment_draft(input, match.for_draft(), config);
  if (core::to_upper_ascii(facts.currency) != "EUR") draft.issues.emplace_back(kCurrencyIssue);
  EventRow row;
  row.external_id = std::move(external_id);
  row.event_type = std::move(event_type);
  row.payload_json = std::move(payload);
  row.match_confidence = match.confidence;
  row.match_reasons_json = match.reasons_json();
  row.suggested_lines_json = serialize_suggested_booking(draft);
  row.matched_invoice_id = match.invoice_id;
  row.matched_relation_id = match.relation_id;
  row.match_status = std::string(kMatchStatusPending);
  return row;
}

core::Result<void> fill_payout_draft(storage::Connection& c, std::string_view company_id, const PayoutFacts& payout,
                                     const MollieSettlementConfig& config, EventRow& row) {
  const auto line = TRY(find_payout_bank_line(c, company_id, payout.reference, payout.amount));
  if (!line) {
    row.match_status = "settlement_pending_bank";
    return {};
  }
  const SuggestedBooking draft = build_payout_draft(payout.id, payout.draft_text, payout.amount, payout.date, config);
  row.match_confidence = "high";
  row.match_reasons_json =
      core::Json::array({core::Json::object({{"i18n_key", "match.reason.settlement_bank_reference"},
                                             {"detail", payout.reference}})})
          .dump();
  row.suggested_lines_json = serialize_suggested_booking(draft);
  row.match_status = std::string(kMatchStatusPending);
  row.bank_line_id = *line;
  return {};
}

PaymentFacts mollie_payment_facts(std::string id, const core::Json& payment) {
  PaymentFacts facts;
  facts.id = std::move(id);
  facts.amount = decimal_text(at_pointer(payment, "/amount/value")).value_or(core::Decimal());
  if (const std::string* currency = at_pointer(payment, "/amount/currency").as_string()) facts.currency = *currency;
  facts.description = text_of(payment, "description").value_or("");
  if (payment.is_object()) {
    if (const core::Json* metadata = payment.find("metadata")) facts.metadata = *metadata;
    for (std::string_view key : {"paidAt", "authorizedAt", "createdAt"}) {
      if (const core::Json* at = payment.find(key)) {
        if (const std::string* text = at->as_string()) facts.date = *text;
        break;
      }
    }
  }
  facts.settlement_amount = decimal_text(at_pointer(payment, "/settlementAmount/value"));
  return facts;
}

core::Decimal minor_units_to_amount(std::int64_t minor, std::string_view currency) {
  const std::string code = core::to_upper_ascii(currency);
  for (auto zero : kZeroDecimalCurrencies) {
    if (code == zero) return core::Decimal::from_int(minor);
  }
  return *core::Decimal::from_parts(minor, 2);
}

namespace {

struct WaitingPayout {
  std::string id;
  std::string provider;
  std::string external_id;
  std::string payload;
};

PayoutFacts waiting_payout_facts(const WaitingPayout& row) {
  auto parsed = core::Json::parse(row.payload, kReplyBytesMax);
  const core::Json payload = parsed ? std::move(*parsed) : core::Json();
  PayoutFacts facts;
  facts.id = row.external_id;
  if (row.provider == "stripe") {
    facts.reference = text_of(payload, "statement_descriptor").value_or("");
    facts.draft_text = "Stripe payout " + facts.reference;
    const std::string currency = text_of(payload, "currency").value_or("eur");
    if (auto minor = payload["amount"].as_int64()) facts.amount = minor_units_to_amount(*minor, currency);
    if (auto arrival = payload["arrival_date"].as_int64()) {
      facts.date = core::Timestamp::from_unix_seconds(*arrival).to_rfc3339();
    }
  } else {
    facts.reference = text_of(payload, "reference").value_or("");
    facts.draft_text = "ref " + facts.reference;
    facts.amount = decimal_text(at_pointer(payload, "/amount/value")).value_or(core::Decimal());
    for (std::string_view key : {"settledAt", "createdAt"}) {
      if (const core::Json* at = payload.is_object() ? payload.find(key) : nullptr) {
        if (const std::string* text = at->as_string()) facts.date = *text;
        break;
      }
    }
  }
  return facts;
}

}  // namespace

IResult<std::int64_t> rematch_payouts(storage::Pool& pool, std::string_view integration_id,
                                      std::string_view company_id, std::string_view event_type,
                                      const MollieSettlementConfig& config) {
  std::int64_t matched = 0;
  auto written = pool.transaction([&](storage::Connection& c) -> core::Result<void> {
    matched = 0;
    std::vector<WaitingPayout> waiting;
    {
      auto rows = TRY(c.prepare(
          "SELECT id, provider, external_id, payload_json FROM integration_events WHERE integration_id = ?1 AND "
          "company_id = ?2 AND event_type = ?3 AND match_status = 'settlement_pending_bank'"));
      rows.bind_all(integration_id, company_id, event_type);
      while (TRY(rows.step())) waiting.push_back({rows.text_at(0), rows.text_at(1), rows.text_at(2), rows.text_at(3)});
    }
    for (const auto& row : waiting) {
      const PayoutFacts facts = waiting_payout_facts(row);
      EventRow event;
      TRY(fill_payout_draft(c, company_id, facts, config, event));
      if (!event.bank_line_id) continue;
      const std::int64_t changed = TRY(c.execute(
          "UPDATE integration_events SET match_status = 'pending_review', match_confidence = ?1, "
          "match_reasons_json = ?2, suggested_lines_json = ?3, bank_line_id = ?4 WHERE id = ?5 AND company_id = ?6 "
          "AND match_status = 'settlement_pending_bank'",
          event.match_confidence, event.match_reasons_json, event.suggested_lines_json, event.bank_line_id, row.id,
          company_id));
      matched += changed;
    }
    return {};
  });
  if (!written) return ifail(from_database_error(written.error()));
  return matched;
}

}  // namespace integrations::providers
