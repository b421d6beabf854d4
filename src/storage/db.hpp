// A small RAII layer over the SQLite C API: connections with a statement cache, statements with
// typed binding and column access by name, and the process-wide connection pool.
//
// Rules the rest of the code relies on:
// - every failure is a DomainError::Storage carrying SQLite's own message;
// - a thread holds at most one pooled connection at a time (a second acquire is refused, so a
//   mistake shows up as an error instead of a deadlock under load);
// - every write runs on the writer's connection, one at a time. A write that finds nothing queued
//   and nothing in flight is committed at once on the caller's thread. Writes that overlap queue
//   up and block; the writer thread runs what has queued up in one BEGIN IMMEDIATE transaction,
//   each closure inside a SAVEPOINT of its own, and one COMMIT (one disk sync) acknowledges them
//   all. A refused closure costs only itself; a failed COMMIT fails every caller of its batch;
// - WAL checkpoints run inside the commit that fills the log, as SQLite does by default. A
//   checkpointer on a thread of its own was slower under a steady stream of bookings: it never
//   caught up with the writer, so the log was never reset and every pass paid a database sync.
// - the pool counts the commits of its connections (`data_generation`), so that a text worked
//   out from the database can be kept until something is committed (`ResultCache`).
#pragma once

#include <atomic>
#include <chrono>
#include <concepts>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/date.hpp"
#include "core/decimal.hpp"
#include "core/result.hpp"
#include "core/seal.hpp"
#include "storage/database_url.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace storage {

class Connection;
class ResultCache;

// A prepared statement borrowed from its connection's cache. Binding never fails on its own:
// the first binding error is reported by the next step(). On destruction the statement is reset
// and its bindings cleared, ready for the next borrower.
class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;
  ~Statement();

  Statement& bind(int index, std::string_view text);
  Statement& bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
  Statement& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  template <std::integral T>
  Statement& bind(int index, T value) {
    return bind_int64(index, static_cast<std::int64_t>(value));
  }
  Statement& bind(int index, double value);
  Statement& bind(int index, std::nullopt_t);
  Statement& bind(int index, const core::Decimal& value);  // plain decimal text, scale kept
  Statement& bind(int index, const core::Date& value);     // "%Y-%m-%d"
  template <class T>
  Statement& bind(int index, const std::optional<T>& value) {
    if (value) return bind(index, *value);
    return bind(index, std::nullopt);
  }
  Statement& bind_blob(int index, std::span<const std::uint8_t> bytes);

  // Binds the arguments to ?1, ?2, ... in order.
  template <class... Args>
  Statement& bind_all(const Args&... args) {
    int index = 0;
    (bind(++index, args), ...);
    return *this;
  }

  // Advances to the next row: true when a row is ready, false when the statement is done.
  core::Result<bool> step();
  // Steps to the end; the number of rows the statement changed.
  core::Result<std::int64_t> run();

  // Columns of the current row, looked up by name (never by position).
  bool has_column(std::string_view name) const { return column_index(name) >= 0; }
  int column_index(std::string_view name) const;
  int column_count() const;
  bool is_null(std::string_view name) const;  // a missing column counts as NULL
  core::Result<std::string> text(std::string_view name) const;
  std::optional<std::string> optional_text(std::string_view name) const;
  core::Result<std::int64_t> int64(std::string_view name) const;
  std::optional<std::int64_t> optional_int64(std::string_view name) const;
  core::Result<double> real(std::string_view name) const;
  std::optional<double> optional_real(std::string_view name) const;
  core::Result<std::vector<std::uint8_t>> blob(std::string_view name) const;

  // Positional access, for statements whose columns the caller wrote itself.
  bool is_null_at(int column) const;
  std::string text_at(int column) const;  // NULL gives ""
  // The same text without a copy, valid until the next step, reset or read of this column as
  // another type.
  std::string_view text_view_at(int column) const;
  std::int64_t int64_at(int column) const;
  double real_at(int column) const;

 private:
  friend class Connection;
  Statement(Connection* connection, sqlite3_stmt* handle);
  Statement& bind_int64(int index, std::int64_t value);
  void note_bind_result(int rc);
  core::DomainError missing_column(std::string_view name) const;

  Connection* connection_;
  sqlite3_stmt* handle_;
  int bind_error_ = 0;
  mutable std::vector<std::string_view> names_;  // column names of the current execution
};

class Connection {
 public:
  // Opens one connection with the settings every connection of the system uses:
  // foreign keys on, WAL, synchronous FULL, the busy time-out.
  static core::Result<std::unique_ptr<Connection>> open(const DatabaseUrl& url,
                                                        std::chrono::milliseconds busy_timeout);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // A cached prepared statement for `sql` (one statement, numbered parameters).
  core::Result<Statement> prepare(std::string_view sql);
  // Runs SQL text without parameters; it may hold several statements.
  core::Result<void> exec(std::string_view sql);

  // Prepares, binds the arguments as ?1..?N, and steps to the end; the number of rows changed.
  template <class... Args>
  core::Result<std::int64_t> execute(std::string_view sql, const Args&... args) {
    auto statement = TRY(prepare(sql));
    statement.bind_all(args...);
    return statement.run();
  }
  // The first column of the first row as an integer; nullopt when there is no row or it is NULL.
  template <class... Args>
  core::Result<std::optional<std::int64_t>> query_int(std::string_view sql, const Args&... args) {
    auto statement = TRY(prepare(sql));
    statement.bind_all(args...);
    if (!TRY(statement.step()) || statement.is_null_at(0)) return std::optional<std::int64_t>{};
    return std::optional<std::int64_t>{statement.int64_at(0)};
  }
  // The first column of the first row as text; nullopt when there is no row or it is NULL.
  template <class... Args>
  core::Result<std::optional<std::string>> query_text(std::string_view sql, const Args&... args) {
    auto statement = TRY(prepare(sql));
    statement.bind_all(args...);
    if (!TRY(statement.step()) || statement.is_null_at(0)) return std::optional<std::string>{};
    return std::optional<std::string>{statement.text_at(0)};
  }

  bool in_transaction() const;
  // True once after each commit of a write transaction on this connection (then false until the
  // next one).
  bool take_committed() { return std::exchange(committed_, false); }
  // Whether a write transaction committed since the last take_committed().
  bool committed_since_taken() const { return committed_; }
  // Rows inserted, changed or deleted on this connection since it opened (triggers included).
  std::int64_t total_changes() const;
  std::int64_t last_insert_rowid() const;
  std::string last_error() const;
  core::DomainError error() const { return core::DomainError::storage(last_error()); }
  sqlite3* handle() { return db_; }

  std::chrono::steady_clock::time_point opened_at() const { return opened_at_; }

 private:
  friend class Statement;
  explicit Connection(sqlite3* db);
  void release(sqlite3_stmt* handle);

  struct CachedStatement {
    std::string sql;
    sqlite3_stmt* handle;
    bool in_use;
  };

  sqlite3* db_;
  bool committed_ = false;  // set by SQLite's commit hook
  std::vector<CachedStatement> cache_;  // small and bounded; searched linearly, newest last
  std::chrono::steady_clock::time_point opened_at_;
};

// Runs fn() (which returns a core::Result) inside one read transaction on `c`: every statement of
// fn reads the same state of the books, and the connection looks at the log once, not once per
// statement (after a commit that look reads again every page it needs).
// Whatever fn does, a throw included, the connection leaves without a transaction open: one left
// on the writer's lent connection would swallow the next write.
template <class F>
auto in_one_read(Connection& c, F&& fn) -> std::invoke_result_t<F> {
  TRY(c.execute("BEGIN"));
  struct EndRead {
    Connection& c;
    ~EndRead() {
      // A read transaction keeps nothing, so it ends the same way whatever fn gave.
      if (c.in_transaction() && !c.execute("COMMIT")) (void)c.exec("ROLLBACK");
    }
  } end_read{c};
  return fn();
}

// The audit row of the request a thread serves, handed to the writes the request makes (see
// RequestRowScope): the first write that commits a change carries the row as one more statement
// of its transaction, so that no crash leaves the change without it. Its failure never undoes the
// change; it is logged.
class RequestRow {
 public:
  virtual ~RequestRow() = default;
  // Inserts the row on the writer's connection, inside the write that carries it.
  virtual core::Result<void> insert(Connection& connection) = 0;
  // Whether a commit carried the row (read by the request's own thread once its writes returned).
  bool committed() const { return committed_; }

 private:
  friend class Pool;
  bool committed_ = false;
};

struct PoolOptions {
  std::size_t max_connections = 5;
  std::chrono::milliseconds acquire_timeout{30'000};
  std::chrono::milliseconds slow_acquire_warning{2'000};
  std::chrono::milliseconds idle_timeout{10 * 60'000};
  std::chrono::milliseconds max_lifetime{30 * 60'000};
  std::chrono::milliseconds busy_timeout{5'000};
};

class Pool {
 public:
  // A borrowed connection, returned to the pool when the lease ends.
  class Lease {
   public:
    Lease(Lease&& other) noexcept;
    Lease& operator=(Lease&&) = delete;
    ~Lease();
    Connection& operator*() { return *connection_; }
    Connection* operator->() { return connection_.get(); }

   private:
    friend class Pool;
    Lease(Pool* pool, std::unique_ptr<Connection> connection);
    Pool* pool_;
    std::unique_ptr<Connection> connection_;
  };

  // Opens the pool and one connection at once, so that a database that cannot be opened fails
  // here and not at the first query.
  static core::Result<std::shared_ptr<Pool>> connect(const DatabaseUrl& url, PoolOptions options = {});
  ~Pool();

  const DatabaseUrl& url() const { return url_; }
  const PoolOptions& options() const { return options_; }

  // The master key of the key file beside this database, which seals the stored secrets. The
  // start-up sets it once, before any request or loop runs; afterwards it is only read.
  void set_seal_key(const core::SealKey& key) { seal_key_ = key; }
  const std::optional<core::SealKey>& seal_key() const { return seal_key_; }

  // Moves on after every commit of a write by a connection of this pool, once the commit is
  // visible to readers (when the connection goes back to the pool, or the writer's batch is
  // committed). A value read before a query and unchanged later means that nothing the query
  // could see was committed by this process in between. Writes by other processes to the file
  // are not counted; nothing else writes to the database while the server runs.
  std::uint64_t data_generation() const { return data_generation_.load(std::memory_order_acquire); }

  // Texts worked out from the database, each kept for the generation it was read at.
  ResultCache& results() { return *results_; }

  // Waits (first come, first served) up to the acquire time-out for a free connection.
  core::Result<Lease> acquire();

  // Runs fn(Connection&) on a borrowed connection. fn returns a core::Result.
  template <class F>
  auto with_connection(F&& fn) -> std::invoke_result_t<F, Connection&> {
    auto lease = TRY(acquire());
    return fn(*lease);
  }

  // Runs fn(Connection&) inside one read transaction (as in_one_read), on the writer's connection
  // when no write holds it or waits for it, else on a pooled one. For reads right after a write:
  // a commit makes SQLite drop the page cache of every other connection, so their next read
  // fetches each page again, while the writer's connection keeps the pages it wrote and read. fn
  // may not take another connection or write.
  template <class F>
  auto read_after_write(F&& fn) -> std::invoke_result_t<F, Connection&> {
    std::optional<std::invoke_result_t<F, Connection&>> result;
    auto ran = run_read_after_write([&](Connection& c) { result.emplace(in_one_read(c, [&] { return fn(c); })); });
    if (!ran) return std::unexpected(std::move(ran).error());
    return std::move(*result);
  }

  // How a write shares the writer's batches. Long writes (a chart of accounts, a year of periods,
  // the schema scripts) run alone, so that they never hold up a batch of short ones; a write in
  // autocommit mode runs alone and outside any transaction.
  enum class Batching { shared, alone, autocommit };

  // Runs fn(Connection&) on the writer connection in autocommit mode (each statement commits on
  // its own), alone between two batches: for single-statement writes off the booking road (a
  // session, a setting), which keep the contract they always had, and for the one job that must
  // own the connection whole (a restore as scenario attaches an image before its own BEGIN
  // IMMEDIATE and detaches it after the COMMIT).
  template <class F>
  auto write(F&& fn) -> std::invoke_result_t<F, Connection&> {
    return run_write(Batching::autocommit, fn);
  }

  // Runs fn(Connection&) on the writer connection and returns once its batch is durable: fn's
  // statements are kept together or not at all (its own SAVEPOINT inside the batch transaction,
  // which began with BEGIN IMMEDIATE). With nothing else queued or in flight the batch is fn
  // alone, run on the calling thread. fn is a write closure: database work only, no caller lock,
  // no heavy CPU (see the design notes). The caller gets fn's own refusal unchanged, the batch's
  // storage error when the batch failed, or fn's value after the commit.
  template <class F>
  auto transaction(F&& fn) -> std::invoke_result_t<F, Connection&> {
    return run_write(Batching::shared, fn);
  }

  // A transaction that runs alone in its batch.
  template <class F>
  auto transaction_alone(F&& fn) -> std::invoke_result_t<F, Connection&> {
    return run_write(Batching::alone, fn);
  }

  // Hands a write that needs no acknowledgement (an audit row) to the writer. Such writes gather
  // for a twentieth of a second (or until a few hundred wait) and then ride along with the next
  // write, or are written on their own once they have waited a tenth of a second. A failure is
  // logged. The queue is bounded: when it is full the write is made on the caller's thread
  // instead of being dropped.
  void write_later(std::function<core::Result<void>(Connection&)> fn);
  // Returns once every write handed to write_later before the call is written (or has failed).
  void flush_later();

  // While it lives, the writes the calling thread makes on `pool` carry `row` until one commits a
  // change with it. Set by the frame around the handler of a request that may change data.
  class RequestRowScope {
   public:
    RequestRowScope(Pool& pool, RequestRow& row);
    ~RequestRowScope();
    RequestRowScope(const RequestRowScope&) = delete;
    RequestRowScope& operator=(const RequestRowScope&) = delete;

   private:
    Pool* previous_pool_;
    RequestRow* previous_row_;
  };

  // Holds the writer between two batches while the guard lives (a backup copies a still file).
  class WriterPause {
   public:
    explicit WriterPause(std::unique_lock<std::timed_mutex> lock) : lock_(std::move(lock)) {}

   private:
    std::unique_lock<std::timed_mutex> lock_;
  };
  core::Result<WriterPause> pause_writer();

  // Writes queued and not yet taken by the writer (for tests that build a batch on purpose).
  std::size_t queued_writes();

  // Writes what is queued, including write_later rows, and ends the writer thread; later writes
  // are refused. The destructor calls it.
  void stop_writer();

  // Runs a passive WAL checkpoint now. SQLite also checkpoints by itself: the commit that takes
  // the log past 1000 pages copies it back into the database file before it returns.
  core::Result<void> checkpoint();

 private:
  // One queued write. The writer fills in the outcome; the caller's thread waits until `done`.
  struct WriteJob {
    // Runs the caller's closure; true when the closure succeeded and its changes stay.
    bool (*invoke)(void* closure, Connection& connection) = nullptr;
    void* closure = nullptr;
    Batching batching = Batching::shared;
    // The audit row of the caller's request, while no earlier write has committed it.
    RequestRow* request_row = nullptr;
    bool request_row_written = false;  // inside this write's transaction, not yet committed
    std::optional<core::DomainError> error;  // the batch's failure, when it reaches this write
    bool done = false;
  };

  struct LaterWrite {
    std::function<core::Result<void>(Connection&)> fn;
    std::uint64_t sequence;
    std::chrono::steady_clock::time_point queued_at;
  };

  template <class F>
  auto run_write(Batching batching, F& fn) -> std::invoke_result_t<F, Connection&> {
    using R = std::invoke_result_t<F, Connection&>;
    std::optional<R> result;
    auto call = [&](Connection& connection) {
      result.emplace(fn(connection));
      return result->has_value();
    };
    WriteJob job;
    job.invoke = [](void* closure, Connection& connection) {
      return (*static_cast<decltype(call)*>(closure))(connection);
    };
    job.closure = &call;
    job.batching = batching;
    auto submitted = submit(job);
    if (result && !result->has_value()) return std::move(*result);  // the closure's own refusal
    if (!submitted) return std::unexpected(std::move(submitted).error());
    return std::move(*result);
  }

  core::Result<void> run_read_after_write(const std::function<void(Connection&)>& fn);
  core::Result<void> submit(WriteJob& job);
  // Runs `job` on the caller's thread with the writer's connection, whose lock `connection` holds.
  void write_at_once(WriteJob& job, std::unique_lock<std::mutex>& queue,
                     std::unique_lock<std::timed_mutex>& connection);
  void writer_loop();
  void run_batch(std::vector<WriteJob*>& jobs, std::vector<LaterWrite>& later);
  // Whether the queued write_later rows go along with the write being formed now; called with
  // queue_mutex_ held.
  bool later_due_locked() const;
  // Moves queued write_later rows (up to the batch bound) into `later`; queue_mutex_ held.
  void take_later_locked(std::vector<LaterWrite>& later);
  void run_autocommit(WriteJob& job);
  // Runs the job's closure; when it succeeded and changed rows, its request's row follows it.
  bool invoke_with_request_row(WriteJob& job, Connection& connection);
  void write_now(const std::function<core::Result<void>(Connection&)>& fn);
  core::Result<void> start_writer();

  Pool(DatabaseUrl url, PoolOptions options);
  core::Result<std::unique_ptr<Connection>> open_connection();
  void give_back(std::unique_ptr<Connection> connection);
  // A connection slot became free (closed, or never opened): it goes to the first waiter, or back
  // to the pool's count. Called with mutex_ held.
  void free_slot_locked();

  struct Idle {
    std::unique_ptr<Connection> connection;
    std::chrono::steady_clock::time_point since;
  };
  // A caller waiting for a connection. Each waits on its own condition variable, so that a
  // returned connection wakes exactly the caller it is handed to, not every waiter.
  struct Waiter {
    std::condition_variable served;
    std::unique_ptr<Connection> handed;  // set by give_back when this waiter is served
    bool open_slot = false;              // or: a slot became free to open a new connection
  };

  // Counts a commit of `connection` into the generation; called where the commit is visible.
  void count_commit(Connection& connection);

  DatabaseUrl url_;
  PoolOptions options_;
  std::optional<core::SealKey> seal_key_;
  std::atomic<std::uint64_t> data_generation_{0};
  std::unique_ptr<ResultCache> results_;

  std::mutex mutex_;
  std::vector<Idle> idle_;
  std::deque<Waiter*> waiters_;
  std::size_t open_count_ = 0;

  // The writer: its connection, the queue of callers' writes and of writes that need no answer.
  std::unique_ptr<Connection> writer_connection_;
  std::thread writer_thread_;
  // The writer connection's lock: held by the writer for each batch, by a caller committing its
  // own write at once, and by a WriterPause.
  std::timed_mutex pause_mutex_;
  std::mutex queue_mutex_;
  std::condition_variable queue_wanted_;
  std::condition_variable jobs_done_;
  std::deque<WriteJob*> jobs_;
  std::deque<LaterWrite> later_;
  std::uint64_t later_queued_ = 0;
  std::uint64_t later_written_ = 0;
  std::uint64_t later_flush_wanted_ = 0;  // flush_later waits for the rows up to this one
  bool writer_stopping_ = false;
  bool writer_stopped_ = false;
};

}  // namespace storage
