// GET /api/v1/transactions/pdf: one booking as an A4 PDF, read back with poppler's pdftotext and
// pdfinfo and checked with qpdf.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>

#include "journal/fixture.hpp"
#include "support/temp_dir.hpp"

namespace journal_test {
namespace {

// Output of a command line the test wrote itself (no outside input reaches it), and its status.
std::pair<int, std::string> run(const std::string& command) {
  std::string out;
  // popen passes on standard output only, so the redirect is needed to see a tool's error messages
  // in a failed test.
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return {-1, ""};
  char buffer[4096];
  while (std::size_t n = fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  // pclose waits for the command to end and returns a wait status, from which the exit code still
  // has to be taken.
  const int status = pclose(pipe);
  return {WEXITSTATUS(status), out};
}

// One word of `pdftotext -bbox` with its box in points from the top of the page.
struct Word {
  // Only the left edge and the bottom of the box are kept: the left edge shows the column, and the
  // bottom lies near the baseline. Pages count from 1.
  std::string text;
  double x = 0;
  double y_max = 0;
  int page = 0;
};

class BookingPdf : public JournalApi {
 protected:
  // This sets the time zone for the whole process, and it is not put back afterwards.
  BookingPdf() { setenv("TZ", "UTC", 1); }

  // Saves the body whatever the status, so for a refused request the file holds the error and the
  // caller should look at reply_out. The counter keeps earlier files intact, and the temporary
  // stream closes at the end of its statement, before a tool opens the file.
  std::filesystem::path fetch(const std::string& query, HttpResponse* reply_out = nullptr) {
    auto reply = client.get("/api/v1/transactions/pdf?company_id=acme&" + query);
    if (reply_out) *reply_out = reply;
    const auto path = dir / ("booking" + std::to_string(++files) + ".pdf");
    std::ofstream(path, std::ios::binary) << reply.body;
    return path;
  }
  static std::string text_of(const std::filesystem::path& pdf) {
    return run("pdftotext -layout " + pdf.string() + " -").second;
  }
  static std::vector<Word> words_of(const std::filesystem::path& pdf) {
    const std::string html = run("pdftotext -bbox " + pdf.string() + " -").second;
    std::vector<Word> words;
    static const std::regex page_re(R"(<page )");
    // Captures the left edge, the bottom and the text. It finds one word per line of output, and
    // the text keeps its HTML escapes, so a word with an ampersand would not compare equal to the
    // plain text.
    static const std::regex word_re(
        R"re(<word xMin="([0-9.]+)" yMin="[0-9.]+" xMax="[0-9.]+" yMax="([0-9.]+)">([^<]*)</word>)re");
    // The count rises at each page tag, before that page's words, so the first page becomes 1.
    int page = 0;
    std::istringstream lines(html);
    for (std::string line; std::getline(lines, line);) {
      if (line.find("<page ") != std::string::npos) ++page;
      std::smatch m;
      if (std::regex_search(line, m, word_re)) words.push_back({m[3], std::stod(m[1]), std::stod(m[2]), page});
    }
    return words;
  }
  // Returns the first match in reading order, or null. The pointer goes into the caller's vector,
  // which must outlive it.
  static const Word* find_word(const std::vector<Word>& words, const std::string& text, int page = 1) {
    for (const auto& w : words) {
      if (w.text == text && w.page == page) return &w;
    }
    return nullptr;
  }

  testing_support::TempDir dir;
  int files = 0;
};

TEST_F(BookingPdf, OnePageWithTheLinesTheirAmountsAndTotals) {
  // The name has markup characters and an accent, to show that it is printed literally.
  exec("UPDATE companies SET name = 'Zoë & <b>Co</b>' WHERE id = 'acme'");
  const auto id = booked(booking("2024-03-15",
                                 {{"4000", "100.00", "Debit", "Huur maart"},
                                  {"1100", "79.34", "Credit", std::string(60, 'x')},
                                  {"1600", "20.66", "Credit", std::string(39, 'a') + "\u00e9\u00e9"},
                                  {"1300", "12.3456", "Debit", "vier decimalen"},
                                  {"1300", "5", "Debit", "heel"},
                                  {"1300", "17.3456", "Credit", "tegen"},
                                  {"1300", "0", "Debit", "nul"}},
                                 "Kantoor \u20ac maart"));
  HttpResponse reply;
  const auto pdf = fetch("id=" + std::to_string(id), &reply);
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.header("content-type"), "application/pdf");
  EXPECT_EQ(reply.header("content-disposition"), "inline; filename=\"boeking-" + std::to_string(id) + ".pdf\"");

  // qpdf reads the file's structure and exits with 0 only when it finds nothing to report.
  const auto [check_status, check] = run("qpdf --check " + pdf.string());
  EXPECT_EQ(check_status, 0) << check;
  const std::string info = run("pdfinfo " + pdf.string()).second;
  EXPECT_NE(info.find("Title:           Boeking " + std::to_string(id)), std::string::npos) << info;
  EXPECT_NE(info.find("Pages:           1"), std::string::npos) << info;
  EXPECT_NE(info.find("595.276 x 841.89 pts (A4)"), std::string::npos) << info;
  const std::string fonts = run("pdffonts " + pdf.string()).second;
  EXPECT_NE(fonts.find("NimbusSans-Bold"), std::string::npos) << fonts;
  EXPECT_NE(fonts.find("NimbusSans-Regular"), std::string::npos) << fonts;

  const std::string text = text_of(pdf);
  // Amounts are cut, not rounded: 12.3456 prints as 12.34, and both sides, 117.3456, as 117.34.
  // The newline after 12.34 shows that its credit column is empty. Descriptions stop at 40 bytes:
  // of 60 x's 40 remain, and after 39 a's the two-byte é no longer fits and is left out whole. The
  // time stamp is matched only as far as the century.
  for (const std::string& expected : std::vector<std::string>{"Zoë & <b>Co</b>", "Boeking #" + std::to_string(id), "Datum: 2024-03-15", "Dagboek: MEMO",
        "Periode: 3 / Boekjaar: 2024", "Omschrijving: Kantoor \u20ac maart", "Rekening", "Debet", "Credit",
        "Huur maart", std::string(40, 'x') + " ", std::string(39, 'a') + " ", "12.34\n", "5.00", "17.34",
        "Totaal", "117.34", "Gegenereerd op 20"}) {
    EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
  }
  EXPECT_EQ(text.find(std::string(41, 'x')), std::string::npos);
  EXPECT_EQ(text.find("12.35"), std::string::npos);

  // Rows 5 mm apart from y 223 mm at the baseline; the amounts stand in their own columns.
  const auto words = words_of(pdf);
  const Word* first = find_word(words, "Huur");
  const Word* second = find_word(words, std::string(40, 'x'));
  ASSERT_TRUE(first && second);
  // 2.834646 is the number of points in a millimetre, 72 / 25.4, so rows lie 14.17 points apart.
  EXPECT_NEAR(second->y_max - first->y_max, 5 * 2.834646, 0.05);
  const Word* debit = find_word(words, "100.00");
  const Word* credit = find_word(words, "79.34");
  ASSERT_TRUE(debit && credit);
  // The columns start 140 and 165 mm from the left edge, at about 396.9 and 467.7 points.
  EXPECT_NEAR(debit->x, 140 * 2.834646, 0.5);
  EXPECT_NEAR(credit->x, 165 * 2.834646, 0.5);
  const Word* heading = find_word(words, "Boeking");
  ASSERT_TRUE(heading);
  // A 14-point bold text whose baseline is at 259 mm: its box ends a little below.
  EXPECT_NEAR(heading->y_max, 841.8898 - 259 * 2.834646, 4.0);
}

TEST_F(BookingPdf, LongBookingsContinueOnAnotherPageWithTotalsOverAllLines) {
  std::vector<Line> lines;
  // 44 debits of 1.00 against one credit of 44.00 make 45 lines, which is more than a page takes.
  for (int i = 0; i < 44; ++i) lines.push_back({"4000", "1.00", "Debit", "regel " + std::to_string(i + 1)});
  lines.push_back({"1100", "44.00", "Credit", "bank"});
  const auto id = booked(booking("2024-03-15", lines));
  const auto pdf = fetch("id=" + std::to_string(id));
  EXPECT_NE(run("pdfinfo " + pdf.string()).second.find("Pages:           2"), std::string::npos);
  const auto words = words_of(pdf);
  // The page breaks after row 39. No description contains 45, so finding it shows that rows print
  // their line number.
  EXPECT_TRUE(find_word(words, "39", 1));
  EXPECT_TRUE(find_word(words, "40", 2));
  EXPECT_TRUE(find_word(words, "45", 2));
  EXPECT_TRUE(find_word(words, "Totaal", 2));
  EXPECT_FALSE(find_word(words, "Totaal", 1));
  // Both totals count all 45 lines.
  int totals = 0;
  // Only whole words on the second page count. A total over that page alone would be 5.00 on the
  // debit side and leave just two matches.
  for (const auto& w : words) totals += w.page == 2 && w.text == "44.00" ? 1 : 0;
  EXPECT_EQ(totals, 3);  // the bank line and the two totals
}

TEST_F(BookingPdf, UnknownOrMissingBookingIsNotFound) {
  HttpResponse reply;
  fetch("id=99", &reply);
  EXPECT_EQ(reply.status, 404);
  EXPECT_EQ(reply.json()["error_params"], Json::object({{"entity", "Transaction"}, {"id", "99"}}));
  // A missing id is treated as a booking that does not exist, while an id that is not a number is
  // a bad request.
  fetch("", &reply);
  EXPECT_EQ(reply.status, 404);
  fetch("id=abc", &reply);
  EXPECT_EQ(reply.status, 400);

  // A booking without lines: the closing rule and totals of nothing.
  exec("INSERT INTO transactions (company_id, id, journal_id, description, period_number, fiscal_year, date) "
       "VALUES ('acme', 7, 'MEMO', 'Leeg', 3, 2024, '2024-03-15')");
  // The header was inserted directly, so it has no lines at all, and the page must still be
  // produced.
  const auto pdf = fetch("id=7", &reply);
  ASSERT_EQ(reply.status, 200);
  const auto words = words_of(pdf);
  const Word* total = find_word(words, "Totaal");
  ASSERT_TRUE(total);
  int zeros = 0;
  // Requiring the same bottom edge as "Totaal" ties both zeros to the totals row.
  for (const auto& w : words) zeros += w.text == "0.00" && w.y_max == total->y_max ? 1 : 0;
  EXPECT_EQ(zeros, 2);
  // Without rows the totals stand at 216 mm.
  EXPECT_NEAR(total->y_max, 841.8898 - 216 * 2.834646, 3.0);
  // Takes the header without lines out of the books again before the test ends.
  exec("DELETE FROM transactions WHERE id = 7");
}

}  // namespace
}  // namespace journal_test
