// POST /api/v1/ocr/extract over the real server: the switch, the engine order with its
// fallbacks, supplier rules and the relation match, the rate limit, and what never reaches
// tesseract.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "documents/store.hpp"
#include "fixture.hpp"
#include "glyfo_fake.hpp"
#include "samples.hpp"

namespace documents_test {
namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;

// Drives the extract endpoint over HTTP against a fake glyfo service and either a real tesseract
// or a shell script in its place. The fixture turns OCR on under company default, points the
// service address at the fake and moves TMPDIR into a folder of its own, so that leftovers of a
// run can be looked for there. A test then picks the engine, gives the fake its answer, posts
// multipart parts as anna and reads the JSON reply. Settings and rule rows stay in force for the
// rest of a test, so later steps build on earlier ones and cannot be reordered freely.
class OcrExtractApi : public DocumentsApi {
 protected:
  // The base SetUp comes first because the settings and the inserts need its server. R9 of beta
  // carries the same name as R1 of acme, so a match that ignored the company could show up as the
  // wrong id.
  void SetUp() override {
    DocumentsApi::SetUp();
    set_setting("default", "ocr_enabled", "true");
    set_setting("default", "glyfo_service_url", glyfo_.url());
    server_->db().exec(
        "INSERT INTO relations (company_id, id, name) VALUES ('acme', 'R1', 'Bakker Jansen B.V.'), "
        "('acme', 'R2', 'Jumbo Supermarkten B.V.'), ('beta', 'R9', 'Bakker Jansen B.V.')");
    // The old value is copied into a string before setenv runs, since setenv may invalidate the
    // pointer that getenv returned.
    const char* old = std::getenv("TMPDIR");
    if (old != nullptr) old_tmp_ = old;
    ::setenv("TMPDIR", tmp_.path().c_str(), 1);
  }
  // TMPDIR is put back here because tmp_ is destroyed after TearDown; otherwise later tests in the
  // same process would inherit a folder that is gone. A variable that was unset before is unset
  // again, not left empty.
  void TearDown() override {
    if (old_tmp_) {
      ::setenv("TMPDIR", old_tmp_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    DocumentsApi::TearDown();
  }

  // The company goes into the query string as it stands, so pass only ids that need no URL
  // encoding.
  HttpResponse extract(const std::vector<Part>& parts, const std::string& company = "acme") {
    return client_->post("/api/v1/ocr/extract?company_id=" + company, multipart_body(parts), with_multipart(anna_));
  }
  HttpResponse extract_file(const std::string& name, const std::string& bytes) {
    return extract({{"file", name, std::nullopt, bytes}});
  }
  // Writes an executable shell script for use as ocr_binary_path. The mode matters: without the
  // execute bit the server could not start it. A second script of the same name replaces the
  // first.
  std::string script(const std::string& name, const std::string& body) {
    const auto path = tools_.path() / name;
    spit(path, "#!/bin/sh\n" + body);
    ::chmod(path.c_str(), 0755);
    return path.string();
  }

  GlyfoFake glyfo_;
  TempDir work_;
  TempDir tools_;
  TempDir tmp_;
  // Empty means TMPDIR was not set before the test, which TearDown tells apart from an empty
  // value.
  std::optional<std::string> old_tmp_;
};

TEST_F(OcrExtractApi, DisabledUnlessExactlyTrueAndNotCounted) {
  // Each value is one step away from "true": other case, other word, a leading space. The switch
  // is compared exactly, without trimming or lowering.
  for (const std::string value : {"TRUE", "false", " true"}) {
    set_setting("default", "ocr_enabled", value);
    auto reply = extract_file("a.png", "x");
    ASSERT_EQ(reply.status, 400);
    EXPECT_EQ(*reply.json()["error_key"].as_string(), "error.ocr.disabled");
  }
  // A company's own value does not switch it on: only company default's counts.
  set_setting("acme", "ocr_enabled", "true");
  EXPECT_EQ(*extract_file("a.png", "x").json()["error_key"].as_string(), "error.ocr.disabled");

  // The refusals above left no hit: twenty calls pass the limiter, the twenty-first does not.
  set_setting("default", "ocr_enabled", "true");
  // With glyfo as the only engine, the one-byte upload needs no valid image, and one prepared
  // answer serves all twenty calls.
  set_setting("default", "ocr_engine", "glyfo");
  glyfo_.answer(200, R"({"text":"Totaal 1,00"})");
  // Four calls were refused before this loop. Had they counted, the limit of twenty would be used
  // up after sixteen more and the call with i = 16 would already fail.
  for (int i = 0; i < 20; ++i) ASSERT_EQ(extract_file("a.png", "x").status, 200) << i;
  auto limited = extract_file("a.png", "x");
  EXPECT_EQ(limited.status, 429);
  // The limiter puts its key in "error", while the refusals above carry theirs in "error_key".
  EXPECT_EQ(*limited.json()["error"].as_string(), "error.ocr.rate_limited");
}

TEST_F(OcrExtractApi, TextPdfWithRuleAndRelationMatch) {
  // The first pattern is the supplier name in its normalized form, with the dots of "B.V." turned
  // into spaces, so it matches exactly. Five uses is the lowest count tested that still gives high
  // confidence; four gives medium below.
  server_->db().exec(
      "INSERT INTO ocr_supplier_rules (company_id, supplier_pattern, account_id, vat_rate, relation_id, times_used) "
      "VALUES ('acme', 'bakker jansen b v', '4000', 21, 'R1', 5), ('acme', 'bakker', '4999', 300, NULL, 9)");
  // The dismissed rule has more uses and also fits the supplier as a substring, so account 4999 or
  // rate 300 in the reply would mean that dismissed rules still take part.
  server_->db().exec("UPDATE ocr_supplier_rules SET dismissed_at = datetime('now') WHERE supplier_pattern = 'bakker'");
  auto reply = extract_file("bon.pdf", text_pdf(work_.path()));
  ASSERT_EQ(reply.status, 200) << reply.body;
  const auto json = reply.json();
  EXPECT_EQ(*json["source"].as_string(), "pdf");
  EXPECT_EQ(*json["filename"].as_string(), "bon.pdf");
  EXPECT_EQ(*json["date"].as_string(), "2024-03-15");
  EXPECT_EQ(*json["total"].as_string(), "12.50");
  // The VAT contained in 12.50 at 21% is 12.50 × 21 / 121 = 2.17, which leaves the subtotal of
  // 10.33 checked next.
  EXPECT_EQ(json["vat_lines"].dump(), R"([{"rate":21,"amount":"2.17"}])");
  EXPECT_EQ(*json["subtotal"].as_string(), "10.33");
  EXPECT_EQ(json["validation"].dump(), R"({"vat_consistent":true,"warnings":[]})");
  EXPECT_EQ(*json["supplier_guess"].as_string(), "Bakker Jansen B.V.");
  EXPECT_EQ(*json["supplier_match"]["relation_name"].as_string(), "Bakker Jansen B.V.");
  EXPECT_EQ(*json["supplier_match"]["relation_id"].as_string(), "R1");
  EXPECT_EQ(*json["suggested_account_id"].as_string(), "4000");
  EXPECT_EQ(json["suggested_vat_rate"].as_int64(), 21);
  EXPECT_EQ(*json["match_kind"].as_string(), "exact");
  EXPECT_EQ(*json["confidence"].as_string(), "high");
  // Pins the number of members in the reply, so adding or dropping a field has to be a deliberate
  // change here too.
  EXPECT_EQ(json.as_object()->size(), 19u);
  EXPECT_TRUE(glyfo_.received().empty());  // a PDF with text needs no OCR call

  // Fewer uses: medium; a shorter pattern matches as a substring: low; suggestions off: none.
  server_->db().exec("UPDATE ocr_supplier_rules SET times_used = 4 WHERE supplier_pattern = 'bakker jansen b v'");
  EXPECT_EQ(*extract_file("bon.pdf", text_pdf(work_.path())).json()["confidence"].as_string(), "medium");
  server_->db().exec("DELETE FROM ocr_supplier_rules");
  // This rule has no VAT rate, so the suggested rate must come back as null and not as zero.
  server_->db().exec("INSERT INTO ocr_supplier_rules (company_id, supplier_pattern, account_id) VALUES ('acme', 'bakker', '4100')");
  auto substring = extract_file("bon.pdf", text_pdf(work_.path())).json();
  EXPECT_EQ(*substring["match_kind"].as_string(), "substring");
  EXPECT_EQ(*substring["confidence"].as_string(), "low");
  EXPECT_TRUE(substring["suggested_vat_rate"].is_null());
  set_setting("default", "account_suggestions_enabled", "false");
  auto off = extract_file("bon.pdf", text_pdf(work_.path())).json();
  EXPECT_TRUE(off["suggested_account_id"].is_null());
  EXPECT_TRUE(off["match_kind"].is_null());
  // The relation match does not depend on the supplier rules, so it survives when suggestions are
  // switched off.
  EXPECT_FALSE(off["supplier_match"].is_null());
}

TEST_F(OcrExtractApi, ImagePdfGoesThroughTheBatchCall) {
  glyfo_.answer(200, R"({"items":[{"text":"JUMBO\nTotaal 3,00"},{"text":"pagina twee"}]})");
  auto reply = extract_file("scan.pdf", image_pdf(work_.path()));
  ASSERT_EQ(reply.status, 200) << reply.body;
  const auto json = reply.json();
  EXPECT_EQ(*json["source"].as_string(), "pdf-images");
  EXPECT_EQ(*json["raw_text"].as_string(), "JUMBO\nTotaal 3,00\n\n--- page break ---\n\npagina twee");
  // The receipt says only JUMBO while the relation is "Jumbo Supermarkten B.V.", so equal full
  // names are not required.
  EXPECT_EQ(*json["supplier_match"]["relation_id"].as_string(), "R2");
  const auto sent = glyfo_.received();
  // Exactly one request shows that the pages travel together and not one call at a time.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].target, "/v1/ocr/batch?profile=mobile");
  EXPECT_NE(sent[0].body.find("filename=\"page-1.jpg\""), std::string::npos);
}

// The receipt names its supplier run together, or in words too short to be keys: the relation's
// whole name is compared before its words. The first line is no supplier, so only the receipt's
// words find the relation.
TEST_F(OcrExtractApi, TheReceiptTextFindsARelationByItsWholeName) {
  // Fixing the engine makes the fake's answer the exact text that is matched.
  set_setting("default", "ocr_engine", "glyfo");
  // Albert Jansen is inserted first on purpose. His word "albert" scores about 0.91 against
  // "albertheijn", above the matching threshold, so taking the first good word would give A1 where
  // A2 is right.
  server_->db().exec(
      "INSERT INTO relations (company_id, id, name) VALUES ('acme', 'A1', 'Albert Jansen'), "
      "('acme', 'A2', 'Albert Heijn'), ('acme', 'Q8', 'Q8 NL')");
  const std::vector<std::tuple<std::string, std::string, std::string>> receipts = {
      {"Welkom bij\nALBERTHEIJN\nTotaal 3,00", "A2", "Albert Heijn"},
      {"Welkom bij\nQ8NL tankstation\nTotaal 30,00", "Q8", "Q8 NL"},
  };
  for (const auto& [text, id, name] : receipts) {
    // Building the answer through Json escapes the line breaks, which a hand-written literal would
    // have to do itself.
    glyfo_.answer(200, core::Json::object({{"text", text}}).dump());
    auto reply = extract_file("bon.png", "png");
    ASSERT_EQ(reply.status, 200) << reply.body;
    const auto json = reply.json();
    EXPECT_EQ(*json["supplier_guess"].as_string(), "Welkom bij");
    // Must stop the test when there is no match, because the next lines dereference strings inside
    // this object.
    ASSERT_TRUE(json["supplier_match"].is_object()) << reply.body;
    EXPECT_EQ(*json["supplier_match"]["relation_id"].as_string(), id) << reply.body;
    EXPECT_EQ(*json["supplier_match"]["relation_name"].as_string(), name);
    EXPECT_EQ(json["supplier_match"]["score"].as_double(), 1.0) << reply.body;
  }
}

// A photo larger than a JSON body reads through tesseract; a file past the documents' cap is the
// route's own read refusal, not the JSON routes' content-type or size refusal.
TEST_F(OcrExtractApi, APhonePhotoReadsUpToTheDocumentsCap) {
  set_setting("default", "ocr_engine", "tesseract");
  const std::string png = large_receipt_png(work_.path());
  // Guards the sample itself: if it shrank below 4 MiB, the request would no longer show that
  // large photos get through.
  ASSERT_GE(png.size(), 4u * 1024 * 1024);
  auto reply = extract_file("foto.png", png);
  ASSERT_EQ(reply.status, 200) << reply.body;
  const auto json = reply.json();
  EXPECT_EQ(*json["source"].as_string(), "tesseract");
  EXPECT_EQ(*json["total"].as_string(), "12.50") << *json["raw_text"].as_string();
  EXPECT_EQ(*json["supplier_match"]["relation_id"].as_string(), "R1");

  // The upload keeps the PNG start and is exactly one byte over the cap, so the size is what gets
  // it refused and not its type.
  std::string past_cap = png;
  past_cap.resize(documents::kDocumentBytesMax + 1, '\0');
  auto refused = extract_file("foto.png", past_cap);
  ASSERT_EQ(refused.status, 400) << refused.body;
  EXPECT_EQ(*refused.json()["error_key"].as_string(), "error.import");
  EXPECT_TRUE(refused.json()["error"].as_string()->starts_with("read error: ")) << refused.body;

  // A large body that is no multipart form is the same refusal, not a JSON route's 415.
  auto raw = client_->post("/api/v1/ocr/extract?company_id=acme", png, {anna_[0], {"content-type", "image/png"}});
  ASSERT_EQ(raw.status, 400) << raw.body;
  EXPECT_EQ(*raw.json()["error_key"].as_string(), "error.import");
  EXPECT_TRUE(raw.json()["error"].as_string()->starts_with("read error: ")) << raw.body;
}

// No engine is set before the first requests, so these also show that trying glyfo first and
// tesseract second is the behaviour without a setting.
TEST_F(OcrExtractApi, AutoFallsBackToTesseractAndReportsBothFailures) {
  set_setting("default", "glyfo_service_url", "http://127.0.0.1:1");  // nothing listens there
  const std::string png = receipt_png(work_.path());
  auto reply = extract_file("bon.png", png);
  ASSERT_EQ(reply.status, 200) << reply.body;
  const auto json = reply.json();
  EXPECT_EQ(*json["source"].as_string(), "tesseract");
  EXPECT_EQ(*json["total"].as_string(), "12.50") << *json["raw_text"].as_string();
  // The tesseract run works in a folder under TMPDIR and has to remove it after success as well.
  EXPECT_TRUE(no_run_folders(tmp_.path()));

  // With the service still unreachable, a missing program leaves no engine. Each failure is
  // reported under its own parameter.
  set_setting("default", "ocr_binary_path", (tools_.path() / "missing").string());
  auto none = extract_file("bon.png", png);
  ASSERT_EQ(none.status, 400);
  const auto error = none.json();
  EXPECT_EQ(*error["error_key"].as_string(), "error.ocr.no_engine_available");
  EXPECT_TRUE(error["error_params"]["glyfo"].as_string()->starts_with("glyfo call failed: "));
  EXPECT_TRUE(error["error_params"]["tesseract"].as_string()->starts_with("cannot run tesseract at "));

  // Only the service, when so set: its failure is the answer.
  set_setting("default", "ocr_engine", "glyfo");
  // The single-engine answer wraps the same glyfo message in one more prefix, and it does not fall
  // through to tesseract.
  auto glyfo_only = extract_file("bon.png", png);
  EXPECT_TRUE(glyfo_only.json()["error"].as_string()->starts_with("glyfo failed: glyfo call failed: "));
  set_setting("default", "ocr_engine", "tesseract");
  auto missing = extract_file("bon.png", png);
  EXPECT_EQ(*missing.json()["error_key"].as_string(), "error.ocr.binary_missing");
}

TEST_F(OcrExtractApi, NothingButImagesReachesTesseract) {
  set_setting("default", "ocr_engine", "tesseract");
  const std::string log = (tools_.path() / "calls.log").string();
  set_setting("default", "ocr_binary_path",
              script("tess.sh", "echo \"$@\" >> " + log + "\ncase \"$1\" in --version) echo 'tesseract 5.3.0';; "
                                "*) printf 'Totaal 1,00' > \"$2.txt\";; esac\n"));
  // Another document's file path as the upload's text, and a PDF without text or images.
  const std::string other = (work_.path() / "other.png").string();
  // Tesseract can take a text file as a list of image paths to open. An upload that holds a path
  // must therefore be refused by its content before the program sees it.
  auto named = extract_file("bon.txt", other);
  ASSERT_EQ(named.status, 400);
  EXPECT_EQ(*named.json()["error"].as_string(), "OCR failed: unsupported image");
  auto empty_pdf = extract_file("leeg.pdf", "%PDF-1.4\n%%EOF\n");
  EXPECT_EQ(*empty_pdf.json()["error"].as_string(), "OCR failed: unsupported image");
  EXPECT_EQ(slurp(log).find(other), std::string::npos);
  EXPECT_EQ(slurp(log).find("leeg"), std::string::npos);

  // The language setting becomes part of a tesseract call, so a value shaped like a path is
  // refused even though the image is good.
  set_setting("default", "ocr_languages", "../../tmp/evil");
  auto languages = extract_file("bon.png", receipt_png(work_.path()));
  EXPECT_EQ(*languages.json()["error"].as_string(), "OCR failed: invalid languages");

  set_setting("default", "ocr_languages", "nld");
  // The empty first part is passed over in favour of the next one with bytes. That part has no
  // filename, so the name "upload.png" takes its ending from the image content.
  auto ok = extract({{"leeg", std::nullopt, std::nullopt, ""}, {"file", std::nullopt, std::nullopt, receipt_png(work_.path())}});
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(*ok.json()["filename"].as_string(), "upload.png");
  EXPECT_EQ(*ok.json()["source"].as_string(), "tesseract");
  // A filename alone does not make an upload: a part without bytes counts as none.
  auto nothing = extract({{"leeg", "a.png", std::nullopt, ""}});
  EXPECT_EQ(*nothing.json()["error"].as_string(), "No file uploaded");
  // Covers the refused requests of this test as well as the successful one.
  EXPECT_TRUE(no_run_folders(tmp_.path()));
  // The program answered its version once; the later calls did not start it again to ask.
  const std::string calls = slurp(log);
  std::size_t probes = 0;
  for (std::size_t at = calls.find("--version"); at != std::string::npos; at = calls.find("--version", at + 1)) ++probes;
  EXPECT_EQ(probes, 1u) << calls;
}

TEST_F(OcrExtractApi, EngineTextsCannotForgeParameters) {
  set_setting("default", "ocr_engine", "tesseract");
  // Exit status 0 is not enough for the program to be accepted; its version call must also print
  // something.
  set_setting("default", "ocr_binary_path", script("weird.sh", "exit 0\n"));  // prints no banner
  auto reply = extract_file("bon.png", receipt_png(work_.path()));
  EXPECT_EQ(*reply.json()["error_params"]["reason"].as_string(), "tesseract returned no version banner");

  set_setting("default", "ocr_engine", "auto");
  set_setting("default", "ocr_binary_path", (tools_.path() / "missing").string());
  // The bar and the ampersand come back as ";" and "+", while "=" stays. Uncut, the message would
  // be 40 + 14 + 400 = 454 characters, so the 300 checked below proves the cut.
  glyfo_.answer(503, "a|b&injected=1" + std::string(400, 'x'));
  auto both = extract_file("bon.png", receipt_png(work_.path())).json();
  const std::string glyfo = *both["error_params"]["glyfo"].as_string();
  EXPECT_TRUE(glyfo.starts_with("glyfo returned 503 Service Unavailable: a;b+injected=1")) << glyfo;
  EXPECT_EQ(glyfo.size(), 300u);
  // An ampersand left as it was could have split the text into an extra parameter. Only glyfo and
  // tesseract may be present.
  EXPECT_TRUE(both["error_params"]["injected"].is_null());
  EXPECT_EQ(both["error_params"].size(), 2u);
}

}  // namespace
}  // namespace documents_test
