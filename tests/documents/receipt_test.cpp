// The receipt parser, the VAT table reading and the supplier matching on the worked examples
// and the edge cases that decide real receipts.
#include <gtest/gtest.h>

#include "documents/matching.hpp"
#include "documents/receipt.hpp"

namespace documents_test {
namespace {

using core::Decimal;
using documents::OcrLine;
using documents::VatLine;

// Feeds short receipt texts, positioned cells and names to the parsing and matching functions
// directly, without a server or database. Most tests walk a table of input and expected output and
// print the input on failure. Small steps such as digits, amounts and percentages are checked
// first, then parse_receipt, which combines them, then the VAT table reader whose lines the parser
// prefers, and last the name scores beneath the relation matches. The tests share no state and can
// run in any order. Expected amounts are built from literals that must parse, since the result is
// dereferenced unchecked.
Decimal dec(const char* text) { return *Decimal::parse_plain(text); }

// Comparing as text also checks the number of decimals, and "-" stands for no value, which no
// amount prints as.
std::string text_of(const std::optional<Decimal>& value) { return value ? value->to_string() : "-"; }

TEST(ReceiptParser, Dates) {
  // Dates are read day first, and two-digit years land in the 2000s. An impossible date such as 30
  // February does not end the search; the next candidate is tried. "123-04-2024" gives nothing
  // because a date may not begin in the middle of a number, so "23-04-2024" is not cut out of it.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Datum 31.12.23", "2023-12-31"},
      {"1/2/2024", "2024-02-01"},
      {"2024-02-15 10:00", "2024-02-15"},
      {"2024-02-30 en later 03-04-2024", "2024-04-03"},
      {"29-02-2023 dan 05/06/2024", "2024-06-05"},
      {"29-02-24", "2024-02-29"},
      {"01-01-1969", "-"},
      {"123-04-2024", "-"},
      {"bon 12-13-2024", "-"},
      {"geen datum", "-"},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(documents::parse_receipt(text).date.value_or("-"), expected) << text;
  }
  // The arguments after the text are the start, the fewest and the most digits. Reading stops
  // after four, so the 5 stays unread and end points at it. A single digit is below the minimum of
  // two and gives nothing.
  const auto maximum = documents::read_digits("20245", 0, 2, 4);
  ASSERT_TRUE(maximum);
  EXPECT_EQ(maximum->value, 2024u);
  EXPECT_EQ(maximum->end, 4u);
  EXPECT_FALSE(documents::read_digits("1x", 0, 2, 4));
}

TEST(ReceiptParser, LineAmountsAndPercentages) {
  // The last separator is the decimal one and needs exactly two digits after it, which is why
  // "1.234" and "12,5" give nothing. A percentage is passed over in favour of the amount behind
  // it. An amount glued to a colon or to another number is not taken, and a number too large to
  // hold gives nothing.
  const std::vector<std::pair<std::string, std::string>> amounts = {
      {"12,50", "12.50"},     {"12.50", "12.50"},   {"1.234,56", "1234.56"}, {"1,234.56", "1234.56"},
      {"EUR 12,50", "12.50"}, {"€ -3,00", "-3.00"}, {"1.234", "-"},          {"12,5", "-"},
      {"12", "-"},            {"12:50", "-"},       {"21,00% 3,47", "3.47"}, {"Totaal: 12,50", "12.50"},
      {"Totaal:12,50", "-"},  {"1-2,50", "-"},      {"99999999999999999999999999999,00", "-"},
  };
  for (const auto& [line, expected] : amounts) {
    EXPECT_EQ(text_of(documents::parse_line_amount(line)), expected) << line;
  }
  // The fraction is dropped, so "5,5%" reads as 5. A value out of range is skipped and the search
  // goes on, as "300% 21%" shows. Here -1 stands for nothing found.
  const std::vector<std::pair<std::string, int>> percentages = {
      {"21%", 21}, {"21 %", 21}, {"21,0%", 21}, {"21.00 %", 21}, {"5,5%", 5}, {"300%", -1}, {"BTW 9% en 21%", 9},
      {"300% 21%", 21}, {"geen", -1},
  };
  for (const auto& [line, expected] : percentages) {
    const auto found = documents::find_vat_percentage(line);
    EXPECT_EQ(found ? static_cast<int>(*found) : -1, expected) << line;
  }
  // A hit inside a longer word counts, so "taxi" passes for a VAT word.
  EXPECT_TRUE(documents::mentions_vat("taxi"));
  EXPECT_TRUE(documents::mentions_vat("b.t.w. hoog"));
  EXPECT_FALSE(documents::mentions_vat("BTW"));  // the caller lowers the line
}

TEST(ReceiptParser, TotalsVatAndSubtotal) {
  // The amounts agree: 10.33 + 2.17 = 12.50. "Subtotaal" contains "totaal" but must not be taken
  // for the total.
  auto full = documents::parse_receipt("Bakker Jansen B.V.\nSubtotaal 10,33\nBTW 21% 2,17\nTotaal 12,50\n");
  EXPECT_EQ(text_of(full.total), "12.50");
  EXPECT_EQ(text_of(full.vat_amount), "2.17");
  EXPECT_EQ(full.vat_rate, 21);
  EXPECT_EQ(full.vat_lines, (std::vector<VatLine>{{21, dec("2.17")}}));
  EXPECT_EQ(text_of(full.subtotal), "10.33");
  EXPECT_EQ(full.supplier, "Bakker Jansen B.V.");
  EXPECT_EQ(full.validation.vat_consistent, true);
  EXPECT_TRUE(full.validation.warnings.empty());

  struct Case {
    std::string text;
    std::string total;
  };
  // With a leading space, TOTAL no longer counts as a total word and the tally picks 20.00, since
  // 9.99 is below half of it. In the bread example the largest amount is 5.00, so amounts from
  // 2.50 up count, and 3.70 wins by appearing twice. In the next one, three times 1.00 loses
  // because it is under half of 10.00.
  const std::vector<Case> totals = {
      {"TOTAL 9,99\nitem 20,00", "9.99"},
      {" TOTAL 9,99\nitem 20,00", "20.00"},
      {"Grand total 9,99\nx 1,00\ny 9,99", "9.99"},
      {"Totaal BTW 2,00\nTotaal 3,00", "3.00"},
      {"Te betalen 7,00\nBedrag 8,00", "8.00"},
      // No total word: the tally of amounts of at least half the largest decides.
      {"Brood 2,50\nKaas 1,20\n3,70\nSom 3,70\nBetaald 5,00\nTerug 1,30", "3.70"},
      {"a 1,00\nb 1,00\nc 1,00\nd 10,00", "10.00"},
      {"geen bedragen", "-"},
  };
  for (const auto& c : totals) EXPECT_EQ(text_of(documents::parse_receipt(c.text).total), c.total) << c.text;

  // Amounts equal to the VAT amount never enter the tally.
  auto vat_excluded = documents::parse_receipt("BTW 21% 4,00\nx 4,00\nx 4,00\ny 5,00");
  // Three of the four amounts are 4.00, so without the exclusion 4.00 would win the tally and the
  // subtotal would become zero.
  EXPECT_EQ(text_of(vat_excluded.total), "5.00");
  EXPECT_FALSE(vat_excluded.subtotal.has_value() && vat_excluded.subtotal->is_zero());

  auto two_lines = documents::parse_receipt("BTW 9% 0,83\nBTW 21% 2,10\nTotaal 12,00");
  // The single amount and rate come from the same line, here the 21% one. No verdict is given with
  // two rates, because one rate cannot be checked against a total that covers both.
  EXPECT_EQ(text_of(two_lines.vat_amount), "2.10");
  EXPECT_EQ(two_lines.vat_rate, 21);
  EXPECT_EQ(two_lines.vat_lines.size(), 2u);
  EXPECT_FALSE(two_lines.validation.vat_consistent.has_value());

  auto split = documents::parse_receipt("BTW 21%\nBTW 3,47\nTotaal 20,00");
  // A VAT line needs its rate and amount on one text line. Found apart, they still fill the single
  // rate and amount.
  EXPECT_TRUE(split.vat_lines.empty());
  EXPECT_EQ(split.vat_rate, 21);
  EXPECT_EQ(text_of(split.vat_amount), "3.47");

  auto discount = documents::parse_receipt("Korting 50% BTW 2,00\nTotaal 10,00");
  // The 50% is a discount and must not become a VAT rate, though the amount on that line is still
  // used.
  EXPECT_TRUE(discount.vat_lines.empty());
  EXPECT_EQ(text_of(discount.vat_amount), "2.00");
  EXPECT_FALSE(discount.vat_rate.has_value());

  auto empty = documents::parse_receipt("");
  EXPECT_FALSE(empty.date || empty.total || empty.vat_amount || empty.vat_rate || empty.supplier || empty.subtotal);
  // Nothing to check leaves the verdict empty, which is different from false.
  EXPECT_FALSE(empty.validation.vat_consistent.has_value());
}

TEST(ReceiptParser, SupplierLine) {
  // Lines that are too short, hold only a label, or carry a date are passed over. "A1B2C34" has
  // four digits to three letters and is rejected, while "abc123" with three of each is accepted. A
  // label followed by more text, such as "Kassa 3", does count.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"AH\nDatum:\nKassa\nKassa 3\n", "Kassa 3"},
      {"12-03-2024 14:05\n  Café Ünïcode  \n", "Café Ünïcode"},
      {"A1B2C34\nabc123\n", "abc123"},
      {"Factuur\nbtw\nTIJD\nWinkel\n", "Winkel"},
      {"Totaal:\nTotaal: 12,50 euro\n", "Totaal: 12,50 euro"},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(documents::parse_receipt(text).supplier.value_or("-"), expected) << text;
  }
}

TEST(ReceiptParser, VatCheck) {
  auto warned = documents::parse_receipt("BTW 21% 3,00\nTotaal 12,50");
  // The expected VAT is taken from the total: 12.50 × 21 / 121 = 2.17. Working from 12.50 - 3.00 =
  // 9.50 would give 2.00 and a different warning.
  EXPECT_EQ(warned.validation.vat_consistent, false);
  ASSERT_EQ(warned.validation.warnings.size(), 1u);
  EXPECT_EQ(warned.validation.warnings[0], "BTW 21% × subtotaal zou 2.17 geven, bon vermeldt 3.00 (verschil 0.83)");

  // At 0% the only consistent amount is zero, and a mismatch has a warning of its own.
  auto zero_ok = documents::parse_receipt("BTW 0% 0,00\nTotaal 12,50");
  EXPECT_EQ(zero_ok.validation.vat_consistent, true);
  auto zero_bad = documents::parse_receipt("BTW 0% 1,50\nTotaal 12,50");
  EXPECT_EQ(zero_bad.validation.vat_consistent, false);
  EXPECT_EQ(zero_bad.validation.warnings.at(0),
            "BTW-tarief 0% maar bon vermeldt BTW-bedrag 1.50; mogelijk verkeerd tarief gelezen");

  // The tolerance: 2 cents, or 1% of the expected VAT when that is more.
  documents::ReceiptSuggestion s;
  // 121.00 contains 21.00 VAT, and 1% of that is 0.21. So 21.21 is just inside, the limit itself
  // included, and 21.22 is outside.
  s.total = dec("121.00");
  s.vat_rate = 21;
  s.vat_amount = dec("21.21");
  EXPECT_EQ(documents::validate_receipt_vat(s).vat_consistent, true);
  s.vat_amount = dec("21.22");
  EXPECT_EQ(documents::validate_receipt_vat(s).vat_consistent, false);
  // 1.21 contains 0.21 VAT, and 1% of that is far below a cent, so the 2 cents apply: 0.23 passes
  // and 0.24 does not.
  s.total = dec("1.21");
  s.vat_amount = dec("0.23");
  EXPECT_EQ(documents::validate_receipt_vat(s).vat_consistent, true);
  s.vat_amount = dec("0.24");
  EXPECT_EQ(documents::validate_receipt_vat(s).vat_consistent, false);
}

OcrLine cell(std::string text, int x, int y, int height = 20) { return OcrLine{std::move(text), x, y, 50, height}; }

TEST(VatTable, RowsHeaderAndMiddleAmount) {
  // The cells are shuffled and a few units off in height, so the reader has to group them into
  // rows by y and order them by x. The 21% row then holds 10,33, 2,17 and 12,50, and the middle of
  // three amounts is the VAT. The last row has no percentage and adds nothing.
  const std::vector<OcrLine> table = {
      cell("BTW%", 10, 100), cell("Netto", 100, 102), cell("BTW", 200, 99), cell("Bruto", 300, 101),
      cell("10,33", 100, 131), cell("21%", 10, 130), cell("12,50", 300, 129), cell("2,17", 200, 130),
      cell("Totaal 12,50", 10, 170),
  };
  EXPECT_EQ(documents::read_vat_table(table), (std::vector<VatLine>{{21, dec("2.17")}}));

  auto with_fraction = table;
  // Index 5 is the "21%" cell. If "21,00" counted as an amount, the row would hold four and its
  // middle would shift.
  with_fraction[5].text = "21,00%";
  EXPECT_EQ(documents::read_vat_table(with_fraction), (std::vector<VatLine>{{21, dec("2.17")}}));

  // "8TW" is a misread "BTW" and must still make a header. Of two amounts the left one is the VAT.
  const std::vector<OcrLine> two_amounts = {cell("8TW netto", 0, 0), cell("21%", 0, 40), cell("2,17", 50, 40),
                                            cell("12,50", 90, 40)};
  EXPECT_EQ(documents::read_vat_table(two_amounts), (std::vector<VatLine>{{21, dec("2.17")}}));

  // Heights 18, 20, 22: tolerance 12, so 100 and 111 share a row and 100 and 113 do not.
  const std::vector<OcrLine> grouping = {cell("btw brut0", 0, 100, 18), cell("9%", 0, 111, 20), cell("0,83", 50, 300, 22),
                                         cell("9,99", 90, 300, 22)};
  // The amounts at 300 are then a row without a percentage, which gives no VAT line.
  EXPECT_TRUE(documents::read_vat_table(grouping).empty());  // the 9% joined the header row
  const std::vector<OcrLine> apart = {cell("btw brut0", 0, 100, 18), cell("9%", 0, 113, 20), cell("0,83", 50, 113, 22),
                                      cell("9,99", 90, 113, 20)};
  // Thirteen units lower the 9% starts a row of its own, together with the amounts beside it.
  EXPECT_EQ(documents::read_vat_table(apart), (std::vector<VatLine>{{9, dec("0.83")}}));

  // At most 250 below the header; no header without a net or gross word.
  const std::vector<OcrLine> at_250 = {cell("BTW netto", 0, 0), cell("21%", 0, 250), cell("1,00", 50, 250),
                                       cell("2,00", 90, 250)};
  EXPECT_EQ(documents::read_vat_table(at_250), (std::vector<VatLine>{{21, dec("1.00")}}));
  const std::vector<OcrLine> at_251 = {cell("BTW netto", 0, 0), cell("21%", 0, 251), cell("1,00", 50, 251),
                                       cell("2,00", 90, 251)};
  EXPECT_TRUE(documents::read_vat_table(at_251).empty());
  EXPECT_TRUE(documents::read_vat_table({cell("BTW", 0, 0), cell("21%", 0, 50), cell("1,00", 50, 50),
                                          cell("2,00", 90, 50)}).empty());
  // Without cells there are no heights to derive a row tolerance from, and the result is simply
  // empty.
  EXPECT_TRUE(documents::read_vat_table({}).empty());

  // The parser takes table lines first and skips its text search then.
  const auto parsed = documents::parse_receipt("BTW 9% 5,00\nTotaal 12,50", &table);
  // The 9% and 5,00 in the text would otherwise have given a line of their own.
  EXPECT_EQ(parsed.vat_lines, (std::vector<VatLine>{{21, dec("2.17")}}));
  EXPECT_EQ(text_of(parsed.vat_amount), "2.17");
}

TEST(SupplierMatching, JaroWinklerAndMatches) {
  // For martha and marhta the base score of 0.944444 gains 0.1 of the remaining gap for each of
  // the three shared first letters, which makes 0.961111. The école pair shows that characters are
  // compared and not bytes: four of five match, and the differing first letter earns no bonus.
  const std::vector<std::tuple<std::string, std::string, double>> similarities = {
      {"martha", "marhta", 0.961111}, {"dixon", "dicksonx", 0.813333}, {"bakker", "bakkerij", 0.95},
      {"jumbo", "jumbosupermarkten", 0.858824}, {"", "", 1.0}, {"a", "", 0.0}, {"école", "ecole", 0.866667},
  };
  for (const auto& [a, b, expected] : similarities) {
    EXPECT_NEAR(documents::name_similarity(a, b), expected, 1e-6) << a << " / " << b;
  }

  const std::vector<documents::RelationName> relations = {
      {"R1", "Albert Heijn B.V."}, {"R2", "Jumbo Supermarkten B.V."}, {"R3", "BV"}, {"R4", "Albert Heijn B.V."},
  };
  const auto ah = documents::supplier_name_match("ALBERT HEIJN 1234", relations);
  ASSERT_TRUE(ah);
  EXPECT_EQ(ah->relation_id, "R1");  // the earlier of two equal names
  // The compared keys are "albertheijn1234" and "albertheijnbv", so the legal form stays in the
  // key. This beats the 0.88 that the single word "albert" would give.
  EXPECT_NEAR(ah->score, 0.915897, 1e-6);
  EXPECT_NEAR(documents::name_similarity("albertheijn1234", "albert"), 0.88, 1e-6);
  // The first "e" found is the one in "albert", which puts the letters out of order and pulls the
  // score under the 0.75 threshold.
  EXPECT_NEAR(documents::name_similarity("albertheijn1234", "heijn"), 0.711111, 1e-6);
  // Punctuation alone leaves an empty key, and that matches no relation.
  EXPECT_FALSE(documents::supplier_name_match("--- ...", relations));
  EXPECT_FALSE(documents::supplier_name_match("Totaal anders", relations));
  // A two-letter name is accepted when it is the whole supplier. In running text it is too short
  // to be looked for, as the "2024 BV 12,50" check below shows.
  EXPECT_EQ(documents::supplier_name_match("BV", relations)->relation_id, "R3");

  const auto jumbo = documents::relation_in_text_match("Welkom bij\nJUMBO\n2024 BV\n", relations);
  ASSERT_TRUE(jumbo);
  EXPECT_EQ(jumbo->relation_id, "R2");
  EXPECT_DOUBLE_EQ(jumbo->score, 1.0);
  std::string late;
  // Twenty filler lines push JUMBO beyond the top part of the receipt that is searched.
  for (int i = 0; i < 20; ++i) late += "regel\n";
  EXPECT_FALSE(documents::relation_in_text_match(late + "JUMBO\n", relations));
  EXPECT_FALSE(documents::relation_in_text_match("2024 BV 12,50", relations));
  // Each name takes part with its key run together first, then the keys of its words: "DEVOS" is
  // "De Vos" run together, "Vos" its one word of a key ("De" is too short), "Q8NL" the name "Q8 NL"
  // whose words are both too short, and "ALBERTHEIJN" is Albert Heijn, not the Albert Jansen
  // before it whose word "albert" comes close.
  const std::vector<documents::RelationName> named = {
      {"R5", "De Vos"}, {"R6", "Albert Jansen"}, {"R7", "Albert Heijn"}, {"R8", "Q8 NL"}};
  const std::vector<std::tuple<std::string, std::string>> found = {
      {"Welkom bij\nDEVOS\n", "R5"}, {"Welkom bij\nVos\n", "R5"},
      {"Welkom bij\nALBERTHEIJN\n", "R7"}, {"Q8NL tankstation\nTotaal 3,00", "R8"}};
  for (const auto& [text, id] : found) {
    const auto match = documents::relation_in_text_match(text, named);
    ASSERT_TRUE(match) << text;
    EXPECT_EQ(match->relation_id, id) << text;
    EXPECT_DOUBLE_EQ(match->score, 1.0) << text;
  }

  // The threshold: 0.813333 gives a match, a score below 0.75 none.
  EXPECT_TRUE(documents::supplier_name_match("dixon", {{"X", "dicksonx"}}));
  // The score is 0.7, which makes the refusal on the next line a matter of the threshold.
  EXPECT_LT(documents::name_similarity("vos", "visser"), 0.75);
  EXPECT_FALSE(documents::supplier_name_match("vos", {{"X", "visser"}}));
  // Name keys ignore case for accented letters too. The stored rule patterns below lower only
  // plain letters, so the capital É stays.
  EXPECT_EQ(documents::name_key("ÉCOLE"), documents::name_key("école"));
  EXPECT_EQ(documents::normalize_supplier_pattern("Bakker Jansen B.V."), "bakker jansen b v");
  // Runs of punctuation and spaces shrink to one space, and those at the ends disappear.
  EXPECT_EQ(documents::normalize_supplier_pattern("  ÉCOLE--Café 12 "), "École café 12");
  EXPECT_EQ(documents::supplier_match_json({"R1", "Albert", 0.5}).dump(),
            R"({"relation_id":"R1","relation_name":"Albert","score":0.5})");
}

}  // namespace
}  // namespace documents_test
