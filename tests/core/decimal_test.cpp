// Worked amounts of the bookkeeping rules, as tables: reading and writing text, the scale of
// sums, products and quotients, rounding, comparison and overflow. Random cases against
// Python's decimal module live in decimal_crosscheck.py.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "core/decimal.hpp"
#include "core/domain_error.hpp"

namespace {

using core::Decimal;
using core::DecimalSum;
using core::RoundingStrategy;

// Uses EXPECT because ASSERT returns without a value and so works only in void functions. Text
// that does not parse is recorded as a failure and the test goes on with zero, so later mismatches
// in the same row may only be a consequence of it.
Decimal dec(const char* text) {
  auto value = Decimal::parse_plain(text);
  EXPECT_TRUE(value.has_value()) << text << ": " << (value ? "" : value.error());
  return value.value_or(Decimal());
}

// Lets the tables hold plain strings. Results are compared as text because equality of Decimal
// ignores the scale: 100 and 100.00 are equal, but a wrong scale must fail here. "overflow" stands
// for any empty result, including a zero divisor or a NaN.
std::string text_of(const std::optional<Decimal>& value) {
  return value ? value->to_string() : "overflow";
}

constexpr const char* kMax = "79228162514264337593543950335";  // 2^96 - 1

TEST(DecimalText, ReadsAndWritesKeepingTheScale) {
  struct Case {
    const char* in;
    const char* out;
    std::uint32_t scale;
  };
  // When rounding up leaves the mantissa too large, one more fractional digit is given up. For
  // "7922816251426433759354395033.55" one decimal would give the digits of kMax followed by a tie;
  // rounding up makes 2^96, which does not fit, so the value is rounded to no decimals and ends in
  // 5034. With .45 the kept digit 4 is already even and stays.
  const std::vector<Case> cases = {
      {"12.50", "12.50", 2},
      {"12.5", "12.5", 1},
      {"100", "100", 0},
      {"100.00", "100.00", 2},
      {"-12.50", "-12.50", 2},
      {"0.00", "0.00", 2},
      {"-0.00", "0.00", 2},  // a negative zero reads as zero
      {"-0", "0", 0},
      {"+5", "5", 0},
      {".5", "0.5", 1},
      {"9.", "9", 0},  // MT940 "9," after the comma became a point
      {"00012.30", "12.30", 2},
      {"1_000.50", "1000.50", 2},  // underscores between digits are ignored
      {"1234.50", "1234.50", 2},
      {"0.921150", "0.921150", 6},
      {kMax, kMax, 0},
      {"-79228162514264337593543950335", "-79228162514264337593543950335", 0},
      {"7.9228162514264337593543950335", "7.9228162514264337593543950335", 28},
      {"0.0000000000000000000000000001", "0.0000000000000000000000000001", 28},
      // Digits beyond what the type holds are rounded half to even.
      {"0.00000000000000000000000000015", "0.0000000000000000000000000002", 28},
      {"0.00000000000000000000000000025", "0.0000000000000000000000000002", 28},
      {"1.00000000000000000000000000000", "1.0000000000000000000000000000", 28},
      {"79228162514264337593543950334.5", "79228162514264337593543950334", 0},
      {"7922816251426433759354395033.45", "7922816251426433759354395033.4", 1},
      {"7922816251426433759354395033.55", "7922816251426433759354395034", 0},
  };
  for (const auto& c : cases) {
    auto value = Decimal::parse_plain(c.in);
    // A refused row must stop here, since the checks below dereference value.
    ASSERT_TRUE(value) << c.in << ": " << value.error();
    EXPECT_EQ(value->to_string(), c.out) << c.in;
    // The scale is checked apart from the text because it drives later results: sums, products and
    // quotients derive their own scale from it.
    EXPECT_EQ(value->scale(), c.scale) << c.in;
    // Every write path stores to_string(), which must read back to the same digits.
    EXPECT_EQ(Decimal::parse_plain(value->to_string())->to_string(), c.out) << c.in;
  }
}

TEST(DecimalText, RefusesTextThatIsNoAmount) {
  struct Case {
    const char* in;
    const char* error;
  };
  // A sign is accepted only once and only in front, and an underscore only after a digit. A comma
  // is an unknown character, so "1.234,56" fails on it, while "1.000.000" fails on its second
  // point. "79228162514264337593543950335.5" is a tie after an odd digit and would round up to
  // 2^96, with no fractional digit left to give up.
  const std::vector<Case> cases = {
      {"", "Invalid decimal: empty"},
      {"abc", "Invalid decimal: unknown character"},
      {" 12.50", "Invalid decimal: unknown character"},
      {"12.50 ", "Invalid decimal: unknown character"},
      {"12,50", "Invalid decimal: unknown character"},
      {"1.234,56", "Invalid decimal: unknown character"},
      {"1e3", "Invalid decimal: unknown character"},  // no exponent in plain text
      {"€12", "Invalid decimal: unknown character"},
      {"--1", "Invalid decimal: unknown character"},
      {"+-1", "Invalid decimal: unknown character"},
      {"1-", "Invalid decimal: unknown character"},
      {"0x10", "Invalid decimal: unknown character"},
      {"1.000.000", "Invalid decimal: two decimal points"},
      {"1.2.", "Invalid decimal: two decimal points"},
      {"-", "Invalid decimal: no digits found"},
      {".", "Invalid decimal: no digits found"},
      {"+.", "Invalid decimal: no digits found"},
      {"_1", "Invalid decimal: must start lead with a number"},
      {"-_1", "Invalid decimal: must start lead with a number"},
      {"79228162514264337593543950336", "Invalid decimal: overflow from too many digits"},
      {"79228162514264337593543950335.5", "Invalid decimal: overflow from too many digits"},
      {"100000000000000000000000000000", "Invalid decimal: overflow from too many digits"},
  };
  for (const auto& c : cases) {
    auto plain = Decimal::parse_plain(c.in);
    ASSERT_FALSE(plain) << c.in << " read as " << plain->to_string();
    EXPECT_EQ(plain.error(), c.error) << c.in;
  }
}

TEST(DecimalText, ExponentFormIsReadOnlyByTheGeneralParser) {
  struct Case {
    const char* in;
    const char* out;  // nullptr: refused
  };
  // The exponent moves the point and keeps the written digits. "1.50e1" has scale 2 - 1 = 1 and
  // stays "15.0"; "1.25e-3" has scale 2 + 3 = 5. Where the scale would fall below zero, zeros are
  // appended instead: "1.5e3" becomes 15 times 100. 7.9e28 is just below the maximum, and 1e29 is
  // above it.
  const std::vector<Case> cases = {
      {"1.5e3", "1500"},  {"5e3", "5000"},        {"1.25e1", "12.5"},    {"1.5e2", "150"},
      {"1.5E3", "1500"},  {"1.50e1", "15.0"},     {"1.25e-3", "0.00125"}, {"1.20e-1", "0.120"},
      {"1e+2", "100"},    {"-2.5e0", "-2.5"},     {"0e5", "0"},          {"12.50", "12.50"},
      {"1000.50", "1000.50"}, {"7.9e28", "79000000000000000000000000000"},
      {"1e-28", "0.0000000000000000000000000001"},
      {"1e29", nullptr},  {"e5", nullptr},        {"1e", nullptr},       {"1e+", nullptr},
      {"1e1.5", nullptr}, {"1e5x", nullptr},      {"1,5e3", nullptr},    {"1 e3", nullptr},
      {"1e-+3", nullptr}, {"abc", nullptr},
  };
  for (const auto& c : cases) {
    auto value = Decimal::parse(c.in);
    if (c.out == nullptr) {
      ASSERT_FALSE(value) << c.in << " read as " << value->to_string();
      // The loop accepts any message with the common prefix; the two checks after it fix the exact
      // wording for a bad character and for a bad exponent.
      EXPECT_TRUE(value.error().starts_with("Invalid decimal: ")) << value.error();
    } else {
      ASSERT_TRUE(value) << c.in << ": " << value.error();
      EXPECT_EQ(value->to_string(), c.out) << c.in;
    }
  }
  EXPECT_EQ(Decimal::parse("1,5").error(), "Invalid decimal: unknown character");
  EXPECT_EQ(Decimal::parse("1e5x").error(), "Invalid decimal: invalid exponent");
}

TEST(DecimalArithmetic, WorkedAmounts) {
  // Unscoped, so that rows can write Add without a prefix and the failure message can print the
  // operation as a number, from 0 for Add to 4 for Rem.
  enum Op { Add, Sub, Mul, Div, Rem };
  struct Case {
    Op op;
    const char* a;
    const char* b;
    const char* result;  // "overflow" for an empty result
  };
  // The zeros in the result column matter, because they state the expected scale. "150.00" and
  // "150" are equal amounts but different rows.
  const std::vector<Case> cases = {
      // Sums take the larger scale.
      {Add, "100.00", "50", "150.00"},
      {Add, "0.25", "0.75", "1.00"},
      {Add, "0", "121.00", "121.00"},
      {Sub, "100.00", "100.00", "0.00"},
      {Sub, "100.00", "90.5", "9.50"},
      {Sub, "10.005", "1.74", "8.265"},
      {Sub, "50.00", "41.32", "8.68"},
      {Sub, "0", "50.00", "-50.00"},
      {Add, "-12.50", "12.5", "0.00"},
      // Median, band and bounds of the outlier check: MAD 10 and median 100.
      {Mul, "10", "1.4826", "14.8260"},
      {Mul, "14.8260", "4", "59.3040"},
      {Sub, "100", "59.3040", "40.6960"},
      {Add, "100", "59.3040", "159.3040"},
      {Div, "21.00", "2", "10.50"},
      {Div, "20.03", "2", "10.015"},
      // Products add the scales, zero included.
      {Mul, "100.00", "1.10", "110.0000"},
      {Mul, "250.00", "0.921150", "230.28750000"},
      {Mul, "100", "1.05", "105.00"},
      {Mul, "1500", "1.1", "1650.0"},
      {Mul, "30.13", "0.5", "15.065"},
      {Mul, "0", "1.05", "0.00"},
      {Mul, "-30.13", "0.5", "-15.065"},
      {Mul, "10.005", "21", "210.105"},
      // Quotients: the dividend's scale less the divisor's, extended only until exact.
      {Div, "1000", "10", "100"},
      {Div, "123.45", "10", "12.345"},
      {Div, "2541", "121", "21"},
      {Div, "2541.00", "121", "21.00"},
      {Div, "9000", "5", "1800"},
      {Div, "1800", "12", "150"},
      {Div, "1800.00", "12", "150.00"},
      {Div, "130000.00", "1000.00", "130"},
      {Div, "125340.00", "1000.00", "125.34"},
      {Div, "100000.00", "3000.00", "33.333333333333333333333333333"},
      {Div, "1000000.00", "20000.00", "50"},
      {Div, "999000.00", "20000.00", "49.95"},
      {Div, "3.00", "120", "0.025"},
      {Div, "15.00", "200", "0.075"},
      {Div, "210.00", "121", "1.7355371900826446280991735537"},
      {Div, "50.00", "1.21", "41.322314049586776859504132231"},
      {Div, "10000", "-200", "-50"},
      {Div, "100", "3", "33.333333333333333333333333333"},
      {Div, "1", "0.921150", "1.0855995223362101720675242903"},
      {Div, "2", "3", "0.6666666666666666666666666667"},
      {Div, "1", "1.00", "1"},
      {Div, "1.00", "1", "1.00"},
      {Div, "0.00", "5", "0.00"},
      {Div, "5", "0", "overflow"},
      {Div, kMax, "0.1", "overflow"},
      {Div, kMax, "1", kMax},
      {Div, "1", kMax, "0.0000000000000000000000000000"},
      {Rem, "10", "3", "1"},
      {Rem, "-10.5", "3", "-1.5"},
      {Rem, "10", "0.3", "0.1"},
      {Rem, "1", "0", "overflow"},
      // A sum or difference is exact or nothing: the scale gives way only over trailing zeros,
      // and a result that would need rounding is an overflow like one whose integer part does
      // not fit.
      {Add, kMax, "0.4", "overflow"},
      {Add, kMax, "0.5", "overflow"},
      {Add, kMax, "1", "overflow"},
      {Add, kMax, "0.0", kMax},
      {Sub, "-79228162514264337593543950335", "1", "overflow"},
      {Add, "7922816251426433759354395033.4", "0.05", "overflow"},
      {Add, "7922816251426433759354395033.5", "0.05", "overflow"},
      {Add, "7922816251426433759354395033.50", "0.50", "7922816251426433759354395034"},
      {Sub, "7922816251426433759354395033.5", "-0.50", "7922816251426433759354395034"},
      {Add, "1", "0.0000000000000000000000000001", "1.0000000000000000000000000001"},
      {Add, "10", "0.0000000000000000000000000005", "overflow"},
      {Add, "10", "0.0000000000000000000000000015", "overflow"},
      {Add, "999999999999999.9999999999999", "0.0000000000000000000000000001", "overflow"},
      {Sub, "999999999999999.9999999999999", "-0.0000000000000000000000000001", "overflow"},
      {Sub, "0.0000000000000000000000000001", "10", "overflow"},
      {Sub, "1.0000000000000000000000000001", "1", "0.0000000000000000000000000001"},
      // Products and quotients round when the exact result needs more digits than fit (half to
      // even); only an integer part that does not fit is an overflow.
      {Mul, "100", "1.0855995223362101720675242903", "108.55995223362101720675242903"},
      {Mul, "0.0000000000000001", "0.0000000000000001", "0.0000000000000000000000000000"},
      {Mul, "0.00000000000001", "0.000000000000015", "0.0000000000000000000000000002"},
      {Mul, "79228162514264337593543950.335", "1000", "79228162514264337593543950335"},
      {Mul, "79228162514264337593543950.335", "1001", "overflow"},
      {Mul, "-4294967296", "-4294967296", "18446744073709551616"},
  };
  for (const auto& c : cases) {
    Decimal a = dec(c.a), b = dec(c.b);
    // Stays empty when the operation has no result; text_of then turns it into the word the table
    // uses.
    std::optional<Decimal> result;
    switch (c.op) {
      // 1 + 1E-28 needs the mantissa 10^28 + 1, which fits. 10 + 5E-28 would need more than 10^29
      // at scale 28, beyond 2^96 - 1, and since the last digit is not a zero nothing can be
      // dropped. For 7922816251426433759354395033.50 + 0.50 the decimals of the sum are zeros, so
      // they go and the result is exact.
      case Add: result = a.checked_add(b); break;
      case Sub: result = a.checked_sub(b); break;
      // Scales add up first: 100.00 * 1.10 has 2 + 2 decimals, giving 110.0000. Past 28 decimals
      // the product is rounded, so 1E-14 * 1.5E-14 = 1.5E-28 is a tie that goes to the even 2E-28,
      // and 1E-32 becomes a zero with 28 decimals, not an overflow.
      case Mul: result = a.checked_mul(b); break;
      // 21.00 / 2 starts at scale 2 and is exact as 10.50. 20.03 / 2 leaves a remainder there and
      // gets a third decimal, 10.015. 1 / 1.00 would start at scale -2 and is written with scale
      // 0. A quotient that never ends fills the mantissa: 100 / 3 carries 27 decimals, 2 / 3
      // carries 28.
      case Div: result = a.checked_div(b); break;
      // The remainder takes the sign of the dividend: -10.5 is -3 times 3 with -1.5 left over. 10
      // by 0.3 leaves 10 - 33 * 0.3 = 0.1.
      case Rem: result = a.checked_rem(b); break;
    }
    EXPECT_EQ(text_of(result), c.result) << "op " << c.op << " on " << c.a << ", " << c.b;
  }
}

TEST(DecimalArithmetic, ResultFormsReportOverflowAsInternalError) {
  Decimal max = Decimal::max_value();
  EXPECT_EQ(max.to_string(), kMax);
  // Subtracting -1 overflows as adding 1 does, and dividing by 0.5 doubles the value. A default
  // Decimal is zero, so the last entry is a division by zero, reported with the same kind of error
  // as an overflow.
  for (auto result : {max.add(dec("1")), max.sub(dec("-1")), max.mul(dec("2")), max.div(dec("0.5")),
                      dec("1").div(Decimal())}) {
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().is(core::ErrorKind::Internal));
    EXPECT_TRUE(result.error().text().starts_with("decimal ")) << result.error().text();
  }
  // Within range these forms must give the scales that the checked_ calls give in the table above.
  EXPECT_EQ(dec("100.00").add(dec("50")).value().to_string(), "150.00");
  EXPECT_EQ(dec("100.00").sub(dec("0.5")).value().to_string(), "99.50");
  EXPECT_EQ(dec("1.5").mul(dec("1.5")).value().to_string(), "2.25");
  EXPECT_EQ(dec("1800").div(dec("12")).value().to_string(), "150");
}

TEST(DecimalRounding, WorkedRoundings) {
  using enum RoundingStrategy;
  struct Case {
    const char* in;
    std::uint32_t places;
    RoundingStrategy strategy;
    const char* out;
  };
  // These ties are exact because the values are decimal: 1.005 lies precisely halfway and goes to
  // the even 1.00, 1.015 to 1.02. Only an exact tie uses the half rule, so HalfTowardZero takes
  // 2.5 to 2 but 2.51 to 3. Zeros produced by rounding remain, as in "1.085600" and "50.0", and a
  // negative value that rounds to zero loses its sign.
  const std::vector<Case> cases = {
      {"2.345", 2, HalfEven, "2.34"},
      {"2.355", 2, HalfEven, "2.36"},
      {"0.125", 2, HalfEven, "0.12"},
      {"0.135", 2, HalfEven, "0.14"},
      {"1.005", 2, HalfEven, "1.00"},
      {"1.015", 2, HalfEven, "1.02"},
      {"10.005", 2, HalfEven, "10.00"},
      {"10.015", 2, HalfEven, "10.02"},
      {"12.25", 1, HalfEven, "12.2"},
      {"49.85", 1, HalfEven, "49.8"},
      {"49.95", 1, HalfEven, "50.0"},
      {"125.34", 1, HalfEven, "125.3"},
      {"15.065", 2, HalfEven, "15.06"},
      {"-15.065", 2, HalfEven, "-15.06"},
      {"49.995", 2, HalfEven, "50.00"},
      {"822.5", 0, HalfEven, "822"},
      {"823.5", 0, HalfEven, "824"},
      {"8.265", 2, HalfEven, "8.26"},
      {"2.145", 2, HalfEven, "2.14"},
      {"12.008", 2, HalfEven, "12.01"},
      {"1.7355371900826446280991735537", 2, HalfEven, "1.74"},
      {"41.322314049586776859504132231", 2, HalfEven, "41.32"},
      {"1.0855995223362101720675242903", 8, HalfEven, "1.08559952"},
      {"1.0855995223362101720675242903", 6, HalfEven, "1.085600"},
      {"108.55995223362101720675242903", 6, HalfEven, "108.559952"},
      {"0.0082644628099173553719008264", 2, HalfEven, "0.01"},
      {"-0.004", 2, HalfEven, "0.00"},
      // Never padded: fewer digits stay as they are.
      {"21", 2, HalfEven, "21"},
      {"100", 2, HalfEven, "100"},
      {"1650.0", 2, HalfEven, "1650.0"},
      {"12.5", 2, HalfAwayFromZero, "12.5"},
      // The other strategies.
      {"2.5", 0, HalfAwayFromZero, "3"},
      {"-2.5", 0, HalfAwayFromZero, "-3"},
      {"0.125", 2, HalfAwayFromZero, "0.13"},
      {"-0.005", 2, HalfAwayFromZero, "-0.01"},
      {"2.5", 0, HalfTowardZero, "2"},
      {"-2.5", 0, HalfTowardZero, "-2"},
      {"2.51", 0, HalfTowardZero, "3"},
      {"12.3456", 2, ToZero, "12.34"},
      {"-12.345", 2, ToZero, "-12.34"},
      {"12.341", 2, AwayFromZero, "12.35"},
      {"-12.341", 2, AwayFromZero, "-12.35"},
      {"-12.341", 2, ToNegativeInfinity, "-12.35"},
      {"12.349", 2, ToNegativeInfinity, "12.34"},
      {"-12.349", 2, ToPositiveInfinity, "-12.34"},
      {"12.341", 2, ToPositiveInfinity, "12.35"},
      {"79228162514264337593543950335", 0, HalfEven, kMax},
      {"7.9228162514264337593543950335", 0, AwayFromZero, "8"},
  };
  for (const auto& c : cases) {
    // The cast to int makes the strategy printable, because a scoped enum has no stream output of
    // its own.
    EXPECT_EQ(dec(c.in).round_dp(c.places, c.strategy).to_string(), c.out)
        << c.in << " to " << c.places << " with strategy " << static_cast<int>(c.strategy);
  }
}

TEST(DecimalRounding, TruncFloorCeilNormalizeRescale) {
  struct Case {
    const char* in;
    const char* trunc;
    const char* floor;
    const char* ceil;
    const char* normalized;
  };
  // Negative values separate the three cuts: -12.75 truncates to -12, floors to -13 and has the
  // ceiling -12. For -0.01 truncation and ceiling give "0" without a sign. Normalizing removes
  // only zeros after the point, so 100.00 becomes 100 and not a shorter mantissa with an exponent.
  const std::vector<Case> cases = {
      {"12.75", "12", "12", "13", "12.75"},   {"-12.75", "-12", "-13", "-12", "-12.75"},
      {"12.500", "12", "12", "13", "12.5"},   {"100.00", "100", "100", "100", "100"},
      {"-0.01", "0", "-1", "0", "-0.01"},     {"0.000", "0", "0", "0", "0"},
      {"7", "7", "7", "7", "7"},              {"1200.3000", "1200", "1200", "1201", "1200.3"},
  };
  for (const auto& c : cases) {
    Decimal d = dec(c.in);
    EXPECT_EQ(d.trunc().to_string(), c.trunc) << c.in;
    EXPECT_EQ(d.floor().to_string(), c.floor) << c.in;
    EXPECT_EQ(d.ceil().to_string(), c.ceil) << c.in;
    EXPECT_EQ(d.normalized().to_string(), c.normalized) << c.in;
  }
  EXPECT_EQ(dec("12.3456").trunc_dp(2).to_string(), "12.34");
  EXPECT_EQ(dec("-12.3456").trunc_dp(3).to_string(), "-12.345");
  // trunc_dp only cuts; it does not pad 5 to 5.00.
  EXPECT_EQ(dec("5").trunc_dp(2).to_string(), "5");
  // rescaled works in both directions: it pads 12.5 to 12.50, and when it has to drop digits it
  // rounds half to even, taking 12.345 to 12.34 and 12.355 to 12.36.
  EXPECT_EQ(text_of(dec("12.5").rescaled(2)), "12.50");
  EXPECT_EQ(text_of(dec("12.345").rescaled(2)), "12.34");
  EXPECT_EQ(text_of(dec("12.355").rescaled(2)), "12.36");
  EXPECT_EQ(text_of(dec("1").rescaled(28)), "1.0000000000000000000000000000");
  // 10 with 28 decimals needs the mantissa 10^29, more than 2^96 - 1, though 1 at the same scale
  // fits. The next line fails for another reason: a scale of 29 is over the limit even for a small
  // value.
  EXPECT_EQ(text_of(dec("10").rescaled(28)), "overflow");
  EXPECT_EQ(text_of(dec("1").rescaled(29)), "overflow");
}

TEST(DecimalText, TruncatedFixedTextKeepsTheSign) {
  struct Case {
    const char* in;
    std::uint32_t places;
    const char* out;
  };
  // Unlike trunc_dp this pads, and it keeps the minus of a value that is cut down to zero: -0.004
  // gives "-0.00". The input "-0.00" gives "0.00", because it was already read as an unsigned
  // zero. kMax with two decimals has 31 digits, more than a Decimal can hold, so the padding has
  // to happen in the text.
  const std::vector<Case> cases = {
      {"10.129", 2, "10.12"},   {"-10.129", 2, "-10.12"}, {"5", 2, "5.00"},
      {"-0.004", 2, "-0.00"},   {"0", 2, "0.00"},         {"0.999", 2, "0.99"},
      {"1234.5", 2, "1234.50"}, {"-12.345", 2, "-12.34"}, {"12.3456", 2, "12.34"},
      {"-0.001", 2, "-0.00"},   {"50", 1, "50.0"},        {"-50", 1, "-50.0"},
      {"-0.04", 1, "-0.0"},     {"-0.00", 2, "0.00"},     {"12.5", 0, "12"},
      {"-0.5", 0, "-0"},
      {"33.333333333333333333333333333", 1, "33.3"},
      {kMax, 2, "79228162514264337593543950335.00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dec(c.in).to_string_truncated(c.places), c.out) << c.in << " at " << c.places;
  }
}

TEST(DecimalCompare, ComparesByValueNotScale) {
  // Anything that compares amounts can rely on this, but a test that cares about trailing zeros
  // has to compare to_string() instead.
  EXPECT_EQ(dec("100.00"), dec("100"));
  EXPECT_EQ(dec("12.5"), dec("12.50"));
  EXPECT_EQ(dec("0.00"), dec("-0"));
  EXPECT_EQ(dec("5000"), dec("5000.00"));
  EXPECT_NE(dec("12.5"), dec("12.51"));
  EXPECT_LT(dec("-1"), dec("0.0000000000000000000000000001"));
  EXPECT_LT(dec("-12.50"), dec("-12.4"));
  EXPECT_GT(dec("100.01"), dec("100"));
  EXPECT_GE(dec("5000.00"), dec("5000"));
  // The two differ only in their 29th digit, which a comparison through double would lose.
  EXPECT_LT(dec("7.9228162514264337593543950334"), dec("7.9228162514264337593543950335"));
  // Bringing both sides to three decimals would multiply the maximum by 1000 and leave the 96
  // bits, so the comparison must cope with operands that cannot share a scale within the type.
  EXPECT_GT(Decimal::max_value(), dec("79228162514264337593543950.335"));
  EXPECT_LT(dec("-79228162514264337593543950335"), dec("-7.9228162514264337593543950335"));
  EXPECT_TRUE(dec("0.00").is_zero());
  EXPECT_TRUE(dec("-0.01").is_negative());
  EXPECT_EQ(dec("-12.50").abs().to_string(), "12.50");
  EXPECT_EQ(dec("12.50").negated().to_string(), "-12.50");
  EXPECT_EQ(dec("0.00").negated().to_string(), "0.00");  // a negated zero carries no sign
}

TEST(DecimalConversion, PartsIntegersAndDoubles) {
  // The first argument is the whole mantissa and the second the number of decimals: -1250 with 2
  // is -12.50.
  EXPECT_EQ(text_of(Decimal::from_parts(-1250, 2)), "-12.50");
  EXPECT_EQ(text_of(Decimal::from_parts(5, 0)), "5");
  EXPECT_EQ(text_of(Decimal::from_parts(1, 29)), "overflow");
  // 2^96 is one more than the largest mantissa. The cast comes before the shift because shifting a
  // plain int by 96 bits is undefined.
  EXPECT_EQ(text_of(Decimal::from_parts(static_cast<__int128>(1) << 96, 0)), "overflow");
  EXPECT_EQ(text_of(Decimal::from_parts(-((static_cast<__int128>(1) << 96) - 1), 3)),
            "-79228162514264337593543950.335");
  EXPECT_EQ(Decimal::from_int(INT64_MIN).to_string(), "-9223372036854775808");
  // The fraction is cut off toward zero before the range is checked, so this value still fits.
  // 9223372036854775808 is one above INT64_MAX and gives no result.
  EXPECT_EQ(dec("-9223372036854775808.9").to_int64(), INT64_MIN);
  EXPECT_EQ(dec("9223372036854775808"), dec("9223372036854775808.0"));
  EXPECT_FALSE(dec("9223372036854775808").to_int64());
  EXPECT_EQ(dec("-12.99").to_int64(), -12);

  // Shortest text of the double.
  EXPECT_EQ(text_of(Decimal::from_double(0.1)), "0.1");
  EXPECT_EQ(text_of(Decimal::from_double(20.0)), "20");
  EXPECT_EQ(text_of(Decimal::from_double(-1234.5)), "-1234.5");
  EXPECT_EQ(text_of(Decimal::from_double(1e20)), "100000000000000000000");
  // An exponent in the shortest text must be resolved into plain decimals, here eight of them.
  EXPECT_EQ(text_of(Decimal::from_double(2.5e-7)), "0.00000025");
  EXPECT_EQ(text_of(Decimal::from_double(1e30)), "overflow");
  EXPECT_EQ(text_of(Decimal::from_double(NAN)), "overflow");
  EXPECT_EQ(text_of(Decimal::from_double(-INFINITY)), "overflow");
  // Every digit of the binary value, as far as the type holds them.
  EXPECT_EQ(text_of(Decimal::from_double_exact(0.1)), "0.1000000000000000055511151231");
  EXPECT_EQ(text_of(Decimal::from_double_exact(1234.56)), "1234.5599999999999454303178936");
  EXPECT_EQ(text_of(Decimal::from_double_exact(-12.34)), "-12.339999999999999857891452848");
  EXPECT_EQ(text_of(Decimal::from_double_exact(12.0)), "12");
  EXPECT_EQ(text_of(Decimal::from_double_exact(0.5)), "0.5");
  // Fits, since the maximum is about 7.92E28, but shows that the nearest double is not exactly
  // 7.9E28. 8E28 is over the limit.
  EXPECT_EQ(text_of(Decimal::from_double_exact(7.9e28)), "78999999999999996926548246528");
  EXPECT_EQ(text_of(Decimal::from_double_exact(8e28)), "overflow");
  EXPECT_EQ(text_of(Decimal::from_double_exact(INFINITY)), "overflow");
  // The binary value shortened to the precision a double carries.
  EXPECT_EQ(text_of(Decimal::from_double_reduced(1200.3000000000002)), "1200.3");
  EXPECT_EQ(text_of(Decimal::from_double_reduced(1550.0)), "1550");
  EXPECT_EQ(text_of(Decimal::from_double_reduced(1550.5)), "1550.5");
  EXPECT_EQ(text_of(Decimal::from_double_reduced(-0.1)), "-0.1");
  EXPECT_EQ(text_of(Decimal::from_double_reduced(1e20)), "100000000000000000000");
  EXPECT_EQ(text_of(Decimal::from_double_reduced(NAN)), "overflow");

  // These comparisons are exact, without a tolerance, so the conversion has to reach the same
  // double as the compiler does for the literal.
  EXPECT_EQ(dec("0.1").to_double(), 0.1);
  EXPECT_EQ(dec("-1234.50").to_double(), -1234.5);
  EXPECT_EQ(dec("150.00").to_double(), 150.0);
  EXPECT_EQ(dec("0.8999999761581421").to_double(), 0.8999999761581421);
  // A double has 53 bits of mantissa, so the maximum cannot be kept exactly; it has to round just
  // as the literal does.
  EXPECT_EQ(Decimal::max_value().to_double(), 79228162514264337593543950335.0);
}

TEST(DecimalSumTest, AddsAndReportsOverflowOnce) {
  // With nothing added the total is a valid zero of scale 0, not an error.
  DecimalSum empty;
  EXPECT_EQ(empty.result().value().to_string(), "0");

  DecimalSum sum;
  // add() is called without checking anything; a failure is kept in the sum and asked for at the
  // end. 12 * 121.00 = 1452.00 keeps the two decimals.
  for (int i = 0; i < 12; ++i) sum.add(dec("121.00"));
  EXPECT_FALSE(sum.overflowed());
  EXPECT_EQ(sum.result().value().to_string(), "1452.00");

  DecimalSum mixed;
  // The total grows to the largest scale met: 100 + 0.5 = 100.5, and less 50.25 that is 50.25.
  for (const char* amount : {"100", "0.5", "-50.25"}) mixed.add(dec(amount));
  EXPECT_EQ(mixed.result().value().to_string(), "50.25");

  DecimalSum over;
  over.add(Decimal::max_value());
  over.add(dec("1"));
  over.add(dec("-5"));  // would bring it back in range, but the overflow sticks
  EXPECT_TRUE(over.overflowed());
  // Reading the result does not reset the failure: the next line calls result() again and expects
  // the error once more.
  ASSERT_FALSE(over.result());
  EXPECT_TRUE(over.result().error().is(core::ErrorKind::Internal));

  // A total that would have to be rounded fails the same way: 1E-28 is not lost.
  DecimalSum inexact;
  // The exact total has 15 digits before the point and 28 after it, 43 in all, against the 29 a
  // Decimal can hold.
  for (const char* amount : {"999999999999999.9999999999999", "0.0000000000000000000000000001"}) {
    inexact.add(dec(amount));
  }
  EXPECT_TRUE(inexact.overflowed());
  EXPECT_FALSE(inexact.result());
}

}  // namespace
