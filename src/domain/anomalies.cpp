#include "domain/anomalies.hpp"

#include <algorithm>
#include <array>
#include <iterator>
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

// The deviations from the median of sorted amounts, themselves sorted: below the median they
// shrink towards it, from it on they grow, so the two runs are merged instead of sorted.
Result<std::vector<Decimal>> sorted_deviations(std::span<const Decimal> sorted, const Decimal& median) {
  auto deviations = TRY(absolute_deviations(sorted, median));
  const auto split = std::lower_bound(sorted.begin(), sorted.end(), median) - sorted.begin();
  std::vector<Decimal> merged;
  merged.reserve(deviations.size());
  std::merge(std::make_reverse_iterator(deviations.begin() + split), deviations.rend(), deviations.begin() + split,
             deviations.end(), std::back_inserter(merged));
  return merged;
}

Result<std::optional<UsualRange>> usual_range_of_sorted(std::span<const Decimal> sorted) {
  if (sorted.size() < kOutlierSamplesMin) return std::optional<UsualRange>{};
  auto median = TRY(median_of_sorted(sorted));
  auto deviations = TRY(sorted_deviations(sorted, median));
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

// Account and relation ids are kept once each and named by their number in `names`. Everything
// the scan keeps per line or per booking lies in flat vectors of small records, so that a scan of
// a million lines costs a few bytes a line and a handful of allocations, not a map node each.
struct AnomalyScan::State {
  using Id = std::uint32_t;
  // VAT accounts sorted by their ids' text, without repeats; each set kept once, named by number.
  using VatSet = std::vector<Id>;
  using SetId = std::uint32_t;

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
  std::vector<VatSet> vat_sets;
  std::map<VatSet, SetId, VatSetOrder> vat_set_ids{VatSetOrder{&names}};

  // Most bookings carry the set of the one before: that one is checked first.
  std::optional<SetId> last_vat_set;

  SetId vat_set_id(const VatSet& set) {
    if (last_vat_set && vat_sets[*last_vat_set] == set) return *last_vat_set;
    last_vat_set = vat_set_id_of(set);
    return *last_vat_set;
  }

  SetId vat_set_id_of(const VatSet& set) {
    auto found = vat_set_ids.find(set);
    if (found != vat_set_ids.end()) return found->second;
    const auto id = static_cast<SetId>(vat_sets.size());
    vat_sets.push_back(set);
    vat_set_ids.emplace(set, id);
    return id;
  }

  bool any_candidate = false;

  // ---- amount outliers: the history's amounts per account (indexed by Id), the candidates' lines
  // in order, each amount packed where it fits and kept whole beside the packed ones where not.
  struct History {
    std::vector<std::int64_t> packed;
    std::vector<Decimal> wide;
  };
  std::vector<History> amounts;
  struct CandidateAmount {
    std::int64_t transaction_id;
    std::int64_t bits;  // the packed amount, or the index in candidate_wide
    Id account;
    bool wide;
  };
  std::vector<CandidateAmount> candidate_amounts;
  std::vector<Decimal> candidate_wide;

  Decimal candidate_amount(const CandidateAmount& line) const {
    return line.wide ? candidate_wide[static_cast<std::size_t>(line.bits)] : unpacked(line.bits);
  }

  // ---- the booking being read: its profit-and-loss accounts, VAT accounts and, per relation, the
  // total of its profit-and-loss lines. Kept from booking to booking so that its room is reused.
  struct RelationTotal {
    Id relation;
    core::DecimalSum total;
    bool has_invoice_ref;
  };
  struct Open {
    bool active = false;
    std::int64_t id = 0;
    bool candidate = false;
    core::Date date;
    std::vector<Id> profit_loss;  // in order of first appearance
    VatSet vat;
    std::vector<RelationTotal> relations;  // in order of first appearance
  } open;

  // ---- VAT sets: per account of the history, its bookings and how often each set came with it;
  // the candidates' bookings with their profit-and-loss accounts in one shared list.
  struct AccountSets {
    std::int64_t bookings = 0;
    std::vector<std::pair<SetId, std::int64_t>> sets;
  };
  std::vector<AccountSets> vat_history;
  struct CandidateBooking {
    std::int64_t id;
    SetId vat;
    std::uint32_t first;  // its accounts: candidate_accounts[first, last)
    std::uint32_t last;
  };
  std::vector<CandidateBooking> candidate_bookings;
  std::vector<Id> candidate_accounts;

  // ---- duplicate invoices: one record per line with a reference, the trimmed and lower-cased
  // references one after the other in one text.
  struct InvoiceLine {
    std::int64_t transaction_id;
    std::uint32_t ref_offset;
    std::uint32_t ref_size;
    Id relation;
    bool candidate;
  };
  std::vector<InvoiceLine> invoice_lines;
  std::string references;

  std::string_view reference_of(const InvoiceLine& line) const {
    return std::string_view(references).substr(line.ref_offset, line.ref_size);
  }

  // ---- possible duplicates: per relation and booking, its total of profit-and-loss lines.
  struct RelationBooking {
    std::int64_t transaction_id = 0;
    Decimal total;
    core::Date date;
    Id relation = 0;
    bool candidate = false;
    bool has_invoice_ref = false;
  };
  std::vector<RelationBooking> relation_bookings;
  // A relation's total that left the decimal range; reported where the totals are compared.
  std::optional<core::DomainError> total_failed;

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

  // The place of each name in the order of the names' text, so that records can be sorted by
  // name without comparing the texts again and again.
  std::vector<std::uint32_t> name_ranks() const {
    std::vector<Id> order(names.size());
    for (Id i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [this](Id a, Id b) { return names[a] < names[b]; });
    std::vector<std::uint32_t> rank(names.size());
    for (std::uint32_t place = 0; place < order.size(); ++place) rank[order[place]] = place;
    return rank;
  }

  void close_booking() {
    if (!open.active) return;
    auto& vat = open.vat;
    if (vat.size() > 1) {
      std::sort(vat.begin(), vat.end(), [this](Id a, Id b) { return names[a] < names[b]; });
      vat.erase(std::unique(vat.begin(), vat.end()), vat.end());
    }
    if (open.candidate) {
      if (!open.profit_loss.empty()) {
        const auto first = static_cast<std::uint32_t>(candidate_accounts.size());
        candidate_accounts.insert(candidate_accounts.end(), open.profit_loss.begin(), open.profit_loss.end());
        candidate_bookings.push_back(
            {open.id, vat_set_id(vat), first, static_cast<std::uint32_t>(candidate_accounts.size())});
      }
    } else if (!open.profit_loss.empty()) {
      const SetId set = vat_set_id(vat);
      for (Id account : open.profit_loss) {
        if (vat_history.size() <= account) vat_history.resize(account + 1);
        auto& seen = vat_history[account];
        ++seen.bookings;
        auto counted = std::find_if(seen.sets.begin(), seen.sets.end(), [&](const auto& s) { return s.first == set; });
        if (counted == seen.sets.end()) {
          seen.sets.emplace_back(set, 1);
        } else {
          ++counted->second;
        }
      }
    }
    for (auto& relation : open.relations) {
      auto total = relation.total.result();
      if (!total) {
        if (!total_failed) total_failed = total.error();
        continue;
      }
      relation_bookings.push_back(
          {open.id, *total, open.date, relation.relation, open.candidate, relation.has_invoice_ref});
    }
    open.active = false;
  }

  void add(const AnomalyLine& line, bool candidate) {
    any_candidate = any_candidate || candidate;
    if (!open.active || open.id != line.transaction_id) {
      close_booking();
      open.active = true;
      open.id = line.transaction_id;
      open.candidate = candidate;
      open.date = line.date;
      open.profit_loss.clear();
      open.vat.clear();
      open.relations.clear();
    }
    const Id account = intern(line.account_id);
    if (line.kind == AnomalyLineKind::ProfitLoss) {
      const auto bits = packed(line.amount);
      if (candidate) {
        if (bits) {
          candidate_amounts.push_back({line.transaction_id, *bits, account, false});
        } else {
          candidate_amounts.push_back(
              {line.transaction_id, static_cast<std::int64_t>(candidate_wide.size()), account, true});
          candidate_wide.push_back(line.amount);
        }
      } else {
        if (amounts.size() <= account) amounts.resize(account + 1);
        if (bits) {
          amounts[account].packed.push_back(*bits);
        } else {
          amounts[account].wide.push_back(line.amount);
        }
      }
      auto& list = open.profit_loss;
      if (std::find(list.begin(), list.end(), account) == list.end()) list.push_back(account);
    } else if (line.kind == AnomalyLineKind::Vat) {
      open.vat.push_back(account);
    }
    const bool has_reference = line.invoice_ref && !core::is_blank(*line.invoice_ref);
    if (line.relation_id && has_reference) {
      const std::string reference = normalized_reference(*line.invoice_ref);
      invoice_lines.push_back({line.transaction_id, static_cast<std::uint32_t>(references.size()),
                               static_cast<std::uint32_t>(reference.size()), intern(*line.relation_id), candidate});
      references += reference;
    }
    if (line.kind == AnomalyLineKind::ProfitLoss && line.relation_id) {
      const Id relation = intern(*line.relation_id);
      auto& totals = open.relations;
      auto slot = std::find_if(totals.begin(), totals.end(), [&](const auto& r) { return r.relation == relation; });
      if (slot == totals.end()) slot = totals.insert(totals.end(), RelationTotal{relation, {}, false});
      slot->total.add(line.amount);
      if (has_reference) slot->has_invoice_ref = true;
    }
  }

  // The sorted history amounts of one account. When every amount is packed with one scale, the
  // packed numbers sort as the amounts do, and are sorted as plain integers.
  static std::vector<Decimal> sorted_history(History& history) {
    std::vector<Decimal> values;
    values.reserve(history.packed.size() + history.wide.size());
    const std::int64_t scale_mask = (1 << kScaleBits) - 1;
    const bool one_scale =
        history.wide.empty() &&
        std::all_of(history.packed.begin(), history.packed.end(),
                    [&](std::int64_t bits) { return (bits & scale_mask) == (history.packed.front() & scale_mask); });
    if (one_scale) {
      std::sort(history.packed.begin(), history.packed.end());
      for (std::int64_t bits : history.packed) values.push_back(unpacked(bits));
      return values;
    }
    for (std::int64_t bits : history.packed) values.push_back(unpacked(bits));
    values.insert(values.end(), history.wide.begin(), history.wide.end());
    std::sort(values.begin(), values.end());
    return values;
  }

  Result<void> find_amount_outliers() {
    // Only the accounts a candidate line is on need their range. Each range stands on its own:
    // its amounts are unpacked one account at a time.
    std::vector<std::optional<UsualRange>> ranges(amounts.size());
    std::vector<bool> wanted(amounts.size(), false);
    for (const auto& line : candidate_amounts) {
      if (line.account < wanted.size()) wanted[line.account] = true;
    }
    for (Id account = 0; account < amounts.size(); ++account) {
      if (!wanted[account]) continue;
      auto& history = amounts[account];
      if (history.packed.size() + history.wide.size() < kOutlierSamplesMin) continue;
      std::vector<Decimal> values = sorted_history(history);
      ranges[account] = TRY(usual_range_of_sorted(values));
    }
    std::set<std::pair<std::int64_t, Id>> reported;
    for (const auto& line : candidate_amounts) {
      if (line.account >= ranges.size() || !ranges[line.account]) continue;
      const UsualRange& range = *ranges[line.account];
      const Decimal amount = candidate_amount(line);
      if (amount >= range.low && amount <= range.high) continue;
      if (!reported.emplace(line.transaction_id, line.account).second) continue;
      outliers.push_back(AmountOutlier{line.transaction_id, names[line.account], amount, range.low, range.high});
    }
    return {};
  }

  void find_unusual_vat_sets() {
    VatSetOrder order{&names};
    for (const auto& booking : candidate_bookings) {
      // Accounts are distinct per booking, so each (booking, account) is visited once.
      for (std::uint32_t i = booking.first; i < booking.last; ++i) {
        const Id account = candidate_accounts[i];
        if (account >= vat_history.size()) continue;
        const auto& seen = vat_history[account];
        if (seen.bookings < kVatComboHistoryMin) continue;
        const auto& sets = seen.sets;
        if (std::any_of(sets.begin(), sets.end(), [&](const auto& s) { return s.first == booking.vat; })) continue;
        // The set seen most often; among equals the first in the sets' order.
        const VatSet* usual = nullptr;
        std::int64_t usual_count = 0;
        for (const auto& [set, count] : sets) {
          const VatSet& candidate = vat_sets[set];
          if (count > usual_count || (count == usual_count && usual != nullptr && order(candidate, *usual))) {
            usual = &candidate;
            usual_count = count;
          }
        }
        combos.push_back(AccountVatCombo{booking.id, names[account], owned(vat_sets[booking.vat]),
                                         usual ? owned(*usual) : std::vector<std::string>{}});
      }
    }
  }

  void find_duplicate_invoices(const std::vector<std::uint32_t>& rank) {
    // By relation (its id's text), reference and booking: each group of one relation and one
    // reference lies together, its bookings in ascending order.
    std::sort(invoice_lines.begin(), invoice_lines.end(), [&](const InvoiceLine& a, const InvoiceLine& b) {
      if (a.relation != b.relation) return rank[a.relation] < rank[b.relation];
      if (auto by_reference = reference_of(a).compare(reference_of(b)); by_reference != 0) return by_reference < 0;
      return a.transaction_id < b.transaction_id;
    });
    std::vector<std::pair<std::int64_t, bool>> bookings;
    for (std::size_t begin = 0; begin < invoice_lines.size();) {
      const InvoiceLine& head = invoice_lines[begin];
      std::size_t end = begin;
      bookings.clear();
      while (end < invoice_lines.size() && invoice_lines[end].relation == head.relation &&
             reference_of(invoice_lines[end]) == reference_of(head)) {
        // A booking's first line tells whether it is a candidate, as each of its lines does.
        if (bookings.empty() || bookings.back().first != invoice_lines[end].transaction_id) {
          bookings.emplace_back(invoice_lines[end].transaction_id, invoice_lines[end].candidate);
        }
        ++end;
      }
      if (bookings.size() >= 2) {
        for (const auto& [id, candidate] : bookings) {
          if (!candidate || with_duplicate_invoice.contains(id)) continue;
          auto other = bookings[0].first != id ? bookings[0].first : bookings[1].first;
          with_duplicate_invoice.insert(id);
          duplicate_invoices.push_back(
              DuplicateInvoice{id, names[head.relation], std::string(reference_of(head)), other});
        }
      }
      begin = end;
    }
  }

  Result<void> find_possible_duplicates(const std::vector<std::uint32_t>& rank) {
    if (total_failed) return core::fail(*total_failed);
    // Totals are compared as numbers (121.00 equals 121). Relations are visited in the order of
    // their ids' text; a group is named by the total of its lowest booking number.
    std::erase_if(relation_bookings, [](const RelationBooking& b) { return b.total.is_zero(); });
    std::sort(relation_bookings.begin(), relation_bookings.end(),
              [&](const RelationBooking& a, const RelationBooking& b) {
                if (a.relation != b.relation) return rank[a.relation] < rank[b.relation];
                if (auto by_total = a.total <=> b.total; by_total != 0) return by_total < 0;
                return std::pair(a.date, a.transaction_id) < std::pair(b.date, b.transaction_id);
              });
    std::set<std::int64_t> reported;
    for (std::size_t begin = 0; begin < relation_bookings.size();) {
      std::size_t end = begin + 1;
      const RelationBooking* named = &relation_bookings[begin];
      while (end < relation_bookings.size() && relation_bookings[end].relation == relation_bookings[begin].relation &&
             relation_bookings[end].total == relation_bookings[begin].total) {
        if (relation_bookings[end].transaction_id < named->transaction_id) named = &relation_bookings[end];
        ++end;
      }
      const std::pair<std::string_view, Decimal> key{names[named->relation], named->total};
      // Sorted by date: every later partner is at least as far away.
      for (std::size_t i = begin; i < end; ++i) {
        for (std::size_t j = i + 1; j < end; ++j) {
          const auto& first = relation_bookings[i];
          const auto& second = relation_bookings[j];
          const auto days_apart = first.date.days_until(second.date);
          if (days_apart > kDuplicateDaysMax) break;
          if (first.has_invoice_ref && second.has_invoice_ref) continue;
          record_possible_duplicate(reported, first, second, key, days_apart);
          record_possible_duplicate(reported, second, first, key, days_apart);
        }
      }
      begin = end;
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
    const std::vector<std::uint32_t> rank = name_ranks();
    find_duplicate_invoices(rank);
    TRY(find_possible_duplicates(rank));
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
