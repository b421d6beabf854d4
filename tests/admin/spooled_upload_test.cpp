// The restore upload's multipart splitter, read a window at a time from a file: for every window
// size, including ones that cut the boundary, the headers and the password in two, it must find
// exactly what the in-memory multipart reader finds in the same body, and refuse what it refuses.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "admin/spooled_upload.hpp"
#include "decode/multipart.hpp"
#include "support/temp_dir.hpp"

namespace admin_test {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kBoundary = "Ab12--xY";

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct Expected {
  std::optional<std::string> password;
  std::string filename;
  std::string data;  // every part but "password", in order
};

// What the in-memory reader makes of the body, the way the restore route reads it.
std::optional<Expected> read_in_memory(const std::string& body) {
  auto reader = decode::MultipartReader::open("multipart/form-data; boundary=" + std::string(kBoundary), body);
  if (!reader) return std::nullopt;
  Expected out;
  for (;;) {
    auto part = reader->next();
    if (!part) return std::nullopt;
    if (!*part) return out;
    if ((*part)->name == "password") {
      if (!(*part)->data.empty()) out.password = std::string((*part)->data);
      continue;
    }
    out.filename = (*part)->filename.value_or("");
    out.data += (*part)->data;
  }
}

TEST(SpooledUpload, SplitsAsTheInMemoryReaderDoesAtEveryWindowSize) {
  std::string image = "SQLite format 3";
  image.push_back('\0');
  for (int i = 0; i < 3000; ++i) image.push_back(static_cast<char>(i % 256));
  image += "\r\n--Ab12--x";  // almost a delimiter inside the data
  image += "\r\n";
  const std::string d = "--" + std::string(kBoundary);
  const struct {
    const char* what;
    std::string body;
  } cases[] = {
      {"password then file",
       d + "\r\nContent-Disposition: form-data; name=\"password\"\r\n\r\ngeheim\r\n" + d +
           "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"b.db.enc\"\r\nContent-Type: "
           "application/octet-stream\r\n\r\n" + image + "\r\n" + d + "--\r\n"},
      {"preamble, padding, UTF-8 name, epilogue",
       "preamble\r\n" + d + " \t\r\nContent-Disposition: form-data; name=\"file\"; filename*=UTF-8''back%C3%BCp.db\r\n\r\n" +
           image + "\r\n" + d + "--\r\nepilogue"},
      {"empty password, empty file", d + "\r\nContent-Disposition: form-data; name=\"password\"\r\n\r\n\r\n" + d +
                                         "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"x\"\r\n\r\n\r\n" + d + "--"},
      {"no closing boundary", d + "\r\nContent-Disposition: form-data; name=\"file\"\r\n\r\n" + image},
      {"no disposition", d + "\r\nContent-Type: text/plain\r\n\r\nabc\r\n" + d + "--"},
      {"no headers at all", d + "\r\n\r\nabc\r\n" + d + "--"},
      {"garbage after the boundary", d + "x\r\nContent-Disposition: form-data; name=\"file\"\r\n\r\nabc\r\n" + d + "--"},
      {"no boundary anywhere", "just some bytes"},
      {"empty body", ""},
  };
  testing_support::TempDir dir;
  for (const auto& c : cases) {
    const auto expected = read_in_memory(c.body);
    const fs::path body = dir.path() / "body";
    std::ofstream(body, std::ios::binary) << c.body;
    for (std::size_t window : {1u, 2u, 7u, 13u, 64u, 4096u, 1u << 20}) {
      const fs::path out = dir.path() / "out";
      fs::remove(out);
      auto split = admin::split_spooled_upload(body, kBoundary, out, window);
      ASSERT_EQ(split.has_value(), expected.has_value()) << c.what << " window " << window;
      if (!split) {
        EXPECT_EQ(split.error(), decode::kMultipartParseError) << c.what;
        continue;
      }
      EXPECT_EQ(split->password, expected->password) << c.what << " window " << window;
      EXPECT_EQ(split->filename, expected->filename) << c.what << " window " << window;
      EXPECT_EQ(split->received, expected->data.size()) << c.what << " window " << window;
      EXPECT_TRUE(read_file(out) == expected->data) << c.what << " window " << window;
      EXPECT_EQ(fs::status(out).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    }
  }
  // An over-long password field is refused rather than kept whole.
  const std::string long_password = d + "\r\nContent-Disposition: form-data; name=\"password\"\r\n\r\n" +
                                    std::string(5000, 'p') + "\r\n" + d + "--";
  std::ofstream(dir.path() / "long", std::ios::binary) << long_password;
  fs::remove(dir.path() / "out");
  EXPECT_FALSE(admin::split_spooled_upload(dir.path() / "long", kBoundary, dir.path() / "out", 64));
}

}  // namespace
}  // namespace admin_test
