// The reader on its own: whole-text parses of plain values, lists and maps, with the messages and
// positions of the decoder whose texts our clients know.
// The messages are the fixed ones; the columns (chosen) follow that decoder's points of detection.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "decode/json_reader.hpp"
#include "decode/record.hpp"

namespace {

// T cannot be deduced from the text, so callers name it. A successful parse comes back as "ok" and
// its value is dropped, which lets one table mix accepted and rejected texts; the values are
// checked separately through value().
template <class T>
std::string parse_error(const std::string& text) {
  auto parsed = decode::parse_json<T>(text);
  return parsed ? "ok" : parsed.error().description();
}

// The text is a std::string so that cases can be built by concatenation, as the long number cases
// are. The expected text is the whole description, so a shift of a single column fails the case.
struct Case {
  std::string text;
  std::string expected;
};

TEST(JsonReader, Numbers) {
  // A 1 followed by these 300 zeros is 1e300, which still fits a double (largest about 1.8e308).
  // Nine more zeros or an e9 makes 1e309, which does not, and the column is then the last
  // character: 1 + 300 + 2 = 303 for the e9 form.
  const std::string digits(300, '0');
  // An EOF error carries the column of the last character read, so "1e+" gives 3. With the huge
  // exponent the error comes before the text ends: column 14 is the tenth 7 after "100e", and a
  // leading minus moves it to 15. A number too small for a double, such as 1e-400, is accepted
  // where one too large is refused.
  const Case cases[] = {
      {"+", "expected value at line 1 column 1"},
      {".", "expected value at line 1 column 1"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"00", "invalid number at line 1 column 2"},
      {"0x80", "trailing characters at line 1 column 2"},
      {"\\0", "expected value at line 1 column 1"},
      {".0", "expected value at line 1 column 1"},
      {"0.", "EOF while parsing a value at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.a", "invalid number at line 1 column 3"},
      {"1.e1", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+", "EOF while parsing a value at line 1 column 3"},
      {"1a", "trailing characters at line 1 column 2"},
      {"100e777777777777777777777777777", "number out of range at line 1 column 14"},
      {"-100e777777777777777777777777777", "number out of range at line 1 column 15"},
      {"1" + digits + "000000000", "number out of range at line 1 column 310"},
      {"1" + digits + ".0e9", "number out of range at line 1 column 305"},
      {"1" + digits + "e9", "number out of range at line 1 column 303"},
      {"1e-400", "ok"},
      {"123456789012345678901234567890", "ok"},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_error<double>(c.text), c.expected) << c.text;
  // Compared exactly and not within a tolerance: the parsed double must be the same one the
  // compiler picks for the literal.
  EXPECT_EQ(decode::parse_json<double>("0.1").value(), 0.1);
  EXPECT_EQ(decode::parse_json<double>("-1.25e-3").value(), -0.00125);
}

TEST(JsonReader, Literals) {
  const Case null_cases[] = {
      {"n", "EOF while parsing a value at line 1 column 1"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulla", "trailing characters at line 1 column 5"},
  };
  // The target is an optional because null has to be a permitted value for these texts to get as
  // far as their own errors.
  for (const Case& c : null_cases) EXPECT_EQ(parse_error<std::optional<bool>>(c.text), c.expected) << c.text;
  // A wrong letter is reported at its own column, so "truz" fails at 4, while a text that merely
  // stops early is an EOF error.
  const Case bool_cases[] = {
      {"t", "EOF while parsing a value at line 1 column 1"},
      {"truz", "expected ident at line 1 column 4"},
      {"f", "EOF while parsing a value at line 1 column 1"},
      {"faz", "expected ident at line 1 column 3"},
      {"truea", "trailing characters at line 1 column 5"},
      {"falsea", "trailing characters at line 1 column 6"},
  };
  for (const Case& c : bool_cases) EXPECT_EQ(parse_error<bool>(c.text), c.expected) << c.text;
}

TEST(JsonReader, Strings) {
  const Case cases[] = {
      {"\"", "EOF while parsing a string at line 1 column 1"},
      {"\"lol", "EOF while parsing a string at line 1 column 4"},
      {"\"lol\"a", "trailing characters at line 1 column 6"},
      {"\"\\uD83C\\uFFFF\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\n\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"\"\x1F\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 2"},
      {"\"\\u12\"", "EOF while parsing a string at line 1 column 6"},
      {"\"\\", "EOF while parsing a string at line 1 column 2"},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_error<std::string>(c.text), c.expected) << c.text;
  // The raw literal hands the escapes to the reader undecoded. The pair D83D DE00 must join into
  // the single code point U+1F600, which is the four UTF-8 bytes F0 9F 98 80.
  EXPECT_EQ(decode::parse_json<std::string>(R"("\"\\\/\b\f\n\r\t\u0041\uD83D\uDE00")").value(),
            "\"\\/\b\f\n\r\tA\xF0\x9F\x98\x80");
}

TEST(JsonReader, ListsAndMaps) {
  // What is reported at the end of the text depends on what was due next: after "[1" the list is
  // still open, but after "[1," a value is owed.
  const Case lists[] = {
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[ ", "EOF while parsing a list at line 1 column 2"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[]a", "trailing characters at line 1 column 3"},
  };
  for (const Case& c : lists) EXPECT_EQ(parse_error<std::vector<double>>(c.text), c.expected) << c.text;
  // Whitespace counts towards the column even at the end of the text, so a space after the key
  // moves the EOF from 4 to 5. After a comma the message speaks of a value, although a key would
  // come next.
  const Case maps[] = {
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{ ", "EOF while parsing an object at line 1 column 2"},
      {"{1", "key must be a string at line 1 column 2"},
      {"{ \"a\"", "EOF while parsing an object at line 1 column 5"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"{\"a\" ", "EOF while parsing an object at line 1 column 5"},
      {"{\"a\" 1", "expected `:` at line 1 column 6"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"{\"a\":1 1", "expected `,` or `}` at line 1 column 8"},
      {"{\"a\":1,", "EOF while parsing a value at line 1 column 7"},
      {"{}a", "trailing characters at line 1 column 3"},
  };
  using Map = std::map<std::string, std::uint32_t>;
  for (const Case& c : maps) EXPECT_EQ(parse_error<Map>(c.text), c.expected) << c.text;
}

TEST(JsonReader, FloatTextsInMessages) {
  struct FloatCase {
    double value;
    const char* text;
  };
  // These pin where the notation changes: 1e15 and 0.00001 are written out in full, 1e16 and
  // 0.000001 with an exponent. Whole numbers in full notation keep ".0", and negative zero keeps
  // its sign.
  const FloatCase cases[] = {
      {1.5, "1.5"},           {2024.0, "2024.0"},     {-0.0, "-0.0"},          {0.0, "0.0"},
      {1e15, "1000000000000000.0"}, {1e16, "1e16"},   {1.25e16, "1.25e16"},    {0.0001, "0.0001"},
      {0.00001, "0.00001"},   {0.000001, "1e-6"},     {123.456, "123.456"},    {-2.5e300, "-2.5e300"},
  };
  for (const FloatCase& c : cases) EXPECT_EQ(decode::float_message_text(c.value), c.text) << c.text;
  // The literal is split before the e because a hex escape takes in every hex digit that follows,
  // and e is one. C2 85 and E2 80 8B are the UTF-8 forms of U+0085 and U+200B, which must come out
  // as escapes by code point, not by byte.
  EXPECT_EQ(decode::debug_quoted("a\"b\\c\td\x01\xC2\x85" "e\xE2\x80\x8B"), "\"a\\\"b\\\\c\\td\\u{1}\\u{85}e\\u{200b}\"");
}

}  // namespace
