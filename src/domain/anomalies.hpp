// Finds bookings that differ from the company's own history: amounts far outside an account's
// usual range, an account booked with VAT accounts it never had before, an invoice reference
// booked twice, and two bookings of one relation with the same total a few days apart.
//
// A pure computation over lines handed in by the caller: no storage, no clock, no logging. The
// transactions to examine are the candidates; every other transaction is history. Statistics
// are learned from history only, and findings are reported for candidates only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <variant>
#include <vector>

#include "core/date.hpp"
#include "core/decimal.hpp"
#include "core/result.hpp"

namespace domain {

enum class AnomalyLineKind { Vat, ProfitLoss, Other };

struct AnomalyLine {
  std::string account_id;
  std::optional<std::string> relation_id;
  std::optional<std::string> invoice_ref;  // as stored
  std::int64_t transaction_id = 0;
  core::Decimal amount;  // in the base currency, without its side
  core::Date date;       // the transaction's booking date
  AnomalyLineKind kind = AnomalyLineKind::Other;
};

struct AmountOutlier {
  std::int64_t transaction_id = 0;
  std::string account_id;
  core::Decimal amount;
  core::Decimal typical_low;
  core::Decimal typical_high;
};

struct AccountVatCombo {
  std::int64_t transaction_id = 0;
  std::string account_id;
  std::vector<std::string> vat_accounts;        // sorted, without repeats
  std::vector<std::string> usual_vat_accounts;  // the set most often seen with the account
};

struct DuplicateInvoice {
  std::int64_t transaction_id = 0;
  std::string relation_id;
  std::string invoice_ref;  // trimmed and lower-cased
  std::int64_t other_transaction_id = 0;
};

struct PossibleDuplicate {
  std::int64_t transaction_id = 0;
  std::string relation_id;
  core::Decimal amount;  // the common total
  std::int64_t other_transaction_id = 0;
  std::int64_t days_apart = 0;
};

using DetectedAnomaly = std::variant<AmountOutlier, AccountVatCombo, DuplicateInvoice, PossibleDuplicate>;

// "amount_outlier", "account_vat_combo", "duplicate_invoice", "possible_duplicate": the names
// under which dismissals are stored.
std::string_view anomaly_kind_name(const DetectedAnomaly& anomaly);
std::int64_t anomaly_transaction_id(const DetectedAnomaly& anomaly);

// All amount outliers first, then unusual VAT sets, duplicate invoices, possible duplicates.
// Fails only when the decimal arithmetic leaves the range of the decimal type. The lines of one
// booking are taken together, in the order of the booking's first line.
core::Result<std::vector<DetectedAnomaly>> detect_amount_anomalies(
    std::span<const AnomalyLine> lines, const std::unordered_set<std::int64_t>& candidates);

// The same detection fed one line at a time, for books too large to hold their lines at once.
// The lines of one booking come one after the other. What the scan keeps is what the findings
// need: the history's amounts per account (packed), how often each VAT set came with an account,
// the candidates' lines and bookings, and the lines that name a relation; never the lines
// themselves.
class AnomalyScan {
 public:
  AnomalyScan();
  ~AnomalyScan();
  AnomalyScan(const AnomalyScan&) = delete;
  AnomalyScan& operator=(const AnomalyScan&) = delete;

  // One line; `candidate` tells whether its booking is examined (else it is history).
  void add(const AnomalyLine& line, bool candidate);
  // The findings, as detect_amount_anomalies gives them. Call once, after the last line.
  core::Result<std::vector<DetectedAnomaly>> finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Zero for an empty list, the middle value for an odd count, the mean of the two middle values
// (exact) for an even count.
core::Result<core::Decimal> median_of_sorted(std::span<const core::Decimal> sorted);
// |value - median| for each value, in the same order.
core::Result<std::vector<core::Decimal>> absolute_deviations(std::span<const core::Decimal> values,
                                                             const core::Decimal& median);

}  // namespace domain
