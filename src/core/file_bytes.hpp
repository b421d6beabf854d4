// Reading a whole file into memory, for the few places that need its bytes at once.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace core {

// All bytes of the regular file at `path` (never through a final symbolic link). A failure is a
// Storage error reading `failure_prefix` followed by the system's reason.
Result<std::string> read_file_bytes(const std::filesystem::path& path, std::string_view failure_prefix);

}  // namespace core
