// The run of bytes a JSON string holds as they are: printable ASCII but the quote and the
// backslash. Shared by the writer (which copies such runs at once) and the check of stored texts.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

namespace core::json_detail {

constexpr bool is_plain(unsigned char c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; }

// The first byte in [p, end) that is not plain, or end. Eight bytes at a time: the strings of a
// reply are short, and a byte-by-byte loop pays a mispredicted branch at the end of each one,
// which costs more than the bytes themselves. For each test below the lowest flagged byte is
// exact (a borrow only ever runs upwards from a byte that is itself flagged), which is all the
// search needs.
inline const char* plain_run_end(const char* p, const char* end) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
  while (end - p >= 8) {
    std::uint64_t x;
    std::memcpy(&x, p, 8);
    const std::uint64_t quote = x ^ (kOnes * '"');
    const std::uint64_t backslash = x ^ (kOnes * '\\');
    const std::uint64_t flagged = ((x - kOnes * 0x20) & ~x) |  // below 0x20
                                  ((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash) |
                                  x;  // 0x80 and above
    const std::uint64_t found = flagged & kHighs;
    if (found != 0) {
      if constexpr (std::endian::native == std::endian::little) {
        return p + std::countr_zero(found) / 8;
      } else {
        while (is_plain(static_cast<unsigned char>(*p))) ++p;
        return p;
      }
    }
    p += 8;
  }
  while (p != end && is_plain(static_cast<unsigned char>(*p))) ++p;
  return p;
}

}  // namespace core::json_detail
