#include "documents/upload_sink.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/domain_error.hpp"
#include "core/log.hpp"
#include "decode/multipart.hpp"
#include "documents/files.hpp"
#include "documents/store.hpp"
#include "http/company.hpp"
#include "http/spool_files.hpp"
#include "storage/settings.hpp"

namespace documents {

namespace fs = std::filesystem;

namespace {

// A body smaller than this stays in memory: a file of its own costs more than it saves.
constexpr std::size_t kStagedBodyBytesMin = 1024 * 1024;
// The head of the body (preamble and the first part's headers) is looked through up to this size;
// a body whose first part has not begun by then is kept whole, as a body that breaks the format.
constexpr std::size_t kHeadBytesMax = 64 * 1024;
// How much written content is handed to the disk at a time.
constexpr std::uint64_t kFlushBytes = 1024 * 1024;

// Where the first part's bytes begin in `head`, read as the multipart reader reads it: after the
// opening boundary line and the header lines up to the empty one. Nullopt while more is needed.
std::optional<std::size_t> content_start(std::string_view head, std::string_view delimiter) {
  const std::string_view dash_boundary = delimiter.substr(2);
  std::size_t opening;
  if (head.starts_with(dash_boundary)) {
    opening = dash_boundary.size();
  } else {
    const std::size_t first = head.find(delimiter);
    if (first == std::string_view::npos) return std::nullopt;
    opening = first + delimiter.size();
  }
  const std::size_t line_end = head.find("\r\n", opening);
  if (line_end == std::string_view::npos) return std::nullopt;
  const std::size_t blank = head.find("\r\n\r\n", line_end);
  if (blank == std::string_view::npos) return std::nullopt;
  return blank + 4;
}

}  // namespace

// Asks the disk to write out the file's ranges as they are written, from a thread of its own:
// starting writeback can wait for the device for tens of milliseconds, and the thread writing
// the file must not wait with it, or the pieces pile up and the io thread receiving the body
// waits in turn. The thread keeps its own descriptor and ends soon after stop(), without anyone
// waiting for it; what it had no time for, the fsync that stores the document writes.
class Writeback {
 public:
  static std::shared_ptr<Writeback> start(int fd) {
    auto self = std::shared_ptr<Writeback>(new Writeback());
    self->fd_ = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (self->fd_ < 0) return nullptr;
    try {
      std::thread([self] { self->run(); }).detach();
    } catch (const std::system_error& e) {
      core::log::warn("Cannot start writing an upload out early: {}", e.what());
      return nullptr;
    }
    return self;
  }
  ~Writeback() {
    if (fd_ >= 0) ::close(fd_);
  }
  void request(std::uint64_t up_to) {
    {
      std::lock_guard lock(mutex_);
      up_to_ = up_to;
    }
    wake_.notify_one();
  }
  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopped_ = true;
    }
    wake_.notify_one();
  }

 private:
  Writeback() = default;
  void run() {
    std::uint64_t from = 0;
    std::unique_lock lock(mutex_);
    while (true) {
      wake_.wait(lock, [&] { return stopped_ || up_to_ > from; });
      if (stopped_) return;
      const std::uint64_t to = up_to_;
      lock.unlock();
      (void)::sync_file_range(fd_, static_cast<off_t>(from), static_cast<off_t>(to - from), SYNC_FILE_RANGE_WRITE);
      from = to;
      lock.lock();
    }
  }

  int fd_ = -1;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::uint64_t up_to_ = 0;
  bool stopped_ = false;
};

// Writes the staged file from a thread of its own: the io thread that receives the body hands
// each piece over and reads on, instead of waiting for the file system to take it. Pieces are
// copied into buffers of a MiB, kept for reuse; when several MiB wait, the io thread waits too,
// so memory stays small whatever the disk's pace. With `write_out`, the disk is asked to write
// out what was written, through a Writeback of its own.
class StagingWriter {
 public:
  static std::unique_ptr<StagingWriter> start(std::shared_ptr<http::SpooledBody> file, bool write_out) {
    auto self = std::unique_ptr<StagingWriter>(new StagingWriter(std::move(file), write_out));
    try {
      self->thread_ = std::thread([raw = self.get()] { raw->run(); });
    } catch (const std::system_error& e) {
      core::log::warn("Cannot write an upload from a thread of its own: {}", e.what());
      return nullptr;
    }
    return self;
  }
  ~StagingWriter() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_one();
    thread_.join();
    if (writeback_) writeback_->stop();
  }
  StagingWriter(const StagingWriter&) = delete;
  StagingWriter& operator=(const StagingWriter&) = delete;

  // Copies the bytes into the piece being filled; a full piece goes to the writing thread.
  core::Result<void> put(std::string_view bytes) {
    while (!bytes.empty()) {
      if (filling_.capacity() < kPieceBytes) filling_.reserve(kPieceBytes);
      const std::size_t taken = std::min(bytes.size(), kPieceBytes - filling_.size());
      filling_.append(bytes.substr(0, taken));
      bytes.remove_prefix(taken);
      if (filling_.size() == kPieceBytes) TRY(hand_over());
    }
    return {};
  }

  // Waits until every piece is written; the first failure of any write.
  core::Result<void> finish() {
    if (!filling_.empty()) TRY(hand_over());
    std::unique_lock lock(mutex_);
    room_.wait(lock, [&] { return (queue_.empty() && !writing_) || failure_; });
    if (writeback_) writeback_->stop();
    if (failure_) return std::unexpected(*failure_);
    return {};
  }

 private:
  static constexpr std::size_t kPieceBytes = 1024 * 1024;
  static constexpr std::size_t kQueuedPiecesMax = 8;

  StagingWriter(std::shared_ptr<http::SpooledBody> file, bool write_out)
      : file_(std::move(file)), write_out_(write_out) {}

  // Queues the filled piece, waiting while the queue is full, and takes a spare one to fill next.
  core::Result<void> hand_over() {
    std::unique_lock lock(mutex_);
    room_.wait(lock, [&] { return queue_.size() < kQueuedPiecesMax || failure_; });
    if (failure_) return std::unexpected(*failure_);
    queue_.push_back(std::move(filling_));
    filling_.clear();
    if (!spare_.empty()) {
      filling_ = std::move(spare_.back());
      spare_.pop_back();
      filling_.clear();
    }
    lock.unlock();
    wake_.notify_one();
    return {};
  }

  void run() {
    std::uint64_t written = 0;
    std::uint64_t flushed = 0;
    std::unique_lock lock(mutex_);
    while (true) {
      wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;  // the sink is going away, and its file with it
      std::string piece = std::move(queue_.front());
      queue_.pop_front();
      writing_ = true;
      lock.unlock();
      auto put = failure_ ? core::Result<void>() : file_->put(piece);
      written += piece.size();
      // What came so far goes to the disk while the rest arrives: the fsync that stores the
      // document then finds most of it written.
      if (put && write_out_ && written - flushed >= kFlushBytes) {
        if (!writeback_ && flushed == 0) writeback_ = Writeback::start(file_->fd());
        if (writeback_) writeback_->request(written);
        flushed = written;
      }
      lock.lock();
      if (!put && !failure_) failure_ = put.error();
      writing_ = false;
      if (spare_.size() < kQueuedPiecesMax) spare_.push_back(std::move(piece));
      room_.notify_all();
    }
  }

  std::shared_ptr<http::SpooledBody> file_;
  bool write_out_;
  std::shared_ptr<Writeback> writeback_;  // started by the writing thread; stopped once it is idle
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable room_;
  std::deque<std::string> queue_;
  std::vector<std::string> spare_;
  std::string filling_;  // the piece the receiving thread fills
  bool writing_ = false;
  bool stopping_ = false;
  std::optional<core::DomainError> failure_;
  std::thread thread_;
};

UploadSink::UploadSink(std::shared_ptr<http::SpooledBody> file, std::string boundary, bool write_out)
    : delimiter_("\r\n--" + boundary), file_(std::move(file)), write_out_(write_out) {}

UploadSink::~UploadSink() = default;

core::Result<std::shared_ptr<UploadSink>> UploadSink::create(const fs::path& folder, std::string boundary,
                                                            bool write_out) {
  auto file = TRY(http::SpooledBody::create(folder.string()));
  return std::shared_ptr<UploadSink>(new UploadSink(std::move(file), std::move(boundary), write_out));
}

core::Result<void> UploadSink::put(std::string_view bytes) {
  switch (state_) {
    case State::Whole:
    case State::After:
      framing_.append(bytes);
      return {};
    case State::Content:
      return put_content(bytes);
    case State::Head:
      break;
  }
  framing_.append(bytes);
  const auto start = content_start(framing_, delimiter_);
  if (!start) {
    if (framing_.size() > kHeadBytesMax) state_ = State::Whole;
    return {};
  }
  cut_ = *start;
  state_ = State::Content;
  std::string content = framing_.substr(cut_);
  framing_.resize(cut_);
  return put_content(content);
}

// The content runs up to the first delimiter. One that begins in the held-back bytes is found in
// them and the first bytes of the piece; any other lies wholly in the piece.
core::Result<void> UploadSink::put_content(std::string_view bytes) {
  const std::string window = carry_ + std::string(bytes.substr(0, delimiter_.size() - 1));
  std::size_t at = window.find(delimiter_);
  if (at != std::string::npos && at < carry_.size()) {
    TRY(write_content(std::string_view(carry_).substr(0, at)));
    framing_.append(carry_, at);
    framing_.append(bytes);
    carry_.clear();
    state_ = State::After;
    return {};
  }
  at = bytes.find(delimiter_);
  if (at != std::string_view::npos) {
    TRY(write_content(carry_));
    TRY(write_content(bytes.substr(0, at)));
    framing_.append(bytes.substr(at));
    carry_.clear();
    state_ = State::After;
    return {};
  }
  const std::size_t keep = delimiter_.size() - 1;
  if (carry_.size() + bytes.size() <= keep) {
    carry_.append(bytes);
    return {};
  }
  if (bytes.size() >= keep) {
    TRY(write_content(carry_));
    TRY(write_content(bytes.substr(0, bytes.size() - keep)));
    carry_.assign(bytes.substr(bytes.size() - keep));
  } else {
    std::string joined = carry_ + std::string(bytes);
    TRY(write_content(std::string_view(joined).substr(0, joined.size() - keep)));
    carry_.assign(joined, joined.size() - keep, keep);
  }
  return {};
}

core::Result<void> UploadSink::write_content(std::string_view bytes) {
  if (bytes.empty()) return {};
  if (!writer_ && written_ == 0) writer_ = StagingWriter::start(file_, write_out_);
  TRY(writer_ ? writer_->put(bytes) : file_->put(bytes));
  written_ += bytes.size();
  return {};
}

core::Result<void> UploadSink::finish() {
  if (state_ == State::Content) {
    // No delimiter came: all of it was content, and the route will find the body broken.
    TRY(write_content(carry_));
    carry_.clear();
  }
  if (writer_) {
    auto written = writer_->finish();
    writer_.reset();
    TRY(written);
  }
  return file_->finish();
}

fs::path upload_staging_folder(const fs::path& root) { return root / ".incoming"; }

std::shared_ptr<http::BodySink> upload_sink_for(storage::Pool& pool, const http::Request& head) {
  const auto length = head.header("content-length");
  if (!length || std::strtoull(std::string(*length).c_str(), nullptr, 10) < kStagedBodyBytesMin) return nullptr;
  auto boundary = decode::multipart_boundary(head.header("content-type").value_or(""));
  if (!boundary) return nullptr;
  const std::string company = http::addressed_company(head);
  if (!check_company_folder_name(company)) return nullptr;
  const bool files = storage::get_setting(pool, company, "document_storage", "database") == "filesystem";
  // A document kept as a file is staged beside the company folders, to be linked into place and
  // written out as it arrives; one kept in the database beside the database, only until its
  // bytes are in the row (the database's own commit writes them out).
  if (!files && !pool.url().file()) return nullptr;
  const fs::path folder = files ? upload_staging_folder(storage_root(pool)) : pool.url().folder();
  // When the file cannot be made, the body is taken into memory as for any other company.
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) {
    core::log::warn("Cannot stage a document upload in {}: {}", folder.string(), error.message());
    return nullptr;
  }
  auto sink = UploadSink::create(folder, std::move(*boundary), files);
  if (!sink) {
    core::log::warn("Cannot stage a document upload: {}", sink.error().text());
    return nullptr;
  }
  return std::move(*sink);
}

void remove_stale_uploads(storage::Pool& pool) {
  const fs::path folder = upload_staging_folder(storage_root(pool));
  std::error_code error;
  if (fs::is_directory(folder, error)) http::remove_stale_spool_files(folder.string());
}

}  // namespace documents
