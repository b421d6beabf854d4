// The pull reader of outside XML: the same events whether a document is read in place or from a
// source that hands it out a few bytes at a time (so that every token once straddles a refill),
// the faults of XML it refuses, and the bounds it keeps.
#include "core/xml_reader.hpp"

#include <gtest/gtest.h>

#include "support/testdata.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using core::xml::Event;
using core::xml::Limits;
using core::xml::PullReader;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Every event as one line of text, character data joined and resolved; the reason on failure.
std::string transcript(PullReader& reader) {
  std::string out;
  std::string text;
  auto flush = [&] {
    if (!text.empty()) out += "text " + text + "\n";
    text.clear();
  };
  for (;;) {
    auto event = reader.next();
    if (!event) return out + "error " + event.error();
    switch (*event) {
      case Event::StartElement:
        flush();
        out += "start " + std::string(reader.name());
        for (const auto& a : reader.attributes()) out += " " + std::string(a.name) + "=" + std::string(a.raw_value);
        out += "\n";
        break;
      case Event::EndElement:
        flush();
        out += "end " + std::string(reader.name()) + "\n";
        break;
      case Event::Text:
      case Event::CData:
        if (auto appended = reader.append_text(text); !appended) return out + "error " + appended.error();
        break;
      case Event::End:
        return out + "end of document";
    }
  }
}

std::string in_place(std::string_view document, const Limits& limits = {}) {
  PullReader reader(document, limits);
  return transcript(reader);
}

std::string from_source(std::string_view document, std::size_t step, Limits limits = {}) {
  limits.chunk_bytes = step;
  std::size_t at = 0;
  PullReader reader(
      [&](char* buffer, std::size_t size) -> std::expected<std::size_t, std::string> {
        const std::size_t n = std::min({size, step, document.size() - at});
        std::copy_n(document.data() + at, n, buffer);
        at += n;
        return n;
      },
      limits);
  return transcript(reader);
}

// Drops the position a failure names, which differs between the two ways of reading.
std::string without_position(std::string text) {
  const auto at = text.rfind(" at ");
  return text.find("error ") != std::string::npos && at != std::string::npos ? text.substr(0, at) : text;
}

TEST(XmlPullReader, ReadingFromASourceGivesWhatReadingInPlaceGives) {
  QV_NEEDS_TESTDATA();
  Limits limits;
  limits.document_type_allowed = true;
  std::vector<std::string> documents = {
      "\xEF\xBB\xBF<?xml version=\"1.0\"?><!-- c --><!DOCTYPE a [<!ENTITY x \"]>\"><!-- ]> -->]><a x='1' y = \"2\">"
      "t&amp;u&#x263A;&#65;<![CDATA[<raw> ]] ]]>\r\nv\rw<b/><c\tz=\"&lt;\"></c><?pi x?>tail</a>trailing junk <",
      "<r>" + std::string(5000, 'x') + "&quot;" + std::string(70, 'y') + "</r>",
  };
  // Real documents: statements, invoices and audit files.
  for (const char* folder : {"camt053/genkgo-camt", "ubl/en16931/examples", "xaf/auditfile-py"}) {
    for (const auto& entry : fs::directory_iterator(testing_support::testdata(folder))) {
      if (entry.path().extension() == ".xml") documents.push_back(read_file(entry.path()));
    }
  }
  ASSERT_GT(documents.size(), 10u);
  for (const auto& document : documents) {
    const std::string expected = in_place(document, limits);
    EXPECT_TRUE(expected.ends_with("end of document")) << expected;
    for (const std::size_t step : {1, 2, 3, 7, 64, 4096}) {
      EXPECT_EQ(from_source(document, step, limits), expected) << document.substr(0, 60) << " step " << step;
    }
  }
  EXPECT_EQ(in_place(documents[0], limits),
            "start a x=1 y=2\ntext t&u\u263A" "A<raw> ]] \nv\nw\nstart b\nend b\nstart c z=&lt;\nend c\n"
            "text tail\nend a\nend of document");
}

TEST(XmlPullReader, FaultsOfTheXmlAreRefusedWithWhereTheyStand) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "no document element at line 1 column 1"},
      {"  \n  ", "no document element"},
      {"text<a/>", "character data before the document element at line 1 column 1"},
      {"<a><b></a>", "end tag </a> does not match <b> at line 1 column 7"},
      {"<a>\n<b>\n", "the document ends inside <b>"},
      {"</a>", "end tag </a> without a start tag"},
      {"<a", "the document ends inside a tag"},
      {"<a b></a>", "attribute `b` without a value"},
      {"<a b=c></a>", "the value of attribute `b` is not quoted"},
      {"<a b='1'c='2'/>", "invalid character `c` in <a>"},
      {"<1a/>", "invalid character `1` after `<`"},
      {"<a><b x='<'/></a>", "(read)"},
      {"<a>x < y</a>", "invalid character ` ` after `<`"},
      {"<a><!-- never closed</a>", "unterminated comment"},
      {"<a><![CDATA[x</a>", "unterminated CDATA section"},
      {"<a><!DOCTYPE a></a>", "a document type declaration inside the document"},
      {"<!DOCTYPE a><a/>", "DTD not allowed"},
      {"<a><!ELEMENT x></a>", "unexpected markup `<!`"},
      {"<a>&unknown;</a>", "unknown entity reference `&unknown;`"},
      {"<a>&#0;</a>", "invalid character reference `&#0;`"},
      {"\xFF\xFE<\0a\0/\0>\0", "the document is not UTF-8"},
      // Nothing after the document element is read, however broken.
      {"<a/><b><<<&bad;", "(read)"},
  };
  for (const auto& [document, expected] : cases) {
    const std::string got = in_place(document);
    const auto error = got.find("error ");
    const std::string reason = error == std::string::npos ? "(read)" : got.substr(error + 6);
    EXPECT_TRUE(reason.starts_with(expected)) << document << "\n  gave: " << got;
    EXPECT_EQ(without_position(from_source(document, 3)), without_position(got)) << document;
  }
}

// Whether xmllint, a conforming XML reader, takes `document` as well-formed.
bool xmllint_reads(const std::string& document) {
  const testing_support::TempDir dir;
  std::ofstream(dir / "document.xml", std::ios::binary) << document;
  const std::string command = "xmllint --noout '" + (dir / "document.xml").string() + "' > /dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

// The characters XML does not allow, as bytes or as references, are refused wherever they stand
// (character data, attribute values, names, comments, processing instructions, CDATA sections),
// at their own line and column however the document arrives; those it allows are read. xmllint
// gives the same verdict on each document.
TEST(XmlPullReader, CharactersXmlDoesNotAllowAreRefusedWhereTheyStand) {
  using namespace std::string_literals;
  struct Case {
    std::string document;
    std::string expected;  // the error, or "(read)"
  };
  const std::vector<Case> cases = {
      {"<a>Toro Rosso BV\0</a>"s, "character U+0000 not allowed in XML at line 1 column 17"},
      {"<r>\n<a x='y\x01'/></r>", "character U+0001 not allowed in XML at line 2 column 8"},
      {"<r><!-- \x0B --></r>", "character U+000B not allowed in XML at line 1 column 9"},
      {"<?pi \x1F?><r/>", "character U+001F not allowed in XML at line 1 column 6"},
      {"<r><![CDATA[ab\x1B]]></r>", "character U+001B not allowed in XML at line 1 column 15"},
      {"<r>\xC3\xA9\xEF\xBF\xBE</r>", "character U+FFFE not allowed in XML at line 1 column 5"},
      {"<r \xEF\xBF\xBF='1'/>", "character U+FFFF not allowed in XML at line 1 column 4"},
      {"<r>" + std::string(5000, 'x') + "\x02</r>", "character U+0002 not allowed in XML at line 1 column 5004"},
      {"<r>&#1;</r>", "invalid character reference `&#1;` at line 1 column 4"},
      {"<r>x\r\ny\r\n &#x0;</r>", "invalid character reference `&#x0;` at line 3 column 2"},
      {"<r>\xC3\xA9 &#xFFFE;</r>", "invalid character reference `&#xFFFE;` at line 1 column 6"},
      {"<r>&#xD800;</r>", "invalid character reference `&#xD800;` at line 1 column 4"},
      {"<r>&#x110000;</r>", "invalid character reference `&#x110000;` at line 1 column 4"},
      {"<r>\n  &nbsp;</r>", "unknown entity reference `&nbsp;` at line 2 column 3"},
      {"<r a='\t\r\n'>\t\r\n&#9;&#10;&#13;\xC2\x80\xEF\xBF\xBD\xF0\x90\x80\x80&#x10FFFF;&#xE000;&#xFFFD;&#x20;</r>",
       "(read)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.document.substr(0, 40));
    const std::string got = in_place(c.document);
    const auto error = got.find("error ");
    EXPECT_EQ(error == std::string::npos ? "(read)" : got.substr(error + 6), c.expected) << got;
    for (const std::size_t step : {1, 2, 3, 7, 4096}) EXPECT_EQ(from_source(c.document, step), got) << step;
    EXPECT_EQ(xmllint_reads(c.document), c.expected == "(read)");
  }
}

TEST(XmlPullReader, BoundsAreKept) {
  Limits limits;
  limits.depth_max = 8;
  limits.elements_max = 20;
  limits.tag_bytes_max = 256;
  limits.attributes_max = 3;
  const auto nested = [](int depth) {
    std::string text;
    for (int i = 0; i < depth; ++i) text += "<e>";
    for (int i = 0; i < depth; ++i) text += "</e>";
    return text;
  };
  struct Case {
    std::string document;
    std::string error;  // empty: read whole
  };
  const std::vector<Case> cases = {
      {nested(8), ""},
      {nested(9), "elements nested deeper than 8 levels at line 1 column 25"},
      {"<r>" + std::string(19 * 4, ' ') + [] {
         std::string s;
         for (int i = 0; i < 19; ++i) s += "<e/>";
         return s;
       }() + "</r>",
       ""},
      {"<r><e/>" + [] {
         std::string s;
         for (int i = 0; i < 19; ++i) s += "<e/>";
         return s;
       }() + "</r>",
       "more than 20 elements"},
      {"<r a='" + std::string(300, 'x') + "'/>", "a tag longer than 256 bytes"},
      {"<r a='1' b='2' c='3'/>", ""},
      {"<r a='1' b='2' c='3' d='4'/>", "more than 3 attributes on <r>"},
      // Character data has no bound of its own: it is handed out in pieces.
      {"<r>" + std::string(100'000, 'x') + "</r>", ""},
  };
  for (const auto& c : cases) {
    for (const bool streamed : {false, true}) {
      const std::string got = streamed ? from_source(c.document, 64, limits) : in_place(c.document, limits);
      if (c.error.empty()) {
        EXPECT_TRUE(got.ends_with("end of document")) << c.document.substr(0, 40) << "\n  gave: " << got.substr(0, 200);
      } else {
        const auto at = got.find("error ");
        ASSERT_NE(at, std::string::npos) << got.substr(0, 200);
        const std::string expected = streamed ? c.error.substr(0, c.error.rfind(" at line")) : c.error;
        EXPECT_TRUE(got.substr(at + 6).starts_with(expected)) << got.substr(at);
      }
    }
  }

  // Skipping an element is iterative: the depth bound is the only limit on what it reads over.
  std::string deep = "<r><skip>" + nested(7'000) + "</skip><keep/></r>";
  Limits wide;
  wide.depth_max = 10'000;
  PullReader reader(deep, wide);
  ASSERT_EQ(reader.next(), Event::StartElement);
  ASSERT_EQ(reader.next(), Event::StartElement);
  EXPECT_EQ(reader.name(), "skip");
  ASSERT_TRUE(reader.skip_element().has_value());
  ASSERT_EQ(reader.next(), Event::StartElement);
  EXPECT_EQ(reader.name(), "keep");
}

TEST(XmlPullReader, AFailingSourceEndsTheRead) {
  std::size_t calls = 0;
  Limits limits;
  limits.chunk_bytes = 4;
  PullReader reader(
      [&](char* buffer, std::size_t) -> std::expected<std::size_t, std::string> {
        if (++calls > 1) return std::unexpected(std::string("the disk is gone"));
        std::copy_n("<a><b>", 6, buffer);
        return 6;
      },
      limits);
  EXPECT_EQ(transcript(reader), "start a\nstart b\nerror the disk is gone");
}

TEST(XmlPullReader, AttributeValuesAsXmlReadsThem) {
  EXPECT_EQ(core::xml::attribute_value("a\r\nb\tc\nd", false), "a b c d");
  EXPECT_EQ(core::xml::attribute_value("&quot;&#x20AC;&#10;", true), "\"\u20AC\n");
  EXPECT_FALSE(core::xml::attribute_value("&x;", true).has_value());
  EXPECT_EQ(core::xml::attribute_value("&x;", false), "&x;");
  EXPECT_EQ(core::xml::local_part("cbc:ID"), "ID");
  EXPECT_EQ(core::xml::local_part("ID"), "ID");
}

}  // namespace
