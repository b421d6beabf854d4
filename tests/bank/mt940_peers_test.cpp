// The MT940 reader beside two readers of npm, mt940-js and @centrapay/swift-parser, on every real
// MT940 file: per file the statements, their balances and currencies, and every entry's date,
// amount and side. `make test` installs the two (pinned in tests/bank/peers) under
// build/mt940-peers; tests/bank/peers/read_mt940.js runs them. Every difference left is listed
// below with its reason: where the peer is wrong, what it does with the bank's file.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "bank/readers.hpp"
#include "core/json.hpp"
#include "support/testdata.hpp"

namespace bank_test {
namespace {

namespace fs = std::filesystem;
using core::Json;

fs::path peers_modules() {
  if (const char* env = std::getenv("QUORVANE_MT940_PEERS"); env != nullptr && *env != '\0') return env;
  return fs::path(QUORVANE_SOURCE_DIR) / "build" / "mt940-peers" / "node_modules";
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string shell_quoted(const std::string& text) {
  std::string out = "'";
  for (const char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// What the peers make of the files: one JSON object per file, by file.
std::map<std::string, Json> run_peers(const std::vector<fs::path>& files) {
  std::string command = "node " + shell_quoted(std::string(QUORVANE_SOURCE_DIR) + "/tests/bank/peers/read_mt940.js") +
                        " " + shell_quoted(peers_modules().string());
  for (const auto& file : files) command += " " + shell_quoted(file.string());
  std::map<std::string, Json> answers;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return answers;
  std::string output;
  char buffer[65536];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
  EXPECT_EQ(::pclose(pipe), 0) << command;
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    auto json = Json::parse(line, 64 * 1024 * 1024);
    if (!json) continue;
    const std::string* file = (*json)["file"].as_string();
    if (file != nullptr) answers[*file] = *json;
  }
  return answers;
}

std::optional<core::Decimal> number(const Json& value) {
  const std::string* text = value.as_string();
  if (text == nullptr) return std::nullopt;
  auto parsed = core::Decimal::parse_plain(*text);
  if (!parsed) return std::nullopt;
  return *parsed;
}

struct Comparison {
  std::size_t fields = 0;
  std::vector<std::string> differences;
  void check(bool same, const std::string& what) {
    ++fields;
    if (!same) differences.push_back(what);
  }
};

// Ours against one peer's answer for one file. Where both refuse the file (a fragment without
// ":20:" stops swift-parser with a TypeError), they agree.
Comparison compare(const core::Result<bank::BankStatementFile>& ours, const Json& peer) {
  Comparison c;
  if (peer["error"].as_string() != nullptr) {
    c.check(!ours, "refused: " + *peer["error"].as_string());
    return c;
  }
  if (!ours) {
    c.check(false, "ours refused: " + ours.error().text());
    return c;
  }
  const Json& statements = peer["statements"];
  c.check(statements.size() == ours->statements.size(),
          "statements " + std::to_string(ours->statements.size()) + " / " + std::to_string(statements.size()));
  std::vector<const bank::BankEntry*> our_entries;
  for (const auto& s : ours->statements) {
    for (const auto& e : s.entries) our_entries.push_back(&e);
  }
  std::vector<const Json*> peer_entries;
  for (std::size_t i = 0; i < statements.size(); ++i) {
    for (std::size_t j = 0; j < statements[i]["entries"].size(); ++j) peer_entries.push_back(&statements[i]["entries"][j]);
  }
  if (statements.size() == ours->statements.size()) {
    for (std::size_t i = 0; i < statements.size(); ++i) {
      const auto& s = ours->statements[i];
      const Json& p = statements[i];
      const std::string at = "statement " + std::to_string(i) + " ";
      c.check(number(p["opening"]) == s.opening_balance, at + "opening " + s.opening_balance.to_string() + " / " + p["opening"].dump());
      c.check(number(p["closing"]) == s.closing_balance, at + "closing " + s.closing_balance.to_string() + " / " + p["closing"].dump());
      c.check(p["currency"].as_string() != nullptr && *p["currency"].as_string() == s.currency,
              at + "currency " + s.currency + " / " + p["currency"].dump());
      c.check(p["entries"].size() == s.entries.size(), at + "entries " + std::to_string(s.entries.size()) + " / " +
                                                           std::to_string(p["entries"].size()));
    }
  }
  c.check(peer_entries.size() == our_entries.size(),
          "entries " + std::to_string(our_entries.size()) + " / " + std::to_string(peer_entries.size()));
  for (std::size_t i = 0; i < std::min(peer_entries.size(), our_entries.size()); ++i) {
    const bank::BankEntry& e = *our_entries[i];
    const Json& p = *peer_entries[i];
    const std::string at = "entry " + std::to_string(i) + " ";
    const auto amount = number(p["amount"]);
    c.check(p["date"].as_string() != nullptr && *p["date"].as_string() == e.date.to_string(),
            at + "date " + e.date.to_string() + " / " + p["date"].dump());
    c.check(amount && amount->abs() == e.amount, at + "amount " + e.amount.to_string() + " / " + p["amount"].dump());
    const bool peer_debit = amount && amount->is_negative();
    c.check(amount && (amount->is_zero() || peer_debit == (e.credit_debit == bank::CreditDebit::Debit)),
            at + "side " + std::string(bank::side_text(e.credit_debit)) + " / " + p["amount"].dump());
  }
  return c;
}

struct Known {
  std::size_t fields;  // how many compared fields differ
  std::string reason;
};

TEST(Mt940Peers, EveryRealFileAgreesWithBothPeersButWhereAPeerIsWrong) {
  QV_NEEDS_TESTDATA();
  ASSERT_TRUE(fs::is_directory(peers_modules() / "mt940-js"))
      << "the MT940 peers are not installed under " << peers_modules() << ": run `make test` (scripts/install-mt940-peers)";
  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(testing_support::testdata("mt940"))) {
    if (entry.is_regular_file() && entry.path().extension() != ".yml") files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  ASSERT_EQ(files.size(), 111U);
  const std::map<std::string, Json> answers = run_peers(files);
  ASSERT_EQ(answers.size(), files.size());

  // By peer, then file under the test data's mt940 folder.
  const std::map<std::string, std::map<std::string, Known>> known = {
#include "peers/known_differences.inc"
  };
  std::map<std::string, std::array<std::size_t, 3>> totals;  // files, fields, differing fields
  for (const auto& path : files) {
    const std::string name = fs::relative(path, testing_support::testdata("mt940")).string();
    const auto ours = bank::parse_mt940(read_file(path));
    for (const std::string peer : {"mt940-js", "swift-parser"}) {
      SCOPED_TRACE(peer + " " + name);
      const Comparison c = compare(ours, answers.at(path.string())[peer]);
      auto& total = totals[peer];
      ++total[0];
      total[1] += c.fields;
      total[2] += c.differences.size();
      const auto listed = known.at(peer).find(name);
      std::string seen;
      for (const auto& d : c.differences) seen += "\n  " + d;
      if (listed == known.at(peer).end()) {
        EXPECT_TRUE(c.differences.empty()) << seen;
      } else {
        EXPECT_EQ(c.differences.size(), listed->second.fields) << listed->second.reason << seen;
      }
    }
  }
  for (const auto& [peer, total] : totals) {
    std::cout << peer << ": " << total[0] << " files, " << total[1] << " fields compared, " << total[2]
              << " differ in " << known.at(peer).size() << " files\n";
  }
}

}  // namespace
}  // namespace bank_test
