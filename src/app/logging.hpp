// The process-wide log: its level from QUORVANE_LOG and its file quorvane.log in the folder of the
// database, so that an installation's log lies beside its data.
#pragma once

#include <filesystem>
#include <optional>

namespace app {

// The folder of the log file, the first of: the folder of the database that DATABASE_URL names
// (the working folder when the URL is unset, unreadable or names no folder) when it exists or can
// be created; the "Quorvane" folder under APPDATA; the working folder.
std::filesystem::path log_directory();

// Opens quorvane.log for appending (the console when it cannot be opened), sets the level and
// writes the first line "Quorvane v<version> starting...". The log file, or nullopt for the console.
std::optional<std::filesystem::path> init_logging();

}  // namespace app
