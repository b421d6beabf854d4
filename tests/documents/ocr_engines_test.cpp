// The OCR engines on real tools: tesseract on a rendered receipt and stand-in scripts for its
// failures, the glyfo protocol against a loopback fake, and PDFs made by ps2pdf, img2pdf and by
// hand for the image-stream rules.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include <fmt/format.h>

#include "documents/ocr_engines.hpp"
#include "documents/process.hpp"
#include "glyfo_fake.hpp"
#include "samples.hpp"
#include "support/temp_dir.hpp"

namespace documents_test {
namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;

// Points the runs' temporary folder at a folder of the test's own, so leftovers can be seen.
class OcrTempFolder : public ::testing::Test {
 protected:
  // The old value is copied, since the pointer from getenv may not survive the setenv. If the
  // variable wasn't set, the copy stays empty and TearDown removes the variable again instead of
  // leaving it blank.
  void SetUp() override {
    const char* old = std::getenv("TMPDIR");
    if (old != nullptr) old_ = old;
    ::setenv("TMPDIR", tmp_.path().c_str(), 1);
  }
  void TearDown() override {
    if (old_) {
      ::setenv("TMPDIR", old_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }
  // No run folder left behind (other tools, such as the image renderer, keep their own files here).
  bool tmp_is_empty() const { return no_run_folders(tmp_.path()); }
  // Scripts go into a folder apart from the temporary one, so they play no part in the check for
  // leftovers. The mode is set afterwards because a freshly written file is not executable.
  std::string script(const std::string& name, const std::string& body) {
    const auto path = tools_.path() / name;
    spit(path, "#!/bin/sh\n" + body);
    ::chmod(path.c_str(), 0755);
    return path.string();
  }

  TempDir tmp_;
  TempDir tools_;
  std::optional<std::string> old_;
};

// Needs a real tesseract 5 with the Dutch language data installed.
TEST_F(OcrTempFolder, TesseractReadsARenderedReceipt) {
  TempDir work;
  const std::string png = receipt_png(work.path());
  ASSERT_FALSE(png.empty());
  auto text = documents::run_tesseract("tesseract", png, "nld");
  ASSERT_TRUE(text) << text.error();
  // Looks for fragments only, since the spacing and line breaks of recognised text can vary.
  EXPECT_NE(text->find("Totaal 12,50"), std::string::npos) << *text;
  EXPECT_NE(text->find("Bakker"), std::string::npos) << *text;
  EXPECT_TRUE(tmp_is_empty());

  auto version = documents::tesseract_version("tesseract");
  ASSERT_TRUE(version) << version.error();
  EXPECT_TRUE(version->starts_with("tesseract 5")) << *version;
}

TEST_F(OcrTempFolder, TesseractFailuresAndArguments) {
  // The eight-byte PNG signature followed by junk: the type is judged by the first bytes, and the
  // scripts below never decode the picture.
  const std::string png = std::string("\x89PNG\r\n\x1A\n", 8) + "rest";
  // The arguments: input named by the sniffed type, output base, "-l", languages.
  const std::string log = (tools_.path() / "args.log").string();
  // Stands in for tesseract: it logs its arguments and writes its text to the second one plus
  // ".txt", as tesseract does with its output base.
  const auto recorder = script("rec.sh", "echo \"$@\" > " + log + "\nprintf 'gelezen' > \"$2.txt\"\n");
  // Blank languages fall back to "eng", as the logged arguments show below.
  auto text = documents::run_tesseract(recorder, png, "  ");
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, "gelezen");
  const std::string args = slurp(log);
  EXPECT_NE(args.find(tmp_.path().string() + "/quorvane-ocr-"), std::string::npos) << args;
  EXPECT_NE(args.find("/input.png "), std::string::npos) << args;
  EXPECT_NE(args.find("/out -l eng"), std::string::npos) << args;
  // The script overwrites its log on each run, so the next read sees this call alone.
  ASSERT_TRUE(documents::run_tesseract(recorder, png, "nld+eng"));
  EXPECT_NE(slurp(log).find("-l nld+eng"), std::string::npos);

  struct Case {
    std::string binary;
    std::string image;
    std::string languages;
    std::string error_start;
  };
  // The image is passed as bytes, so a path given in its place is just an unsupported image. The
  // recorder would succeed if it were given good input, so the errors in its rows come from the
  // checks on the image and the languages. The last script exits with zero but writes no file,
  // which must count as a failure too.
  const std::vector<Case> cases = {
      {script("fail.sh", "echo 'kapot & stuk' >&2\nexit 3\n"), png, "nld", "tesseract exited with exit status: 3: kapot & stuk\n"},
      {(tools_.path() / "missing").string(), png, "nld", "tesseract failed to launch: No such file or directory"},
      {recorder, "/etc/passwd", "nld", "unsupported image"},
      {recorder, "%PDF-1.4 whatever", "nld", "unsupported image"},
      {recorder, png, "../../etc/x", "invalid languages"},
      {recorder, png, "nld+", "invalid languages"},
      {script("nofile.sh", "exit 0\n"), png, "nld", "cannot read tesseract output:"},
  };
  for (const auto& c : cases) {
    auto result = documents::run_tesseract(c.binary, c.image, c.languages);
    ASSERT_FALSE(result) << c.binary;
    EXPECT_TRUE(result.error().starts_with(c.error_start)) << result.error();
  }
  // With exec the sleep takes the place of the shell, so ending that one process ends it all;
  // otherwise the sleep could live on after the shell.
  const auto hang = script("hang.sh", "exec sleep 30\n");
  const auto started = std::chrono::steady_clock::now();
  auto hung = documents::run_tesseract(hang, png, "nld", std::chrono::milliseconds(300));
  ASSERT_FALSE(hung);
  EXPECT_EQ(hung.error(), "tesseract timed out after 300 ms");
  // Far above the 300 ms limit and far below the 30 seconds of sleep, so this shows that the child
  // was not waited for.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  // Covers the failed and timed-out runs as well: they too must remove their folders.
  EXPECT_TRUE(tmp_is_empty());

  // The version probe: the banner from standard error, a non-zero exit still fine; nothing fails.
  EXPECT_EQ(*documents::tesseract_version(script("v1.sh", "echo ' tesseract 9.9 ' >&2\nexit 1\n")), "tesseract 9.9");
  EXPECT_EQ(documents::tesseract_version(script("v2.sh", "exit 0\n")).error(), "tesseract returned no version banner");
  EXPECT_TRUE(documents::tesseract_version((tools_.path() / "missing").string())
                  .error()
                  .starts_with("cannot run tesseract at " + (tools_.path() / "missing").string() + ": "));
  EXPECT_FALSE(documents::tesseract_version(hang, std::chrono::milliseconds(300)));
  // Names are joined by a plus sign and may hold an underscore; a space or a plus at the start is
  // refused.
  EXPECT_TRUE(documents::valid_ocr_languages("nld+eng"));
  EXPECT_TRUE(documents::valid_ocr_languages("chi_sim"));
  EXPECT_FALSE(documents::valid_ocr_languages("nld eng"));
  EXPECT_FALSE(documents::valid_ocr_languages("+nld"));
}

// The fake handles one connection after another, so its records follow the order of the calls.
// Each answer stays in force until the next one is set.
TEST(Glyfo, SingleAndBatchProtocol) {
  GlyfoFake fake;
  // Only two of the four lines count: the one with an empty text and the one whose text is a
  // number are dropped. The unknown "extra" field does no harm.
  fake.answer(200, R"({"text":"Totaal 12,50","lines":[{"text":"Totaal","bbox":{"x":10.5,"y":7,"width":3,"height":20}},)"
                   R"({"text":""},{"text":5},{"text":"12,50"}],"extra":1})");
  // The slashes at the end of the URL must be trimmed; the recorded target below would otherwise
  // begin with more than one.
  auto page = documents::glyfo_ocr_single(fake.url() + "//", "IMG", "bon.jpg");
  ASSERT_TRUE(page) << page.error();
  EXPECT_EQ(page->text, "Totaal 12,50");
  ASSERT_EQ(page->lines.size(), 2u);
  // A coordinate that is not a whole number becomes 0; 10.5 is not cut down to 10.
  EXPECT_EQ(page->lines[0].x, 0);
  EXPECT_EQ(page->lines[0].y, 7);
  EXPECT_EQ(page->lines[0].height, 20);
  EXPECT_EQ(page->lines[1].text, "12,50");
  // A line without a box is kept, with its position at zero.
  EXPECT_EQ(page->lines[1].y, 0);
  auto sent = fake.received();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].target, "/v1/ocr?profile=mobile");
  EXPECT_NE(sent[0].body.find("name=\"image\"; filename=\"bon.jpg\"\r\nContent-Type: application/octet-stream"),
            std::string::npos)
      << sent[0].body;
  EXPECT_EQ(sent[0].head.find("User-Agent"), std::string::npos);

  // An empty text is a valid result, for a page with nothing on it, while a text of the wrong
  // kind, as in the next answer, is an error.
  fake.answer(200, R"({"text":"","lines":[]})");
  auto empty = documents::glyfo_ocr_single(fake.url(), "IMG", "x.jpg");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->text.empty() && empty->lines.empty());
  fake.answer(200, R"({"text":5})");
  EXPECT_EQ(documents::glyfo_ocr_single(fake.url(), "IMG", "x.jpg").error(), "glyfo response missing 'text' field");
  // The fake sends "X" as its reason phrase, so the words "Service Unavailable" in the error are
  // worked out from the status number.
  fake.answer(503, "bezet");
  EXPECT_EQ(documents::glyfo_ocr_single(fake.url(), "IMG", "x.jpg").error(), "glyfo returned 503 Service Unavailable: bezet");
  fake.answer(200, "<html>");
  EXPECT_TRUE(documents::glyfo_ocr_single(fake.url(), "IMG", "x.jpg").error().starts_with("glyfo json: "));

  EXPECT_EQ(documents::glyfo_ocr_batch(fake.url(), {}).error(), "glyfo batch: items leeg");
  // The middle result has no text and is skipped, so three results give two texts.
  fake.answer(200, R"({"results":[{"text":"A"},{"x":1},{"text":"B"}]})");
  auto batch = documents::glyfo_ocr_batch(fake.url(), {{"page-1.jpg", "P1"}, {"page-2.jpg", "P2"}});
  ASSERT_TRUE(batch) << batch.error();
  EXPECT_EQ(documents::batch_item_texts((*batch)["results"]), (std::vector<std::string>{"A", "B"}));
  // The earlier list is a copy, so it has to be fetched again to see the batch request.
  sent = fake.received();
  EXPECT_EQ(sent.back().target, "/v1/ocr/batch?profile=mobile");
  EXPECT_NE(sent.back().body.find("filename=\"page-2.jpg\""), std::string::npos);
  fake.answer(500, "");
  EXPECT_EQ(documents::glyfo_ocr_batch(fake.url(), {{"p.jpg", "P"}}).error(), "glyfo batch returned 500 Internal Server Error: ");

  // The fake takes the request but keeps the connection open, so the call ends by its own limit of
  // 300 ms and not because the socket closed.
  fake.go_silent();
  auto silent = documents::glyfo_ocr_single(fake.url(), "IMG", "x.jpg", std::chrono::milliseconds(300));
  ASSERT_FALSE(silent);
  EXPECT_TRUE(silent.error().starts_with("glyfo call failed: ")) << silent.error();

  // Plain http goes to this machine only.
  auto remote = documents::glyfo_ocr_single("http://192.0.2.1:8081", "IMG", "x.jpg");
  // The exact message shows that the URL itself was refused, and not that a connection was tried
  // and failed.
  EXPECT_EQ(remote.error(), "glyfo call failed: service URL must use https or a loopback address");
}

TEST(PdfReading, TextAndImageStreams) {
  TempDir work;
  auto text = documents::pdf_text(text_pdf(work.path()));
  ASSERT_TRUE(text) << text.error();
  EXPECT_NE(text->find("Totaal 12,50"), std::string::npos) << *text;

  const std::string jpeg = receipt_jpeg(work.path());
  auto images = documents::extract_pdf_images(image_pdf(work.path()));
  ASSERT_TRUE(images) << images.error();
  ASSERT_EQ(images->size(), 1u);
  EXPECT_EQ((*images)[0], jpeg);  // img2pdf keeps the JPEG bytes as they are

  // Hand-made objects, none used by a page: number order, the filter rules and empty streams.
  const std::vector<std::pair<int, std::string>> objects = {
      {5, "<< /Type /XObject /Subtype /Image /Filter /DCTDecode /Length 3 >>\nstream\nCCC\nendstream"},
      {1, "<< /Type /XObject /Subtype /Image /Filter [/FlateDecode /DCTDecode] /Length 3 >>\nstream\nAAA\nendstream"},
      {2, "<< /Type /XObject /Subtype /Image /Filter /FlateDecode /Length 3 >>\nstream\nBBB\nendstream"},
      {3, "<< /Type /XObject /Subtype /Image /Filter /DCTDecode /Length 0 >>\nstream\n\nendstream"},
      {4, "<< /Type /XObject /Subtype /Form /Filter /DCTDecode /Length 3 >>\nstream\nDDD\nendstream"},
      {6, "<< /Type /Catalog /Pages 7 0 R >>"},
      {7, "<< /Type /Pages /Kids [] /Count 0 >>"},
  };
  // The table at the end of a PDF lists the byte offset of each object, so each offset is noted
  // just before its object is appended. Eight slots cover objects 1 to 7 and the reserved entry 0.
  std::string crafted = "%PDF-1.4\n";
  std::vector<std::size_t> offsets(8, 0);
  for (const auto& [number, body] : objects) {
    offsets[static_cast<std::size_t>(number)] = crafted.size();
    crafted += std::to_string(number) + " 0 obj\n" + body + "\nendobj\n";
  }
  const std::size_t xref = crafted.size();
  crafted += "xref\n0 8\n0000000000 65535 f \n";
  // An entry must be exactly 20 bytes long, including its two-character line end, which is why a
  // space stands before the newline.
  for (std::size_t i = 1; i < 8; ++i) crafted += fmt::format("{:010} 00000 n \n", offsets[i]);
  crafted += "trailer\n<< /Size 8 /Root 6 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  spit(work.path() / "crafted.pdf", crafted);
  ASSERT_TRUE(run_tool("qpdf --check " + (work.path() / "crafted.pdf").string()));  // a sound file
  auto crafted_images = documents::extract_pdf_images(crafted);
  ASSERT_TRUE(crafted_images) << crafted_images.error();
  // Object 1 counts because DCTDecode is in its filter list, and its bytes come back as stored,
  // with no inflating. Object 2 has another filter, 3 is empty and 4 is a form, not an image.
  // Object 5 stands first in the file but comes after 1 here, so the order is by object number.
  EXPECT_EQ(*crafted_images, (std::vector<std::string>{"AAA", "CCC"}));

  // Input that is no PDF must give an error, not an empty result that would pass for a document
  // without images or text.
  EXPECT_FALSE(documents::extract_pdf_images("not a pdf at all"));
  EXPECT_FALSE(documents::pdf_text("not a pdf at all"));
}

}  // namespace
}  // namespace documents_test
