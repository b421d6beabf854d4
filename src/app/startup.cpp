#include "app/startup.hpp"

#include "admin/routes.hpp"

#include <signal.h>
#include <sys/resource.h>
#include <time.h>

#include <cstdio>
#include <system_error>

#include <fmt/format.h>

#include "admin/backup_files.hpp"
#include "admin/restart.hpp"
#include "app/application.hpp"
#include "app/config.hpp"
#include "app/logging.hpp"
#include "app/restore.hpp"
#include "app/routes.hpp"
#include "app/seeding.hpp"
#include "approvals/rules.hpp"
#include "companies/downloads.hpp"
#include "companies/purge.hpp"
#include "core/debug_text.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "documents/routes.hpp"
#include "documents/upload_sink.hpp"
#include "http/app_state.hpp"
#include "http/rate_limiter.hpp"
#include "http/spool_files.hpp"
#include "storage/companies.hpp"
#include "storage/database_url.hpp"
#include "storage/migrations.hpp"
#include "storage/settings.hpp"
#include "xaf/routes.hpp"

namespace app {

namespace fs = std::filesystem;

namespace {

// The successor of a restart may find its predecessor still finishing its last requests.
constexpr std::chrono::milliseconds kSuccessorLockWait{30'000};

std::unexpected<StartupStop> stop_with(std::string message, std::string cause = {}) {
  return std::unexpected(StartupStop{std::move(message), std::move(cause)});
}

// For a URL relative to the working folder ("sqlite:./data/quorvane.db") the database's folder
// is created, so that a first start in an empty folder works. Other URLs name a place the
// administrator chose; a folder missing there shows up as a failing connection.
void prepare_database_folder(const storage::DatabaseUrl& url) {
  if (!url.path.starts_with("./")) return;
  const auto file = url.file();
  if (!file || !file->has_parent_path()) return;
  std::error_code ignored;
  fs::create_directories(file->parent_path(), ignored);
}

// The spool's bounds where the environment sets them; the message of a value that is no count.
std::expected<void, std::string> spool_bounds_from_env(http::ServerOptions& options) {
  const auto read = [](const char* name, std::uint64_t& into) -> std::expected<void, std::string> {
    const auto text = env_text(name);
    if (!text) return {};
    const auto bytes = parse_mebibytes(*text);
    if (!bytes) return std::unexpected(fmt::format("{} must be a number of MiB, not '{}'", name, *text));
    into = *bytes;
    return {};
  };
  if (auto spool = read(kReplySpoolVariable, options.reply_spool_bytes_max); !spool) return spool;
  return read(kDiskReserveVariable, options.spool_disk_free_bytes_min);
}

// The hard limit of open files; nullopt where it is unknown or unlimited.
std::optional<std::uint64_t> open_files_hard_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_max == RLIM_INFINITY) return std::nullopt;
  return static_cast<std::uint64_t>(limit.rlim_max);
}

// The connection table's size and an address's share where the environment sets them; the message
// of a value out of range, or of a share set above the table. Unset, the table is the default the
// hard limit of open files allows (the log says when that is less than the full default), and the
// share is the default 128 or the table where that is smaller.
std::expected<void, std::string> connection_limits_from_env(http::ServerOptions& options) {
  const auto read = [](const char* name, std::size_t& into) -> std::expected<bool, std::string> {
    const auto text = env_text(name);
    if (!text) return false;
    const auto count = parse_count(*text, kConnectionsSettingMax);
    if (!count) {
      return std::unexpected(
          fmt::format("{} must be a whole number from 1 to {}, not '{}'", name, kConnectionsSettingMax, *text));
    }
    into = static_cast<std::size_t>(*count);
    return true;
  };
  const auto table = read(kConnectionsMaxVariable, options.connections_max);
  if (!table) return std::unexpected(table.error());
  if (!*table) {
    const auto hard = open_files_hard_limit();
    options.connections_max = static_cast<std::size_t>(default_connections_max(hard));
    if (options.connections_max < kConnectionsDefault) {
      core::log::warn(
          "The hard limit of open files is {}, below the {} a table of {} connections takes at {} a connection: the "
          "table holds {} connections. Raise the hard limit (ulimit -Hn, or LimitNOFILE= for a service) for the "
          "full table, or set {}.",
          *hard, kConnectionsDefault * kOpenFilesPerConnection, kConnectionsDefault, kOpenFilesPerConnection,
          options.connections_max, kConnectionsMaxVariable);
    }
  }
  const auto share = read(kConnectionsPerAddressVariable, options.connections_per_peer_max);
  if (!share) return std::unexpected(share.error());
  if (!*share) {
    options.connections_per_peer_max = std::min(options.connections_per_peer_max, options.connections_max);
  } else if (options.connections_per_peer_max > options.connections_max) {
    return std::unexpected(fmt::format("{} ({}) must not be above {} ({})", kConnectionsPerAddressVariable,
                                       options.connections_per_peer_max, kConnectionsMaxVariable,
                                       options.connections_max));
  }
  return {};
}

// Warns when the limit of open files (raised to the hard one by run()) is below what the table
// may take: new clients would then wait in the kernel's queue while the table is full.
void warn_if_open_files_short(std::size_t connections_max) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return;
  const rlim_t wanted = kOpenFilesPerConnection * static_cast<rlim_t>(connections_max);
  if (limit.rlim_cur >= wanted) return;
  core::log::warn(
      "The limit of open files is {}, below the {} a full connection table of {} may take: new clients may wait while "
      "the table is full. Raise the hard limit (ulimit -Hn, or LimitNOFILE= for a service).",
      limit.rlim_cur, wanted, connections_max);
}

// Warns of a value of `trusted_proxies` that does not do what its operator may think: a range of
// every address believes every client's own forwarding header, and a value stored before the save
// checked it may hold entries that are no address or more than are read.
void warn_of_trusted_proxies(storage::Pool& pool) {
  const auto parsed = http::TrustedProxies::parse(storage::get_setting(pool, "default", "trusted_proxies", ""));
  if (parsed.everyone) {
    core::log::warn(
        "trusted_proxies holds {}, a range of every address: each client that sends X-Forwarded-For names its own "
        "address to the sign-in and other limits. Name the reverse proxies alone.",
        *parsed.everyone);
  }
  if (parsed.invalid) {
    core::log::warn("trusted_proxies holds {}, which is no address or range: it is passed over",
                    core::debug_quoted(core::utf8_prefix(*parsed.invalid, 80)));
  }
  if (parsed.entries > http::TrustedProxies::kEntriesMax) {
    core::log::warn("trusted_proxies holds {} entries: only the first {} are read", parsed.entries,
                    http::TrustedProxies::kEntriesMax);
  }
}

}  // namespace

StartupOptions default_startup_options() {
  StartupOptions options;
  options.executable_folder = executable_folder();
  if (options.executable_folder) options.config_folders.push_back(*options.executable_folder);
  std::error_code ec;
  auto cwd = fs::current_path(ec);
  if (!ec) options.config_folders.push_back(cwd);
  return options;
}

RunningServer::~RunningServer() { stop(); }

std::uint16_t RunningServer::port() const { return server_ ? server_->port() : 0; }

std::string RunningServer::endpoint() const { return server_ ? server_->local_endpoint() : std::string(); }

void RunningServer::stop() {
  if (stopped_) return;
  stopped_ = true;
  if (server_) server_->stop();
  if (supervisor_) supervisor_->stop();
  if (api_) api_->flush_audit();
}

std::expected<std::unique_ptr<RunningServer>, StartupStop> start(const StartupOptions& options) {
  // Steps 1 and 2 change the environment and the log; no thread of ours runs yet.
  load_config_env(options.config_folders);
  ::tzset();
  const auto log_file = init_logging();

  const std::string url_text = database_url_from_env();
  auto url = storage::DatabaseUrl::parse(url_text);
  std::optional<DatabaseLock> database_lock;
  if (url) {
    prepare_database_folder(*url);
    // Before anything touches the file: a restore staged for the next start, the schema and the
    // port all belong to the one server that holds the database.
    if (const auto file = url->file()) {
      auto locked = DatabaseLock::acquire(*file, options.database_lock_wait);
      if (!locked) {
        core::log::error("{}", locked.error().text());
        return std::unexpected(locked.error());
      }
      database_lock = std::move(*locked);
    }
    activate_pending_restore(*url, *options.clock);
    // A restore upload cut off by a crash leaves its spool file behind, and a database download
    // its copy of the database; nothing else removes them.
    if (const auto folder = http::spool_folder(*url)) {
      http::remove_stale_spool_files(*folder);
      companies::remove_stale_download_copies(*folder);
    }
  }
  if (!url) return stop_with("Failed to connect to database", url.error().text());

  std::unique_ptr<RunningServer> running(new RunningServer());
  running->database_lock_ = std::move(database_lock);
  running->log_file_ = log_file;
  auto pool = storage::Pool::connect(*url);
  if (!pool) return stop_with("Failed to connect to database", pool.error().text());
  running->pool_ = std::move(*pool);
  storage::Pool& db = *running->pool_;
  if (running->database_lock_) {
    // A new database, or a restore just put in place, is a file the lock does not hold yet.
    if (auto covered = running->database_lock_->cover(*url->file()); !covered) {
      core::log::error("{}", covered.error().text());
      return std::unexpected(covered.error());
    }
  }

  if (const auto migrated = storage::run_migrations(db); migrated.failure) {
    return stop_with(fmt::format("Migration {} could not be applied", migrated.failure->script),
                     migrated.failure->reason);
  }
  // What earlier versions left in the companies: ids stored with blanks around them, and
  // scenarios of purged companies. Each logs what it did, before the count of rows whose company
  // is gone.
  storage::trim_company_ids(db);
  companies::remove_orphaned_scenarios(db);
  storage::check_company_integrity(db);  // logs its own warnings and total
  if (auto seeded = seed_fixed_data(db); !seeded) return std::unexpected(seeded.error());
  if (const auto migrated = storage::run_migrations_after_seeding(db); migrated.failure) {
    return stop_with(fmt::format("Migration {} could not be applied", migrated.failure->script),
                     migrated.failure->reason);
  }
  approvals::log_rules_no_one_can_decide(db);

  const bool single_user = parse_single_user(env_text("QUORVANE_SINGLE_USER"));
  if (auto admin = ensure_first_admin(db, url_text, env_text("ADMIN_PASSWORD"), single_user); !admin) {
    return std::unexpected(admin.error());
  }
  auto key = load_or_create_master_key(db, *url);
  if (!key) return stop_with("integraties: master-key initialisatie mislukt", key.error());
  running->master_key_ = *key;
  db.set_seal_key(*key);
  storage::seal_clear_secret_settings(db);
  // Document uploads cut off by a crash leave their staged file behind, as restore uploads do.
  documents::remove_stale_uploads(db);

  LoopInputs inputs;
  inputs.pool = running->pool_;
  inputs.database_file = url->file().value_or(fs::path());
  inputs.clock = options.clock;
  inputs.backup_file_encryptor = admin::backup_file_encryptor();
  running->supervisor_ = std::make_unique<Supervisor>(options.loop_timing.restart_pause);
  start_background_loops(*running->supervisor_, inputs, options.loop_timing);

  if (single_user) core::log::info("Single-user mode enabled (QUORVANE_SINGLE_USER): login screen will be bypassed");
  warn_of_trusted_proxies(*running->pool_);
  auto state = std::make_shared<const http::AppState>(http::make_app_state(running->pool_, single_user));
  running->api_ = http::build_router(state, build_api_routes(state));
  const ServedFolders folders = resolve_served_folders(options.executable_folder);
  http::Application application = build_app(running->api_, folders);

  const std::uint16_t port = parse_port(env_text("PORT"));
  const auto bind_text = env_text("QUORVANE_BIND").value_or(std::string(kDefaultBind));
  const auto address = parse_bind_address(bind_text);
  if (!address) return stop_with("QUORVANE_BIND must be a valid IP address (e.g. 127.0.0.1 or 0.0.0.0)");
  const std::string endpoint = endpoint_text(*address, port);
  const bool loopback = is_loopback(*address);
  if (!loopback && single_user) {
    // Single-user mode has no login at all: on a reachable address anyone could use the books.
    return stop_with("QUORVANE_SINGLE_USER requires a loopback QUORVANE_BIND address (127.0.0.0/8 or ::1)",
                     fmt::format("refusing to start on {}", endpoint));
  }
  if (!loopback) {
    core::log::warn(
        "Server bound on {} (not loopback) — exposed to network. Use a reverse proxy with TLS for remote access. Set "
        "QUORVANE_BIND=127.0.0.1 to restrict to localhost-only.",
        endpoint);
  }

  http::ServerOptions server_options;
  server_options.address = *address;
  server_options.port = port;
  server_options.worker_threads = options.worker_threads;
  // Streamed replies are made whole before they are sent, past a bound in a spool file beside
  // the database, where there is room for a copy of it (the server's temporary folder for a
  // database in memory).
  server_options.reply_spool_folder = http::spool_folder(*url).value_or(std::string());
  // A body past the default cap is taken only by the route its method and path reach, from a
  // caller its rights let through, and a large reply's place is taken before the handler runs;
  // any refusal comes before any of the body is read.
  http::admit_through(running->api_, server_options);
  if (auto bounds = spool_bounds_from_env(server_options); !bounds) return stop_with(bounds.error());
  if (auto limits = connection_limits_from_env(server_options); !limits) return stop_with(limits.error());
  core::log::info("Connection table: {} connections, {} of one address", server_options.connections_max,
                  server_options.connections_per_peer_max);
  warn_if_open_files_short(server_options.connections_max);
  server_options.decorate_refusal = [](const http::Request& head, http::Response& reply) {
    documents::restate_refusal_past_cap(head, reply);
    xaf::restate_refusal_past_cap(head, reply);
    add_app_headers(reply);
  };
  auto server = http::Server::start(std::move(server_options), std::move(application));
  if (!server) {
    const auto& causes = server.error().causes();
    return stop_with("Failed to bind address", bind_failure_text(endpoint, causes.empty() ? "" : causes.back()));
  }
  running->server_ = std::move(*server);
  // Said only once the socket is bound: whoever waits for this line may connect at once.
  if (loopback) {
    core::log::info("Server listening on http://{}", endpoint);
    core::log::info("Open http://{} in your browser", endpoint);
  }
  if (port == 0) core::log::info("Listening port chosen by the system: {}", running->server_->port());
  core::log::flush();
  return running;
}

namespace {

// A shell gives a process a soft limit of 1 024 open files (the hard limit is higher): below what a
// full connection table needs, so a new client would wait in the kernel's queue for a socket the
// server may not open while slow senders hold the table. The soft limit goes up to the hard one,
// as a server that holds many connections is expected to do; the start warns when that is still
// below what the table it reads may take (warn_if_open_files_short).
void raise_open_files_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
  rlimit raised = limit;
  raised.rlim_cur = limit.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &raised);
}

}  // namespace

int run(std::span<char* const> arguments) {
  // Signals are taken by the main thread alone, through sigwait; every thread started from here
  // on inherits the blocked mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  StartupOptions options = default_startup_options();
  for (const char* argument : arguments) {
    if (argument != nullptr && argument == admin::kAfterRestartArgument) options.database_lock_wait = kSuccessorLockWait;
  }
  raise_open_files_limit();
  auto running = start(options);
  if (!running) {
    core::log::flush();
    std::fprintf(stderr, "%s\n", running.error().text().c_str());
    return kStartupStopExitStatus;
  }
  // The log goes to its file; the console gets one line so that whoever started the server sees
  // where it is.
  const auto& log_file = (*running)->log_file();
  std::printf("Quorvane v%s serving http://%s (log: %s). Stop with Ctrl-C.\n", QUORVANE_VERSION,
              (*running)->endpoint().c_str(), log_file ? log_file->c_str() : "console");
  std::fflush(stdout);

  int received = 0;
  sigwait(&stop_signals, &received);
  core::log::info("Received {}; stopping", received == SIGINT ? "SIGINT" : "SIGTERM");
  (*running)->stop();
  core::log::info("Stopped");
  core::log::flush();
  return 0;
}

}  // namespace app
