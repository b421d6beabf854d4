// POST /api/v1/bank/parse on a generated camt.053.001.02 statement of 10 000 entries, against a
// company with 1 000 relations (each with an IBAN), 20 match rules (half of them regular
// expressions) and 500 open items: the first upload (read, match, stage every entry) and the
// repeat upload (everything staged already), next to `xmllint --noout` of the same file, which
// only parses it. Run all three in one session and compare.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "bank/routes.hpp"
#include "support.hpp"

namespace {

std::unique_ptr<bench::Server> server;
std::string statement;
std::filesystem::path statement_path;

constexpr int kEntries = 10'000;
constexpr int kRelations = 1'000;

std::string relation_iban(int n) { return fmt::format("NL{:02}BANK{:010}", n % 100, n); }

std::string generate_statement() {
  std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Document xmlns=\"urn:iso:std:iso:20022:tech:xsd:camt.053.001.02\">"
      "<BkToCstmrStmt><GrpHdr><MsgId>BENCH</MsgId><CreDtTm>2024-03-31T23:00:00</CreDtTm></GrpHdr><Stmt><Id>S1</Id>"
      "<CreDtTm>2024-03-31T23:00:00</CreDtTm><Acct><Id><IBAN>NL91ABNA0417164300</IBAN></Id><Ccy>EUR</Ccy></Acct>"
      "<Bal><Tp><CdOrPrtry><Cd>OPBD</Cd></CdOrPrtry></Tp><Amt Ccy=\"EUR\">1000.00</Amt><CdtDbtInd>CRDT</CdtDbtInd>"
      "<Dt><Dt>2024-03-01</Dt></Dt></Bal>";
  for (int i = 0; i < kEntries; ++i) {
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
    TRY(c.execute("INSERT INTO ledger_accounts (company_id, id, description, account_type) VALUES "
                  "('bench', '1300', 'Debiteuren', 'Balance'), ('bench', '8000', 'Omzet', 'ProfitLoss')"));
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

}  // namespace

BENCHMARK(BM_FirstUpload)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();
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
