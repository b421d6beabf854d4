// The character set of an uploaded audit file, settled before its XML is read, and the document
// text both readers walk. Packages write their audit files in the character set they always used,
// whatever the XML declaration says: a file whose bytes are not the UTF-8 it declares (or that
// declares nothing and is not UTF-8) is read as Windows-1252, the code page Dutch packages write
// when they do not write UTF-8, and the caller is told from which line. A file that declares
// Windows-1252 or ISO-8859-1 is read as that, and the caller is told from which line a file in
// ISO-8859-1 holds the control characters 0x80 to 0x9F, which Windows programs write as letters
// under that name. Any other declared encoding is refused by name.
//
// A file in UTF-8 is read where it lies; one in another character set is turned into UTF-8 piece
// by piece as the XML reader asks for it, so no file is ever held twice.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/xml_reader.hpp"

namespace xaf {

struct ParsedAuditFile;

enum class Charset : unsigned char { Utf8, Windows1252, Latin1 };

struct FileText {
  std::string_view bytes;  // the file without a UTF-8 byte-order mark
  Charset charset = Charset::Utf8;
  // The encoding the XML declaration names, lower-cased; empty when it names none.
  std::string declared;
  // Read as Windows-1252 though declared as UTF-8 (or undeclared): the first line that is not UTF-8.
  std::optional<std::size_t> first_line_not_utf8;
  // Read as the ISO-8859-1 it declares: the first line holding a byte 0x80 to 0x9F, a control
  // character in that set where Windows programs write their own letters (0x80 the euro sign).
  std::optional<std::size_t> first_line_c1;
};

// The character set `bytes` are read in, or the reason the file cannot be read (a UTF-16 or
// UTF-32 file, an encoding outside the three), to stand behind the reader's own prefix.
std::expected<FileText, std::string> settle_charset(std::string_view bytes);

// What the file's character set says of it, kept in the parsed file for the import to name:
// read as Windows-1252 from a line on, or holding control characters of ISO-8859-1.
void note_charset(const FileText& text, ParsedAuditFile& file);

// A file in Windows-1252 or ISO-8859-1 as UTF-8, fed to the pull reader a piece at a time; the
// bytes must outlive it. (A file in UTF-8 is read in place.)
core::xml::Source utf8_source(const FileText& text);

}  // namespace xaf
