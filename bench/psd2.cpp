// What a Tink sync costs per staged bank line, against the bare statements in the same run (the
// machine may be shared, so only the ratios count):
// - a first sync of 10 000 transactions in 100 pages from a loopback stand-in of Tink, through
//   the real server (route, provider, HTTP client, JSON, staging), every line new;
// - a second sync of the same pages, every line already staged and skipped;
// - the bare INSERT OR IGNORE of the same 10 000 lines into another company, in transactions of
//   one page each as the sync commits them, new and then again (all ignored).
//
// Usage: bench_psd2 [pages, default 100]
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "fixtures/api_server.hpp"
#include "integrations/provider_fake.hpp"
#include "integrations/routes.hpp"
#include "support.hpp"
#include "support/http_client.hpp"

namespace {

using bench::Clock;
using bench::fail;
using bench::seconds_since;
using core::Json;

// Sets both the lines on a served page and the lines per bare transaction, so the two sides keep
// committing in equal portions.
constexpr int kPerPage = 100;

std::string page_body(int page, int pages) {
  Json transactions = Json::array();
  for (int i = 0; i < kPerPage; ++i) {
    const int n = page * kPerPage + i;
    transactions.push(Json::object(
        {{"id", fmt::format("tx-{:06}", n)},
         {"amount", Json::object({{"value", Json::object({{"unscaledValue", std::to_string((n % 2 ? -1 : 1) * (100 + n))},
                                                          {"scale", "2"}})},
                                  {"currencyCode", "EUR"}})},
         {"descriptions", Json::object({{"display", fmt::format("Betaling {}", n)}})},
         {"dates", Json::object({{"booked", fmt::format("2025-01-{:02}", 1 + n % 28)}})},
         {"counterparties", Json::object({{"payer", Json::object({{"name", "Jansen BV"}})}})}}));
  }
  Json body = Json::object({{"transactions", std::move(transactions)}});
  // With 100 pages, page 0 names page-1 and page 98 names page-99; page 99 has an empty token, as
  // no page follows.
  body.set("nextPageToken", page + 1 < pages ? fmt::format("page-{}", page + 1) : std::string());
  return body.dump();
}

// Reads the page number back out of the token that page_body gave. A request without a token is
// the first one and gets page 0.
int page_of(const std::string& target) {
  const auto at = target.find("&pageToken=page-");
  // The searched text is 16 characters long, so the digits start right after it; atoi stops at the
  // first other character, so further parameters do no harm.
  return at == std::string::npos ? 0 : std::atoi(target.c_str() + at + 16);
}

// The same lines as the sync stages them, inserted with the bare statement, one page per transaction.
double bare_inserts(storage::Pool& pool, int pages, std::int64_t& changed) {
  // The clock also covers formatting the values and the commit of each page.
  const auto start = Clock::now();
  for (int page = 0; page < pages; ++page) {
    auto done = pool.transaction([&](storage::Connection& c) -> core::Result<void> {
      for (int i = 0; i < kPerPage; ++i) {
        const int n = page * kPerPage + i;
        // The amount is written without a sign, which goes into debit_credit instead: n = 150
        // gives 250 cents, 2.50 and Credit, and n = 151 gives 2.51 and Debit.
        const std::string amount = fmt::format("{}.{:02}", (100 + n) / 100, (100 + n) % 100);
        // Adds the rows really inserted; an ignored line adds 0. `changed` is the caller's and is
        // not reset here, so it runs on over several calls.
        changed += TRY(c.execute(
            "INSERT OR IGNORE INTO bank_staging_lines (company_id, statement_date, amount, debit_credit, description, "
            "counterparty_name, counterparty_iban, bank_account_iban, dedup_hash) VALUES (?1, ?2, ?3, ?4, ?5, ?6, NULL, "
            "?7, ?8)",
            "beta", fmt::format("2025-01-{:02}", 1 + n % 28), amount, n % 2 ? "Debit" : "Credit",
            fmt::format("Betaling {}", n), "Jansen BV", "NL-ING-1", fmt::format("psd2:tink:tx-{:06}", n)));
      }
      return {};
    });
    if (!done) fail("bare insert failed: " + done.error().display());
  }
  return seconds_since(start);
}

}  // namespace

int main(int argc, char** argv) {
  // Text that is not a number reads as 0 and is raised to 1, as are negative values, so there is
  // always a last page to serve.
  const int pages = argc > 1 ? std::max(1, std::atoi(argv[1])) : 100;
  const int lines = pages * kPerPage;
  ::setenv("QUORVANE_ALLOW_TEST_URLS", "1", 1);

  std::vector<std::string> bodies;
  for (int page = 0; page < pages; ++page) bodies.push_back(page_body(page, pages));
  integrations_test::ProviderFake tink;
  tink.script("/api/v1/oauth/token", {200, {}, R"({"access_token":"bench-token"})", {}});
  // Answers only the transaction pages and returns false for other targets, such as the token
  // request scripted above.
  tink.handle([&](const integrations_test::ProviderFake::Received& request, integrations_test::ProviderFake::Script& answer) {
    if (request.target.rfind("/data/v2/transactions?", 0) != 0) return false;
    // A page number past the end is held to the last page, which keeps the index within `bodies`.
    answer = {200, {}, bodies[static_cast<std::size_t>(std::min(page_of(request.target), pages - 1))], {}};
    return true;
  });

  bench::Server bench_server([](http::Router& routes, const std::shared_ptr<const http::AppState>& state) {
    routes.nest("/api/v1/integrations", integrations::integrations_router(state));
  }, {.company = "acme"});
  testing_support::ApiServer& server = bench_server.api;
  server.add_company("beta");
  testing_support::HttpClient client = server.client();
  // Sent with each request of this client; the callback further down uses another client without
  // it.
  client.set_default_header("x-session-id", bench_server.session);

  auto created = client.post_json(
      "/api/v1/integrations?company_id=acme",
      Json::object({{"provider", "tink"},
                    {"name", "Bank"},
                    {"credentials", Json::object({{"client_id", "c"}, {"client_secret", "s"}})},
                    {"config", Json::object({{"mock_base_url", tink.url()},
                                             {"redirect_uri", "https://boeken.example.nl/api/v1/integrations/psd2/callback"}})}}));
  if (created.status != 200) fail("create: " + created.body);
  const std::string id = *created.json()["id"].as_string();
  // Consent has to be completed before the syncs. This answer holds both things the callback
  // needs: the state inside the authorize URL and a cookie.
  auto started = client.post_json("/api/v1/integrations/psd2/start-consent?company_id=acme",
                                  Json::object({{"company_id", "acme"}, {"id", id}, {"bank_id", "NL-ING-1"}}));
  if (started.status != 200) fail("start: " + started.body);
  const std::string url = *started.json()["authorize_url"].as_string();
  // Skips the seven characters of "&state=" to reach the value, of which the next line takes 64.
  const auto state_at = url.find("&state=") + 7;
  const std::string state = url.substr(state_at, 64);
  const std::string cookie = started.header("set-cookie").value_or("");
  // Plays the browser coming back from the bank: no session header, just the state and the cookie,
  // cut at the first semicolon so that attributes such as a path are not sent back.
  testing_support::HttpClient browser = server.client();
  auto back = browser.get("/api/v1/integrations/psd2/callback?state=" + state + "&code=c",
                          {{"cookie", cookie.substr(0, cookie.find(';'))}});
  // The outcome is read from the redirect's target and not from the status code.
  if (back.header("location").value_or("").find("consent_active") == std::string::npos) fail("consent not active");

  // Times one whole sync request. The clock stops before the answer is parsed and checked, and a
  // count other than the expected one ends the run, so a partial sync never yields a rate.
  auto timed_sync = [&](std::int64_t expect_processed) {
    const auto start = Clock::now();
    auto synced = client.post("/api/v1/integrations/sync?company_id=acme&id=" + id, "");
    const double seconds = seconds_since(start);
    if (synced.status != 200 || synced.json()["events_processed"] != Json(expect_processed)) fail("sync: " + synced.body);
    return seconds;
  };
  // The order matters: the first sync stages the lines that the second one must skip, hence the
  // expected counts of `lines` and then 0.
  const double first = timed_sync(lines);
  const double second = timed_sync(0);
  std::int64_t changed = 0;
  const double bare_new = bare_inserts(server.pool(), pages, changed);
  // Has to stand between the two calls, as the next one adds to the same counter. It proves that
  // the first bare run met no line already present.
  if (changed != lines) fail("bare inserts changed " + std::to_string(changed));
  const double bare_again = bare_inserts(server.pool(), pages, changed);

  // If 10 000 lines take 1 s through the server and 0.25 s bare, the rates are 10 000 and 40 000
  // and the ratio is 0.25. The ratios are for reading only and do not affect the exit status.
  auto rate = [&](double seconds) { return static_cast<double>(lines) / seconds; };
  std::cout << fmt::format("{} lines in {} pages\n", lines, pages);
  std::cout << fmt::format("  first sync (all new):     {:10.0f} lines/s   bare INSERT OR IGNORE {:10.0f} lines/s   ratio {:.2f}\n",
                           rate(first), rate(bare_new), rate(first) / rate(bare_new));
  std::cout << fmt::format("  second sync (all skipped): {:9.0f} lines/s   bare INSERT OR IGNORE {:10.0f} lines/s   ratio {:.2f}\n",
                           rate(second), rate(bare_again), rate(second) / rate(bare_again));
  return 0;
}
