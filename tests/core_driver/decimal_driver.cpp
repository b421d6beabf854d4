// Reads decimal operations from standard input, one per line, and prints one result line each,
// so that a script can compare core::Decimal with an independent model.
//
//   parse TEXT | parse_plain TEXT          -> the value's text, or "ERR <reason>"
//   add|sub|mul|div|rem A B                -> the result's text, or "NONE" on overflow
//   round A PLACES MODE                    -> round_dp; MODE one of he haz htz tz afz floor ceil
//   rescale A PLACES                       -> rescaled(), or "NONE"
//   cmp A B                                -> -1, 0 or 1
//   trunc|floor|ceil|normalized A          -> the result's text
//   cut A PLACES                           -> to_string_truncated
//   int64 A                                -> to_int64, or "NONE"
//   double|double_exact|double_reduced X   -> from_double*, X a double in shortest text
//   to_double A                            -> the double in shortest text
//
// Operands A and B are plain decimal texts. An unknown line prints "BAD".
#include <charconv>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>

#include "core/decimal.hpp"

namespace {

using core::Decimal;
using core::RoundingStrategy;

std::string show(const std::optional<Decimal>& value) {
  return value ? value->to_string() : std::string("NONE");
}

std::optional<RoundingStrategy> strategy_of(const std::string& mode) {
  if (mode == "he") return RoundingStrategy::HalfEven;
  if (mode == "haz") return RoundingStrategy::HalfAwayFromZero;
  if (mode == "htz") return RoundingStrategy::HalfTowardZero;
  if (mode == "tz") return RoundingStrategy::ToZero;
  if (mode == "afz") return RoundingStrategy::AwayFromZero;
  if (mode == "floor") return RoundingStrategy::ToNegativeInfinity;
  if (mode == "ceil") return RoundingStrategy::ToPositiveInfinity;
  return std::nullopt;
}

std::optional<double> read_double(const std::string& text) {
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string run(const std::string& line) {
  std::istringstream in(line);
  std::string op;
  in >> op;
  if (op == "parse" || op == "parse_plain") {
    std::string text;
    std::getline(in, text);
    if (!text.empty() && text.front() == ' ') text.erase(0, 1);
    auto value = op == "parse" ? Decimal::parse(text) : Decimal::parse_plain(text);
    return value ? value->to_string() : "ERR " + value.error();
  }
  std::string a_text, b_text;
  in >> a_text;
  if (op == "double" || op == "double_exact" || op == "double_reduced") {
    auto x = read_double(a_text);
    if (!x) return "BAD";
    if (op == "double") return show(Decimal::from_double(*x));
    if (op == "double_exact") return show(Decimal::from_double_exact(*x));
    return show(Decimal::from_double_reduced(*x));
  }
  auto a = Decimal::parse_plain(a_text);
  if (!a) return "BAD";
  if (op == "trunc") return a->trunc().to_string();
  if (op == "floor") return a->floor().to_string();
  if (op == "ceil") return a->ceil().to_string();
  if (op == "normalized") return a->normalized().to_string();
  if (op == "int64") {
    auto value = a->to_int64();
    return value ? std::to_string(*value) : "NONE";
  }
  if (op == "to_double") {
    char buffer[64];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, a->to_double());
    return std::string(buffer, result.ptr);
  }
  in >> b_text;
  if (op == "round" || op == "rescale" || op == "cut") {
    std::uint32_t places = 0;
    auto [end, ec] = std::from_chars(b_text.data(), b_text.data() + b_text.size(), places);
    if (ec != std::errc()) return "BAD";
    if (op == "rescale") return show(a->rescaled(places));
    if (op == "cut") return a->to_string_truncated(places);
    std::string mode;
    in >> mode;
    auto strategy = strategy_of(mode);
    if (!strategy) return "BAD";
    return a->round_dp(places, *strategy).to_string();
  }
  auto b = Decimal::parse_plain(b_text);
  if (!b) return "BAD";
  if (op == "add") return show(a->checked_add(*b));
  if (op == "sub") return show(a->checked_sub(*b));
  if (op == "mul") return show(a->checked_mul(*b));
  if (op == "div") return show(a->checked_div(*b));
  if (op == "rem") return show(a->checked_rem(*b));
  if (op == "cmp") {
    auto order = *a <=> *b;
    return order < 0 ? "-1" : (order > 0 ? "1" : "0");
  }
  return "BAD";
}

}  // namespace

int main() {
  std::ios::sync_with_stdio(false);
  std::string line;
  while (std::getline(std::cin, line)) std::cout << run(line) << '\n';
  return 0;
}
