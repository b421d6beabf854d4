// The texts of a CAMT.053 file read before and beside its document: the namespace declarations
// cut, whether an upload is XML at all, and the amounts and dates as the statement writes them.
#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "bank/readers.hpp"
#include "core/text.hpp"

namespace bank {

using core::DomainError;
using core::Result;

std::string strip_xmlns_attributes(std::string_view text) {
  std::string out(text);
  strip_xmlns_attributes_in_place(out);
  return out;
}

// What is kept is written to the front of the same buffer: it never runs ahead of what is read,
// so every byte is read before it can be overwritten.
void strip_xmlns_attributes_in_place(std::string& buffer, std::size_t from) {
  constexpr std::string_view kNeedle = " xmlns";
  const std::string_view text = std::string_view(buffer).substr(std::min(from, buffer.size()));
  char* const out = buffer.data();
  std::size_t kept = 0;  // out[0, kept) is what is kept so far
  std::size_t read = 0;  // the text from here on is not yet kept
  auto keep = [&](std::string_view piece) {
    std::memmove(out + kept, piece.data(), piece.size());
    kept += piece.size();
  };
  while (true) {
    // After a cut the needle may start in what was kept: look five characters back first.
    std::size_t match_in_out = std::string::npos;
    std::size_t after_match = 0;  // index in `text` just after the needle
    if (kept != 0) {
      const std::size_t tail_start = kept > 5 ? kept - 5 : 0;
      std::string window(out + tail_start, kept - tail_start);
      window.append(text.substr(read, 5));
      const std::size_t found = window.find(kNeedle);
      if (found != std::string::npos && found < kept - tail_start) {
        match_in_out = tail_start + found;
        after_match = read + (kNeedle.size() - (kept - match_in_out));
      }
    }
    if (match_in_out == std::string::npos) {
      const std::size_t found = text.find(kNeedle, read);
      if (found == std::string_view::npos) break;
      keep(text.substr(read, found - read));
      match_in_out = kept;
      after_match = found + kNeedle.size();
      keep(text.substr(found, kNeedle.size()));  // kept unless the cut goes through
      read = after_match;
    }
    const std::size_t equals = text.find('=', after_match);
    if (equals == std::string_view::npos) break;
    const char quote = equals + 1 < text.size() ? text[equals + 1] : '"';
    const std::size_t closing = equals + 2 <= text.size() ? text.find(quote, equals + 2) : std::string_view::npos;
    if (closing == std::string_view::npos) break;
    kept = match_in_out;
    read = closing + 1;
  }
  keep(text.substr(std::min(read, text.size())));
  buffer.resize(kept);
}

bool looks_like_xml(std::string_view bytes) {
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  const std::size_t first = bytes.find_first_not_of(" \t\r\n");
  return first != std::string_view::npos && bytes[first] == '<';
}

Result<core::Decimal> parse_camt_amount(std::string_view text) {
  auto amount = core::Decimal::parse_plain(core::trim_unicode(text));
  if (!amount) return core::fail(DomainError::import_error(fmt::format("Invalid amount '{}': {}", text, amount.error())));
  return *amount;
}

namespace {

// The time-zone offset an xs:date may carry: "Z", or "+hh:mm" or "-hh:mm".
bool is_zone_offset(std::string_view text) {
  if (text == "Z") return true;
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  return text.size() == 6 && (text[0] == '+' || text[0] == '-') && digit(text[1]) && digit(text[2]) && text[3] == ':' &&
         digit(text[4]) && digit(text[5]);
}

}  // namespace

// The date as written; a time-zone offset after it is no part of the day.
Result<core::Date> parse_camt_date(std::string_view text) {
  std::string_view day = core::trim_unicode(text);
  if (day.size() > 10 && is_zone_offset(day.substr(10))) day = day.substr(0, 10);
  auto date = core::Date::parse(day);
  if (!date) return core::fail(DomainError::import_error(fmt::format("Invalid date '{}': {}", text, date.error())));
  return *date;
}

}  // namespace bank
