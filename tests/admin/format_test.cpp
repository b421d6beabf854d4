// The encrypted backup format against an independent implementation (Python's argon2-cffi and
// cryptography), and the refusals a damaged or hostile file must get before anything is used.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>

#include "admin/backup_format.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using admin::BackupCryptoError;

std::vector<std::uint8_t> read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<std::uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_bytes(const fs::path& path, std::span<const std::uint8_t> bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

int python(const std::string& arguments) {
  const fs::path script = testing_support::source_dir() / "tests/admin/backup_format.py";
  const int status = std::system(("/usr/bin/python3 " + script.string() + " " + arguments).c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<std::uint8_t> sample_image() {
  std::vector<std::uint8_t> image(100'000);
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  return image;
}

TEST(BackupFormat, TheIndependentReaderOpensOurFilesAndWeOpenItsFiles) {
  testing_support::TempDir dir;
  const auto image = sample_image();
  write_bytes(dir / "image.db", image);

  // Ours, streamed file to file, read by Python.
  auto written = admin::encrypt_backup_file(dir / "image.db", dir / "ours.db.enc", "geheim wachtwoord");
  ASSERT_TRUE(written.has_value()) << written.error().text();
  EXPECT_EQ(*written, image.size() + 64);
  const auto file = read_bytes(dir / "ours.db.enc");
  ASSERT_EQ(file.size(), image.size() + 64);
  EXPECT_EQ(std::string(file.begin(), file.begin() + 8), "BKHBAK01");
  EXPECT_EQ(std::vector<std::uint8_t>(file.begin() + 8, file.begin() + 20),
            (std::vector<std::uint8_t>{0, 1, 0, 0, 0, 0, 0, 3, 0, 0, 0, 1}));
  EXPECT_EQ((fs::status(dir / "ours.db.enc").permissions() & fs::perms::all), fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_EQ(python("read " + (dir / "ours.db.enc").string() + " 'geheim wachtwoord' " + (dir / "py.db").string()), 0);
  EXPECT_EQ(read_bytes(dir / "py.db"), image);
  EXPECT_EQ(python("read " + (dir / "ours.db.enc").string() + " fout " + (dir / "py2.db").string()), 3);

  // Python's, with other costs than ours, read by us both ways.
  ASSERT_EQ(python("write " + (dir / "image.db").string() + " " + (dir / "theirs.db.enc").string() + " pw 1024 2 2"), 0);
  auto opened = admin::decrypt_backup(read_bytes(dir / "theirs.db.enc"), "pw");
  ASSERT_TRUE(opened.has_value()) << opened.error().text();
  EXPECT_EQ(*opened, image);
  auto streamed = admin::decrypt_backup_file(dir / "theirs.db.enc", dir / "clear.db", "pw");
  ASSERT_TRUE(streamed.has_value()) << streamed.error().text();
  EXPECT_EQ(read_bytes(dir / "clear.db"), image);

  // Fresh salt and nonce per file; the same header start.
  auto again = admin::encrypt_backup(image, "geheim wachtwoord");
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(std::equal(file.begin(), file.begin() + 20, again->begin()));
  EXPECT_FALSE(std::equal(file.begin() + 20, file.begin() + 48, again->begin() + 20));
}

TEST(BackupFormat, DamagedShortOrHostileFilesAreRefusedAndLeaveNoOutput) {
  testing_support::TempDir dir;
  const std::vector<std::uint8_t> image = {'S', 'Q', 'L', 'i', 't', 'e', 1, 2, 3};
  // Cheap costs written by the independent writer keep this test fast.
  write_bytes(dir / "image.db", image);
  ASSERT_EQ(python("write " + (dir / "image.db").string() + " " + (dir / "good.enc").string() + " pw 64 1 1"), 0);
  const auto good = read_bytes(dir / "good.enc");

  auto kind_of = [&](std::vector<std::uint8_t> file, std::string_view password) {
    write_bytes(dir / "case.enc", file);
    std::error_code ignored;
    fs::remove(dir / "out.db", ignored);
    auto result = admin::decrypt_backup_file(dir / "case.enc", dir / "out.db", password);
    EXPECT_FALSE(fs::exists(dir / "out.db")) << "a refused file left its output behind";
    return result ? std::optional<BackupCryptoError::Kind>() : std::optional(result.error().kind);
  };
  using Kind = BackupCryptoError::Kind;
  EXPECT_EQ(kind_of(good, "wrong"), Kind::WrongPassword);
  // A cost (still valid), the salt, the nonce, the ciphertext, the tag: all covered by the tag.
  for (std::size_t offset : {std::size_t{11}, std::size_t{25}, std::size_t{40}, std::size_t{50}, good.size() - 1}) {
    auto flipped = good;
    flipped[offset] ^= 0x01;
    EXPECT_EQ(kind_of(flipped, "pw"), Kind::WrongPassword) << offset;
  }
  auto magic = good;
  magic[0] = 'X';
  EXPECT_EQ(kind_of(magic, "pw"), Kind::NotABackup);
  EXPECT_EQ(kind_of(std::vector<std::uint8_t>(good.begin(), good.begin() + 63), "pw"), Kind::TooShort);
  EXPECT_EQ(kind_of(std::vector<std::uint8_t>(63, 'x'), "pw"), Kind::TooShort);

  // A stored time cost of 10^9 is refused before any work: at once, not after hours.
  auto hostile = good;
  hostile[12] = 0x3B, hostile[13] = 0x9A, hostile[14] = 0xCA, hostile[15] = 0x00;
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(kind_of(hostile, "pw"), Kind::KeyDerivation);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
  auto zero_passes = good;
  zero_passes[15] = 0;
  EXPECT_EQ(kind_of(zero_passes, "pw"), Kind::KeyDerivation);

  // The API's answers.
  auto wrong = admin::map_backup_decrypt_error({Kind::WrongPassword, {}});
  EXPECT_EQ(wrong.text(), "error.backup.wrong_password");
  auto short_file = admin::map_backup_decrypt_error({Kind::TooShort, {}});
  EXPECT_EQ(short_file.text(), "error.backup.decrypt_failed|msg=Backup-bestand is te kort om geldig te zijn");

  // An empty image makes a 64-byte file that opens to nothing.
  auto empty = admin::encrypt_backup({}, "pw");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->size(), 64u);
  auto back = admin::decrypt_backup(*empty, "pw");
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(back->empty());
}

}  // namespace
