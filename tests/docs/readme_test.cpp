// The README's first steps, run as a user runs them: the shell lines between the first-steps
// markers of README.md, taken from the file as it stands, against the real server executable on
// a fresh database. Each step says what it answers ("Answers 400 with `...`"); every request of
// the step must get that status and its reply must hold the quoted texts.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include "support/server_process.hpp"
#include "support/temp_dir.hpp"
#include "support/testdata.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::server_executable;
using testing_support::ServerProcess;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_file(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

struct Step {
  int number = 0;
  std::string comment;  // the step's comment lines, without their "#"
  std::string lines;    // the step, comment included, as the README has it
  std::optional<int> status;
  std::vector<std::string> quoted;  // the texts in backquotes after "Answers"
};

struct FirstSteps {
  std::string preamble;
  std::vector<Step> steps;
};

// The shell block between "<!-- first-steps -->" and "<!-- /first-steps -->"; a step begins at a
// comment "# N." and runs to the next one.
FirstSteps first_steps(const std::string& readme) {
  FirstSteps parsed;
  const auto begin = readme.find("<!-- first-steps -->");
  const auto end = readme.find("<!-- /first-steps -->");
  if (begin == std::string::npos || end == std::string::npos || end < begin) return parsed;
  std::string block = readme.substr(begin, end - begin);
  block = block.substr(block.find('\n') + 1);
  const auto fence = block.find("```sh\n");
  const auto closing = block.rfind("```");
  if (fence == std::string::npos || closing == std::string::npos || closing <= fence) return parsed;
  block = block.substr(fence + 6, closing - fence - 6);

  static const std::regex kStepStart(R"(^# ([0-9]+)\. )");
  std::istringstream lines(block);
  std::string line;
  Step* current = nullptr;
  bool in_comment = false;
  while (std::getline(lines, line)) {
    std::smatch match;
    if (std::regex_search(line, match, kStepStart)) {
      parsed.steps.push_back({std::stoi(match[1]), "", "", std::nullopt, {}});
      current = &parsed.steps.back();
      in_comment = true;
    } else if (current != nullptr && !line.starts_with("#")) {
      in_comment = false;
    }
    if (current == nullptr) {
      parsed.preamble += line + "\n";
      continue;
    }
    current->lines += line + "\n";
    if (in_comment) current->comment += line.substr(line.find_first_not_of("# ")) + " ";
  }
  static const std::regex kAnswers(R"([Aa]nswers ([0-9]{3}))");
  static const std::regex kQuoted("`([^`]+)`");
  for (auto& step : parsed.steps) {
    std::smatch match;
    if (!std::regex_search(step.comment, match, kAnswers)) continue;
    step.status = std::stoi(match[1]);
    const std::string after = match.suffix();
    for (auto it = std::sregex_iterator(after.begin(), after.end(), kQuoted); it != std::sregex_iterator(); ++it) {
      step.quoted.push_back((*it)[1]);
    }
  }
  return parsed;
}

// What the run printed, cut at the step markers the test puts between the steps.
std::map<int, std::string> by_step(const std::string& text) {
  std::map<int, std::string> parts;
  int step = 0;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.starts_with("@@step ")) {
      step = std::stoi(line.substr(7));
      continue;
    }
    parts[step] += line + "\n";
  }
  return parts;
}

std::int64_t count_rows(const fs::path& database, const std::string& sql) {
  sqlite3* db = nullptr;
  std::int64_t count = -1;
  if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW) {
      count = sqlite3_column_int64(statement, 0);
    }
    sqlite3_finalize(statement);
  }
  sqlite3_close(db);
  return count;
}

TEST(ReadmeFirstSteps, EveryStepAnswersWhatItSays) {
  QV_NEEDS_TESTDATA();  // step 10 uploads a bank statement of the shared test data
  for (const char* tool : {"/usr/bin/curl", "/usr/bin/jq"}) {
    ASSERT_TRUE(fs::exists(tool)) << "the first steps need " << tool << " (scripts/install-deps installs it)";
  }
  const FirstSteps parsed = first_steps(read_file(fs::path(QUORVANE_SOURCE_DIR) / "README.md"));
  ASSERT_FALSE(parsed.steps.empty()) << "README.md has no shell block between the first-steps markers";
  for (std::size_t i = 0; i < parsed.steps.size(); ++i) {
    EXPECT_EQ(parsed.steps[i].number, static_cast<int>(i + 1)) << "steps are numbered in order";
    EXPECT_TRUE(parsed.steps[i].status.has_value()) << "step " << parsed.steps[i].number << " does not say what it answers";
  }

  testing_support::TempDir dir;
  fs::create_directories(dir / "server");
  ServerProcess server(server_executable(), dir / "server", {{"PORT", "0"}});
  const auto port = server.wait_port(dir / "server" / "quorvane.log");
  ASSERT_NE(port, 0) << server.stderr_text();

  // curl reports each reply's status on the standard error stream, beside what the step prints.
  fs::create_directories(dir / "home");
  write_file(dir / "home" / ".curlrc", "write-out = \"%{stderr}@@http %{http_code}\\n\"\n");
  std::string script = "set -u -o pipefail\n" + parsed.preamble;
  for (const auto& step : parsed.steps) {
    // A reply ends without a line break; the marker begins a line of its own.
    const std::string marker = "printf '\\n@@step " + std::to_string(step.number) + "\\n'";
    script += marker + "; " + marker + " >&2\n" + step.lines;
  }
  fs::create_directories(dir / "shell");
  write_file(dir / "shell" / "first-steps.sh", script);
  ServerProcess shell("/bin/bash", dir / "shell",
                      {{"PORT", std::to_string(port)},
                       {"QUORVANE_TESTDATA_DIR", testing_support::testdata_root().string()},
                       {"HOME", (dir / "home").string()},
                       {"CURL_HOME", (dir / "home").string()}},
                      {"first-steps.sh"});
  ASSERT_EQ(shell.wait_exit(std::chrono::seconds(300)), 0) << shell.stderr_text();

  const auto printed = by_step(read_file(dir / "shell" / "stdout.txt"));
  const auto reported = by_step(shell.stderr_text());
  static const std::regex kStatus("^@@http ([0-9]{3})$");
  for (const auto& step : parsed.steps) {
    SCOPED_TRACE("step " + std::to_string(step.number) + ": " + step.comment);
    const std::string out = printed.contains(step.number) ? printed.at(step.number) : "";
    const std::string err = reported.contains(step.number) ? reported.at(step.number) : "";
    std::istringstream lines(err);
    std::string line;
    int requests = 0;
    while (std::getline(lines, line)) {
      std::smatch match;
      if (line.empty()) continue;
      if (std::regex_match(line, match, kStatus)) {
        ++requests;
        EXPECT_EQ(std::stoi(match[1]), step.status.value_or(0)) << out;
      } else {
        ADD_FAILURE() << "the step printed an error: " << line;
      }
    }
    EXPECT_GT(requests, 0) << "no request answered";
    for (const auto& text : step.quoted) EXPECT_NE(out.find(text), std::string::npos) << text << " not in: " << out;
  }

  // What the steps left behind: the balanced booking and not the other, the statement's lines
  // staged, the audit file beside the shell, and a backup beside the database.
  const fs::path database = dir / "server" / "data" / "quorvane.db";
  EXPECT_EQ(count_rows(database, "SELECT COUNT(*) FROM transactions WHERE company_id = 'acme' AND "
                                 "description = 'Printer paper'"),
            1);
  EXPECT_EQ(count_rows(database, "SELECT COUNT(*) FROM transactions WHERE company_id = 'acme' AND "
                                 "description = 'Toner'"),
            0);
  // The second pack: warned of once, and booked once when forced.
  EXPECT_EQ(count_rows(database, "SELECT COUNT(*) FROM transactions WHERE company_id = 'acme' AND "
                                 "description = 'Printer paper, second pack'"),
            1);
  EXPECT_GT(count_rows(database, "SELECT COUNT(*) FROM bank_staging_lines WHERE company_id = 'acme'"), 0);
  // Every suggestion names an account of the demo chart, which books; the rest suggest none.
  EXPECT_EQ(count_rows(database, "SELECT COUNT(*) FROM bank_staging_lines s WHERE company_id = 'acme' AND "
                                 "suggested_account_id IS NOT NULL AND NOT EXISTS (SELECT 1 FROM ledger_accounts a "
                                 "WHERE a.company_id = s.company_id AND a.id = s.suggested_account_id)"),
            0);
  bool audit_file = false;
  for (const auto& entry : fs::directory_iterator(dir / "shell")) {
    if (entry.path().extension() == ".xaf" && read_file(entry.path()).find("<transaction>") != std::string::npos) {
      audit_file = true;
    }
  }
  EXPECT_TRUE(audit_file) << "no audit file with bookings";
  EXPECT_FALSE(fs::is_empty(dir / "server" / "data" / "backups"));

  // A user runs the steps and the server in the checkout: whatever they leave there stays out of
  // the repository. The shell's folder and the server's stand for the checkout; the script and
  // the two output captures are this test's own.
  std::string written;
  for (const fs::path& checkout : {dir / "shell", dir / "server"}) {
    for (const auto& entry : fs::recursive_directory_iterator(checkout)) {
      if (!entry.is_regular_file()) continue;
      const std::string path = fs::relative(entry.path(), checkout).string();
      if (path == "first-steps.sh" || path == "stdout.txt" || path == "stderr.txt") continue;
      written += path + "\n";
    }
  }
  EXPECT_NE(written.find(".xaf\n"), std::string::npos) << written;
  write_file(dir / "written.txt", written);
  const fs::path answer = dir / "not-ignored.txt";
  const std::string command = "git -C '" + std::string(QUORVANE_SOURCE_DIR) +
                              "' check-ignore --no-index --non-matching --verbose --stdin < '" +
                              (dir / "written.txt").string() + "' > '" + answer.string() + "'";
  ASSERT_NE(std::system(command.c_str()), -1);
  const std::string checked = read_file(answer);
  ASSERT_FALSE(checked.empty()) << "git check-ignore answered nothing for: " << written;
  std::istringstream lines(checked);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_FALSE(line.starts_with("::")) << "not kept out of the repository by .gitignore: " << line.substr(3)
                                         << " (written: " << written << ")";
  }
}

}  // namespace
