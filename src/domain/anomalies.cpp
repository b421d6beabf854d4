#include "domain/anomalies.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>

#include "core/text.hpp"

namespace domain {

using core::Decimal;
using core::Result;

namespace {

// An account needs this many history amounts before its usual range means anything.
constexpr std::size_t kOutlierSamplesMin = 12;
// ... and this many history bookings before a new VAT set on it is worth a remark.
constexpr std::int64_t kVatComboHistoryMin = 8;
// Bookings of one relation with the same total further apart than this are not duplicates.
constexpr std::int64_t kDuplicateDaysMax = 10;

// MAD x 1.4826 estimates the standard deviation of normally distributed amounts; the usual
// range is four of those on either side of the median.
const Decimal kMadToSigma = *Decimal::from_parts(14826, 4);
const Decimal kBandSigmas = Decimal::from_int(4);

// Views into the lines' account ids: the detector reads the lines it is handed and never keeps
// a view past its run.
using VatSet = std::vector<std::string_view>;

struct UsualRange {
  Decimal low;
  Decimal high;
};

struct TransactionAccounts {
  std::int64_t id = 0;
  std::vector<std::string_view> profit_loss_accounts;  // in order of first appearance
  VatSet vat_accounts;                                 // sorted, without repeats at the end
};

std::vector<std::string> owned(const VatSet& set) { return {set.begin(), set.end()}; }

std::string normalized_reference(std::string_view reference) {
  return core::to_lower_unicode(core::trim_unicode(reference));
}

class Detector {
 public:
  Detector(std::span<const AnomalyLine> lines, const std::unordered_set<std::int64_t>& candidates)
      : lines_(lines), candidates_(candidates) {}

  Result<std::vector<DetectedAnomaly>> run() {
    if (candidates_.empty()) return std::vector<DetectedAnomaly>{};
    TRY(find_amount_outliers());
    find_unusual_vat_sets();
    find_duplicate_invoices();
    TRY(find_possible_duplicates());
    std::vector<DetectedAnomaly> result;
    result.reserve(outliers_.size() + combos_.size() + duplicate_invoices_.size() + possible_duplicates_.size());
    for (auto* list : {&outliers_, &combos_, &duplicate_invoices_, &possible_duplicates_}) {
      for (auto& anomaly : *list) result.push_back(std::move(anomaly));
    }
    return result;
  }

 private:
  bool is_candidate(std::int64_t transaction_id) const { return candidates_.contains(transaction_id); }

  static Result<std::optional<UsualRange>> usual_range(std::vector<Decimal>& amounts) {
    if (amounts.size() < kOutlierSamplesMin) return std::optional<UsualRange>{};
    std::sort(amounts.begin(), amounts.end());
    auto median = TRY(median_of_sorted(amounts));
    auto deviations = TRY(absolute_deviations(amounts, median));
    std::sort(deviations.begin(), deviations.end());
    auto mad = TRY(median_of_sorted(deviations));
    // Mostly identical amounts: no spread to measure, so nothing counts as unusual.
    if (mad.is_zero()) return std::optional<UsualRange>{};
    auto band = TRY(TRY(mad.mul(kMadToSigma)).mul(kBandSigmas));
    return std::optional<UsualRange>{UsualRange{TRY(median.sub(band)), TRY(median.add(band))}};
  }

  Result<void> find_amount_outliers() {
    // Each account's range stands on its own, so the order accounts are visited in is free.
    std::unordered_map<std::string_view, std::vector<Decimal>> history;
    for (const auto& line : lines_) {
      if (line.kind == AnomalyLineKind::ProfitLoss && !is_candidate(line.transaction_id)) {
        history[line.account_id].push_back(line.amount);
      }
    }
    std::unordered_map<std::string_view, UsualRange> ranges;
    for (auto& [account, amounts] : history) {
      if (auto range = TRY(usual_range(amounts))) ranges.emplace(account, *range);
    }
    std::set<std::pair<std::int64_t, std::string_view>> reported;
    for (const auto& line : lines_) {
      if (line.kind != AnomalyLineKind::ProfitLoss || !is_candidate(line.transaction_id)) continue;
      auto range = ranges.find(line.account_id);
      if (range == ranges.end()) continue;
      if (line.amount >= range->second.low && line.amount <= range->second.high) continue;
      if (!reported.emplace(line.transaction_id, line.account_id).second) continue;
      outliers_.push_back(AmountOutlier{line.transaction_id, line.account_id, line.amount, range->second.low,
                                        range->second.high});
    }
    return {};
  }

  std::vector<TransactionAccounts> accounts_per_transaction() const {
    std::vector<TransactionAccounts> transactions;
    std::unordered_map<std::int64_t, std::size_t> index;
    index.reserve(lines_.size() / 2);
    transactions.reserve(lines_.size() / 2);
    // A booking's lines usually come together: only a change of booking needs the index.
    std::optional<std::pair<std::int64_t, std::size_t>> last;
    for (const auto& line : lines_) {
      if (!last || last->first != line.transaction_id) {
        auto [slot, added] = index.try_emplace(line.transaction_id, transactions.size());
        if (added) transactions.push_back(TransactionAccounts{line.transaction_id, {}, {}});
        last.emplace(line.transaction_id, slot->second);
      }
      auto& accounts = transactions[last->second];
      if (line.kind == AnomalyLineKind::ProfitLoss) {
        auto& list = accounts.profit_loss_accounts;
        if (std::find(list.begin(), list.end(), line.account_id) == list.end()) list.push_back(line.account_id);
      } else if (line.kind == AnomalyLineKind::Vat) {
        accounts.vat_accounts.push_back(line.account_id);
      }
    }
    for (auto& accounts : transactions) {
      auto& vat = accounts.vat_accounts;
      std::sort(vat.begin(), vat.end());
      vat.erase(std::unique(vat.begin(), vat.end()), vat.end());
    }
    return transactions;
  }

  void find_unusual_vat_sets() {
    const auto transactions = accounts_per_transaction();
    // Per account: its history bookings, and how often each VAT set came with it (in set order,
    // which decides between equally usual sets).
    struct AccountHistory {
      std::int64_t bookings = 0;
      std::map<VatSet, std::int64_t> sets;
    };
    std::unordered_map<std::string_view, AccountHistory> history;
    for (const auto& t : transactions) {
      if (is_candidate(t.id)) continue;
      for (const auto& account : t.profit_loss_accounts) {
        auto& seen = history[account];
        ++seen.bookings;
        ++seen.sets[t.vat_accounts];
      }
    }
    for (const auto& t : transactions) {
      if (!is_candidate(t.id)) continue;
      // Accounts are distinct per transaction, so each (transaction, account) is visited once.
      for (const auto& account : t.profit_loss_accounts) {
        auto seen = history.find(account);
        if (seen == history.end() || seen->second.bookings < kVatComboHistoryMin) continue;
        const auto& sets = seen->second.sets;
        if (sets.contains(t.vat_accounts)) continue;
        const VatSet* usual = nullptr;
        std::int64_t usual_count = 0;
        for (const auto& [set, count] : sets) {
          if (count > usual_count) {
            usual = &set;
            usual_count = count;
          }
        }
        combos_.push_back(AccountVatCombo{t.id, std::string(account), owned(t.vat_accounts),
                                          usual ? owned(*usual) : std::vector<std::string>{}});
      }
    }
  }

  void find_duplicate_invoices() {
    std::map<std::pair<std::string_view, std::string>, std::set<std::int64_t>> bookings_per_invoice;
    for (const auto& line : lines_) {
      if (!line.relation_id || !line.invoice_ref || core::is_blank(*line.invoice_ref)) continue;
      bookings_per_invoice[{*line.relation_id, normalized_reference(*line.invoice_ref)}].insert(
          line.transaction_id);
    }
    for (const auto& [key, ids] : bookings_per_invoice) {
      if (ids.size() < 2) continue;
      for (auto id : ids) {
        if (!is_candidate(id) || with_duplicate_invoice_.contains(id)) continue;
        auto other = *ids.begin() != id ? *ids.begin() : *std::next(ids.begin());
        with_duplicate_invoice_.insert(id);
        duplicate_invoices_.push_back(DuplicateInvoice{id, std::string(key.first), key.second, other});
      }
    }
  }

  struct RelationBooking {
    std::int64_t transaction_id = 0;
    core::Date date;
    core::DecimalSum total;
    bool has_invoice_ref = false;
  };

  Result<void> find_possible_duplicates() {
    std::map<std::pair<std::string_view, std::int64_t>, RelationBooking> bookings;
    for (const auto& line : lines_) {
      if (line.kind != AnomalyLineKind::ProfitLoss || !line.relation_id) continue;
      auto [slot, added] = bookings.try_emplace({*line.relation_id, line.transaction_id});
      auto& booking = slot->second;
      if (added) {
        booking.transaction_id = line.transaction_id;
        booking.date = line.date;
      }
      booking.total.add(line.amount);
      if (line.invoice_ref && !core::is_blank(*line.invoice_ref)) booking.has_invoice_ref = true;
    }
    // Totals are compared as numbers (121.00 equals 121); the map's ordering does exactly that.
    std::map<std::pair<std::string_view, Decimal>, std::vector<const RelationBooking*>> groups;
    for (const auto& [key, booking] : bookings) {
      auto total = TRY(booking.total.result());
      if (total.is_zero()) continue;
      groups[{key.first, total}].push_back(&booking);
    }
    std::unordered_set<std::int64_t> reported;
    for (auto& [key, members] : groups) {
      if (members.size() < 2) continue;
      std::sort(members.begin(), members.end(), [](const RelationBooking* a, const RelationBooking* b) {
        return std::pair(a->date, a->transaction_id) < std::pair(b->date, b->transaction_id);
      });
      for (std::size_t i = 0; i < members.size(); ++i) {
        for (std::size_t j = i + 1; j < members.size(); ++j) {
          const auto days_apart = members[i]->date.days_until(members[j]->date);
          // Sorted by date: every later partner is at least as far away.
          if (days_apart > kDuplicateDaysMax) break;
          if (members[i]->has_invoice_ref && members[j]->has_invoice_ref) continue;
          record_possible_duplicate(reported, *members[i], *members[j], key, days_apart);
          record_possible_duplicate(reported, *members[j], *members[i], key, days_apart);
        }
      }
    }
    return {};
  }

  void record_possible_duplicate(std::unordered_set<std::int64_t>& reported, const RelationBooking& booking,
                                 const RelationBooking& other, const std::pair<std::string_view, Decimal>& key,
                                 std::int64_t days_apart) {
    const auto id = booking.transaction_id;
    if (!is_candidate(id) || with_duplicate_invoice_.contains(id) || !reported.insert(id).second) return;
    possible_duplicates_.push_back(
        PossibleDuplicate{id, std::string(key.first), key.second, other.transaction_id, days_apart});
  }

  std::span<const AnomalyLine> lines_;
  const std::unordered_set<std::int64_t>& candidates_;
  std::vector<DetectedAnomaly> outliers_;
  std::vector<DetectedAnomaly> combos_;
  std::vector<DetectedAnomaly> duplicate_invoices_;
  std::vector<DetectedAnomaly> possible_duplicates_;
  std::unordered_set<std::int64_t> with_duplicate_invoice_;
};

}  // namespace

std::string_view anomaly_kind_name(const DetectedAnomaly& anomaly) {
  static constexpr std::array<std::string_view, 4> kNames{"amount_outlier", "account_vat_combo", "duplicate_invoice",
                                                          "possible_duplicate"};
  return kNames[anomaly.index()];
}

std::int64_t anomaly_transaction_id(const DetectedAnomaly& anomaly) {
  return std::visit([](const auto& a) { return a.transaction_id; }, anomaly);
}

Result<std::vector<DetectedAnomaly>> detect_amount_anomalies(std::span<const AnomalyLine> lines,
                                                             const std::unordered_set<std::int64_t>& candidates) {
  return Detector(lines, candidates).run();
}

Result<Decimal> median_of_sorted(std::span<const Decimal> sorted) {
  if (sorted.empty()) return Decimal{};
  const auto middle = sorted.size() / 2;
  if (sorted.size() % 2 == 1) return sorted[middle];
  auto sum = TRY(sorted[middle - 1].add(sorted[middle]));
  return sum.div(Decimal::from_int(2));
}

Result<std::vector<Decimal>> absolute_deviations(std::span<const Decimal> values, const Decimal& median) {
  std::vector<Decimal> deviations;
  deviations.reserve(values.size());
  for (const auto& value : values) deviations.push_back(TRY(value.sub(median)).abs());
  return deviations;
}

}  // namespace domain
