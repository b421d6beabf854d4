#include "documents/store.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "core/domain_error.hpp"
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

core::Result<StoredDocument> insert_row(storage::Pool& pool, const NewDocument& document, const std::string& id,
                                        const std::optional<std::string>& storage_path) {
  auto inserted = pool.write([&](storage::Connection& c) -> core::Result<std::int64_t> {
    auto statement = TRY(c.prepare(
        "INSERT INTO documents (id, company_id, transaction_id, filename, mime_type, size_bytes, data, storage_path) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, COALESCE(?7, X''), ?8)"));
    statement.bind_all(id, document.company_id, document.transaction_id, document.filename, document.mime_type,
                       static_cast<std::int64_t>(document.content.size()));
    const std::string_view stored = storage_path ? std::string_view() : document.content;
    statement.bind_blob(7, std::span(reinterpret_cast<const std::uint8_t*>(stored.data()), stored.size()));
    statement.bind(8, storage_path);
    return statement.run();
  });
  if (!inserted) return std::unexpected(std::move(inserted).error());
  return StoredDocument{id, document.filename, document.content.size()};
}

}  // namespace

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
  if (document.content.size() > kDocumentBytesMax) {
    return core::fail(DomainError::validation("error.upload.too_large|max_mb=" + std::to_string(kDocumentMaxMb)));
  }
  if (!sniff_document_type(document.content)) {
    return core::fail(DomainError::validation("error.upload.unsupported_format"));
  }
  const std::string id = TRY(core::new_uuid_v4());
  const bool filesystem =
      storage::get_setting(pool, document.company_id, "document_storage", "database") == "filesystem";
  if (!filesystem) {
    auto stored = TRY(insert_row(pool, document, id, std::nullopt));
    http::write_audit_log(pool, document.company_id, "upload", "document", id, document.filename);
    return stored;
  }

  TRY(check_company_folder_name(document.company_id));
  const fs::path folder = storage_root(pool) / document.company_id;
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) return core::fail(DomainError::storage("Cannot create storage dir: " + error.message()));
  const fs::path file = folder / stored_file_name(id, document.filename);
  TRY(write_new_file(file, document.content));
  auto stored = insert_row(pool, document, id, file.string());
  if (!stored) {
    // No row will ever name this file: remove it rather than leave an orphan behind.
    fs::remove(file, error);
    return stored;
  }
  http::write_audit_log(pool, document.company_id, "upload", "document", id, document.filename);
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

core::Result<DocumentContent> open_document(storage::Pool& pool, std::string_view company_id, std::string_view id) {
  auto content = TRY(pool.with_connection([&](storage::Connection& c) -> core::Result<std::optional<DocumentContent>> {
    // The blob is read only for rows that keep their content in the database.
    auto statement = TRY(c.prepare(
        "SELECT filename, mime_type, storage_path, CASE WHEN storage_path IS NULL THEN data END AS data "
        "FROM documents WHERE id = ?1 AND company_id = ?2"));
    statement.bind_all(id, company_id);
    if (!TRY(statement.step())) return std::optional<DocumentContent>();
    DocumentContent found;
    found.filename = TRY(statement.text("filename"));
    found.mime_type = TRY(statement.text("mime_type"));
    if (auto path = statement.optional_text("storage_path")) {
      found.file = fs::path(*path);
    } else {
      auto bytes = TRY(statement.blob("data"));
      found.data.emplace(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }
    return std::optional<DocumentContent>(std::move(found));
  }));
  if (!content) return core::fail(DomainError::not_found("Document", std::string(id)));
  if (content->file) {
    auto confined = confined_path(storage_root(pool), content->file->string());
    if (!confined) {
      core::log::error("Document {} names a file outside the storage folder; not read", id);
      return core::fail(DomainError::storage("Failed to read document file: path outside the storage folder"));
    }
    content->file = std::move(*confined);
  }
  return std::move(*content);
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
