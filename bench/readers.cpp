// The readers of uploaded files. Two kinds of figures:
//
// - Parse time of the real files in the shared test data, per reader (every CAMT.053 statement,
//   every UBL invoice and credit note, every XAF and CLAIR audit file, every MT940 statement),
//   all files of a reader once per iteration.
// - Peak resident memory of one parse of the largest uploads a route takes, in MiB above what the
//   process held before it: the CAMT.053 reader against the 64 MiB cap of POST /bank/parse and
//   the xlsx reader against the 2 MiB cap of POST /journals/parse-saldibalans. Each such parse
//   runs in a child process of its own, so the figure is not hidden by memory that an earlier
//   parse left in the allocator; the counter `peak_rss_mib` is the child's peak minus its
//   resident memory just before the parse, and `refused` says whether the reader refused the file.
// - Hostile statements of 60 MB for the MT940 and bank CSV readers (a file of :86: lines at the
//   line bound made of repeated labels; one CSV row of commas): the same peak, its multiple of
//   the input (`input_multiple`), the parse's own seconds in the child (`parse_s`) and whether
//   the reader refused the file.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bank/readers.hpp"
#include "exchange/ubl.hpp"
#include "journal/xlsx_reader.hpp"
#include "support.hpp"
#include "xaf/readers.hpp"

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kCamtBodyCapBytes = 64u << 20;
constexpr std::size_t kXlsxBodyCapBytes = 2u << 20;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// QUORVANE_TESTDATA_DIR from the environment, else the build's.
fs::path testdata_root() {
  if (const char* env = std::getenv("QUORVANE_TESTDATA_DIR"); env != nullptr && *env != '\0') return env;
  return QUORVANE_TESTDATA_DIR;
}

// Every file under `folder` of the shared test data whose name passes `keep`, sorted by path.
template <class Keep>
std::vector<std::string> testdata_files(const std::string& folder, Keep keep) {
  std::vector<fs::path> paths;
  for (const auto& entry : fs::recursive_directory_iterator(testdata_root() / folder)) {
    if (entry.is_regular_file() && keep(entry.path())) paths.push_back(entry.path());
  }
  std::sort(paths.begin(), paths.end());
  std::vector<std::string> files;
  for (const auto& path : paths) files.push_back(read_file(path));
  return files;
}

bool has_extension(const fs::path& path, std::initializer_list<const char*> extensions) {
  const std::string extension = path.extension().string();
  for (const char* e : extensions) {
    if (extension == e) return true;
  }
  return false;
}

// ---- parse time of the real files -------------------------------------------------------------

void BM_CamtRealFiles(benchmark::State& state) {
  const auto files = testdata_files("camt053", [](const fs::path& p) {
    return !p.parent_path().filename().string().starts_with("xsd") &&
           !has_extension(p, {".json", ".pydata", ".zip", ".xsd"});
  });
  const core::Date today = *core::Date::from_ymd(2026, 1, 2);
  std::size_t bytes = 0;
  for (auto _ : state) {
    for (const auto& file : files) {
      auto parsed = bank::parse_camt053(file, today);
      benchmark::DoNotOptimize(parsed);
      bytes += file.size();
    }
  }
  state.counters["files"] = static_cast<double>(files.size());
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_CamtRealFiles)->Unit(benchmark::kMicrosecond);

void BM_UblRealFiles(benchmark::State& state) {
  const auto files = testdata_files("ubl", [](const fs::path& p) {
    const std::string path = p.string();
    return has_extension(p, {".xml"}) && path.find("/xsd/") == std::string::npos;
  });
  std::size_t bytes = 0;
  for (auto _ : state) {
    for (const auto& file : files) {
      auto parsed = exchange::parse_ubl_invoice(file);
      benchmark::DoNotOptimize(parsed);
      bytes += file.size();
    }
  }
  state.counters["files"] = static_cast<double>(files.size());
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_UblRealFiles)->Unit(benchmark::kMicrosecond);

void BM_AuditRealFiles(benchmark::State& state) {
  auto files = testdata_files("xaf", [](const fs::path& p) {
    return has_extension(p, {".xml"}) && p.parent_path().filename() != "xsd";
  });
  for (auto& clair : testdata_files("clair", [](const fs::path& p) { return has_extension(p, {".xml"}); })) {
    files.push_back(std::move(clair));
  }
  std::size_t bytes = 0;
  for (auto _ : state) {
    for (const auto& file : files) {
      auto parsed = xaf::parse_audit_upload(file);
      benchmark::DoNotOptimize(parsed);
      bytes += file.size();
    }
  }
  state.counters["files"] = static_cast<double>(files.size());
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_AuditRealFiles)->Unit(benchmark::kMicrosecond);

void BM_Mt940RealFiles(benchmark::State& state) {
  const auto files = testdata_files("mt940", [](const fs::path& p) { return !has_extension(p, {".yml"}); });
  std::size_t bytes = 0;
  for (auto _ : state) {
    for (const auto& file : files) {
      auto parsed = bank::parse_mt940(file);
      benchmark::DoNotOptimize(parsed);
      bytes += file.size();
    }
  }
  state.counters["files"] = static_cast<double>(files.size());
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_Mt940RealFiles)->Unit(benchmark::kMicrosecond);

// ---- peak resident memory ---------------------------------------------------------------------

struct PeakMeasure {
  double peak_mib = 0;
  bool refused = false;
  double seconds = 0;  // of the parse alone
};

// Runs `parse` (which answers whether the reader took the file) in a child process and reports
// the child's peak resident memory above its resident memory just before the call.
template <class Parse>
PeakMeasure measure_peak(Parse parse) {
  int pipe_ends[2];
  if (pipe(pipe_ends) != 0) return {};
  const pid_t child = fork();
  if (child == 0) {
    close(pipe_ends[0]);
    malloc_trim(0);
    const double before = bench::reset_peak_rss();
    const auto start = std::chrono::steady_clock::now();
    const bool accepted = parse();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    const double peak = bench::peak_rss_mib();
    const std::string answer =
        fmt::format("{:.3f} {} {:.6f}", peak > before ? peak - before : 0.0, accepted ? 0 : 1, took.count());
    [[maybe_unused]] auto written = write(pipe_ends[1], answer.data(), answer.size());
    _exit(0);
  }
  close(pipe_ends[1]);
  char buffer[64] = {};
  const auto n = read(pipe_ends[0], buffer, sizeof buffer - 1);
  close(pipe_ends[0]);
  waitpid(child, nullptr, 0);
  double mib = 0;
  int refused = 0;
  double seconds = 0;
  if (n > 0) std::sscanf(buffer, "%lf %d %lf", &mib, &refused, &seconds);
  return {mib, refused != 0, seconds};
}

// A camt.053.001.02 statement of about `size_bytes`: realistic entries, or the smallest entries
// the reader takes.
std::string camt_statement(std::size_t size_bytes, bool minimal) {
  std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Document xmlns=\"urn:iso:std:iso:20022:tech:xsd:camt.053.001.02\">"
      "<BkToCstmrStmt><GrpHdr><MsgId>BENCH</MsgId></GrpHdr><Stmt><Acct><Id><IBAN>NL91ABNA0417164300</IBAN></Id>"
      "<Ccy>EUR</Ccy></Acct>";
  const std::string tail = "</Stmt></BkToCstmrStmt></Document>\n";
  for (std::size_t i = 0; xml.size() + tail.size() < size_bytes; ++i) {
    if (minimal) {
      xml += "<Ntry><Amt>1</Amt><CdtDbtInd>CRDT</CdtDbtInd><BookgDt><Dt>2024-03-05</Dt></BookgDt></Ntry>";
    } else {
      xml += fmt::format(
          "<Ntry><Amt Ccy=\"EUR\">{}.{:02}</Amt><CdtDbtInd>CRDT</CdtDbtInd><Sts>BOOK</Sts><BookgDt><Dt>2024-03-{:02}"
          "</Dt></BookgDt><AcctSvcrRef>R{}</AcctSvcrRef><BkTxCd><Domn><Cd>PMNT</Cd></Domn></BkTxCd><NtryDtls><TxDtls>"
          "<RltdPties><Dbtr><Nm>Klant {}</Nm></Dbtr><DbtrAcct><Id><IBAN>NL02RABO{:010}</IBAN></Id></DbtrAcct>"
          "</RltdPties><RmtInf><Ustrd>Betaling factuur F{} periode {}</Ustrd></RmtInf></TxDtls></NtryDtls></Ntry>",
          10 + i % 990, i % 100, 1 + i % 28, i, i % 1000, i % 1000, i, i % 12);
    }
  }
  return xml + tail;
}

// As many entries as fit the upload cap (the reader takes 200 000), each with the texts that are
// kept long enough to live on the heap: about what an accepted statement can cost at most.
std::string camt_most_entries() {
  std::string xml =
      "<Document><BkToCstmrStmt><Stmt><Acct><Id><IBAN>NL91ABNA0417164300</IBAN></Id></Acct>";
  for (int i = 0; i < 199'990 && xml.size() < kCamtBodyCapBytes - 4096; ++i) {
    xml += fmt::format(
        "<Ntry><Amt>{}.00</Amt><CdtDbtInd>CRDT</CdtDbtInd><BookgDt><Dt>2024-03-05</Dt></BookgDt><AcctSvcrRef>"
        "REF-{:012}</AcctSvcrRef><NtryDtls><TxDtls><RltdPties><Dbtr><Nm>Klant nummer {:06}</Nm></Dbtr><DbtrAcct><Id>"
        "<IBAN>NL02RABO{:010}</IBAN></Id></DbtrAcct></RltdPties><RmtInf><Ustrd>Factuur {:08}</Ustrd></RmtInf></TxDtls>"
        "</NtryDtls></Ntry>",
        i % 1000, i, i, i, i);
  }
  return xml + "</Stmt></BkToCstmrStmt></Document>";
}

// A document of only empty elements under the root: the most elements a byte can buy.
std::string camt_empty_elements(std::size_t size_bytes) {
  std::string xml = "<Document><BkToCstmrStmt>";
  xml.reserve(size_bytes + 64);
  while (xml.size() + 32 < size_bytes) xml += "<a/>";
  return xml + "</BkToCstmrStmt></Document>";
}

void camt_peak(benchmark::State& state, const std::string& text) {
  const core::Date today = *core::Date::from_ymd(2026, 1, 2);
  PeakMeasure measure;
  for (auto _ : state) {
    measure = measure_peak([&] { return bank::parse_camt053(text, today).has_value(); });
  }
  state.counters["upload_mib"] = static_cast<double>(text.size()) / (1u << 20);
  state.counters["peak_rss_mib"] = measure.peak_mib;
  state.counters["cap_multiple"] = measure.peak_mib / (static_cast<double>(kCamtBodyCapBytes) / (1u << 20));
  state.counters["refused"] = measure.refused ? 1 : 0;
}

void BM_CamtPeakRealisticEntries(benchmark::State& state) { camt_peak(state, camt_statement(kCamtBodyCapBytes - 4096, false)); }
BENCHMARK(BM_CamtPeakRealisticEntries)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_CamtPeakSmallestEntries(benchmark::State& state) { camt_peak(state, camt_statement(kCamtBodyCapBytes - 4096, true)); }
BENCHMARK(BM_CamtPeakSmallestEntries)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_CamtPeakMostEntriesTaken(benchmark::State& state) { camt_peak(state, camt_most_entries()); }
BENCHMARK(BM_CamtPeakMostEntriesTaken)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_CamtPeakEmptyElements(benchmark::State& state) { camt_peak(state, camt_empty_elements(kCamtBodyCapBytes - 4096)); }
BENCHMARK(BM_CamtPeakEmptyElements)->Iterations(1)->Unit(benchmark::kMillisecond);

// ---- hostile statements of the MT940 and bank CSV readers ---------------------------------------

constexpr std::size_t kHostileBytes = 60'000'000;

void hostile_peak(benchmark::State& state, const std::string& text, const std::function<bool()>& parse) {
  PeakMeasure measure;
  for (auto _ : state) measure = measure_peak(parse);
  const double input_mib = static_cast<double>(text.size()) / (1u << 20);
  state.counters["upload_mib"] = input_mib;
  state.counters["peak_rss_mib"] = measure.peak_mib;
  state.counters["input_multiple"] = measure.peak_mib / input_mib;
  state.counters["parse_s"] = measure.seconds;
  state.counters["refused"] = measure.refused ? 1 : 0;
}

// Entries whose ":86:" line is as long as the reader takes, all of it "NAAM: " repeated: the
// labels' search for the end of each name is where a quadratic reading would show.
void BM_Mt940HostileLabelLines(benchmark::State& state) {
  std::string labels;
  while (labels.size() + 6 <= bank::kMt940LineBytesMax - 4) labels += "NAAM: ";
  std::string text = ":20:BENCH\n:25:NL91ABNA0417164300EUR\n:60F:C240301EUR0,00\n";
  text.reserve(kHostileBytes + 8192);
  std::size_t entries = 0;
  for (; text.size() < kHostileBytes; ++entries) {
    text += fmt::format(":61:2403{:02}C{},00NTRFNONREF\n:86:", 1 + entries % 28, 1 + entries % 1000);
    text += labels;
    text += '\n';
  }
  text += ":62F:C240331EUR0,00\n";
  // The whole file read, or refused: parse_mt940 keeps every entry, as the upload does.
  hostile_peak(state, text, [&] { return bank::parse_mt940(text).has_value(); });
  state.counters["entries"] = static_cast<double>(entries);
}
BENCHMARK(BM_Mt940HostileLabelLines)->Iterations(1)->Unit(benchmark::kMillisecond);

// One ":86:" line of 1 MB of labels: refused by the line bound.
void BM_Mt940HostileLongLine(benchmark::State& state) {
  std::string text = ":20:BENCH\n:25:NL91ABNA0417164300EUR\n:61:240305C1,00NTRFNONREF\n:86:";
  while (text.size() < 1'000'000) text += "NAAM: ";
  text += '\n';
  hostile_peak(state, text, [&] { return bank::parse_mt940(text).has_value(); });
}
BENCHMARK(BM_Mt940HostileLongLine)->Iterations(1)->Unit(benchmark::kMillisecond);

// The header of the default profile's five columns, then one row of 60 million empty fields.
void BM_CsvHostileRowOfCommas(benchmark::State& state) {
  std::string text = "datum,bedrag,omschrijving,naam,iban\n";
  text.append(kHostileBytes, ',');
  text += '\n';
  hostile_peak(state, text, [&] { return bank::parse_bank_csv(text, bank::default_csv_profile(), "").has_value(); });
}
BENCHMARK(BM_CsvHostileRowOfCommas)->Iterations(1)->Unit(benchmark::kMillisecond);

// A workbook of the given parts, deflated, as bytes.
std::string zip_parts(const std::map<std::string, std::string>& parts) {
  const fs::path path = fs::temp_directory_path() / fmt::format("bench-readers-{}.xlsx", getpid());
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  for (const auto& [name, content] : parts) {
    zip_source_t* source = zip_source_buffer(archive, content.data(), content.size(), 0);
    const auto index = zip_file_add(archive, name.c_str(), source, ZIP_FL_OVERWRITE);
    zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 9);
  }
  zip_close(archive);
  std::string bytes = read_file(path);
  fs::remove(path);
  return bytes;
}

std::map<std::string, std::string> workbook(const std::string& sheet_data, const std::string& shared_strings = "") {
  std::map<std::string, std::string> parts = {
      {"[Content_Types].xml", "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\"/>"},
      {"_rels/.rels",
       "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\"><Relationship Id=\"rId1\" "
       "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument\" "
       "Target=\"xl/workbook.xml\"/></Relationships>"},
      {"xl/workbook.xml",
       "<workbook xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
       "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\"><sheets><sheet name=\"B\" "
       "sheetId=\"1\" r:id=\"rId1\"/></sheets></workbook>"},
      {"xl/_rels/workbook.xml.rels",
       "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\"><Relationship Id=\"rId1\" "
       "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet\" "
       "Target=\"worksheets/sheet1.xml\"/><Relationship Id=\"rId2\" "
       "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/sharedStrings\" "
       "Target=\"sharedStrings.xml\"/></Relationships>"},
      {"xl/worksheets/sheet1.xml",
       "<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"><sheetData>" + sheet_data +
           "</sheetData></worksheet>"},
  };
  if (!shared_strings.empty()) {
    parts["xl/sharedStrings.xml"] =
        "<sst xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">" + shared_strings + "</sst>";
  }
  return parts;
}

std::string column_name(std::size_t column) {
  std::string name;
  for (std::size_t n = column + 1; n > 0; n = (n - 1) / 26) name.insert(name.begin(), static_cast<char>('A' + (n - 1) % 26));
  return name;
}

// A bridge statement as large as the reader takes: `rows` rows of `columns` cells, the first
// column an account with its name (a shared string), the others amounts.
std::string dense_workbook(std::size_t rows, std::size_t columns) {
  std::string sheet;
  std::string strings;
  for (std::size_t r = 1; r <= rows; ++r) {
    sheet += fmt::format("<row r=\"{}\">", r);
    sheet += fmt::format("<c r=\"A{}\" t=\"s\"><v>{}</v></c>", r, r - 1);
    strings += fmt::format("<si><t>{:04} Rekening nummer {}</t></si>", r % 10000, r);
    for (std::size_t c = 1; c < columns; ++c) {
      sheet += fmt::format("<c r=\"{}{}\"><v>{}.{:02}</v></c>", column_name(c), r, r * c, c);
    }
    sheet += "</row>";
  }
  return zip_parts(workbook(sheet, strings));
}

void xlsx_peak(benchmark::State& state, const std::string& bytes) {
  PeakMeasure measure;
  for (auto _ : state) {
    measure = measure_peak([&] { return journal::read_first_sheet(bytes).has_value(); });
  }
  state.counters["upload_mib"] = static_cast<double>(bytes.size()) / (1u << 20);
  state.counters["peak_rss_mib"] = measure.peak_mib;
  state.counters["cap_multiple"] = measure.peak_mib / (static_cast<double>(kXlsxBodyCapBytes) / (1u << 20));
  state.counters["refused"] = measure.refused ? 1 : 0;
}

// The small workbook whose sheet unpacks to 63.6 MB of empty elements.
void BM_XlsxPeakEmptyElements(benchmark::State& state) {
  std::string sheet;
  sheet.reserve(64u << 20);
  while (sheet.size() < 63'600'000) sheet += "<a/>";
  xlsx_peak(state, zip_parts(workbook(sheet)));
}
BENCHMARK(BM_XlsxPeakEmptyElements)->Iterations(1)->Unit(benchmark::kMillisecond);

// The same trick in the shared strings: a million short strings.
void BM_XlsxPeakManySharedStrings(benchmark::State& state) {
  std::string strings;
  for (int i = 0; i < 4'000'000; ++i) strings += "<si><t>x</t></si>";
  xlsx_peak(state, zip_parts(workbook("<row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c></row>", strings)));
}
BENCHMARK(BM_XlsxPeakManySharedStrings)->Iterations(1)->Unit(benchmark::kMillisecond);

// One long shared string that every cell of a wide range refers to.
void BM_XlsxPeakRepeatedLongString(benchmark::State& state) {
  std::string sheet;
  for (int r = 1; r <= 200; ++r) {
    sheet += fmt::format("<row r=\"{}\">", r);
    for (int c = 0; c < 200; ++c) sheet += fmt::format("<c r=\"{}{}\" t=\"s\"><v>0</v></c>", column_name(c), r);
    sheet += "</row>";
  }
  std::string shared = "<si><t>";
  shared.append(30'000, 'x');
  shared += "</t></si>";
  xlsx_peak(state, zip_parts(workbook(sheet, shared)));
}
BENCHMARK(BM_XlsxPeakRepeatedLongString)->Iterations(1)->Unit(benchmark::kMillisecond);

// Dense bridge statements: a large real-looking one, and ones at and beyond the cell budget.
void BM_XlsxPeakDense(benchmark::State& state) {
  xlsx_peak(state, dense_workbook(static_cast<std::size_t>(state.range(0)), static_cast<std::size_t>(state.range(1))));
}
BENCHMARK(BM_XlsxPeakDense)->Args({2'000, 10})->Args({4'000, 10})->Args({20'000, 10})->Args({100'000, 20})
    ->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
