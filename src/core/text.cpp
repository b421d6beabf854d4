/*
 * Decodes UTF-8 one character at a time and builds validation, counting, Unicode trimming, case
 * mapping and white-space splitting on that step. decode_utf8 either yields a character with its
 * byte length or nothing; the callers then move on by that length, and on an invalid byte they
 * stop or step over that single byte. The ASCII helpers, percent-encoding and separator splitting
 * work on plain bytes instead. No state is kept between calls. Functions that return string_view
 * hand out slices of their argument, so the caller's text must outlive the result.
 */
#include "core/text.hpp"

#include <utf8proc.h>

namespace core {

namespace {

// Bytes from 0x80 up fall outside the tested range whether char is signed or not, so multi-byte
// characters pass through these two unchanged.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
// The range from tab to carriage return is the five codes 9 to 13.
bool is_ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

utf8proc_category_t category(char32_t c) {
  return utf8proc_category(static_cast<utf8proc_int32_t>(c));
}

// Cased in Unicode's sense (Lu, Ll, Lt, Other_Lowercase, Other_Uppercase); characters with a
// case mapping stand in for the two "Other" properties, which utf8proc does not expose.
bool is_cased(char32_t c) {
  switch (category(c)) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT: return true;
    default: break;
  }
  // Catches characters such as U+24D0, a circled small a: a symbol by category, yet cased because
  // it maps to U+24B6.
  const auto cp = static_cast<utf8proc_int32_t>(c);
  return utf8proc_tolower(cp) != cp || utf8proc_toupper(cp) != cp;
}

// Case_Ignorable: marks, format characters, modifier letters and symbols, and the apostrophes,
// points and colons that may stand inside a word.
bool is_case_ignorable(char32_t c) {
  switch (category(c)) {
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_SK: return true;
    default: break;
  }
  switch (c) {
    case U'\'': case U'.': case U':': case U'\u00B7': case U'\u0387': case U'\u055F':
    case U'\u05F4': case U'\u2018': case U'\u2019': case U'\u2024': case U'\u2027':
    case U'\uFE13': case U'\uFE52': case U'\uFE55': case U'\uFF07': case U'\uFF0E':
    case U'\uFF1A': return true;
    default: return false;
  }
}

// Whether, skipping case-ignorable characters, the next character in the given direction is
// cased. Invalid bytes end the search.
bool cased_after(std::string_view text, std::size_t pos) {
  while (auto d = decode_utf8(text, pos)) {
    // The first character that is not ignorable decides, whichever way the answer falls.
    if (!is_case_ignorable(d->code_point)) return is_cased(d->code_point);
    pos += d->length;
  }
  return false;
}

bool cased_before(std::string_view text, std::size_t pos) {
  while (pos > 0) {
    std::size_t start = pos - 1;
    // Steps back over continuation bytes (10xxxxxx) to a possible lead byte, looking at four bytes
    // at most, the longest a character can be.
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 &&
           pos - start < 4) {
      --start;
    }
    auto d = decode_utf8(text, start);
    // The decoded character must end exactly at `pos`. In "A" followed by a stray 0x80, the walk
    // back reaches "A", whose length 1 does not cover both bytes, so the search ends as on other
    // invalid input.
    if (!d || start + d->length != pos) return false;
    if (!is_case_ignorable(d->code_point)) return is_cased(d->code_point);
    pos = start;
  }
  return false;
}

// Calls `each(code_point)` for every valid character and `invalid(byte)` for every byte that
// does not start a valid sequence.
template <class OnChar, class OnInvalid>
void for_each_char(std::string_view text, OnChar each, OnInvalid invalid) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (auto d = decode_utf8(text, pos)) {
      // The byte offset goes along so that a callback can look at the character's neighbours, as
      // the sigma rule in to_lower_unicode does.
      each(d->code_point, pos);
      pos += d->length;
    } else {
      // Moving on by one byte lets decoding pick up again at the next valid character: 0xFF
      // followed by "a" gives one invalid byte and then "a".
      invalid(text[pos]);
      ++pos;
    }
  }
}

}  // namespace

// ---- characters -----------------------------------------------------------------------------

std::optional<DecodedChar> decode_utf8(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) return std::nullopt;
  const auto first = static_cast<unsigned char>(text[pos]);
  // ASCII is answered without a library call; the decoding loops below rely on this short path for
  // ordinary text.
  if (first < 0x80) return DecodedChar{first, 1};
  utf8proc_int32_t cp = 0;
  // The limit keeps utf8proc from reading past the end of the view when a sequence is cut off
  // there.
  const std::size_t available = std::min<std::size_t>(text.size() - pos, 4);
  const utf8proc_ssize_t n = utf8proc_iterate(
      reinterpret_cast<const utf8proc_uint8_t*>(text.data() + pos),
      static_cast<utf8proc_ssize_t>(available), &cp);
  if (n <= 0 || cp < 0) return std::nullopt;
  return DecodedChar{static_cast<char32_t>(cp), static_cast<std::size_t>(n)};
}

void append_utf8(std::string& out, char32_t code_point) {
  utf8proc_uint8_t buffer[4];
  const utf8proc_ssize_t n =
      utf8proc_encode_char(static_cast<utf8proc_int32_t>(code_point), buffer);
  // A value above U+10FFFF cannot be encoded and becomes the replacement character. The recursion
  // ends after one step, because U+FFFD itself encodes in three bytes.
  if (n <= 0) {
    append_utf8(out, U'\uFFFD');
    return;
  }
  out.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(n));
}

namespace {

// Windows-1252 0x80..0x9F.
constexpr char32_t kWindows1252High[32] = {0x20AC, 0x81,   0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                           0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x8D,   0x017D, 0x8F,
                                           0x90,   0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                           0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x9D,   0x017E, 0x0178};

}  // namespace

char32_t windows_1252_code_point(unsigned char byte) {
  // Byte 0x93 is entry 0x13 of the table, U+201C. Below 0x80 and from 0xA0 up, the byte value is
  // already the code point.
  return byte >= 0x80 && byte < 0xA0 ? kWindows1252High[byte - 0x80] : static_cast<char32_t>(byte);
}

void append_windows_1252(std::string& out, std::string_view bytes) {
  for (char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80) {
      out += c;
    } else {
      // A high byte grows to two or three bytes in UTF-8, so the output can be longer than the
      // input.
      append_utf8(out, windows_1252_code_point(byte));
    }
  }
}

bool is_valid_utf8(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    // Repeats the ASCII test of decode_utf8 to spare a call per byte in mostly ASCII text.
    if (static_cast<unsigned char>(text[pos]) < 0x80) {
      ++pos;
      continue;
    }
    auto d = decode_utf8(text, pos);
    if (!d) return false;
    pos += d->length;
  }
  return true;
}

bool is_unicode_whitespace(char32_t c) {
  // Control characters outside 9 to 13 are not white space, so everything up to the space is
  // settled here.
  if (c <= 0x20) return c == 0x20 || (c >= 0x09 && c <= 0x0D);
  switch (c) {
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F:
    case 0x3000: return true;
    default: return c >= 0x2000 && c <= 0x200A;
  }
}

bool is_unicode_alphabetic(char32_t c) {
  // Settles ASCII without a table lookup; is_unicode_alphanumeric depends on this for its own
  // ASCII branch.
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  switch (category(c)) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_MC: return true;
    case UTF8PROC_CATEGORY_MN:
      // Combining accents on their own (U+0300..U+036F and kin) are not letters; the vowel signs
      // of other scripts are. Marks outside the generic combining blocks count as letters.
      return !(c >= 0x0300 && c <= 0x036F) && !(c >= 0x1AB0 && c <= 0x1AFF) &&
             !(c >= 0x1DC0 && c <= 0x1DFF) && !(c >= 0x20D0 && c <= 0x20FF) &&
             !(c >= 0xFE20 && c <= 0xFE2F);
    default: return false;
  }
}

bool is_unicode_alphanumeric(char32_t c) {
  if (c < 0x80) return (c >= '0' && c <= '9') || is_unicode_alphabetic(c);
  switch (category(c)) {
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO: return true;
    default: return is_unicode_alphabetic(c);
  }
}

std::size_t utf8_char_count(std::string_view text) {
  std::size_t count = 0;
  // Both callbacks count one, matching the steps of utf8_prefix, so a prefix of this many
  // characters is the whole text. A letter followed by a combining accent counts as two.
  for_each_char(text, [&](char32_t, std::size_t) { ++count; }, [&](char) { ++count; });
  return count;
}

std::string_view utf8_prefix(std::string_view text, std::size_t count) {
  std::size_t pos = 0;
  for (std::size_t taken = 0; taken < count && pos < text.size(); ++taken) {
    auto d = decode_utf8(text, pos);
    // An invalid byte is taken as one character. With "é1" and a count of 1, the first step covers
    // two bytes and the result is "é".
    pos += d ? d->length : 1;
  }
  return text.substr(0, pos);
}

// ---- blankness and trimming -----------------------------------------------------------------

bool is_blank(std::string_view text) { return trim_start_unicode(text).empty(); }

// Working on bytes cannot cut a character in half, since bytes of multi-byte sequences are all
// 0x80 or above.
std::string_view trim(std::string_view text) {
  while (!text.empty() && is_ascii_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_ascii_space(text.back())) text.remove_suffix(1);
  return text;
}

std::string_view trim_start_unicode(std::string_view text) {
  std::size_t pos = 0;
  // Stops at an invalid byte as well, which counts as text. If everything was white space, `pos`
  // equals the size and substr gives an empty view.
  while (auto d = decode_utf8(text, pos)) {
    if (!is_unicode_whitespace(d->code_point)) break;
    pos += d->length;
  }
  return text.substr(pos);
}

std::string_view trim_end_unicode(std::string_view text) {
  // Every white-space character is at most three bytes long; look at the last one, two and
  // three bytes for a complete white-space character.
  while (!text.empty()) {
    bool removed = false;
    for (std::size_t len = 1; len <= 3 && len <= text.size(); ++len) {
      const std::size_t start = text.size() - len;
      auto d = decode_utf8(text, start);
      // The length must match so that the character reaches exactly to the end. For a trailing
      // U+3000 (E3 80 80), lengths 1 and 2 fail because 0x80 starts no character, and length 3
      // matches.
      if (d && d->length == len && is_unicode_whitespace(d->code_point)) {
        text.remove_suffix(len);
        removed = true;
        break;
      }
    }
    if (!removed) break;
  }
  return text;
}

std::string_view trim_unicode(std::string_view text) {
  return trim_end_unicode(trim_start_unicode(text));
}

// ---- URLs -----------------------------------------------------------------------------------

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // The bytes are read as unsigned: with a negative char the shift below would give a negative
  // index into kHex. "é" is C3 A9 and becomes "%C3%A9".
  for (unsigned char c : text) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

// ---- case -----------------------------------------------------------------------------------

std::string to_lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

std::string to_upper_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_upper(c);
  return out;
}

// Invalid bytes are copied as they are, so text in another encoding survives apart from its ASCII
// capitals. The result may differ in length from the input.
std::string to_lower_unicode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for_each_char(
      text,
      [&](char32_t c, std::size_t pos) {
        if (c < 0x80) {
          out.push_back(ascii_lower(static_cast<char>(c)));
        } else if (c == U'\u0130') {
          // Capital I with dot keeps its dot as a combining character.
          out += "i\u0307";
        } else if (c == U'\u03A3') {
          // Capital sigma takes two bytes, hence `pos + 2`. The neighbours are read from the
          // original text, not from `out`. "ΟΔΟΣ" ends in the final form, while a lone "Σ" becomes
          // "σ" because no cased character stands before it.
          const bool word_final = cased_before(text, pos) && !cased_after(text, pos + 2);
          append_utf8(out, word_final ? U'\u03C2' : U'\u03C3');
        } else {
          append_utf8(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c))));
        }
      },
      [&](char byte) { out.push_back(byte); });
  return out;
}

std::string to_upper_unicode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for_each_char(
      text,
      [&](char32_t c, std::size_t) {
        if (c < 0x80) {
          out.push_back(ascii_upper(static_cast<char>(c)));
          return;
        }
        // These characters grow into several when upper-cased, which utf8proc_toupper cannot
        // express because it returns a single code point.
        switch (c) {
          case U'\u00DF': out += "SS"; return;
          case U'\u0149': out += "\u02BCN"; return;
          case U'\uFB00': out += "FF"; return;
          case U'\uFB01': out += "FI"; return;
          case U'\uFB02': out += "FL"; return;
          case U'\uFB03': out += "FFI"; return;
          case U'\uFB04': out += "FFL"; return;
          case U'\uFB05':
          case U'\uFB06': out += "ST"; return;
          default:
            append_utf8(out,
                        static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(c))));
        }
      },
      [&](char byte) { out.push_back(byte); });
  return out;
}

bool equals_ci_ascii(std::string_view a, std::string_view b) {
  // ASCII folding keeps the byte count, so texts of different size can be told apart at once.
  // Bytes of other characters must match exactly: "É" and "é" differ here.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

bool starts_with_ci(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && equals_ci_ascii(text.substr(0, prefix.size()), prefix);
}

bool ends_with_ci(std::string_view text, std::string_view suffix) {
  // The size test comes first because the subtraction would wrap for a text shorter than the
  // suffix.
  return text.size() >= suffix.size() &&
         equals_ci_ascii(text.substr(text.size() - suffix.size()), suffix);
}

bool contains_ci_unicode(std::string_view haystack, std::string_view needle) {
  if (needle.empty()) return true;
  // Only whether the needle occurs is usable, not where: "İ" grows from two bytes to three in
  // lower case, so offsets in the mapped text need not fit the original.
  return to_lower_unicode(haystack).find(to_lower_unicode(needle)) != std::string::npos;
}

// ---- splitting and joining ------------------------------------------------------------------

std::vector<std::string_view> split(std::string_view text, char separator) {
  // The view of the local `separator` lives only for this call; the pieces returned point into
  // `text`.
  return split(text, std::string_view(&separator, 1));
}

std::vector<std::string_view> split(std::string_view text, std::string_view separator) {
  std::vector<std::string_view> pieces;
  // An empty separator would be found at `start` itself and never move it on, so the loop below
  // would not end. The whole text is returned as one piece instead.
  if (separator.empty()) {
    pieces.push_back(text);
    return pieces;
  }
  std::size_t start = 0;
  while (true) {
    const std::size_t at = text.find(separator, start);
    if (at == std::string_view::npos) {
      pieces.push_back(text.substr(start));
      return pieces;
    }
    pieces.push_back(text.substr(start, at - start));
    // After a trailing separator `start` equals the size; the next search finds nothing and adds
    // an empty last piece, so "a," gives "a" and "".
    start = at + separator.size();
  }
}

std::vector<std::string_view> split_unicode_whitespace(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t pos = 0;
  // Holds the start of the current word and is empty between words; that is what keeps runs of
  // white space from producing empty pieces.
  std::optional<std::size_t> word_start;
  while (pos < text.size()) {
    auto d = decode_utf8(text, pos);
    // An invalid byte is one byte of a word, never a boundary.
    const std::size_t length = d ? d->length : 1;
    const bool space = d && is_unicode_whitespace(d->code_point);
    if (space && word_start) {
      words.push_back(text.substr(*word_start, pos - *word_start));
      word_start.reset();
    } else if (!space && !word_start) {
      word_start = pos;
    }
    pos += length;
  }
  // A word that reaches the end of the text has no white space after it to close it.
  if (word_start) words.push_back(text.substr(*word_start));
  return words;
}

namespace {
// Serves both join overloads. The separator goes before each piece but the first, so one piece
// comes back unchanged and no pieces give the empty string.
template <class Piece>
std::string join_pieces(std::span<const Piece> pieces, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) out += separator;
    out += pieces[i];
  }
  return out;
}
}  // namespace

std::string join(std::span<const std::string> pieces, std::string_view separator) {
  return join_pieces(pieces, separator);
}

std::string join(std::span<const std::string_view> pieces, std::string_view separator) {
  return join_pieces(pieces, separator);
}

}  // namespace core
