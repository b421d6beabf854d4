// POST /api/v1/bank/parse, in two kinds of figures.
//
// - Time, in this process: a generated camt.053.001.02 statement of 10 000 entries, against a
//   company with 1 000 relations (each with an IBAN), 20 match rules (half of them regular
//   expressions) and 500 open items: the first upload (read, match, stage every entry) and the
//   repeat upload (everything staged already), next to `xmllint --noout` of the same file, which
//   only parses it. Run all three in one session and compare. The first upload runs twice: with the
//   seeded debtors pattern (open items on the accounts beginning 13) and with the company's own
//   pattern 1300 (the same open items, found through the pattern), which should cost the same.
// - Memory, of the real server executable (build the target `quorvane` beside this one): the
//   statements that cost the route most, each uploaded once to a fresh server in a folder of its
//   own, whose peak resident memory is reset just before the upload (/proc/<pid>/clear_refs "5")
//   and read back after the reply (VmHWM). A 58 MiB CAMT.053 statement of 190 000 entries, alone
//   and two at once, and for each reader the largest file it takes: as many entries as the route
//   takes, filling the body cap. Counters: `server_peak_mib` and its multiple of the body cap
//   (`cap_multiple`), `server_rise_mib` over the resident size before the upload, the server's
//   CPU seconds, the reply's size and status. The wall time is the upload's, from the first byte
//   sent to the last byte of the reply.
#include <benchmark/benchmark.h>

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bank/routes.hpp"
#include "core/json.hpp"
#include "support.hpp"
#include "support/server_process.hpp"
#include "support/temp_dir.hpp"

namespace {

using bench::bank_words;
using bench::camt053_file;
using bench::fill_statement;

std::unique_ptr<bench::Server> server;
std::string statement;
std::filesystem::path statement_path;

constexpr int kEntries = 10'000;
constexpr int kRelations = 1'000;

std::string relation_iban(int n) { return fmt::format("NL{:02}BANK{:010}", n % 100, n); }

std::string generate_statement(int entries = kEntries, int first = 0) {
  std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Document xmlns=\"urn:iso:std:iso:20022:tech:xsd:camt.053.001.02\">"
      "<BkToCstmrStmt><GrpHdr><MsgId>BENCH</MsgId><CreDtTm>2024-03-31T23:00:00</CreDtTm></GrpHdr><Stmt><Id>S1</Id>"
      "<CreDtTm>2024-03-31T23:00:00</CreDtTm><Acct><Id><IBAN>NL91ABNA0417164300</IBAN></Id><Ccy>EUR</Ccy></Acct>"
      "<Bal><Tp><CdOrPrtry><Cd>OPBD</Cd></CdOrPrtry></Tp><Amt Ccy=\"EUR\">1000.00</Amt><CdtDbtInd>CRDT</CdtDbtInd>"
      "<Dt><Dt>2024-03-01</Dt></Dt></Bal>";
  for (int i = first; i < first + entries; ++i) {
    const bool credit = i % 3 != 0;
    const int relation = i % (kRelations + 200);  // some counterparties are no relation
    xml += fmt::format(
        "<Ntry><Amt Ccy=\"EUR\">{}.{:02}</Amt><CdtDbtInd>{}</CdtDbtInd><Sts>BOOK</Sts><BookgDt><Dt>2024-03-{:02}</Dt>"
        "</BookgDt><AcctSvcrRef>R{}</AcctSvcrRef><BkTxCd><Domn><Cd>PMNT</Cd><Fmly><Cd>RCDT</Cd><SubFmlyCd>ESCT"
        "</SubFmlyCd></Fmly></Domn></BkTxCd><NtryDtls><TxDtls><RltdPties><{}><Nm>Klant {}</Nm></{}><{}Acct><Id><IBAN>{}"
        "</IBAN></Id></{}Acct></RltdPties><RmtInf><Ustrd>Betaling factuur F{} periode {}</Ustrd></RmtInf></TxDtls>"
        "</NtryDtls></Ntry>",
        10 + i % 990, i % 100, credit ? "CRDT" : "DBIT", 1 + i % 28, i, credit ? "Dbtr" : "Cdtr", relation,
        credit ? "Dbtr" : "Cdtr", credit ? "Dbtr" : "Cdtr", relation_iban(relation), credit ? "Dbtr" : "Cdtr", i, i % 12);
  }
  xml += "</Stmt></BkToCstmrStmt></Document>\n";
  return xml;
}

void seed_company(storage::Pool& pool) {
  auto seeded = pool.transaction([](storage::Connection& c) -> core::Result<void> {
    for (int n = 0; n < kRelations; ++n) {
      TRY(c.execute("INSERT INTO relations (company_id, id, name) VALUES ('bench', ?1, ?2)", fmt::format("R{:04}", n),
                    fmt::format("Klant {} B.V.", n)));
      TRY(c.execute("INSERT INTO relation_bank_accounts (company_id, relation_id, account_nr) VALUES ('bench', ?1, ?2)",
                    fmt::format("R{:04}", n), relation_iban(n)));
    }
    for (int n = 0; n < 20; ++n) {
      const bool regex = n % 2 == 0;
      TRY(c.execute("INSERT INTO bank_match_rules (id, company_id, name, priority, description_pattern, "
                    "target_account_id, match_mode) VALUES (?1, 'bench', ?2, ?3, ?4, '4000', ?5)",
                    fmt::format("brule_{}", n), fmt::format("regel {}", n), n,
                    regex ? fmt::format(R"(abonnement\s+{}\d+$)", n) : fmt::format("%contributie {}%", n),
                    regex ? "regex" : "like"));
    }
    // The rules' account and the default accounts are in the chart, so each is suggested.
    TRY(c.execute("INSERT INTO ledger_accounts (company_id, id, description, account_type) VALUES "
                  "('bench', '1300', 'Debiteuren', 'Balance'), ('bench', '8000', 'Omzet', 'ProfitLoss'), "
                  "('bench', '4000', 'Kosten', 'ProfitLoss'), ('bench', '47990', 'Te rubriceren', 'Balance'), "
                  "('bench', '80002', 'Te rubriceren ontvangsten', 'ProfitLoss')"));
    for (int n = 0; n < 500; ++n) {
      TRY(c.execute("INSERT INTO transactions (company_id, id, journal_id, description, period_number, fiscal_year, "
                    "date) VALUES ('bench', ?1, 'VERK', 'Factuur', 2, 2024, '2024-02-10')",
                    n + 1));
      TRY(c.execute("INSERT INTO transaction_lines (company_id, transaction_id, line_nr, account_id, effective_date, "
                    "description, amount, debit_credit, relation_id, invoice_ref) VALUES "
                    "('bench', ?1, 1, '1300', '2024-02-10', 'Factuur', ?2, 'Debit', ?3, ?4), "
                    "('bench', ?1, 2, '8000', '2024-02-10', 'Factuur', ?2, 'Credit', NULL, NULL)",
                    n + 1, fmt::format("{}.00", 100 + n), fmt::format("R{:04}", n * 2), fmt::format("F{}", n * 3)));
    }
    return {};
  });
  if (!seeded) throw std::runtime_error(seeded.error().display());
}

std::string form() {
  return "--QvB\r\nContent-Disposition: form-data; name=\"file\"; filename=\"bench.xml\"\r\n\r\n" + statement +
         "\r\n--QvB--\r\n";
}

bool post_upload(testing_support::HttpConnection& connection, const std::string& body, benchmark::State& state) {
  testing_support::HttpRequest request;
  request.method = "POST";
  request.target = "/api/v1/bank/parse?company_id=bench";
  request.headers = {{"x-session-id", server->session}, {"content-type", "multipart/form-data; boundary=QvB"}};
  request.body = body;
  auto reply = connection.write_request(request) ? connection.read_response() : std::nullopt;
  if (!reply || reply->status != 200) {
    state.SkipWithError(reply ? ("status " + std::to_string(reply->status) + ": " + reply->body.substr(0, 200)).c_str()
                              : "no reply");
    return false;
  }
  return true;
}

void BM_FirstUpload(benchmark::State& state) {
  server->api.db().exec("DELETE FROM settings WHERE company_id = 'bench' AND key = 'debtor_account_pattern'");
  if (state.range(0) == 1) {
    server->api.db().exec(
        "INSERT INTO settings (company_id, key, value) VALUES ('bench', 'debtor_account_pattern', '1300')");
  }
  testing_support::HttpConnection connection("127.0.0.1", server->port(), std::chrono::milliseconds(120'000));
  const std::string body = form();
  for (auto _ : state) {
    state.PauseTiming();
    server->api.db().exec("DELETE FROM bank_staging_lines WHERE company_id = 'bench'");
    state.ResumeTiming();
    if (!post_upload(connection, body, state)) break;
  }
  state.SetItemsProcessed(state.iterations() * kEntries);
}

void BM_RepeatUpload(benchmark::State& state) {
  testing_support::HttpConnection connection("127.0.0.1", server->port(), std::chrono::milliseconds(120'000));
  const std::string body = form();
  if (!post_upload(connection, body, state)) return;
  for (auto _ : state) {
    if (!post_upload(connection, body, state)) break;
  }
  state.SetItemsProcessed(state.iterations() * kEntries);
}

// ---- a first upload into a company that holds many staged lines ---------------------------------

constexpr int kLargeUploadEntries = 20'000;
std::string large_upload_form;
// Every staged line up to this id is one of the company's earlier lines; the uploads add after it.
std::int64_t staged_before_id = 0;
std::int64_t staged_rows = 0;

// Earlier statements of the company uploaded through the route until it holds `rows` staged lines
// (other entries than the measured upload's, so none of those is a duplicate), then a third of
// them booked and a third dismissed, as a company's staging looks after a few years.
void stage_earlier_lines(std::int64_t rows, benchmark::State& state) {
  server->api.db().exec(
      fmt::format("DELETE FROM bank_staging_lines WHERE company_id = 'bench' AND id > {}", staged_before_id));
  testing_support::HttpConnection connection("127.0.0.1", server->port(), std::chrono::milliseconds(600'000));
  for (std::int64_t first = staged_rows; first < rows; first += kLargeUploadEntries) {
    const int entries = static_cast<int>(std::min<std::int64_t>(kLargeUploadEntries, rows - first));
    const std::string body =
        "--QvB\r\nContent-Disposition: form-data; name=\"file\"; filename=\"earlier.xml\"\r\n\r\n" +
        generate_statement(entries, 2'000'000 + static_cast<int>(first)) + "\r\n--QvB--\r\n";
    if (!post_upload(connection, body, state)) bench::fail("the earlier statements were not staged");
  }
  server->api.db().exec(
      "UPDATE bank_staging_lines SET status = CASE id % 3 WHEN 1 THEN 'booked' WHEN 2 THEN 'dismissed' ELSE status "
      "END, booked_at = CASE id % 3 WHEN 1 THEN datetime('now') END WHERE company_id = 'bench'");
  server->api.db().exec("ANALYZE");
  staged_rows = server->api.db().count("SELECT COUNT(*) FROM bank_staging_lines WHERE company_id = 'bench'");
  staged_before_id = server->api.db().count("SELECT COALESCE(MAX(id), 0) FROM bank_staging_lines");
}

// A first upload of 20 000 entries into company bench after `state.range(0)` earlier staged lines.
// Compare the figures of 0 and of 100 000 staged lines.
void BM_FirstUploadAfterStagedLines(benchmark::State& state) {
  if (state.range(0) < staged_rows) bench::fail("the staged lines only grow: run the smaller count first");
  stage_earlier_lines(state.range(0), state);
  if (large_upload_form.empty()) {
    large_upload_form = "--QvB\r\nContent-Disposition: form-data; name=\"file\"; filename=\"bench.xml\"\r\n\r\n" +
                        generate_statement(kLargeUploadEntries, 1'000'000) + "\r\n--QvB--\r\n";
  }
  testing_support::HttpConnection connection("127.0.0.1", server->port(), std::chrono::milliseconds(600'000));
  for (auto _ : state) {
    state.PauseTiming();
    server->api.db().exec(
        fmt::format("DELETE FROM bank_staging_lines WHERE company_id = 'bench' AND id > {}", staged_before_id));
    state.ResumeTiming();
    if (!post_upload(connection, large_upload_form, state)) break;
  }
  state.counters["staged_before"] = static_cast<double>(
      server->api.db().count(fmt::format("SELECT COUNT(*) FROM bank_staging_lines WHERE id <= {}", staged_before_id)));
  state.counters["staged_after"] =
      static_cast<double>(server->api.db().count("SELECT COUNT(*) FROM bank_staging_lines"));
  state.SetItemsProcessed(state.iterations() * kLargeUploadEntries);
}
BENCHMARK(BM_FirstUploadAfterStagedLines)
    ->Arg(0)
    ->Arg(100'000)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(3.0)
    ->UseRealTime();

void BM_XmllintSameFile(benchmark::State& state) {
  const std::string command = "xmllint --noout " + statement_path.string();
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError("xmllint failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kEntries);
}

// ---- the real server's memory on the largest statements -------------------------------------

constexpr double kMiB = 1024.0 * 1024.0;
constexpr std::size_t kEntriesTaken = 199'990;  // about the most entries the route takes from one file
// What a file may hold at most so that its form stays under the body cap.
constexpr std::size_t kLargestFileBytes = bank::kUploadBodyMaxBytes - 4096;

std::string mt940_file(std::size_t entries, std::size_t size_bytes) {
  const std::string head = ":20:BENCH\n:25:NL91ABNA0417164300EUR\n:28C:1/1\n:60F:C240301EUR1000,00\n";
  const std::string tail = ":62F:C240331EUR1000,00\n";
  return fill_statement(head, tail, entries, size_bytes, [](std::size_t i, std::size_t description) {
    return fmt::format(":61:2403{:02}{}{},{:02}NTRFNONREF//R{:07}\n:86:{}\n/NAME/Klant {:06}\n/IBAN/NL02RABO{:010}\n",
                       1 + i % 28, i % 3 != 0 ? 'C' : 'D', 10 + i % 990, i % 100, i, bank_words(description, i),
                       i % 5000, i % 5000);
  });
}

// The default profile "csv": date, signed amount, description, name, IBAN.
std::string csv_file(std::size_t entries, std::size_t size_bytes) {
  const std::string head = "datum,bedrag,omschrijving,naam,rekening\n";
  return fill_statement(head, "", entries, size_bytes, [](std::size_t i, std::size_t description) {
    return fmt::format("2024-03-{:02},{}{}.{:02},\"{}\",Klant {:06},NL02RABO{:010}\n", 1 + i % 28,
                       i % 3 != 0 ? "" : "-", 10 + i % 990, i % 100, bank_words(description, i), i % 5000, i % 5000);
  });
}

// Uploads `file` (`copies` at once) to a fresh server and reports its cost.
void server_peak(benchmark::State& state, const std::string& filename, const std::string& file, int copies = 1) {
  // Its first administrator imports bank statements into company "default".
  const bench::ServerExecutable real;
  const std::string target = "/api/v1/bank/parse?company_id=default";
  // The code paths and the allocator's arenas warmed up by a small upload first.
  const std::string small = filename.ends_with(".xml")   ? camt053_file(10, 8'000)
                            : filename.ends_with(".sta") ? mt940_file(10, 4'000)
                                                         : csv_file(10, 2'000);
  if (auto warm = real.upload(target, filename, small); warm.status != 200) {
    state.SkipWithError(fmt::format("status {}: {}", warm.status, warm.reply_start).c_str());
    return;
  }
  double rss_before = 0;
  double cpu_before = 0;
  std::vector<bench::ServerExecutable::Upload> uploads(static_cast<std::size_t>(copies));
  for (auto _ : state) {
    real.reset_peak();
    rss_before = bench::status_mib(real.pid(), "VmRSS:");
    cpu_before = bench::cpu_seconds(real.pid());
    std::vector<std::thread> clients;
    for (int i = 0; i < copies; ++i) {
      clients.emplace_back([&, i] { uploads[static_cast<std::size_t>(i)] = real.upload(target, filename, file); });
    }
    for (auto& client : clients) client.join();
  }
  const double peak = bench::status_mib(real.pid(), "VmHWM:");
  for (const auto& upload : uploads) {
    if (upload.status != 200) state.SkipWithError(fmt::format("status {}: {}", upload.status, upload.reply_start).c_str());
  }
  state.counters["file_mib"] = static_cast<double>(file.size()) / kMiB;
  state.counters["server_peak_mib"] = peak;
  state.counters["server_rise_mib"] = peak - rss_before;
  state.counters["cap_multiple"] = peak / (static_cast<double>(bank::kUploadBodyMaxBytes) / kMiB);
  state.counters["server_cpu_s"] = bench::cpu_seconds(real.pid()) - cpu_before;
  state.counters["reply_mib"] = static_cast<double>(uploads.front().reply_bytes) / kMiB;
}

// The statement of the report: 58 MiB, 190 000 entries.
void BM_ServerPeakCamt190k(benchmark::State& state) {
  server_peak(state, "bench.xml", camt053_file(190'000, 58u << 20), static_cast<int>(state.range(0)));
}
BENCHMARK(BM_ServerPeakCamt190k)->Arg(1)->Arg(2)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ServerPeakLargestCamt(benchmark::State& state) {
  server_peak(state, "bench.xml", camt053_file(kEntriesTaken, kLargestFileBytes));
}
BENCHMARK(BM_ServerPeakLargestCamt)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ServerPeakLargestMt940(benchmark::State& state) {
  server_peak(state, "bench.sta", mt940_file(kEntriesTaken, kLargestFileBytes));
}
BENCHMARK(BM_ServerPeakLargestMt940)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ServerPeakLargestCsv(benchmark::State& state) {
  server_peak(state, "bench.csv", csv_file(kEntriesTaken, kLargestFileBytes));
}
BENCHMARK(BM_ServerPeakLargestCsv)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK(BM_FirstUpload)->ArgName("own_pattern")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();
BENCHMARK(BM_RepeatUpload)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();
BENCHMARK(BM_XmllintSameFile)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();

int main(int argc, char** argv) {
  server = std::make_unique<bench::Server>(
      [](http::Router& routes, const std::shared_ptr<const http::AppState>& state) {
        routes.nest("/api/v1/bank", bank::bank_router(state));
      },
      bench::ServerSetup{.body_size_max_bytes = bank::kUploadBodyMaxBytes});
  seed_company(server->pool());
  statement = generate_statement();
  statement_path = std::filesystem::temp_directory_path() / "quorvane-bench-camt053.xml";
  std::ofstream(statement_path, std::ios::binary) << statement;

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  server.reset();
  std::filesystem::remove(statement_path);
  return 0;
}
