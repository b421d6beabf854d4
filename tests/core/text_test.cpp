/*
 * Pins the text helpers with literal inputs: white space, letter case, splitting and joining,
 * UTF-8 handling and, at the end, the quoting of CSV cells. The Unicode functions and their
 * ASCII-only counterparts are checked side by side, since they differ on the same input. Invalid
 * UTF-8 runs through several tests, because the helpers must keep or refuse such bytes without
 * taking them for real characters.
 */
#include "core/text.hpp"

#include <gtest/gtest.h>

namespace {

using SV = std::vector<std::string_view>;

TEST(Text, BlankMeansEmptyOrOnlyUnicodeWhiteSpace) {
  const char* blank[] = {"", " ", "\t\n\v\f\r ", "\u00A0", "\u0085", "\u1680", "\u2000\u200A",
                         "\u2028\u2029", "\u202F \u205F", "\u3000"};
  for (const char* text : blank) EXPECT_TRUE(core::is_blank(text)) << text;

  // Zero-width space, BOM and the separator control characters are not white space; nor is an
  // invalid byte.
  const char* not_blank[] = {"x", " x ", "\u200B", "\uFEFF", "\x1C", "\u00A0.", "\xA0", "\xE3\x80"};
  // The last entry is the first two bytes of U+3000, which is E3 80 80: a cut-off white space
  // character does not count as one.
  for (const char* text : not_blank) EXPECT_FALSE(core::is_blank(text)) << text;
}

TEST(Text, Trimming) {
  // Only the ends are trimmed; the space between the letters stays.
  EXPECT_EQ(core::trim_unicode("\u00A0\u3000 a b\t\u2029"), "a b");
  EXPECT_EQ(core::trim_unicode("\u3000"), "");
  EXPECT_EQ(core::trim_unicode("é"), "é");
  EXPECT_EQ(core::trim_unicode("x\u200B"), "x\u200B");
  EXPECT_EQ(core::trim_start_unicode("  a  "), "a  ");
  EXPECT_EQ(core::trim_end_unicode("  a\u00A0"), "  a");
  // An invalid trailing byte that happens to end like white space stays.
  EXPECT_EQ(core::trim_end_unicode("a\x80"), "a\x80");

  EXPECT_EQ(core::trim(" \t a b \r\n"), "a b");
  EXPECT_EQ(core::trim("\u00A0a\u00A0"), "\u00A0a\u00A0");  // ASCII only
}

TEST(Text, UnicodeLowerCasing) {
  struct Case {
    const char* text;
    const char* lower;
  };
  const Case cases[] = {
      {"PRIVÉ", "privé"},
      {"Straße ÄÖÜ", "straße äöü"},
      {"İstanbul", "i\u0307stanbul"},
      // A capital sigma at the end of a word becomes the final sigma \u03C2.
      {"ΟΔΟΣ", "οδο\u03C2"},
      {"ΣΑΣ ΟΔΟΣ.", "\u03C3α\u03C2 οδο\u03C2."},
      {"Σ", "σ"},                    // not preceded by a letter
      {"ΑΣ'Α", "ασ'α"},              // apostrophe inside a word: not final
      {"ǅ Ⅻ Ⓐ", "ǆ ⅻ ⓐ"},
      {"ABC\xFF" "DEF", "abc\xFF" "def"},  // an invalid byte is kept
  };
  for (const auto& c : cases) EXPECT_EQ(core::to_lower_unicode(c.text), c.lower) << c.text;

  // One character may become two: ß gives SS, and the fi ligature gives FI.
  EXPECT_EQ(core::to_upper_unicode("straße é ﬁx ŉ"), "STRASSE É FIX ʼN");
  // The ASCII forms change only A to Z or a to z, so É and é keep their case.
  EXPECT_EQ(core::to_lower_ascii("PRIVÉ Ab"), "privÉ ab");
  EXPECT_EQ(core::to_upper_ascii("privé ab"), "PRIVé AB");

  EXPECT_TRUE(core::contains_ci_unicode("Opname PRIVÉ rekening", "privé"));
  // An empty search text is found in anything. Accents are not folded, so "prive" does not match
  // "privé".
  EXPECT_TRUE(core::contains_ci_unicode("anything", ""));
  EXPECT_FALSE(core::contains_ci_unicode("prive", "privé"));
  EXPECT_TRUE(core::starts_with_ci("Bearer abc", "bearer "));
  // A text shorter than the prefix is simply no match.
  EXPECT_FALSE(core::starts_with_ci("Bear", "bearer"));
  EXPECT_TRUE(core::ends_with_ci("report.PDF", ".pdf"));
  EXPECT_TRUE(core::equals_ci_ascii("Content-Type", "content-type"));
  EXPECT_FALSE(core::equals_ci_ascii("É", "é"));
}

TEST(Text, SplittingAndJoining) {
  // Each separator ends a piece, so the result always has one piece more than there are
  // separators, empty ones included. The pieces are views, so the split text must outlive them.
  EXPECT_EQ(core::split("a,,b", ','), (SV{"a", "", "b"}));
  EXPECT_EQ(core::split("", ','), (SV{""}));
  EXPECT_EQ(core::split(",", ','), (SV{"", ""}));
  EXPECT_EQ(core::split("a--b--", "--"), (SV{"a", "b", ""}));
  // Here a whole run of white space is one separator and empty pieces are dropped, so blank text
  // gives an empty list where split would give one empty piece.
  EXPECT_EQ(core::split_unicode_whitespace("  read\u00A0 write\t\tadmin\u3000"),
            (SV{"read", "write", "admin"}));
  EXPECT_EQ(core::split_unicode_whitespace(" \u2028 "), SV{});
  EXPECT_EQ(core::split_unicode_whitespace("one"), SV{"one"});

  const std::vector<std::string> words = {"a", "b", "c"};
  EXPECT_EQ(core::join(words, ", "), "a, b, c");
  EXPECT_EQ(core::join(core::split_unicode_whitespace("x  y\tz"), " "), "x y z");
  EXPECT_EQ(core::join(std::vector<std::string>{}, ","), "");
}

TEST(Text, CharactersAndUtf8) {
  // Characters are counted, not bytes: these eight take 14 bytes in UTF-8.
  EXPECT_EQ(core::utf8_char_count("héllo €😀"), 8u);
  // The length is in characters too, so "hé" is three bytes and no character is cut in half.
  // Asking for more than there is returns the whole text.
  EXPECT_EQ(core::utf8_prefix("héllo", 2), "hé");
  EXPECT_EQ(core::utf8_prefix("😀😀", 1), "😀");
  EXPECT_EQ(core::utf8_prefix("ab", 5), "ab");

  EXPECT_TRUE(core::is_valid_utf8("héllo €😀"));
  // In order: an overlong slash, a surrogate, a code point above U+10FFFF, a sequence cut short
  // and a lone continuation byte.
  const char* invalid[] = {"\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE2\x82", "\x80"};
  for (const char* text : invalid) EXPECT_FALSE(core::is_valid_utf8(text));

  // The second argument is a byte offset, here just past the "a"; the length returned is what a
  // caller adds to reach the next character.
  auto euro = core::decode_utf8("a€", 1);
  ASSERT_TRUE(euro);
  EXPECT_EQ(euro->code_point, U'€');
  EXPECT_EQ(euro->length, 3u);
  std::string out;
  core::append_utf8(out, U'😀');
  EXPECT_EQ(out, "😀");

  EXPECT_TRUE(core::is_unicode_alphanumeric(U'é'));
  EXPECT_TRUE(core::is_unicode_alphanumeric(U'ß'));
  EXPECT_TRUE(core::is_unicode_alphanumeric(U'٣'));  // Arabic-Indic digit three
  EXPECT_TRUE(core::is_unicode_alphanumeric(U'7'));
  EXPECT_FALSE(core::is_unicode_alphanumeric(U'-'));
  EXPECT_FALSE(core::is_unicode_alphanumeric(U'€'));
  EXPECT_TRUE(core::is_unicode_alphabetic(U'漢'));
  EXPECT_FALSE(core::is_unicode_alphabetic(U'7'));
  EXPECT_FALSE(core::is_unicode_alphabetic(U' '));
}

}  // namespace

#include "core/csv.hpp"

// A cell that starts with =, +, -, @, a tab or a carriage return gets an apostrophe in front and
// is quoted, so a spreadsheet takes it as text. This also hits negative numbers such as "-5",
// while "a=b" is left alone because the sign is not first. Otherwise quotes appear only around the
// delimiter in use, a quote or a line break, or when always is set.
TEST(CsvCell, QuotesAndNeutralisesFormulaStarts) {
  const struct {
    const char* text;
    char delimiter;
    bool always;
    const char* cell;
  } cases[] = {
      {"plain", ';', false, "plain"},
      {"", ';', false, ""},
      {"", ';', true, "\"\""},
      {"a;b", ';', false, "\"a;b\""},
      {"a,b", ';', false, "a,b"},
      {"1,25", ',', false, "\"1,25\""},
      {"say \"hi\"", ';', false, "\"say \"\"hi\"\"\""},
      {"two\nlines", ';', false, "\"two\nlines\""},
      {"=SUM(A1)", ';', false, "\"'=SUM(A1)\""},
      {"+31 20", ';', false, "\"'+31 20\""},
      {"-5", ';', false, "\"'-5\""},
      {"@x", ';', false, "\"'@x\""},
      {"\tx", ';', false, "\"'\tx\""},
      {"\rx", ';', false, "\"'\rx\""},
      {"a=b", ';', false, "a=b"},
  };
  for (const auto& c : cases) EXPECT_EQ(core::csv_cell(c.text, c.delimiter, c.always), c.cell) << c.text;
}
