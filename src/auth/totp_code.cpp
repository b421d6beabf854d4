// The one-time password arithmetic and the QR image of the provisioning URI. libqrencode and
// libpng stay in this file.
#include <png.h>
#include <qrencode.h>

#include <array>
#include <memory>

#include "auth/totp.hpp"
#include "core/hmac_sha1.hpp"
#include "core/text.hpp"

namespace auth {

namespace {

// A symbol's position is its five-bit value: 'A' is 0, 'Z' 25, '2' 26 and '7' 31. Encoding indexes
// by it and decoding searches for it, so the order must not change.
constexpr std::string_view kBase32Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
constexpr std::string_view kIssuer = "Quorvane";
constexpr int kModulePixels = 8;
constexpr int kMarginPixels = 32;

// Draws the symbol as 8-bit gray, one byte per pixel, on a white field that already includes the
// margin. A symbol 21 modules wide gives 21 * 8 + 2 * 32 = 232 pixels a side.
core::Result<std::string> png_of(const QRcode& symbol) {
  const int side = symbol.width * kModulePixels + 2 * kMarginPixels;
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(side) * static_cast<std::size_t>(side), 255);
  for (int row = 0; row < symbol.width; ++row) {
    for (int column = 0; column < symbol.width; ++column) {
      // Only the lowest bit of a module's byte says whether it is dark; libqrencode uses the
      // others for its own bookkeeping.
      if ((symbol.data[row * symbol.width + column] & 1) == 0) continue;
      for (int y = 0; y < kModulePixels; ++y) {
        auto* line = pixels.data() + static_cast<std::size_t>(kMarginPixels + row * kModulePixels + y) * side;
        std::fill_n(line + kMarginPixels + column * kModulePixels, kModulePixels, std::uint8_t{0});
      }
    }
  }

  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (png == nullptr) return core::fail(core::DomainError::internal("QR generation failed: png_create_write_struct"));
  png_infop info = png_create_info_struct(png);
  std::string file;
  // libpng reports an error by jumping back here, so the pixels and the output string are built
  // before this point and are still released by the return.
  if (info == nullptr || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return core::fail(core::DomainError::internal("QR generation failed: PNG encoding"));
  }
  auto write = [](png_structp p, png_bytep data, png_size_t length) {
    static_cast<std::string*>(png_get_io_ptr(p))->append(reinterpret_cast<const char*>(data), length);
  };
  png_set_write_fn(png, &file, write, nullptr);
  png_set_IHDR(png, info, static_cast<png_uint_32>(side), static_cast<png_uint_32>(side), 8, PNG_COLOR_TYPE_GRAY,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int y = 0; y < side; ++y) png_write_row(png, pixels.data() + static_cast<std::size_t>(y) * side);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return file;
}

}  // namespace

// Takes the highest bits first and writes no '=' padding. The byte 0xFF gives 11111, then the last
// 111 filled up to 11100: "74".
std::string base32_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (std::uint8_t byte : bytes) {
    // Bits already written are never cleared: they move up and the mask drops them. At most 4 + 8
    // = 12 bits are waiting, well within the 32.
    buffer = (buffer << 8) | byte;
    bits += 8;
    while (bits >= 5) {
      out.push_back(kBase32Alphabet[(buffer >> (bits - 5)) & 0x1F]);
      bits -= 5;
    }
  }
  if (bits > 0) out.push_back(kBase32Alphabet[(buffer << (5 - bits)) & 0x1F]);
  return out;
}

// Reverses base32_encode: "74" gives 0xFF, and the two bits left over are dropped. Lower case,
// spaces and '=' are refused. Empty text gives an empty key, so the caller must check the length.
std::optional<core::Bytes> base32_decode(std::string_view text) {
  core::Bytes out;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (char c : text) {
    const auto value = kBase32Alphabet.find(c);
    if (value == std::string_view::npos) return std::nullopt;
    buffer = (buffer << 5) | static_cast<std::uint32_t>(value);
    bits += 5;
    // One test is enough: at most 7 bits wait before the 5 new ones, which makes 12, less than two
    // bytes.
    if (bits >= 8) {
      out.push_back(static_cast<std::uint8_t>(buffer >> (bits - 8)));
      bits -= 8;
    }
  }
  return out;
}

std::string hotp_code(std::span<const std::uint8_t> key, std::uint64_t counter) {
  std::array<std::uint8_t, 8> message{};
  // HOTP hashes the counter as eight bytes, highest first, so it is filled from the end.
  for (int i = 7; i >= 0; --i) {
    message[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(counter & 0xFF);
    counter >>= 8;
  }
  const auto mac = core::hmac_sha1(key, message);
  // The offset is 0 to 15, so the four bytes read end at index 18 at the latest, inside the
  // 20-byte digest.
  const unsigned offset = mac[19] & 0x0F;
  const std::uint32_t value = ((static_cast<std::uint32_t>(mac[offset]) & 0x7F) << 24) |
                              (static_cast<std::uint32_t>(mac[offset + 1]) << 16) |
                              (static_cast<std::uint32_t>(mac[offset + 2]) << 8) | mac[offset + 3];
  // Leading zeros belong to the code: 1000042 leaves 42, sent as "000042". The remainder has at
  // most six digits, so the subtraction cannot wrap.
  std::string code = std::to_string(value % 1'000'000);
  return std::string(6 - code.size(), '0') + code;
}

// An unusable secret is an error, while a wrong code is an empty result. The step itself is
// returned so that the caller can store it and refuse its reuse.
core::Result<std::optional<std::int64_t>> matching_totp_step(std::string_view secret, std::string_view code,
                                                             std::int64_t unix_seconds) {
  auto key = base32_decode(secret);
  if (!key) return core::fail(core::DomainError::internal("Invalid TOTP secret"));
  if (key->size() < kTotpKeyBytesMin) {
    return core::fail(core::DomainError::internal("TOTP error: the key is shorter than 128 bits"));
  }
  const std::int64_t current = unix_seconds / kTotpStepSeconds;
  std::optional<std::int64_t> matched;
  // All three are computed and compared, so the time does not tell which step matched.
  for (std::int64_t step = current - 1; step <= current + 1; ++step) {
    const bool equal = core::constant_time_equals(hotp_code(*key, static_cast<std::uint64_t>(step)), code);
    // Should two steps share a code, the earliest is kept.
    if (equal && !matched) matched = step;
  }
  return matched;
}

core::Result<std::string> totp_provisioning_uri(std::string_view username, std::string_view secret) {
  // The label separates issuer and account by ':', so a name holding one would be ambiguous.
  if (username.find(':') != std::string_view::npos) {
    return core::fail(core::DomainError::internal("TOTP error: the account name holds ':'"));
  }
  const std::string issuer = core::percent_encode(kIssuer);
  return "otpauth://totp/" + issuer + ":" + core::percent_encode(username) + "?secret=" + std::string(secret) +
         "&issuer=" + issuer;
}

core::Result<std::string> qr_png_data_url(std::string_view text) {
  using Symbol = std::unique_ptr<QRcode, decltype(&QRcode_free)>;
  const auto* data = reinterpret_cast<const unsigned char*>(text.data());
  const int size = static_cast<int>(text.size());
  // Version 0 lets the library choose the smallest symbol that holds the text at level M.
  Symbol symbol(QRcode_encodeData(size, data, 0, QR_ECLEVEL_M), &QRcode_free);
  if (!symbol) return core::fail(core::DomainError::internal("QR generation failed: the text does not fit a symbol"));
  // A higher level costs nothing where the data still fits the same version.
  for (QRecLevel level : {QR_ECLEVEL_H, QR_ECLEVEL_Q}) {
    Symbol stronger(QRcode_encodeData(size, data, symbol->version, level), &QRcode_free);
    // libqrencode may raise the requested version when the data needs more room, hence the
    // comparison. H is tried before Q, so the first that fits is the strongest.
    if (stronger && stronger->version == symbol->version) {
      symbol = std::move(stronger);
      break;
    }
  }
  const std::string png = TRY(png_of(*symbol));
  return "data:image/png;base64," + core::base64_encode(png);
}

}  // namespace auth
