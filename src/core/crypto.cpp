/*
 * Wraps OpenSSL and the Argon2 library to supply random bytes, SHA-256 digests, HMACs, hex and
 * base64 text, and password hashes. A digest or MAC that cannot be computed ends the process,
 * while undecodable text gives an empty optional and a failed random draw gives the caller an
 * error. hash_password writes a self-describing string with its own salt and costs;
 * verify_password takes it apart with parse_phc, checks the costs against fixed limits, recomputes
 * the hash and compares it in constant time. The fetched SHA-256 implementation is kept between
 * calls.
 */
#include "core/crypto.hpp"
#include "core/hmac_sha1.hpp"

#include <argon2.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <climits>
#include <cstdio>
#include <cstdlib>

namespace core {

namespace {

std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// OpenSSL's one-shot digests fail only when memory runs out; the process cannot go on sensibly
// then, exactly as with a failed allocation elsewhere.
[[noreturn]] void openssl_failed(const char* what) {
  std::fprintf(stderr, "fatal: OpenSSL %s failed\n", what);
  std::abort();
}

constexpr char kHexDigits[] = "0123456789abcdef";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr char kBase64Standard[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kBase64Url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Takes three bytes as one 24-bit number and cuts it into four 6-bit indexes: "Man" is 0x4d616e,
// giving 19, 22, 5 and 46, so "TWFu". The reserve rounds up to whole groups, so 4 bytes reserve 8
// characters.
std::string base64_encode_with(std::span<const std::uint8_t> data, const char* alphabet,
                               bool pad) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const std::uint32_t n = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) |
                            data[i + 2];
    out.push_back(alphabet[(n >> 18) & 63]);
    out.push_back(alphabet[(n >> 12) & 63]);
    out.push_back(alphabet[(n >> 6) & 63]);
    out.push_back(alphabet[n & 63]);
  }
  const std::size_t left = data.size() - i;
  if (left == 1) {
    // The missing bytes count as zero bits: "M" gives 19 and 16, so "TQ", plus "==" when padded.
    // Two bytes left give three characters: "Ma" is "TWE", plus one "=".
    const std::uint32_t n = std::uint32_t{data[i]} << 16;
    out.push_back(alphabet[(n >> 18) & 63]);
    out.push_back(alphabet[(n >> 12) & 63]);
    if (pad) out += "==";
  } else if (left == 2) {
    const std::uint32_t n = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8);
    out.push_back(alphabet[(n >> 18) & 63]);
    out.push_back(alphabet[(n >> 12) & 63]);
    out.push_back(alphabet[(n >> 6) & 63]);
    if (pad) out.push_back('=');
  }
  return out;
}

// The two alphabets differ just in 62 and 63, and the characters of the one not asked for are
// refused. '=' also gives -1, so padding must be cut off before decoding.
int base64_value(char c, bool url) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == (url ? '-' : '+')) return 62;
  if (c == (url ? '_' : '/')) return 63;
  return -1;
}

// Decodes unpadded base64 text: a length of 1 modulo 4 is impossible, and the bits below the
// last whole byte must be zero so that every byte string has exactly one encoding.
std::optional<Bytes> base64_decode_unpadded(std::string_view text, bool url) {
  if (text.size() % 4 == 1) return std::nullopt;
  Bytes out;
  out.reserve(text.size() / 4 * 3 + 2);
  std::uint32_t buffer = 0;
  int bits = 0;
  for (char c : text) {
    const int v = base64_value(c, url);
    if (v < 0) return std::nullopt;
    // The buffer is never cleared: bits already written out move up and fall off the 32-bit value,
    // and the 0xff mask picks out the next byte. At most 6 bits wait between characters, so at
    // most 12 are pending here.
    buffer = (buffer << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((buffer >> bits) & 0xff));
    }
  }
  // "TQ" leaves the low 4 bits of 16, which are zero, and decodes to "M". "TR" leaves 0001 and is
  // refused, though its first 8 bits are the same.
  if ((buffer & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

// ---- PHC strings ----------------------------------------------------------------------------

// The parts of "$<id>[$v=<version>][$<name>=<value>,...][$<salt>[$<hash>]]".
struct PhcString {
  // The id, the parameters and the salt are views into the parsed text, which must outlive this
  // struct; the hash owns its bytes.
  std::string_view id;
  std::optional<std::uint32_t> version;
  std::vector<std::pair<std::string_view, std::string_view>> params;
  std::optional<std::string_view> salt;
  std::optional<Bytes> hash;
};

bool is_phc_symbol_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

bool is_phc_value_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
         c == '+' || c == '.' || c == '-';
}

// True for empty text, so callers check for emptiness or a minimum length themselves.
bool all_of(std::string_view text, bool (*pred)(char)) {
  for (char c : text) {
    if (!pred(c)) return false;
  }
  return true;
}

// Ten digits at most keep the 64-bit sum from overflowing; the last check then refuses values such
// as 4294967296. "0" is accepted but "07" is not, so a number has one spelling.
std::optional<std::uint32_t> read_decimal(std::string_view text) {
  if (text.empty() || text.size() > 10) return std::nullopt;
  if (text.size() > 1 && text.front() == '0') return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (value > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

// Splits at '$', then walks the fields in fixed order with i, passing over an optional field that
// is absent. "$argon2id$v=19$m=19456,t=2,p=1" followed by a salt and a hash gives five fields;
// whatever is left after the hash is an error.
std::expected<PhcString, std::string> parse_phc(std::string_view text) {
  if (text.empty()) return std::unexpected("empty text");
  if (text.front() != '$') return std::unexpected("missing leading '$'");
  std::vector<std::string_view> fields;
  std::size_t start = 1;
  // Six fields at most: id, version, parameters, salt, hash, and one more to notice excess.
  while (fields.size() < 6) {
    const std::size_t end = text.find('$', start);
    fields.push_back(text.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  PhcString phc;
  std::size_t i = 0;
  phc.id = fields[i++];
  if (phc.id.empty() || phc.id.size() > 32 || !all_of(phc.id, is_phc_symbol_char)) {
    return std::unexpected("invalid algorithm identifier");
  }
  if (i < fields.size() && fields[i].starts_with("v=")) {
    phc.version = read_decimal(fields[i].substr(2));
    if (!phc.version) return std::unexpected("invalid version");
    ++i;
  }
  // Unpadded base64 has no '=', so one in this field tells parameters from a salt.
  if (i < fields.size() && fields[i].find('=') != std::string_view::npos) {
    std::string_view rest = fields[i++];
    while (true) {
      const std::size_t comma = rest.find(',');
      // Without a comma this is the whole rest. A trailing comma leaves an empty pair, refused for
      // its missing '='.
      const std::string_view pair = rest.substr(0, comma);
      const std::size_t eq = pair.find('=');
      if (eq == std::string_view::npos) return std::unexpected("invalid parameter");
      const std::string_view name = pair.substr(0, eq);
      const std::string_view value = pair.substr(eq + 1);
      if (name.empty() || name.size() > 32 || !all_of(name, is_phc_symbol_char) ||
          value.empty() || value.size() > 64 || !all_of(value, is_phc_value_char)) {
        return std::unexpected("invalid parameter");
      }
      // verify_password would let a second "m" overwrite the first, so a repeated name is refused
      // here.
      for (const auto& [seen, unused] : phc.params) {
        if (seen == name) return std::unexpected("duplicate parameter");
      }
      phc.params.emplace_back(name, value);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  if (i < fields.size()) {
    const std::string_view salt = fields[i++];
    if (salt.size() < 4 || salt.size() > 64 ||
        !all_of(salt, [](char c) { return base64_value(c, false) >= 0; })) {
      return std::unexpected("invalid salt");
    }
    phc.salt = salt;
  }
  if (i < fields.size()) {
    // The decoded size matters later: verify_password computes a hash of exactly this many bytes.
    auto hash = base64_decode_unpadded(fields[i++], false);
    if (!hash || hash->size() < 10 || hash->size() > 64) {
      return std::unexpected("invalid hash output");
    }
    phc.hash = std::move(hash);
  }
  if (i < fields.size()) return std::unexpected("too many fields");
  return phc;
}

// What this server is willing to spend on one stored hash: well above its own costs, low enough
// that a tampered row cannot make one login allocate gigabytes or run for minutes.
constexpr std::uint32_t kMemoryKibMax = 256 * 1024;
constexpr std::uint32_t kPassesMax = 32;
constexpr std::uint32_t kLanesMax = 16;

// Costs of newly made hashes; 19456 KiB is 19 MiB. verify_password reads the costs from the stored
// string, so changing these leaves existing hashes verifiable. New values must stay within the
// limits above, or fresh hashes would fail to verify.
constexpr std::uint32_t kHashPasses = 2;
constexpr std::uint32_t kHashMemoryKib = 19456;
constexpr std::uint32_t kHashLanes = 1;
constexpr std::size_t kSaltBytes = 16;
constexpr std::size_t kHashBytes = 32;

}  // namespace

// ---- random ---------------------------------------------------------------------------------

Result<void> fill_random(std::span<std::uint8_t> out) {
  // RAND_bytes takes its count as an int, so larger buffers are filled in chunks. An empty span
  // succeeds without drawing. After an error the buffer may be partly filled and must not be used.
  std::size_t done = 0;
  while (done < out.size()) {
    const std::size_t chunk = std::min<std::size_t>(out.size() - done, INT_MAX);
    if (RAND_bytes(out.data() + done, static_cast<int>(chunk)) != 1) {
      return fail(DomainError::internal("random source failed"));
    }
    done += chunk;
  }
  return {};
}

Result<Bytes> random_bytes(std::size_t count) {
  // Checked before the allocation, so an oversized count comes back as an error and reserves no
  // memory.
  if (count > kRandomBytesMax) {
    return fail(DomainError::internal("random bytes request too large"));
  }
  Bytes out(count);
  TRY(fill_random(out));
  return out;
}

// ---- digests --------------------------------------------------------------------------------

Sha256Digest sha256(std::span<const std::uint8_t> data) {
  // Fetched once: EVP_sha256() makes OpenSSL look the implementation up again on every digest,
  // and a session's digest is taken on every request. Kept for the life of the process.
  static EVP_MD* const fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  const EVP_MD* md = fetched != nullptr ? fetched : EVP_sha256();
  Sha256Digest digest{};
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), digest.data(), &length, md, nullptr) != 1 ||
      length != digest.size()) {
    openssl_failed("SHA-256");
  }
  return digest;
}

Sha256Digest sha256(std::string_view data) { return sha256(as_bytes(data)); }

std::string sha256_hex(std::string_view data) { return hex_encode(sha256(data)); }

Sha256Digest hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
  // HMAC gets a buffer of our own because, given a null one, OpenSSL writes into a static array
  // that threads would share.
  Sha256Digest mac{};
  unsigned int length = 0;
  // An HMAC key longer than the block is hashed first by HMAC itself, so only keys beyond
  // INT_MAX bytes (which nothing here produces) are out of reach of the int parameter.
  if (key.size() > INT_MAX) openssl_failed("HMAC key length");
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(),
           mac.data(), &length) == nullptr ||
      length != mac.size()) {
    openssl_failed("HMAC-SHA-256");
  }
  return mac;
}

std::array<std::uint8_t, 20> hmac_sha1(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
  std::array<std::uint8_t, 20> mac{};
  unsigned int length = 0;
  if (key.size() > INT_MAX) openssl_failed("HMAC key length");
  if (HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), mac.data(), &length) ==
          nullptr ||
      length != mac.size()) {
    openssl_failed("HMAC-SHA-1");
  }
  return mac;
}

// Key and data have the same type, so swapped arguments would compile and give another MAC: the
// key comes first.
Sha256Digest hmac_sha256(std::string_view key, std::string_view data) {
  return hmac_sha256(as_bytes(key), as_bytes(data));
}

bool constant_time_equals(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  // A length mismatch returns at once, so the time taken can show that lengths differ, but not
  // where contents of equal length do.
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool constant_time_equals(std::string_view a, std::string_view b) {
  return constant_time_equals(as_bytes(a), as_bytes(b));
}

// ---- encodings ------------------------------------------------------------------------------

std::string hex_encode(std::span<const std::uint8_t> data) {
  std::string out;
  out.reserve(data.size() * 2);
  for (std::uint8_t b : data) {
    out.push_back(kHexDigits[b >> 4]);
    out.push_back(kHexDigits[b & 0x0f]);
  }
  return out;
}

std::string hex_encode(std::string_view data) { return hex_encode(as_bytes(data)); }

std::optional<Bytes> hex_decode(std::string_view text) {
  // An odd length cannot be whole bytes. Empty text passes and gives empty bytes, which is not the
  // nullopt of a refusal.
  if (text.size() % 2 != 0) return std::nullopt;
  Bytes out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int high = hex_value(text[i]);
    const int low = hex_value(text[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(high * 16 + low));
  }
  return out;
}

std::string base64_encode(std::span<const std::uint8_t> data) {
  return base64_encode_with(data, kBase64Standard, true);
}

std::string base64_encode(std::string_view data) { return base64_encode(as_bytes(data)); }

std::optional<Bytes> base64_decode(std::string_view text) {
  // Padding is required here, unlike in base64url_decode: "TQ==" is accepted and "TQ" refused. At
  // most two '=' are cut off, so in "A===" one remains and the decoder refuses it.
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') {
    ++padding;
  }
  return base64_decode_unpadded(text.substr(0, text.size() - padding), false);
}

std::string base64url_encode(std::span<const std::uint8_t> data) {
  return base64_encode_with(data, kBase64Url, false);
}

std::string base64url_encode(std::string_view data) { return base64url_encode(as_bytes(data)); }

std::optional<Bytes> base64url_decode(std::string_view text) {
  return base64_decode_unpadded(text, true);
}

// The explicit length keeps zero bytes, at which a C string would end.
std::string bytes_to_string(std::span<const std::uint8_t> data) {
  return std::string(reinterpret_cast<const char*>(data.data()), data.size());
}

// ---- passwords ------------------------------------------------------------------------------

Result<std::string> hash_password(std::string_view password) {
  // A fresh salt per call makes two hashes of the same password differ, so a password cannot be
  // checked by hashing it again and comparing the strings.
  std::array<std::uint8_t, kSaltBytes> salt{};
  if (auto drawn = fill_random(salt); !drawn) {
    return fail(DomainError::internal("Password hashing failed: " + drawn.error().display()));
  }
  const std::size_t encoded_length = argon2_encodedlen(kHashPasses, kHashMemoryKib, kHashLanes,
                                                       kSaltBytes, kHashBytes, Argon2_id);
  std::string encoded(encoded_length, '\0');
  const int rc = argon2id_hash_encoded(kHashPasses, kHashMemoryKib, kHashLanes, password.data(),
                                       password.size(), salt.data(), salt.size(), kHashBytes,
                                       encoded.data(), encoded.size());
  OPENSSL_cleanse(salt.data(), salt.size());
  if (rc != ARGON2_OK) {
    return fail(DomainError::internal(std::string("Password hashing failed: ") +
                                      argon2_error_message(rc)));
  }
  // Cuts at the terminating zero the library wrote; left in the string, it would not be valid
  // base64 and parse_phc would refuse the hash.
  encoded.resize(std::char_traits<char>::length(encoded.c_str()));
  return encoded;
}

Result<bool> verify_password(std::string_view password, std::string_view stored) {
  // Text that is not a PHC string is an error, while a well-formed string with an algorithm,
  // version or cost not accepted here is false, just like a wrong password. A caller cannot tell
  // those last two apart.
  auto phc = parse_phc(stored);
  if (!phc) return fail(DomainError::internal("Invalid password hash: " + phc.error()));

  argon2_type type;
  if (phc->id == "argon2id") {
    type = Argon2_id;
  } else if (phc->id == "argon2i") {
    type = Argon2_i;
  } else if (phc->id == "argon2d") {
    type = Argon2_d;
  } else {
    return false;
  }
  // A string without a version was written before version 0x13 existed.
  const std::uint32_t version = phc->version.value_or(ARGON2_VERSION_10);
  if (version != ARGON2_VERSION_10 && version != ARGON2_VERSION_13) return false;

  std::optional<std::uint32_t> memory_kib, passes, lanes;
  for (const auto& [name, value] : phc->params) {
    std::optional<std::uint32_t>* slot = name == "m"   ? &memory_kib
                                         : name == "t" ? &passes
                                         : name == "p" ? &lanes
                                                       : nullptr;
    if (slot == nullptr) return false;  // a key id or associated data: nothing we hold
    *slot = read_decimal(value);
    if (!*slot) return false;
  }
  if (!memory_kib || !passes || !lanes || !phc->salt || !phc->hash) return false;
  // Must come before argon2_hash, which allocates by these numbers; 262144 KiB, or 256 MiB, still
  // passes. Values that are too low, such as t=0, are left to the library, whose error becomes
  // false below.
  if (*memory_kib > kMemoryKibMax || *passes > kPassesMax || *lanes > kLanesMax) return false;

  // parse_phc checked the characters, but the length or the leftover bits can still make the text
  // undecodable.
  auto salt = base64_decode_unpadded(*phc->salt, false);
  if (!salt) return false;

  // Sized by the stored hash, not by kHashBytes, so hashes of another length can be verified too.
  Bytes computed(phc->hash->size());
  const int rc = argon2_hash(*passes, *memory_kib, *lanes, password.data(), password.size(),
                             salt->data(), salt->size(), computed.data(), computed.size(),
                             nullptr, 0, type, version);
  if (rc != ARGON2_OK) return false;
  const bool equal = constant_time_equals(computed, *phc->hash);
  OPENSSL_cleanse(computed.data(), computed.size());
  return equal;
}

}  // namespace core
