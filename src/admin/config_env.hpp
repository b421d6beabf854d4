// The launcher's config.env beside the executable: one "key=value" line per setting that the
// launcher needs before the server runs (the browser to open).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace admin {

// The folder of the running executable (/proc/self/exe); nullopt when it cannot be read.
std::optional<std::filesystem::path> executable_folder();

// Sets `key` in <folder>/config.env. A file that does not exist is not created. Lines are matched
// one by one: every line whose text after leading white space begins with "key=" is replaced;
// when none does (a commented "#key=" does not count) the line is appended. Lines are joined
// with CR LF. The new content replaces the file through a rename, so a failure leaves the old
// content. A value holding CR or LF is refused.
core::Result<void> upsert_config_env(const std::filesystem::path& folder, std::string_view key, std::string_view value);

}  // namespace admin
