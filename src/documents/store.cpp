#include "documents/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <system_error>
#include <utility>

#include "core/domain_error.hpp"
#include "core/file_bytes.hpp"
#include "core/log.hpp"
#include "core/uuid.hpp"
#include "documents/files.hpp"
#include "http/audit.hpp"
#include "storage/settings.hpp"

namespace documents {

namespace fs = std::filesystem;
using core::DomainError;

namespace {

std::string errno_text(int error) { return std::error_code(error, std::generic_category()).message(); }

// Writes the whole content to a new file (never an existing one, never through a link) and
// syncs it, so the row that follows never points at bytes still in flight.
core::Result<void> write_new_file(const fs::path& path, std::string_view content) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640);
  if (fd < 0) return core::fail(DomainError::storage("Failed to write file: " + errno_text(errno)));
  std::size_t written = 0;
  while (written < content.size()) {
    const ssize_t n = ::write(fd, content.data() + written, content.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd);
      ::unlink(path.c_str());
      return core::fail(DomainError::storage("Failed to write file: " + errno_text(error)));
    }
    written += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    const int error = errno;
    ::unlink(path.c_str());
    return core::fail(DomainError::storage("Failed to write file: " + errno_text(error)));
  }
  return {};
}

bool is_inside(const fs::path& root, const fs::path& candidate) {
  auto r = root.begin();
  auto c = candidate.begin();
  for (; r != root.end(); ++r, ++c) {
    if (r->empty()) continue;  // the empty last element of a root written with a closing "/"
    if (c == candidate.end() || *r != *c) return false;
  }
  return c != candidate.end();
}

// How much of the database file a download's own connection may map (address space, not memory:
// only the pages it reads are brought in). Beyond it, pages are read as usual.
constexpr std::int64_t kDownloadMapBytes = std::int64_t{1} << 30;

// The pieces in which a document's content is written into its row.
constexpr std::size_t kContentPieceBytes = 1024 * 1024;

// A document's content on its way into the row: the caller's bytes, or a file of `size` bytes
// read a piece at a time (a large upload staged as it arrived never has to be whole in memory).
struct Content {
  std::string_view bytes;
  int fd = -1;
  std::size_t size = 0;

  static Content of(std::string_view bytes) { return Content{bytes, -1, bytes.size()}; }
};

// Reads `count` bytes at `offset` of the content's file into `into`.
core::Result<void> read_piece(int fd, std::size_t offset, std::size_t count, std::string& into) {
  into.resize(count);
  std::size_t got = 0;
  while (got < count) {
    const ssize_t n = ::pread(fd, into.data() + got, count - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return core::fail(DomainError::storage("Failed to read file: " + errno_text(errno)));
    if (n == 0) return core::fail(DomainError::storage("Failed to read file: the file ended early"));
    got += static_cast<std::size_t>(n);
  }
  return {};
}

// Inserts the row, gives its last column, `data`, an empty placeholder of the content's size
// (zeroblob: SQLite writes it straight to the row's pages, never building it in memory), then
// writes the content into that placeholder piece by piece. Binding the content instead made
// SQLite build the whole row, a second copy of up to 25 MiB, first. The placeholder comes with
// an UPDATE because the table's insert trigger makes SQLite build the inserted values in memory,
// zeroblob included. All of it runs in the caller's write transaction.
core::Result<void> insert_with_content(storage::Connection& c, const NewDocument& document, std::string_view id,
                                       std::optional<std::string_view> uploaded_at,
                                       const std::optional<std::string>& uploaded_by, const Content& content) {
  {
    auto insert = TRY(c.prepare(
        "INSERT INTO documents (id, company_id, transaction_id, filename, mime_type, size_bytes, uploaded_at, "
        "uploaded_by, data) VALUES (?1, ?2, ?3, ?4, ?5, ?6, COALESCE(?7, datetime('now')), ?8, X'')"));
    insert.bind_all(id, document.company_id, document.transaction_id, document.filename, document.mime_type,
                    static_cast<std::int64_t>(content.size), uploaded_at, uploaded_by);
    TRY(insert.run());
  }
  const std::int64_t rowid = c.last_insert_rowid();
  if (content.size == 0) return {};
  TRY(c.execute("UPDATE documents SET data = zeroblob(?1) WHERE rowid = ?2", static_cast<std::int64_t>(content.size),
                rowid));
  sqlite3_blob* blob = nullptr;
  if (sqlite3_blob_open(c.handle(), "main", "documents", "data", rowid, 1, &blob) != SQLITE_OK) {
    sqlite3_blob_close(blob);
    return std::unexpected(c.error());
  }
  std::string piece;
  for (std::size_t offset = 0; offset < content.size; offset += kContentPieceBytes) {
    const std::size_t count = std::min(kContentPieceBytes, content.size - offset);
    const char* bytes = content.bytes.data() + offset;
    if (content.fd >= 0) {
      if (auto read = read_piece(content.fd, offset, count, piece); !read) {
        sqlite3_blob_close(blob);
        return read;
      }
      bytes = piece.data();
    }
    if (sqlite3_blob_write(blob, bytes, static_cast<int>(count), static_cast<int>(offset)) != SQLITE_OK) {
      auto error = c.error();
      sqlite3_blob_close(blob);
      return std::unexpected(std::move(error));
    }
  }
  if (sqlite3_blob_close(blob) != SQLITE_OK) return std::unexpected(c.error());
  return {};
}

// Room in the connection's page cache for every page a document of `size` bytes lands on, for
// the length of its transaction. In a cache of the usual size the placeholder's pages go out to
// the log while it is made and come back in for the content, each page written twice and read
// once more; with room for them all, both happen in memory and the commit writes each page once.
// The cache goes back to its size afterwards, giving the room back.
class CacheRoomFor {
 public:
  CacheRoomFor(storage::Connection& c, std::size_t size) : c_(c) {
    auto current = c.prepare("PRAGMA cache_size");
    if (!current || !current->step().value_or(false)) return;
    previous_ = current->int64_at(0);
    // In KiB, as a negative cache size counts: the content, a sixteenth more for the pages'
    // own bookkeeping and the cells around the content, and the usual cache besides.
    const std::int64_t kib = static_cast<std::int64_t>(size / 1024 + size / 1024 / 16) + 2048;
    const std::int64_t room = *previous_ < 0 ? *previous_ - kib : -kib;
    if (!c.exec("PRAGMA cache_size = " + std::to_string(room))) previous_.reset();
  }
  ~CacheRoomFor() {
    if (previous_) (void)c_.exec("PRAGMA cache_size = " + std::to_string(*previous_));
  }
  CacheRoomFor(const CacheRoomFor&) = delete;
  CacheRoomFor& operator=(const CacheRoomFor&) = delete;

 private:
  storage::Connection& c_;
  std::optional<std::int64_t> previous_;
};

// The row of a document kept in the database, with its content.
core::Result<StoredDocument> insert_content_row(storage::Pool& pool, const NewDocument& document,
                                                const Content& content) {
  const std::string id = TRY(core::new_uuid_v4());
  TRY(pool.write([&](storage::Connection& c) -> core::Result<void> {
    const CacheRoomFor room(c, content.size);
    // Row, placeholder and content are one transaction of their own: all of it or nothing,
    // one commit, and no savepoint of a shared batch that would have to keep a copy of every
    // reused free page the content lands on.
    TRY(c.exec("BEGIN IMMEDIATE"));
    auto written = insert_with_content(c, document, id, std::nullopt, std::nullopt, content);
    if (written) {
      // In the row's own commit: one disk sync for both.
      http::write_audit_log(c, document.company_id, "upload", "document", id, document.filename);
      written = c.exec("COMMIT");
    }
    if (!written) (void)c.exec("ROLLBACK");
    return written;
  }));
  return StoredDocument{id, document.filename, content.size};
}

// The row of a document kept as the file at `storage_path`.
core::Result<StoredDocument> insert_file_row(storage::Pool& pool, const NewDocument& document, const std::string& id,
                                             const std::string& storage_path, std::size_t size) {
  TRY(pool.write([&](storage::Connection& c) -> core::Result<void> {
    auto statement = TRY(c.prepare(
        "INSERT INTO documents (id, company_id, transaction_id, filename, mime_type, size_bytes, storage_path, data) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, X'')"));
    statement.bind_all(id, document.company_id, document.transaction_id, document.filename, document.mime_type,
                       static_cast<std::int64_t>(size), storage_path);
    TRY(statement.run());
    http::write_audit_log(c, document.company_id, "upload", "document", id, document.filename);
    return {};
  }));
  return StoredDocument{id, document.filename, size};
}

// Size and signature, checked before anything is stored.
core::Result<void> check_upload(std::size_t size, std::string_view head) {
  if (size > kDocumentBytesMax) {
    return core::fail(DomainError::validation("error.upload.too_large|max_mb=" + std::to_string(kDocumentMaxMb)));
  }
  if (!sniff_document_type(head)) return core::fail(DomainError::validation("error.upload.unsupported_format"));
  return {};
}

bool keeps_files(storage::Pool& pool, const std::string& company_id) {
  return storage::get_setting(pool, company_id, "document_storage", "database") == "filesystem";
}

// Filesystem mode: `place` makes the document's file at the path it is given, then the row
// names it. A failed insert removes the file.
core::Result<StoredDocument> store_as_file(storage::Pool& pool, const NewDocument& document, std::size_t size,
                                           const std::function<core::Result<void>(const fs::path&)>& place) {
  const std::string id = TRY(core::new_uuid_v4());
  TRY(check_company_folder_name(document.company_id));
  const fs::path folder = storage_root(pool) / document.company_id;
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) return core::fail(DomainError::storage("Cannot create storage dir: " + error.message()));
  const fs::path file = folder / stored_file_name(id, document.filename);
  TRY(place(file));
  auto stored = insert_file_row(pool, document, id, file.string(), size);
  if (!stored) {
    // No row will ever name this file: remove it rather than leave an orphan behind.
    fs::remove(file, error);
  }
  return stored;
}

// Gives the staged file (open as `fd`) the mode and durability of a written one, then a second
// name at `file` (never over an existing one). Across file systems its bytes are copied instead.
core::Result<void> link_staged_file(int fd, const fs::path& staged, const fs::path& file) {
  if (::fchmod(fd, 0640) != 0 || ::fsync(fd) != 0) {
    return core::fail(DomainError::storage("Failed to write file: " + errno_text(errno)));
  }
  if (::link(staged.c_str(), file.c_str()) == 0) return {};
  if (errno != EXDEV) return core::fail(DomainError::storage("Failed to write file: " + errno_text(errno)));
  const std::string bytes = TRY(core::read_file_bytes(staged, "Failed to read file: "));
  return write_new_file(file, bytes);
}

}  // namespace

core::Result<void> insert_document_row(storage::Connection& c, const NewDocument& document, std::string_view id,
                                       std::string_view uploaded_at, const std::optional<std::string>& uploaded_by) {
  return insert_with_content(c, document, id, uploaded_at, uploaded_by, Content::of(document.content));
}

fs::path storage_root(storage::Pool& pool) {
  return fs::path(storage::get_setting(pool, "default", "document_storage_path", "./data/documents/"));
}

std::optional<fs::path> confined_path(const fs::path& root, std::string_view stored_path) {
  std::error_code error;
  const fs::path resolved_root = fs::weakly_canonical(fs::absolute(root, error), error);
  if (error) return std::nullopt;
  const fs::path resolved = fs::weakly_canonical(fs::absolute(fs::path(stored_path), error), error);
  if (error || !is_inside(resolved_root, resolved)) return std::nullopt;
  return resolved;
}

core::Result<StoredDocument> store_document(storage::Pool& pool, const NewDocument& document) {
  TRY(check_upload(document.content.size(), document.content));
  const std::size_t size = document.content.size();
  if (!keeps_files(pool, document.company_id)) return insert_content_row(pool, document, Content::of(document.content));
  return store_as_file(pool, document, size, [&](const fs::path& file) { return write_new_file(file, document.content); });
}

core::Result<StoredDocument> store_staged_document(storage::Pool& pool, const NewDocument& document,
                                                   const fs::path& staged) {
  const int fd = ::open(staged.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return core::fail(DomainError::storage("Failed to read file: " + errno_text(errno)));
  auto stored = [&]() -> core::Result<StoredDocument> {
    struct stat info {};
    if (::fstat(fd, &info) != 0) return core::fail(DomainError::storage("Failed to read file: " + errno_text(errno)));
    const auto size = static_cast<std::size_t>(info.st_size);
    std::string head(16, '\0');
    const ssize_t n = ::pread(fd, head.data(), head.size(), 0);
    if (n < 0) return core::fail(DomainError::storage("Failed to read file: " + errno_text(errno)));
    head.resize(static_cast<std::size_t>(n));
    TRY(check_upload(size, head));
    // In database mode the bytes go from the file into the row, a piece at a time.
    if (!keeps_files(pool, document.company_id)) return insert_content_row(pool, document, Content{{}, fd, size});
    return store_as_file(pool, document, size, [&](const fs::path& file) { return link_staged_file(fd, staged, file); });
  }();
  ::close(fd);
  return stored;
}

core::Result<std::vector<DocumentListItem>> list_documents(storage::Pool& pool, std::string_view company_id,
                                                           std::optional<std::int64_t> transaction_id) {
  return pool.with_connection([&](storage::Connection& c) -> core::Result<std::vector<DocumentListItem>> {
    auto statement = TRY(c.prepare(
        "SELECT id, transaction_id, filename, mime_type, size_bytes, uploaded_at FROM documents "
        "WHERE company_id = ?1 AND (?2 = 0 OR transaction_id = ?3) ORDER BY uploaded_at DESC, rowid DESC"));
    statement.bind_all(company_id, transaction_id ? 1 : 0, transaction_id.value_or(0));
    std::vector<DocumentListItem> items;
    while (TRY(statement.step())) {
      DocumentListItem item;
      item.id = TRY(statement.text("id"));
      item.transaction_id = statement.optional_int64("transaction_id");
      item.filename = TRY(statement.text("filename"));
      item.mime_type = TRY(statement.text("mime_type"));
      item.size_bytes = TRY(statement.int64("size_bytes"));
      item.uploaded_at = TRY(statement.text("uploaded_at"));
      items.push_back(std::move(item));
    }
    return items;
  });
}

core::Result<std::unique_ptr<DocumentReader>> DocumentReader::open(storage::Pool& pool, std::string_view company_id,
                                                                   std::string_view id) {
  std::unique_ptr<DocumentReader> reader(new DocumentReader());
  // A document kept as a file needs no snapshot: its row never changes, and the file is read
  // through the path the row names. Looking it up on a pooled connection spares the download a
  // connection of its own, whose opening (the schema read in) cost more than reading a file.
  std::int64_t recorded_size = 0;
  auto stored_file = TRY(pool.with_connection([&](storage::Connection& c) -> core::Result<std::optional<std::string>> {
    auto statement = TRY(c.prepare(
        "SELECT filename, mime_type, size_bytes, storage_path FROM documents WHERE id = ?1 AND company_id = ?2"));
    statement.bind_all(id, company_id);
    if (!TRY(statement.step())) return core::fail(DomainError::not_found("Document", std::string(id)));
    auto path = statement.optional_text("storage_path");
    if (path) {
      reader->filename_ = TRY(statement.text("filename"));
      reader->mime_type_ = TRY(statement.text("mime_type"));
      recorded_size = TRY(statement.int64("size_bytes"));
    }
    return path;
  }));
  if (stored_file) {
    TRY(reader->open_file(pool, id, *stored_file, recorded_size));
    return reader;
  }
  storage::Connection* c = nullptr;
  if (pool.url().in_memory()) {
    // A private in-memory database is only reachable through the pool's own connections.
    reader->lease_.emplace(TRY(pool.acquire()));
    c = &**reader->lease_;
  } else {
    reader->connection_ = TRY(storage::Connection::open(pool.url(), pool.options().busy_timeout));
    c = reader->connection_.get();
    // This connection reads one document and is closed: it reads the database file through a
    // mapping instead of copying every page of the content into its cache first, which was half
    // the time of a large download. The mapping goes with the connection.
    TRY(c->exec("PRAGMA mmap_size = " + std::to_string(kDownloadMapBytes)));
  }
  // Row and content come from one snapshot: a delete and a new row between the lookup and the
  // read could otherwise hand out another document's bytes under this one's name.
  TRY(c->exec("BEGIN"));
  std::optional<std::int64_t> rowid;
  std::optional<std::string> stored_path;
  {
    auto statement = TRY(c->prepare(
        "SELECT rowid, filename, mime_type, size_bytes, storage_path FROM documents WHERE id = ?1 AND company_id = ?2"));
    statement.bind_all(id, company_id);
    if (!TRY(statement.step())) return core::fail(DomainError::not_found("Document", std::string(id)));
    rowid = statement.int64_at(0);
    reader->filename_ = TRY(statement.text("filename"));
    reader->mime_type_ = TRY(statement.text("mime_type"));
    recorded_size = TRY(statement.int64("size_bytes"));
    stored_path = statement.optional_text("storage_path");
  }
  if (stored_path) {
    reader->end_transaction();
    TRY(reader->open_file(pool, id, *stored_path, recorded_size));
    return reader;
  }
  if (sqlite3_blob_open(c->handle(), "main", "documents", "data", *rowid, 0, &reader->blob_) != SQLITE_OK) {
    return std::unexpected(c->error());
  }
  reader->size_ = static_cast<std::size_t>(sqlite3_blob_bytes(reader->blob_));
  TRY(reader->read_at(reader->head_, 16));
  reader->file_done_ = false;  // a short head says nothing yet; read() meets the end itself
  return reader;
}

core::Result<void> DocumentReader::open_file(storage::Pool& pool, std::string_view id, const std::string& stored_path,
                                             std::int64_t recorded_size) {
  auto confined = confined_path(storage_root(pool), stored_path);
  if (!confined) {
    core::log::error("Document {} names a file outside the storage folder; not read", id);
    return core::fail(DomainError::storage("Failed to read document file: path outside the storage folder"));
  }
  fd_ = ::open(confined->c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) return core::fail(DomainError::storage("Failed to read document file: " + errno_text(errno)));
  struct stat status {};
  if (::fstat(fd_, &status) != 0) {
    return core::fail(DomainError::storage("Failed to read document file: " + errno_text(errno)));
  }
  // Its size is what a download announces before the first byte: a file shortened or grown
  // since the upload would go out as a different document that looks whole.
  if (!S_ISREG(status.st_mode) || status.st_size != recorded_size) {
    core::log::error("Document {}: its file is not the {} bytes stored at upload; not read", id, recorded_size);
    return core::fail(DomainError::storage("Failed to read document file: the file changed since its upload"));
  }
  size_ = static_cast<std::size_t>(status.st_size);
  // A file reply is sent from the io thread: have the disk read the file ahead now, on this
  // worker, so that sending it finds its pages in memory rather than waiting for the disk there.
  (void)::posix_fadvise(fd_, 0, 0, POSIX_FADV_WILLNEED);
  TRY(read_at(head_, 16));
  file_done_ = false;  // a short head says nothing yet; read() meets the end itself
  return {};
}

DocumentReader::~DocumentReader() {
  if (fd_ >= 0) ::close(fd_);
  end_transaction();
}

void DocumentReader::end_transaction() {
  if (blob_ != nullptr) sqlite3_blob_close(blob_);
  blob_ = nullptr;
  storage::Connection* c = connection_ ? connection_.get() : lease_ ? &**lease_ : nullptr;
  // A pooled connection goes back without the read transaction; our own simply closes.
  if (c != nullptr && c->in_transaction()) (void)c->exec("ROLLBACK");
  lease_.reset();
  connection_.reset();
}

core::Result<void> DocumentReader::read_at(std::string& out, std::size_t max) {
  // The piece's room is made without zero-filling it first (a download writes every byte of a
  // 25 MiB document once more that way), and cut back to what was read.
  const std::size_t start = out.size();
  std::optional<DomainError> failure;
  if (blob_ != nullptr) {
    const std::size_t count = std::min(max, size_ - position_);
    out.resize_and_overwrite(start + count, [&](char* data, std::size_t) -> std::size_t {
      if (count > 0 && sqlite3_blob_read(blob_, data + start, static_cast<int>(count),
                                         static_cast<int>(position_)) != SQLITE_OK) {
        failure = DomainError::storage("Failed to read document: " +
                                       (connection_ ? connection_->last_error() : (*lease_)->last_error()));
        return start;
      }
      return start + count;
    });
  } else {
    out.resize_and_overwrite(start + max, [&](char* data, std::size_t) -> std::size_t {
      std::size_t got = 0;
      while (got < max) {
        const ssize_t n = ::pread(fd_, data + start + got, max - got, static_cast<off_t>(position_ + got));
        if (n < 0) {
          if (errno == EINTR) continue;
          failure = DomainError::storage("Failed to read document file: " + errno_text(errno));
          return start;
        }
        if (n == 0) {
          file_done_ = true;
          break;
        }
        got += static_cast<std::size_t>(n);
      }
      return start + got;
    });
  }
  if (failure) return core::fail(std::move(*failure));
  return {};
}

int DocumentReader::release_file() {
  return std::exchange(fd_, -1);
}

core::Result<bool> DocumentReader::read(std::string& out, std::size_t max) {
  const std::size_t before = out.size();
  TRY(read_at(out, max));
  position_ += out.size() - before;
  if (blob_ != nullptr) return position_ < size_;
  return !file_done_;
}

core::Result<void> delete_document(storage::Pool& pool, std::string_view company_id, std::string_view id) {
  auto found = TRY(pool.with_connection([&](storage::Connection& c) -> core::Result<std::optional<std::optional<std::string>>> {
    auto statement = TRY(c.prepare("SELECT storage_path FROM documents WHERE id = ?1 AND company_id = ?2"));
    statement.bind_all(id, company_id);
    if (!TRY(statement.step())) return std::optional<std::optional<std::string>>();
    return std::optional<std::optional<std::string>>(statement.optional_text("storage_path"));
  }));
  if (!found) return core::fail(DomainError::not_found("Document", std::string(id)));
  if (const auto& stored = *found) {
    if (auto confined = confined_path(storage_root(pool), *stored)) {
      std::error_code error;
      if (!fs::remove(*confined, error)) {
        core::log::warn("Failed to delete document file {}: {}", *stored,
                        error ? error.message() : std::string("No such file or directory"));
      }
    } else {
      core::log::warn("Failed to delete document file {}: path outside the storage folder; file left alone", *stored);
    }
  }
  TRY(pool.write([&](storage::Connection& c) -> core::Result<std::int64_t> {
    return c.execute("DELETE FROM documents WHERE id = ?1 AND company_id = ?2", id, company_id);
  }));
  return {};
}

}  // namespace documents
