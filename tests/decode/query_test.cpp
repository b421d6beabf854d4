// Query strings: pair splitting and decoding, the value kinds' messages, the shared records, and
// the one reading of the addressed company.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "decode/query.hpp"
#include "decode/query_records.hpp"

// Takes query strings from raw text to typed records. `query_pairs` and `form_decode` are checked
// on their own first, and the record tests then go through `decode_query<T>` by one of two
// helpers: `outcome` turns a result into a comparable text, and `accepted` hands back the decoded
// record. A later test runs `addressed_company` beside two records that hold `company_id` and
// demands that they agree on each query. The record declared here exists for the last test, which
// needs a short byte bound. The tests share constants only, so they can run in any order.
struct BoundedQuery {
  std::string name;
};
// This overload stands in the record's own namespace, outside the unnamed one below, because
// argument-dependent lookup on `Tag<BoundedQuery>` searches the namespace of the tag's template
// argument.
constexpr auto describe(decode::Tag<BoundedQuery>) {
  return decode::record<BoundedQuery>("BoundedQuery",
                                      decode::required("name", &BoundedQuery::name).at_most_bytes(4));
}

namespace {

using namespace decode;

// `outcome` cuts this off by length, so the tables below hold only the part of a message that
// differs between cases.
const std::string kPrefix = "Failed to deserialize query string: ";

// "accepted", or the refusal's message after the fixed prefix (the status is checked too).
template <class T>
std::string outcome(std::string_view raw_query) {
  auto decoded = decode_query<T>(raw_query);
  if (decoded) return "accepted";
  // These are EXPECT checks because the function returns a text, and the ASSERT macros work only
  // in functions returning void.
  EXPECT_EQ(decoded.error().status, 400);
  EXPECT_TRUE(decoded.error().text.starts_with(kPrefix)) << decoded.error().text;
  // A text shorter than the prefix would make `substr` throw `std::out_of_range`; the check above
  // has by then recorded the offending text.
  return decoded.error().text.substr(kPrefix.size());
}

// A refusal is recorded as a test failure and answered with a default record, so the caller's own
// checks still run. `T` must therefore be default constructible, and a value check that passes
// after a refusal proves nothing by itself.
template <class T>
T accepted(std::string_view raw_query) {
  auto decoded = decode_query<T>(raw_query);
  EXPECT_TRUE(decoded.has_value()) << raw_query << " -> " << (decoded ? "" : decoded.error().text);
  return decoded ? *decoded : T{};
}

TEST(QueryPairs, SplitAndDecodeLikeFormUrlencoded) {
  // Splitting at `&` gives eight pieces, of which three are empty and dropped: the one before `a`,
  // the one between `&&` and the one after the last `&`. Each remaining piece is cut at its first
  // `=`, so `b=x=y` keeps `x=y` as its value, `c` gets an empty value and `=v` an empty key.
  const auto pairs = query_pairs("&a=1&&b=x=y&c&=v&d%20e=f+g&");
  // ASSERT rather than EXPECT, since the lines below index up to 4 and would read past the end of
  // a shorter list.
  ASSERT_EQ(pairs.size(), 5u);
  EXPECT_EQ(pairs[0].key, "a");
  EXPECT_EQ(pairs[1].value, "x=y");
  EXPECT_EQ(pairs[2].key, "c");
  EXPECT_EQ(pairs[2].value, "");
  EXPECT_EQ(pairs[3].key, "");
  EXPECT_EQ(pairs[4].key, "d e");
  EXPECT_EQ(pairs[4].value, "f g");

  struct Case {
    std::string_view raw;
    std::string_view decoded;
  };
  // An escape without two hex digits stays as it was typed, while a complete escape yielding bytes
  // that are not UTF-8 becomes U+FFFD, the bytes EF BF BD. So `%4` survives unchanged and `%FF` is
  // replaced.
  const Case cases[] = {
      {"a%26b", "a&b"},
      {"a+b", "a b"},
      {"a%2Bb", "a+b"},
      {"%zz", "%zz"},
      {"%4", "%4"},
      {"100%", "100%"},
      {"%C3%A9", "\xC3\xA9"},
      {"%c3%a9", "\xC3\xA9"},
      {"%FF", "\xEF\xBF\xBD"},
      {"%F0%9F%98%80", "\xF0\x9F\x98\x80"},
      // A truncated sequence is one replacement; a surrogate's bytes are three.
      {"%E2%82x", "\xEF\xBF\xBDx"},
      {"%ED%A0%80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"%C0%AF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"a;b", "a;b"},
  };
  for (const Case& c : cases) EXPECT_EQ(form_decode(c.raw), c.decoded) << c.raw;
}

TEST(QueryRecords, IntegerAndFlagValues) {
  struct Case {
    std::string_view query;
    std::string expected;
  };
  // The accepted range is that of a signed 32-bit integer, with both ends and their first
  // neighbours tried. A sign needs at least one digit after it, and a leading zero is harmless.
  const Case year[] = {
      {"year=", "cannot parse integer from empty string"},
      {"year", "cannot parse integer from empty string"},
      {"year=+2024", "invalid digit found in string"},  // "+" decoded to a space
      {"year=%2B2024", "accepted"},
      {"year=-12", "accepted"},
      {"year=02024", "accepted"},
      {"year=2024.0", "invalid digit found in string"},
      {"year=2+024", "invalid digit found in string"},
      {"year=-", "invalid digit found in string"},
      {"year=%2B", "invalid digit found in string"},
      {"year=--1", "invalid digit found in string"},
      {"year=2147483647", "accepted"},
      {"year=2147483648", "number too large to fit in target type"},
      {"year=-2147483648", "accepted"},
      {"year=-2147483649", "number too small to fit in target type"},
      {"year=-3000000000", "number too small to fit in target type"},
      // Scanning stops at the first offending character, which decides the message.
      {"year=99999999999x", "number too large to fit in target type"},
      {"year=12x99999999999", "invalid digit found in string"},
  };
  for (const Case& c : year) EXPECT_EQ(outcome<RequiredYearQuery>(c.query), c.expected) << c.query;
  // `outcome` shows only that a text was accepted; these lines pin the number read. `02024` must
  // give 2024 and not its octal reading, 1044.
  EXPECT_EQ(accepted<RequiredYearQuery>("year=%2B2024").year, 2024);
  EXPECT_EQ(accepted<RequiredYearQuery>("year=-12").year, -12);
  EXPECT_EQ(accepted<RequiredYearQuery>("year=02024").year, 2024);

  // The range is 0 to 255. A minus is refused as a character before any value counts, so `-0`
  // fails although zero would fit, and `-1` gives "invalid digit" instead of "too small". An
  // escaped plus is allowed.
  const Case quarter[] = {
      {"year=2024&quarter=255", "accepted"},
      {"year=2024&quarter=256", "number too large to fit in target type"},
      {"year=2024&quarter=-1", "invalid digit found in string"},
      {"year=2024&quarter=-0", "invalid digit found in string"},
      {"year=2024&quarter=%2B4", "accepted"},
  };
  for (const Case& c : quarter) EXPECT_EQ(outcome<IcpQuery>(c.query), c.expected) << c.query;

  EXPECT_EQ(accepted<AuditListQuery>("page=0").page, 0u);
  EXPECT_EQ(outcome<AuditListQuery>("page=-1"), "invalid digit found in string");
  // 4294967296 is 2^32, one more than an unsigned 32-bit integer holds.
  EXPECT_EQ(outcome<AuditListQuery>("per_page=4294967296"), "number too large to fit in target type");
  // The lowest signed 64-bit value has no positive counterpart in the type: 9223372036854775808,
  // refused on the next line, is one past the maximum. Reading the digits first and negating
  // afterwards would overflow here.
  EXPECT_EQ(accepted<RequiredIdQuery>("id=-9223372036854775808").id, INT64_MIN);
  EXPECT_EQ(outcome<RequiredIdQuery>("id=9223372036854775808"), "number too large to fit in target type");

  const std::string flag_message = "provided string was not `true` or `false`";
  // An absent flag takes the record's own default, which is true here but false for
  // `skip_opening_balance` below. A flag that is present must be exactly `true` or `false` in
  // lower case, and an empty value does not fall back to the default.
  EXPECT_TRUE(accepted<AccountantExportQuery>("year=2024").include_attachments);
  EXPECT_FALSE(accepted<AccountantExportQuery>("year=2024&include_attachments=false").include_attachments);
  EXPECT_EQ(outcome<AccountantExportQuery>("year=2024&include_attachments=1"), flag_message);
  EXPECT_EQ(outcome<AccountantExportQuery>("year=2024&include_attachments=True"), flag_message);
  EXPECT_EQ(outcome<AccountantExportQuery>("year=2024&include_attachments="), flag_message);
  EXPECT_FALSE(accepted<YearCloseQuery>("").skip_opening_balance);
  EXPECT_TRUE(accepted<YearCloseQuery>("skip_opening_balance=true").skip_opening_balance);
}

TEST(QueryRecords, PresenceOrderAndRepeatedKeys) {
  // Nothing given: optional fields empty, the first required field in field order named.
  for (std::string_view empty : {"", "&&", "&", "unknown=1"}) {
    // `unknown=1` belongs with the empty queries because a key the record does not declare is
    // skipped, and the bare separators yield no pairs.
    EXPECT_FALSE(accepted<CompanyQuery>(empty).company_id.has_value());
    EXPECT_EQ(outcome<AccountantExportQuery>(empty), "missing field `year`");
    EXPECT_EQ(outcome<ReturnPeriodQuery>(empty), "missing field `fiscal_year`");
  }
  EXPECT_EQ(outcome<ReturnPeriodQuery>("fiscal_year=2024"), "missing field `period_type`");
  // The pairs come in the reverse of the order in which missing fields are named, which shows that
  // order matters for messages but not for acceptance.
  EXPECT_EQ(outcome<ReturnPeriodQuery>("period_number=1&period_type=Q&fiscal_year=2024"), "accepted");
  // The first failure in pair order wins; missing fields come last.
  EXPECT_EQ(outcome<RequiredYearQuery>("year=abc&year=2024"), "invalid digit found in string");
  // The repeated key is refused before its value is parsed; otherwise `abc` would give "invalid
  // digit". In the line above, the first value fails before the second `year` is reached.
  EXPECT_EQ(outcome<RequiredIdQuery>("id=1&id=abc"), "duplicate field `id`");
  EXPECT_EQ(outcome<ReturnPeriodQuery>("period_number=x"), "invalid digit found in string");
  // Equal values make no difference: the repetition itself is refused.
  EXPECT_EQ(outcome<RequiredFiscalYearQuery>("fiscal_year=2024&fiscal_year=2024"), "duplicate field `fiscal_year`");
  // Unknown keys may repeat; keys match exactly after decoding.
  EXPECT_EQ(accepted<CompanyQuery>("foo=1&foo=2&company_id=x").company_id, "x");
  EXPECT_EQ(accepted<CompanyQuery>("company%5Fid=x").company_id, "x");
  EXPECT_FALSE(accepted<CompanyQuery>("Company_id=x").company_id.has_value());
  // The plus decodes to a space, so the key becomes `company_id ` with a trailing blank and counts
  // as unknown.
  EXPECT_FALSE(accepted<CompanyQuery>("company_id+=x").company_id.has_value());
  EXPECT_EQ(accepted<CompanyQuery>("company_id=a;year=2024").company_id, "a;year=2024");
  // A semicolon does not separate pairs, so this query holds one pair whose value contains the
  // text `year=2024`, and no `year` key.
  EXPECT_FALSE(accepted<YearQuery>("company_id=a;year=2024").year.has_value());
  // A present key always has a value: an empty text, never "absent".
  EXPECT_EQ(accepted<CompanyQuery>("company_id=").company_id, "");
  EXPECT_EQ(accepted<CompanyQuery>("company_id").company_id, "");
  // The record keeps the blanks as sent. Trimming happens later, in `company_or_default`, as the
  // next test shows.
  EXPECT_EQ(accepted<CompanyQuery>("company_id=+x+").company_id, " x ");
  // Text keys accept anything; integer keys refuse letters.
  EXPECT_EQ(accepted<TextIdQuery>("id=abc").id, "abc");
  EXPECT_EQ(outcome<IdQuery>("id=abc"), "invalid digit found in string");
  EXPECT_FALSE(accepted<IdQuery>("").id.has_value());
  EXPECT_EQ(outcome<RequiredNumberIdOnlyQuery>(""), "missing field `id`");
  EXPECT_EQ(outcome<RequiredTransactionRefQuery>("company_id=x"), "missing field `transaction_id`");
  // A record without a company key ignores one.
  EXPECT_EQ(accepted<IdOnlyQuery>("id=7&company_id=x&company_id=y").id, "7");
  const DashboardDataQuery dashboard = accepted<DashboardDataQuery>("");
  EXPECT_EQ(dashboard.ids, "");
  EXPECT_FALSE(dashboard.company_id.has_value());
  EXPECT_EQ(accepted<DashboardDataQuery>("ids=a,b").ids, "a,b");
  // Compared as a whole `Rejection`, with status and full text spelled out, so this case also
  // guards the prefix that `outcome` strips.
  const auto refused = decode_query<EffectiveRateQuery>("vat_code_id=H");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), (Rejection{400, "Failed to deserialize query string: missing field `date`"}));
}

TEST(AddressedCompany, OneReadingForEveryLayer) {
  struct Case {
    std::string_view query;
    std::string_view company;  // empty: refused
  };
  // White space is trimmed from the ends only, so `a+b` keeps its inner blank. A value with
  // nothing left after trimming counts as no company and gives `default`. A wrongly cased key is
  // just an unknown one, so it neither sets the company nor counts as a repetition.
  const Case cases[] = {
      {"", "default"},
      {"company_id=acme", "acme"},
      {"company_id=", "default"},
      {"company_id", "default"},
      {"company_id=+++", "default"},
      {"company_id=%20acme%20", "acme"},
      {"company_id=+acme+", "acme"},
      {"company_id=%E2%80%83acme%09", "acme"},  // Unicode white space is trimmed too
      {"company_id=a+b", "a b"},
      {"company%5Fid=B", "B"},
      {"company%5fid=B", "B"},
      {"x=1&company_id=a%26b", "a&b"},
      {"company_id=%zz", "%zz"},
      {"company_id=%FF", "\xEF\xBF\xBD"},
      {"Company_id=B", "default"},
      {"company_id=A&Company_id=B", "A"},
      {"company_id=a;company_id=b", "a;company_id=b"},
      {"&&company_id=A&&", "A"},
      // A repeated key is refused, however it is spelled.
      {"company_id=A&company_id=B", ""},
      {"company_id=A&company_id=A", ""},
      {"company_id=A&company%5Fid=B", ""},
      {"company_id&company_id=B", ""},
  };
  for (const Case& c : cases) {
    const auto company = addressed_company(c.query);
    // An empty expectation is free to mean "refused", because a blank company reads as `default`
    // and so no accepted case in the table expects an empty name.
    if (c.company.empty()) {
      ASSERT_FALSE(company.has_value()) << c.query;
      EXPECT_EQ(company.error(), query_rejection("duplicate field `company_id`")) << c.query;
    } else {
      ASSERT_TRUE(company.has_value()) << c.query;
      EXPECT_EQ(*company, c.company) << c.query;
    }
    // Every query record with the key reads the same company, or refuses the request as well.
    const auto company_query = decode_query<CompanyQuery>(c.query);
    // `year` and `quarter` are appended so that the only thing left to refuse is the company key.
    // With an empty query the text starts with `&`, which is harmless because empty pieces are
    // dropped.
    const auto icp = decode_query<IcpQuery>(std::string(c.query) + "&year=2024&quarter=1");
    EXPECT_EQ(company_query.has_value(), company.has_value()) << c.query;
    EXPECT_EQ(icp.has_value(), company.has_value()) << c.query;
    // The guard keeps a refused result from being dereferenced; a disagreement over acceptance has
    // already been recorded by the two checks above.
    if (company && company_query && icp) {
      EXPECT_EQ(company_or_default(company_query->company_id), *company) << c.query;
      EXPECT_EQ(company_or_default(icp->company_id), *company) << c.query;
    }
  }
}

// A text field's bound holds for query strings too, counted on the decoded value.
TEST(QueryRecords, ABoundedTextIsRefusedLonger) {
  EXPECT_EQ(outcome<BoundedQuery>("name=abcd"), "accepted");
  // Each `%C3%A9` is one character of two bytes, so twelve typed characters count as 4 and just
  // fit. Below, `ab` and two such characters make 2 + 4 = 6 bytes, although they are only four
  // characters.
  EXPECT_EQ(outcome<BoundedQuery>("name=%C3%A9%C3%A9"), "accepted");
  EXPECT_EQ(outcome<BoundedQuery>("name=abcde"), "invalid length 5, expected at most 4 bytes");
  EXPECT_EQ(outcome<BoundedQuery>("name=ab%C3%A9%C3%A9"), "invalid length 6, expected at most 4 bytes");
}

}  // namespace
