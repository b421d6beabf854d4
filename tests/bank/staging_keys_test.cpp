// The staging keys of every real statement stay what they were when the readers read less of the
// banks' texts: a statement staged by an earlier version and uploaded again stages nothing twice.
// tests/fixtures/bank/staging_keys.txt holds, per file and format, the number of lines staged and
// the SHA-256 of their keys in staging order, as the earlier readers gave them; a file refused
// then is listed as refused, and may read now. With QUORVANE_RECORD_STAGING_KEYS set to a path,
// the test writes the listing of the readers it is built with to that path instead.
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>

#include "bank/fixture.hpp"
#include "core/crypto.hpp"

namespace bank_test {
namespace {

namespace fs = std::filesystem;

struct Upload {
  std::string file;   // under the test data
  std::string query;  // after company_id=acme
};

// Every real statement the readers take, each with the format a user would upload it in. The two
// ING layouts without a built-in profile go through profiles saved by the administrator.
std::vector<Upload> uploads() {
  std::vector<Upload> list;
  std::vector<fs::path> found;
  for (const char* folder : {"mt940", "camt053"}) {
    for (const auto& entry : fs::recursive_directory_iterator(testing_support::testdata(folder))) {
      const auto ext = entry.path().extension();
      if (entry.is_regular_file() && ext != ".yml" && ext != ".json" && ext != ".pydata" && ext != ".xsd" &&
          ext != ".zip") {
        found.push_back(entry.path());
      }
    }
  }
  std::sort(found.begin(), found.end());
  for (const auto& path : found) {
    const std::string relative = fs::relative(path, testing_support::testdata_root()).string();
    list.push_back({relative, relative.starts_with("camt053/") ? "&format=camt053" : "&format=mt940"});
  }
  const std::vector<Upload> csv = {
      {"csv/ofxstatement-dutch/ing_ok.csv", "&format=ing"},
      {"csv/ofxstatement-dutch/ing_ok_Mutatiesoort.csv", "&format=ing"},
      {"csv/ofxstatement-dutch/ing_ok_Mutatiesoort_Extra.csv", "&format=ing"},
      {"csv/ofxstatement-dutch/ing_ok_Mutatiesoort_Extra_Unquoted.csv", "&format=ing"},
      {"csv/ofxstatement-dutch/ing_fail.csv", "&format=ing"},
      {"csv/ofxstatement-dutch/NL99INGB9999999999_25-11-2019_30-05-2020.csv", "&format=ing"},
      {"csv/ofxstatement-dutch/Knab_transactieoverzicht_ok.csv", "&format=knab"},
      {"csv/ofxstatement-dutch/Knab_transactieoverzicht_no_lines.csv", "&format=knab"},
      {"csv/ofxstatement-dutch/Knab_transactieoverzicht_no_header2.csv", "&format=knab"},
      {"csv/ofxstatement-dutch/transactie-historie_NL00ASNB9999999999_20220717204133.csv", "&format=asn"},
      {"csv/ofxstatement-dutch/transactie-historie_NL00ASNB9999999999_20220717204133.csv", "&format=sns"},
      {"csv/ofxstatement-dutch/transactie-historie_NL00ASNB9999999999_20220717204133.csv", "&format=regiobank"},
      {"csv/ofxstatement-dutch/transactie-historie_fail.csv", "&format=asn"},
      {"csv/bank2ynab/2018-04-14_10-52-13_bunq-transactieoverzicht.csv", "&format=bunq"},
      {"csv/bank2ynab/2019-03-02_11-50-46_bunq-statement.csv", "&format=bunq"},
      {"csv/bank2ynab/CSV_A_20180414_112204.csv", "&format=rabo"},
      {"csv/banana-netherlands/testcases/csv_ing_example_format1_20090202.csv", "&format=csv_ing2009"},
      {"csv/banana-netherlands/testcases/csv_ing_example_format1_20150224.csv", "&format=ing"},
      {"csv/banana-netherlands/testcases/csv_ing_example_format2_20100910.csv", "&format=csv_ingbe"},
      {"csv/banana-netherlands/testcases/csv_ing_example_format3_20230418.csv", "&format=ing"},
  };
  list.insert(list.end(), csv.begin(), csv.end());
  return list;
}

class StagingKeys : public BankApi {
 protected:
  void save_profiles() {
    HttpClient admin = as(admin_session);
    // ING's 2009 export: comma-separated, a header, the date as 02-02-2009, the amount unsigned
    // beside an Af/Bij column.
    const Json ing2009 = Json::object({{"id", "ing2009"}, {"name", "ING 2009"}, {"delimiter", ","}, {"has_header", true},
                                       {"date_column", 0}, {"date_format", "%d-%m-%Y"}, {"amount_column", 6},
                                       {"description_column", 8}, {"counterparty_name_column", 1},
                                       {"counterparty_iban_column", 3}, {"amount_is_signed", false},
                                       {"credit_debit_column", 5}});
    // ING Belgium's 2010 export: semicolon-separated, a header, signed amounts.
    const Json ingbe = Json::object({{"id", "ingbe"}, {"name", "ING Belgie 2010"}, {"delimiter", ";"}, {"has_header", true},
                                     {"date_column", 0}, {"date_format", "%d-%m-%Y"}, {"amount_column", 3},
                                     {"description_column", 2}, {"counterparty_name_column", 7},
                                     {"counterparty_iban_column", 6}, {"amount_is_signed", true}});
    for (const Json& profile : {ing2009, ingbe}) {
      auto saved = post_json("/api/v1/bank/profiles", profile, &admin);
      ASSERT_EQ(saved.status, 200) << saved.body;
    }
  }

  // What one upload of the file stages, as its line in the listing.
  std::string staged_line(const Upload& u) {
    exec("DELETE FROM bank_staging_lines");
    auto reply = upload(fs::path(u.file).filename().string(), testing_support::read_testdata(u.file),
                        "company_id=acme" + u.query);
    std::string keys;
    std::size_t lines = 0;
    auto read = server.pool().with_connection([&](storage::Connection& c) -> core::Result<void> {
      auto rows = TRY(c.prepare("SELECT dedup_hash FROM bank_staging_lines ORDER BY id"));
      while (TRY(rows.step())) {
        keys += rows.text_at(0) + "\n";
        ++lines;
      }
      return {};
    });
    EXPECT_TRUE(read.has_value());
    const std::string head = u.file + "\t" + u.query + "\t";
    if (reply.status != 200) return head + "refused";
    return head + std::to_string(lines) + "\t" + core::sha256_hex(keys);
  }
};

TEST_F(StagingKeys, EveryRealStatementStagesUnderTheKeysItWasStagedUnderBefore) {
  QV_NEEDS_TESTDATA();
  save_profiles();
  const std::vector<Upload> list = uploads();
  ASSERT_GT(list.size(), 140U);
  if (const char* record = std::getenv("QUORVANE_RECORD_STAGING_KEYS"); record != nullptr && *record != '\0') {
    std::ofstream out(record, std::ios::binary);
    for (const Upload& u : list) out << staged_line(u) << "\n";
    return;
  }
  std::map<std::string, std::string> earlier;  // file and query → the rest of its line
  std::istringstream in(fixture_file("staging_keys.txt"));
  std::string line;
  while (std::getline(in, line)) {
    const auto second_tab = line.find('\t', line.find('\t') + 1);
    earlier[line.substr(0, second_tab)] = line.substr(second_tab + 1);
  }
  ASSERT_EQ(earlier.size(), list.size());
  // Fragments of statements without a ":20:" line, and a file of digits, are refused now as no
  // MT940 file; of them only empty_entry_date.sta staged a line then.
  const std::set<std::string> refused_now = {
      "mt940/wolph-mt940/betterplace/amount_formats.sta",   "mt940/wolph-mt940/betterplace/currency_in_25.sta",
      "mt940/wolph-mt940/betterplace/empty_86.sta",         "mt940/wolph-mt940/betterplace/empty_entry_date.sta",
      "mt940/wolph-mt940/betterplace/missing_crlf_at_end.sta", "mt940/wolph-mt940/self-provided/empty_non_swift.sta",
      "mt940/wolph-mt940/self-provided/invalid_statement.sta"};
  std::size_t compared = 0;
  for (const Upload& u : list) {
    const std::string now = staged_line(u);
    const std::string key = u.file + "\t" + u.query;
    ASSERT_TRUE(earlier.contains(key)) << key;
    if (refused_now.contains(u.file)) {
      EXPECT_EQ(now, key + "\trefused");
      continue;
    }
    if (earlier[key] == "refused") continue;
    EXPECT_EQ(now, key + "\t" + earlier[key]);
    ++compared;
  }
  EXPECT_GT(compared, 130U);
}

}  // namespace
}  // namespace bank_test
