// The document store: documents kept beside a company's bookings, each one row of `documents`
// with its content in the row (`data`) or, in filesystem mode, in one file under the storage
// root. Only company `default`'s `document_storage_path` names the root (an admin-only key), and
// a file path is built from the root, the company folder and "<id>_<safe name>" alone, so an
// uploaded name never chooses where bytes land.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "storage/db.hpp"

struct sqlite3_blob;

namespace documents {

// The largest document an upload takes: 25 MiB. One byte more is refused.
inline constexpr std::size_t kDocumentBytesMax = 26'214'400;
inline constexpr int kDocumentMaxMb = 25;
// The upload route's body cap: the largest document with room for the multipart framing.
inline constexpr std::size_t kUploadBodyBytesMax = kDocumentBytesMax + 64 * 1024;

struct NewDocument {
  std::string company_id;
  std::optional<std::int64_t> transaction_id;
  std::string filename;
  std::string mime_type;
  std::string_view content;
};

struct StoredDocument {
  std::string id;
  std::string filename;
  std::size_t size = 0;
};

// Checks size and signature, then stores the content in the row or, when the company's
// `document_storage` is exactly "filesystem", in a new file under the root. A failed insert
// removes the file it wrote.
core::Result<StoredDocument> store_document(storage::Pool& pool, const NewDocument& document);

// The same for content already written to a file of its own (`staged`, an upload taken as it
// arrived; `document.content` is unused). In filesystem mode that file is synced and linked into
// place under its document name; otherwise its bytes go into the row a piece at a time. The staged
// name is the caller's to remove.
core::Result<StoredDocument> store_staged_document(storage::Pool& pool, const NewDocument& document,
                                                   const std::filesystem::path& staged);

struct DocumentListItem {
  std::string id;
  std::optional<std::int64_t> transaction_id;
  std::string filename;
  std::string mime_type;
  std::int64_t size_bytes = 0;
  std::string uploaded_at;
};

// The company's documents, newest first; only those of one booking when `transaction_id` is set.
core::Result<std::vector<DocumentListItem>> list_documents(storage::Pool& pool, std::string_view company_id,
                                                           std::optional<std::int64_t> transaction_id);

// A document opened for download, read piece by piece so that memory stays at one piece
// whatever its size. Database content is read with SQLite's incremental blob I/O on a connection
// of the reader's own, inside one read transaction (the bytes of one consistent snapshot, and no
// pooled connection held for as long as a slow client takes); filesystem content from the file,
// which a download may also take over whole (release_file) to send it without reading it here.
class DocumentReader {
 public:
  // NotFound "Document" when the company has no document of that id. A stored path that does not
  // resolve under the storage root is refused (Storage) and never opened, and so is a file that
  // is not a regular file or whose size is not the size recorded at upload: a file changed
  // behind the store's back is never handed out as if it were the document.
  static core::Result<std::unique_ptr<DocumentReader>> open(storage::Pool& pool, std::string_view company_id,
                                                            std::string_view id);
  ~DocumentReader();
  DocumentReader(const DocumentReader&) = delete;
  DocumentReader& operator=(const DocumentReader&) = delete;

  const std::string& filename() const { return filename_; }
  const std::string& mime_type() const { return mime_type_; }  // as declared at upload
  // Up to the first 16 bytes, enough to sniff the kind.
  const std::string& head() const { return head_; }

  // Appends up to `max` further bytes to `out`; true while more follows.
  core::Result<bool> read(std::string& out, std::size_t max);

  // Filesystem mode: whether the file is still open here, and its size as found at opening.
  bool has_file() const { return fd_ >= 0; }
  std::uint64_t file_size() const { return has_file() ? size_ : 0; }
  // Hands the open file (read-only, close-on-exec) over to the caller, who closes it; read()
  // has nothing to read afterwards. -1 in database mode.
  int release_file();

 private:
  DocumentReader() = default;
  // Opens the file a row names (refused unless it resolves under the storage root) and reads its head.
  // `recorded_size` is the row's size_bytes, which the file must still have.
  core::Result<void> open_file(storage::Pool& pool, std::string_view id, const std::string& stored_path,
                               std::int64_t recorded_size);
  // Closes the blob and ends the read transaction (the file mode keeps no connection at all).
  void end_transaction();
  // Appends up to `max` bytes from the current position without moving it.
  core::Result<void> read_at(std::string& out, std::size_t max);

  std::string filename_;
  std::string mime_type_;
  std::string head_;
  std::unique_ptr<storage::Connection> connection_;  // database mode: the reader's own
  std::optional<storage::Pool::Lease> lease_;         // database mode on an in-memory database
  sqlite3_blob* blob_ = nullptr;
  int fd_ = -1;                                       // filesystem mode
  std::size_t size_ = 0;                              // the blob's or the file's
  std::size_t position_ = 0;
  bool file_done_ = false;
};

// One document with its content in the row, written on the caller's connection inside the
// caller's write transaction, so a file linked to many bookings is stored all or nothing. The
// caller has checked size and type; `uploaded_at` is "%Y-%m-%d %H:%M:%S" UTC.
core::Result<void> insert_document_row(storage::Connection& connection, const NewDocument& document,
                                       std::string_view id, std::string_view uploaded_at,
                                       const std::optional<std::string>& uploaded_by);

// Removes the row, and its file when the stored path resolves under the root (a missing or
// unremovable file is logged and the row goes anyway).
core::Result<void> delete_document(storage::Pool& pool, std::string_view company_id, std::string_view id);

// The storage root: company `default`'s `document_storage_path` ("./data/documents/" unset).
std::filesystem::path storage_root(storage::Pool& pool);

// The path a stored `storage_path` names when it resolves (symbolic links followed) to a place
// inside `root`; nullopt otherwise.
std::optional<std::filesystem::path> confined_path(const std::filesystem::path& root, std::string_view stored_path);

}  // namespace documents
