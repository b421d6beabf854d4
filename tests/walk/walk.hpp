// The whole system walked through once as its users would: the real server executable in an empty
// folder, driven over HTTP by an administrator, a bookkeeper and a client, with the real sample
// files and the real outside programs (tesseract, oathtool, xmllint, ImageMagick).
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <thread>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/decimal.hpp"
#include "core/json.hpp"
#include "storage/database_url.hpp"
#include "storage/db.hpp"
#include "support/books_invariant.hpp"
#include "support/http_client.hpp"
#include "support/server_process.hpp"
#include "support/temp_dir.hpp"

namespace walk_test {

namespace fs = std::filesystem;
using core::Json;
using testing_support::HeaderList;
using testing_support::HttpClient;
using testing_support::HttpResponse;

inline std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void spit(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// Runs a command line of fixed parts and the test's own paths; its standard output.
inline std::string run(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    ::pclose(pipe);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// One multipart part: a field name, an optional file name, the bytes.
struct Part {
  std::string name;
  std::string filename;
  std::string bytes;
};
inline constexpr const char* kBoundary = "QvWalkBoundary42";
inline std::string multipart(const std::vector<Part>& parts) {
  std::string body;
  for (const auto& part : parts) {
    body += std::string("--") + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + part.name + "\"";
    if (!part.filename.empty()) body += "; filename=\"" + part.filename + "\"\r\nContent-Type: application/octet-stream";
    body += "\r\n\r\n" + part.bytes + "\r\n";
  }
  return body + "--" + kBoundary + "--\r\n";
}

// One installation: the server process in its own folder, each start on a port the system
// chooses (the log names it), so that no other process can take it first.
class Installation {
 public:
  Installation() = default;

  const fs::path& folder() const { return dir_.path(); }
  fs::path database() const { return dir_.path() / "data" / "quorvane.db"; }
  std::uint16_t port() const { return port_; }

  // Starts (or starts again) the server as `make run` does, and waits until it listens.
  void start() {
    process_.reset();
    ++starts_;
    process_ = std::make_unique<testing_support::ServerProcess>(
        testing_support::server_executable(), dir_.path(),
        std::vector<std::pair<std::string, std::string>>{{"PORT", "0"}});
    port_ = process_->wait_port(dir_.path() / "quorvane.log", starts_);
    ASSERT_NE(port_, 0) << process_->stderr_text() << slurp(dir_.path() / "quorvane.log");
  }
  // Stops it the way an operator does, and waits for the exit.
  void stop() {
    process_->signal(SIGTERM);
    EXPECT_EQ(process_->wait_exit(), 0);
    process_.reset();
  }

  HttpClient client() const { return HttpClient(port_); }

  // The books invariant of a company, read from the database file beside the running server.
  ::testing::AssertionResult books_balance(const std::string& company) {
    auto url = storage::DatabaseUrl::parse("sqlite:" + database().string());
    if (!url) return ::testing::AssertionFailure() << url.error().display();
    auto pool = storage::Pool::connect(*url);
    if (!pool) return ::testing::AssertionFailure() << pool.error().display();
    return testing_support::books_balance(**pool, company);
  }
  // A number the database file answers (a count), -1 when it cannot be read.
  std::int64_t count(const std::string& sql) {
    auto url = storage::DatabaseUrl::parse("sqlite:" + database().string());
    if (!url) return -1;
    auto pool = storage::Pool::connect(*url);
    if (!pool) return -1;
    auto value = (*pool)->with_connection([&](storage::Connection& c) { return c.query_int(sql); });
    return value && *value ? **value : -1;
  }

 private:
  testing_support::TempDir dir_;
  std::uint16_t port_ = 0;
  std::size_t starts_ = 0;
  std::unique_ptr<testing_support::ServerProcess> process_;
};

// A signed-in user's client: every call carries the session.
class Session {
 public:
  Session(const Installation& installation, std::string session_id)
      : client_(installation.client()), session_id_(std::move(session_id)) {
    client_.set_default_header("x-session-id", session_id_);
  }
  const std::string& id() const { return session_id_; }

  HttpResponse get(const std::string& target) { return client_.get(target); }
  Json get_json(const std::string& target) {
    auto reply = client_.get(target);
    EXPECT_EQ(reply.status, 200) << target << ": " << reply.body;
    return reply.status == 200 ? reply.json() : Json();
  }
  HttpResponse post(const std::string& target, const Json& body) { return client_.post_json(target, body); }
  HttpResponse post_empty(const std::string& target) { return client_.post(target, ""); }
  HttpResponse put(const std::string& target, const Json& body) {
    return client_.put(target, body.dump(), {{"content-type", "application/json"}});
  }
  HttpResponse post_multipart(const std::string& target, const std::vector<Part>& parts) {
    return client_.post(target, multipart(parts),
                        {{"content-type", std::string("multipart/form-data; boundary=") + kBoundary}});
  }

 private:
  HttpClient client_;
  std::string session_id_;
};

// Signs in with a password: the login reply (its session id a pending one when a second factor
// is asked).
inline Json sign_in(Installation& at, const std::string& username, const std::string& password) {
  auto reply =
      at.client().post_json("/api/v1/auth/login", Json::object({{"username", username}, {"password", password}}));
  EXPECT_EQ(reply.status, 200) << reply.body;
  return reply.status == 200 ? reply.json() : Json();
}

// One line of a booking as the journal route takes it.
struct Line {
  std::string account;
  std::string amount;
  std::string side;
  std::string relation = {};
  std::string invoice = {};
};

// A booking of the lines in the journal on the date, in the period of the date's month.
inline Json booking(const std::string& company, const std::string& journal, const std::string& date,
                    const std::string& description, const std::vector<Line>& lines) {
  Json items = Json::array();
  std::int64_t nr = 0;
  for (const auto& line : lines) {
    Json item = Json::object({{"line_nr", ++nr},
                              {"account_id", line.account},
                              {"effective_date", date},
                              {"description", description},
                              {"amount", line.amount},
                              {"debit_credit", line.side}});
    if (!line.relation.empty()) item.set("relation_id", line.relation);
    if (!line.invoice.empty()) item.set("invoice_ref", line.invoice);
    items.push(std::move(item));
  }
  return Json::object({{"company_id", company},
                       {"id", 0},
                       {"journal_id", journal},
                       {"description", description},
                       {"period_number", std::stoi(date.substr(5, 2))},
                       {"fiscal_year", std::stoi(date.substr(0, 4))},
                       {"date", date},
                       {"lines", std::move(items)}});
}

// The TOTP code of a base32 secret at a moment (Unix seconds), by oathtool.
inline std::string totp_code(const std::string& secret, std::int64_t unix_seconds) {
  return run("oathtool --totp -b '" + secret + "' --now '@" + std::to_string(unix_seconds) + "'");
}
inline std::int64_t unix_now() { return static_cast<std::int64_t>(::time(nullptr)); }

// The balance (debit minus credit, normalised) of every account in the trial balance of a year.
inline std::map<std::string, std::string> trial_balance(Session& session, const std::string& company, int year) {
  const Json json = session.get_json("/api/v1/reports/trial-balance?company_id=" + company +
                                     "&fiscal_year=" + std::to_string(year));
  std::map<std::string, std::string> out;
  if (const auto* lines = json["lines"].as_array()) {
    for (const Json& row : *lines) {
      const std::string* id = row["account_id"].as_string();
      const std::string* balance = row["balance"].as_string();
      if (id == nullptr || balance == nullptr) continue;
      auto value = core::Decimal::parse(*balance);
      out[*id] = value ? value->normalized().to_string() : *balance;
    }
  }
  return out;
}

inline core::Decimal decimal(const Json& value) {
  const std::string* text = value.as_string();
  if (text == nullptr) {
    ADD_FAILURE() << "no decimal text: " << value.dump();
    return {};
  }
  auto parsed = core::Decimal::parse(*text);
  EXPECT_TRUE(parsed.has_value()) << *text;
  return parsed ? *parsed : core::Decimal();
}

}  // namespace walk_test
