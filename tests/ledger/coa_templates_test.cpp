// Chart-of-accounts templates: the ten built-in documents against the counts and rules they must
// meet, reading and writing the document format, the catalogue with a local folder, and the
// template routes over the real server.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "coa_fixture.hpp"
#include "ledger/coa_catalogue.hpp"
#include "ledger/coa_template.hpp"
#include "support/temp_dir.hpp"

namespace coa_test {
namespace {

using ledger::Template;

// Compares text, which agrees with numeric order only while ids have equal length: "9000" would
// sort after "40000". The test below asserts five digits for each built-in id. 99997 and 99998 are
// balance accounts in spite of their high numbers.
bool is_balance_id(const std::string& id) { return id < "40000" || id == "99997" || id == "99998"; }

// What one built-in template must contain. `balance` and `profit_loss` together give its number of
// accounts, and `journals` is compared in document order.
struct BuiltinExpectation {
  const char* id;
  std::size_t balance;
  std::size_t profit_loss;
  std::vector<std::string> journals;
  std::size_t widgets;
  const char* icon;
};

const std::vector<std::string> kFourJournals = {"INKOOP", "VERKOOP", "BANK", "MEMO"};
// KAS stands third, before BANK, and not at the end. Other tests rely on that position when they
// read horeca's `journals[2]`.
const std::vector<std::string> kFiveJournals = {"INKOOP", "VERKOOP", "KAS", "BANK", "MEMO"};

TEST(BuiltinTemplates, MeetTheirCountsAndNumberingRules) {
  // Listed by ascending id, because the loop below pairs each row with the catalogue entry at the
  // same index. A catalogue in another order therefore fails on the ids.
  const std::vector<BuiltinExpectation> expected = {
      {"algemeen", 22, 25, kFourJournals, 6, "\U0001F4E6"},
      {"bouw", 24, 22, kFourJournals, 6, "\U0001F527"},
      {"creatief", 17, 23, kFourJournals, 5, "\U0001F4F7"},
      {"detailhandel", 23, 22, kFiveJournals, 6, "\U0001F6CD\uFE0F"},
      {"groothandel", 27, 29, kFourJournals, 6, "\U0001F3ED"},
      {"horeca", 24, 25, kFiveJournals, 5, "\U0001F956"},
      {"transport", 16, 26, kFourJournals, 5, "\U0001F69A"},
      {"verhuur", 22, 18, kFourJournals, 5, "\U0001F3D8\uFE0F"},
      {"zorg", 13, 23, kFourJournals, 5, "\U0001FA7A"},
      {"zzp-dienst", 17, 22, kFourJournals, 6, "\U0001F4BB"},
  };
  // Has to exist before the load, since it sees only lines logged during its lifetime. Without a
  // local folder, a warning can only concern a built-in document.
  WarningCapture warnings;
  const std::vector<Template> catalogue = ledger::load_coa_templates(std::nullopt);
  EXPECT_TRUE(warnings.lines().empty());
  // The loop indexes the catalogue by the length of the expected table, so a shorter catalogue
  // must stop the test here.
  ASSERT_EQ(catalogue.size(), expected.size());

  const std::set<std::string> plain_categories = {"Vaste activa", "Liquide middelen", "Vorderingen", "Voorraad",
                                                  "BTW", "Schulden kort", "Eigen vermogen", "Schulden lang",
                                                  "Inkoop", "Omzet", "Opbrengsten financieel"};
  const std::set<std::string> cost_kinds = {"Huisvesting", "Vastgoed",   "Voertuig",     "Reizen",
                                            "Locatie",     "Kantoor",    "Communicatie", "Software",
                                            "Opleiding",   "Algemeen",   "Operationeel", "Personeel",
                                            "Marketing",   "Inhuur",     "Financieel",   "Afschrijvingen"};
  for (std::size_t t = 0; t < expected.size(); ++t) {
    const Template& document = catalogue[t];
    const BuiltinExpectation& want = expected[t];
    SCOPED_TRACE(want.id);
    EXPECT_EQ(document.id, want.id);
    EXPECT_EQ(document.schema_version, "1.0");
    EXPECT_EQ(document.country, "NL");
    EXPECT_EQ(document.tax_year_min, 2024);
    EXPECT_EQ(document.icon, want.icon);
    EXPECT_FALSE(document.extends);
    // Names are translated into all three other languages, descriptions into English alone. The
    // Dutch text needs no check here, because a document without `nl` does not read.
    EXPECT_TRUE(document.name.en && document.name.de && document.name.fr);
    EXPECT_TRUE(document.description.en && !document.description.de && !document.description.fr);
    EXPECT_FALSE(document.branches.empty());
    EXPECT_EQ(document.default_widgets.size(), want.widgets);

    std::vector<std::string> journal_ids;
    for (const auto& journal : document.journals) journal_ids.push_back(journal.id);
    EXPECT_EQ(journal_ids, want.journals);

    std::size_t balance = 0;
    std::size_t profit_loss = 0;
    std::set<std::string> ids;
    for (const auto& account : document.accounts) {
      SCOPED_TRACE(account.id);
      // `insert` reports false in `second` when the id is already in the set, which exposes a
      // duplicate within one template.
      EXPECT_TRUE(ids.insert(account.id).second) << "duplicate id";
      // Stops the test on a wrong length, because the text comparisons that follow, here and in
      // the sort, mean nothing for ids of unequal length.
      ASSERT_EQ(account.id.size(), 5u);
      EXPECT_TRUE(std::all_of(account.id.begin(), account.id.end(), [](char c) { return c >= '0' && c <= '9'; }));
      // The number alone decides the expected type: 39999 and 99998 must be Balance, 40000 and
      // 80000 ProfitLoss. Balance accounts may not carry a default VAT code; for the others it is
      // left open.
      const bool is_balance = is_balance_id(account.id);
      EXPECT_EQ(account.account_type, is_balance ? "Balance" : "ProfitLoss");
      if (is_balance) {
        ++balance;
        EXPECT_FALSE(account.default_vat_code);
      } else {
        ++profit_loss;
        EXPECT_LE(account.id, std::string("85000"));
      }
      EXPECT_FALSE(account.rgs_code);
      EXPECT_FALSE(account.description.en || account.description.de || account.description.fr);
      // Asserted because the next line dereferences it, and reading an empty optional is
      // undefined.
      ASSERT_TRUE(account.category);
      const std::string& category = *account.category;
      // The dash takes three bytes in UTF-8, so the prefix is 11 bytes long and not 9. Cutting at
      // `size()` counts the same bytes and leaves just the kind, such as "Voertuig".
      const std::string cost_prefix = "Kosten \u2014 ";
      EXPECT_TRUE(plain_categories.contains(category) ||
                  (category.starts_with(cost_prefix) && cost_kinds.contains(category.substr(cost_prefix.size()))))
          << category;
    }
    EXPECT_EQ(balance, want.balance);
    EXPECT_EQ(profit_loss, want.profit_loss);

    // Balance accounts first in ascending order, then profit and loss ascending; only creatief and
    // groothandel list 80003 and 80004 right after 80020.
    std::vector<std::string> order;
    for (const auto& account : document.accounts) order.push_back(account.id);
    std::vector<std::string> sorted = order;
    // The group is compared before the id, so 99997 comes ahead of 40000 even though its text is
    // greater. Within a group, plain text order is enough because of the equal lengths.
    std::stable_sort(sorted.begin(), sorted.end(), [](const std::string& a, const std::string& b) {
      if (is_balance_id(a) != is_balance_id(b)) return is_balance_id(a);
      return a < b;
    });
    const std::string id(want.id);
    // These two templates would fail the comparison with the sorted list, so only the places of
    // 80003 and 80004 are checked for them. An id that is not in the list gets the list's length
    // as its position.
    if (id == "creatief" || id == "groothandel") {
      auto at = [&](const char* account) { return std::find(order.begin(), order.end(), account) - order.begin(); };
      EXPECT_EQ(at("80003"), at("80020") + 1);
      EXPECT_EQ(at("80004"), at("80020") + 2);
    } else {
      EXPECT_EQ(order, sorted);
    }

    // Written back and read again, the template is unchanged.
    const auto reread = ledger::read_template_document(ledger::template_to_json(document).dump());
    // The comparison covers the whole template, so a field that is lost or altered in writing or
    // reading shows up here, including an absent value that comes back as present.
    ASSERT_TRUE(reread) << reread.error();
    EXPECT_EQ(*reread, document);
  }
}

TEST(BuiltinTemplates, CarryTheirParticularTexts) {
  const auto zorg = ledger::find_coa_template(std::nullopt, "zorg");
  ASSERT_TRUE(zorg);
  const std::string text = ledger::template_to_json(*zorg).dump();
  // Soft hyphens stay in place; a null VAT code and the null `extends` are not written back.
  EXPECT_NE(text.find("\"Beroeps\u00ADregistratie (BIG / kwaliteitsregister)\""), std::string::npos);
  EXPECT_NE(text.find("\"No-show / verzuim\u00ADtarief\""), std::string::npos);
  // The object closes right after the category, which proves that neither a VAT code nor an RGS
  // code was written, not even as null.
  EXPECT_NE(text.find(R"({"id":"40000","description":{"nl":"Inkoop medische verbruiksgoederen"},)"
                      R"("account_type":"ProfitLoss","category":"Inkoop"})"),
            std::string::npos);
  EXPECT_EQ(text.find("\"extends\""), std::string::npos);
  // The quotes are part of the search, so BTW inside a longer description would not count, but a
  // category of exactly that name would.
  EXPECT_EQ(text.find("\"BTW\""), std::string::npos) << "zorg has no VAT accounts";
  EXPECT_EQ(zorg->journals[1].description, "Verkoop / facturatie");

  const auto verhuur = ledger::find_coa_template(std::nullopt, "verhuur");
  ASSERT_TRUE(verhuur);
  EXPECT_EQ(verhuur->journals[0].description, "Inkoop / kosten");
  EXPECT_EQ(verhuur->journals[1].description, "Huurfacturatie");
  const auto horeca = ledger::find_coa_template(std::nullopt, "horeca");
  ASSERT_TRUE(horeca);
  EXPECT_EQ(horeca->journals[2], (ledger::TemplateJournal{"KAS", "Kas / Kassa", "Cash"}));
  EXPECT_EQ(horeca->name.fr, "H\u00F4tellerie-restauration / boulangerie");

  // The schema document is built in but is no template.
  const auto files = ledger::builtin_template_files();
  // Ten templates and the schema. The files are in name order, which puts schema.json at index 6,
  // between horeca and transport.
  ASSERT_EQ(files.size(), 11u);
  EXPECT_EQ(files[6].name, "schema.json");
  EXPECT_FALSE(ledger::find_coa_template(std::nullopt, "schema"));
}

TEST(TemplateDocument, ReadsLenientlyAndWritesOnlyWhatIsPresent) {
  // Mixes an unknown language, an unknown member with nested values, a null VAT code and an
  // account type that the database would refuse. The reader must accept them all.
  const std::string accounts = R"([{"id":"1000","description":{"nl":"Kas","xx":1},"account_type":"Odd",)"
                               R"("default_vat_code":null,"later":[1,{"a":2}]}])";
  const std::string journals = R"([{"id":"MEMO","description":"Memoriaal","journal_type":"Memorial"}])";
  const auto read = ledger::read_template_document(
      template_doc("t", accounts, journals, R"(,"icon":null,"tax_year_min":null,"extends":null,"future":{"x":1})"));
  ASSERT_TRUE(read) << read.error();
  // Unknown members and nulls are gone, while the odd account type is kept as it was. `branches`
  // and `default_widgets` were not in the input but are written as empty arrays, unlike the
  // optional fields, which are left out.
  EXPECT_EQ(ledger::template_to_json(*read).dump(),
            R"({"schema_version":"1.0","id":"t","name":{"nl":"Test t"},"description":{"nl":"Om te testen"},)"
            R"("country":"NL","branches":[],"accounts":[{"id":"1000","description":{"nl":"Kas"},)"
            R"("account_type":"Odd"}],"journals":[{"id":"MEMO","description":"Memoriaal","journal_type":"Memorial"}],)"
            R"("default_widgets":[]})");

  struct Case {
    std::string document;
    std::string error;  // empty: reads fine
  };
  const std::string ok_accounts = R"([{"id":"1000","description":{"nl":""},"account_type":"Balance"}])";
  // A negative tax year reads fine, but a fraction does not, and neither does 3000000000, which
  // exceeds a signed 32-bit integer. Null is accepted for `icon` above but not for `branches`. The
  // extra text is appended after the regular members, so the second `id` is a true duplicate.
  const std::vector<Case> cases = {
      {template_doc("t", "[]", "[]", R"(,"tax_year_min":-5)"), ""},
      {template_doc("t", ok_accounts, journals, R"(,"tax_year_min":2024.5)"), "tax_year_min"},
      {template_doc("t", ok_accounts, journals, R"(,"tax_year_min":3000000000)"), "tax_year_min"},
      {template_doc("t", ok_accounts, journals, R"(,"branches":null)"), "branches"},
      {template_doc("t", ok_accounts, journals, R"(,"id":"again")"), "duplicate field `id`"},
      {template_doc("t", R"([{"id":"1","description":{"en":"Cash"},"account_type":"Balance"}])", journals),
       "accounts[0].description: missing field `nl`"},
      {R"({"schema_version":"1.0","id":"t","name":{"nl":"T"},"description":{"nl":"D"},"accounts":[],"journals":[]})",
       "missing field `country`"},
      {template_doc("t", ok_accounts, journals) + " x", "trailing characters"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.document);
    const auto result = ledger::read_template_document(test.document);
    if (test.error.empty()) {
      EXPECT_TRUE(result) << result.error();
    } else {
      ASSERT_FALSE(result);
      EXPECT_NE(result.error().find(test.error), std::string::npos) << result.error();
      // Each failure must also give its position in the text, whether the JSON itself is malformed
      // or a field is missing or has the wrong type.
      EXPECT_NE(result.error().find(" at line "), std::string::npos) << result.error();
    }
  }
}

TEST(TemplateCatalogue, LocalFolderOverridesAndSkipsWhatItCannotRead) {
  testing_support::TempDir dir;
  const auto folder = dir.path() / "templates";
  std::filesystem::create_directories(folder / "sub.json");  // a folder named like a document
  // The stream is a temporary, so the file is flushed and closed when the statement ends and is
  // complete before the catalogue reads it. Binary mode keeps the bytes as given.
  auto write = [&](const std::string& name, const std::string& text) {
    std::ofstream(folder / name, std::ios::binary) << text;
  };
  const std::string one_account = R"([{"id":"1000","description":{"nl":"Kas"},"account_type":"Balance"}])";
  const std::string one_journal = R"([{"id":"MEMO","description":"Memoriaal","journal_type":"Memorial"}])";
  write("my-bouw.json", template_doc("bouw", one_account, one_journal));          // replaces the built-in
  write("zeta.json", template_doc("Zeta", one_account, one_journal));             // capitals sort first
  write("a-dup.json", template_doc("dup", one_account, "[]"));                    // replaced by b-dup
  write("b-dup.json", template_doc("dup", one_account, one_journal));
  write("upper.JSON", template_doc("upper", one_account, one_journal));           // extension is not "json"
  write("notes.txt", "not a template");
  write("broken.json", "{\"schema_version\":");
  // Valid JSON without the template's fields. The built-in schema is passed over silently, but a
  // local file of that name is treated like any other document and gives a warning.
  write("schema.json", R"({"$schema":"http://json-schema.org/draft-07/schema#"})");
  // A lone E9 byte is not valid UTF-8, so this counts as a read error and never becomes a parse
  // error.
  write("latin1.json", std::string("{\"id\":\"caf\xE9\"}"));

  std::vector<std::string> lines;
  std::vector<Template> catalogue;
  {
    // The inner block ends the capture after this one load. The lookups further down read the
    // folder without adding to the collected lines.
    WarningCapture warnings;
    catalogue = ledger::load_coa_templates(folder);
    lines = warnings.lines();
  }
  std::vector<std::string> ids;
  for (const auto& document : catalogue) ids.push_back(document.id);
  // Twelve ids: the ten built-in ones plus Zeta and dup. The local bouw takes the place of the
  // built-in and adds none, and `upper` is missing because of its extension. The order is by byte
  // value, so "Z" comes before "a".
  EXPECT_EQ(ids, (std::vector<std::string>{"Zeta", "algemeen", "bouw", "creatief", "detailhandel", "dup",
                                           "groothandel", "horeca", "transport", "verhuur", "zorg", "zzp-dienst"}));
  // The built-in bouw has 24 + 22 = 46 accounts; a single one proves that the local document
  // replaces it whole and is not merged with it.
  EXPECT_EQ(ledger::find_coa_template(folder, "bouw")->accounts.size(), 1u);
  // a-dup.json has no journals and b-dup.json has one, so the later file name wins when two local
  // documents share an id.
  EXPECT_EQ(ledger::find_coa_template(folder, "dup")->journals.size(), 1u);
  EXPECT_FALSE(ledger::find_coa_template(folder, "Bouw"));
  EXPECT_FALSE(ledger::find_coa_template(folder, "bouw "));

  // Four warnings, one per document that could not be read; nothing for skipped names.
  std::sort(lines.begin(), lines.end());
  // The lines share a prefix up to the file name, so sorting puts them in name order and the
  // checks need not depend on the order of loading. The count is asserted because four indexes
  // follow.
  ASSERT_EQ(lines.size(), 4u) << ::testing::PrintToString(lines);
  EXPECT_TRUE(lines[0].starts_with("local template " + (folder / "broken.json").string() + " parse error: "));
  EXPECT_TRUE(lines[1].starts_with("local template " + (folder / "latin1.json").string() + " read error: "));
  EXPECT_TRUE(lines[2].starts_with("local template " + (folder / "schema.json").string() + " parse error: "));
  EXPECT_TRUE(lines[3].starts_with("local template " + (folder / "sub.json").string() + " read error: "));

  // A folder that is not there, or is a file, just gives the built-ins.
  EXPECT_EQ(ledger::load_coa_templates(dir.path() / "missing").size(), 10u);
  EXPECT_EQ(ledger::load_coa_templates(folder / "notes.txt").size(), 10u);
}

TEST(TemplateCatalogue, LocalFolderLiesBesideTheDatabase) {
  struct Case {
    const char* url;
    std::optional<std::filesystem::path> folder;
  };
  // The database's file name is replaced by "templates", and a bare file name gives a folder
  // relative to the working directory. A database in memory has no folder. Paths are compared
  // element by element without being resolved, so the leading "./" has to survive.
  const std::vector<Case> cases = {
      {"sqlite:./data/quorvane.db", std::filesystem::path("./data/templates")},
      {"sqlite:///srv/books/q.db", std::filesystem::path("/srv/books/templates")},
      {"sqlite:quorvane.db", std::filesystem::path("templates")},
      {"sqlite::memory:", std::nullopt},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.url);
    const auto url = storage::DatabaseUrl::parse(test.url);
    ASSERT_TRUE(url);
    EXPECT_EQ(ledger::local_templates_dir(*url), test.folder);
  }
}

// ---- the routes -------------------------------------------------------------------------------

class CoaTemplateRoutes : public CoaApi {};

TEST_F(CoaTemplateRoutes, ListFiltersByCountryAndKeepsItsColumns) {
  // Reading templates needs no right beyond being signed in.
  EXPECT_EQ(get("/api/v1/coa-templates?company_id=acme", machine_).status, 200);
  auto list = get("/api/v1/coa-templates", root_);
  ASSERT_EQ(list.status, 200) << list.body;
  const core::Json items = list.json()["items"];
  ASSERT_EQ(items.size(), 10u);
  EXPECT_EQ(*items[0]["id"].as_string(), "algemeen");
  EXPECT_EQ(*items[9]["id"].as_string(), "zzp-dienst");
  std::vector<std::string> keys;
  // Collects the members in the order in which they were sent, so the check covers the order of
  // the columns as well as their names.
  for (const auto& member : *items[4].as_object()) keys.push_back(member.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "description", "icon", "country", "tax_year_min", "branches",
                                            "account_count", "journal_count"}));
  EXPECT_EQ(items[4]["name"].dump(),
            "{\"nl\":\"Groothandel\",\"en\":\"Wholesale\",\"de\":\"Gro\u00DFhandel\",\"fr\":\"Commerce de gros\"}");
  EXPECT_EQ(items[4]["branches"].dump(), R"(["groothandel","wholesale","B2B","distributie","import"])");
  // Index 4 is groothandel, with 27 + 29 = 56 accounts. Index 5 is horeca, one of the two
  // templates with a fifth journal.
  EXPECT_EQ(items[4]["account_count"].as_int64(), 56);
  EXPECT_EQ(items[5]["journal_count"].as_int64(), 5);

  struct Case {
    const char* query;
    std::size_t count;
  };
  // The country is matched whole and without regard to case. A decoded blank is not trimmed, and
  // an empty value is a filter that matches nothing, not a missing one. Unknown parameters are
  // ignored.
  for (const Case& test : std::vector<Case>{{"?country=nl", 10}, {"?country=NLD", 0}, {"?country=%20NL", 0},
                                            {"?country=", 0}, {"?other=1", 10}}) {
    SCOPED_TRACE(test.query);
    auto filtered = get(std::string("/api/v1/coa-templates") + test.query, root_);
    EXPECT_EQ(filtered.status, 200);
    EXPECT_EQ(filtered.json()["items"].size(), test.count);
  }
  auto twice = get("/api/v1/coa-templates?country=NL&country=NL", root_);
  // Repeating a parameter is refused even when both values agree, and the reply is plain text
  // rather than the usual JSON error.
  EXPECT_EQ(twice.status, 400);
  EXPECT_EQ(twice.body, "Failed to deserialize query string: duplicate field `country`");
}

TEST_F(CoaTemplateRoutes, OneTemplateExactlyByIdWithLocalOverrides) {
  auto algemeen = get("/api/v1/coa-templates/algemeen", root_);
  ASSERT_EQ(algemeen.status, 200);
  EXPECT_TRUE(algemeen.body.starts_with(R"({"schema_version":"1.0","id":"algemeen","name":{"nl":"Algemeen",)"));
  EXPECT_NE(algemeen.body.find("\"icon\":\"\U0001F4E6\",\"country\":\"NL\",\"tax_year_min\":2024,\"branches\":"),
            std::string::npos);
  EXPECT_EQ(algemeen.body.find("\"extends\""), std::string::npos);

  // Unlike the country filter, the id is case-sensitive, and the error repeats it as the caller
  // typed it.
  auto capitals = get("/api/v1/coa-templates/ALGEMEEN", root_);
  EXPECT_EQ(capitals.status, 404);
  EXPECT_EQ(capitals.body, R"({"error":"coa-template 'ALGEMEEN' not found","error_key":"error.not_found",)"
                           R"("error_params":{"entity":"coa-template","id":"ALGEMEEN"}})");
  // An id is looked up among the documents, never used as a path.
  write_local("x.json", template_doc("x", "[]", "[]"));
  // Decoded, the id is "../templates/x", which as a path would reach the file just written. The
  // second request shows that the file name is no id either; this document is known as "x".
  EXPECT_EQ(get("/api/v1/coa-templates/..%2Ftemplates%2Fx", root_).status, 404);
  EXPECT_EQ(get("/api/v1/coa-templates/x.json", root_).status, 404);

  // A local document replaces the built-in of its id from the next request on, and a template
  // without icon or tax year lists them as null but leaves them out of its own reply.
  write_local("mine.json", template_doc("bouw", "[]", "[]"));
  auto list = get("/api/v1/coa-templates", root_).json()["items"];
  // Ten built-in templates plus x, which is still in the folder. mine.json adds no entry, because
  // it takes over bouw's id and with it the second place.
  ASSERT_EQ(list.size(), 11u);
  EXPECT_EQ(*list[1]["id"].as_string(), "bouw");
  EXPECT_TRUE(list[1]["icon"].is_null());
  EXPECT_TRUE(list[1]["tax_year_min"].is_null());
  EXPECT_EQ(get("/api/v1/coa-templates/bouw", root_).body,
            R"({"schema_version":"1.0","id":"bouw","name":{"nl":"Test bouw"},"description":{"nl":"Om te testen"},)"
            R"("country":"NL","branches":[],"accounts":[],"journals":[],"default_widgets":[]})");
  std::filesystem::remove(templates_dir() / "mine.json");
  // Deleting the local file brings the built-in back without a restart, so a replaced template may
  // not be cached between requests.
  EXPECT_EQ(*get("/api/v1/coa-templates/bouw", root_).json()["name"]["nl"].as_string(), "Bouw / installatie");
}

}  // namespace
}  // namespace coa_test
