#include "domain/anomalies.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <optional>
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

struct UsualRange {
  Decimal low;
  Decimal high;
};

Result<std::optional<UsualRange>> usual_range(std::vector<Decimal>& amounts) {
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

std::string normalized_reference(std::string_view reference) {
  return core::to_lower_unicode(core::trim_unicode(reference));
}

// A history amount in eight bytes: the mantissa shifted past five bits of scale. Amounts whose
// mantissa needs more than 58 bits are kept whole beside the packed ones.
constexpr int kScaleBits = 5;
constexpr __int128 kPackedMantissaLimit = __int128{1} << 57;

std::optional<std::int64_t> packed(const Decimal& amount) {
  const __int128 mantissa = amount.mantissa();
  if (mantissa >= kPackedMantissaLimit || mantissa <= -kPackedMantissaLimit) return std::nullopt;
  return static_cast<std::int64_t>(mantissa * (__int128{1} << kScaleBits)) | static_cast<std::int64_t>(amount.scale());
}

Decimal unpacked(std::int64_t bits) {
  const auto scale = static_cast<std::uint32_t>(bits & ((1 << kScaleBits) - 1));
  return *Decimal::from_parts(static_cast<__int128>(bits >> kScaleBits), scale);
}

}  // namespace

// Account and relation ids are kept once each and named by their number in `names`.
struct AnomalyScan::State {
  using Id = std::uint32_t;
  // VAT accounts sorted by their ids' text, without repeats.
  using VatSet = std::vector<Id>;

  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
  };
  std::vector<std::string> names;
  std::unordered_map<std::string, Id, NameHash, std::equal_to<>> ids;

  Id intern(std::string_view name) {
    auto found = ids.find(name);
    if (found != ids.end()) return found->second;
    const auto id = static_cast<Id>(names.size());
    names.emplace_back(name);
    ids.emplace(names.back(), id);
    return id;
  }

  // Sets compared by their account ids' text, as the sets of ids themselves compare.
  struct VatSetOrder {
    const std::vector<std::string>* names;
    bool operator()(const VatSet& a, const VatSet& b) const {
      return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                          [this](Id x, Id y) { return (*names)[x] < (*names)[y]; });
    }
  };

  bool any_candidate = false;

  // ---- amount outliers: the history's amounts per account, the candidates' lines in order.
  struct History {
    std::vector<std::int64_t> packed;
    std::vector<Decimal> wide;
  };
  std::unordered_map<Id, History> amounts;
  struct CandidateAmount {
    std::int64_t transaction_id;
    Id account;
    Decimal amount;
  };
  std::vector<CandidateAmount> candidate_amounts;

  // ---- VAT sets: the booking being read, the history per account, the candidates' bookings.
  struct Booking {
    std::int64_t id = 0;
    bool candidate = false;
    std::vector<Id> profit_loss;  // in order of first appearance
    VatSet vat;
  };
  std::optional<Booking> open;
  struct AccountSets {
    std::int64_t bookings = 0;
    std::map<VatSet, std::int64_t, VatSetOrder> sets;
  };
  std::unordered_map<Id, AccountSets> vat_history;
  std::vector<Booking> candidate_bookings;

  // ---- duplicate invoices: per relation and reference, the bookings and whether each is a candidate.
  std::map<std::pair<std::string, std::string>, std::map<std::int64_t, bool>> invoices;

  // ---- possible duplicates: per relation and booking, its total of profit-and-loss lines.
  struct RelationBooking {
    std::int64_t transaction_id = 0;
    bool candidate = false;
    core::Date date;
    core::DecimalSum total;
    bool has_invoice_ref = false;
  };
  std::map<std::pair<Id, std::int64_t>, RelationBooking> relation_bookings;

  std::vector<DetectedAnomaly> outliers;
  std::vector<DetectedAnomaly> combos;
  std::vector<DetectedAnomaly> duplicate_invoices;
  std::vector<DetectedAnomaly> possible_duplicates;
  std::set<std::int64_t> with_duplicate_invoice;

  std::vector<std::string> owned(const VatSet& set) const {
    std::vector<std::string> out;
    out.reserve(set.size());
    for (Id id : set) out.push_back(names[id]);
    return out;
  }

  void close_booking() {
    if (!open) return;
    Booking& booking = *open;
    auto& vat = booking.vat;
    std::sort(vat.begin(), vat.end(), [this](Id a, Id b) { return names[a] < names[b]; });
    vat.erase(std::unique(vat.begin(), vat.end()), vat.end());
    if (booking.candidate) {
      if (!booking.profit_loss.empty()) candidate_bookings.push_back(std::move(booking));
    } else {
      for (Id account : booking.profit_loss) {
        auto [seen, added] = vat_history.try_emplace(account);
        if (added) seen->second.sets = std::map<VatSet, std::int64_t, VatSetOrder>(VatSetOrder{&names});
        ++seen->second.bookings;
        ++seen->second.sets[vat];
      }
    }
    open.reset();
  }

  void add(const AnomalyLine& line, bool candidate) {
    any_candidate = any_candidate || candidate;
    if (!open || open->id != line.transaction_id) {
      close_booking();
      open.emplace();
      open->id = line.transaction_id;
      open->candidate = candidate;
    }
    const Id account = intern(line.account_id);
    if (line.kind == AnomalyLineKind::ProfitLoss) {
      if (candidate) {
        candidate_amounts.push_back({line.transaction_id, account, line.amount});
      } else if (auto bits = packed(line.amount)) {
        amounts[account].packed.push_back(*bits);
      } else {
        amounts[account].wide.push_back(line.amount);
      }
      auto& list = open->profit_loss;
      if (std::find(list.begin(), list.end(), account) == list.end()) list.push_back(account);
    } else if (line.kind == AnomalyLineKind::Vat) {
      open->vat.push_back(account);
    }
    if (line.relation_id && line.invoice_ref && !core::is_blank(*line.invoice_ref)) {
      invoices[{*line.relation_id, normalized_reference(*line.invoice_ref)}].emplace(line.transaction_id, candidate);
    }
    if (line.kind == AnomalyLineKind::ProfitLoss && line.relation_id) {
      auto [slot, added] = relation_bookings.try_emplace({intern(*line.relation_id), line.transaction_id});
      auto& booking = slot->second;
      if (added) {
        booking.transaction_id = line.transaction_id;
        booking.candidate = candidate;
        booking.date = line.date;
      }
      booking.total.add(line.amount);
      if (line.invoice_ref && !core::is_blank(*line.invoice_ref)) booking.has_invoice_ref = true;
    }
  }

  Result<void> find_amount_outliers() {
    // Each account's range stands on its own: its amounts are unpacked one account at a time.
    std::unordered_map<Id, UsualRange> ranges;
    std::vector<Decimal> values;
    for (auto& [account, history] : amounts) {
      values.clear();
      values.reserve(history.packed.size() + history.wide.size());
      for (std::int64_t bits : history.packed) values.push_back(unpacked(bits));
      values.insert(values.end(), history.wide.begin(), history.wide.end());
      if (auto range = TRY(usual_range(values))) ranges.emplace(account, *range);
    }
    std::set<std::pair<std::int64_t, Id>> reported;
    for (const auto& line : candidate_amounts) {
      auto range = ranges.find(line.account);
      if (range == ranges.end()) continue;
      if (line.amount >= range->second.low && line.amount <= range->second.high) continue;
      if (!reported.emplace(line.transaction_id, line.account).second) continue;
      outliers.push_back(AmountOutlier{line.transaction_id, names[line.account], line.amount, range->second.low,
                                       range->second.high});
    }
    return {};
  }

  void find_unusual_vat_sets() {
    for (const auto& booking : candidate_bookings) {
      // Accounts are distinct per booking, so each (booking, account) is visited once.
      for (Id account : booking.profit_loss) {
        auto seen = vat_history.find(account);
        if (seen == vat_history.end() || seen->second.bookings < kVatComboHistoryMin) continue;
        const auto& sets = seen->second.sets;
        if (sets.contains(booking.vat)) continue;
        const VatSet* usual = nullptr;
        std::int64_t usual_count = 0;
        for (const auto& [set, count] : sets) {
          if (count > usual_count) {
            usual = &set;
            usual_count = count;
          }
        }
        combos.push_back(AccountVatCombo{booking.id, names[account], owned(booking.vat),
                                         usual ? owned(*usual) : std::vector<std::string>{}});
      }
    }
  }

  void find_duplicate_invoices() {
    for (const auto& [key, bookings] : invoices) {
      if (bookings.size() < 2) continue;
      for (const auto& [id, candidate] : bookings) {
        if (!candidate || with_duplicate_invoice.contains(id)) continue;
        auto other = bookings.begin()->first != id ? bookings.begin()->first : std::next(bookings.begin())->first;
        with_duplicate_invoice.insert(id);
        duplicate_invoices.push_back(DuplicateInvoice{id, key.first, key.second, other});
      }
    }
  }

  Result<void> find_possible_duplicates() {
    // Totals are compared as numbers (121.00 equals 121); the map's ordering does exactly that.
    // Relations are visited in the order of their ids' text.
    std::map<std::pair<std::string_view, Decimal>, std::vector<const RelationBooking*>> groups;
    for (const auto& [key, booking] : relation_bookings) {
      auto total = TRY(booking.total.result());
      if (total.is_zero()) continue;
      groups[{names[key.first], total}].push_back(&booking);
    }
    std::set<std::int64_t> reported;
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

  void record_possible_duplicate(std::set<std::int64_t>& reported, const RelationBooking& booking,
                                 const RelationBooking& other, const std::pair<std::string_view, Decimal>& key,
                                 std::int64_t days_apart) {
    const auto id = booking.transaction_id;
    if (!booking.candidate || with_duplicate_invoice.contains(id) || !reported.insert(id).second) return;
    possible_duplicates.push_back(
        PossibleDuplicate{id, std::string(key.first), key.second, other.transaction_id, days_apart});
  }

  Result<std::vector<DetectedAnomaly>> finish() {
    close_booking();
    if (!any_candidate) return std::vector<DetectedAnomaly>{};
    TRY(find_amount_outliers());
    find_unusual_vat_sets();
    find_duplicate_invoices();
    TRY(find_possible_duplicates());
    std::vector<DetectedAnomaly> result;
    result.reserve(outliers.size() + combos.size() + duplicate_invoices.size() + possible_duplicates.size());
    for (auto* list : {&outliers, &combos, &duplicate_invoices, &possible_duplicates}) {
      for (auto& anomaly : *list) result.push_back(std::move(anomaly));
    }
    return result;
  }
};

AnomalyScan::AnomalyScan() : state_(std::make_unique<State>()) {}
AnomalyScan::~AnomalyScan() = default;

void AnomalyScan::add(const AnomalyLine& line, bool candidate) { state_->add(line, candidate); }

Result<std::vector<DetectedAnomaly>> AnomalyScan::finish() { return state_->finish(); }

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
  // The lines of each booking together, bookings in the order of their first line.
  std::unordered_map<std::int64_t, std::size_t> rank;
  for (const auto& line : lines) rank.try_emplace(line.transaction_id, rank.size());
  std::vector<const AnomalyLine*> ordered;
  ordered.reserve(lines.size());
  for (const auto& line : lines) ordered.push_back(&line);
  std::stable_sort(ordered.begin(), ordered.end(), [&](const AnomalyLine* a, const AnomalyLine* b) {
    return rank[a->transaction_id] < rank[b->transaction_id];
  });
  AnomalyScan scan;
  for (const AnomalyLine* line : ordered) scan.add(*line, candidates.contains(line->transaction_id));
  return scan.finish();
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
