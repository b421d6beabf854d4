/*
 * Recognises uploaded content by its leading bytes and turns outside file names into names fit for
 * disk and for a download header. Both name functions run through map_characters and differ in
 * which characters they keep and whether controls vanish or become "_". content_disposition builds
 * on disposition_file_name, and stored_file_name on storage_safe_name. Nothing here keeps state or
 * touches the disk, so the functions can be called in any order.
 */
#include "documents/files.hpp"

#include <array>

#include "core/domain_error.hpp"
#include "core/text.hpp"

namespace documents {

namespace {

bool begins_with(std::string_view content, std::string_view signature) {
  return content.size() >= signature.size() && content.substr(0, signature.size()) == signature;
}

// Replaces each character by itself or "_" as `keep` says; invalid bytes become "_" too.
template <class Keep>
std::string map_characters(std::string_view text, Keep keep, bool drop_controls) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto decoded = core::decode_utf8(text, pos);
    if (!decoded) {
      // An undecodable byte costs one "_" and the scan resumes at the next byte, so "a\xFFb"
      // becomes "a_b" and the loop still moves forward on broken input.
      out.push_back('_');
      ++pos;
      continue;
    }
    const char32_t c = decoded->code_point;
    pos += decoded->length;
    // C0 controls, DEL and C1 controls go before `keep` is asked. With the flag set "a\tb" becomes
    // "ab"; without it the tab turns into "_".
    if (drop_controls && (c <= 0x1F || (c >= 0x7F && c <= 0x9F))) continue;
    if (keep(c)) {
      core::append_utf8(out, c);
    } else {
      out.push_back('_');
    }
  }
  return out;
}

// RFC 5987 value characters: attr-char stays, everything else is percent-encoded.
std::string rfc5987_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The bytes must be unsigned: a negative char would make c >> 4 a negative index into kHex. A
  // character of several bytes is encoded byte by byte, so "é" (C3 A9) gives "%C3%A9".
  for (unsigned char c : text) {
    const bool attr_char = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                           std::string_view("!#$&+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    if (attr_char) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

}  // namespace

std::optional<DocumentKind> sniff_document_type(std::string_view content) {
  if (content.size() < 4) return std::nullopt;
  using namespace std::string_view_literals;
  if (begins_with(content, "%PDF-"sv)) return DocumentKind::Pdf;
  if (begins_with(content, "\xFF\xD8\xFF"sv)) return DocumentKind::Jpeg;
  if (begins_with(content, "\x89PNG\r\n\x1A\n"sv)) return DocumentKind::Png;
  if (begins_with(content, "GIF87a"sv) || begins_with(content, "GIF89a"sv)) return DocumentKind::Gif;
  // The sv suffix keeps the NUL inside these signatures; as plain C strings they would end at it
  // and match on fewer bytes.
  if (begins_with(content, "II*\0"sv) || begins_with(content, "MM\0*"sv)) return DocumentKind::Tiff;
  // RIFF also opens WAV and AVI files, so the form name in bytes 8 to 11 decides. The length test
  // comes first because substr(8) throws on content shorter than 8 bytes.
  if (content.size() >= 12 && begins_with(content, "RIFF"sv) && content.substr(8, 4) == "WEBP"sv) {
    return DocumentKind::WebP;
  }
  return std::nullopt;
}

std::string_view content_type_of(DocumentKind kind) {
  switch (kind) {
    case DocumentKind::Pdf: return "application/pdf";
    case DocumentKind::Jpeg: return "image/jpeg";
    case DocumentKind::Png: return "image/png";
    case DocumentKind::Gif: return "image/gif";
    case DocumentKind::Tiff: return "image/tiff";
    case DocumentKind::WebP: return "image/webp";
  }
  return "application/octet-stream";
}

std::string_view extension_of(DocumentKind kind) {
  switch (kind) {
    case DocumentKind::Pdf: return "pdf";
    case DocumentKind::Jpeg: return "jpg";
    case DocumentKind::Png: return "png";
    case DocumentKind::Gif: return "gif";
    case DocumentKind::Tiff: return "tif";
    case DocumentKind::WebP: return "webp";
  }
  return "bin";
}

// A kind added to the enumeration counts as raster until it is excluded here.
bool is_raster(DocumentKind kind) { return kind != DocumentKind::Pdf; }

std::string storage_safe_name(std::string_view file_name) {
  return map_characters(
      file_name,
      [](char32_t c) { return core::is_unicode_alphanumeric(c) || c == U'-' || c == U'.' || c == U'_'; },
      false);
}

std::string disposition_file_name(std::string_view file_name) {
  std::string mapped = map_characters(
      file_name,
      [](char32_t c) {
        return core::is_unicode_alphanumeric(c) || c == U' ' || c == U'-' || c == U'.' || c == U'_';
      },
      true);
  // The test runs after the mapping, so a name of spaces becomes "document", while "///" has
  // already become "___" and stays.
  if (core::is_blank(mapped)) return "document";
  return std::string(core::utf8_prefix(mapped, 120));
}

std::string content_disposition(std::string_view file_name, bool inline_display) {
  const std::string name = disposition_file_name(file_name);
  std::string ascii;
  for (std::size_t pos = 0; pos < name.size();) {
    const auto decoded = core::decode_utf8(name, pos);
    const std::size_t length = decoded ? decoded->length : 1;
    // Each non-ASCII character gives one "_", however many bytes it has: "é.pdf" becomes "_.pdf".
    // Quotes and backslashes were already replaced by disposition_file_name, so the quoted string
    // needs no escaping.
    ascii.push_back(decoded && decoded->code_point < 0x80 ? static_cast<char>(decoded->code_point) : '_');
    pos += length;
  }
  return std::string(inline_display ? "inline" : "attachment") + "; filename=\"" + ascii +
         "\"; filename*=UTF-8''" + rfc5987_encode(name);
}

core::Result<void> check_company_folder_name(std::string_view company_id) {
  // The explicit length 4 makes the NUL one of the searched characters; without it the view would
  // stop after ":".
  const bool unusable = company_id.empty() || company_id == "." || company_id == ".." ||
                        company_id.find_first_of(std::string_view("/\\:\0", 4)) != std::string_view::npos;
  if (unusable) {
    return core::fail(core::DomainError::validation("Company id cannot be used as a storage folder name"));
  }
  return {};
}

std::string stored_file_name(std::string_view id, std::string_view file_name) {
  constexpr std::size_t kNameBytesMax = 255;
  // Only the file name is mapped; the id goes in front as given and counts towards the 255 bytes.
  std::string name = std::string(id) + "_" + storage_safe_name(file_name);
  if (name.size() <= kNameBytesMax) return name;
  std::size_t cut = 0;
  while (cut < name.size()) {
    const auto decoded = core::decode_utf8(name, cut);
    const std::size_t length = decoded ? decoded->length : 1;
    // A two-byte character starting at byte 254 would end at 256, so the cut stays at 254. The end
    // of the name is what goes, the extension included.
    if (cut + length > kNameBytesMax) break;
    cut += length;
  }
  name.resize(cut);
  return name;
}

}  // namespace documents
