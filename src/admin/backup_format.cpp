/*
 * Seals a database image into an encrypted backup and opens it again, on files, memory buffers or
 * an image handed out by a callback. Two stream loops do the work and see only a Source that reads
 * exact counts and a Sink that writes; the public functions wrap descriptors or buffers in these
 * and decide what becomes of partial output. Sealing has two steps, header and key first and the
 * bytes second, so the slow derivation can finish before an image is taken. Decryption passes
 * plaintext on before the tag is checked, so its output counts only once the call has succeeded.
 */
#include "admin/backup_format.hpp"

#include <argon2.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <system_error>

#include <fmt/format.h>

#include "core/crypto.hpp"
#include "core/seal.hpp"

namespace admin {

namespace fs = std::filesystem;

namespace {

// The salt, nonce and tag sizes are part of the file layout: 8 magic + 3 * 4 costs + 16 salt + 12
// nonce = 48 header bytes, and 16 more for the tag give the overhead of 64. Changing one breaks
// the fixed offsets 20 and 36 used below.
constexpr std::size_t kSaltBytes = 16;
constexpr std::size_t kNonceBytes = 12;
constexpr std::size_t kTagBytes = 16;
// The piece size is not stored in the file, so it can change without affecting existing backups;
// it must fit the int that OpenSSL takes as a length.
constexpr std::size_t kPieceBytes = 256 * 1024;

using Error = BackupCryptoError;

std::unexpected<Error> fail(Error::Kind kind, std::string detail = {}) {
  return std::unexpected(Error{kind, std::move(detail)});
}

// Takes the oldest error of this thread's OpenSSL queue and drops the rest, so that a later
// failure does not report a leftover from this one.
std::string openssl_text() {
  const unsigned long code = ERR_get_error();
  if (code == 0) return "unknown OpenSSL error";
  char buffer[256];
  ERR_error_string_n(code, buffer, sizeof buffer);
  ERR_clear_error();
  return buffer;
}

// Big-endian whatever the host's byte order: 65536 is stored as 00 01 00 00.
void put_u32(std::uint8_t* out, std::uint32_t value) {
  out[0] = static_cast<std::uint8_t>(value >> 24);
  out[1] = static_cast<std::uint8_t>(value >> 16);
  out[2] = static_cast<std::uint8_t>(value >> 8);
  out[3] = static_cast<std::uint8_t>(value);
}

std::uint32_t get_u32(const std::uint8_t* in) {
  // Each byte is widened to 32 bits unsigned before the shift; as a plain int, a first byte of 128
  // or more would be shifted into the sign bit.
  return (std::uint32_t{in[0]} << 24) | (std::uint32_t{in[1]} << 16) | (std::uint32_t{in[2]} << 8) | std::uint32_t{in[3]};
}

// Where the bytes come from and go to: a file descriptor or a buffer.
struct Source {
  // The total is fixed before streaming starts and sets the number of bytes the loops ask for;
  // read_exact either fills the whole count or returns false.
  std::uint64_t size_bytes = 0;
  std::function<bool(std::uint8_t*, std::size_t)> read_exact;
};
using Sink = std::function<bool(const std::uint8_t*, std::size_t)>;

// Owns the OpenSSL context until the end of the scope, on early returns too. The allocation may
// yield null, which the users test before the first call; freeing null does nothing. Keep it a
// local: a copy would free the same context twice.
struct CipherContext {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherContext() { EVP_CIPHER_CTX_free(ctx); }
};

// Wipes the key when it goes out of scope, so the error returns need no cleanup of their own.
struct WipedKey {
  BackupKey key{};
  ~WipedKey() { core::wipe(std::span<std::uint8_t>(key)); }
};

// The header (fresh salt and nonce) and key of one new encrypted file.
struct Sealing {
  std::array<std::uint8_t, kBackupHeaderBytes> header{};
  WipedKey key;
};

// Fills the header in file order (magic at 0, costs at 8, 12 and 16, salt at 20, nonce at 36) and
// derives the key from the salt just written. One Sealing is for one file: GCM must never use the
// same key and nonce for two different images.
BackupResult<void> prepare_sealing(Sealing& sealing, std::string_view password) {
  auto& header = sealing.header;
  std::memcpy(header.data(), kBackupMagic.data(), kBackupMagic.size());
  put_u32(header.data() + 8, kBackupMemoryKib);
  put_u32(header.data() + 12, kBackupPasses);
  put_u32(header.data() + 16, kBackupLanes);
  auto salt_and_nonce = core::random_bytes(kSaltBytes + kNonceBytes);
  if (!salt_and_nonce) return fail(Error::Kind::Crypto, "no random bytes");
  // One draw of 28 random bytes covers both fields: the first 16 land at offset 20 as the salt,
  // the other 12 at offset 36 as the nonce.
  std::memcpy(header.data() + 20, salt_and_nonce->data(), kSaltBytes + kNonceBytes);
  auto derived = derive_backup_key(password, std::span<const std::uint8_t, 16>(header.data() + 20, 16),
                                   kBackupMemoryKib, kBackupPasses, kBackupLanes);
  if (!derived) return std::unexpected(derived.error());
  sealing.key.key = *derived;
  // The key was copied into the WipedKey, so the copy inside the result has to be wiped
  // separately.
  core::wipe(std::span<std::uint8_t>(*derived));
  return {};
}

// Writes header, ciphertext and tag to the sink and returns their total. An image of 600000 bytes
// goes through in pieces of 262144, 262144 and 75712 bytes and gives 600064. On failure the sink
// may already hold part of the file; the caller discards it.
BackupResult<std::uint64_t> seal_stream(const Sealing& sealing, const Source& source, const Sink& sink) {
  const auto& header = sealing.header;
  const auto& key = sealing.key;
  CipherContext cipher;
  int length = 0;
  // The order matters: choose the cipher, set the nonce length, then give key and nonce. The last
  // call has a null output, which makes the header associated data: authenticated, not encrypted,
  // and it must come before the first piece of the image.
  if (!cipher.ctx || EVP_EncryptInit_ex(cipher.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(cipher.ctx, EVP_CTRL_GCM_SET_IVLEN, kNonceBytes, nullptr) != 1 ||
      EVP_EncryptInit_ex(cipher.ctx, nullptr, nullptr, key.key.data(), header.data() + 36) != 1 ||
      EVP_EncryptUpdate(cipher.ctx, nullptr, &length, header.data(), static_cast<int>(header.size())) != 1) {
    return fail(Error::Kind::Crypto, openssl_text());
  }
  if (!sink(header.data(), header.size())) return fail(Error::Kind::Io, "write failed");
  std::vector<std::uint8_t> in(kPieceBytes);
  // GCM gives out as many bytes as it takes in; the extra 32 are headroom.
  std::vector<std::uint8_t> out(kPieceBytes + 32);
  std::uint64_t left = source.size_bytes;
  std::uint64_t written = header.size();
  while (left > 0) {
    const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(left, kPieceBytes));
    if (!source.read_exact(in.data(), piece)) return fail(Error::Kind::Io, "read failed");
    if (EVP_EncryptUpdate(cipher.ctx, out.data(), &length, in.data(), static_cast<int>(piece)) != 1) {
      return fail(Error::Kind::Crypto, openssl_text());
    }
    if (length > 0 && !sink(out.data(), static_cast<std::size_t>(length))) return fail(Error::Kind::Io, "write failed");
    written += static_cast<std::uint64_t>(length);
    left -= piece;
  }
  // This buffer held plaintext of the database.
  core::wipe(std::span<std::uint8_t>(in));
  std::array<std::uint8_t, kTagBytes> tag{};
  // The tag exists only after the final call, so it can only be written at the end of the file.
  if (EVP_EncryptFinal_ex(cipher.ctx, out.data(), &length) != 1 ||
      EVP_CIPHER_CTX_ctrl(cipher.ctx, EVP_CTRL_GCM_GET_TAG, kTagBytes, tag.data()) != 1) {
    return fail(Error::Kind::Crypto, openssl_text());
  }
  if (length > 0 && !sink(out.data(), static_cast<std::size_t>(length))) return fail(Error::Kind::Io, "write failed");
  if (!sink(tag.data(), tag.size())) return fail(Error::Kind::Io, "write failed");
  return written + static_cast<std::uint64_t>(length) + tag.size();
}

BackupResult<std::uint64_t> encrypt_stream(const Source& source, const Sink& sink, std::string_view password) {
  Sealing sealing;
  if (auto prepared = prepare_sealing(sealing, password); !prepared) return std::unexpected(prepared.error());
  return seal_stream(sealing, source, sink);
}

// Reverses seal_stream and returns the number of plaintext bytes. A file of exactly 64 bytes has
// no ciphertext and yields 0 bytes if its tag matches. The sink receives plaintext that is still
// unverified, so a caller must drop it on any error.
BackupResult<std::uint64_t> decrypt_stream(const Source& source, const Sink& sink, std::string_view password) {
  // The length test comes first, so a short file is "too short" whatever its first bytes are.
  if (source.size_bytes < kBackupOverheadBytes) return fail(Error::Kind::TooShort);
  std::array<std::uint8_t, kBackupHeaderBytes> header{};
  if (!source.read_exact(header.data(), header.size())) return fail(Error::Kind::Io, "read failed");
  if (std::memcmp(header.data(), kBackupMagic.data(), kBackupMagic.size()) != 0) return fail(Error::Kind::NotABackup);

  WipedKey key;
  {
    // The costs come from the file, not from this system's constants, so backups written with
    // other costs stay readable within the maxima. They are not yet authenticated at this point;
    // derive_backup_key bounds them before it does any work. A changed cost or salt leads to
    // another key and so to a tag mismatch.
    auto derived = derive_backup_key(password, std::span<const std::uint8_t, 16>(header.data() + 20, 16),
                                     get_u32(header.data() + 8), get_u32(header.data() + 12),
                                     get_u32(header.data() + 16));
    if (!derived) return std::unexpected(derived.error());
    key.key = *derived;
    core::wipe(std::span<std::uint8_t>(*derived));
  }
  CipherContext cipher;
  int length = 0;
  // Same order as in seal_stream, with the header as read from the file as associated data; a
  // single differing header byte makes the final check fail.
  if (!cipher.ctx || EVP_DecryptInit_ex(cipher.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(cipher.ctx, EVP_CTRL_GCM_SET_IVLEN, kNonceBytes, nullptr) != 1 ||
      EVP_DecryptInit_ex(cipher.ctx, nullptr, nullptr, key.key.data(), header.data() + 36) != 1 ||
      EVP_DecryptUpdate(cipher.ctx, nullptr, &length, header.data(), static_cast<int>(header.size())) != 1) {
    return fail(Error::Kind::Crypto, openssl_text());
  }
  std::vector<std::uint8_t> in(kPieceBytes);
  std::vector<std::uint8_t> out(kPieceBytes + 32);
  // Cannot wrap below zero, because the length test above guarantees at least 64 bytes. What
  // remains after this count is the tag, which must not be fed to the cipher as ciphertext.
  std::uint64_t left = source.size_bytes - kBackupOverheadBytes;
  std::uint64_t written = 0;
  while (left > 0) {
    const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(left, kPieceBytes));
    if (!source.read_exact(in.data(), piece)) return fail(Error::Kind::Io, "read failed");
    if (EVP_DecryptUpdate(cipher.ctx, out.data(), &length, in.data(), static_cast<int>(piece)) != 1) {
      return fail(Error::Kind::Crypto, openssl_text());
    }
    if (length > 0 && !sink(out.data(), static_cast<std::size_t>(length))) return fail(Error::Kind::Io, "write failed");
    written += static_cast<std::uint64_t>(length);
    left -= piece;
  }
  // On the decrypting side it is the output buffer that held plaintext.
  core::wipe(std::span<std::uint8_t>(out));
  std::array<std::uint8_t, kTagBytes> tag{};
  if (!source.read_exact(tag.data(), tag.size())) return fail(Error::Kind::Io, "read failed");
  if (EVP_CIPHER_CTX_ctrl(cipher.ctx, EVP_CTRL_GCM_SET_TAG, kTagBytes, tag.data()) != 1) {
    return fail(Error::Kind::Crypto, openssl_text());
  }
  // The tag is compared here. A mismatch cannot tell a wrong password from altered bytes, so both
  // are reported as WrongPassword.
  if (EVP_DecryptFinal_ex(cipher.ctx, out.data(), &length) != 1) {
    ERR_clear_error();
    return fail(Error::Kind::WrongPassword);
  }
  return written;
}

// The span is not copied, so the bytes must outlive the Source. The offset is shared because
// std::function may copy the lambda, and the copies must go on from the same position.
Source memory_source(std::span<const std::uint8_t> bytes) {
  auto offset = std::make_shared<std::size_t>(0);
  return Source{bytes.size(), [bytes, offset](std::uint8_t* out, std::size_t count) {
                  // The offset never passes the size, so the subtraction cannot wrap; a request
                  // beyond the end fails without moving the offset.
                  if (bytes.size() - *offset < count) return false;
                  std::memcpy(out, bytes.data() + *offset, count);
                  *offset += count;
                  return true;
                }};
}

// Keeps a reference: the vector must outlive the Sink.
Sink memory_sink(std::vector<std::uint8_t>& out) {
  return [&out](const std::uint8_t* data, std::size_t count) {
    out.insert(out.end(), data, data + count);
    return true;
  };
}

// A read may return fewer bytes than asked, so it loops until the count is met. An interrupted
// call is repeated; end of file before the count is a failure, as is an error.
bool read_fd_exact(int fd, std::uint8_t* out, std::size_t count) {
  while (count > 0) {
    const auto n = ::read(fd, out, count);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    out += n;
    count -= static_cast<std::size_t>(n);
  }
  return true;
}

// The counterpart for writing: a short write goes on with the remaining bytes.
bool write_fd_all(int fd, const std::uint8_t* data, std::size_t count) {
  while (count > 0) {
    const auto n = ::write(fd, data, count);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    count -= static_cast<std::size_t>(n);
  }
  return true;
}

std::string errno_text(int error) { return std::error_code(error, std::generic_category()).message(); }

// Closes the descriptor on every way out of the scope; -1 means nothing was opened. Do not copy
// it, or the descriptor would be closed twice.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

using StreamFn = BackupResult<std::uint64_t> (*)(const Source&, const Sink&, std::string_view);

// The shared frame of both file directions; run is encrypt_stream or decrypt_stream. The input is
// opened first, so a missing input leaves no output behind.
BackupResult<std::uint64_t> file_to_file(const fs::path& input, const fs::path& output, std::string_view password,
                                         StreamFn run) {
  Fd in;
  in.fd = ::open(input.c_str(), O_RDONLY | O_CLOEXEC);
  if (in.fd < 0) return fail(Error::Kind::Io, fmt::format("open: {}", errno_text(errno)));
  struct stat info {};
  if (::fstat(in.fd, &info) != 0) return fail(Error::Kind::Io, fmt::format("stat: {}", errno_text(errno)));
  Fd out;
  // O_EXCL makes an existing output an error, and that error returns before the unlink below, so a
  // file that was there already is never removed.
  out.fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (out.fd < 0) return fail(Error::Kind::Io, fmt::format("create: {}", errno_text(errno)));
  const int in_fd = in.fd;
  const int out_fd = out.fd;
  // The size is taken once: a file that shrinks meanwhile ends in "read failed", and bytes
  // appended later are not read.
  Source source{static_cast<std::uint64_t>(info.st_size),
                [in_fd](std::uint8_t* data, std::size_t count) { return read_fd_exact(in_fd, data, count); }};
  Sink sink = [out_fd](const std::uint8_t* data, std::size_t count) { return write_fd_all(out_fd, data, count); };
  auto result = run(source, sink, password);
  // A run counts as successful only when its bytes have been flushed; a failed fsync takes the
  // same cleanup path as a failed run.
  if (result && ::fsync(out.fd) != 0) result = fail(Error::Kind::Io, fmt::format("fsync: {}", errno_text(errno)));
  if (!result) {
    // Nothing of a failed run may be used: a decryption's bytes are unverified until the tag.
    ::unlink(output.c_str());
  }
  return result;
}

}  // namespace

std::string BackupCryptoError::text() const {
  switch (kind) {
    case Kind::NotABackup: return "Niet een geldige Quorvane-backup";
    case Kind::WrongPassword: return "Onjuist backup-wachtwoord";
    case Kind::KeyDerivation: return fmt::format("Key derivation mislukt: {}", detail);
    case Kind::Crypto: return fmt::format("Decrypt/encrypt mislukt: {}", detail);
    case Kind::TooShort: return "Backup-bestand is te kort om geldig te zijn";
    case Kind::Io: return detail;
  }
  // Reached only for a value outside the enum; the switch has no default, so compilers can warn
  // about a kind left out.
  return detail;
}

// Deterministic: the same password, salt and costs give the same key, which is how a reader gets
// back the writer's key. Only the upper bounds are tested here; costs that are too small, such as
// 0 passes, are refused by argon2 itself and come back as KeyDerivation too.
BackupResult<BackupKey> derive_backup_key(std::string_view password, std::span<const std::uint8_t, 16> salt,
                                          std::uint32_t m_cost, std::uint32_t t_cost, std::uint32_t p_cost) {
  if (m_cost > kBackupMemoryKibMax || t_cost > kBackupPassesMax || p_cost > kBackupLanesMax) {
    return fail(Error::Kind::KeyDerivation,
                fmt::format("stored costs m={} t={} p={} exceed the accepted maximum (m={} t={} p={})", m_cost, t_cost,
                            p_cost, kBackupMemoryKibMax, kBackupPassesMax, kBackupLanesMax));
  }
  BackupKey key{};
  // The library takes the passes before the memory, the reverse of this function's own parameter
  // order.
  const int rc = argon2id_hash_raw(t_cost, m_cost, p_cost, password.data(), password.size(), salt.data(), salt.size(),
                                   key.data(), key.size());
  if (rc != ARGON2_OK) return fail(Error::Kind::KeyDerivation, argon2_error_message(rc));
  return key;
}

BackupResult<std::vector<std::uint8_t>> encrypt_backup(std::span<const std::uint8_t> image, std::string_view password) {
  std::vector<std::uint8_t> out;
  out.reserve(image.size() + kBackupOverheadBytes);
  auto done = encrypt_stream(memory_source(image), memory_sink(out), password);
  if (!done) return std::unexpected(done.error());
  return out;
}

BackupResult<std::vector<std::uint8_t>> decrypt_backup(std::span<const std::uint8_t> file, std::string_view password) {
  std::vector<std::uint8_t> out;
  // Below 64 bytes the subtraction would wrap to a huge number, hence the test. The reserve covers
  // the whole plaintext, so the vector never regrows and leaves no stray copies that the wipe
  // below would miss.
  out.reserve(file.size() > kBackupOverheadBytes ? file.size() - kBackupOverheadBytes : 0);
  auto done = decrypt_stream(memory_source(file), memory_sink(out), password);
  if (!done) {
    core::wipe(std::span<std::uint8_t>(out));
    return std::unexpected(done.error());
  }
  return out;
}

BackupResult<std::uint64_t> encrypt_backup_file(const fs::path& image, const fs::path& output, std::string_view password) {
  return file_to_file(image, output, password, &encrypt_stream);
}

BackupResult<std::uint64_t> decrypt_backup_file(const fs::path& file, const fs::path& output, std::string_view password) {
  return file_to_file(file, output, password, &decrypt_stream);
}

// Order of work: derive the key, create the output, take the image, stream, let the image go,
// flush. A failed derivation or an existing output therefore returns before take_image is called.
BackupResult<std::uint64_t> encrypt_backup_image(const std::function<core::Result<storage::DatabaseImage>()>& take_image,
                                                 const fs::path& output, std::string_view password) {
  // The derivation is the slow part and needs no image: the writer is held only afterwards.
  Sealing sealing;
  if (auto prepared = prepare_sealing(sealing, password); !prepared) return std::unexpected(prepared.error());
  Fd out;
  out.fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (out.fd < 0) return fail(Error::Kind::Io, fmt::format("create: {}", errno_text(errno)));
  const int out_fd = out.fd;
  Sink sink = [out_fd](const std::uint8_t* data, std::size_t count) { return write_fd_all(out_fd, data, count); };
  BackupResult<std::uint64_t> result = fail(Error::Kind::Io, "no image");
  {
    auto image = take_image();
    if (!image) {
      result = fail(Error::Kind::Io, image.error().text());
    } else {
      // The reader is moved out of the image, but the image itself stays alive until the block
      // ends, so whatever it holds lasts for the whole stream.
      result = seal_stream(sealing, Source{image->size_bytes, std::move(image->read_exact)}, sink);
    }
  }  // the image, and the writer it holds, are let go before the file is flushed
  if (result && ::fsync(out.fd) != 0) result = fail(Error::Kind::Io, fmt::format("fsync: {}", errno_text(errno)));
  if (!result) ::unlink(output.c_str());
  return result;
}

// Tests the first 8 bytes only, without a password; a true result does not say that the rest of
// the file is intact.
bool starts_with_backup_magic(const fs::path& file) {
  Fd in;
  in.fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (in.fd < 0) return false;
  std::array<std::uint8_t, 8> head{};
  if (!read_fd_exact(in.fd, head.data(), head.size())) return false;
  return std::memcmp(head.data(), kBackupMagic.data(), head.size()) == 0;
}

// Sorts failures by who can act on them: I/O becomes a storage error, the rest validation errors.
// TooShort, for instance, becomes "error.backup.decrypt_failed|msg=Backup-bestand is te kort om
// geldig te zijn".
core::DomainError map_backup_decrypt_error(const BackupCryptoError& error) {
  if (error.kind == BackupCryptoError::Kind::Io) return core::DomainError::storage(fmt::format("decrypt: {}", error.detail));
  if (error.kind == BackupCryptoError::Kind::WrongPassword) {
    return core::DomainError::validation("error.backup.wrong_password");
  }
  return core::DomainError::validation(fmt::format("error.backup.decrypt_failed|msg={}", error.text()));
}

}  // namespace admin
