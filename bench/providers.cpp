// A first Mollie sync of 10 000 payments (40 pages of 250 from a loopback fake) into a company with
// 100 000 bookings, through the real provider: matching (the invoice number in each description,
// then amount and date) and the event inserts, against the bare INSERT OR IGNORE of the same events
// in the same run (the machine may be shared, so only the ratio counts). The query plans of the
// matching statements are printed first.
//
// Usage: bench_providers
#include <cstdlib>
#include <iostream>
#include <string>

#include <fmt/format.h>

#include "core/uuid.hpp"
#include "fixtures/api_server.hpp"
#include "support.hpp"
#include "integrations/provider_fake.hpp"
#include "integrations/providers/commerce.hpp"
#include "integrations/providers/payments.hpp"
#include "integrations/routes.hpp"

namespace {

using bench::Clock;
using bench::seconds_since;
using core::Json;

// Ten bookings stand against each payment: the sync brings 40 * 250 = 10 000 payments, so matching
// has to pick its booking out of a table much larger than the batch.
constexpr int kBookings = 100'000;
constexpr int kPages = 40;
constexpr int kPerPage = 250;

// Ends the benchmark through bench::fail on the first error, with `what` naming the step, so that
// no figure is printed for a half-prepared database.
void check(const core::Result<void>& done, const char* what) {
  if (!done) bench::fail(std::string(what) + " failed: " + done.error().display());
}

// Writes all bookings in one transaction, each as a header with a debit line on 1300 and an equal
// credit line on 8000. Only the debit line carries an invoice_ref, so one booking never offers two
// lines with the same reference.
void fill_bookings(storage::Pool& pool) {
  check(pool.transaction([&](storage::Connection& c) -> core::Result<void> {
          TRY(c.execute("INSERT INTO journals (company_id, id, description, journal_type) VALUES ('acme', 'MEM', 'M', 'Memorial')"));
          for (int i = 1; i <= kBookings; ++i) {
            // The day stays within 1 to 28, so the date exists in every month. Booking 1 gets
            // 2024-02-02, booking 12 gets 2024-01-13.
            const std::string date = fmt::format("2024-{:02}-{:02}", 1 + i % 12, 1 + i % 28);
            // Amounts repeat every 5000 bookings: 1 and 5001 both give 11.01. Dates repeat every
            // 84, so amount and date together would first repeat after 105 000 bookings, more than
            // are made. An amount alone is shared by 20 bookings; with its date it points to one.
            const std::string amount = fmt::format("{}.{:02}", 10 + i % 5000, i % 100);
            TRY(c.execute("INSERT INTO transactions (company_id, id, journal_id, description, period_number, fiscal_year, "
                          "date) VALUES ('acme', ?1, 'MEM', 'Factuur', 1, 2024, ?2)",
                          i, date));
            TRY(c.execute("INSERT INTO transaction_lines (company_id, transaction_id, line_nr, account_id, "
                          "effective_date, description, amount, debit_credit, invoice_ref) VALUES "
                          "('acme', ?1, 1, '1300', ?2, 'x', ?3, 'Debit', ?4), "
                          "('acme', ?1, 2, '8000', ?2, 'x', ?3, 'Credit', NULL)",
                          i, date, amount, fmt::format("F{:07}", i)));
          }
          return {};
        }),
        "bookings");
}

// Uses the same formulas as fill_bookings, so payment n has the date and amount of booking n:
// payment 1 is 11.01 on 2024-02-02. Its description carries 900001, above the highest invoice
// reference F0100000, so no booking has that number and only amount and date agree. Changing
// either formula alone would change what the matching finds.
Json payment(int n) {
  const std::string created = fmt::format("2024-{:02}-{:02}T10:00:00+00:00", 1 + n % 12, 1 + n % 28);
  return Json::object({{"resource", "payment"},
                       {"id", fmt::format("tr_{:06}", n)},
                       {"status", "paid"},
                       {"amount", Json::object({{"value", fmt::format("{}.{:02}", 10 + n % 5000, n % 100)}, {"currency", "EUR"}})},
                       {"description", fmt::format("Bestelling {}", 900000 + n)},
                       {"createdAt", created},
                       {"paidAt", created}});
}

// Serves the payments from the highest number down: page 0 holds 10000 to 9751, page 1 starts at
// 9750 and page 39 ends at 1. Together they cover each number from 1 to 10 000 once, which the
// event count in main relies on.
void script_pages(integrations_test::ProviderFake& fake) {
  for (int page = 0; page < kPages; ++page) {
    Json items = Json::array();
    for (int i = 0; i < kPerPage; ++i) items.push(payment(kPages * kPerPage - page * kPerPage - i));
    Json links = Json::object();
    // The last page gets an empty _links object; with no next link there, the paging has an end.
    if (page + 1 < kPages) {
      links.set("next", Json::object({{"href", fake.url() + fmt::format("/payments?from=p{}&limit=250", page + 1)}}));
    }
    // The first page is asked for without a `from`. The later targets put limit before from, the
    // other way round than the links above.
    const std::string target = page == 0 ? "/payments?limit=250" : fmt::format("/payments?limit=250&from=p{}", page);
    fake.script(target, {200, {}, Json::object({{"_embedded", Json::object({{"payments", items}})}, {"_links", links}}).dump(), {}});
  }
  // An empty settlement list keeps payouts out of the run, as main expects exactly one event per
  // payment.
  fake.script("/settlements", {200, {}, R"({"_embedded":{"settlements":[]},"_links":{}})", {}});
}

// EXPLAIN QUERY PLAN makes SQLite describe a statement without running it, so the placeholders in
// the matching statements need no values. The plans are read after the bookings are in and before
// the clock starts.
void print_plans(storage::Pool& pool) {
  const std::vector<std::pair<const char*, std::string>> statements = {
      {"invoice number", std::string(integrations::providers::kInvoiceNumberMatchSql)},
      {"amount and date", std::string(integrations::providers::kAmountDateMatchSql)},
      {"event stored",
       "SELECT 1 FROM integration_events WHERE integration_id = 'i' AND external_id = 'x' AND event_type = 'payment.paid'"},
      {"payout bank line", std::string(integrations::providers::kPayoutBankLineSql)},
  };

  check(pool.with_connection([&](storage::Connection& c) -> core::Result<void> {
          for (const auto& [name, sql] : statements) {
            std::cout << name << ":\n";
            // Column 3 of each plan row is the readable detail, such as which index a search uses.
            auto plan = TRY(c.prepare("EXPLAIN QUERY PLAN " + sql));
            while (TRY(plan.step())) std::cout << "  " << plan.text_at(3) << "\n";
          }
          return {};
        }),
        "plans");
}

}  // namespace

int main() {
  ::setenv("QUORVANE_ALLOW_TEST_URLS", "1", 1);
  // Declared before the server, so it is destroyed after it and stays reachable for as long as the
  // server lives.
  integrations_test::ProviderFake fake;
  testing_support::ApiServer server;
  server.add_company("acme");
  // The bookings post to 1300 and 8000; the provider's config below names 1150 and 8000.
  server.db().exec("INSERT INTO ledger_accounts (company_id, id, description, account_type) VALUES "
                   "('acme', '1300', 'Debiteuren', 'Balance'), ('acme', '8000', 'Omzet', 'ProfitLoss'), "
                   "('acme', '1150', 'Mollie', 'Balance')");
  fill_bookings(server.pool());
  // Both runs below start from an empty write-ahead log, so neither pays for the bookings' checkpoint.
  check(server.pool().with_connection(
            [](storage::Connection& c) -> core::Result<void> { return c.exec("PRAGMA wal_checkpoint(TRUNCATE)"); }),
        "checkpoint");
  script_pages(fake);
  print_plans(server.pool());

  // The provider is called directly, without a route or session, so the timing holds its own work
  // and the loopback requests.
  const auto provider = integrations::providers::make_mollie_provider();
  const Json config = Json::object({{"mock_base_url", fake.url()}, {"bank_mollie_account_id", "1150"},
                                    {"default_revenue_account_id", "8000"}});
  const Json credentials = Json::object({{"api_key", "live_bench"}});
  // Left empty, as a first sync has no earlier position to go on from.
  const std::optional<std::string> cursor;
  const std::string integration = "int-bench";
  const std::string company = "acme";
  integrations::SyncContext context{server.pool(), integration, company, config, credentials, cursor, false};
  auto start = Clock::now();
  auto outcome = provider->sync(context);
  const double provider_seconds = seconds_since(start);
  // A rate over fewer events would flatter the sync, so anything but 10 000 ends the run with
  // status 1. On an error the count is printed as 0.
  if (!outcome || outcome->events_processed != kPages * kPerPage) {
    std::cerr << "sync failed or stored " << (outcome ? outcome->events_processed : 0) << "\n";
    return 1;
  }

  // The bare INSERT OR IGNORE of the same 10 000 events, in writes of 250: the same rows, so with
  // random UUID v4 keys as the sync gives its events (made before the clock starts).
  std::vector<std::string> payloads;
  // Ids and payloads are both prepared before the clock restarts, so the bare run pays for the
  // inserts and not for building JSON.
  std::vector<std::string> ids;
  for (int n = 1; n <= kPages * kPerPage; ++n) {
    payloads.push_back(payment(n).dump());
    auto id = core::new_uuid_v4();
    if (!id) {
      std::cerr << "event id failed\n";
      return 1;
    }
    ids.push_back(std::move(*id));
  }
  start = Clock::now();
  // Gives 40 transactions, starting at 0, 250 and so on up to 9750. The inner loop does not look
  // at the size of `payloads`; it stays in range because that size is a multiple of kPerPage.
  for (std::size_t first = 0; first < payloads.size(); first += kPerPage) {
    check(server.pool().transaction([&](storage::Connection& c) -> core::Result<void> {
            for (std::size_t i = first; i < first + kPerPage; ++i) {
              // These rows go under 'int-bare' while the sync used 'int-bench', which keeps the
              // two sets apart although both hold tr_000001 to tr_010000. Index i pairs with
              // number i + 1, as the payloads were made from 1 up.
              TRY(c.execute("INSERT OR IGNORE INTO integration_events (id, integration_id, company_id, provider, "
                            "external_id, event_type, payload_json, processed_at) VALUES (?1, 'int-bare', 'acme', "
                            "'mollie', ?2, 'payment.paid', ?3, '2026-01-01T00:00:00+00:00')",
                            ids[i], fmt::format("tr_{:06}", i + 1), payloads[i]));
            }
            return {};
          }),
          "bare inserts");
  }
  const double bare_seconds = seconds_since(start);
  const double provider_rate = kPages * kPerPage / provider_seconds;
  const double bare_rate = kPages * kPerPage / bare_seconds;
  std::cout << fmt::format("mollie first sync: {:.0f} payments/s ({:.2f} s, 40 pages over loopback)\n", provider_rate,
                           provider_seconds);
  std::cout << fmt::format("bare INSERT OR IGNORE: {:.0f} events/s ({:.2f} s)\n", bare_rate, bare_seconds);
  // With a sync of 2 s and bare inserts of 0.5 s, the rates are 5000 and 20 000 per second and the
  // ratio is 0.25. The target is only printed; the exit status does not depend on it.
  std::cout << fmt::format("ratio: {:.2f} of the bare rate (target at least 0.20)\n", provider_rate / bare_rate);
  return 0;
}
