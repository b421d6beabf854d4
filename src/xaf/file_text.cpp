#include "xaf/file_text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

#include "core/text.hpp"
#include "xaf/readers.hpp"

namespace xaf {

namespace {

constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

// The encoding the XML declaration names, lower-cased; empty when there is no declaration or it
// names none. Only the declaration itself is looked at, however long the file.
std::string declared_encoding(std::string_view text) {
  if (!text.starts_with("<?xml")) return {};
  const std::string_view declaration = text.substr(0, std::min(text.find("?>"), text.size()));
  const std::size_t at = declaration.find("encoding");
  if (at == std::string_view::npos) return {};
  const std::size_t quote = declaration.find_first_of("\"'", at);
  if (quote == std::string_view::npos) return {};
  const std::size_t closing = declaration.find(declaration[quote], quote + 1);
  if (closing == std::string_view::npos) return {};
  return core::to_lower_ascii(core::trim(declaration.substr(quote + 1, closing - quote - 1)));
}

bool is_one_of(std::string_view name, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// The line of the first byte that breaks UTF-8.
std::size_t first_line_not_utf8(std::string_view bytes) {
  std::size_t pos = 0;
  std::size_t line = 1;
  while (pos < bytes.size()) {
    if (static_cast<unsigned char>(bytes[pos]) < 0x80) {
      if (bytes[pos] == '\n') ++line;
      ++pos;
      continue;
    }
    auto decoded = core::decode_utf8(bytes, pos);
    if (!decoded) break;
    pos += decoded->length;
  }
  return line;
}

// The line of the first byte 0x80 to 0x9F, if any.
std::optional<std::size_t> first_line_c1(std::string_view bytes) {
  std::size_t line = 1;
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte == '\n') ++line;
    if (byte >= 0x80 && byte <= 0x9F) return line;
  }
  return std::nullopt;
}

// Hands out the bytes as UTF-8, each byte of the code page becoming its character. A character
// that does not fit in what the reader asks for is kept back for its next call.
class TranscodingSource {
 public:
  TranscodingSource(std::string_view bytes, Charset charset) : bytes_(bytes), charset_(charset) {}

  std::expected<std::size_t, std::string> operator()(char* buffer, std::size_t size) {
    std::size_t written = 0;
    while (written < size) {
      if (pending_at_ < pending_.size()) {
        buffer[written++] = pending_[pending_at_++];
        continue;
      }
      if (at_ == bytes_.size()) break;
      // Runs of ASCII, the bulk of any audit file, are copied as they stand.
      const std::size_t room = size - written;
      std::size_t ascii = 0;
      while (ascii < room && at_ + ascii < bytes_.size() && static_cast<unsigned char>(bytes_[at_ + ascii]) < 0x80) {
        ++ascii;
      }
      if (ascii > 0) {
        std::memcpy(buffer + written, bytes_.data() + at_, ascii);
        written += ascii;
        at_ += ascii;
        continue;
      }
      const auto byte = static_cast<unsigned char>(bytes_[at_++]);
      pending_.clear();
      pending_at_ = 0;
      core::append_utf8(pending_,
                        charset_ == Charset::Windows1252 ? core::windows_1252_code_point(byte) : char32_t{byte});
    }
    return written;
  }

 private:
  std::string_view bytes_;
  Charset charset_;
  std::size_t at_ = 0;
  std::string pending_;
  std::size_t pending_at_ = 0;
};

}  // namespace

std::expected<FileText, std::string> settle_charset(std::string_view bytes) {
  // The XML reader reads UTF-8 and the single-byte sets only; a file in UTF-16 or UTF-32 says so
  // in its first bytes.
  if (bytes.starts_with(std::string_view("\x00\x00\xFE\xFF", 4)) || bytes.starts_with("\xFF\xFE") ||
      bytes.starts_with("\xFE\xFF")) {
    return std::unexpected(std::string("the file is in UTF-16 or UTF-32, not in UTF-8, Windows-1252 or ISO-8859-1"));
  }
  FileText text;
  text.bytes = bytes.starts_with(kUtf8Bom) ? bytes.substr(kUtf8Bom.size()) : bytes;
  text.declared = declared_encoding(text.bytes);
  const std::string_view declared = text.declared;
  if (is_one_of(declared, {"windows-1252", "cp1252", "x-cp1252", "windows1252"})) {
    text.charset = Charset::Windows1252;
  } else if (is_one_of(declared, {"iso-8859-1", "iso8859-1", "iso_8859-1", "latin1", "latin-1", "l1"})) {
    text.charset = Charset::Latin1;
    text.first_line_c1 = first_line_c1(text.bytes);
  } else if (is_one_of(declared, {"", "utf-8", "utf8", "us-ascii", "ascii"})) {
    if (!core::is_valid_utf8(text.bytes)) {
      text.charset = Charset::Windows1252;
      text.first_line_not_utf8 = first_line_not_utf8(text.bytes);
    }
  } else {
    return std::unexpected(fmt::format(
        "the file declares the encoding '{}', which is not read (UTF-8, Windows-1252 and ISO-8859-1 are)",
        declared));
  }
  return text;
}

void note_charset(const FileText& text, ParsedAuditFile& file) {
  if (text.first_line_not_utf8) file.read_as_windows_1252 = ReadAsWindows1252{*text.first_line_not_utf8, text.declared};
  if (text.first_line_c1) file.latin1_controls = Latin1Controls{*text.first_line_c1, text.declared};
}

core::xml::Source utf8_source(const FileText& text) {
  // std::function copies what it holds: the source's state is shared, never duplicated.
  auto source = std::make_shared<TranscodingSource>(text.bytes, text.charset);
  return [source](char* buffer, std::size_t size) { return (*source)(buffer, size); };
}

}  // namespace xaf
