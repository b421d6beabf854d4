// GET /api/v1/annual-report/pdf: the report as an A4 PDF, read back with poppler's tools
// (pdftotext, pdfinfo, pdffonts) and checked with qpdf.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>

#include "fixture.hpp"
#include "support/temp_dir.hpp"

namespace annual_report_test {
namespace {

// One millimetre is 72 / 25.4 points, so layout positions can be written in millimetres and
// compared with the points that the tools report.
constexpr double kPointsPerMm = 2.834646;
// An A4 page is 297 mm high, and 297 * 2.834646 gives 841.89 points. It is used to turn a height
// measured from the foot of the page into one measured from its top.
constexpr double kPageHeightPoints = 841.8898;

// Output of a command line the test wrote itself (no outside input reaches it), and its status.
std::pair<int, std::string> run(const std::string& command) {
  // Standard error is merged into the output, so a tool's complaint shows up in the failure
  // message of the test that called it.
  std::string out;
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  // When no pipe can be opened the status is -1, which no exit code equals, so a check for 0
  // fails.
  if (!pipe) return {-1, ""};
  char buffer[4096];
  while (std::size_t n = fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  // The loop above has read to the end of the output before the pipe is closed. pclose() returns a
  // wait status rather than the exit code, which WEXITSTATUS takes out of it.
  const int status = pclose(pipe);
  return {WEXITSTATUS(status), out};
}

// A word as pdftotext places it: x is the left edge of its box and y_max the lower edge, both in
// points, with y counted downwards from the top of the page. Pages count from 1.
struct Word {
  std::string text;
  double x = 0;
  double y_max = 0;
  int page = 0;
};

class ReportPdf : public AnnualReportApi {
 protected:
  // Requests the PDF and writes the body to a new file whatever the status was, so a caller that
  // cares must pass reply_out and check the status before giving the file to a tool.
  std::filesystem::path fetch(const std::string& query, const HeaderList& who, HttpResponse* reply_out = nullptr) {
    auto reply = get(ar("/pdf?" + query), who);
    if (reply_out) *reply_out = reply;
    // The counter gives each fetch of a test its own file, so a second report does not overwrite
    // the first.
    const auto path = dir / ("report" + std::to_string(++files) + ".pdf");
    // The stream is a temporary, destroyed at the end of this statement. That flushes and closes
    // the file before the path goes to another process.
    std::ofstream(path, std::ios::binary) << reply.body;
    return path;
  }
  // With -layout the columns of a table stay beside each other on one line, which the pattern for
  // a label followed by its two amounts depends on. The final "-" sends the text to standard
  // output.
  static std::string text_of(const std::filesystem::path& pdf) { return run("pdftotext -layout " + pdf.string() + " -").second; }
  // Reads the XHTML that pdftotext -bbox prints, one word element to a line, and keeps the order
  // of that output. The text is taken as it stands in the markup, so an ampersand would appear as
  // an entity, not as "&".
  static std::vector<Word> words_of(const std::filesystem::path& pdf) {
    const std::string html = run("pdftotext -bbox " + pdf.string() + " -").second;
    std::vector<Word> words;
    static const std::regex word_re(
        R"re(<word xMin="([0-9.]+)" yMin="[0-9.]+" xMax="[0-9.]+" yMax="([0-9.]+)">([^<]*)</word>)re");
    int page = 0;
    std::istringstream lines(html);
    for (std::string line; std::getline(lines, line);) {
      // A page element opens before its words, so counting here gives the words that follow the
      // right page number, starting at 1.
      if (line.find("<page ") != std::string::npos) ++page;
      std::smatch m;
      // The groups are xMin, yMax and the text, in that order. Lines without a word, such as the
      // page elements, do not match and are passed over.
      if (std::regex_search(line, m, word_re)) words.push_back({m[3], std::stod(m[1]), std::stod(m[2]), page});
    }
    return words;
  }
  // Returns the first word on the page that equals the text exactly, or null. The pointer points
  // into the given vector, so that vector must outlive it and stay unchanged.
  static const Word* find_word(const std::vector<Word>& words, const std::string& text, int page) {
    for (const auto& w : words) {
      if (w.text == text && w.page == page) return &w;
    }
    return nullptr;
  }

  testing_support::TempDir dir;
  int files = 0;
};

TEST_F(ReportPdf, TheReportOfTheDefaultCompanyPrintsWithItsFiguresAndLayout) {
  const HeaderList root = session_of(admin_);
  exec("UPDATE companies SET name = '\u0141\u00f3d\u017a & Zoon (\u00d8rsted)', city = 'Utrecht' WHERE id = 'default'");
  const auto account = [&](const std::string& id, const std::string& description, const std::string& type) {
    auto reply = post("/api/v1/ledger?company_id=default",
                      Json::object({{"company_id", "default"}, {"id", id}, {"description", description},
                                    {"account_type", type}})
                          .dump(),
                      root);
    // A fatal assertion needs a function that returns nothing, and it leaves just this lambda: the
    // test itself goes on after a failure here.
    ASSERT_EQ(reply.status, 200) << reply.body;
  };
  account("1100", "Bank", "Balance");
  account("0500", "Kapitaal", "Balance");
  account("8000", "Omzet", "ProfitLoss");
  account("8500", "Rentelasten", "ProfitLoss");
  const auto section = [&](const std::string& parent, const std::string& label) {
    auto reply = post(ar("/sections"), R"({"company_id":"default","parent":")" + parent + R"(","label":")" + label + "\"}",
                      root);
    // This lambda returns a value, so it has to use EXPECT, since ASSERT would not compile here. A
    // reply without a whole-number id yields "-1".
    EXPECT_EQ(reply.status, 200) << reply.body;
    return std::to_string(reply.json()["id"].as_int64().value_or(-1));
  };
  const auto place = [&](const std::string& id, const std::string& account_id) {
    auto reply = post(ar("/sections/accounts"),
                      R"({"company_id":"default","section_id":)" + id + R"(,"account_id":")" + account_id + "\"}", root);
    EXPECT_EQ(reply.status, 200) << reply.body;
  };
  // The inner call creates the section and returns its id, which the outer call then uses to place
  // the account. Voorzieningen is created without a placement on purpose, to get a section with
  // nothing to add up.
  place(section("balance_assets", "Liquide middelen"), "1100");
  place(section("balance_liabilities", "Eigen vermogen"), "0500");
  section("balance_liabilities", "Voorzieningen");
  place(section("pl_revenue", "Netto-omzet"), "8000");
  place(section("pl_financial", "Rentelasten"), "8500");
  // Interest is debited and Bank credited for 1234567.89. With no other entry made here, Bank ends
  // below zero, which the report must print as "(1.234.567,89)": brackets for the minus, dots for
  // thousands and a comma for the decimals.
  auto booked = post("/api/v1/journals/book?force=true&company_id=default",
                     Json::object({{"company_id", "default"}, {"id", 0}, {"journal_id", "MEMO"},
                                   {"description", "Rente"}, {"period_number", 6}, {"fiscal_year", 2025},
                                   {"date", "2025-06-30"},
                                   {"lines", Json::array({Json::object({{"line_nr", 1}, {"account_id", "8500"},
                                                                        {"effective_date", "2025-06-30"},
                                                                        {"description", "rente"},
                                                                        {"amount", "1234567.89"},
                                                                        {"debit_credit", "Debit"}}),
                                                          Json::object({{"line_nr", 2}, {"account_id", "1100"},
                                                                        {"effective_date", "2025-06-30"},
                                                                        {"description", "rente"},
                                                                        {"amount", "1234567.89"},
                                                                        {"debit_credit", "Credit"}})})}})
                         .dump(),
                     root);
  ASSERT_EQ(booked.status, 200) << booked.body;
  // "Handel in " and the x's take 70 bytes; a space and the y's would make it 131, so the line
  // must break between them. The \n\n stands in a raw string, so it reaches the server as a JSON
  // escape and separates two paragraphs.
  auto text_reply = post(ar("/texts"), R"({"company_id":"default","key":"business_activity","value":"Handel in )" +
                                           std::string(60, 'x') + " " + std::string(60, 'y') + R"(\n\nTweede alinea"})",
                         root);
  ASSERT_EQ(text_reply.status, 200) << text_reply.body;

  HttpResponse reply;
  const auto pdf = fetch("fiscal_year=2025", root, &reply);
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.header("content-type"), "application/pdf");
  EXPECT_EQ(reply.header("content-disposition"),
            "inline; filename=\"jaarrekening-2025-default.pdf\"; filename*=UTF-8''jaarrekening-2025-default.pdf");

  const auto [check_status, check] = run("qpdf --check " + pdf.string());
  // qpdf ends with 0 only when it found neither errors nor warnings, so a file that merely needs
  // repair fails as well.
  EXPECT_EQ(check_status, 0) << check;
  const std::string info = run("pdfinfo -box " + pdf.string()).second;
  // pdfinfo decodes the title from the document's metadata, so this checks its encoding apart from
  // the text drawn on the pages.
  EXPECT_NE(info.find("Title:           Jaarrekening 2025 \u2014 \u0141\u00f3d\u017a & Zoon (\u00d8rsted)"),
            std::string::npos)
      << info;
  EXPECT_NE(info.find("595.276 x 841.89 pts (A4)"), std::string::npos) << info;
  for (const char* box : {"MediaBox:", "CropBox:", "TrimBox:"}) {
    const auto at = info.find(box);
    ASSERT_NE(at, std::string::npos) << box << info;
    // Cuts out the one line of this box, so that the numbers of another box cannot satisfy the
    // check. They are left, bottom, right and top, rounded to two decimals.
    const std::string line = info.substr(at, info.find('\n', at) - at);
    EXPECT_NE(line.find("0.00     0.00   595.28   841.89"), std::string::npos) << line;
  }
  const std::string fonts = run("pdffonts " + pdf.string()).second;
  std::istringstream font_lines(fonts);
  int font_count = 0;
  for (std::string line; std::getline(font_lines, line);) {
    // Font rows name a kind such as "TrueType" or "Type 1". The column heading has "type" in lower
    // case and the rule of dashes has neither, so both are skipped.
    if (line.find("Type") == std::string::npos || line.starts_with("name")) continue;
    ++font_count;
    EXPECT_NE(line.find(" yes "), std::string::npos) << "not embedded: " << line;
  }
  // Without this count, a listing with no fonts would pass, because the loop would have checked
  // nothing.
  EXPECT_GT(font_count, 0) << fonts;

  const std::string text = text_of(pdf);
  for (const char* expected :
       {"Balans per 31 december 2025", "Pagina 1", "Pagina 2", "(1.234.567,89)", "Jaarrekening 2025",
        "\u0141\u00f3d\u017a & Zoon (\u00d8rsted) \u2014 Utrecht \u2014 Jaarrekening 2025", "Winst- en verliesrekening over 2025",
        "Resultaat voor belastingen", "Toelichting op de balans per 31 december 2025", "1100 Bank", "Tweede alinea"}) {
    EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
  }
  // Voorzieningen has no accounts: its amounts print as "-".
  EXPECT_TRUE(std::regex_search(text, std::regex(R"(Voorzieningen\s+-\s+-)"))) << text;
  // The long words do not share a line of at most 95 bytes.
  EXPECT_TRUE(std::regex_search(text, std::regex("Handel in x{60}\\s*\\n\\s*y{60}"))) << text;

  // Header, page number and title-page positions.
  const auto words = words_of(pdf);
  for (int page : {1, 2, 3}) {
    const Word* header = find_word(words, "\u0141\u00f3d\u017a", page);
    const Word* number = find_word(words, "Pagina", page);
    // Both pointers are followed below, so the test must stop here if either word is absent from
    // the page.
    ASSERT_TRUE(header && number) << page;
    EXPECT_NEAR(header->x, 20 * kPointsPerMm, 0.5 * kPointsPerMm);
    EXPECT_NEAR(number->x, 175 * kPointsPerMm, 0.5 * kPointsPerMm);
    // The same 8-point font: the boxes' lower edges lie as far apart as the baselines, 272 mm.
    EXPECT_NEAR(number->y_max - header->y_max, 272 * kPointsPerMm, 0.5 * kPointsPerMm);
    // A baseline at 287 mm; the box ends at most a descender below it.
    const double baseline = kPageHeightPoints - 287 * kPointsPerMm;
    // PDF heights count from the foot of the page and y_max from its top: 841.89 - 813.54 puts the
    // baseline 28.35 points down. The box may therefore end between 27.85 and about 31.76 points.
    EXPECT_GE(header->y_max, baseline - 0.5);
    EXPECT_LE(header->y_max, baseline + 0.5 * kPointsPerMm + 2.0);
  }
}

TEST_F(ReportPdf, AwkwardCompanyIdsGiveAValidHeaderAndRefusalsComeFirst) {
  server_->add_company("q\"x");
  server_->add_company("c\rd");
  // The user gets a role in both companies, so the requests below pass the access check and what
  // is tested is the header.
  const HeaderList root =
      session_of(server_->add_user({"zed", {{"q\"x", "Boekhouder"}, {"c\rd", "Boekhouder"}}, {"q\"x", "c\rd"}}));
  HttpResponse reply;
  fetch("fiscal_year=2025&company_id=q%22x", root, &reply);
  ASSERT_EQ(reply.status, 200) << reply.body;
  // A quote would end the quoted file name early, so the plain form has "_" in its place, while
  // the filename* form keeps the real id percent-encoded.
  EXPECT_EQ(reply.header("content-disposition"),
            "inline; filename=\"jaarrekening-2025-q_x.pdf\"; filename*=UTF-8''jaarrekening-2025-q%22x.pdf");
  fetch("fiscal_year=2025&company_id=c%0Dd", root, &reply);
  ASSERT_EQ(reply.status, 200) << reply.body;
  // A bare carriage return must not reach a header line: it becomes "_" in one form and %0D in the
  // other.
  EXPECT_EQ(reply.header("content-disposition"),
            "inline; filename=\"jaarrekening-2025-c_d.pdf\"; filename*=UTF-8''jaarrekening-2025-c%0Dd.pdf");

  // A year of 0 and a missing year are both a bad request, while a company the caller may not
  // address gives 403 even with a good year.
  EXPECT_EQ(get(ar("/pdf?company_id=acme&fiscal_year=0")).status, 400);
  EXPECT_EQ(get(ar("/pdf?company_id=acme")).status, 400);
  EXPECT_EQ(get(ar("/pdf?company_id=beta&fiscal_year=2025")).status, 403);
}

TEST_F(ReportPdf, APartnershipFromTemplateToPrintedReport) {
  // Run before and after the depreciation is posted, so an entry that unbalances the books is
  // pinned to that step.
  const auto balanced = [&] { EXPECT_TRUE(testing_support::books_balance(server_->pool(), "acme")); };
  ASSERT_EQ(post(ar("/apply-template?company_id=acme&legal_form=vof"), "").status, 200);
  add_account("acme", "0500", "Kapitaal Jan", "Balance");
  add_account("acme", "0510", "Kapitaal Piet", "Balance");
  add_account("acme", "44400", "Afschrijvingskosten", "ProfitLoss");
  add_account("acme", "00400", "Cumulatieve afschrijvingen", "Balance");
  for (const char* partner : {R"({"company_id":"acme","name":"Jan","share_pct":"50","capital_account_id":"0500"})",
                              R"({"company_id":"acme","name":"Piet","share_pct":"50","capital_account_id":"0510"})"}) {
    ASSERT_EQ(post(ar("/stakeholders"), partner).status, 200);
  }
  auto asset = post(ar("/fixed-assets"), R"({"company_id":"acme","description":"Bestelbus","category":"Vervoer",)"
                                         R"("purchase_date":"2025-02-01","purchase_price":"24000.00","residual_value":"4000.00"})");
  ASSERT_EQ(asset.status, 200) << asset.body;
  balanced();
  auto posted = post(ar("/fixed-assets/post-depreciation?company_id=acme&year=2025"), "{}");
  ASSERT_EQ(posted.status, 200) << posted.body;
  // The depreciable amount is 24000 - 4000 = 20000. The expected total equals 20000 / 5 * 11 / 12:
  // five years straight-line, with February to December counted for the first year. The sum comes
  // back as text, not as a JSON number.
  EXPECT_EQ(posted.json()["total_depreciation"], Json("3666.67"));
  balanced();

  HttpResponse reply;
  const auto pdf = fetch("company_id=acme&fiscal_year=2025", as_anna_, &reply);
  ASSERT_EQ(reply.status, 200) << reply.body;
  const std::string text = text_of(pdf);
  // The van's row ties together: 24.000,00 bought, (3.666,67) written off and 20.333,33 left at
  // the end of the year.
  for (const char* expected : {"Mutatie-overzicht materiele vaste activa", "Vervoer", "(Des)investeringen/correcties",
                               "24.000,00", "(3.666,67)", "20.333,33", "Kapitaal-mutaties per belanghebbende", "Jan",
                               "Stand per 31 december", "Afschrijvingspercentage"}) {
    EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
  }
}

}  // namespace
}  // namespace annual_report_test
