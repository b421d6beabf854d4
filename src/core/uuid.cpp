#include "core/uuid.hpp"

#include "core/crypto.hpp"

namespace core {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

Result<std::array<std::uint8_t, 16>> random_uuid_bytes() {
  std::array<std::uint8_t, 16> bytes{};
  TRY(fill_random(bytes));
  return bytes;
}

}  // namespace

std::string uuid_v4_from_bytes(std::array<std::uint8_t, 16> bytes) {
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);  // variant 10xx
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHexDigits[bytes[i] >> 4]);
    out.push_back(kHexDigits[bytes[i] & 0x0f]);
  }
  return out;
}

Result<std::string> new_uuid_v4() { return uuid_v4_from_bytes(TRY(random_uuid_bytes())); }

Result<std::string> new_uuid_v4_simple() {
  std::string text = TRY(new_uuid_v4());
  std::erase(text, '-');
  return text;
}

bool is_uuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen_place ? text[i] != '-' : !is_hex(text[i])) return false;
  }
  return true;
}

}  // namespace core
