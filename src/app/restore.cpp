#include "app/restore.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "core/file_bytes.hpp"
#include "core/log.hpp"
#include "storage/backup.hpp"
#include "storage/db.hpp"

namespace app {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kStagedName = "pending_restore.db";
constexpr std::array<std::string_view, 2> kSideSuffixes = {"-wal", "-shm"};
// Set-aside names tried within one second before the activation gives up.
constexpr int kSetAsideAttemptsMax = 100;

bool entry_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

fs::path with_suffix(const fs::path& path, std::string_view suffix) { return fs::path(path.string() + std::string(suffix)); }

void sync_folder(const fs::path& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// Folds the live database's write-ahead log into the file, so that the set-aside copy is whole in
// one file. A database that cannot be opened is moved as it is, side files included.
void fold_write_ahead_log(const storage::DatabaseUrl& url) {
  auto connection = storage::Connection::open(url, std::chrono::milliseconds(5'000));
  if (connection) (void)(*connection)->exec("PRAGMA wal_checkpoint(TRUNCATE)");
}

// The live file and its side files under the first free pre_restore name. Nullopt (with the
// cause) when nothing could be moved; on a partial failure the moved files are put back.
std::expected<fs::path, std::string> set_aside(const fs::path& live, const fs::path& folder, const core::Clock& clock) {
  const std::string stamp = core::format_local(clock.now(), "%Y-%m-%d_%H-%M-%S");
  const bool live_exists = entry_exists(live);
  for (int attempt = 1; attempt <= kSetAsideAttemptsMax; ++attempt) {
    const fs::path aside = folder / (attempt == 1 ? fmt::format("pre_restore_{}.db", stamp)
                                                  : fmt::format("pre_restore_{}_{}.db", stamp, attempt));
    bool taken = entry_exists(aside);
    for (auto suffix : kSideSuffixes) taken = taken || entry_exists(with_suffix(aside, suffix));
    if (taken) continue;

    std::vector<std::pair<fs::path, fs::path>> moved;
    auto undo = [&] {
      for (auto it = moved.rbegin(); it != moved.rend(); ++it) {
        std::error_code ignored;
        fs::rename(it->second, it->first, ignored);
      }
    };
    if (live_exists) {
      if (auto ec = core::rename_no_replace(live, aside)) {
        if (ec == std::errc::file_exists) continue;
        return std::unexpected(ec.message());
      }
      moved.emplace_back(live, aside);
    }
    // The side files belong to the file they lie beside: left in place they would be replayed
    // into the restored database.
    for (auto suffix : kSideSuffixes) {
      const fs::path side = with_suffix(live, suffix);
      if (!entry_exists(side)) continue;
      if (auto ec = core::rename_no_replace(side, with_suffix(aside, suffix))) {
        undo();
        return std::unexpected(fmt::format("{}: {}", side.string(), ec.message()));
      }
      moved.emplace_back(side, with_suffix(aside, suffix));
    }
    return aside;
  }
  return std::unexpected(std::string("no free set-aside name"));
}

}  // namespace

void activate_pending_restore(const storage::DatabaseUrl& url, const core::Clock& clock) {
  const auto file = url.file();
  if (!file) return;
  const fs::path live = *file;
  const fs::path folder = live.has_parent_path() ? live.parent_path() : fs::path(".");
  const fs::path staged = folder / kStagedName;
  if (!entry_exists(staged)) return;

  if (auto checked = storage::check_database_file(staged); !checked) {
    core::log::error("Restore activation failed: {} was not activated: {}", staged.string(), checked.error().text());
    return;
  }

  const bool live_exists = entry_exists(live);
  if (live_exists) fold_write_ahead_log(url);
  bool side_files = false;
  for (auto suffix : kSideSuffixes) side_files = side_files || entry_exists(with_suffix(live, suffix));
  if (live_exists || side_files) {
    auto aside = set_aside(live, folder, clock);
    if (!aside) {
      core::log::error("Kon huidige database niet opzij zetten: {}", aside.error());
      return;
    }
    if (live_exists) core::log::info("Huidige database bewaard als {}", aside->string());
  }

  std::error_code ec;
  fs::rename(staged, live, ec);
  if (ec) {
    core::log::error("Restore activation failed: {}", ec.message());
    return;
  }
  for (auto suffix : kSideSuffixes) {
    if (entry_exists(with_suffix(staged, suffix))) fs::rename(with_suffix(staged, suffix), with_suffix(live, suffix), ec);
  }
  sync_folder(folder);
  core::log::info("Pending restore geactiveerd — nieuwe live database: {}", live.string());
}

}  // namespace app
