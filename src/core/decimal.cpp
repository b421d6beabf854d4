#include "core/decimal.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include "core/domain_error.hpp"

namespace core {
namespace {

using u128 = unsigned __int128;
using i128 = __int128;

constexpr u128 kMantissaLimit = u128{1} << 96;  // |mantissa| < 2^96

constexpr std::array<u128, 39> make_powers() {
  std::array<u128, 39> powers{};
  u128 p = 1;
  for (std::size_t i = 0; i < powers.size(); ++i) {
    powers[i] = p;
    p *= 10;
  }
  return powers;
}
constexpr std::array<u128, 39> kPow10 = make_powers();

// Unsigned integer wide enough for every intermediate value: a 96-bit mantissa times 10^56
// (division at the largest scales) stays below 2^288. Little-endian 32-bit limbs.
class Wide {
 public:
  static constexpr std::size_t kLimbs = 12;

  Wide() = default;
  explicit Wide(u128 value) {
    for (std::size_t i = 0; i < 4; ++i) {
      limbs_[i] = static_cast<std::uint32_t>(value);
      value >>= 32;
    }
  }

  bool is_zero() const {
    for (auto limb : limbs_) {
      if (limb != 0) return false;
    }
    return true;
  }

  // True when the value is below 2^96, i.e. usable as a mantissa.
  bool fits_mantissa() const {
    for (std::size_t i = 3; i < kLimbs; ++i) {
      if (limbs_[i] != 0) return false;
    }
    return true;
  }

  // Only meaningful when the value fits in 128 bits.
  u128 low128() const {
    u128 value = 0;
    for (std::size_t i = 4; i-- > 0;) value = (value << 32) | limbs_[i];
    return value;
  }

  bool fits128() const {
    for (std::size_t i = 4; i < kLimbs; ++i) {
      if (limbs_[i] != 0) return false;
    }
    return true;
  }

  void mul_small(std::uint32_t factor) {
    std::uint64_t carry = 0;
    for (auto& limb : limbs_) {
      std::uint64_t t = static_cast<std::uint64_t>(limb) * factor + carry;
      limb = static_cast<std::uint32_t>(t);
      carry = t >> 32;
    }
  }

  void mul_pow10(std::uint32_t exponent) {
    while (exponent >= 9) {
      mul_small(1'000'000'000u);
      exponent -= 9;
    }
    if (exponent > 0) mul_small(static_cast<std::uint32_t>(kPow10[exponent]));
  }

  void add_small(std::uint32_t value) {
    std::uint64_t carry = value;
    for (auto& limb : limbs_) {
      if (carry == 0) break;
      std::uint64_t t = static_cast<std::uint64_t>(limb) + carry;
      limb = static_cast<std::uint32_t>(t);
      carry = t >> 32;
    }
  }

  static Wide mul(const Wide& a, const Wide& b) {
    Wide result;
    for (std::size_t i = 0; i < kLimbs; ++i) {
      if (a.limbs_[i] == 0) continue;
      std::uint64_t carry = 0;
      for (std::size_t j = 0; i + j < kLimbs; ++j) {
        std::uint64_t t =
            static_cast<std::uint64_t>(a.limbs_[i]) * b.limbs_[j] + result.limbs_[i + j] + carry;
        result.limbs_[i + j] = static_cast<std::uint32_t>(t);
        carry = t >> 32;
      }
    }
    return result;
  }

  static Wide add(const Wide& a, const Wide& b) {
    Wide result;
    std::uint64_t carry = 0;
    for (std::size_t i = 0; i < kLimbs; ++i) {
      std::uint64_t t = static_cast<std::uint64_t>(a.limbs_[i]) + b.limbs_[i] + carry;
      result.limbs_[i] = static_cast<std::uint32_t>(t);
      carry = t >> 32;
    }
    return result;
  }

  // a - b, requires a >= b.
  static Wide sub(const Wide& a, const Wide& b) {
    Wide result;
    std::int64_t borrow = 0;
    for (std::size_t i = 0; i < kLimbs; ++i) {
      std::int64_t t = static_cast<std::int64_t>(a.limbs_[i]) - b.limbs_[i] - borrow;
      borrow = t < 0 ? 1 : 0;
      if (t < 0) t += std::int64_t{1} << 32;
      result.limbs_[i] = static_cast<std::uint32_t>(t);
    }
    return result;
  }

  static int compare(const Wide& a, const Wide& b) {
    for (std::size_t i = kLimbs; i-- > 0;) {
      if (a.limbs_[i] != b.limbs_[i]) return a.limbs_[i] < b.limbs_[i] ? -1 : 1;
    }
    return 0;
  }

  // Divides in place by a divisor below 2^96 and returns the remainder. The running
  // remainder stays below the divisor, so remainder * 2^32 + limb fits in 128 bits.
  u128 divmod(u128 divisor) {
    u128 remainder = 0;
    for (std::size_t i = kLimbs; i-- > 0;) {
      u128 current = (remainder << 32) | limbs_[i];
      limbs_[i] = static_cast<std::uint32_t>(current / divisor);
      remainder = current % divisor;
    }
    return remainder;
  }

 private:
  std::array<std::uint32_t, kLimbs> limbs_{};
};

// Whether to add one to the magnitude of a truncated quotient. `tail` compares the discarded
// part with one half (-1 below, 0 exactly half, 1 above); `exact` says nothing was discarded.
bool round_up(RoundingStrategy strategy, bool negative, bool exact, int tail, bool quotient_odd) {
  if (exact) return false;
  switch (strategy) {
    case RoundingStrategy::HalfEven:
      return tail > 0 || (tail == 0 && quotient_odd);
    case RoundingStrategy::HalfAwayFromZero:
      return tail >= 0;
    case RoundingStrategy::HalfTowardZero:
      return tail > 0;
    case RoundingStrategy::ToZero:
      return false;
    case RoundingStrategy::AwayFromZero:
      return true;
    case RoundingStrategy::ToNegativeInfinity:
      return negative;
    case RoundingStrategy::ToPositiveInfinity:
      return !negative;
  }
  return false;
}

// Divides `value` by 10^digits with rounding; `negative` is the sign of the number it is the
// magnitude of (it matters for floor and ceiling).
Wide shift_right_rounded(Wide value, std::uint32_t digits, bool negative,
                         RoundingStrategy strategy) {
  if (digits == 0) return value;
  bool sticky = false;  // a nonzero digit below the last discarded one
  std::uint32_t rest = digits - 1;
  while (rest > 0) {
    std::uint32_t step = rest > 27 ? 27 : rest;
    if (value.divmod(kPow10[step]) != 0) sticky = true;
    rest -= step;
  }
  auto last = static_cast<std::uint32_t>(value.divmod(10));
  bool exact = last == 0 && !sticky;
  int tail = last < 5 ? -1 : (last > 5 ? 1 : (sticky ? 1 : 0));
  Wide probe = value;
  bool odd = probe.divmod(2) != 0;
  if (round_up(strategy, negative, exact, tail, odd)) value.add_small(1);
  return value;
}

// The representable value nearest to negative/magnitude at `scale`, dropping as few fraction
// digits as needed (half to even) so the mantissa fits; nullopt when no scale >= 0 fits.
std::optional<Decimal> fit(bool negative, const Wide& magnitude, std::uint32_t scale) {
  std::uint32_t drop = scale > Decimal::kMaxScale ? scale - Decimal::kMaxScale : 0;
  for (; drop <= scale; ++drop) {
    Wide reduced = shift_right_rounded(magnitude, drop, negative, RoundingStrategy::HalfEven);
    if (reduced.fits_mantissa()) {
      auto m = static_cast<i128>(reduced.low128());
      return Decimal::from_parts(negative ? -m : m, scale - drop);
    }
  }
  return std::nullopt;
}

// The value negative/magnitude at `scale` exactly: at that scale when it fits, else at a smaller
// one reached by dropping trailing zero digits only; nullopt when a nonzero digit would have to go.
std::optional<Decimal> fit_exact(bool negative, Wide magnitude, std::uint32_t scale) {
  while (!magnitude.fits_mantissa()) {
    if (scale == 0) return std::nullopt;
    Wide reduced = magnitude;
    if (reduced.divmod(10) != 0) return std::nullopt;
    magnitude = reduced;
    --scale;
  }
  auto m = static_cast<i128>(magnitude.low128());
  return Decimal::from_parts(negative ? -m : m, scale);
}

u128 magnitude_of(i128 value) {
  return value < 0 ? static_cast<u128>(0) - static_cast<u128>(value) : static_cast<u128>(value);
}

Wide scaled(i128 mantissa, std::uint32_t extra_digits) {
  Wide w(magnitude_of(mantissa));
  w.mul_pow10(extra_digits);
  return w;
}

int compare_magnitudes(const Decimal& a, const Decimal& b) {
  std::uint32_t scale = std::max(a.scale(), b.scale());
  if (scale - std::min(a.scale(), b.scale()) <= 9) {
    u128 x = magnitude_of(a.mantissa()) * kPow10[scale - a.scale()];
    u128 y = magnitude_of(b.mantissa()) * kPow10[scale - b.scale()];
    return x < y ? -1 : (x > y ? 1 : 0);
  }
  return Wide::compare(scaled(a.mantissa(), scale - a.scale()),
                       scaled(b.mantissa(), scale - b.scale()));
}

std::optional<Decimal> add_signed(const Decimal& a, const Decimal& b, bool negate_b) {
  std::uint32_t scale = std::max(a.scale(), b.scale());
  // Common case in 128 bits: both mantissas are below 2^96, so aligning by up to 10^9 (< 2^30)
  // and adding stays below 2^127.
  if (scale - std::min(a.scale(), b.scale()) <= 9) {
    i128 x = a.mantissa() * static_cast<i128>(kPow10[scale - a.scale()]);
    i128 y = b.mantissa() * static_cast<i128>(kPow10[scale - b.scale()]);
    i128 sum = negate_b ? x - y : x + y;
    if (magnitude_of(sum) < kMantissaLimit) return Decimal::from_parts(sum, scale);
  }
  // A sum is never rounded: the result is exact or there is none.
  Wide x = scaled(a.mantissa(), scale - a.scale());
  Wide y = scaled(b.mantissa(), scale - b.scale());
  bool a_negative = a.is_negative();
  bool b_negative = b.is_negative() != negate_b && !b.is_zero();
  if (a_negative == b_negative) return fit_exact(a_negative, Wide::add(x, y), scale);
  int cmp = Wide::compare(x, y);
  if (cmp == 0) return Decimal::from_parts(0, scale);
  if (cmp > 0) return fit_exact(a_negative, Wide::sub(x, y), scale);
  return fit_exact(b_negative, Wide::sub(y, x), scale);
}

std::expected<Decimal, DomainError> or_overflow(std::optional<Decimal> value, const char* what) {
  if (value) return *value;
  return std::unexpected(DomainError::internal(std::string("decimal overflow in ") + what));
}

// The digits of a number without its leading zeros, and the power of ten they are scaled by:
// value = digits * 10^exponent.
struct DigitText {
  bool negative = false;
  std::string digits;
  std::int64_t exponent = 0;
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads plain decimal text. The checks run left to right, so the first fault found is the one
// reported.
std::expected<DigitText, std::string> scan_plain(std::string_view text) {
  if (text.empty()) return std::unexpected("Invalid decimal: empty");
  DigitText number;
  std::size_t pos = 0;
  if (text[0] == '-' || text[0] == '+') {
    number.negative = text[0] == '-';
    pos = 1;
  }
  bool has_digit = false;
  bool seen_point = false;
  std::int64_t fraction_digits = 0;
  for (; pos < text.size(); ++pos) {
    char c = text[pos];
    if (is_digit(c)) {
      has_digit = true;
      if (seen_point) ++fraction_digits;
      if (c != '0' || !number.digits.empty()) number.digits.push_back(c);
    } else if (c == '.') {
      if (seen_point) return std::unexpected("Invalid decimal: two decimal points");
      seen_point = true;
    } else if (c == '_') {
      if (!has_digit) return std::unexpected("Invalid decimal: must start lead with a number");
    } else {
      return std::unexpected("Invalid decimal: unknown character");
    }
  }
  if (!has_digit) return std::unexpected("Invalid decimal: no digits found");
  number.exponent = -fraction_digits;
  return number;
}

// Reads text with an exponent: plain text, "e" or "E", an optional sign and digits.
std::expected<DigitText, std::string> scan_scientific(std::string_view text) {
  std::size_t mark = text.find_first_of("eE");
  if (mark == std::string_view::npos) return std::unexpected("Invalid decimal: no exponent");
  auto number = scan_plain(text.substr(0, mark));
  if (!number) return number;
  std::string_view exponent_text = text.substr(mark + 1);
  bool negative = false;
  if (!exponent_text.empty() && (exponent_text[0] == '-' || exponent_text[0] == '+')) {
    negative = exponent_text[0] == '-';
    exponent_text.remove_prefix(1);
  }
  if (exponent_text.empty()) return std::unexpected("Invalid decimal: invalid exponent");
  std::int64_t exponent = 0;
  for (char c : exponent_text) {
    if (!is_digit(c)) return std::unexpected("Invalid decimal: invalid exponent");
    // Any exponent this large makes the value overflow or round to zero; cap it to stay exact.
    if (exponent < 1'000'000) exponent = exponent * 10 + (c - '0');
  }
  number->exponent += negative ? -exponent : exponent;
  return number;
}

constexpr std::size_t kKeptDigits = 60;  // well past the 29 digits a mantissa can hold

// The representable value of digits * 10^exponent: exact when it fits, otherwise rounded half to
// even to as many fraction digits as fit. Nullopt when the integer part alone does not fit.
std::optional<Decimal> from_digit_text(const DigitText& number) {
  const std::string& digits = number.digits;
  std::int64_t exponent = number.exponent;
  if (digits.empty()) {
    std::int64_t scale = exponent < 0 ? std::min<std::int64_t>(-exponent, Decimal::kMaxScale) : 0;
    return Decimal::from_parts(0, static_cast<std::uint32_t>(scale));
  }
  auto length = static_cast<std::int64_t>(digits.size());
  // The largest mantissa has 29 digits, so an integer part longer than that cannot fit.
  if (length + exponent > 29) return std::nullopt;
  // A value below 10^-29 rounds to zero at the largest scale.
  if (length + exponent < -static_cast<std::int64_t>(Decimal::kMaxScale)) {
    return Decimal::from_parts(0, Decimal::kMaxScale);
  }
  // Keep the leading digits exactly; of the rest (all far below the last place that can be
  // kept) only whether any is nonzero matters, which one extra digit 1 stands for.
  Wide value;
  std::size_t kept = std::min(digits.size(), kKeptDigits);
  for (std::size_t i = 0; i < kept; ++i) {
    value.mul_small(10);
    value.add_small(static_cast<std::uint32_t>(digits[i] - '0'));
  }
  exponent += static_cast<std::int64_t>(digits.size() - kept);
  if (kept < digits.size() && digits.find_first_not_of('0', kept) != std::string::npos) {
    value.mul_small(10);
    value.add_small(1);
    --exponent;
  }
  if (exponent >= 0) {
    value.mul_pow10(static_cast<std::uint32_t>(exponent));
    return fit(number.negative, value, 0);
  }
  return fit(number.negative, value, static_cast<std::uint32_t>(-exponent));
}

std::expected<Decimal, std::string> build(const DigitText& number) {
  auto value = from_digit_text(number);
  if (!value) return std::unexpected("Invalid decimal: overflow from too many digits");
  return *value;
}

// The exact decimal expansion of a finite double.
DigitText exact_digits(double value) {
  // Every double has at most 1074 fraction digits and 309 integer digits; to_chars with a
  // precision prints them exactly.
  char buffer[1500];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, std::fabs(value),
                              std::chars_format::fixed, 1074);
  std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));
  while (!text.empty() && text.back() == '0') text.remove_suffix(1);
  if (!text.empty() && text.back() == '.') text.remove_suffix(1);
  auto number = scan_plain(text);
  number->negative = std::signbit(value);
  return *number;
}

}  // namespace

Decimal Decimal::from_int(std::int64_t value) {
  Decimal d;
  d.mantissa_ = value;
  return d;
}

std::optional<Decimal> Decimal::from_parts(__int128 mantissa, std::uint32_t scale) {
  if (scale > kMaxScale || magnitude_of(mantissa) >= kMantissaLimit) return std::nullopt;
  Decimal d;
  d.mantissa_ = mantissa;
  d.scale_ = scale;
  return d;
}

Decimal Decimal::max_value() {
  Decimal d;
  d.mantissa_ = static_cast<i128>(kMantissaLimit - 1);
  return d;
}

std::expected<Decimal, std::string> Decimal::parse(std::string_view text) {
  auto plain = scan_plain(text);
  if (plain) return build(*plain);
  if (text.find_first_of("eE") == std::string_view::npos) return std::unexpected(plain.error());
  auto scientific = scan_scientific(text);
  if (!scientific) return std::unexpected(scientific.error());
  return build(*scientific);
}

std::expected<Decimal, std::string> Decimal::parse_plain(std::string_view text) {
  auto plain = scan_plain(text);
  if (!plain) return std::unexpected(plain.error());
  return build(*plain);
}

std::optional<Decimal> Decimal::from_double(double value) {
  if (!std::isfinite(value)) return std::nullopt;
  char buffer[64];
  // Scientific form always gives the shortest digits; the fixed form would print a large
  // whole number with all digits of its binary value.
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  if (result.ec != std::errc()) return std::nullopt;
  auto parsed = parse(std::string_view(buffer, static_cast<std::size_t>(result.ptr - buffer)));
  if (!parsed) return std::nullopt;
  return *parsed;
}

std::optional<Decimal> Decimal::from_double_exact(double value) {
  if (!std::isfinite(value)) return std::nullopt;
  return from_digit_text(exact_digits(value));
}

std::optional<Decimal> Decimal::from_double_reduced(double value) {
  if (!std::isfinite(value)) return std::nullopt;
  DigitText number = exact_digits(value);
  std::string& digits = number.digits;
  // 2^52 = 4503599627370496 has 16 digits.
  auto needs_more_than_52_bits = [&digits] {
    return digits.size() > 16 || (digits.size() == 16 && digits >= "4503599627370496");
  };
  while (number.exponent < 0 && needs_more_than_52_bits()) {
    char last = digits.back();
    digits.pop_back();
    ++number.exponent;
    if (last >= '5') {
      std::size_t i = digits.size();
      while (i > 0 && digits[i - 1] == '9') digits[--i] = '0';
      if (i == 0) {
        digits.insert(digits.begin(), '1');
      } else {
        ++digits[i - 1];
      }
    }
  }
  while (number.exponent < 0 && !digits.empty() && digits.back() == '0') {
    digits.pop_back();
    ++number.exponent;
  }
  if (digits.empty()) number.exponent = 0;
  return from_digit_text(number);
}

std::string Decimal::to_string() const {
  u128 m = magnitude_of(mantissa_);
  char digits[48];
  std::size_t n = 0;
  // 128-bit division is a library call; peel off 19 digits at a time so the digit loop runs
  // on 64 bits.
  constexpr std::uint64_t kChunk = 10'000'000'000'000'000'000u;
  while (m > UINT64_MAX) {
    auto low = static_cast<std::uint64_t>(m % kChunk);
    m /= kChunk;
    for (int i = 0; i < 19; ++i) {
      digits[n++] = static_cast<char>('0' + low % 10);
      low /= 10;
    }
  }
  auto rest = static_cast<std::uint64_t>(m);
  do {
    digits[n++] = static_cast<char>('0' + rest % 10);
    rest /= 10;
  } while (rest != 0);
  while (n < scale_ + 1) digits[n++] = '0';
  std::string out;
  out.reserve(n + 2);
  if (mantissa_ < 0) out.push_back('-');
  for (std::size_t i = n; i-- > 0;) {
    out.push_back(digits[i]);
    if (i == scale_ && scale_ > 0) out.push_back('.');
  }
  return out;
}

std::string Decimal::to_string_truncated(std::uint32_t places) const {
  std::string text = trunc_dp(places).to_string();
  std::size_t point = text.find('.');
  std::size_t have = point == std::string::npos ? 0 : text.size() - point - 1;
  if (places > 0 && point == std::string::npos) text.push_back('.');
  text.append(places - have, '0');
  // A value cut to zero keeps its sign: -0.004 shows as -0.00.
  if (is_negative() && text.front() != '-') text.insert(text.begin(), '-');
  return text;
}

double Decimal::to_double() const {
  std::string text = to_string();
  double value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

std::optional<std::int64_t> Decimal::to_int64() const {
  i128 integer = mantissa_ / static_cast<i128>(kPow10[scale_]);
  if (integer > INT64_MAX || integer < INT64_MIN) return std::nullopt;
  return static_cast<std::int64_t>(integer);
}

Decimal Decimal::abs() const {
  Decimal d = *this;
  if (d.mantissa_ < 0) d.mantissa_ = -d.mantissa_;
  return d;
}

Decimal Decimal::negated() const {
  Decimal d = *this;
  d.mantissa_ = -d.mantissa_;
  return d;
}

std::optional<Decimal> Decimal::checked_add(const Decimal& other) const {
  return add_signed(*this, other, false);
}

std::optional<Decimal> Decimal::checked_sub(const Decimal& other) const {
  return add_signed(*this, other, true);
}

std::optional<Decimal> Decimal::checked_mul(const Decimal& other) const {
  constexpr u128 kHalfWidth = u128{1} << 63;
  std::uint32_t scale = scale_ + other.scale_;
  if (magnitude_of(mantissa_) < kHalfWidth && magnitude_of(other.mantissa_) < kHalfWidth &&
      scale <= kMaxScale) {
    i128 product = mantissa_ * other.mantissa_;  // below 2^126
    if (magnitude_of(product) < kMantissaLimit) return from_parts(product, scale);
  }
  Wide product = Wide::mul(Wide(magnitude_of(mantissa_)), Wide(magnitude_of(other.mantissa_)));
  bool negative = (mantissa_ < 0) != (other.mantissa_ < 0) && !product.is_zero();
  return fit(negative, product, scale_ + other.scale_);
}

std::optional<Decimal> Decimal::checked_div(const Decimal& other) const {
  if (other.mantissa_ == 0) return std::nullopt;
  u128 divisor = magnitude_of(other.mantissa_);
  bool negative = (mantissa_ < 0) != (other.mantissa_ < 0) && mantissa_ != 0;
  // The quotient keeps the dividend's scale less the divisor's (at least 0) when it is exact
  // there; otherwise it gets as many more fraction digits as it needs to be exact, up to what
  // fits, and the last one is rounded half to even.
  std::uint32_t start = scale_ > other.scale_ ? scale_ - other.scale_ : 0;
  std::optional<Decimal> best;
  for (std::uint32_t scale = start; scale <= kMaxScale; ++scale) {
    // quotient * 10^scale = m1 * 10^(scale - s1 + s2) / m2
    Wide numerator = scaled(mantissa_, scale + other.scale_ - scale_);
    Wide quotient = numerator;
    u128 remainder = quotient.divmod(divisor);
    bool exact = remainder == 0;
    int tail = 0;
    if (!exact) {
      u128 twice = remainder * 2;  // remainder < 2^96, no overflow
      tail = twice < divisor ? -1 : (twice > divisor ? 1 : 0);
    }
    Wide probe = quotient;
    bool odd = probe.divmod(2) != 0;
    if (round_up(RoundingStrategy::HalfEven, negative, exact, tail, odd)) quotient.add_small(1);
    if (!quotient.fits_mantissa()) break;
    auto m = static_cast<i128>(quotient.low128());
    best = from_parts(negative ? -m : m, scale);
    if (exact) break;
  }
  return best;
}

std::optional<Decimal> Decimal::checked_rem(const Decimal& other) const {
  if (other.mantissa_ == 0) return std::nullopt;
  std::uint32_t scale = std::max(scale_, other.scale_);
  Wide x = scaled(mantissa_, scale - scale_);
  Wide y = scaled(other.mantissa_, scale - other.scale_);
  // |remainder| < min(|x|, |y|) and one of them is an unscaled mantissa, so it fits.
  Wide remainder;
  if (y.fits_mantissa()) {
    remainder = Wide(x.divmod(y.low128()));
  } else {
    remainder = x;  // |y| > |x| here: y was scaled up past 96 bits while x was not
  }
  auto m = static_cast<i128>(remainder.low128());
  return from_parts(mantissa_ < 0 ? -m : m, scale);
}

std::expected<Decimal, DomainError> Decimal::add(const Decimal& other) const {
  return or_overflow(checked_add(other), "addition");
}

std::expected<Decimal, DomainError> Decimal::sub(const Decimal& other) const {
  return or_overflow(checked_sub(other), "subtraction");
}

std::expected<Decimal, DomainError> Decimal::mul(const Decimal& other) const {
  return or_overflow(checked_mul(other), "multiplication");
}

std::expected<Decimal, DomainError> Decimal::div(const Decimal& other) const {
  if (other.is_zero()) return std::unexpected(DomainError::internal("decimal division by zero"));
  return or_overflow(checked_div(other), "division");
}

Decimal Decimal::round_dp(std::uint32_t places, RoundingStrategy strategy) const {
  if (scale_ <= places) return *this;
  Wide reduced =
      shift_right_rounded(Wide(magnitude_of(mantissa_)), scale_ - places, mantissa_ < 0, strategy);
  auto m = static_cast<i128>(reduced.low128());
  Decimal d;
  d.mantissa_ = mantissa_ < 0 ? -m : m;
  d.scale_ = places;
  return d;
}

Decimal Decimal::trunc() const { return round_dp(0, RoundingStrategy::ToZero); }

Decimal Decimal::trunc_dp(std::uint32_t places) const {
  return round_dp(places, RoundingStrategy::ToZero);
}

Decimal Decimal::floor() const { return round_dp(0, RoundingStrategy::ToNegativeInfinity); }

Decimal Decimal::ceil() const { return round_dp(0, RoundingStrategy::ToPositiveInfinity); }

Decimal Decimal::normalized() const {
  Decimal d = *this;
  if (d.mantissa_ == 0) {
    d.scale_ = 0;
    return d;
  }
  while (d.scale_ > 0 && d.mantissa_ % 10 == 0) {
    d.mantissa_ /= 10;
    --d.scale_;
  }
  return d;
}

std::optional<Decimal> Decimal::rescaled(std::uint32_t places) const {
  if (places > kMaxScale) return std::nullopt;
  if (places <= scale_) return round_dp(places, RoundingStrategy::HalfEven);
  Wide w = scaled(mantissa_, places - scale_);
  if (!w.fits_mantissa()) return std::nullopt;
  auto m = static_cast<i128>(w.low128());
  return from_parts(mantissa_ < 0 ? -m : m, places);
}

bool operator==(const Decimal& a, const Decimal& b) { return (a <=> b) == 0; }

std::strong_ordering operator<=>(const Decimal& a, const Decimal& b) {
  int sign_a = a.mantissa_ < 0 ? -1 : (a.mantissa_ > 0 ? 1 : 0);
  int sign_b = b.mantissa_ < 0 ? -1 : (b.mantissa_ > 0 ? 1 : 0);
  if (sign_a != sign_b) return sign_a <=> sign_b;
  if (sign_a == 0) return std::strong_ordering::equal;
  int cmp = compare_magnitudes(a, b);
  if (sign_a < 0) cmp = -cmp;
  return cmp <=> 0;
}

void DecimalSum::add(const Decimal& value) {
  if (overflowed_) return;
  auto sum = total_.checked_add(value);
  if (!sum) {
    overflowed_ = true;
    return;
  }
  total_ = *sum;
}

std::expected<Decimal, DomainError> DecimalSum::result() const {
  if (overflowed_) return std::unexpected(DomainError::internal("decimal overflow in sum"));
  return total_;
}

}  // namespace core
