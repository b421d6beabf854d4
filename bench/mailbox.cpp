// The mailbox intake against a real dovecot over TLS (a test CA trusted through SSL_CERT_FILE):
// a folder of unread mails, each carrying a 200 KiB PDF, taken in by POST /api/v1/mailbox/poll-now
// as a user or the background pass would (as many polls as the per-poll cap needs), against
// Python's imaplib fetching the same UIDs with BODY.PEEK[] in batches of the same size over the
// same server, in the same run and in turns, so that both meet the same load:
// - mails per second, ours over imaplib's;
// - the resident memory the polls add on top of what the process held, at two folder sizes: it
//   must not grow with the folder.
//
// The peak is the process's own (server and client share it; dovecot and Python are other
// processes): /proc/self/clear_refs "5" resets VmHWM just before the polls, and VmHWM minus VmRSS
// at that moment is their rise. What the polls stored is counted in the database.
//
// Usage: bench_mailbox [small folder, default 500] [large folder, default 2000] [rounds, default 2]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "admin/routes.hpp"
#include "core/json.hpp"
#include "fixtures/api_server.hpp"
#include "mailbox/client.hpp"
#include "mailbox/routes.hpp"
#include "support.hpp"
#include "support/dovecot.hpp"

namespace {

using bench::Clock;
using bench::fail;
using bench::seconds_since;

constexpr std::size_t kPdfBytes = 200 * 1024;
constexpr const char* kPassword = "Bench-Wachtwoord-3k9";

// A PDF of exactly kPdfBytes whose body differs per mail (random bytes do not compress, as a real
// scanned receipt barely does).
std::string pdf_of(std::size_t n) {
  std::string pdf = fmt::format("%PDF-1.4\n% bon {}\n", n);
  std::mt19937_64 random(n);
  while (pdf.size() + 8 <= kPdfBytes - 6) {
    const std::uint64_t value = random();
    pdf.append(reinterpret_cast<const char*>(&value), 8);
  }
  pdf.resize(kPdfBytes - 6, ' ');
  return pdf + "%%EOF\n";
}

std::string run_command(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) fail("cannot run " + command);
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  if (::pclose(pipe) != 0) fail("failed: " + command + "\n" + out);
  return out;
}

struct ImaplibRun {
  std::int64_t messages = 0;
  std::int64_t bytes = 0;
  double seconds = 0;
};

struct Figures {
  std::size_t mails = 0;
  double ours_seconds = 0;
  double imaplib_seconds = 0;
  double rise_mib = 0;
  std::int64_t stored = 0;
  std::int64_t fetched_bytes = 0;
  int polls = 0;
};

class Bench {
 public:
  Bench() : server_(options()) {}

  Figures measure(std::size_t mails, int rounds) {
    const std::string company = fmt::format("bedrijf{}", mails);
    const std::string user = company;
    server_.add_company(company);
    // An administrator of "default" saves the IMAP settings; the company's own user polls.
    admin_ = server_.add_session(server_.add_user({"beheer" + company, {{"default", "Admin"}, {company, "Admin"}}, {}}));
    const std::string session =
        server_.add_session(server_.add_user({"boekhouder" + company, {{company, "Boekhouder"}}, {company}}));
    dovecot_.add_user(user, kPassword);
    setting(company, "mailbox_imap_host", "127.0.0.1");
    setting(company, "mailbox_imap_port", std::to_string(dovecot_.port()));
    setting(company, "mailbox_imap_username", user);
    setting(company, "mailbox_imap_password", kPassword);
    setting(company, "mailbox_imap_folder", "INBOX");

    dovecot_.drop_into_maildir(user, mails, [](std::size_t i) {
      return testing_support::mail_with_pdf(fmt::format("Bon {}", i), fmt::format("bon{}.pdf", i), pdf_of(i));
    });
    // A first pass lets dovecot take the new files in and puts them in the page cache, so that
    // neither side pays for that.
    (void)imaplib(user);

    Figures f;
    f.mails = mails;
    std::vector<double> ours, theirs;
    for (int round = 0; round < rounds; ++round) {
      const ImaplibRun baseline = imaplib(user);
      if (baseline.messages != static_cast<std::int64_t>(mails)) {
        fail(fmt::format("imaplib fetched {} of {} mails", baseline.messages, mails));
      }
      theirs.push_back(baseline.seconds);
      f.fetched_bytes = baseline.bytes;

      const double before = bench::reset_peak_rss();
      const auto start = Clock::now();
      std::int64_t taken = 0;
      int polls = 0;
      while (taken < static_cast<std::int64_t>(mails)) {
        const core::Json answer = poll_now(company, session);
        const std::int64_t fetched = answer["fetched"].as_int64().value_or(0);
        ++polls;
        if (fetched == 0) fail("a poll took nothing: " + answer.dump());
        taken += fetched;
      }
      ours.push_back(seconds_since(start));
      f.rise_mib = std::max(f.rise_mib, bench::peak_rss_mib() - before);
      f.polls = polls;

      const core::Json last = poll_now(company, session);
      if (last["fetched"].as_int64().value_or(-1) != 0) fail("a poll after all was taken: " + last.dump());
      f.stored = server_.db().count(fmt::format(
          "SELECT COUNT(*) FROM mailbox_attachments a JOIN mailbox_messages m ON m.id = a.message_id "
          "WHERE m.company_id = '{}' AND length(a.bytes) = {}",
          company, kPdfBytes));
      if (f.stored != static_cast<std::int64_t>(mails)) fail(fmt::format("stored {} of {} PDFs", f.stored, mails));

      // Unread again and forgotten, for the next round.
      dovecot_.mark_all_unread(user);
      server_.db().exec(fmt::format(
          "DELETE FROM mailbox_attachments WHERE message_id IN (SELECT id FROM mailbox_messages WHERE company_id = "
          "'{}'); DELETE FROM mailbox_messages WHERE company_id = '{}'",
          company, company));
    }
    f.ours_seconds = bench::median(ours);
    f.imaplib_seconds = bench::median(theirs);
    return f;
  }

 private:
  static testing_support::ApiServer::Options options() {
    testing_support::ApiServer::Options o;
    o.mount = [](http::Router& routes, const std::shared_ptr<const http::AppState>& state) {
      mailbox::mount_routes(routes, state);
      routes.nest("/api/v1/settings", admin::settings_router(state));
    };
    return o;
  }

  testing_support::HttpResponse post(const std::string& target, const std::string& body, const std::string& session) {
    testing_support::HttpConnection connection("127.0.0.1", server_.port(), std::chrono::milliseconds(600'000));
    testing_support::HttpRequest request;
    request.method = "POST";
    request.target = target;
    request.headers = {{"x-session-id", session}, {"content-type", "application/json"}};
    request.body = body;
    if (!connection.write_request(request)) fail(target + ": send");
    auto reply = connection.read_response();
    if (!reply) fail(target + ": no reply");
    if (reply->status != 200) fail(fmt::format("{}: {} {}", target, reply->status, reply->body));
    return *reply;
  }

  void setting(const std::string& company, const std::string& key, const std::string& value) {
    post("/api/v1/settings?company_id=" + company,
         core::Json::object({{"company_id", company}, {"key", key}, {"value", value}}).dump(), admin_);
  }

  core::Json poll_now(const std::string& company, const std::string& session) {
    return post("/api/v1/mailbox/poll-now?company_id=" + company,
                core::Json::object({{"company_id", company}}).dump(), session)
        .json();
  }

  ImaplibRun imaplib(const std::string& user) {
    const auto script = testing_support::source_dir() / "bench" / "mailbox_imaplib.py";
    const std::string out = run_command(fmt::format("python3 '{}' 127.0.0.1 {} '{}' '{}' INBOX {}", script.string(),
                                                    dovecot_.port(), user, kPassword,
                                                    mailbox::kFetchBatchMessagesMax));
    ImaplibRun run;
    std::istringstream in(out);
    if (!(in >> run.messages >> run.bytes >> run.seconds)) fail("imaplib: " + out);
    return run;
  }

  testing_support::Dovecot dovecot_;
  testing_support::ApiServer server_;
  std::string admin_;
};

}  // namespace

int main(int argc, char** argv) {
  const std::size_t small = argc > 1 ? static_cast<std::size_t>(std::atol(argv[1])) : 500;
  const std::size_t large = argc > 2 ? static_cast<std::size_t>(std::atol(argv[2])) : 2000;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 2;
  ::setenv("QUORVANE_ALLOW_TEST_URLS", "1", 1);

  Bench runner;
  std::vector<Figures> runs;
  for (std::size_t mails : {small, large}) runs.push_back(runner.measure(mails, rounds));

  std::printf("%-7s %6s %10s %12s %12s %8s %14s\n", "mails", "polls", "MiB", "ours mail/s", "imaplib/s", "ratio",
              "RSS rise MiB");
  for (const auto& f : runs) {
    const double ours_rate = static_cast<double>(f.mails) / f.ours_seconds;
    const double their_rate = static_cast<double>(f.mails) / f.imaplib_seconds;
    std::printf("%-7zu %6d %10.1f %12.1f %12.1f %8.2f %14.1f\n", f.mails, f.polls,
                static_cast<double>(f.fetched_bytes) / (1024.0 * 1024.0), ours_rate, their_rate, ours_rate / their_rate,
                f.rise_mib);
  }
  bool ok = true;
  for (const auto& f : runs) {
    const double ratio = (static_cast<double>(f.mails) / f.ours_seconds) / (static_cast<double>(f.mails) / f.imaplib_seconds);
    if (ratio < 0.6) {
      std::printf("FAIL: %zu mails at %.2fx imaplib's rate, below 0.6x\n", f.mails, ratio);
      ok = false;
    }
    if (f.rise_mib >= 64) {
      std::printf("FAIL: %zu mails raised the resident memory by %.1f MiB, 64 MiB or more\n", f.mails, f.rise_mib);
      ok = false;
    }
  }
  return ok ? 0 : 1;
}
