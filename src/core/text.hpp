// Text helpers for UTF-8 strings: blankness, trimming, case, splitting and joining.
//
// "White space" in the Unicode sense is the White_Space property: ASCII 9 to 13 and 32, U+0085,
// U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F and U+3000. Characters are
// Unicode scalar values; bytes that are not valid UTF-8 are kept as they are and count as
// neither white space nor letters. utf8proc stays inside text.cpp.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace core {

// ---- characters -----------------------------------------------------------------------------

struct DecodedChar {
  char32_t code_point;
  std::size_t length;  // bytes, 1..4
};
// The character that starts at byte `pos`; nullopt at the end or on an invalid sequence
// (overlong forms, surrogates and values above U+10FFFF are invalid).
std::optional<DecodedChar> decode_utf8(std::string_view text, std::size_t pos);
void append_utf8(std::string& out, char32_t code_point);
bool is_valid_utf8(std::string_view text);

// The character a byte stands for in Windows-1252: the Latin-1 code point, except that 0x80..0x9F
// are the code page's letters and signs (the five bytes it leaves unassigned stay C1 controls).
char32_t windows_1252_code_point(unsigned char byte);
// Each byte of Windows-1252 text appended as UTF-8.
void append_windows_1252(std::string& out, std::string_view bytes);

bool is_unicode_whitespace(char32_t c);
// Letters (general category L*), letter numbers (Nl) and the combining marks that letters carry
// in Brahmic and similar scripts (Mn, Mc): the practical reading of Unicode's Alphabetic.
bool is_unicode_alphabetic(char32_t c);
// Alphabetic, or a number of any kind (Nd, Nl, No).
bool is_unicode_alphanumeric(char32_t c);

// Number of characters; an invalid byte counts as one.
std::size_t utf8_char_count(std::string_view text);
// The first `count` characters (all of the text when it is shorter); never splits a character.
std::string_view utf8_prefix(std::string_view text, std::size_t count);

// ---- blankness and trimming -----------------------------------------------------------------

// Empty, or only Unicode white space.
bool is_blank(std::string_view text);
// Removes ASCII white space (space, tab, line feed, vertical tab, form feed, carriage return).
std::string_view trim(std::string_view text);
// Removes Unicode white space at both ends; inner white space stays.
std::string_view trim_unicode(std::string_view text);
std::string_view trim_start_unicode(std::string_view text);
std::string_view trim_end_unicode(std::string_view text);

// ---- URLs -----------------------------------------------------------------------------------

// Every byte outside RFC 3986's unreserved set (letters, digits, "-._~") as %XX in capitals: a
// safe URL component and form value.
std::string percent_encode(std::string_view text);

// ---- case -----------------------------------------------------------------------------------

std::string to_lower_ascii(std::string_view text);
std::string to_upper_ascii(std::string_view text);
// Full Unicode lower-casing: "PRIVÉ" -> "privé", "İ" -> "i̇" (two characters), and a capital
// sigma at the end of a word becomes the final form "ς".
std::string to_lower_unicode(std::string_view text);
// Unicode upper-casing; besides the one-to-one mappings, "ß" becomes "SS" and the Latin
// ligatures (U+FB00 to U+FB06) and "ŉ" expand as Unicode's special casing says.
std::string to_upper_unicode(std::string_view text);

bool equals_ci_ascii(std::string_view a, std::string_view b);
bool starts_with_ci(std::string_view text, std::string_view prefix);  // ASCII letters only
bool ends_with_ci(std::string_view text, std::string_view suffix);    // ASCII letters only
// Plain substring test after full Unicode lower-casing of both; the empty needle is contained.
bool contains_ci_unicode(std::string_view haystack, std::string_view needle);

// ---- splitting and joining ------------------------------------------------------------------

// Every piece between separators, empty pieces included: split("a,,b", ',') gives a, "", b;
// the empty text gives one empty piece.
std::vector<std::string_view> split(std::string_view text, char separator);
std::vector<std::string_view> split(std::string_view text, std::string_view separator);
// The words between runs of Unicode white space; no empty pieces.
std::vector<std::string_view> split_unicode_whitespace(std::string_view text);

std::string join(std::span<const std::string> pieces, std::string_view separator);
std::string join(std::span<const std::string_view> pieces, std::string_view separator);

}  // namespace core
