// The single writer: every write of the process runs on one connection, one at a time, and the
// writes that queue up while a commit is syncing share the next commit. A booking under load costs
// a disk sync shared with its neighbours instead of one of its own, a lone booking is committed at
// once on its own thread, and writers never meet in SQLite's busy handler.
#include <sqlite3.h>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/thread_slice.hpp"
#include "storage/db.hpp"
#include "storage/db_internal.hpp"

namespace storage {

namespace {

// Most callers' writes in one batch, and the time after which the writer stops starting new
// closures of a batch (the rest go back to the front of the queue).
constexpr std::size_t kBatchJobsMax = 128;
constexpr auto kBatchClosureTimeMax = std::chrono::milliseconds(50);
// Most write_later rows in one batch, the queue bound, and how long they wait for a caller's
// write to ride along with before they are written on their own. A request's audit row is queued
// as its reply goes out; on one connection the client's next request brings its write a moment
// later, a moment that a busy machine stretches well past a few milliseconds. Written on its own
// the row would cost a disk sync of its own, and that next write would wait for it: a lone
// booking would pay two syncs. So the rows wait long enough for the next write to come, and a
// write finds the writer idle and is committed at once.
//
// Nor does every write take the rows along: an audit row adds four pages to a commit (its table,
// its sequence and its two indexes), a tenth more to sync for a two-line booking. The rows gather
// until the oldest has waited kLaterRideAge or kLaterRideRows have come, and then a write takes
// them all in one go, a few pages for dozens of rows.
constexpr std::size_t kBatchLaterMax = 512;
constexpr std::size_t kLaterQueueMax = 4096;
constexpr auto kLaterDelay = std::chrono::milliseconds(100);
constexpr auto kLaterRideAge = std::chrono::milliseconds(50);
constexpr std::size_t kLaterRideRows = 256;

thread_local bool t_is_writer = false;
// The request row of the request this thread serves, and the pool whose writes carry it.
thread_local Pool* t_request_pool = nullptr;
thread_local RequestRow* t_request_row = nullptr;

core::DomainError exception_error(const char* what) {
  return core::DomainError::internal(fmt::format("a database write failed: {}", what));
}

// Runs one closure; a thrown exception counts as a failure of that closure only.
template <class Fn>
bool run_guarded(Fn&& fn, std::optional<core::DomainError>& error) {
  try {
    return fn();
  } catch (const std::exception& e) {
    error = exception_error(e.what());
  } catch (...) {
    error = exception_error("unknown exception");
  }
  return false;
}

// Inserts a request's row inside the write that carries it. A refused row costs only itself: the
// failed statement leaves the rest of the transaction as it was.
bool write_request_row(Connection& connection, RequestRow& row) {
  auto written = row.insert(connection);
  if (!written) core::log::warn("a request's audit row was not written: {}", written.error().text());
  return written.has_value();
}

}  // namespace

Pool::RequestRowScope::RequestRowScope(Pool& pool, RequestRow& row)
    : previous_pool_(t_request_pool), previous_row_(t_request_row) {
  t_request_pool = &pool;
  t_request_row = &row;
}

Pool::RequestRowScope::~RequestRowScope() {
  t_request_pool = previous_pool_;
  t_request_row = previous_row_;
}

core::Result<void> Pool::start_writer() {
  writer_connection_ = TRY(open_connection());
  // Temporary tables and sort spills of the writer stay in memory: it never waits on a temp file.
  TRY(writer_connection_->exec("PRAGMA temp_store = MEMORY"));
  writer_thread_ = std::thread([this] { writer_loop(); });
  return {};
}

void Pool::stop_writer() {
  {
    std::lock_guard lock(queue_mutex_);
    if (writer_stopped_) return;
    writer_stopping_ = true;
  }
  queue_wanted_.notify_all();
  if (writer_thread_.joinable()) writer_thread_.join();
  {
    std::lock_guard lock(queue_mutex_);
    writer_stopped_ = true;
  }
  jobs_done_.notify_all();
  // A caller that is committing its own write on its thread still holds the connection.
  std::lock_guard connection_free(pause_mutex_);
  writer_connection_.reset();
}

core::Result<void> Pool::submit(WriteJob& job) {
  if (t_is_writer || detail::t_leases_held > 0) {
    return core::fail(core::DomainError::internal(
        "a write was started while this thread already holds a database connection"));
  }
  if (t_request_pool == this && t_request_row != nullptr && !t_request_row->committed_) job.request_row = t_request_row;
  std::unique_lock lock(queue_mutex_);
  if (writer_stopping_ || !writer_thread_.joinable()) {
    return core::fail(core::DomainError::storage("the database writer has stopped"));
  }
  // Nothing queued and nothing in flight (the writer holds the connection's lock for each batch,
  // a backup for its pause): the write is committed at once, here, without the two thread
  // handovers of the queue. Writes that overlap queue up and share the writer's next batch.
  std::unique_lock connection(pause_mutex_, std::defer_lock);
  if (jobs_.empty() && connection.try_lock()) {
    write_at_once(job, lock, connection);
  } else {
    jobs_.push_back(&job);
    queue_wanted_.notify_one();
    jobs_done_.wait(lock, [&] { return job.done; });
  }
  if (job.error) return core::fail(std::move(*job.error));
  return {};
}

core::Result<void> Pool::run_read_after_write(const std::function<void(Connection&)>& fn) {
  if (t_is_writer || detail::t_leases_held > 0) {
    return core::fail(core::DomainError::internal("a thread asked for a second database connection while holding one"));
  }
  // Only an idle writer lends its connection: a write that comes meanwhile waits for this one
  // read at most, and reads that come while writes queue go to pooled connections.
  bool writes_queued = false;
  {
    std::lock_guard queue(queue_mutex_);
    writes_queued = !jobs_.empty();
  }
  std::unique_lock connection(pause_mutex_, std::defer_lock);
  if (!writes_queued && connection.try_lock()) {
    if (writer_connection_) {
      // As for a write committed at once: nothing inside may take a connection or start a write.
      t_is_writer = true;
      detail::t_leases_held = 1;
      struct Reset {
        ~Reset() {
          t_is_writer = false;
          detail::t_leases_held = 0;
        }
      } reset;
      fn(*writer_connection_);
      return {};
    }
    connection.unlock();
  }
  auto lease = TRY(acquire());
  fn(*lease);
  return {};
}

void Pool::write_at_once(WriteJob& job, std::unique_lock<std::mutex>& queue, std::unique_lock<std::timed_mutex>& connection) {
  std::vector<WriteJob*> jobs{&job};
  std::vector<LaterWrite> later;
  // Rows that need no answer ride along with a shared write, as they would in a batch.
  if (job.batching == Batching::shared && later_due_locked()) take_later_locked(later);
  queue.unlock();
  // The closure runs as on the writer thread: it may not take a connection or start a write.
  t_is_writer = true;
  detail::t_leases_held = 1;
  if (job.batching == Batching::autocommit) {
    run_autocommit(job);
  } else {
    run_batch(jobs, later);
  }
  count_commit(*writer_connection_);
  t_is_writer = false;
  detail::t_leases_held = 0;
  connection.unlock();
  queue.lock();
  job.done = true;
  if (!later.empty()) later_written_ = std::max(later_written_, later.back().sequence);
  // Writes that came while this one ran are the writer's; flushers wait for the rows it took.
  if (!jobs_.empty() || !later_.empty()) queue_wanted_.notify_one();
  jobs_done_.notify_all();
}

void Pool::write_later(std::function<core::Result<void>(Connection&)> fn) {
  {
    std::lock_guard lock(queue_mutex_);
    const bool full = later_.size() >= kLaterQueueMax && !t_is_writer;
    if (!writer_stopping_ && !full) {
      // The writer keys its wait to the oldest row: only the first one needs to tell it.
      const bool first = later_.empty();
      later_.push_back({std::move(fn), ++later_queued_, std::chrono::steady_clock::now()});
      if (first) queue_wanted_.notify_one();
      return;
    }
  }
  write_now(fn);
}

void Pool::write_now(const std::function<core::Result<void>(Connection&)>& fn) {
  auto written = writer_stopped_ || writer_stopping_
                     ? with_connection([&](Connection& connection) { return fn(connection); })
                     : write([&](Connection& connection) { return fn(connection); });
  if (!written) core::log::error("a deferred database write failed: {}", written.error().display());
}

void Pool::flush_later() {
  std::unique_lock lock(queue_mutex_);
  const std::uint64_t wanted = later_queued_;
  // The writer stops waiting for a write to ride along with.
  later_flush_wanted_ = std::max(later_flush_wanted_, wanted);
  queue_wanted_.notify_one();
  jobs_done_.wait(lock, [&] { return later_written_ >= wanted || writer_stopped_; });
}

std::size_t Pool::queued_writes() {
  std::lock_guard lock(queue_mutex_);
  return jobs_.size() + later_.size();
}

core::Result<Pool::WriterPause> Pool::pause_writer() {
  if (t_is_writer) {
    return core::fail(core::DomainError::internal("the writer cannot pause itself"));
  }
  std::unique_lock lock(pause_mutex_, std::defer_lock);
  if (!lock.try_lock_for(options_.acquire_timeout)) {
    return core::fail(core::DomainError::storage("database is locked"));
  }
  return WriterPause(std::move(lock));
}

void Pool::writer_loop() {
  core::ask_short_slices();
  t_is_writer = true;
  detail::t_leases_held = 1;
  std::vector<WriteJob*> jobs;
  std::vector<LaterWrite> later;
  for (;;) {
    jobs.clear();
    later.clear();
    {
      std::unique_lock lock(queue_mutex_);
      auto called = [&] { return writer_stopping_ || !jobs_.empty() || later_flush_wanted_ > later_written_; };
      for (;;) {
        queue_wanted_.wait(lock, [&] { return called() || !later_.empty(); });
        if (called()) break;
        // Only rows that need no answer: they wait for a caller's write to share the commit, and
        // are written on their own once the oldest has waited kLaterDelay. A caller's write may
        // take them meanwhile.
        const auto deadline = later_.front().queued_at + kLaterDelay;
        if (std::chrono::steady_clock::now() >= deadline) break;
        queue_wanted_.wait_until(lock, deadline, called);
      }
      if (jobs_.empty() && later_.empty()) {
        if (writer_stopping_) return;
        continue;
      }
    }
    // A backup holds the pause lock; the writer takes it before it takes its batch, so that every
    // write queued during the pause joins the batch that follows it. A caller that committed its
    // own write meanwhile may have taken what had queued.
    std::unique_lock pause(pause_mutex_);
    {
      std::lock_guard lock(queue_mutex_);
      if (jobs_.empty() && later_.empty()) continue;
      if (!jobs_.empty() && jobs_.front()->batching != Batching::shared) {
        jobs.push_back(jobs_.front());
        jobs_.pop_front();
      } else {
        while (!jobs_.empty() && jobs.size() < kBatchJobsMax && jobs_.front()->batching == Batching::shared) {
          jobs.push_back(jobs_.front());
          jobs_.pop_front();
        }
        // Rows written on their own have waited kLaterDelay: they are due.
        if (jobs.empty() || later_due_locked()) take_later_locked(later);
      }
    }
    if (jobs.size() == 1 && jobs.front()->batching == Batching::autocommit) {
      run_autocommit(*jobs.front());
    } else {
      run_batch(jobs, later);
    }
    // Counted before any caller learns its write is done, so that a caller reading after its own
    // write never finds a text kept from before it.
    count_commit(*writer_connection_);
    pause.unlock();
    {
      std::lock_guard lock(queue_mutex_);
      for (WriteJob* job : jobs) job->done = true;
      if (!later.empty()) later_written_ = std::max(later_written_, later.back().sequence);
    }
    jobs_done_.notify_all();
  }
}

bool Pool::later_due_locked() const {
  if (later_.empty()) return false;
  if (writer_stopping_ || later_flush_wanted_ > later_written_ || later_.size() >= kLaterRideRows) return true;
  return std::chrono::steady_clock::now() - later_.front().queued_at >= kLaterRideAge;
}

void Pool::take_later_locked(std::vector<LaterWrite>& later) {
  while (!later_.empty() && later.size() < kBatchLaterMax) {
    later.push_back(std::move(later_.front()));
    later_.pop_front();
  }
}

void Pool::run_batch(std::vector<WriteJob*>& jobs, std::vector<LaterWrite>& later) {
  Connection& connection = *writer_connection_;
  // Every caller whose closure's changes were to stay learns of a failure of the batch.
  auto fail_batch = [&](const core::DomainError& error) {
    for (WriteJob* job : jobs) {
      if (!job->error) job->error = error;
    }
    if (!later.empty()) core::log::error("{} deferred database writes were lost: {}", later.size(), error.text());
    if (connection.in_transaction()) (void)connection.exec("ROLLBACK");
  };
  if (auto begun = connection.execute("BEGIN IMMEDIATE"); !begun) return fail_batch(begun.error());

  // Runs one closure inside its own savepoint: kept when it succeeds, undone when it fails.
  // False when SQLite abandoned the whole transaction (I/O error, full disk): nothing of the
  // batch can stay then.
  auto run_in_savepoint = [&](auto&& closure, std::optional<core::DomainError>& error) {
    if (auto opened = connection.execute("SAVEPOINT w"); !opened) {
      error = opened.error();
      return false;
    }
    const bool kept = run_guarded(closure, error);
    if (!connection.in_transaction()) {
      error = core::DomainError::storage(
          fmt::format("the database abandoned the transaction: {}", connection.last_error()));
      return false;
    }
    if (auto undone = kept ? core::Result<void>{} : connection.exec("ROLLBACK TO w"); !undone) {
      error = undone.error();
      return false;
    }
    if (auto released = connection.execute("RELEASE w"); !released) {
      error = released.error();
      return false;
    }
    return true;
  };

  const auto started = std::chrono::steady_clock::now();
  std::size_t run = 0;
  for (; run < jobs.size(); ++run) {
    if (run > 0 && std::chrono::steady_clock::now() - started > kBatchClosureTimeMax) break;
    WriteJob* job = jobs[run];
    std::optional<core::DomainError> error;
    bool intact = run_in_savepoint([&] { return invoke_with_request_row(*job, connection); }, error);
    if (!intact) return fail_batch(*error);
    // A closure that threw never produced a result: its caller gets the error.
    if (error) job->error = std::move(error);
  }
  if (run < jobs.size()) {
    // The batch took long enough: the writes not started go back to the front of the queue.
    std::lock_guard lock(queue_mutex_);
    for (std::size_t i = jobs.size(); i > run; --i) jobs_.push_front(jobs[i - 1]);
    jobs.resize(run);
  }
  // Rows that need no answer go in together, in one savepoint: a savepoint of its own costs a row
  // two statements more than its insert, which a flood of refused logins would make the books pay.
  // Only when one of them is refused are they run again one by one, each in a savepoint of its
  // own, so that the refused one costs only itself.
  bool later_together = false;
  if (!later.empty()) {
    std::optional<core::DomainError> error;
    const bool intact = run_in_savepoint(
        [&] {
          for (LaterWrite& row : later) {
            if (!row.fn(connection)) return false;
          }
          later_together = true;
          return true;
        },
        error);
    if (!intact) return fail_batch(*error);
  }
  for (std::size_t i = 0; i < later.size() && !later_together; ++i) {
    std::optional<core::DomainError> error;
    bool intact = run_in_savepoint(
        [&] {
          auto written = later[i].fn(connection);
          if (!written) error = written.error();
          return written.has_value();
        },
        error);
    if (!intact) return fail_batch(*error);
    if (error) core::log::error("a deferred database write failed: {}", error->display());
  }
  if (auto committed = connection.execute("COMMIT"); !committed) return fail_batch(committed.error());
  for (WriteJob* job : jobs) {
    if (job->request_row_written && !job->error) job->request_row->committed_ = true;
  }
}

bool Pool::invoke_with_request_row(WriteJob& job, Connection& connection) {
  const std::int64_t changes_before = connection.total_changes();
  if (!job.invoke(job.closure, connection)) return false;
  // A write that changed nothing has nothing for the row to stand beside.
  if (job.request_row != nullptr && connection.total_changes() != changes_before) {
    job.request_row_written = write_request_row(connection, *job.request_row);
  }
  return true;
}

void Pool::run_autocommit(WriteJob& job) {
  Connection& connection = *writer_connection_;
  // Statements run inside a transaction that something before left open would not commit on
  // their own: the write would vanish with that transaction. It is refused instead.
  if (connection.in_transaction()) {
    core::log::error("the writer's connection was inside a transaction before a write; rolling back");
    (void)connection.exec("ROLLBACK");
    job.error = core::DomainError::storage("the database connection was inside a transaction; the write was not made");
    return;
  }
  const std::int64_t changes_before = connection.total_changes();
  std::optional<core::DomainError> error;
  const bool succeeded = run_guarded([&] { return job.invoke(job.closure, connection); }, error);
  if (error) job.error = std::move(error);
  // A transaction the closure left open cannot stay (it would swallow the next write), and what
  // it held is undone with it: its caller hears of that.
  if (connection.in_transaction()) {
    core::log::error("a database write left a transaction open; rolling back");
    (void)connection.exec("ROLLBACK");
    if (!job.error) {
      job.error = core::DomainError::storage("the write left its transaction open and was rolled back");
    }
    return;
  }
  // Statements in autocommit mode, or a transaction the closure ran itself (a document with its
  // content, a restore as a scenario), have committed by now: the request's row cannot join them
  // and follows at once as a statement of its own, before the answer leaves.
  if (succeeded && !job.error && job.request_row != nullptr && connection.committed_since_taken() &&
      connection.total_changes() != changes_before && write_request_row(connection, *job.request_row)) {
    job.request_row->committed_ = true;
  }
}

}  // namespace storage
