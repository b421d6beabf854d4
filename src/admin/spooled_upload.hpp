// The restore upload's multipart body, read from the file the server spooled it to a window at
// a time, so that a database-sized upload never sits in memory: the file part goes straight on
// to a file of its own, the small password field is kept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace admin {

struct SplitUpload {
  std::optional<std::string> password;  // the "password" field, when sent and not empty
  std::string filename;                 // the file part's name ("" when it had none)
  std::uint64_t received = 0;           // bytes written to the output file
};

// The start of the refusal of an upload that could not be read back or written on (a full disk):
// a fault of the disk, never of the upload.
inline constexpr std::string_view kUploadNotStored = "read: the upload could not be stored";

// Splits the multipart/form-data body in `body` (parts separated by `boundary`): the "password"
// part is kept, the data of every other part is appended to `out` (which must not exist yet; it
// is made 0600). Any break in the format gives decode::kMultipartParseError, a file that cannot
// be opened or written kUploadNotStored and its cause. `window_bytes` is the size of one read
// (smaller in tests, to move the part borders across reads).
std::expected<SplitUpload, std::string> split_spooled_upload(const std::filesystem::path& body,
                                                             std::string_view boundary,
                                                             const std::filesystem::path& out,
                                                             std::size_t window_bytes = 1 << 20);

}  // namespace admin
