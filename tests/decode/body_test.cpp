// JSON request bodies: refusal texts with their statuses and positions, and the records that pass.
//
// Fixed texts: the reply prefixes and statuses, the malformed-JSON messages, "missing field",
// "duplicate field", "invalid length N, expected struct X with K elements", "unknown variant",
// and the "invalid type"/"invalid value" forms with their value descriptions (null, boolean,
// integer, floating point, string "..", sequence, map) and "a string", "a boolean", "struct X";
// the columns of an empty body (0) and of a byte-order mark (1).
// Chosen by us in the same style (and marked "(chosen)" where a case exists only for them):
// - the expected part of numbers: i8 .. i64, u8 .. u64, f64;
// - amounts: "a Decimal type representing a fixed-point number"; dates: "a formatted date string"
//   and the date parser's reasons ("input is out of range", "trailing input", ...);
// - "a sequence", "a map", "a tuple of size 2", "unit";
// - floating-point numbers in messages: shortest digits, exponent form from 1e16 and below 1e-5,
//   ".0" on whole numbers, -0.0 for minus zero; control characters in quoted strings as \u{1};
// - every other line and column, and the path steps "[i]" of the array form and "?".
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "core/json.hpp"
#include "decode/body.hpp"
#include "records.hpp"

namespace {

using namespace decode_test;

const std::string k400 = "400 Failed to parse the request body as JSON: ";
const std::string k422 = "422 Failed to deserialize the JSON body into the target type: ";

// "accepted", or the status and the reply text of the refusal.
template <class T>
std::string outcome(std::string_view body, std::optional<std::string_view> content_type = "application/json") {
  auto decoded = decode::decode_body<T>(content_type, body);
  if (decoded) return "accepted";
  return std::to_string(decoded.error().status) + " " + decoded.error().text;
}

template <class T>
T accepted(std::string_view body) {
  auto decoded = decode::decode_body<T>("application/json", body);
  EXPECT_TRUE(decoded.has_value()) << body << " -> " << (decoded ? "" : decoded.error().text);
  return decoded ? *decoded : T{};
}

// The column just after the first occurrence of `marker` (columns count bytes from 0).
std::string after(std::string_view body, std::string_view marker) {
  const auto at = body.find(marker);
  EXPECT_NE(at, std::string_view::npos) << marker;
  return std::to_string(at + marker.size());
}

std::string replaced(std::string body, std::string_view from, std::string_view to) {
  const auto at = body.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  return body.replace(at, from.size(), to);
}

struct Case {
  std::string body;
  std::string expected;
};

TEST(JsonBody, MalformedJsonIsRefusedWithReaderPositions) {
  const Case cases[] = {
      {"", k400 + "EOF while parsing a value at line 1 column 0"},
      {"   ", k400 + "EOF while parsing a value at line 1 column 3"},
      {"\xEF\xBB\xBF{}", k400 + "expected value at line 1 column 1"},
      {"{\"username\": tru}", k400 + "username: expected ident at line 1 column 17"},
      {"{\"username\": nul", k400 + "username: EOF while parsing a value at line 1 column 16"},
      {"{\"username\" \"a\"}", k400 + "username: expected `:` at line 1 column 13"},
      {"{\"username\":\"a\" \"password\":\"b\"}", k400 + "expected `,` or `}` at line 1 column 17"},
      {"{\"username\":\"a\",}", k400 + "trailing comma at line 1 column 17"},
      {"{\"username\":\"a\"", k400 + "EOF while parsing an object at line 1 column 15"},
      {"{\"username\":\"a", k400 + "username: EOF while parsing a string at line 1 column 14"},
      {"{\"username\":\"a\\x\"}", k400 + "username: invalid escape at line 1 column 16"},
      {"{\"username\":\"\\u12G4\"}", k400 + "username: invalid escape at line 1 column 19"},
      {"{\"username\":\"\\uD800\"}", k400 + "username: unexpected end of hex escape at line 1 column 20"},
      {"{\"username\":\"\\uDC00\"}", k400 + "username: lone leading surrogate in hex escape at line 1 column 19"},
      {"{\"username\":\"a\tb\"}",
       k400 + "username: control character (\\u0000-\\u001F) found while parsing a string at line 1 column 15"},
      {"{\"username\":\"\xFF\"}", k400 + "username: invalid unicode code point at line 1 column 15"},
      {"{\"username\":1e400}", k400 + "username: number out of range at line 1 column 17"},
      {"{1:2}", k400 + "key must be a string at line 1 column 2"},
      // Values under unknown keys are read over, but must still be well-formed.
      {"{\"extra\": [1,]}", k400 + "extra: expected value at line 1 column 14"},
      {"{\"extra\": {\"a\":1,}}", k400 + "extra: key must be a string at line 1 column 18"},
      {"{\"extra\": 1.}", k400 + "extra: invalid number at line 1 column 13"},
      // The array form: elements beyond the last field are a syntax error.
      {"[\"a\",\"b\",\"c\"]", k400 + "trailing characters at line 1 column 10"},
      {"[\"a\",\"b\",]", k400 + "trailing comma at line 1 column 10"},
      {"[\"a\" \"b\"]", k400 + "expected `,` or `]` at line 1 column 6"},
      {"[\"a\",", k400 + "EOF while parsing a value at line 1 column 5"},
      {"[\"a\"", k400 + "EOF while parsing a list at line 1 column 4"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome<LoginRequest>(c.body), c.expected) << c.body;
}

TEST(JsonBody, WellFormedJsonThatDoesNotFitIsRefusedWith422) {
  const Case cases[] = {
      {"{}", k422 + "missing field `username` at line 1 column 2"},
      {"{\"password\":\"b\"}", k422 + "missing field `username` at line 1 column 16"},
      // Keys match byte for byte: a capitalised key is just an unknown one.
      {"{\"Username\":\"a\",\"password\":\"b\"}", k422 + "missing field `username` at line 1 column 31"},
      {"{\"username\":\"a\",\"username\":\"b\"}", k422 + "duplicate field `username` at line 1 column 26"},
      {"[\"a\"]", k422 + "invalid length 1, expected struct LoginRequest with 2 elements at line 1 column 5"},
      {"[]", k422 + "invalid length 0, expected struct LoginRequest with 2 elements at line 1 column 2"},
      {"\"abc\"", k422 + "invalid type: string \"abc\", expected struct LoginRequest at line 1 column 5"},
      {"null", k422 + "invalid type: null, expected struct LoginRequest at line 1 column 4"},
      {"-0", k422 + "invalid type: floating point `-0.0`, expected struct LoginRequest at line 1 column 2"},
      {"{\"username\":5,\"password\":\"b\"}", k422 + "username: invalid type: integer `5`, expected a string at line 1 column 13"},
      {"{\"username\":null}", k422 + "username: invalid type: null, expected a string at line 1 column 16"},
      // A wrong container is reported where it starts; a wrong scalar after it.
      {"{\n  \"username\": \"a\",\n  \"password\": [1,}\n}",
       k422 + "password: invalid type: sequence, expected a string at line 3 column 14"},
      {"{\n  \"username\": \"a\",\n  \"password\": 5\n}",
       k422 + "password: invalid type: integer `5`, expected a string at line 3 column 15"},
      {"{\r\n\"username\":1}", k422 + "username: invalid type: integer `1`, expected a string at line 2 column 12"},
      {"[\"a\", 1]", k422 + "[1]: invalid type: integer `1`, expected a string at line 1 column 7"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome<LoginRequest>(c.body), c.expected) << c.body;
}

TEST(JsonBody, AcceptedFormsOfARecord) {
  // Unknown keys are ignored, escapes in keys resolved, and the array form fills by position.
  const LoginRequest plain = accepted<LoginRequest>("{\"password\":\"p\",\"remember\":true,\"username\":\"u\"}");
  EXPECT_EQ(plain.username, "u");
  EXPECT_EQ(plain.password, "p");
  EXPECT_EQ(accepted<LoginRequest>("{\"user\\u006eame\":\"u\",\"password\":\"p\"}").username, "u");
  EXPECT_EQ(accepted<LoginRequest>("[\"u\",\"p\"]").password, "p");
  EXPECT_EQ(accepted<LoginRequest>("{\"username\":\"\\u00e9\\ud83d\\ude00\\n\",\"password\":\"\"}").username,
            "\xC3\xA9\xF0\x9F\x98\x80\n");
  // Whatever follows the record's closing bracket is not read.
  EXPECT_EQ(outcome<LoginRequest>("{\"username\":\"u\",\"password\":\"p\"} {\"x\""), "accepted");
  EXPECT_EQ(outcome<LoginRequest>("[\"u\",\"p\"]garbage"), "accepted");
  // Unknown keys may hold any nesting, and their strings are not checked for UTF-8.
  const std::string deep = "{\"extra\":" + std::string(200, '[') + std::string(200, ']') +
                           ",\"raw\":\"\xFF\",\"username\":\"u\",\"password\":\"p\"}";
  EXPECT_EQ(outcome<LoginRequest>(deep), "accepted");
}

TEST(JsonBody, NestingIsLimitedTo127OpenContainersWhereValuesAreRead) {
  const auto nested = [](int arrays) {
    return "{\"credentials\":" + std::string(static_cast<std::size_t>(arrays), '[') +
           std::string(static_cast<std::size_t>(arrays), ']') + "}";
  };
  EXPECT_EQ(outcome<IntegrationUpdate>(nested(126)), "accepted");
  std::string path = "credentials";
  for (int i = 0; i < 126; ++i) path += "[0]";
  // The 127th array is the 128th open container: its bracket (index 141) is the byte looked at.
  EXPECT_EQ(outcome<IntegrationUpdate>(nested(127)), k400 + path + ": recursion limit exceeded at line 1 column 142");
}

TEST(JsonBody, PresenceRules) {
  EXPECT_EQ(outcome<CopyFromBody>("{}"), k422 + "missing field `source_year` at line 1 column 2");
  const CopyFromBody copy = accepted<CopyFromBody>("{\"source_year\":2023,\"target_year\":2024}");
  EXPECT_EQ(copy.source_year, 2023);
  EXPECT_FALSE(copy.overwrite);
  EXPECT_FALSE(copy.company_id.has_value());
  EXPECT_FALSE(copy.multiplier.has_value());

  // A defaulted field takes its default when absent, and refuses null.
  EXPECT_TRUE(accepted<FilterBody>("{\"pattern\":\"x\"}").enabled);
  EXPECT_EQ(outcome<FilterBody>("{\"pattern\":\"x\",\"enabled\":null}"),
            k422 + "enabled: invalid type: null, expected a boolean at line 1 column 29");

  // An optional field: null and absent are the same; a second occurrence is refused even after null.
  EXPECT_FALSE(accepted<TestEmailBody>("{\"to\":null}").to.has_value());
  EXPECT_FALSE(accepted<TestEmailBody>("{}").to.has_value());
  EXPECT_EQ(outcome<TestEmailBody>("{\"to\":null,\"to\":\"x\"}"), k422 + "duplicate field `to` at line 1 column 15");
  EXPECT_EQ(outcome<TestEmailBody>("{\"to\":\"a\",\"to\":\"a\"}"), k422 + "duplicate field `to` at line 1 column 14");
  // In the array form an optional field without a default must be given, one with a default not;
  // the refusal names the position of the first missing field, past the defaulted ones.
  EXPECT_EQ(accepted<TestEmailBody>("[\"a@example.nl\"]").to, "a@example.nl");
  EXPECT_EQ(outcome<TestEmailBody>("[]"), k422 + "invalid length 0, expected struct TestEmailBody with 1 element at line 1 column 2");
  EXPECT_EQ(accepted<CopyFromBody>("[null,2023,2024,true,null]").target_year, 2024);
  EXPECT_EQ(outcome<CopyFromBody>("[null,2023,2024]"),
            k422 + "invalid length 4, expected struct CopyFromBody with 5 elements at line 1 column 16");

  // A record without fields takes any object.
  EXPECT_EQ(outcome<TotpSetupBody>("{}"), "accepted");
  EXPECT_EQ(outcome<TotpSetupBody>("{\"a\":[1,{\"b\":null}],\"c\":\"d\"}"), "accepted");
}

TEST(JsonBody, TransactionWithLinesEnumsDecimalsAndDates) {
  const std::string booking =
      R"({"company_id":"default","id":0,"journal_id":"MEMO","description":"Rent","period_number":3,)"
      R"("fiscal_year":2024,"date":"2024-03-15","lines":[)"
      R"({"line_nr":1,"account_id":"4000","effective_date":"2024-03-15","description":"Rent","amount":"100.50","debit_credit":"Debit"},)"
      R"({"line_nr":2,"account_id":"1100","doc_ref":null,"effective_date":"2024-03-15","description":"Rent","amount":"1E2","debit_credit":{"Credit":null},"relation_id":"R1"}]})";
  const Transaction tx = accepted<Transaction>(booking);
  ASSERT_EQ(tx.lines.size(), 2u);
  EXPECT_EQ(tx.period_number, 3);
  EXPECT_EQ(tx.date.to_string(), "2024-03-15");
  EXPECT_EQ(tx.lines[0].amount.to_string(), "100.50");
  EXPECT_EQ(tx.lines[0].debit_credit, DebitCredit::Debit);
  EXPECT_EQ(tx.lines[1].amount, core::Decimal::from_int(100));
  EXPECT_EQ(tx.lines[1].debit_credit, DebitCredit::Credit);
  EXPECT_EQ(tx.lines[1].relation_id, "R1");
  EXPECT_FALSE(tx.lines[1].doc_ref.has_value());
  EXPECT_FALSE(tx.currency.has_value());

  struct Variant {
    std::string_view from;
    std::string_view to;
    std::string expected_prefix;  // then " at line 1 column N"
    std::string_view column_after;  // in the changed body
  };
  const Variant variants[] = {
      {R"("debit_credit":"Debit")", R"("debit_credit":"debit")",
       k422 + "lines[0].debit_credit: unknown variant `debit`, expected `Debit` or `Credit`", R"("debit")"},
      // A number where an enumeration is due is not even a candidate name.
      {R"("debit_credit":"Debit")", R"("debit_credit":1)", k400 + "lines[0].debit_credit: expected value",
       R"("debit_credit":1)"},
      {R"("debit_credit":"Debit")", R"("debit_credit":{"Debit":1})",
       k422 + "lines[0].debit_credit.Debit: invalid type: integer `1`, expected unit", R"({"Debit":1)"},
      // (chosen) after {"Debit":null} only the closing brace may follow; the point is the comma.
      {R"("debit_credit":"Debit")", R"("debit_credit":{"Debit":null,"x":1})",
       k400 + "lines[0].debit_credit: expected value", R"({"Debit":null)"},
      // A bare number where an amount string is due.
      {R"("amount":"100.50")", R"("amount":100.5)",
       k422 + "lines[0].amount: invalid type: floating point `100.5`, expected a Decimal type representing a "
              "fixed-point number",
       "100.5"},
      {R"("amount":"100.50")", R"("amount":100)",
       k422 + "lines[0].amount: invalid type: integer `100`, expected a Decimal type representing a fixed-point "
              "number",
       R"("amount":100)"},
      // (chosen) an amount string that is no number.
      {R"("amount":"100.50")", R"("amount":"12,50")",
       k422 + "lines[0].amount: invalid value: string \"12,50\", expected a Decimal type representing a "
              "fixed-point number",
       R"("12,50")"},
      // (chosen) the date parser's own reason.
      {R"("date":"2024-03-15")", R"("date":"2024-02-30")", k422 + "date: input is out of range", R"("2024-02-30")"},
      {R"("date":"2024-03-15")", R"("date":"15-03-2024")", k422 + "date: trailing input", R"("15-03-2024")"},
      {R"("date":"2024-03-15")", R"("date":"2024/03/15")", k422 + "date: input contains invalid characters",
       R"("2024/03/15")"},
      {R"("date":"2024-03-15")", R"("date":20240315)",
       k422 + "date: invalid type: integer `20240315`, expected a formatted date string", "20240315"},
      {R"("period_number":3)", R"("period_number":256)",
       k422 + "period_number: invalid value: integer `256`, expected u8", R"("period_number":256)"},
      {R"("period_number":3)", R"("period_number":-1)", k422 + "period_number: invalid value: integer `-1`, expected u8",
       R"("period_number":-1)"},
      {R"("fiscal_year":2024)", R"("fiscal_year":2147483648)",
       k422 + "fiscal_year: invalid value: integer `2147483648`, expected i32", "2147483648"},
      {R"("id":0)", R"("id":2024.0)", k422 + "id: invalid type: floating point `2024.0`, expected i64", "2024.0"},
      {R"("id":0)", R"("id":"7")", k422 + "id: invalid type: string \"7\", expected i64", R"("7")"},
      {R"("journal_id":"MEMO",)", "", k422 + "missing field `journal_id`", R"("relation_id":"R1"}]})"},
      {R"("amount":"1E2",)", "", k422 + "lines[1]: missing field `amount`", R"("relation_id":"R1"})"},
      {R"("lines":[)", R"("lines":{)", k422 + "lines: invalid type: map, expected a sequence", R"("lines":)"},
  };
  for (const Variant& v : variants) {
    const std::string body = replaced(booking, v.from, v.to);
    EXPECT_EQ(outcome<Transaction>(body), v.expected_prefix + " at line 1 column " + after(body, v.column_after))
        << v.to;
  }
}

TEST(JsonBody, PositionalArraysLeaveOffOnlyDefaultedFields) {
  const std::string line = R"([1,"4000",null,"2024-03-15","Rent","5.00","Debit",null,null])";
  const std::string head = R"(["default",0,"MEMO","Rent",3,2024,"2024-03-15",)";
  const Transaction tx = accepted<Transaction>(head + "[" + line + "]]");
  ASSERT_EQ(tx.lines.size(), 1u);
  EXPECT_EQ(tx.lines[0].amount.to_string(), "5.00");
  EXPECT_FALSE(tx.lines[0].base_amount.has_value());
  EXPECT_FALSE(tx.exchange_rate.has_value());
  EXPECT_EQ(accepted<Transaction>(head + "[]," + R"("USD","1.1"])").exchange_rate->to_string(), "1.1");

  const std::string seven = R"(["default",0,"MEMO","Rent",3,2024,"2024-03-15"])";
  EXPECT_EQ(outcome<Transaction>(seven),
            k422 + "invalid length 7, expected struct Transaction with 11 elements at line 1 column " +
                std::to_string(seven.size()));
  // In the array form the steps of the path are positions: the lines are element 7.
  const std::string short_line = head + R"([[1,"4000",null,"2024-03-15","Rent","5.00","Debit"]]])";
  EXPECT_EQ(outcome<Transaction>(short_line),
            k422 + "[7][0]: invalid length 7, expected struct TransactionLine with 10 elements at line 1 column " +
                after(short_line, R"("Debit"])"));
  const std::string twelve = head + R"([],"EUR","1",5,6])";
  EXPECT_EQ(outcome<Transaction>(twelve), k400 + "trailing characters at line 1 column " + after(twelve, "5,6"));
}

TEST(JsonBody, EnumerationsListTheirNamesInOrder) {
  EXPECT_EQ(accepted<Journal>(R"({"company_id":"c","id":"VK","description":"d","journal_type":"Sales"})").journal_type,
            JournalType::Sales);
  const std::string body = R"({"company_id":"c","id":"VK","description":"d","journal_type":"sales"})";
  EXPECT_EQ(outcome<Journal>(body),
            k422 + "journal_type: unknown variant `sales`, expected one of `Opening`, `Purchase`, `Sales`, `Bank`, "
                   "`Cash`, `Memorial` at line 1 column " + after(body, R"("sales")"));
}

// (chosen) the names of the number types and the float layout.
TEST(JsonBody, IntegerAndFloatRanges) {
  const Case cases[] = {
      {R"({"i8":128})", k422 + "i8: invalid value: integer `128`, expected i8 at line 1 column 9"},
      {R"({"i8":-129})", k422 + "i8: invalid value: integer `-129`, expected i8 at line 1 column 10"},
      {R"({"i16":32768})", k422 + "i16: invalid value: integer `32768`, expected i16 at line 1 column 12"},
      {R"({"u16":65536})", k422 + "u16: invalid value: integer `65536`, expected u16 at line 1 column 12"},
      {R"({"u32":4294967296})", k422 + "u32: invalid value: integer `4294967296`, expected u32 at line 1 column 17"},
      {R"({"u32":-1})", k422 + "u32: invalid value: integer `-1`, expected u32 at line 1 column 9"},
      {R"({"u32":5.0})", k422 + "u32: invalid type: floating point `5.0`, expected u32 at line 1 column 10"},
      {R"({"u64":18446744073709551616})",
       k422 + "u64: invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 27"},
      {R"({"i64":9223372036854775808})",
       k422 + "i64: invalid value: integer `9223372036854775808`, expected i64 at line 1 column 26"},
      {R"({"i64":-9223372036854775809})",
       k422 + "i64: invalid type: floating point `-9.223372036854776e18`, expected i64 at line 1 column 27"},
      {R"({"i64":1e2})", k422 + "i64: invalid type: floating point `100.0`, expected i64 at line 1 column 10"},
      {R"({"i64":0.0000015})", k422 + "i64: invalid type: floating point `1.5e-6`, expected i64 at line 1 column 16"},
      {R"({"i32":-0})", k422 + "i32: invalid type: floating point `-0.0`, expected i32 at line 1 column 9"},
      {R"({"i32":true})", k422 + "i32: invalid type: boolean `true`, expected i32 at line 1 column 11"},
      {R"({"i32":"a\"b\n\u0001é"})",
       k422 + "i32: invalid type: string \"a\\\"b\\n\\u{1}é\", expected i32 at line 1 column 23"},
      {R"({"f64":"1"})", k422 + "f64: invalid type: string \"1\", expected f64 at line 1 column 10"},
      {R"({"u8":01})", k400 + "u8: invalid number at line 1 column 8"},
      {R"({"u8":-})", k400 + "u8: invalid number at line 1 column 8"},
      {R"({"f64":1.})", k400 + "f64: invalid number at line 1 column 10"},
      {R"({"f64":1.)", k400 + "f64: EOF while parsing a value at line 1 column 9"},
      {R"({"f64":1e})", k400 + "f64: invalid number at line 1 column 10"},
      {R"({"f64":1e309})", k400 + "f64: number out of range at line 1 column 12"},
      {R"({"f64":1e999999999999})", k400 + "f64: number out of range at line 1 column 19"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome<Numbers>(c.body), c.expected) << c.body;

  const Numbers n = accepted<Numbers>(
      R"({"i8":-128,"i64":-9223372036854775808,"u64":18446744073709551615,"u8":255,"f64":1})");
  EXPECT_EQ(n.i8, -128);
  EXPECT_EQ(n.i64, INT64_MIN);
  EXPECT_EQ(n.u64, UINT64_MAX);
  EXPECT_EQ(n.u8, 255);
  EXPECT_EQ(n.f64, 1.0);
  EXPECT_EQ(accepted<Numbers>(R"({"f64":0e999999999999})").f64, 0.0);
  EXPECT_EQ(accepted<Numbers>(R"({"f64":1e-400})").f64, 0.0);
  EXPECT_EQ(accepted<Numbers>(R"({"f64":-2.5E+2})").f64, -250.0);
}

TEST(JsonBody, DefaultedRecordFields) {
  const InsightConfig defaults = accepted<InsightConfig>("{}");
  EXPECT_FALSE(defaults.enabled);
  EXPECT_EQ(defaults.percent_threshold, 20.0);
  EXPECT_EQ(defaults.amount_threshold, 100.0);
  EXPECT_EQ(defaults.top_n, 5u);
  const InsightConfig given = accepted<InsightConfig>(R"({"percent_threshold":12,"top_n":10})");
  EXPECT_EQ(given.percent_threshold, 12.0);
  EXPECT_EQ(given.amount_threshold, 100.0);
  EXPECT_EQ(given.top_n, 10u);
}

// (chosen) "a tuple of size 2" and "a map".
TEST(JsonBody, TuplesMapsNestedOptionalsAndFreeJson) {
  const ReportFilter filter =
      accepted<ReportFilter>(R"({"account_range":["4000","4999"],"date_range":null,"weights":{"a":1,"a":2}})");
  EXPECT_EQ(filter.account_range, (std::pair<std::string, std::string>{"4000", "4999"}));
  EXPECT_FALSE(filter.date_range.has_value());
  EXPECT_EQ(filter.weights.at("a"), 2);
  EXPECT_EQ(outcome<ReportFilter>(R"({"account_range":["4000"]})"),
            k422 + "account_range: invalid length 1, expected a tuple of size 2 at line 1 column 25");
  EXPECT_EQ(outcome<ReportFilter>(R"({"account_range":["a","b","c"]})"),
            k400 + "account_range: trailing characters at line 1 column 27");
  EXPECT_EQ(outcome<ReportFilter>(R"({"date_range":{"from":"2024-01-01"}})"),
            k422 + "date_range: missing field `to` at line 1 column 35");
  EXPECT_EQ(outcome<ReportFilter>(R"({"weights":[]})"),
            k422 + "weights: invalid type: sequence, expected a map at line 1 column 11");

  const IntegrationUpdate update =
      accepted<IntegrationUpdate>(R"({"credentials":{"a":[1,-2,2.5,"x",null,true],"b":0,"a":{"c":1}}})");
  ASSERT_TRUE(update.credentials.has_value());
  // A repeated key keeps its first place and its last value.
  EXPECT_EQ(update.credentials->dump(), R"({"a":{"c":1},"b":0})");
  EXPECT_EQ(outcome<IntegrationUpdate>("{\"credentials\":{\"k\":{\"z\":\"\xFF\"}}}"),
            k400 + "credentials.k.z: invalid unicode code point at line 1 column 28");
}

TEST(JsonBody, ContentTypeAndSizeComeFirst) {
  const std::string_view login = R"({"username":"u","password":"p"})";
  struct TypeCase {
    std::optional<std::string_view> content_type;
    bool accepted;
  };
  const TypeCase types[] = {
      {std::nullopt, false},
      {"application/json", true},
      {"application/json; charset=utf-8", true},
      {"application/json;charset=\"utf-8\"", true},
      {"APPLICATION/JSON", true},
      {"application/problem+json", true},
      {"application/vnd.api+JSON; v=2", true},
      {"text/json", false},
      {"application/x-www-form-urlencoded", false},
      {"application/jsonx", false},
      {"application/json; charset", false},
      {"application/json\x01", false},
      {"", false},
  };
  for (const TypeCase& c : types) {
    EXPECT_EQ(outcome<LoginRequest>(login, c.content_type),
              c.accepted ? "accepted" : "415 Expected request with `Content-Type: application/json`")
        << c.content_type.value_or("(none)");
  }

  // Exactly the limit is read; one byte more is refused, unless the content type already was.
  std::string at_limit(login);
  at_limit.resize(decode::kBodySizeMax, ' ');
  EXPECT_EQ(outcome<LoginRequest>(at_limit), "accepted");
  EXPECT_EQ(outcome<LoginRequest>(at_limit + " "), "413 Failed to buffer the request body: length limit exceeded");
  EXPECT_EQ(outcome<LoginRequest>(at_limit + " ", "text/plain"),
            "415 Expected request with `Content-Type: application/json`");
}

TEST(JsonBody, OptionalBodyNeverRefuses) {
  EXPECT_TRUE(decode::decode_optional_body<TotpSetupBody>("application/json", "{}").has_value());
  EXPECT_FALSE(decode::decode_optional_body<TotpSetupBody>(std::nullopt, "").has_value());
  EXPECT_FALSE(decode::decode_optional_body<TotpSetupBody>("application/x-www-form-urlencoded", "a=b").has_value());
  EXPECT_FALSE(decode::decode_optional_body<TotpSetupBody>("application/json", "{\"a\":").has_value());
}

TEST(JsonText, StoredTextMustBeOneValueAndErrorsCarryNoPath) {
  auto config = decode::parse_json<InsightConfig>(" {\"top_n\":7}\n");
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(config->top_n, 7u);
  EXPECT_EQ(decode::parse_json<InsightConfig>("{\"top_n\":-1}").error().description(),
            "invalid value: integer `-1`, expected u32 at line 1 column 11");
  EXPECT_EQ(decode::parse_json<InsightConfig>("{} x").error().description(), "trailing characters at line 1 column 4");
}

// A bound counts the bytes of the text as read, escapes resolved, and refuses a longer text where
// it ends, in every form of the record; null still empties an optional text.
TEST(BoundedTexts, RefuseALongerTextWhereItEnds) {
  const std::string data = "422 Failed to deserialize the JSON body into the target type: ";
  struct Case {
    std::string body;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {R"({"name":"abcd","note":null})", "accepted"},
      {R"({"name":"\u00e9\u00e9","note":"abc"})", "accepted"},
      {R"(["abcd","abc"])", "accepted"},
      {R"({"name":"abcde"})", data + "name: invalid length 5, expected at most 4 bytes at line 1 column 15"},
      {"{\"name\":\"ab\u00e9\u00e9\"}", data + "name: invalid length 6, expected at most 4 bytes at line 1 column 16"},
      {R"({"name":"a","note":"abcd"})", data + "note: invalid length 4, expected at most 3 bytes at line 1 column 25"},
      {R"(["a","abcd"])", data + "[1]: invalid length 4, expected at most 3 bytes at line 1 column 11"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome<decode_test::BoundedTexts>(c.body), c.outcome) << c.body;
  EXPECT_EQ(accepted<decode_test::BoundedTexts>(R"({"name":"a"})").note, std::nullopt);
}

}  // namespace
