// Tagged choices: one object whose "type" names the alternative, read in two passes, and the
// places their refusals are reported at.
//
// Fixed texts: "internally tagged enum RowSpec", "struct variant RowSpec::AccountGroup with 1
// element" and the messages of the body rules. Chosen by us: "string or map", "map with a single
// key", "invalid length N, expected K elements in sequence", and every position.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <variant>

#include "decode/body.hpp"
#include "decode/json_write.hpp"
#include "records.hpp"

namespace report_test {

// Reads a report configuration whose `rows` and `columns` are variants, and checks both the values
// and the exact refusals. Each alternative is a struct with its own `struct_variant` description,
// and a `tagged_choice` for the variant ties them to their tags. Bodies go through
// `decode_body<ReportConfig>`, and `outcome` flattens the result to a status and text.
// `at_column_after` works out the expected position from the body itself, so no column is written
// by hand. The refusal tests are split by pass, because the two passes report different places.
struct RowAccount {};
constexpr auto describe(decode::Tag<RowAccount>) { return decode::struct_variant<RowAccount>("RowSpec::Account"); }

struct RowAccountGroup {
  // One byte wide, so 255 is the highest level that fits; the refusal tests send 256 and expect
  // `u8` to be named in the message.
  std::uint8_t level = 0;
};
constexpr auto describe(decode::Tag<RowAccountGroup>) {
  // The name given here is visible to clients: it appears in the refusal for a wrong number of
  // array elements, so renaming it changes that text.
  return decode::struct_variant<RowAccountGroup>("RowSpec::AccountGroup",
                                                 decode::required("level", &RowAccountGroup::level));
}

struct RowDimension {
  std::string dimension_id;
};
constexpr auto describe(decode::Tag<RowDimension>) {
  return decode::struct_variant<RowDimension>("RowSpec::Dimension",
                                              decode::required("dimension_id", &RowDimension::dimension_id));
}

// Has the same empty shape as `RowAccount`, so only the tag tells the two apart.
struct RowJournal {};
constexpr auto describe(decode::Tag<RowJournal>) { return decode::struct_variant<RowJournal>("RowSpec::Journal"); }

using RowSpec = std::variant<RowAccount, RowAccountGroup, RowDimension, RowJournal>;
// Although `RowSpec` is an alias of a `std::variant`, this overload is found: argument-dependent
// lookup also searches the namespaces of the variant's own template arguments, here `report_test`.
constexpr auto describe(decode::Tag<RowSpec>) {
  // Tags pair with the variant's alternatives by position: `account_group` is second, as
  // `RowAccountGroup` is. A new alternative must go at the same place in both lists.
  return decode::tagged_choice<RowSpec>("RowSpec", "type", {"account", "account_group", "dimension", "journal"});
}

enum class Granularity { Month, Quarter, Year };
constexpr auto describe(decode::Tag<Granularity>) {
  // The listing order is repeated in the "expected one of" message that a refusal test compares
  // word for word.
  return decode::enumeration<Granularity>(
      {{"month", Granularity::Month}, {"quarter", Granularity::Quarter}, {"year", Granularity::Year}});
}

struct ColumnTotal {};
constexpr auto describe(decode::Tag<ColumnTotal>) { return decode::struct_variant<ColumnTotal>("ColumnSpec::Total"); }

struct ColumnPeriod {
  Granularity granularity = Granularity::Month;
};
constexpr auto describe(decode::Tag<ColumnPeriod>) {
  return decode::struct_variant<ColumnPeriod>("ColumnSpec::Period",
                                              decode::required("granularity", &ColumnPeriod::granularity));
}

struct ColumnComparison {
  std::int32_t current_year = 0;
  std::int32_t previous_year = 0;
  bool include_variance = false;
};
constexpr auto describe(decode::Tag<ColumnComparison>) {
  using R = ColumnComparison;
  // This order is also the order of the array form, where `["comparison",2025,2024]` fills the two
  // years. The defaulted field stands last so that it can be left off there.
  return decode::struct_variant<R>("ColumnSpec::Comparison", decode::required("current_year", &R::current_year),
                                   decode::required("previous_year", &R::previous_year),
                                   decode::defaulted("include_variance", &R::include_variance));
}

using ColumnSpec = std::variant<ColumnTotal, ColumnPeriod, ColumnComparison>;
constexpr auto describe(decode::Tag<ColumnSpec>) {
  return decode::tagged_choice<ColumnSpec>("ColumnSpec", "type", {"total", "period", "comparison"});
}

enum class Measure { DebitMinusCredit, CreditMinusDebit, DebitTotal, CreditTotal, LineCount };
constexpr auto describe(decode::Tag<Measure>) {
  using E = Measure;
  return decode::enumeration<E>({{"debit_minus_credit", E::DebitMinusCredit},
                                 {"credit_minus_debit", E::CreditMinusDebit},
                                 {"debit_total", E::DebitTotal},
                                 {"credit_total", E::CreditTotal},
                                 {"line_count", E::LineCount}});
}

// A default-constructed configuration holds the first alternative of each variant, `RowAccount`
// and `ColumnTotal`. A body still has to name both, since `rows` and `columns` are required.
struct ReportConfig {
  RowSpec rows;
  ColumnSpec columns;
  Measure measure = Measure::DebitMinusCredit;
  // This type lives in `decode_test`; its description is found there by argument-dependent lookup,
  // so none is needed in this namespace.
  decode_test::InsightConfig insights;
};
constexpr auto describe(decode::Tag<ReportConfig>) {
  using R = ReportConfig;
  return decode::record<R>("ReportConfig", decode::required("rows", &R::rows), decode::required("columns", &R::columns),
                           decode::defaulted("measure", &R::measure), decode::defaulted("insights", &R::insights));
}

}  // namespace report_test

namespace {

using namespace report_test;

// Text that is not valid JSON is refused with 400, and valid JSON of the wrong shape with 422.
// Both constants begin with the status because `outcome` puts it before the message.
const std::string k400 = "400 Failed to parse the request body as JSON: ";
const std::string k422 = "422 Failed to deserialize the JSON body into the target type: ";

std::string outcome(const std::string& body) {
  auto decoded = decode::decode_body<ReportConfig>("application/json", body);
  if (decoded) return "accepted";
  return std::to_string(decoded.error().status) + " " + decoded.error().text;
}

// The offset of the marker counts from 0, so adding its length gives the column, counted from 1,
// of its last character. In the first refusal below, `"accounts"` starts at offset 16 and is 10
// long, which gives column 26. The first match is used, so a marker must not occur earlier in the
// body, and the body must be a single line.
std::string at_column_after(const std::string& body, std::string_view marker) {
  const auto at = body.find(marker);
  EXPECT_NE(at, std::string::npos) << marker;
  return " at line 1 column " + std::to_string(at + marker.size());
}

TEST(TaggedChoice, ReadsAlternativesWithTheirDefaultsAndWritesThemBack) {
  auto config = decode::decode_body<ReportConfig>("application/json",
                                                  R"({"rows":{"type":"account"},"columns":{"type":"total"}})");
  ASSERT_TRUE(config.has_value()) << config.error().text;
  // Writing puts the tag first and spells out the defaults, so the text shows what the absent
  // `measure` and `insights` became.
  EXPECT_EQ(decode::to_json_text(*config),
            R"({"rows":{"type":"account"},"columns":{"type":"total"},"measure":"debit_minus_credit",)"
            R"("insights":{"enabled":false,"percent_threshold":20.0,"amount_threshold":100.0,"top_n":5}})");

  // The tag may come after the fields; unknown keys are ignored; the array form is tag then fields.
  for (const char* body :
       {R"({"rows":{"level":3,"x":[1,{"y":null}],"type":"account_group"},"columns":{"type":"comparison","current_year":2025,"previous_year":2024}})",
        R"({"rows":["account_group",3],"columns":["comparison",2025,2024]})"}) {
    // Both bodies must give the same values. The first puts the tag last, behind an unknown nested
    // member, so the fields have to be held until the alternative is known.
    auto read = decode::decode_body<ReportConfig>("application/json", body);
    ASSERT_TRUE(read.has_value()) << body << " -> " << read.error().text;
    // `std::get` throws when another alternative is held, so this line checks the chosen type as
    // well as the number.
    EXPECT_EQ(std::get<RowAccountGroup>(read->rows).level, 3);
    const auto& columns = std::get<ColumnComparison>(read->columns);
    EXPECT_EQ(columns.previous_year, 2024);
    EXPECT_FALSE(columns.include_variance);
    // A variant can be written on its own, and the tag comes first even for the body that had it
    // last.
    EXPECT_EQ(decode::to_json_text(read->rows), R"({"type":"account_group","level":3})");
  }
  // An enumeration may also be written as an object with one key and a null value, so
  // `{"year":null}` means the same as `"year"`.
  auto period = decode::decode_body<ReportConfig>(
      "application/json", R"({"rows":{"type":"journal"},"columns":{"type":"period","granularity":{"year":null}}})");
  ASSERT_TRUE(period.has_value()) << period.error().text;
  EXPECT_EQ(std::get<ColumnPeriod>(period->columns).granularity, Granularity::Year);
}

TEST(TaggedChoice, RefusalsOfTheFirstPassCarryTheirOwnPlace) {
  const std::string unknown = R"({"rows":{"type":"accounts"},"columns":{"type":"total"}})";
  // Only this refusal has the path `rows.type`, as the tag's value is at fault. The missing,
  // repeated and wrongly typed cases below blame `rows` itself.
  EXPECT_EQ(outcome(unknown), k422 +
                                  "rows.type: unknown variant `accounts`, expected one of `account`, `account_group`, "
                                  "`dimension`, `journal`" +
                                  at_column_after(unknown, R"("accounts")"));
  const std::string missing = R"({"rows":{"level":3},"columns":{"type":"total"}})";
  // Absence is certain only once the object has ended, so the place is its closing brace.
  EXPECT_EQ(outcome(missing), k422 + "rows: missing field `type`" + at_column_after(missing, R"({"level":3})"));
  const std::string twice = R"({"rows":{"type":"account","type":"journal"},"columns":{"type":"total"}})";
  // The place is just after the second key, so the repetition is refused before its value is read.
  EXPECT_EQ(outcome(twice), k422 + "rows: duplicate field `type`" + at_column_after(twice, R"("account","type")"));
  const std::string text = R"({"rows":"account","columns":{"type":"total"}})";
  EXPECT_EQ(outcome(text), k422 + "rows: invalid type: string \"account\", expected internally tagged enum RowSpec" +
                               at_column_after(text, R"("account")"));
  const std::string broken = R"({"rows":{"type":"account","x":[1,]},"columns":{"type":"total"}})";
  // The fault lies in a member that no alternative declares, yet it still refuses the body:
  // unknown members are ignored for their meaning but must be valid JSON. That makes it a 400.
  EXPECT_EQ(outcome(broken), k400 + "rows.x: trailing comma" + at_column_after(broken, "[1,]"));
}

TEST(TaggedChoice, RefusalsOfTheSecondPassNameTheFieldAndTheRecordsPlace) {
  struct Case {
    std::string body;
    std::string message;
    // Found by first match, so each text is chosen long enough to hit the intended spot.
    std::string_view place;  // the error stands just after this text
  };
  // The path stops at `rows` or `columns` and the inner field appears, if at all, only in the
  // message. In the array form the tag is not counted: `["account_group"]` has length 0,
  // `["account",1]` has length 1, and the comparison with `2025,2024,true,5` has 4 against its
  // three fields.
  const Case cases[] = {
      // Reported where the holding record's reading stops: at the comma after the field...
      {R"({"rows":{"type":"account_group"},"columns":{"type":"total"}})", "rows: missing field `level`",
       R"({"type":"account_group"})"},
      {R"({"rows":{"type":"account_group","level":256},"columns":{"type":"total"}})",
       "rows: invalid value: integer `256`, expected u8", R"("level":256})"},
      {R"({"rows":{"type":"account_group","level":"3"},"columns":{"type":"total"}})",
       "rows: invalid type: string \"3\", expected u8", R"("level":"3"})"},
      {R"({"rows":["account_group"],"columns":{"type":"total"}})",
       "rows: invalid length 0, expected struct variant RowSpec::AccountGroup with 1 element", R"(["account_group"])"},
      {R"({"rows":["account",1],"columns":{"type":"total"}})", "rows: invalid length 1, expected 0 elements in sequence",
       R"(["account",1])"},
      // ... or after the holding record's closing brace when the field was its last.
      {R"({"rows":{"type":"account"},"columns":{"type":"comparison","current_year":2025}})",
       "columns: missing field `previous_year`", R"("current_year":2025}})"},
      {R"({"rows":{"type":"account"},"columns":["comparison",2025,2024,true,5]})",
       "columns: invalid length 4, expected 3 elements in sequence", "true,5]}"},
      {R"({"rows":{"type":"account"},"columns":{"type":"period","granularity":"week"}})",
       "columns: unknown variant `week`, expected one of `month`, `quarter`, `year`", R"("week"}})"},
      // Inside the buffered members an enumeration that is no string or map is a data error.
      {R"({"rows":{"type":"account"},"columns":{"type":"period","granularity":1}})",
       "columns: invalid type: integer `1`, expected string or map", R"(:1}})"},
      {R"({"rows":{"type":"account"},"columns":{"type":"period","granularity":{"month":null,"year":null}}})",
       "columns: invalid value: map, expected map with a single key", R"(null}}})"},
  };
  for (const Case& c : cases) {
    // Each case expects 422, as the bodies are valid JSON and only their content does not fit the
    // chosen alternative.
    EXPECT_EQ(outcome(c.body), k422 + c.message + at_column_after(c.body, c.place)) << c.body;
  }
}

}  // namespace
