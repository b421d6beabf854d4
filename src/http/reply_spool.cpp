#include "http/reply_spool.hpp"

#include <unistd.h>

#include <cerrno>
#include <exception>
#include <system_error>

#include "http/spool_files.hpp"

namespace http {

namespace {

// A streamed reply's spool file while it is written: unnamed, so it goes away with its
// descriptor however the reply ends.
class SpoolFile {
 public:
  SpoolFile() = default;
  ~SpoolFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  SpoolFile(const SpoolFile&) = delete;
  SpoolFile& operator=(const SpoolFile&) = delete;

  bool is_open() const { return fd_ >= 0; }
  core::Result<void> open(const std::string& folder) {
    fd_ = TRY(open_unnamed_file(folder));
    return {};
  }
  core::Result<void> append(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        const int error = n < 0 ? errno : ENOSPC;
        return core::fail(core::DomainError::storage("cannot spool a reply: " +
                                                     std::error_code(error, std::generic_category()).message()));
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
      size_ += static_cast<std::uint64_t>(n);
    }
    return {};
  }
  // The whole file as a reply body, which takes the descriptor over.
  std::shared_ptr<const FileBody> into_body() {
    auto body = std::make_shared<const FileBody>(fd_, size_);
    fd_ = -1;
    return body;
  }

 private:
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

// The disk's free room is asked again after this many bytes spooled.
constexpr std::uint64_t kDiskCheckBytes = 1024 * 1024;

class Maker {
 public:
  Maker(const SpoolRoom& room, bool made_change, bool& spool_refused)
      : room_(room), made_change_(made_change), spool_refused_(spool_refused) {}

  core::Result<MadeBody> run(BodyProducer& producer) {
    MadeBody made;
    SpoolFile spool;
    std::string piece;
    for (bool more = true; more;) {
      piece.clear();
      try {
        more = TRY(producer(piece));
      } catch (const std::exception& e) {
        return core::fail(core::DomainError::internal("the reply's producer failed", {e.what()}));
      }
      if (!spool.is_open() && made.memory.size() + piece.size() <= room_.memory_bytes_max) {
        made.memory.append(piece);
        continue;
      }
      if (!spool.is_open()) {
        TRY(spool.open(room_.folder));
        TRY(spool_piece(spool, made.memory));
        std::string().swap(made.memory);
      }
      TRY(spool_piece(spool, piece));
    }
    if (spool.is_open()) made.file = spool.into_body();
    return made;
  }

 private:
  // Appends to the reply's spool file what the spool's bound and the disk's free room allow.
  core::Result<void> spool_piece(SpoolFile& spool, std::string_view bytes) {
    if (!room_.charge.add(room_.spooled, bytes.size(), made_change_)) {
      spool_refused_ = true;
      return core::fail(core::DomainError::storage("the reply spool is full"));
    }
    unchecked_bytes_ += bytes.size();
    if (unchecked_bytes_ >= kDiskCheckBytes) {
      unchecked_bytes_ = 0;
      const auto free = free_disk_bytes(room_.folder);
      if (free && *free < room_.disk_free_bytes_min + bytes.size()) {
        spool_refused_ = !made_change_;
        return core::fail(core::DomainError::storage("the disk under the reply spool is nearly full"));
      }
    }
    return spool.append(bytes);
  }

  const SpoolRoom& room_;
  const bool made_change_;
  bool& spool_refused_;
  std::uint64_t unchecked_bytes_ = kDiskCheckBytes;  // the first piece spooled asks the disk
};

}  // namespace

core::Result<MadeBody> make_body_whole(BodyProducer& producer, const SpoolRoom& room, bool made_change,
                                       bool& spool_refused) {
  spool_refused = false;
  return Maker(room, made_change, spool_refused).run(producer);
}

bool spool_is_short(const SpoolBytes& spooled, const std::string& folder, std::uint64_t disk_free_bytes_min) {
  if (spooled.full()) return true;
  const auto free = free_disk_bytes(folder);
  return free && *free < disk_free_bytes_min;
}

}  // namespace http
