// What the document store knows about file contents and file names, apart from any request:
// the signature test, the content type a download is served with, and the names used on disk and
// in Content-Disposition.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace documents {

enum class DocumentKind { Pdf, Jpeg, Png, Gif, Tiff, WebP };

// The kind whose signature the content begins with; nullopt for content shorter than 4 bytes or
// without an accepted signature. Only the leading bytes count: an upload declares its type, and
// that declaration is stored as sent, never believed.
std::optional<DocumentKind> sniff_document_type(std::string_view content);

// "application/pdf", "image/jpeg", "image/png", "image/gif", "image/tiff", "image/webp".
std::string_view content_type_of(DocumentKind kind);
// The file extension OCR input files are named with ("pdf", "jpg", ...).
std::string_view extension_of(DocumentKind kind);
bool is_raster(DocumentKind kind);

// The name part of a stored file: Unicode letters and digits, "-", "." and "_" stay; every other
// character (separators, blanks, controls, punctuation) becomes "_". Nothing is dropped.
std::string storage_safe_name(std::string_view file_name);

// The download name: control characters dropped, letters, digits, blank, "-", "." and "_" kept,
// the rest "_"; "document" when nothing but white space is left; at most 120 characters.
std::string disposition_file_name(std::string_view file_name);

// The Content-Disposition value: `inline` or `attachment`, an ASCII `filename` and the UTF-8
// `filename*` of RFC 6266, both from disposition_file_name().
std::string content_disposition(std::string_view file_name, bool inline_display);

// A company id usable as exactly one folder name directly inside the storage folder: not empty,
// no NUL, no "/", "\\" or ":", and not "." or "..". Validation otherwise.
core::Result<void> check_company_folder_name(std::string_view company_id);

// "<id>_<storage_safe_name>", cut to 255 bytes (the longest file name Linux file systems take)
// without splitting a character.
std::string stored_file_name(std::string_view id, std::string_view file_name);

}  // namespace documents
