// The document store: documents kept beside a company's bookings, each one row of `documents`
// with its content in the row (`data`) or, in filesystem mode, in one file under the storage
// root. Only company `default`'s `document_storage_path` names the root (an admin-only key), and
// a file path is built from the root, the company folder and "<id>_<safe name>" alone, so an
// uploaded name never chooses where bytes land.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "storage/db.hpp"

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

// Where a document's content lies.
struct DocumentContent {
  std::string filename;
  std::string mime_type;              // as declared at upload
  std::optional<std::string> data;    // database mode: the bytes
  std::optional<std::filesystem::path> file;  // filesystem mode: the resolved file under the root
};

// NotFound "Document" when the company has no document of that id. A stored path that does not
// resolve under the storage root is refused (Storage) and never opened.
core::Result<DocumentContent> open_document(storage::Pool& pool, std::string_view company_id, std::string_view id);

// Removes the row, and its file when the stored path resolves under the root (a missing or
// unremovable file is logged and the row goes anyway).
core::Result<void> delete_document(storage::Pool& pool, std::string_view company_id, std::string_view id);

// The storage root: company `default`'s `document_storage_path` ("./data/documents/" unset).
std::filesystem::path storage_root(storage::Pool& pool);

// The path a stored `storage_path` names when it resolves (symbolic links followed) to a place
// inside `root`; nullopt otherwise.
std::optional<std::filesystem::path> confined_path(const std::filesystem::path& root, std::string_view stored_path);

}  // namespace documents
