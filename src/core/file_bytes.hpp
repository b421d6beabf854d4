// Reading a whole file into memory, for the few places that need its bytes at once, and a rename
// that never replaces what lies at its target.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "core/result.hpp"

namespace core {

// All bytes of the regular file at `path` (never through a final symbolic link). A failure is a
// Storage error reading `failure_prefix` followed by the system's reason.
Result<std::string> read_file_bytes(const std::filesystem::path& path, std::string_view failure_prefix);

// Renames `from` to `to` unless `to` exists: std::errc::file_exists then, and nothing moves. On a
// file system without an atomic no-replace rename the test and the rename are two steps, so
// callers that may race with another writer of the same folder serialise among themselves.
std::error_code rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace core
