/*
 * Picks the log's folder from the environment, opens the process log there and writes its first
 * line, so a config.env has to be applied before init_logging for its values to count.
 */
#include "app/logging.hpp"

#include <system_error>

#include "app/config.hpp"
#include "core/log.hpp"
#include "storage/database_url.hpp"

namespace app {

namespace fs = std::filesystem;

namespace {

fs::path working_folder() {
  std::error_code ec;
  auto cwd = fs::current_path(ec);
  return ec ? fs::path(".") : cwd;
}

}  // namespace

fs::path log_directory() {
  // Only an explicit DATABASE_URL moves the log: the default URL keeps it in the working folder.
  auto url_text = env_text("DATABASE_URL");
  if (!url_text) return working_folder();
  auto url = storage::DatabaseUrl::parse(*url_text);
  if (!url || !url->file()) return working_folder();
  const fs::path folder = url->file()->parent_path();
  // A database path that is a bare file name has an empty parent_path.
  if (folder.empty()) return working_folder();
  std::error_code ec;
  fs::create_directories(folder, ec);
  // The folder itself is checked, since create_directories also returns false for one that already
  // exists.
  if (fs::is_directory(folder, ec)) return folder;
  if (auto appdata = env_text("APPDATA"); appdata && !appdata->empty()) return fs::path(*appdata) / "Quorvane";
  return working_folder();
}

std::optional<fs::path> init_logging() {
  core::log::Level level = core::log::Level::Info;
  // data() serves as a C string here because the view spans a whole literal, which ends in NUL.
  if (auto filter = env_text(kLogFilterVariable.data())) {
    level = core::log::parse_level(*filter).value_or(core::log::Level::Info);
  }
  const fs::path folder = log_directory();
  std::error_code ec;
  fs::create_directories(folder, ec);
  const fs::path file = folder / "quorvane.log";
  const bool opened = core::log::configure_file(file.string(), level);
  core::log::info("Quorvane v{} starting...", QUORVANE_VERSION);
  if (!opened) return std::nullopt;
  return file;
}

}  // namespace app
