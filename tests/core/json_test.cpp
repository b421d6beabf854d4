/*
 * Checks JSON building, writing and reading against exact texts. Values are built or parsed and
 * then dumped, so most checks compare whole output strings, while others look at kinds, lookups
 * and error positions. The last part compares json_append_stored with a parse followed by a dump,
 * because both routes must write the same bytes. Reading takes a byte limit on each call, and
 * member order, number form and escaping are all part of what is pinned.
 */
#include "core/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>
#include <limits>

#include "core/decimal.hpp"
#include "core/json_stored.hpp"

namespace {

using core::Json;

// The size limit in bytes given to the reader, 1048576. It is well above the texts used here, so
// only the tests that pass their own small limit run into it.
constexpr std::size_t kCap = 1 << 20;

// Records a failure if the text does not parse, but then returns a default Json, so the calling
// test carries on without dereferencing an error.
Json parse(std::string_view text) {
  auto parsed = Json::parse(text, kCap);
  EXPECT_TRUE(parsed.has_value()) << text << ": " << (parsed ? "" : parsed.error());
  return parsed ? *parsed : Json();
}

TEST(Json, BuildsRepliesInInsertionOrder) {
  Json reply = Json::object({{"status", "created"}, {"id", 42}});
  reply.set("warnings", Json::array({"a", 1, 2.5, true, nullptr}));
  // The second number is the largest unsigned 64-bit value. It does not fit a signed one, so it
  // must be kept as unsigned to come out digit for digit.
  reply.set("nested", Json::object({{"z", -1}, {"a", std::uint64_t{18446744073709551615u}}}));
  reply.set("status", "updated");  // replaced where it stood
  // An empty optional still adds a member, written as null, and that member counts until it is
  // erased.
  reply.set("none", std::optional<int>{});
  reply.set("some", std::optional<std::string>{"x"});
  EXPECT_EQ(reply.dump(),
            R"({"status":"updated","id":42,"warnings":["a",1,2.5,true,null],)"
            R"("nested":{"z":-1,"a":18446744073709551615},"none":null,"some":"x"})");

  // Pushing to a default-made value turns it into an array, and push can be chained.
  Json list;
  list.push(1).push(Json::object());
  EXPECT_EQ(list.dump(), "[1,{}]");
  EXPECT_EQ(Json::object().dump(), "{}");
  EXPECT_EQ(Json::array().dump(), "[]");
  // The first erase removes the member and the second finds nothing. Six members were set,
  // counting "status" once, so five remain.
  EXPECT_TRUE(reply.erase("none"));
  EXPECT_FALSE(reply.erase("none"));
  EXPECT_EQ(reply.size(), 5u);
}

TEST(Json, DecimalsAreWrittenAsStringsWithTheirScale) {
  // The trailing zero must survive: a JSON number would lose the difference between 12.50 and
  // 12.5.
  const auto amount = core::Decimal::parse("12.50").value();
  EXPECT_EQ(Json::object({{"amount", Json::decimal(amount)}}).dump(), R"({"amount":"12.50"})");
  EXPECT_EQ(Json::decimal(std::optional<core::Decimal>{}).dump(), "null");
}

TEST(Json, DoublesUseTheShortestRoundTripForm) {
  struct Case {
    double value;
    const char* text;
  };
  // Values from 0.00001 up to just below 1e16 are written in plain digits, and those outside in
  // exponent form: 1e15 gives sixteen digits, 1e16 stays "1e16". Whole numbers in plain form get
  // ".0", so they read back as doubles and not as integers. NaN and the infinities have no JSON
  // form and become null.
  const Case cases[] = {
      {20.0, "20.0"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {100.0, "100.0"},
      {-2.5, "-2.5"},
      {123.456, "123.456"},
      {1e15, "1000000000000000.0"},
      {1234567890123456.0, "1234567890123456.0"},
      {1e16, "1e16"},
      {1.5e16, "1.5e16"},
      {1e21, "1e21"},
      {0.00001, "0.00001"},
      {0.000012345, "0.000012345"},
      {1e-6, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(core::json_double_text(c.value), c.text);
    EXPECT_EQ(Json(c.value).dump(), c.text);
    if (std::isfinite(c.value)) {
      // What is written reads back as the same double.
      auto back = Json::parse(c.text, kCap);
      ASSERT_TRUE(back.has_value()) << c.text;
      // Since -0.0 == 0.0, this comparison does not notice a lost sign; the text checks above do.
      EXPECT_EQ(back->as_double(), c.value) << c.text;
    }
  }
}

TEST(Json, StringsAreEscapedOnlyWhereJsonRequires) {
  // The NUL is added as a single char because a string built from a literal would end there. The
  // slash and the byte 0x7f need no escape and must come out as they are.
  const std::string text = std::string("q\"b\\s/ \n\r\t\b\f") + '\0' + "\x01\x1f\x7f é€😀";
  EXPECT_EQ(Json(text).dump(),
            "\"q\\\"b\\\\s/ \\n\\r\\t\\b\\f\\u0000\\u0001\\u001f\x7f é€😀\"");
  // A byte that is not UTF-8 cannot stand in JSON text; it becomes U+FFFD.
  EXPECT_EQ(Json("a\xFF" "b").dump(), "\"a\xEF\xBF\xBD" "b\"");
  // Member names go through the same escaping as string values.
  EXPECT_EQ(Json::object({{"k\"ey", 1}}).dump(), R"({"k\"ey":1})");
}

// Plain runs are stepped over several bytes at a time: a byte that needs care is still found
// wherever it stands, at the start, inside or after such a step, and near the end of the text.
TEST(Json, EscapesAreFoundAtEveryOffsetOfALongText) {
  // Each pair is the raw text and its written form. The NUL row gives a length, since "\0" alone
  // would make an empty string. The rows for 0x7f, the space and the two-byte letter must pass
  // through unchanged.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"\"", "\\\""}, {"\\", "\\\\"}, {"\n", "\\n"}, {std::string(1, '\0'), "\\u0000"}, {"\x1f", "\\u001f"},
      {"\x7f", "\x7f"}, {" ", " "}, {"\xC3\xA9", "\xC3\xA9"}, {"\xFF", "\xEF\xBF\xBD"}};
  for (const auto& [raw, written] : cases) {
    // With 19 filler letters around it, the tested character stands at each offset from first to
    // last.
    for (std::size_t at = 0; at <= 19; ++at) {
      const std::string text = std::string(at, 'a') + raw + std::string(19 - at, 'b');
      const std::string expected = "\"" + std::string(at, 'a') + written + std::string(19 - at, 'b') + "\"";
      EXPECT_EQ(Json(text).dump(), expected) << at;
      // The same text stored as a JSON string, written without the reader when it may be.
      if (raw == "\xFF") continue;  // not JSON text at all
      std::string stored = "[" + expected + "]";
      std::string out;
      core::json_append_stored(out, stored, kCap);
      // The parse result is dereferenced without a check, so each row that gets this far must be
      // valid JSON text.
      EXPECT_EQ(out, Json::parse(stored, kCap)->dump()) << at;
    }
  }
}

TEST(Json, PrettyFormIndentsTwoSpaces) {
  const Json value = Json::object({{"name", "Acme"},
                                   {"tags", Json::array({1, 2})},
                                   {"empty_list", Json::array()},
                                   {"empty_map", Json::object()},
                                   {"inner", Json::object({{"ok", true}})}});
  // Empty arrays and objects stay on one line as [] and {}, with no line break inside.
  EXPECT_EQ(value.dump_pretty(),
            "{\n"
            "  \"name\": \"Acme\",\n"
            "  \"tags\": [\n"
            "    1,\n"
            "    2\n"
            "  ],\n"
            "  \"empty_list\": [],\n"
            "  \"empty_map\": {},\n"
            "  \"inner\": {\n"
            "    \"ok\": true\n"
            "  }\n"
            "}");
  EXPECT_EQ(Json(5).dump_pretty(), "5");
}

TEST(Json, ParsesValuesAndKeepsMemberOrder) {
  const Json v = parse(R"( {"b": [1, -2, 3.5, 1e2, true, false, null], "a": {"x": "y"},
                         "s": "\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00", "big": 18446744073709551615,
                         "bigger": 18446744073709551616, "min": -9223372036854775808,
                         "tiny": 1e-400, "whole": 1.0} )");
  EXPECT_EQ(v.dump(),
            R"({"b":[1,-2,3.5,100.0,true,false,null],"a":{"x":"y"},)"
            "\"s\":\"\\\"\\\\/\\b\\f\\n\\r\\t\u00e9😀\","
            R"("big":18446744073709551615,"bigger":1.8446744073709552e19,)"
            R"("min":-9223372036854775808,"tiny":0.0,"whole":1.0})");
  EXPECT_EQ(v["b"].kind(), Json::Kind::Array);
  EXPECT_EQ(v["b"][1].as_int64(), -2);
  // The exponent makes 1e2 a double, although its value is whole.
  EXPECT_EQ(v["b"][3].kind(), Json::Kind::Double);
  EXPECT_EQ(v["big"].kind(), Json::Kind::UInt);
  // The largest unsigned value does not fit a signed integer, so the result is empty rather than
  // wrapped.
  EXPECT_FALSE(v["big"].as_int64());
  EXPECT_EQ(v["min"].as_int64(), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(*v["a"]["x"].as_string(), "y");
  // A missing member or an index past the end reads as null, which can be indexed again, so a
  // chain of lookups needs no checks. find tells a missing member from a null one by its null
  // pointer.
  EXPECT_TRUE(v["missing"]["deeper"].is_null());
  EXPECT_TRUE(v["b"][99].is_null());
  EXPECT_EQ(v.find("missing"), nullptr);
  EXPECT_FALSE(v["whole"].as_int64());  // a double is never taken for an integer
  EXPECT_EQ(v["whole"], Json(1));        // but compares equal to one by value
  EXPECT_NE(v["whole"], Json(1.5));
  // Equality by value holds among numbers only; text with the same digits is not equal.
  EXPECT_NE(Json("1"), Json(1));
}

TEST(Json, RepeatedKeysKeepTheirFirstPlaceAndTakeTheLastValue) {
  EXPECT_EQ(parse(R"({"a":1,"b":2,"a":3})").dump(), R"({"a":3,"b":2})");
  // Long objects are indexed while read; the rule is the same.
  std::string text = "{";
  for (int i = 0; i < 40; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  // The loop leaves a comma at the end, so this piece repeats two names and closes the object. The
  // count stays 40.
  text += R"("k3":"again","k30":"again"})";
  const Json v = parse(text);
  EXPECT_EQ(v.size(), 40u);
  EXPECT_EQ(*v["k3"].as_string(), "again");
  EXPECT_EQ(*v["k30"].as_string(), "again");
  // The repeated name keeps index 30 instead of moving to the end.
  EXPECT_EQ((*v.as_object())[30].key, "k30");
}

TEST(Json, RefusesWhatRfc8259DoesNotAllow) {
  // Besides broken punctuation and number forms, the rows hold half surrogate pairs, raw control
  // characters inside strings, bytes that are not UTF-8 (C0 AF is an overlong slash), numbers too
  // large for a double, and a byte order mark before the text.
  const char* bad[] = {
      "",        "  ",          "[1,]",       R"({"a":1,})", "01",         "-01",
      "1.",      ".5",          "+1",         "1e",         "1e+",        "-",
      "[1 2]",   "{a:1}",       "{'a':1}",    R"({"a" 1})",  "[",          R"({"a")",
      "tru",     "nul",         "NaN",        "Infinity",   "1 2",        "[1]]",
      "// c\n1", "\"\\x\"",     "\"\\u12\"",  "\"\\ud800\"", "\"\\udc00\"", "\"\\ud800\\u0041\"",
      "\"\x01\"", "\"a\nb\"",   "\"\xFF\"",   "\"\xC0\xAF\"", "1e400",      "-1e400",
      "\"unterminated",         "[1,,2]",     "{,}",        "\xEF\xBB\xBF{}",
  };
  for (const char* text : bad) {
    EXPECT_FALSE(Json::parse(text, kCap).has_value()) << "accepted: " << text;
  }
  // Lines and columns count from one. A trailing comma is reported at the bracket that follows it:
  // in " 2,]" that is column 4. A bad word is reported where it starts, so "tru" gives column 7.
  EXPECT_EQ(Json::parse("[1,\n 2,]", kCap).error(), "trailing comma at line 2 column 4");
  EXPECT_EQ(Json::parse("{\"a\": tru}", kCap).error(), "expected value at line 1 column 7");
  EXPECT_EQ(Json::parse("1e400", kCap).error(), "number out of range at line 1 column 1");
}

TEST(Json, NestingAndSizeAreCapped) {
  // Depth 128 is the last one accepted; the error column 129 is the bracket that goes one too
  // deep.
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(Json::parse(nested(128), kCap).has_value());
  auto too_deep = Json::parse(nested(129), kCap);
  ASSERT_FALSE(too_deep.has_value());
  EXPECT_EQ(too_deep.error(), "recursion limit exceeded at line 1 column 129");
  EXPECT_FALSE(Json::parse(std::string(100000, '{'), kCap).has_value());

  EXPECT_TRUE(Json::parse("[1,2,3]", 7).has_value());
  // The limit counts all bytes, so the trailing space alone makes this text too long.
  auto too_big = Json::parse("[1,2,3] ", 7);
  ASSERT_FALSE(too_big.has_value());
  EXPECT_EQ(too_big.error(), "JSON text of 8 bytes exceeds the limit of 7 bytes");
}

// A stored text is written exactly as parsing it and writing the value would write it, whether
// it is copied as it is or goes through the reader.
TEST(Json, StoredTextsAreWrittenAsTheirParsedValue) {
  auto deep = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  std::string many_keys = "{";
  // The comma goes before each name but the first, which leaves the text open for the repeated
  // "k3" below.
  for (int i = 0; i < 40; ++i) many_keys += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
  many_keys += ",\"k3\":\"again\"}";
  const std::vector<std::string> texts = {
      R"({"date":"2026-01-05","lines":[{"account_id":"1150","debit":"10.00"}],"issues":[]})",
      R"({ "a" : 1 })", R"({"a":1,"a":2})", R"({"a":{"b":1,"b":[]}})", many_keys,
      R"(["\"\\\n\r\t\b\f\u0000\u001f"])", R"(["\/"])", R"(["\u0041"])", R"(["\u00e9"])", R"(["\u001F"])",
      R"(["\u0009"])", R"(["\u007f"])", R"(["\ud83d\ude00"])", "[\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"]",
      "[\"a\xFF\"]", "[\"\xED\xA0\x80\"]", "[\"tab\there\"]",
      "0", "-0", "-1", "01", "1.50", "1e2", "1E2", "18446744073709551615", "18446744073709551616",
      "-9223372036854775808", "-9223372036854775809", "true", "false", "null", "nul", "",
      " 1", "1 ", "[1,]", "[1,2]", "{}", "[]", "{\"a\":}", deep(128), deep(129), "[\"open", "{\"a\":1,}"};
  for (const auto& text : texts) {
    auto parsed = Json::parse(text, kCap);
    // A stored text that does not parse must be written as null, so the surrounding output stays
    // valid JSON.
    const std::string expected = parsed ? parsed->dump() : "null";
    // The starting "<" shows that the function adds to the end of out and keeps what was there,
    // also when the text is refused.
    std::string out = "<";
    core::json_append_stored(out, text, kCap);
    EXPECT_EQ(out, "<" + expected) << text;
  }
  // Above the size limit nothing is read, whatever its form.
  std::string out;
  core::json_append_stored(out, "[1,2,3]", 6);
  EXPECT_EQ(out, "null");
}

}  // namespace
