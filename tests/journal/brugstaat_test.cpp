// POST /api/v1/journals/parse-saldibalans: workbooks written by libxlsxwriter, and hand-made
// packages for the shapes writers differ in (absolute part paths) and for hostile uploads.
#include <xlsxwriter.h>
#include <zip.h>

#include <fstream>
#include <map>

#include "journal/brugstaat.hpp"
#include "journal/fixture.hpp"
#include "support/temp_dir.hpp"

namespace journal_test {
namespace {

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A package of the given parts, zipped with deflate.
std::string zip_parts(const std::filesystem::path& path, const std::map<std::string, std::string>& parts) {
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  EXPECT_NE(archive, nullptr);
  for (const auto& [name, content] : parts) {
    zip_source_t* source = zip_source_buffer(archive, content.data(), content.size(), 0);
    zip_file_add(archive, name.c_str(), source, ZIP_FL_OVERWRITE);
  }
  EXPECT_EQ(zip_close(archive), 0);
  return read_file(path);
}

// The smallest package a spreadsheet program opens: one sheet, its cells inline, with the
// relationship targets written from the package root as some writers do.
std::map<std::string, std::string> minimal_package(const std::string& sheet_data, const std::string& prologue = "") {
  return {
      {"[Content_Types].xml",
       R"j(<?xml version="1.0"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">)j"
       R"j(<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>)j"
       R"(<Default Extension="xml" ContentType="application/xml"/></Types>)"},
      {"_rels/.rels",
       R"j(<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)j"
       R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="/xl/workbook.xml"/></Relationships>)"},
      {"xl/workbook.xml",
       R"j(<?xml version="1.0"?><workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" )j"
       R"j(xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"><sheets>)j"
       R"(<sheet name="Brugstaat" sheetId="1" r:id="rId1"/></sheets></workbook>)"},
      {"xl/_rels/workbook.xml.rels",
       R"j(<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)j"
       R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="/xl/worksheets/sheet1.xml"/></Relationships>)"},
      {"xl/worksheets/sheet1.xml",
       "<?xml version=\"1.0\"?>" + prologue +
           R"(<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData>)" + sheet_data +
           "</sheetData></worksheet>"},
  };
}

std::string inline_cell(const std::string& ref, const std::string& text) {
  return R"(<c r=")" + ref + R"(" t="inlineStr"><is><t>)" + text + "</t></is></c>";
}

class Brugstaat : public JournalApi {
 protected:
  // A bridge statement as an accountant would hand it in: a title with the year, a header over
  // two lines, amounts as numbers and as Dutch texts, a totals row, and a hidden first sheet
  // that is still the first sheet.
  std::string fixture_workbook(bool hidden_first = false) {
    const auto path = dir / "brugstaat.xlsx";
    lxw_workbook* workbook = workbook_new(path.c_str());
    lxw_worksheet* sheet = workbook_add_worksheet(workbook, "Brugstaat");
    lxw_worksheet* other = workbook_add_worksheet(workbook, "Toelichting");
    worksheet_write_string(other, 0, 0, "Correctie beginbalans", nullptr);
    if (hidden_first) {
      worksheet_activate(other);
      worksheet_hide(sheet);
    }
    worksheet_write_string(sheet, 0, 0, "Brugstaat 2023 Test BV", nullptr);
    const char* heads[] = {"Rekening", "Interne saldibalans", "Correctie", "VJP's", "Jaarrekening"};
    for (int c = 0; c < 5; ++c) worksheet_write_string(sheet, 2, static_cast<lxw_col_t>(c), heads[c], nullptr);
    worksheet_write_string(sheet, 3, 2, "beginbalans", nullptr);
    worksheet_write_string(sheet, 4, 0, "0100 Inventaris", nullptr);
    worksheet_write_number(sheet, 4, 1, 1000, nullptr);
    worksheet_write_string(sheet, 4, 2, "1.234,50", nullptr);
    worksheet_write_number(sheet, 4, 3, -10, nullptr);
    worksheet_write_number(sheet, 4, 4, 2224.5, nullptr);
    worksheet_write_string(sheet, 5, 0, "1300   Debiteuren", nullptr);
    worksheet_write_number(sheet, 5, 3, 70.004, nullptr);
    worksheet_write_string(sheet, 6, 0, "Totaal", nullptr);
    worksheet_write_number(sheet, 6, 1, 1000, nullptr);
    worksheet_write_string(sheet, 7, 0, "1600 Crediteuren", nullptr);
    worksheet_write_string(sheet, 7, 2, "-1234,50", nullptr);
    worksheet_write_string(sheet, 7, 3, "n.v.t.", nullptr);
    EXPECT_EQ(workbook_close(workbook), LXW_NO_ERROR);
    return read_file(path);
  }

  HttpResponse upload(const std::optional<std::string>& file, const std::optional<std::string>& config = std::nullopt) {
    return upload_as(admin_client, "", file, config);
  }
  HttpResponse upload_as(HttpClient& as, const std::string& query, const std::optional<std::string>& file,
                         const std::optional<std::string>& config = std::nullopt) {
    const std::string boundary = "qvBoundary7d93";
    std::string body;
    if (file) {
      body += "--" + boundary +
              "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"brugstaat.xlsx\"\r\n"
              "Content-Type: application/octet-stream\r\n\r\n" +
              *file + "\r\n";
    }
    if (config) {
      body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"config\"\r\n\r\n" + *config + "\r\n";
    }
    body += "--" + boundary + "--\r\n";
    return written(as.post("/api/v1/journals/parse-saldibalans" + query, body,
                           {{"content-type", "multipart/form-data; boundary=" + boundary}}));
  }

  testing_support::TempDir dir;
};

TEST_F(Brugstaat, FixtureGivesColumnsRowsAndAProposalWithASluitpost) {
  auto reply = upload(fixture_workbook());
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(
      reply.body,
      R"j({"status":"ok","fiscal_year":2023,)j"
      R"j("columns":{"account_col":0,"interne_col":1,"correctie_begin_col":2,"vjp_col":3,"jaarrekening_col":4,"header_row":2},)j"
      R"j("rows":[)j"
      R"j({"source_row":5,"account_id":"0100","description":"Inventaris","interne":"1000.00","correctie_begin":"1234.50","vjp":"-10.00","jaarrekening":"2224.50"},)j"
      R"j({"source_row":6,"account_id":"1300","description":"Debiteuren","interne":null,"correctie_begin":null,"vjp":"70.00","jaarrekening":null},)j"
      R"j({"source_row":8,"account_id":"1600","description":"Crediteuren","interne":null,"correctie_begin":"-1234.50","vjp":null,"jaarrekening":null}],)j"
      R"j("proposal":{"entries":[)j"
      R"j({"journal_id":"MEMO","date":"2023-01-01","description":"Correctie beginbalans 2023","lines":[)j"
      R"j({"account_id":"0100","debit":"1234.50","credit":null,"description":"Correctie beginbalans 2023 (Inventaris)"},)j"
      R"j({"account_id":"1600","debit":null,"credit":"1234.50","description":"Correctie beginbalans 2023 (Crediteuren)"}]},)j"
      R"j({"journal_id":"MEMO","date":"2023-12-31","description":"VJP's 2023","lines":[)j"
      R"j({"account_id":"0100","debit":null,"credit":"10.00","description":"VJP's 2023 (Inventaris)"},)j"
      R"j({"account_id":"1300","debit":"70.00","credit":null,"description":"VJP's 2023 (Debiteuren)"},)j"
      R"j({"account_id":"99998","debit":null,"credit":"60.00","description":"VJP's 2023 (sluitpost)"}]}],)j"
      R"j("warnings":["Kolom 'vjp's' had een delta van 60.00; automatisch sluitpost toegevoegd op 99998."]},)j"
      R"j("warnings":[],)j"
      R"j("config":{"fiscal_year":2023,"tegen_rek_correctie":"99997","tegen_rek_vjp":"99998",)j"
      R"j("date_correctie":"2023-01-01","date_vjp":"2023-12-31","include_correctie":true,"include_vjp":true}})j");
  EXPECT_EQ(count("SELECT COUNT(*) FROM transactions"), 0);

  // The first sheet in workbook order counts, hidden or not.
  auto hidden = upload(fixture_workbook(true));
  EXPECT_EQ(hidden.json()["status"], Json("ok")) << hidden.body;
  EXPECT_EQ(hidden.json()["rows"].size(), 3u);
}

// The proposal is asked with the key of the query's company, and only by a caller who may also
// address company default, whichever company the front end works in.
TEST_F(Brugstaat, TheProposalNeedsTheKeyInTheQuerysCompanyAndAccessToCompanyDefault) {
  const std::string workbook = fixture_workbook();
  // The bookkeeper of acme alone holds the key in acme but may not address default; refused
  // before the upload is read, so a body without a file gets the same answer.
  for (const auto& file : {std::optional<std::string>(workbook), std::optional<std::string>()}) {
    auto refused = upload_as(client, "?company_id=acme", file);
    EXPECT_EQ(refused.status, 403) << refused.body;
    EXPECT_EQ(refused.json()["error"], Json("error.access_denied.company")) << refused.body;
  }

  // Linked to acme and to default, with the key in acme only.
  const std::string both = server.add_user({"beide", {{"acme", "Boekhouder"}}, {"acme", "default"}});
  HttpClient both_client = server.client();
  both_client.set_default_header("x-session-id", server.add_session(both));
  auto proposed = upload_as(both_client, "?company_id=acme", workbook);
  ASSERT_EQ(proposed.status, 200) << proposed.body;
  EXPECT_EQ(proposed.json()["status"], Json("ok"));
  // Access to default does not stand in for the key in the query's company.
  auto keyless = upload_as(both_client, "?company_id=default", workbook);
  EXPECT_EQ(keyless.status, 400) << keyless.body;
  EXPECT_EQ(keyless.json()["error"], Json("error.permission_denied"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM transactions"), 0);
}

TEST_F(Brugstaat, ConfigurationChoosesYearDatesCounterAccountsAndKinds) {
  const std::string workbook = fixture_workbook();
  auto reply = upload(workbook, R"({"fiscal_year":2024,"journal_id":"  ","tegen_rek_vjp":"1300","date_vjp":"",)"
                                R"j("include_correctie":false})j");
  ASSERT_EQ(reply.status, 200) << reply.body;
  const Json body = reply.json();
  EXPECT_EQ(body["fiscal_year"], Json(2023));  // what the sheet says, not the configuration
  EXPECT_EQ(body["proposal"]["entries"].size(), 1u);
  const Json vjp = body["proposal"]["entries"][0];
  EXPECT_EQ(vjp["journal_id"], Json("MEMO"));
  EXPECT_EQ(vjp["date"], Json("2024-12-31"));
  EXPECT_EQ(vjp["lines"].size(), 2u);  // no closing line on an account the entry already uses
  EXPECT_EQ(body["proposal"]["warnings"][0],
            Json("Kolom 'vjp's' is niet in balans (delta: 60.00) ondanks dat sluitrekening 1300 al voorkomt "
                 "\u2014 controleer de bron."));
  EXPECT_EQ(body["config"]["date_vjp"], Json(""));
  EXPECT_EQ(body["config"]["tegen_rek_vjp"], Json("1300"));
  EXPECT_EQ(body["config"]["include_correctie"], Json(false));

  // The correction entry built from another column of the sheet.
  auto override_reply = upload(workbook, R"({"fiscal_year":2023,"correctie_col_override":1,"include_vjp":false})");
  const Json entry = override_reply.json()["proposal"]["entries"][0];
  EXPECT_EQ(entry["lines"][0], Json::object({{"account_id", "0100"},
                                             {"debit", "1000.00"},
                                             {"credit", Json()},
                                             {"description", "Correctie beginbalans 2023 (Inventaris)"}}));
  EXPECT_EQ(entry["lines"][1]["account_id"], Json("99997"));

  auto bad = upload(workbook, R"({"journal_id":"X"})");
  const Json refused = bad.json();
  EXPECT_EQ(refused["status"], Json("parse_error"));
  ASSERT_TRUE(refused["error"].is_string());
  EXPECT_TRUE(refused["error"].as_string()->starts_with("invalid config json: missing field `fiscal_year`"))
      << bad.body;
}

TEST_F(Brugstaat, UnreadableUploadsAreParseErrorsAndStoreNothing) {
  const std::string no_header = zip_parts(dir / "plain.xlsx", minimal_package(R"(<row r="1">)" +
                                                                               inline_cell("A1", "Saldilijst") +
                                                                               "</row>"));
  const std::string one_account = zip_parts(
      dir / "one.xlsx", minimal_package(R"(<row r="1">)" + inline_cell("B1", "VJP") + R"(</row><row r="3">)" +
                                        inline_cell("A3", "1000 Kas") + inline_cell("B3", "5") + "</row>"));
  const std::string far_cell = zip_parts(
      dir / "far.xlsx", minimal_package(R"(<row r="1">)" + inline_cell("A1", "VJP") + R"(</row><row r="1048576">)" +
                                        inline_cell("XFD1048576", "x") + "</row>"));
  const std::string wide_cell = zip_parts(
      dir / "wide.xlsx", minimal_package(R"(<row r="1">)" + inline_cell("A1", "VJP") + inline_cell("XFD1", "x") +
                                         R"(</row><row r="200">)" + inline_cell("A200", "x") + "</row>"));
  // 70 MiB of white space inside the sheet: a few hundred KiB packed.
  const std::string bomb = zip_parts(dir / "bomb.xlsx", minimal_package(std::string(70u << 20, ' ')));
  const std::string doctype = zip_parts(
      dir / "dtd.xlsx", minimal_package(inline_cell("A1", "x"), R"(<!DOCTYPE worksheet [<!ENTITY a "aaaa">]>)"));
  const std::string no_sheets = [&] {
    auto parts = minimal_package("");
    parts["xl/workbook.xml"] =
        R"(<workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheets/></workbook>)";
    return zip_parts(dir / "nosheets.xlsx", parts);
  }();

  struct Case {
    const char* name;
    std::string file;
    std::string error_start;
  };
  const std::vector<Case> cases = {
      {"not a workbook", "PK? no, just text", "kan xlsx niet openen: "},
      {"no header", no_header, "geen 'correctie beginbalans' of 'vjp's' kolom gevonden \u2014 is dit echt een brugstaat?"},
      {"one account", one_account, "geen kolom met rekeningnummers gevonden"},
      {"far cell", far_cell, "kan sheet niet lezen: more than 100000 rows"},
      {"wide cell", wide_cell, "kan sheet niet lezen: more than 40000 cells"},
      {"zip bomb", bomb, "kan sheet niet lezen: unpacked size exceeds the limit"},
      {"doctype", doctype, "kan sheet niet lezen: xl/worksheets/sheet1.xml: DTD not allowed"},
      {"no sheets", no_sheets, "geen sheets in xlsx"},
  };
  for (const auto& c : cases) {
    auto reply = upload(c.file);
    ASSERT_EQ(reply.status, 200) << c.name << ": " << reply.body;
    const Json body = reply.json();
    EXPECT_EQ(body["status"], Json("parse_error")) << c.name;
    const std::string* error = body["error"].as_string();
    ASSERT_NE(error, nullptr) << c.name << ": " << reply.body;
    EXPECT_TRUE(error->starts_with(c.error_start)) << c.name << ": " << *error;
  }

  auto no_file = upload(std::nullopt, R"({"fiscal_year":2023})");
  EXPECT_EQ(no_file.status, 400);
  EXPECT_EQ(no_file.json()["error_key"], Json("error.no_file_uploaded"));
  auto not_text = upload(std::string("x"), std::string("{\"fiscal_year\":2023,\"journal_id\":\"\xff\"}"));
  EXPECT_EQ(not_text.status, 400);
  EXPECT_EQ(not_text.json()["error"], Json("read config: stream did not contain valid UTF-8")) << not_text.body;
  auto not_multipart = written(admin_client.post("/api/v1/journals/parse-saldibalans", "{}",
                                                 {{"content-type", "application/json"}}));
  EXPECT_EQ(not_multipart.status, 400);
  EXPECT_EQ(count("SELECT COUNT(*) FROM transactions"), 0);
}

// Workbooks built to cost the server: a few dozen KiB that unpack to tens of MiB, nesting far
// beyond a spreadsheet's, and broken or foreign encodings. Each is the route's parse error, and
// the server reads the next workbook as before.
TEST_F(Brugstaat, HostileWorkbooksAreParseErrorsAndTheServerStays) {
  std::string deep;
  for (int i = 0; i < 100'000; ++i) deep += "<a>";
  for (int i = 0; i < 100'000; ++i) deep += "</a>";
  std::string empty_elements;
  empty_elements.reserve(64u << 20);
  while (empty_elements.size() < 63'600'000) empty_elements += "<a/>";
  auto with_shared_strings = [&](const std::string& sheet_data, const std::string& items) {
    auto parts = minimal_package(sheet_data);
    parts["xl/_rels/workbook.xml.rels"] =
        R"j(<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)j"
        R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="/xl/worksheets/sheet1.xml"/>)"
        R"(<Relationship Id="rId2" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/sharedStrings" Target="sharedStrings.xml"/></Relationships>)";
    parts["xl/sharedStrings.xml"] = "<sst xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">" + items + "</sst>";
    return parts;
  };
  std::string many_strings;
  for (int i = 0; i < 2'000'001; ++i) many_strings += "<si><t>x</t></si>";
  std::string repeated;
  for (int r = 1; r <= 200; ++r) {
    repeated += "<row r=\"" + std::to_string(r) + "\">";
    for (int c = 0; c < 200; ++c) repeated += "<c t=\"s\"><v>0</v></c>";
    repeated += "</row>";
  }
  std::map<std::string, std::string> many_parts = minimal_package(inline_cell("A1", "x"));
  for (int i = 0; i < 1'000; ++i) many_parts["xl/media/image" + std::to_string(i) + ".png"] = "x";
  auto utf16_sheet = minimal_package("");
  std::string utf16 = "\xFF\xFE";
  for (const char c : utf16_sheet["xl/worksheets/sheet1.xml"]) utf16 += std::string{c, '\0'};
  utf16_sheet["xl/worksheets/sheet1.xml"] = utf16;
  const std::string workbook = fixture_workbook();

  struct Case {
    const char* name;
    std::string file;
    std::string error_start;
  };
  const std::vector<Case> cases = {
      {"deep in the sheet data", zip_parts(dir / "deep.xlsx", minimal_package(deep)),
       "kan sheet niet lezen: xl/worksheets/sheet1.xml: elements nested deeper than 64 levels"},
      {"deep in a cell",
       zip_parts(dir / "deepcell.xlsx", minimal_package(R"(<row r="1"><c r="A1" t="inlineStr"><is>)" + deep + "</is></c></row>")),
       "kan sheet niet lezen: xl/worksheets/sheet1.xml: elements nested deeper than 64 levels"},
      {"many elements", zip_parts(dir / "elements.xlsx", minimal_package(empty_elements)),
       "kan sheet niet lezen: xl/worksheets/sheet1.xml: more than 2000000 elements"},
      {"many shared strings",
       zip_parts(dir / "strings.xlsx", with_shared_strings(R"(<row r="1"><c r="A1" t="s"><v>0</v></c></row>)", many_strings)),
       "kan sheet niet lezen: xl/sharedStrings.xml: more than 4000000 elements"},
      {"one long string in every cell",
       zip_parts(dir / "repeated.xlsx", with_shared_strings(repeated, "<si><t>" + std::string(30'000, 'x') + "</t></si>")),
       "kan sheet niet lezen: more than 524288 bytes of text in the sheet's cells"},
      {"huge text", zip_parts(dir / "text.xlsx", minimal_package(R"(<row r="1">)" + inline_cell("A1", std::string(600'000, 'x')) + "</row>")),
       "kan sheet niet lezen: more than 524288 bytes of text in one value"},
      {"many parts", zip_parts(dir / "parts.xlsx", many_parts), "kan xlsx niet openen: more than 1000 parts in the package"},
      {"truncated package", workbook.substr(0, workbook.size() / 2), "kan xlsx niet openen: "},
      {"truncated sheet", zip_parts(dir / "cut.xlsx", minimal_package(R"(<row r="1"><c r="A1" t="inlineStr"><is><t>x)")),
       "kan sheet niet lezen: xl/worksheets/sheet1.xml: end tag </sheetData> does not match <t>"},
      {"sheet in UTF-16", zip_parts(dir / "utf16.xlsx", utf16_sheet),
       "kan sheet niet lezen: xl/worksheets/sheet1.xml: the document is not UTF-8"},
      {"text in Latin-1", zip_parts(dir / "latin1.xlsx", minimal_package(R"(<row r="1">)" + inline_cell("A1", "caf\xE9") + "</row>")),
       "kan sheet niet lezen: a cell's text is not UTF-8"},
  };
  for (const auto& c : cases) {
    auto reply = upload(c.file);
    ASSERT_EQ(reply.status, 200) << c.name << ": " << reply.body.substr(0, 300);
    const Json body = reply.json();
    EXPECT_EQ(body["status"], Json("parse_error")) << c.name;
    const std::string* error = body["error"].as_string();
    ASSERT_NE(error, nullptr) << c.name << ": " << reply.body.substr(0, 300);
    EXPECT_TRUE(error->starts_with(c.error_start)) << c.name << ": " << *error;
  }
  EXPECT_EQ(upload(workbook).json()["status"], Json("ok"));
}

TEST(BrugstaatCells, HeadersAccountCellsAndAmounts) {
  using journal::SheetCell;
  EXPECT_EQ(journal::classify_brugstaat_header("correctie beginbalans"), "correctie");
  EXPECT_EQ(journal::classify_brugstaat_header("correctie vjp"), "vjp");
  EXPECT_EQ(journal::classify_brugstaat_header("interne saldibalans"), "interne");
  EXPECT_EQ(journal::classify_brugstaat_header("intern"), std::nullopt);
  EXPECT_EQ(journal::classify_brugstaat_header("jaarrekening 2023"), "jaarrekening");

  EXPECT_EQ(journal::split_account_cell(" 0100 Inventaris ")->account_id, "0100");
  EXPECT_EQ(journal::split_account_cell("1300\u00a0Debiteuren")->description, "Debiteuren");
  for (const char* none : {"1000", "1 Kas", "A100 Kas", "123456789 Kas", ""}) {
    EXPECT_FALSE(journal::split_account_cell(none).has_value()) << none;
  }

  auto text = [](const char* t) { return SheetCell{SheetCell::Kind::Text, 0, t, false}; };
  auto number = [](double v) { return SheetCell{SheetCell::Kind::Number, v, "", false}; };
  const std::vector<std::pair<SheetCell, std::optional<std::string>>> amounts = {
      {text("1.234,50"), "1234.50"}, {text("1,234.50"), "1234.50"}, {text("1 234,56"), "1234.56"},
      {text("12,5"), "12.5"},        {text("- 12"), "-12"},         {text("1.234"), "1.234"},
      {text("1,234,567"), std::nullopt}, {text("\u20ac 100"), std::nullopt}, {text("(100)"), std::nullopt},
      {text("n.v.t."), std::nullopt}, {number(0.005), "0.01"},      {number(-0.005), "-0.01"},
      {number(0.125), "0.13"},       {number(100), "100.00"},       {number(1234.5), "1234.50"},
      {SheetCell{SheetCell::Kind::DateTime, 45000, "", false}, std::nullopt},
  };
  for (const auto& [cell, expected] : amounts) {
    EXPECT_EQ(journal::parse_brugstaat_amount(cell), expected) << cell.text << " " << cell.number;
  }
  EXPECT_EQ(journal::brugstaat_cell_text(number(2023.0)), "2023");
  EXPECT_EQ(journal::brugstaat_cell_text(number(1234.5)), "1234.5");
}

TEST(BrugstaatCells, FiscalYearAndHeaderSearchLimits) {
  using journal::SheetCell;
  auto grid_of = [](std::vector<std::vector<std::string>> texts) {
    journal::SheetGrid grid;
    for (auto& row : texts) {
      std::vector<SheetCell> cells;
      for (auto& t : row) cells.push_back(t.empty() ? SheetCell{} : SheetCell{SheetCell::Kind::Text, 0, t, false});
      grid.push_back(std::move(cells));
    }
    return grid;
  };
  auto year_of = [&](std::vector<std::vector<std::string>> top) {
    top.push_back({"", "VJP"});
    top.push_back({"", ""});
    top.push_back({"1000 Kas", "1"});
    top.push_back({"1100 Bank", "2"});
    auto sheet = journal::detect_brugstaat_columns(grid_of(top));
    EXPECT_TRUE(sheet.has_value());
    return sheet ? sheet->detected_fiscal_year : std::nullopt;
  };
  EXPECT_EQ(year_of({{"FY2023:", ""}}), 2023);
  EXPECT_EQ(year_of({{"", "2023"}, {"2024", ""}}), 2023);
  EXPECT_EQ(year_of({{"1989 2101 31-12-2023", ""}}), std::nullopt);
  std::vector<std::vector<std::string>> late(8, {"", ""});
  late.push_back({"Brugstaat 2024", ""});
  EXPECT_EQ(year_of(late), std::nullopt);

  // A header in grid row 20 is too far down.
  std::vector<std::vector<std::string>> deep(20, {"", ""});
  deep.push_back({"", "VJP"});
  deep.push_back({"", ""});
  deep.push_back({"1000 Kas", "1"});
  deep.push_back({"1100 Bank", "2"});
  EXPECT_FALSE(journal::detect_brugstaat_columns(grid_of(deep)).has_value());
}

}  // namespace
}  // namespace journal_test

namespace journal_test {
namespace {

// Output of a command line the test wrote itself, and its exit status.
std::pair<int, std::string> run_program(const std::string& command) {
  std::string out;
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return {-1, ""};
  char buffer[4096];
  while (std::size_t n = fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  return {WEXITSTATUS(pclose(pipe)), out};
}

// liborcus reads the fixture on its own; every cell it sees must be the same cell in our grid.
TEST_F(Brugstaat, GridAgreesWithLiborcus) {
  const std::string bytes = fixture_workbook();
  auto grid = journal::read_first_sheet(bytes);
  ASSERT_TRUE(grid.has_value()) << grid.error().message;
  // orcus-xlsx answers 1 after a complete dump; the dump itself is what counts.
  const std::string dump = run_program("orcus-xlsx --dump-check " + (dir / "brugstaat.xlsx").string()).second;
  ASSERT_NE(dump.find("Brugstaat/0/0:string:"), std::string::npos) << dump;
  std::istringstream lines(dump);
  std::size_t cells = 0;
  for (std::string line; std::getline(lines, line);) {
    // "Brugstaat/4/1:numeric:1000"; only the first sheet is ours to compare.
    if (!line.starts_with("Brugstaat/")) continue;
    const auto first = line.find('/'), second = line.find('/', first + 1), colon = line.find(':', second);
    const auto type_end = line.find(':', colon + 1);
    const std::size_t row = std::stoul(line.substr(first + 1, second - first - 1));
    const std::size_t column = std::stoul(line.substr(second + 1, colon - second - 1));
    const std::string type = line.substr(colon + 1, type_end - colon - 1);
    const std::string value = line.substr(type_end + 1);
    ASSERT_LT(row, grid->size()) << line;
    ASSERT_LT(column, (*grid)[row].size()) << line;
    const auto& cell = (*grid)[row][column];
    ++cells;
    if (type == "numeric") {
      EXPECT_EQ(cell.kind, journal::SheetCell::Kind::Number) << line;
      EXPECT_DOUBLE_EQ(cell.number, std::stod(value)) << line;
    } else if (type == "string") {
      EXPECT_EQ(cell.kind, journal::SheetCell::Kind::Text) << line;
      EXPECT_EQ("\"" + cell.text + "\"", value) << line;
    } else {
      ADD_FAILURE() << "unexpected cell type " << line;
    }
  }
  std::size_t ours = 0;
  for (const auto& row : *grid) {
    for (const auto& cell : row) ours += cell.kind != journal::SheetCell::Kind::Empty ? 1 : 0;
  }
  EXPECT_EQ(cells, ours);
  EXPECT_GT(cells, 10u);
}

// openpyxl names its parts from the package root ("/xl/worksheets/sheet1.xml"), which some
// readers cannot follow; this one must.
TEST_F(Brugstaat, AbsolutePartPathsOfOpenpyxl) {
  const auto path = dir / "openpyxl.xlsx";
  const auto [status, output] = run_program(
      "/usr/bin/python3 -c \"import openpyxl, datetime\n"
      "wb = openpyxl.Workbook(); ws = wb.active; ws.title = 'Brugstaat'\n"
      "ws['A1'] = 'Brugstaat 2022'; ws['A3'] = 'Rekening'; ws['B3'] = 'Correctie beginbalans'\n"
      "ws['C3'] = 'Datum'; ws['A5'] = '0100 Inventaris'; ws['B5'] = 100; ws['C5'] = datetime.date(2022, 1, 1)\n"
      "ws['A6'] = '1300 Debiteuren'; ws['B6'] = '-40,5'; ws['C6'] = True\n"
      "wb.save('" + path.string() + "')\"");
  ASSERT_EQ(status, 0) << output;
  auto reply = upload(read_file(path));
  ASSERT_EQ(reply.status, 200) << reply.body;
  const Json body = reply.json();
  ASSERT_EQ(body["status"], Json("ok")) << reply.body;
  EXPECT_EQ(body["fiscal_year"], Json(2022));
  EXPECT_EQ(body["rows"][0]["correctie_begin"], Json("100.00"));
  EXPECT_EQ(body["rows"][1]["correctie_begin"], Json("-40.5"));
  EXPECT_EQ(body["proposal"]["entries"][0]["lines"][2],
            Json::object({{"account_id", "99997"},
                          {"debit", Json()},
                          {"credit", "59.50"},
                          {"description", "Correctie beginbalans 2022 (sluitpost)"}}));

  // The date cell is a date-time, the boolean a boolean: neither gives text nor an amount.
  auto grid = journal::read_first_sheet(read_file(path));
  ASSERT_TRUE(grid.has_value());
  EXPECT_EQ((*grid)[4][2].kind, journal::SheetCell::Kind::DateTime);
  EXPECT_EQ((*grid)[5][2].kind, journal::SheetCell::Kind::Boolean);
}

}  // namespace
}  // namespace journal_test
