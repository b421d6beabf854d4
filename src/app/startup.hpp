// The start-up sequence of the server process, from config.env to serving:
//  1 config.env into the environment        10 default settings
//  2 logging                                 11 permissions and system groups of every company,
//                                               then the groups of users from before groups
//  3 database URL (its ./ folder, its lock)  12 first administrator
//  4 pending restore                         13 integrations master key
//  5 connection pool                         14 the eight background loops
//  6 migrations                              15 application state, API router, files
//  7 company integrity counts                16 listen address
//  8 companies default and system            17 bind
//  9 bank CSV profiles                       18 serve until SIGINT or SIGTERM
// A step that cannot go on stops the start-up with its message (StartupStop); run() writes it to
// the standard error stream and exits with status 101.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/database_lock.hpp"
#include "app/loops.hpp"
#include "app/master_key.hpp"
#include "app/stop.hpp"
#include "app/supervisor.hpp"
#include "core/time.hpp"
#include "http/api.hpp"
#include "http/server.hpp"
#include "storage/db.hpp"

namespace app {

struct StartupOptions {
  // Where config.env is looked for, in order: the executable's folder, then the working folder.
  std::vector<std::filesystem::path> config_folders;
  std::optional<std::filesystem::path> executable_folder;
  LoopTiming loop_timing;
  const core::Clock* clock = &core::default_clock();
  std::size_t worker_threads = 8;
  // How long a start waits for another server on the same database to let go of it. Zero for
  // every start but the successor of a restart, which waits for its predecessor to exit.
  std::chrono::milliseconds database_lock_wait{0};
};

// The options of a real start: this executable's folder and the working folder.
StartupOptions default_startup_options();

// A started server with its loops. Stopping ends the listener (requests in progress are
// answered), then the loops.
class RunningServer {
 public:
  ~RunningServer();
  RunningServer(const RunningServer&) = delete;
  RunningServer& operator=(const RunningServer&) = delete;

  std::uint16_t port() const;
  std::string endpoint() const;
  storage::Pool& pool() { return *pool_; }
  const MasterKey& master_key() const { return master_key_; }
  // The log file, or nullopt when the log went to the console.
  const std::optional<std::filesystem::path>& log_file() const { return log_file_; }

  void stop();

 private:
  friend std::expected<std::unique_ptr<RunningServer>, StartupStop> start(const StartupOptions& options);
  RunningServer() = default;

  // First, so that it is let go of last, after the pool has closed the database.
  std::optional<DatabaseLock> database_lock_;
  std::shared_ptr<storage::Pool> pool_;
  MasterKey master_key_{};
  std::optional<std::filesystem::path> log_file_;
  std::unique_ptr<Supervisor> supervisor_;
  std::shared_ptr<http::Api> api_;
  std::unique_ptr<http::Server> server_;
  bool stopped_ = false;
};

// Steps 1 to 17; the server then serves on its own threads until stop().
std::expected<std::unique_ptr<RunningServer>, StartupStop> start(const StartupOptions& options);

// The process: start, serve until SIGINT or SIGTERM, stop gracefully. The exit status: 0 after a
// stop by signal, 101 after a start-up stop. `arguments` are the command line's after the
// program's name; admin::kAfterRestartArgument marks the successor of a restart.
int run(std::span<char* const> arguments);

}  // namespace app
