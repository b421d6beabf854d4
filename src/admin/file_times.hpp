// File modification times as the API writes them.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace admin {

// The last change of the file in UTC, RFC 3339 with "+00:00"; nullopt when it cannot be read.
std::optional<std::string> modified_rfc3339(const std::filesystem::path& path);

}  // namespace admin
