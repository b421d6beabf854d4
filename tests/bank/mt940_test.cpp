// The MT940 reader on real statements of Dutch banks and on the line forms that matter.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "bank/readers.hpp"
#include "bank/testdata.hpp"

namespace bank_test {
namespace {

using bank::CreditDebit;

struct Expected {
  std::string amount;  // signed, as the other reader writes it
  std::string date;    // YYYY-MM-DD
  std::string status;  // C, D, RC, RD
};

// Base64 of the four date bytes the other reader writes: year high, year low, month, day.
std::string date_of_binary(const std::string& base64) {
  static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::vector<int> bytes;
  int buffer = 0;
  int bits = 0;
  for (char c : base64) {
    const auto at = alphabet.find(c);
    if (at == std::string::npos) break;
    buffer = (buffer << 6) | static_cast<int>(at);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      bytes.push_back((buffer >> bits) & 0xFF);
    }
  }
  if (bytes.size() < 4) return "";
  char text[16];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d", bytes[0] * 256 + bytes[1], bytes[2], bytes[3]);
  return text;
}

std::string trimmed(const std::string& line) {
  const auto start = line.find_first_not_of(" ");
  return start == std::string::npos ? "" : line.substr(start);
}

// The transactions of a .yml oracle: amount, value date and status of each, in file order.
std::vector<Expected> read_oracle(const std::string& yml) {
  std::vector<Expected> result;
  std::istringstream in(yml);
  std::string line;
  bool in_transactions = false;
  Expected current;
  enum class Want { Nothing, Amount, Date } want = Want::Nothing;
  bool have_amount = false;
  bool have_date = false;
  while (std::getline(in, line)) {
    if (line == "transactions:") {
      in_transactions = true;
      continue;
    }
    if (!in_transactions) continue;
    const std::string text = trimmed(line);
    if (line.starts_with("- !!python/object:mt940.models.Transaction")) {
      current = Expected{};
      have_amount = have_date = false;
      continue;
    }
    if (want == Want::Amount && text.starts_with("- '")) {
      current.amount = text.substr(3, text.size() - 4);
      have_amount = true;
      want = Want::Nothing;
    } else if (want == Want::Date && !text.starts_with("- !!binary")) {
      current.date = date_of_binary(text);
      have_date = true;
      want = Want::Nothing;
    } else if (line == "      amount: !!python/object/apply:decimal.Decimal" && !have_amount) {
      want = Want::Amount;
    } else if (line == "    date: !!python/object/apply:mt940.models.Date" && !have_date) {
      want = Want::Date;
    } else if (line.starts_with("    status: ")) {
      current.status = line.substr(12);
      result.push_back(current);
    }
  }
  return result;
}

TEST(Mt940RealFiles, EveryEntryOfTheDutchBanksFilesReadsWithItsDateAmountAndSide) {
  for (const std::string name : {"abnamro", "ing", "knab", "rabobank-iban", "rabobank", "sns", "triodos"}) {
    SCOPED_TRACE(name);
    const auto expected = read_oracle(read_testdata("mt940/wolph-mt940/jejik/" + name + ".yml"));
    ASSERT_FALSE(expected.empty());
    auto file = bank::parse_mt940(read_testdata("mt940/wolph-mt940/jejik/" + name + ".sta"));
    ASSERT_TRUE(file.has_value()) << file.error().display();
    std::vector<bank::BankEntry> entries;
    for (const auto& statement : file->statements) {
      entries.insert(entries.end(), statement.entries.begin(), statement.entries.end());
    }
    ASSERT_EQ(entries.size(), expected.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
      SCOPED_TRACE(i);
      const auto oracle = core::Decimal::parse_plain(expected[i].amount);
      ASSERT_TRUE(oracle.has_value());
      EXPECT_EQ(entries[i].amount, oracle->abs());
      EXPECT_EQ(entries[i].date.to_string(), expected[i].date);
      const bool debit = expected[i].status == "D" || expected[i].status == "RC";
      EXPECT_EQ(entries[i].credit_debit, debit ? CreditDebit::Debit : CreditDebit::Credit);
    }
  }
}

TEST(Mt940RealFiles, RefusedFilesNameTheField) {
  auto february = bank::parse_mt940(read_testdata("mt940/wolph-mt940/self-provided/february_30.sta"));
  ASSERT_FALSE(february.has_value());
  EXPECT_EQ(february.error().text(), "Invalid date in :61:: 160230");

  // "CR" and "DR" followed by the funds code letter "R": the letter is read, not taken for an
  // empty amount.
  auto snippet = bank::parse_mt940(read_testdata("mt940/wolph-mt940/betterplace/sepa_snippet.sta"));
  ASSERT_TRUE(snippet.has_value()) << snippet.error().display();
  const auto& entries = snippet->statements.at(0).entries;
  ASSERT_EQ(entries.size(), 11U);
  EXPECT_EQ(entries[0].amount.to_string(), "50990.05");
  EXPECT_EQ(entries[0].credit_debit, CreditDebit::Credit);
  EXPECT_EQ(entries[10].amount.to_string(), "3572569.03");
  EXPECT_EQ(entries[10].credit_debit, CreditDebit::Debit);
  EXPECT_EQ(entries[6].amount.to_string(), "15000");
}

TEST(Mt940RealFiles, TwoAccountsInOneFileMergeIntoOneStatementAsSplittingOnlyAtBlockFourDoes) {
  auto file = bank::parse_mt940(read_testdata("mt940/zilverline-mt940/two_accounts.txt"));
  ASSERT_TRUE(file.has_value()) << file.error().display();
  EXPECT_EQ(file->statements.size(), 1U);
}

TEST(Mt940RealFiles, EveryBankSampleReads) {
  std::size_t files = 0;
  std::size_t entries = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(testdata("mt940/fruitl00p-php-mt940/Engine"))) {
    if (!entry.is_regular_file() || entry.path().filename().string().find("sample") == std::string::npos) continue;
    SCOPED_TRACE(entry.path().string());
    ++files;
    auto file = bank::parse_mt940(read_file(entry.path()));
    ASSERT_TRUE(file.has_value()) << file.error().display();
    for (const auto& statement : file->statements) entries += statement.entries.size();
  }
  EXPECT_GT(files, 5U);
  EXPECT_GT(entries, 50U);
}

// Entry by entry, what the statements of each bank give: the counterparty from "/NAME/" (or the
// name in ING's and Triodos' "/CNTP/"), the account from "/IBAN/", "/ACCW/", "/BBAN/", "/CNTP/"
// or Rabobank's line after ":61:", the description from "/REMI/". `key` is the text the
// duplicate key is computed from where it is not the description: the description as the
// reader gave it when it read the field line by line, so that a statement staged then is known.
TEST(Mt940Subfields, TheRealStatementsOfEveryBankEntryByEntry) {
  struct Row {
    std::string file;
    std::size_t index;
    std::optional<std::string> name;
    std::optional<std::string> iban;
    std::string description;
    std::optional<std::string> key;
  };
  const std::vector<Row> rows = {
      // fruitl00p-php-mt940/Engine/Abn/issue48: 2 entries
      {"fruitl00p-php-mt940/Engine/Abn/issue48", 0, "HR K XXXXXXX EN/OF MW H XXXXXXX", "NL75INGB0001234567", "RES.NR 00042", "/TRTP/SEPA OVERBOEKING/IBAN/NL75INGB0001234567/BIC/INGBNL2A/NAME/"},
      {"fruitl00p-php-mt940/Engine/Abn/issue48", 1, "XXXXXXXX B.V.", "NL37DEUT0123456789", "/INV/1511682351 1.12.2016", "/TRTP/SEPA INCASSO ALGEMEEN DOORLOPEND/CSID/NL36ZZZ123456780000"},
      // zilverline-mt940/abn/abn_structured_sepa_ideal.txt: 1 entries
      {"zilverline-mt940/abn/abn_structured_sepa_ideal.txt", 0, "ABC POPPIEKLAMNAET", "NL30ABNA0122365478", "K00023345Mq235234 0045623157461347 FACTUUR 10530 000848KLAOCFTUIOMFND", "/TRTP/IDEAL/IBAN/NL30ABNA0122365478/BIC/ABNANL2A/NAME/ABC POPPIE"},
      // zilverline-mt940/abn/abnamro_structured.txt: 10 entries. A field without subfields keeps the
      // line reading: its description is its first line, its second line is taken for the name.
      {"zilverline-mt940/abn/abnamro_structured.txt", 0, std::nullopt, std::nullopt, "BEA   NR:MA1402   11.01.14/12.00 XXX XX XXXXXX AMSTERDAM ,PAS123", std::nullopt},
      {"zilverline-mt940/abn/abnamro_structured.txt", 1, std::nullopt, std::nullopt, "BEA   NR:NND130   13.01.14/11.00 XXXXX 99 XXXXXX BV AMSTE,PAS123", std::nullopt},
      {"zilverline-mt940/abn/abnamro_structured.txt", 2, "FOOBAR", "NL25ABNA0987654321", "SAVINGS", "/TRTP/SEPA OVERBOEKING/IBAN/NL25ABNA0987654321/BIC/ABNANL2A/NAME/"},
      {"zilverline-mt940/abn/abnamro_structured.txt", 3, "BIC: ABNANL2A                    NAAM: NS GROEP INZAKE NSR IDEA", std::nullopt, "SEPA IDEAL                       IBAN: NL70ABNA0888888888", std::nullopt},
      {"zilverline-mt940/abn/abnamro_structured.txt", 4, std::nullopt, std::nullopt, "54.49.42.108 ABC BOOM KK", std::nullopt},
      {"zilverline-mt940/abn/abnamro_structured.txt", 5, "BIC: INGBNL2A                    NAAM: BELASTINGDIENST", std::nullopt, "SEPA ACCEPTGIROBETALING          IBAN: NL86INGB0002445588", std::nullopt},
      {"zilverline-mt940/abn/abnamro_structured.txt", 6, "BIC: INGBNL2A                    NAAM: BELASTINGDIENST", std::nullopt, "SEPA ACCEPTGIROBETALING          IBAN: NL86INGB0002445588", std::nullopt},
      {"zilverline-mt940/abn/abnamro_structured.txt", 7, "BIC: INGBNL2A                    NAAM: BELASTINGDIENST", std::nullopt, "SEPA ACCEPTGIROBETALING          IBAN: NL86INGB0002445588", std::nullopt},
      {"zilverline-mt940/abn/abnamro_structured.txt", 8, "BIC: INGBNL2A                    NAAM: BELASTINGDIENST", std::nullopt, "SEPA ACCEPTGIROBETALING          IBAN: NL86INGB0002445588", std::nullopt},
      {"zilverline-mt940/abn/abnamro_structured.txt", 9, "BIC: INGBNL2A                    NAAM: BELASTINGDIENST", std::nullopt, "SEPA ACCEPTGIROBETALING          IBAN: NL86INGB0002445588", std::nullopt},
      // fruitl00p-php-mt940/Engine/Asn/sample: 3 entries
      {"fruitl00p-php-mt940/Engine/Asn/sample", 0, "j blom", std::nullopt, "NL29INGB0006475121 j blom", std::nullopt},
      {"fruitl00p-php-mt940/Engine/Asn/sample", 1, "MULTI TANK CARD BV", "NL44ABNA0548041814", "Relatienummer 1755481/Factuurnr.7903792-07-01-2020/B.t.w. bedrag 10.73/Inzake geleverde diensten", "NL44ABNA0548041814 multi tank card bv"},
      {"fruitl00p-php-mt940/Engine/Asn/sample", 2, "paypal (europe) s.a.r.l. et", std::nullopt, "DE88500700100175526303 paypal (europe) s.a.r.l. et", std::nullopt},
      // fruitl00p-php-mt940/Engine/Bunq/sample: 111 entries, the first 12 (each form of the file)
      {"fruitl00p-php-mt940/Engine/Bunq/sample", 0, "P.C. Wacki", "NL65BUNQ2206724936", "/IBAN/NL65BUNQ2206724936/NAME/P.C. Wacki/REMI/", std::nullopt},
      {"fruitl00p-php-mt940/Engine/Bunq/sample", 1, "P.C. Wacki", "NL69BUNQ2032180154", "/IBAN/NL69BUNQ2032180154/NAME/P.C. Wacki/REMI/", std::nullopt},
      {"fruitl00p-php-mt940/Engine/Bunq/sample", 2, "www.thomann.de", std::nullopt, "www.thomann.de Burgebrach, DE", "/NAME/www.thomann.de/REMI/www.thomann.de Burgebrach, DE"},
      {"fruitl00p-php-mt940/Engine/Bunq/sample", 3, "SRMF WILLEMS", "NL97ABNA0479445079", "Proficiat", "/IBAN/NL97ABNA0479445079/NAME/SRMF WILLEMS/REMI/Proficiat"},
      {"fruitl00p-php-mt940/Engine/Bunq/sample", 4, "Leon", "NL14BUNQ2034340752", "P.C. Wacki", "/IBAN/NL14BUNQ2034340752/NAME/Leon/REMI/P.C. Wacki"},
      {"fruitl00p-php-mt940/Engine/Bunq/sample", 5, "P.C. Wacki", "NL26BUNQ2033414477", "/IBAN/NL26BUNQ2033414477/NAME/P.C. Wacki/REMI/", std::nullopt},
      {"fruitl00p-php-mt940/Engine/Bunq/sample", 6, "P.C. Wacki", "NL26BUNQ2206725541", "/IBAN/NL26BUNQ2206725541/NAME/P.C. Wacki/REMI/", std::nullopt},
      {"fruitl00p-php-mt940/Engine/Bunq/sample", 7, "P.C. Wacki", "NL26BUNQ2206725541", "/IBAN/NL26BUNQ2206725541/NAME/P.C. Wacki/REMI/", std::nullopt},
      {"fruitl00p-php-mt940/Engine/Bunq/sample", 8, "Stichting Test Payments collecting for mr-joy", "NL30ABNA0524590958", "M2438111M122IZHS 0030003724612388 Order ORD171882 mr-joy.nl mr-joy", "/IBAN/NL30ABNA0524590958/NAME/Stichting Test Payments collecting for mr-joy/REMI/M2438111M122IZHS 0030003724612388 Order ORD171882 mr-joy.nl mr-joy"},
      {"fruitl00p-php-mt940/Engine/Bunq/sample", 9, "P.C. Wacki", "NL26BUNQ2033414477", "/IBAN/NL26BUNQ2033414477/NAME/P.C. Wacki/REMI/", std::nullopt},
      {"fruitl00p-php-mt940/Engine/Bunq/sample", 10, "ALBERT HEIJN 1016", std::nullopt, "ALBERT HEIJN 1016 ARNHEM, NL", "/NAME/ALBERT HEIJN 1016/REMI/ALBERT HEIJN 1016 ARNHEM, NL"},
      {"fruitl00p-php-mt940/Engine/Bunq/sample", 11, "P.C. Wacki", "NL26BUNQ2033414477", "/IBAN/NL26BUNQ2033414477/NAME/P.C. Wacki/REMI/", std::nullopt},
      // oca-bank-statement-import/test-ing.940: 8 entries, wrapped inside codes ("REM\nI/") and values
      // (the last wraps "ING" and "BANK NV" at the line's 65th byte without a space).
      {"oca-bank-statement-import/test-ing.940", 0, "ING BANK NV INZAKE WEB", "NL32INGB0000012345", "EV10001REP1000000T1000", "/EREF/EV12341REP1231456T1234//CNTP/NL32INGB0000012345/INGBNL2"},
      {"oca-bank-statement-import/test-ing.940", 1, std::nullopt, std::nullopt, "TOTAAL 1 VZ", "/PREF/M000000003333333//REMI/USTD//TOTAAL 1 VZ/"},
      {"oca-bank-statement-import/test-ing.940", 2, "J.Janssen", "NL32INGB0000012345", "Factuurnr 123456 Klantnr 00123", "/RTRN/MS03//EREF/20120123456789//CNTP/NL32INGB0000012345/INGB"},
      {"oca-bank-statement-import/test-ing.940", 3, "ING Bank N.V. inzake WeB", "NL32INGB0000012345", "EV123REP123412T1234", "/EREF/EV123R"},
      {"oca-bank-statement-import/test-ing.940", 4, std::nullopt, std::nullopt, "TOTAAL 1 POSTEN", "USTD//"},
      {"oca-bank-statement-import/test-ing.940", 5, "J.Janssen", "NL32INGB0000012345", "CONTRIBUTIE FEB 2014", "/RTRN/MS03//EREF/20120501P0123478//MARF/MND"},
      {"oca-bank-statement-import/test-ing.940", 6, "J.Janssen", "NL32INGB0000012345", "9001123412341234", "/EREF/15814016000676480//CNTP/NL32INGB0000012345/INGBNL2A/J.J"},
      {"oca-bank-statement-import/test-ing.940", 7, "INGBANK NV", "NL32INGB0000012345", "1070123412341234", "/SUM/4/4/134,46/36,58/"},
      // zilverline-mt940/ing/ing_00_00.txt: 1 entries
      {"zilverline-mt940/ing/ing_00_00.txt", 0, "RAAMEN NV", "NL88INGB0999999999", "KASSA VERZAMELFACTUUR DINSDAG 2 ABC-654321 05/31/2017 00:00:00", "/SUM/1/1/100,00/100,00/"},
      // zilverline-mt940/ing/ing_purp.txt: 1 entries
      {"zilverline-mt940/ing/ing_purp.txt", 0, "T-Mobile Netherlands BV", "NL21BASN0272727272", "Factuurnummer 858585858585", "/SUM/2/0/10,00/0,00/"},
      // zilverline-mt940/ing/cntp_without_description.txt: 1 entries
      {"zilverline-mt940/ing/cntp_without_description.txt", 0, std::nullopt, "0001234500", "/CNTP/0001234500////", "/SUM/18/1/4445,32/9998,43/"},
      // fruitl00p-php-mt940/Engine/Knab/sample: 5 entries
      {"fruitl00p-php-mt940/Engine/Knab/sample", 0, std::nullopt, std::nullopt, "", std::nullopt},
      {"fruitl00p-php-mt940/Engine/Knab/sample", 1, "567890", std::nullopt, "61385002542767281000000000000000000 6676341986995664 TEST PURCHAS", std::nullopt},
      {"fruitl00p-php-mt940/Engine/Knab/sample", 2, "NAAM: ATM (DESCRIPTION)", std::nullopt, "03-12-2015 16:04 PAS: 1122", std::nullopt},
      {"fruitl00p-php-mt940/Engine/Knab/sample", 3, "NAAM: POS", std::nullopt, "03-12-2015 16:04 PAS: 1122", std::nullopt},
      {"fruitl00p-php-mt940/Engine/Knab/sample", 4, "ACHMEA SCHADEVERZEKERINGEN N.V.", "NL83ABNA0437015300", "EERSTE MAAND, MAART VERZEKERING 5002100023 310160", "/TRTP/SEPA ACCEPTGIRO/IBAN/NL83ABNA0437015300/BIC/ABNANL2AXXX /NAME/ACHMEA SCHADEVERZEKERINGEN N.V./EREF/5002100023310160 /REMI/EERSTE MAAND, MAART VERZEKERING 5002100023 310160"},
      // fruitl00p-php-mt940/Engine/Knab/sample2: 1 entries
      {"fruitl00p-php-mt940/Engine/Knab/sample2", 0, "STRIPE PAYMENTS UK LTD", "123", "SHOPIFY D3DJ2", "/TRTP/OVERBOEKING/IBAN/123/BIC/SXPYDEHHXX"},
      // fruitl00p-php-mt940/Engine/Knab/sample3: 1 entries
      {"fruitl00p-php-mt940/Engine/Knab/sample3", 0, "NAMENAME B.V.", "53851317", "OPNAME", "/TRTP/SEPA OVERBOEKING/BBAN/53851317/BIC/KNABNL2HXXX/NAME/NAMENAM"},
      // zilverline-mt940/knab/knab_sepa_acceptgiro.txt: 1 entries
      {"zilverline-mt940/knab/knab_sepa_acceptgiro.txt", 0, "BELASTINGDIENST", "NL86INGB0002445588", "AANGIFTE LOONHEFFINGEN APRIL 1234 5678 1234 5678                                 6767676767676766", "/TRTP/SEPA ACCEPTGIRO/IBAN/NL86INGB0002445588/BIC/INGBNL2AXXX"},
      // fruitl00p-php-mt940/Engine/Rabo/sample3: 12 entries, the account on the line after ":61:";
      // "Wehkamp BV" is followed by a line "04" in the file.
      {"fruitl00p-php-mt940/Engine/Rabo/sample3", 0, "Nespresso Nederland B.V.", "NL96RBOS0523149468", "674725433 1120000153447185 14144467636004962", "/EREF/02-04-2013 22:56 1120000153447185/BENM//NAME/Nespresso Nede"},
      {"fruitl00p-php-mt940/Engine/Rabo/sample3", 1, "Bedrijf B.V.", "0663616476", "NR.201303-111/11.3.2013NR.201303-112/11.3.2013", "/ORDP//NAME/Bedrijf B.V./REMI/NR.201303-111/11.3.2013"},
      {"fruitl00p-php-mt940/Engine/Rabo/sample3", 2, "Hr R Kuil en/of Mw A Kuil-Germain", "NL02INGB0002447973", "861835-574631143", "/ORDP//NAME/Hr R Kuil en/of Mw A Kuil-Germain/REMI/861835-5746311"},
      {"fruitl00p-php-mt940/Engine/Rabo/sample3", 3, "D VAN WAARD CJ", "0444656227", "/IBS.00008908/ 1001680-P796142 KINDEROPVANG", "/ORDP//NAME/D VAN WAARD CJ/REMI//IBS.00008908/ 1001680-P796142 KI"},
      {"fruitl00p-php-mt940/Engine/Rabo/sample3", 4, "DIVV afd parkeergebouwewn", "P004500018", "Factuur 307472", "/BENM//NAME/DIVV afd parkeergebouwewn/REMI/Factuur 307472/ISDT/20"},
      {"fruitl00p-php-mt940/Engine/Rabo/sample3", 5, "DLN CONSULTING", "0117888613", "factuurnummer 201303-128cursus certified PO", "/ORDP//NAME/DLN CONSULTING/REMI/factuurnummer 201303-128cursus ce"},
      {"fruitl00p-php-mt940/Engine/Rabo/sample3", 6, "INFRACOM INTERNET BV", "P004238192", "BETALINGSKENM. 231732INCASSO FACTUUR 231732INCASSO 02-04-2013INFRACOM INTERNET BV*ZWOLLE", "/BENM//NAME/INFRACOM INTERNET BV/REMI/BETALINGSKENM. 231732INCASS"},
      {"fruitl00p-php-mt940/Engine/Rabo/sample3", 7, std::nullopt, std::nullopt, "KostenPeriode 01-01-2013 t/m 31-03-2013", "/REMI/KostenPeriode 01-01-2013 t/m 31-03-2013/ISDT/2013-04-01"},
      {"fruitl00p-php-mt940/Engine/Rabo/sample3", 8, "Wehkamp BV04", "0691765731", "/ORDP//NAME/Wehkamp BV", std::nullopt},
      {"fruitl00p-php-mt940/Engine/Rabo/sample3", 9, "BEDRIJF NV", "NL82RBOS0602069890", "Ref: 201302-080", "/EREF/1134027115/ORDP//NAME/BEDRIJF NV/ADDR/STRAATWEG 68 123"},
      {"fruitl00p-php-mt940/Engine/Rabo/sample3", 10, "EVEREST BV", "0477502946", "12420/20001512 201303-088 XX201303-088XX ZILVERLINE TRAINING1098 TW AMSTERDAM", "/ORDP//NAME/EVEREST BV/REMI/12420/20001512 201303-088 XX201303-08"},
      {"fruitl00p-php-mt940/Engine/Rabo/sample3", 11, "Hr A B Huibers en/of Mw S L Huibers-Huveneers", "NL54INGB0006752576", "1000122-P5549161", "/ACCW/NL54INGB0006752576,INGBNL2A/ORDP//NAME/Hr A B Huibers en/of"},
      // fruitl00p-php-mt940/Engine/Rabo/sample4: 3 entries
      {"fruitl00p-php-mt940/Engine/Rabo/sample4", 0, "Rabobank RCKV", "NL44RABO0123456789", "20151208123123987 0030001100999991 Rabobank.nl - Order 347347", "/EREF/08-12-2015 10:22 0030001100999991/BENM//NAME/Rabobank RCKV/"},
      {"fruitl00p-php-mt940/Engine/Rabo/sample4", 1, std::nullopt, std::nullopt, "/PREF/PmtInfId-20151208-987", std::nullopt},
      {"fruitl00p-php-mt940/Engine/Rabo/sample4", 2, std::nullopt, std::nullopt, "/PREF/PmtInfId-20151208-987/SOMETHING ELSE", std::nullopt},
      // zilverline-mt940/rabobank/fix_rabo_twice_remi.txt: 1 entries
      {"zilverline-mt940/rabobank/fix_rabo_twice_remi.txt", 0, "STG. KLANTGELDEN SEPAY", "NL55RABO044444444", "AFREK. BETAALAUTOMAAT MaestroREFNR. H6MJV5DAT. 20170601 AANT. 11", "/EREF/201700101-2222222/ORDP//NAME/STG. KLANTGELDEN SEPAY/ADDR/Dr."},
      // zilverline-mt940/rabobank_mt940_structured_dutch_tax.txt: 1 entries
      {"zilverline-mt940/rabobank_mt940_structured_dutch_tax.txt", 0, "Belastingdienst", "NL86INGB0002445588", "1234567899874563", "/EREF/123456789/BENM//NAME/Belastingdienst/REMI//CDTRREFTP//CD/SC"},
      // zilverline-mt940/rabobank/dash_as_start_of_line.txt: 1 entries
      {"zilverline-mt940/rabobank/dash_as_start_of_line.txt", 0, "Delta Lloyd Zorgverzekeringen", "NL55RABO044444444", "kenmerk 4082412175836145 Rel.nr. 8888888900 Periode 01-01-2018/31-01-2018 Arrap xxxxx yyyyyyyyyyyyyy --", "/MARF/64646464646464646/EREF/3434343434343/ORDP//NAME/Delta Lloy"},
      // zilverline-mt940/sns/sns_customer_reference.txt: 1 entries
      {"zilverline-mt940/sns/sns_customer_reference.txt", 0, "belastingdienst", std::nullopt, "0002445588 belastingdienst", std::nullopt},
      // zilverline-mt940/triodos_iban_2.txt: 4 entries
      {"zilverline-mt940/triodos_iban_2.txt", 0, "G-AAAAA N.V.", "NL21RABO0999999999", "201801001", "/CNTP/NL21RABO0999999999/RABONL2U/G-AAAAA N.V./3000AA WESTBEE"},
      {"zilverline-mt940/triodos_iban_2.txt", 1, "G-AAAAA N.V.", "NL21RABO0999999999", "Factuurnummer 201801-001", "/CNTP/NL21RABO0999999999/RABONL2U/G-AAAAA N.V./3000AA WESTBEE"},
      {"zilverline-mt940/triodos_iban_2.txt", 2, std::nullopt, "DE83700111109999999999", "Ordernummer QWERTY   Transactienummer 000000000000002   27-02-18 19:59   TommyFoo Website verwerkt door Tommy Baat", "/CNTP/DE83700111109999999999///REMI/USTD//Ordernummer QWERTY   T"},
      {"zilverline-mt940/triodos_iban_2.txt", 3, std::nullopt, std::nullopt, "Ordernummer WERTY33   Transactienummer 000000000000003   27-02-18 23:52   Tommy INV02828401 verwerkt door Tommy Baat", "/CNTP////EREF/27"},
      // zilverline-mt940/triodos.txt: 2 entries
      {"zilverline-mt940/triodos.txt", 0, ">20ALGEMENE TUSSENREKENING KOS>21TEN VAN 01-10-2010 TOT EN M", std::nullopt, "000>100987654321", std::nullopt},
      {"zilverline-mt940/triodos.txt", 1, ">20 HUUR>21 KANTOOR - FEB 2010", std::nullopt, "000>100133967858", std::nullopt},
      // zilverline-mt940/van_lanschot/van_lanschot.txt: 4 entries
      {"zilverline-mt940/van_lanschot/van_lanschot.txt", 0, "ABDFGEKSLJFN ASLDJDKE B.V", "NL81RABO0444444444", "201400-001", "D000000C000001D0,00C2716,76"},
      {"zilverline-mt940/van_lanschot/van_lanschot.txt", 1, "belastingdienst", "NL86INGB0002445588", "2222.44.111.B.02.444.0", "/TRTP/SEPA Overboeking/IBAN/NL86INGB0002445588/BIC/INGBNL2A/NAME/"},
      {"zilverline-mt940/van_lanschot/van_lanschot.txt", 2, "belastingdienst", "NL86INGB0002445588", "7777 4444 2222 0000", "D000002C000000D2104,00C0,00"},
      {"zilverline-mt940/van_lanschot/van_lanschot.txt", 3, "BEN", "NL80RABO0676767676", "Kenmerk: 1234.4321.0000.5555 Omschrijving: 123123444 01-01-2014  3 MND 8888888888 Servicecontract", "D000001C000000D816,75C0,00"},
      // zilverline-mt940/van_lanschot/to_private_account_86.txt: 1 entries
      {"zilverline-mt940/van_lanschot/to_private_account_86.txt", 0, std::nullopt, std::nullopt, "0111111110 A.B.C NAME declaratie 2014", "D000001C000000D153,14C0,00"},
  };
  std::map<std::string, std::vector<bank::BankEntry>> files;
  std::map<std::string, std::size_t> checked;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.file + " #" + std::to_string(row.index));
    auto [at, added] = files.try_emplace(row.file);
    if (added) {
      auto file = bank::parse_mt940(read_testdata("mt940/" + row.file));
      ASSERT_TRUE(file.has_value()) << file.error().display();
      for (const auto& statement : file->statements) {
        at->second.insert(at->second.end(), statement.entries.begin(), statement.entries.end());
      }
    }
    ASSERT_EQ(row.index, checked[row.file]++) << "rows follow the file";
    ASSERT_LT(row.index, at->second.size());
    const bank::BankEntry& entry = at->second[row.index];
    EXPECT_EQ(entry.counterparty_name, row.name);
    EXPECT_EQ(entry.counterparty_iban, row.iban);
    EXPECT_EQ(entry.description, row.description);
    EXPECT_EQ(entry.dedup_description, row.key);
  }
  for (const auto& [file, entries] : files) {
    EXPECT_EQ(checked[file], file.ends_with("Bunq/sample") ? 12U : entries.size()) << file;
  }
  EXPECT_EQ(files["fruitl00p-php-mt940/Engine/Bunq/sample"].size(), 111U);
}

TEST(Mt940Lines, StatementLineForms) {
  struct Case {
    std::string line;
    std::string date;
    CreditDebit side;
    std::string amount;
    std::optional<std::string> reference;
  };
  const std::vector<Case> cases = {
      {":61:230115C100,00NTRFNONREF//REF1", "2023-01-15", CreditDebit::Credit, "100.00", "REF1"},
      {":61:2301150116D25,5NMSC", "2023-01-15", CreditDebit::Debit, "25.5", std::nullopt},
      {":61:230115RD10,00NTRF//X", "2023-01-15", CreditDebit::Credit, "10.00", "X"},
      {":61:230115RC10,00NTRF//X", "2023-01-15", CreditDebit::Debit, "10.00", "X"},
      {":61:991231C1,00NTRFNONREF", "2099-12-31", CreditDebit::Credit, "1.00", std::nullopt},
      // The funds code letter after the mark is no part of the amount.
      {":61:1601010101CR100,00NTRFNONREF", "2016-01-01", CreditDebit::Credit, "100.00", std::nullopt},
      {":61:110523D9,N192NONREF", "2011-05-23", CreditDebit::Debit, "9", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto file = bank::parse_mt940(":25:NL00BANK0123456789EUR\n" + c.line + "\n:86:omschrijving\n");
    ASSERT_TRUE(file.has_value()) << file.error().display();
    ASSERT_EQ(file->statements.size(), 1U);
    EXPECT_EQ(file->statements[0].account_iban, "NL00BANK0123456789");
    ASSERT_EQ(file->statements[0].entries.size(), 1U);
    const auto& e = file->statements[0].entries[0];
    EXPECT_EQ(e.date.to_string(), c.date);
    EXPECT_EQ(e.credit_debit, c.side);
    EXPECT_EQ(e.amount.to_string(), c.amount);
    EXPECT_EQ(e.reference, c.reference);
    EXPECT_EQ(e.description, "omschrijving");
  }
  const std::vector<std::pair<std::string, std::string>> refusals = {
      {":61:230115C100", "MT940 :61: line too short: 230115C100"},
      {":61:230230C100,00NTRFNONREF", "Invalid date in :61:: 230230"},
      {":61:230115X100,00NTRFNONREF", "No C/D indicator in :61:: 230115X100,00NTRFNONREF"},
      {":60F:C230101", "MT940 balance too short: C230101"},
  };
  for (const auto& [line, text] : refusals) {
    auto file = bank::parse_mt940(":20:X\r\n" + line + "\r\n");
    ASSERT_FALSE(file.has_value()) << line;
    EXPECT_EQ(file.error().text(), text);
  }
}

TEST(Mt940Lines, BalancesContinuationLinesAndMessages) {
  const std::string text =
      "{1:F01}{2:O940}{4:\r\n:20:A\r\n:25:123456789\r\n:60F:D230101EUR1234,56\r\n"
      ":61:230102D5,00NTRFNONREF\r\n:86:first\r\n/NAME/Jansen\r\nx/IBAN/NL12RABO0123456789/BIC/RABONL2U\r\n"
      ":62F:C230102EUR1229,56\r\n-}{4:\r\n:25:NL00BANK\r\n:61:230103C1,00NTRFNONREF\r\nplain name\r\nsecond plain\r\n-}";
  auto file = bank::parse_mt940(text);
  ASSERT_TRUE(file.has_value()) << file.error().display();
  ASSERT_EQ(file->statements.size(), 2U);
  const auto& first = file->statements[0];
  EXPECT_EQ(first.account_iban, "123456789");
  EXPECT_EQ(first.opening_balance.to_string(), "1234.56");  // the debit mark is not read
  EXPECT_EQ(first.closing_balance.to_string(), "1229.56");
  // The lines of one :86: field are one text, wrapped at any byte: the "x" continues the name.
  EXPECT_EQ(first.entries[0].counterparty_name, "Jansenx");
  EXPECT_EQ(first.entries[0].description, "first");
  EXPECT_EQ(first.entries[0].counterparty_iban, "NL12RABO0123456789");
  EXPECT_EQ(file->statements[1].entries[0].counterparty_name, "plain name");
  EXPECT_TRUE(bank::looks_like_mt940("\r\n:940:\r\n:20:X\r\n"));
  EXPECT_TRUE(bank::looks_like_mt940("ABNANL2A\r\n940\r\nABNANL2A\r\n:20:ABN AMRO BANK NV\r\n"));
  EXPECT_FALSE(bank::looks_like_mt940("Datum;Naam\r\n"));
}

}  // namespace
}  // namespace bank_test
