#include "storage/db.hpp"
#include "storage/decimal_sum.hpp"

#include <sqlite3.h>

#include <mutex>

#include <fmt/format.h>

#include "core/allocator.hpp"
#include "core/log.hpp"
#include "storage/db_internal.hpp"
#include "storage/gathered_wal.hpp"
#include "storage/result_cache.hpp"
#include "storage/taken_key.hpp"

namespace storage {

namespace detail {
// Set while the current thread holds a pooled connection; the writer thread holds its own for
// its whole life, so a write closure that asks for another connection (or queues a write of its
// own, which would wait for itself) is refused.
thread_local int t_leases_held = 0;
}  // namespace detail

using detail::t_leases_held;

namespace {

// Statements that one connection keeps prepared. The system's SQL is fixed text, so the set is
// small; the bound only matters if a caller builds many distinct texts.
constexpr std::size_t kStatementCacheMax = 256;

core::DomainError sqlite_error(sqlite3* db) {
  return core::DomainError::storage(db ? sqlite3_errmsg(db) : "out of memory");
}

}  // namespace

// ---------------------------------------------------------------- Statement

Statement::Statement(Connection* connection, sqlite3_stmt* handle)
    : connection_(connection), handle_(handle) {}

Statement::Statement(Statement&& other) noexcept
    : connection_(other.connection_),
      handle_(std::exchange(other.handle_, nullptr)),
      bind_error_(other.bind_error_),
      names_(std::move(other.names_)) {}

Statement::~Statement() {
  if (handle_ != nullptr) connection_->release(handle_);
}

void Statement::note_bind_result(int rc) {
  if (rc != SQLITE_OK && bind_error_ == 0) bind_error_ = rc;
}

Statement& Statement::bind(int index, std::string_view text) {
  // SQLite binds NULL for a null pointer; an empty view (whose pointer may be null) is empty text.
  note_bind_result(sqlite3_bind_text64(handle_, index, text.empty() ? "" : text.data(), text.size(),
                                       SQLITE_TRANSIENT, SQLITE_UTF8));
  return *this;
}

Statement& Statement::bind_int64(int index, std::int64_t value) {
  note_bind_result(sqlite3_bind_int64(handle_, index, value));
  return *this;
}

Statement& Statement::bind(int index, double value) {
  note_bind_result(sqlite3_bind_double(handle_, index, value));
  return *this;
}

Statement& Statement::bind(int index, std::nullopt_t) {
  note_bind_result(sqlite3_bind_null(handle_, index));
  return *this;
}

Statement& Statement::bind(int index, const core::Decimal& value) {
  return bind(index, value.to_string());
}

Statement& Statement::bind(int index, const core::Date& value) {
  return bind(index, value.to_string());
}

Statement& Statement::bind_blob(int index, std::span<const std::uint8_t> bytes) {
  // Likewise an empty span is an empty blob, not NULL.
  note_bind_result(bytes.empty() ? sqlite3_bind_zeroblob(handle_, index, 0)
                                 : sqlite3_bind_blob64(handle_, index, bytes.data(), bytes.size(), SQLITE_TRANSIENT));
  return *this;
}

core::Result<bool> Statement::step() {
  if (bind_error_ != 0) {
    return core::fail(core::DomainError::storage(
        fmt::format("cannot bind parameter: {}", sqlite3_errstr(bind_error_))));
  }
  int rc = sqlite3_step(handle_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  if (rc == SQLITE_CONSTRAINT_UNIQUE || rc == SQLITE_CONSTRAINT_PRIMARYKEY) {
    // A key taken is the caller's to hear about, by its value, not an internal failure. The
    // statement's text with its values is made only now, on the failure.
    char* expanded = sqlite3_expanded_sql(handle_);
    core::DomainError taken = taken_key(sqlite3_errmsg(sqlite3_db_handle(handle_)), expanded ? expanded : "");
    sqlite3_free(expanded);
    return core::fail(std::move(taken));
  }
  return core::fail(sqlite_error(sqlite3_db_handle(handle_)));
}

core::Result<std::int64_t> Statement::run() {
  while (TRY(step())) {
  }
  return static_cast<std::int64_t>(sqlite3_changes64(sqlite3_db_handle(handle_)));
}

int Statement::column_count() const { return sqlite3_column_count(handle_); }

int Statement::column_index(std::string_view name) const {
  if (names_.empty()) {
    int count = sqlite3_column_count(handle_);
    names_.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
      const char* n = sqlite3_column_name(handle_, i);
      names_.emplace_back(n ? n : "");
    }
  }
  for (std::size_t i = 0; i < names_.size(); ++i) {
    if (names_[i] == name) return static_cast<int>(i);
  }
  return -1;
}

core::DomainError Statement::missing_column(std::string_view name) const {
  return core::DomainError::storage(fmt::format("column '{}' is missing or NULL", name));
}

bool Statement::is_null(std::string_view name) const {
  int i = column_index(name);
  return i < 0 || sqlite3_column_type(handle_, i) == SQLITE_NULL;
}

bool Statement::is_null_at(int column) const {
  return sqlite3_column_type(handle_, column) == SQLITE_NULL;
}

std::string Statement::text_at(int column) const { return std::string(text_view_at(column)); }

std::string_view Statement::text_view_at(int column) const {
  const auto* p = sqlite3_column_text(handle_, column);
  if (p == nullptr) return {};
  return std::string_view(reinterpret_cast<const char*>(p),
                          static_cast<std::size_t>(sqlite3_column_bytes(handle_, column)));
}

std::int64_t Statement::int64_at(int column) const { return sqlite3_column_int64(handle_, column); }

double Statement::real_at(int column) const { return sqlite3_column_double(handle_, column); }

core::Result<std::string> Statement::text(std::string_view name) const {
  int i = column_index(name);
  if (i < 0 || is_null_at(i)) return core::fail(missing_column(name));
  return text_at(i);
}

std::optional<std::string> Statement::optional_text(std::string_view name) const {
  int i = column_index(name);
  if (i < 0 || is_null_at(i)) return std::nullopt;
  return text_at(i);
}

core::Result<std::int64_t> Statement::int64(std::string_view name) const {
  int i = column_index(name);
  if (i < 0 || is_null_at(i)) return core::fail(missing_column(name));
  int type = sqlite3_column_type(handle_, i);
  if (type != SQLITE_INTEGER) {
    return core::fail(core::DomainError::storage(
        fmt::format("column '{}' does not hold an integer", name)));
  }
  return int64_at(i);
}

std::optional<std::int64_t> Statement::optional_int64(std::string_view name) const {
  int i = column_index(name);
  if (i < 0 || sqlite3_column_type(handle_, i) != SQLITE_INTEGER) return std::nullopt;
  return int64_at(i);
}

core::Result<double> Statement::real(std::string_view name) const {
  int i = column_index(name);
  if (i < 0 || is_null_at(i)) return core::fail(missing_column(name));
  return real_at(i);
}

std::optional<double> Statement::optional_real(std::string_view name) const {
  int i = column_index(name);
  if (i < 0 || is_null_at(i)) return std::nullopt;
  return real_at(i);
}

core::Result<std::vector<std::uint8_t>> Statement::blob(std::string_view name) const {
  int i = column_index(name);
  if (i < 0 || is_null_at(i)) return core::fail(missing_column(name));
  const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(handle_, i));
  auto size = static_cast<std::size_t>(sqlite3_column_bytes(handle_, i));
  return std::vector<std::uint8_t>(p, p + size);
}

// ---------------------------------------------------------------- Connection

Connection::Connection(sqlite3* db) : db_(db), opened_at_(std::chrono::steady_clock::now()) {}

Connection::~Connection() {
  for (auto& entry : cache_) sqlite3_finalize(entry.handle);
  sqlite3_close_v2(db_);
}

core::Result<std::unique_ptr<Connection>> Connection::open(const DatabaseUrl& url,
                                                           std::chrono::milliseconds busy_timeout) {
  // Memory statistics take a global mutex on every allocation; nothing here reads them. This must
  // come before SQLite initialises, so once, before the first connection.
  static std::once_flag configured;
  std::call_once(configured, [] { (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
  int flags = SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  flags |= url.read_only() ? SQLITE_OPEN_READONLY : (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  sqlite3* db = nullptr;
  std::string uri = url.sqlite_uri();
  int rc = sqlite3_open_v2(uri.c_str(), &db, flags, gathered_wal_vfs());
  if (rc != SQLITE_OK) {
    std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close_v2(db);
    return core::fail(core::DomainError::storage(
        fmt::format("unable to open database file '{}': {}", url.path, message)));
  }
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, static_cast<int>(busy_timeout.count()));
  std::unique_ptr<Connection> connection(new Connection(db));
  // Notes each commit of a write, for the pool's generation (read-only transactions do not call it).
  sqlite3_commit_hook(
      db,
      [](void* self) {
        static_cast<Connection*>(self)->committed_ = true;
        return 0;
      },
      connection.get());
  // Foreign keys carry the ON DELETE CASCADE clauses of the schema; they are per connection.
  TRY(connection->exec("PRAGMA foreign_keys = ON"));
  // Reports total decimal amount texts exactly inside their one statement.
  if (register_decimal_sum(db) != SQLITE_OK) return core::fail(connection->error());
  if (!url.read_only() && !url.in_memory()) {
    // WAL cannot be set on a read-only or immutable file; the file then keeps its own mode.
    if (auto wal = connection->exec("PRAGMA journal_mode = WAL"); !wal) {
      core::log::debug("journal_mode=WAL not applied: {}", wal.error().text());
    }
    // The books must survive a power cut: every commit reaches the disk.
    TRY(connection->exec("PRAGMA synchronous = FULL"));
  }
  return connection;
}

core::Result<Statement> Connection::prepare(std::string_view sql) {
  for (auto& entry : cache_) {
    if (!entry.in_use && entry.sql == sql) {
      entry.in_use = true;
      return Statement(this, entry.handle);
    }
  }
  sqlite3_stmt* handle = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                              SQLITE_PREPARE_PERSISTENT, &handle, nullptr);
  if (rc != SQLITE_OK) return core::fail(sqlite_error(db_));
  if (handle == nullptr) {
    return core::fail(core::DomainError::storage("statement is empty"));
  }
  if (cache_.size() >= kStatementCacheMax) {
    // Drop the oldest statements that nobody is using.
    std::erase_if(cache_, [](CachedStatement& entry) {
      if (entry.in_use) return false;
      sqlite3_finalize(entry.handle);
      return true;
    });
  }
  cache_.push_back({std::string(sql), handle, true});
  return Statement(this, handle);
}

void Connection::release(sqlite3_stmt* handle) {
  sqlite3_reset(handle);
  sqlite3_clear_bindings(handle);
  for (auto& entry : cache_) {
    if (entry.handle == handle) {
      entry.in_use = false;
      return;
    }
  }
}

core::Result<void> Connection::exec(std::string_view sql) {
  std::string text(sql);
  char* message = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    std::string error = message ? message : sqlite3_errmsg(db_);
    sqlite3_free(message);
    return core::fail(core::DomainError::storage(std::move(error)));
  }
  return {};
}

bool Connection::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

std::int64_t Connection::total_changes() const { return sqlite3_total_changes64(db_); }

std::string Connection::last_error() const { return sqlite3_errmsg(db_); }

// ---------------------------------------------------------------- Pool

Pool::Lease::Lease(Pool* pool, std::unique_ptr<Connection> connection)
    : pool_(pool), connection_(std::move(connection)) {
  ++t_leases_held;
}

Pool::Lease::Lease(Lease&& other) noexcept
    : pool_(other.pool_), connection_(std::move(other.connection_)) {}

Pool::Lease::~Lease() {
  if (connection_) {
    --t_leases_held;
    pool_->give_back(std::move(connection_));
  }
}

Pool::Pool(DatabaseUrl url, PoolOptions options)
    : url_(std::move(url)), options_(options), results_(std::make_unique<ResultCache>()) {}

void Pool::count_commit(Connection& connection) {
  if (connection.take_committed()) data_generation_.fetch_add(1, std::memory_order_acq_rel);
}

Pool::~Pool() { stop_writer(); }

core::Result<std::shared_ptr<Pool>> Pool::connect(const DatabaseUrl& url, PoolOptions options) {
  // The pool is where every process of ours starts its database work (the server, the tests
  // and the benchmarks), so it sets the allocator policy that keeps SQLite's short-lived page
  // caches cheap.
  core::set_allocator_policy();
  std::shared_ptr<Pool> pool(new Pool(url, options));
  {
    // Opened at once and handed back, so that an unusable file fails the start-up here.
    auto lease = TRY(pool->acquire());
    TRY(lease->exec("SELECT 1"));
  }
  TRY(pool->start_writer());
  return pool;
}

core::Result<std::unique_ptr<Connection>> Pool::open_connection() {
  return Connection::open(url_, options_.busy_timeout);
}

core::Result<Pool::Lease> Pool::acquire() {
  if (t_leases_held > 0) {
    // Holding two connections on one thread can deadlock the pool under load.
    return core::fail(core::DomainError::internal(
        "a thread asked for a second database connection while holding one"));
  }
  auto started = std::chrono::steady_clock::now();
  auto deadline = started + options_.acquire_timeout;
  std::unique_ptr<Connection> connection;
  bool open_new = false;
  {
    std::unique_lock lock(mutex_);
    if (waiters_.empty() && !idle_.empty()) {
      connection = std::move(idle_.back().connection);
      auto since = idle_.back().since;
      idle_.pop_back();
      if (std::chrono::steady_clock::now() - since > options_.idle_timeout) {
        // Idle too long: replace it rather than trust it.
        connection.reset();
        open_new = true;
      }
    } else if (waiters_.empty() && open_count_ < options_.max_connections) {
      ++open_count_;
      open_new = true;
    } else {
      Waiter waiter;
      waiters_.push_back(&waiter);
      bool served = waiter.served.wait_until(lock, deadline, [&] {
        return waiter.handed != nullptr || waiter.open_slot;
      });
      if (!served) {
        std::erase(waiters_, &waiter);
        return core::fail(core::DomainError::storage(
            "pool timed out while waiting for an open connection"));
      }
      connection = std::move(waiter.handed);
      open_new = waiter.open_slot;
    }
  }
  if (open_new) {
    auto opened = open_connection();
    if (!opened) {
      std::lock_guard lock(mutex_);
      free_slot_locked();
      return core::fail(std::move(opened).error());
    }
    connection = std::move(opened).value();
  }
  auto waited = std::chrono::steady_clock::now() - started;
  if (waited > options_.slow_acquire_warning) {
    core::log::warn("database connection obtained after {} ms",
                    std::chrono::duration_cast<std::chrono::milliseconds>(waited).count());
  }
  return Lease(this, std::move(connection));
}

void Pool::free_slot_locked() {
  if (waiters_.empty()) {
    --open_count_;
    return;
  }
  // The slot passes to the next caller, who opens a connection of its own.
  Waiter* next = waiters_.front();
  waiters_.pop_front();
  next->open_slot = true;
  next->served.notify_one();
}

void Pool::give_back(std::unique_ptr<Connection> connection) {
  // A connection must come back without an open transaction; a leftover one is rolled back so
  // that the next borrower does not inherit it.
  if (connection->in_transaction()) {
    core::log::error("database connection returned with an open transaction; rolling back");
    (void)connection->exec("ROLLBACK");
  }
  // Whatever this borrower committed is visible to every reader now.
  count_commit(*connection);
  bool expired = std::chrono::steady_clock::now() - connection->opened_at() > options_.max_lifetime;
  if (expired) {
    connection.reset();  // closed outside the lock
    std::lock_guard lock(mutex_);
    free_slot_locked();
    return;
  }
  std::lock_guard lock(mutex_);
  if (!waiters_.empty()) {
    Waiter* next = waiters_.front();
    waiters_.pop_front();
    next->handed = std::move(connection);
    next->served.notify_one();
    return;
  }
  idle_.push_back({std::move(connection), std::chrono::steady_clock::now()});
}

core::Result<void> Pool::checkpoint() {
  return with_connection([](Connection& connection) -> core::Result<void> {
    int rc = sqlite3_wal_checkpoint_v2(connection.handle(), nullptr, SQLITE_CHECKPOINT_PASSIVE,
                                       nullptr, nullptr);
    if (rc != SQLITE_OK && rc != SQLITE_BUSY) return core::fail(connection.error());
    return {};
  });
}

}  // namespace storage
