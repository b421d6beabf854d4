#include <gtest/gtest.h>

#include "domain/anomalies.hpp"
#include "fixture.hpp"

namespace {

using namespace domain_test;
using domain::AnomalyLine;
using domain::AnomalyLineKind;

AnomalyLine pl(std::int64_t tx, std::string account, std::string_view amount, std::string_view date = "2024-01-10") {
  AnomalyLine l;
  l.transaction_id = tx;
  l.account_id = std::move(account);
  l.amount = dec(amount);
  l.date = day(date);
  l.kind = AnomalyLineKind::ProfitLoss;
  return l;
}

AnomalyLine vat(std::int64_t tx, std::string account) {
  auto l = pl(tx, std::move(account), "21");
  l.kind = AnomalyLineKind::Vat;
  return l;
}

AnomalyLine with_relation(AnomalyLine l, std::string relation, std::optional<std::string> invoice = std::nullopt) {
  l.relation_id = std::move(relation);
  l.invoice_ref = std::move(invoice);
  return l;
}

std::vector<domain::DetectedAnomaly> detect(const std::vector<AnomalyLine>& lines,
                                            std::unordered_set<std::int64_t> candidates) {
  auto found = domain::detect_amount_anomalies(lines, candidates);
  EXPECT_TRUE(found.has_value());
  return found.value_or(std::vector<domain::DetectedAnomaly>{});
}

template <class T>
std::vector<T> of_kind(const std::vector<domain::DetectedAnomaly>& found) {
  std::vector<T> items;
  for (const auto& a : found) {
    if (auto* item = std::get_if<T>(&a)) items.push_back(*item);
  }
  return items;
}

// Twelve history amounts on account 4000 around a median of 100 with a MAD of 10: six of 90 and
// six of 110 (transactions 1..12).
std::vector<AnomalyLine> spread_history() {
  std::vector<AnomalyLine> lines;
  for (int i = 0; i < 12; ++i) lines.push_back(pl(i + 1, "4000", i % 2 == 0 ? "90" : "110"));
  return lines;
}

TEST(MedianOfSorted, TakesTheMeanOfTheTwoMiddleValuesExactly) {
  EXPECT_EQ(domain::median_of_sorted({}).value().to_string(), "0");
  const std::vector<core::Decimal> odd = {dec("1"), dec("2.50"), dec("9")};
  EXPECT_EQ(domain::median_of_sorted(odd).value().to_string(), "2.50");
  const std::vector<core::Decimal> even = {dec("1"), dec("2"), dec("3"), dec("10")};
  EXPECT_EQ(domain::median_of_sorted(even).value().to_string(), "2.5");
  auto deviations = domain::absolute_deviations(odd, dec("2.50")).value();
  ASSERT_EQ(deviations.size(), 3u);
  EXPECT_EQ(deviations[0].to_string(), "1.50");
  EXPECT_EQ(deviations[2].to_string(), "6.50");
}

TEST(AmountAnomalies, TheUsualRangeIsFourScaledMadsAroundTheMedianBoundsIncluded) {
  struct Case {
    const char* amount;
    bool reported;
  };
  const std::vector<Case> cases = {
      {"159.3040", false}, {"159.3041", true}, {"40.6960", false}, {"40.6959", true}, {"100", false}};
  for (const auto& c : cases) {
    auto lines = spread_history();
    lines.push_back(pl(100, "4000", c.amount));
    auto outliers = of_kind<domain::AmountOutlier>(detect(lines, {100}));
    ASSERT_EQ(outliers.size(), c.reported ? 1u : 0u) << c.amount;
    if (!c.reported) continue;
    EXPECT_EQ(outliers[0].transaction_id, 100);
    EXPECT_EQ(outliers[0].account_id, "4000");
    EXPECT_EQ(outliers[0].amount.to_string(), c.amount);
    EXPECT_EQ(outliers[0].typical_low.to_string(), "40.6960");
    EXPECT_EQ(outliers[0].typical_high.to_string(), "159.3040");
  }
}

// The history's amounts are kept packed and sorted as integers when they share one scale; mixed
// scales, negative amounts and amounts too large to pack take other roads to the same range.
TEST(AmountAnomalies, TheUsualRangeIsTheSameWhateverScalesSignsAndSizesTheHistoryHas) {
  struct Case {
    const char* name;
    std::vector<std::string> history;  // twelve amounts
    const char* low;
    const char* high;
  };
  auto six_and_six = [](const char* a, const char* b) {
    std::vector<std::string> out;
    for (int i = 0; i < 12; ++i) out.push_back(i % 2 == 0 ? a : b);
    return out;
  };
  auto with_huge = six_and_six("90", "110");
  with_huge.back() = "200000000000000000";  // past what packs into eight bytes
  const std::vector<Case> cases = {
      {"mixed scales", six_and_six("90.00", "110"), "40.696", "159.304"},
      {"negative", six_and_six("-90", "-110"), "-159.304", "-40.696"},
      {"around zero", six_and_six("-10.5", "10.5"), "-62.2692", "62.2692"},
      {"one too large to pack", with_huge, "40.696", "159.304"},
      // Median 50.5; the deviations 0.5 0.5 1.5 2.5 3.5 4.5 | 10.5 20.5 ... give a MAD of 7.5.
      {"uneven spread", {"53", "0", "100", "20", "51", "55", "10", "40", "52", "30", "54", "50"}, "6.022", "94.978"},
  };
  for (const auto& c : cases) {
    std::vector<AnomalyLine> lines;
    for (std::size_t i = 0; i < c.history.size(); ++i) {
      lines.push_back(pl(static_cast<std::int64_t>(i + 1), "4000", c.history[i]));
    }
    lines.push_back(pl(100, "4000", c.low));                     // on the bound: usual
    lines.push_back(pl(101, "4000", "1000000000000000000"));     // far out: reported
    auto outliers = of_kind<domain::AmountOutlier>(detect(lines, {100, 101}));
    ASSERT_EQ(outliers.size(), 1u) << c.name;
    EXPECT_EQ(outliers[0].transaction_id, 101) << c.name;
    EXPECT_TRUE(outliers[0].typical_low == dec(c.low)) << c.name << ": " << outliers[0].typical_low.to_string();
    EXPECT_TRUE(outliers[0].typical_high == dec(c.high)) << c.name << ": " << outliers[0].typical_high.to_string();
  }
}

TEST(AmountAnomalies, StatisticsNeedTwelveHistoryAmountsWithSomeSpread) {
  // Eleven history amounts: no statistics.
  auto eleven = spread_history();
  eleven.pop_back();
  eleven.push_back(pl(100, "4000", "100000"));
  EXPECT_TRUE(detect(eleven, {100}).empty());

  // Seven of twelve equal: the MAD is zero and nothing is unusual, however large.
  std::vector<AnomalyLine> flat;
  for (int i = 0; i < 12; ++i) flat.push_back(pl(i + 1, "4000", i < 7 ? "50.00" : std::to_string(60 + i)));
  flat.push_back(pl(100, "4000", "1000000"));
  EXPECT_TRUE(detect(flat, {100}).empty());
}

TEST(AmountAnomalies, ReportsOneOutlierPerBookingAndAccountAndLearnsFromHistoryOnly) {
  auto lines = spread_history();
  lines.push_back(pl(100, "4000", "500"));
  lines.push_back(pl(100, "4000", "900"));
  lines.push_back(pl(13, "4000", "700"));  // history: shifts nothing much, never reported
  // Candidates' own amounts do not feed the statistics: without this rule the many large
  // candidate lines below would widen the range until 500 looked usual.
  for (int i = 0; i < 30; ++i) lines.push_back(pl(200 + i, "4000", "400"));
  std::unordered_set<std::int64_t> candidates = {100};
  for (int i = 0; i < 30; ++i) candidates.insert(200 + i);
  auto outliers = of_kind<domain::AmountOutlier>(detect(lines, candidates));
  ASSERT_EQ(outliers.size(), 31u);
  EXPECT_EQ(outliers[0].transaction_id, 100);
  EXPECT_EQ(outliers[0].amount.to_string(), "500");
  for (const auto& o : outliers) EXPECT_NE(o.transaction_id, 13);
}

TEST(AmountAnomalies, AnAccountBookedWithAVatSetNeverSeenBefore) {
  // History: account 4000 with VAT account 1510 (five times) and with 1520 (history_count - 5 times).
  auto build = [](int history_count, std::vector<AnomalyLine> candidate) {
    std::vector<AnomalyLine> lines;
    for (int i = 1; i <= history_count; ++i) {
      lines.push_back(pl(i, "4000", "100"));
      lines.push_back(vat(i, i <= 5 ? "1510" : "1520"));
    }
    for (auto& l : candidate) lines.push_back(l);
    return lines;
  };
  std::vector<AnomalyLine> new_vat = {pl(50, "4000", "100"), vat(50, "1530"), vat(50, "1510"), vat(50, "1530")};

  EXPECT_TRUE(of_kind<domain::AccountVatCombo>(detect(build(7, new_vat), {50})).empty());

  auto combos = of_kind<domain::AccountVatCombo>(detect(build(8, new_vat), {50}));
  ASSERT_EQ(combos.size(), 1u);
  EXPECT_EQ(combos[0].transaction_id, 50);
  EXPECT_EQ(combos[0].account_id, "4000");
  EXPECT_EQ(combos[0].vat_accounts, (std::vector<std::string>{"1510", "1530"}));
  EXPECT_EQ(combos[0].usual_vat_accounts, (std::vector<std::string>{"1510"}));

  // A set seen before, even once, is not unusual.
  EXPECT_TRUE(of_kind<domain::AccountVatCombo>(detect(build(8, {pl(50, "4000", "1"), vat(50, "1520")}), {50})).empty());

  // Without any VAT line, against a history that always had one.
  combos = of_kind<domain::AccountVatCombo>(detect(build(8, {pl(50, "4000", "100")}), {50}));
  ASSERT_EQ(combos.size(), 1u);
  EXPECT_TRUE(combos[0].vat_accounts.empty());
  EXPECT_EQ(combos[0].usual_vat_accounts, (std::vector<std::string>{"1510"}));
}

TEST(AmountAnomalies, AnInvoiceReferenceBookedTwiceForOneRelation) {
  std::vector<AnomalyLine> lines = {
      with_relation(pl(5, "4000", "121.00"), "R1", " INV-1 "),
      with_relation(pl(9, "4000", "80.00"), "R1", "inv-1"),
      with_relation(pl(7, "4000", "80.00"), "R2", "inv-1"),  // another relation: no match
  };
  auto found = detect(lines, {9, 7});
  auto duplicates = of_kind<domain::DuplicateInvoice>(found);
  ASSERT_EQ(duplicates.size(), 1u);
  EXPECT_EQ(duplicates[0].transaction_id, 9);
  EXPECT_EQ(duplicates[0].relation_id, "R1");
  EXPECT_EQ(duplicates[0].invoice_ref, "inv-1");
  EXPECT_EQ(duplicates[0].other_transaction_id, 5);
  EXPECT_TRUE(of_kind<domain::PossibleDuplicate>(found).empty());
}

TEST(AmountAnomalies, SameTotalForOneRelationWithinTenDaysAtMostOneInvoiceReference) {
  struct Case {
    const char* name;
    const char* second_date;
    std::optional<std::string> first_ref;
    std::optional<std::string> second_ref;
    std::int64_t expected_days;  // -1: no record
  };
  const std::vector<Case> cases = {
      {"ten days, one reference", "2024-01-11", std::nullopt, "F-2", 10},
      {"same day, no references", "2024-01-01", std::nullopt, std::nullopt, 0},
      {"eleven days", "2024-01-12", std::nullopt, std::nullopt, -1},
      {"both with references", "2024-01-05", "F-1", "F-2", -1},
  };
  for (const auto& c : cases) {
    std::vector<AnomalyLine> lines = {
        with_relation(pl(3, "4000", "100.00", "2024-01-01"), "R1", c.first_ref),
        with_relation(pl(3, "4010", "21.00", "2024-01-01"), "R1"),
        with_relation(pl(8, "4000", "121", c.second_date), "R1", c.second_ref),
    };
    auto duplicates = of_kind<domain::PossibleDuplicate>(detect(lines, {3, 8}));
    if (c.expected_days < 0) {
      EXPECT_TRUE(duplicates.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(duplicates.size(), 2u) << c.name;
    EXPECT_EQ(duplicates[0].transaction_id, 3) << c.name;
    EXPECT_EQ(duplicates[0].other_transaction_id, 8);
    EXPECT_EQ(duplicates[1].transaction_id, 8);
    EXPECT_EQ(duplicates[1].other_transaction_id, 3);
    EXPECT_EQ(duplicates[0].days_apart, c.expected_days);
    EXPECT_EQ(duplicates[0].amount, dec("121"));
  }
  // Only candidates are reported.
  std::vector<AnomalyLine> lines = {with_relation(pl(3, "4000", "50", "2024-01-01"), "R1"),
                                    with_relation(pl(8, "4000", "50", "2024-01-02"), "R1")};
  auto duplicates = of_kind<domain::PossibleDuplicate>(detect(lines, {8}));
  ASSERT_EQ(duplicates.size(), 1u);
  EXPECT_EQ(duplicates[0].transaction_id, 8);
}

TEST(AmountAnomalies, KindsComeInTheirFixedOrderAndNothingWithoutCandidates) {
  auto lines = spread_history();
  lines.push_back(with_relation(pl(100, "4000", "9000"), "R1", "A-1"));
  lines.push_back(with_relation(pl(12, "4999", "110"), "R1", "a-1"));
  EXPECT_TRUE(detect(lines, {}).empty());
  auto found = detect(lines, {100});
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(domain::anomaly_kind_name(found[0]), "amount_outlier");
  EXPECT_EQ(domain::anomaly_kind_name(found[1]), "duplicate_invoice");
  EXPECT_EQ(domain::anomaly_transaction_id(found[1]), 100);
}

TEST(AmountAnomalies, ArithmeticBeyondTheDecimalRangeFailsTheCall) {
  const auto max = core::Decimal::max_value().to_string();
  std::vector<AnomalyLine> lines = {with_relation(pl(1, "4000", max), "R1"), with_relation(pl(1, "4010", max), "R1")};
  auto found = domain::detect_amount_anomalies(lines, {1});
  EXPECT_FALSE(found.has_value());
}

}  // namespace
