// Exact decimal numbers for money, rates and percentages.
//
// A value is a signed integer mantissa of at most 96 bits and a scale of 0..28 decimal places
// (value = mantissa / 10^scale). The scale is part of the value: "12.50" parses to mantissa 1250
// at scale 2 and prints back as "12.50". Equality and ordering are numeric (12.50 == 12.5).
// Nothing here uses floating point, except the explicit conversions to and from double.
// Arithmetic that cannot be represented is an error value (an empty optional or a DomainError),
// never a crash or a silent wrap.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace core {

class DomainError;

enum class RoundingStrategy {
  HalfEven,          // banker's rounding: 2.5 -> 2, 3.5 -> 4
  HalfAwayFromZero,  // 2.5 -> 3, -2.5 -> -3
  HalfTowardZero,    // 2.5 -> 2, -2.5 -> -2
  ToZero,            // truncation
  AwayFromZero,
  ToNegativeInfinity,
  ToPositiveInfinity,
};

class Decimal {
 public:
  static constexpr std::uint32_t kMaxScale = 28;

  constexpr Decimal() = default;  // zero at scale 0

  static Decimal from_int(std::int64_t value);
  // Nullopt when |mantissa| needs more than 96 bits or scale exceeds kMaxScale.
  static std::optional<Decimal> from_parts(__int128 mantissa, std::uint32_t scale);
  // The largest value, 79228162514264337593543950335 (2^96 - 1).
  static Decimal max_value();

  // Plain ("-12.50") or exponent ("1.25e3") text: read as plain text first, then with an
  // exponent. The error is a short description of the fault ("Invalid decimal: ...").
  // An exponent moves the point: "1.50e1" is 15.0, "1.5e3" is 1500, "1.25e-3" is 0.00125.
  static std::expected<Decimal, std::string> parse(std::string_view text);
  // Plain text only: an optional "+" or "-", digits with at most one ".", "_" between digits
  // ignored ("1_000.50"). ".5" and "9." are accepted; blanks, commas and exponents are refused
  // ("Invalid decimal: empty", "... unknown character", "... two decimal points",
  // "... no digits found", "... overflow from too many digits"). The scale is the number of
  // digits after the point; digits beyond what fits (scale 28, 96 bits) are rounded half to
  // even. A negative zero reads as zero.
  static std::expected<Decimal, std::string> parse_plain(std::string_view text);

  // Shortest exact decimal that the double prints as; nullopt for NaN, infinities and overflow.
  static std::optional<Decimal> from_double(double value);
  // The double's exact binary value, rounded half to even to what the type holds:
  // 0.1 -> 0.1000000000000000055511151231. Nullopt for NaN, infinities and overflow.
  static std::optional<Decimal> from_double_exact(double value);
  // The double's exact binary value, shortened one digit at a time (each step dropping the last
  // digit and rounding half up) while the coefficient needs more than 52 bits and fraction
  // digits remain, then without trailing fraction zeros: 1200.3000000000002 -> 1200.3,
  // 1550.0 -> 1550. Nullopt for NaN, infinities and overflow.
  static std::optional<Decimal> from_double_reduced(double value);

  // Plain text: optional "-", digits, and exactly scale() fraction digits; never an exponent.
  // Zero never carries a "-".
  std::string to_string() const;
  // Exactly `places` fraction digits: further digits cut off (never rounded), missing ones
  // filled with zeros; a negative value keeps its "-" even when it shows as zero
  // (-0.004 at 2 places -> "-0.00", 5 -> "5.00", -10.129 -> "-10.12").
  std::string to_string_truncated(std::uint32_t places) const;
  double to_double() const;
  // Integer part, truncated toward zero; nullopt when it does not fit.
  std::optional<std::int64_t> to_int64() const;

  __int128 mantissa() const { return mantissa_; }
  std::uint32_t scale() const { return scale_; }
  bool is_zero() const { return mantissa_ == 0; }
  bool is_negative() const { return mantissa_ < 0; }
  bool is_positive() const { return mantissa_ > 0; }

  Decimal abs() const;
  Decimal negated() const;

  // Sums and differences are exact or nothing: they take the larger scale, a smaller one only
  // where the digits dropped are trailing zeros (7922816251426433759354395033.50 + 0.50 is
  // 7922816251426433759354395034), and nullopt when the exact result does not fit, be it its
  // integer part or its last fraction digit (999999999999999.9999999999999 + 1E-28). Money is
  // added and subtracted only this way, so no total ever drops a digit unseen.
  std::optional<Decimal> checked_add(const Decimal& other) const;
  std::optional<Decimal> checked_sub(const Decimal& other) const;
  // Products add the scales. When the exact product needs more digits than fit, the scale is
  // reduced (rounding half to even) as far as needed; nullopt when even the integer part does
  // not fit. A product (a rate, a VAT share) is rounded by its caller to what it books anyway.
  std::optional<Decimal> checked_mul(const Decimal& other) const;
  // Nullopt on division by zero or overflow. The quotient has the dividend's scale less the
  // divisor's (at least 0) when it is exact there (1800/12 = 150, 2541.00/121 = 21.00);
  // otherwise the fewest further digits that make it exact (123.45/10 = 12.345), and when it
  // does not end, as many digits as fit (scale 28 at most), the last rounded half to even.
  std::optional<Decimal> checked_div(const Decimal& other) const;
  // Remainder of truncating division: the dividend's sign, the larger scale.
  std::optional<Decimal> checked_rem(const Decimal& other) const;

  // The same operations as a Result, failing with DomainError::Internal("decimal overflow ...").
  std::expected<Decimal, DomainError> add(const Decimal& other) const;
  std::expected<Decimal, DomainError> sub(const Decimal& other) const;
  std::expected<Decimal, DomainError> mul(const Decimal& other) const;
  std::expected<Decimal, DomainError> div(const Decimal& other) const;

  // Rounds to at most `places` fraction digits; a value with fewer digits is returned unchanged
  // (never padded).
  Decimal round_dp(std::uint32_t places,
                   RoundingStrategy strategy = RoundingStrategy::HalfEven) const;
  Decimal trunc() const;                           // integer part, scale 0
  Decimal trunc_dp(std::uint32_t places) const;    // truncated to at most `places` digits
  Decimal floor() const;
  Decimal ceil() const;
  // Removes trailing fraction zeros: 12.500 -> 12.5, 100.00 -> 100.
  Decimal normalized() const;
  // Exactly `places` fraction digits: pads with zeros or rounds half to even; nullopt on overflow.
  std::optional<Decimal> rescaled(std::uint32_t places) const;

  friend bool operator==(const Decimal& a, const Decimal& b);
  friend std::strong_ordering operator<=>(const Decimal& a, const Decimal& b);

 private:
  __int128 mantissa_ = 0;
  std::uint32_t scale_ = 0;
};

// Adds many values and reports an overflow (a total out of range, or one that would need
// rounding) once, at the end.
class DecimalSum {
 public:
  void add(const Decimal& value);
  bool overflowed() const { return overflowed_; }
  std::expected<Decimal, DomainError> result() const;

 private:
  Decimal total_;
  bool overflowed_ = false;
};

}  // namespace core
