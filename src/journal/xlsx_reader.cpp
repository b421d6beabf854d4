/*
 * Turns the bytes of an .xlsx package into a grid of typed cells for the first sheet the workbook
 * lists. read_first_sheet follows the package's relationships to the workbook, sheet, styles and
 * shared string parts, and Archive unpacks each of these straight into a pull parser while
 * charging one shared byte budget. The order matters: date styles are read before the sheet, since
 * a cell's kind depends on them, and shared strings after it, so that just the strings in use are
 * kept. SheetCells holds the cells compactly in between and lays out the grid at the end. Inner
 * helpers pass ReadError up, read_xml turns it into a message, and read_first_sheet adds the stage
 * that failed.
 */
#include "journal/xlsx_reader.hpp"

#include <zip.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <map>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "core/text.hpp"
#include "core/xml_reader.hpp"

namespace journal {

namespace {

using Failure = XlsxFailure;
using core::xml::Event;
using core::xml::PullReader;

// Why a part could not be read: a fault of its XML is reported with the part's name, a rule of
// this reader (a bad cell reference, a limit) as it stands.
struct ReadError {
  std::string text;
  // Decides in Archive::read_xml whether the part's name is put before the text.
  bool of_xml = false;
};
template <class T>
using Read = std::expected<T, ReadError>;
// What a part gives, or the message of why it could not be read.
template <class T>
using PartRead = std::expected<T, std::string>;

// For rules of this reader; the text reaches the caller without a part name, so it has to make
// sense alone.
std::unexpected<ReadError> refuse(std::string text) { return std::unexpected(ReadError{std::move(text)}); }
// For faults met while parsing; read_xml makes "xl/styles.xml: ..." of the text, so the text
// itself need not name the part.
std::unexpected<ReadError> xml_fault(std::string text) { return std::unexpected(ReadError{std::move(text), true}); }

std::unexpected<Failure> fail(Failure::Stage stage, std::string message) {
  return std::unexpected(Failure{stage, std::move(message)});
}

// Real workbooks nest about six elements deep; the parts around the sheet are small.
constexpr core::xml::Limits kPartLimits{.depth_max = 64, .elements_max = 1'000'000};
constexpr std::size_t kRelationshipsMax = 1'000;
constexpr std::size_t kNumberFormatsMax = 10'000;
constexpr std::size_t kCellFormatsMax = 100'000;
// Takes the place of the element limit in kPartLimits for the shared string part, which holds the
// strings of the whole workbook and not just those of the first sheet.
constexpr std::size_t kSharedStringElementsMax = 4'000'000;

// ---- the package ----------------------------------------------------------------------------

// The number of entries the end of central directory record announces, read before libzip is
// given the package: libzip sets up every entry of the directory when it opens an archive.
std::optional<std::uint64_t> announced_entries(std::string_view bytes) {
  // The fixed part of the record; a comment of up to 65535 bytes may follow it, so the record need
  // not lie at the very end.
  constexpr std::size_t kRecordBytes = 22;
  if (bytes.size() < kRecordBytes) return std::nullopt;
  // The lowest place the record can start. A package of 100,000 bytes gives 100,000 - 22 - 65,535
  // = 34,443; a short one is searched from its first byte.
  const std::size_t lowest = bytes.size() > kRecordBytes + 0xFFFF ? bytes.size() - kRecordBytes - 0xFFFF : 0;
  // Searches backwards, so the match nearest the end wins. The test comes before the decrement:
  // the first place tried is size - 22 and the last is `lowest` itself, which works for an
  // unsigned index even when `lowest` is 0.
  for (std::size_t at = bytes.size() - kRecordBytes + 1; at-- > lowest;) {
    if (bytes.compare(at, 4, "PK\x05\x06") != 0) continue;
    const auto byte = [&](std::size_t i) { return static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[at + i])); };
    // The total entry count is a little-endian 16-bit number at offset 10: bytes 0x2C 0x01 give
    // 300. Bytes go through unsigned char first, or those from 0x80 up would be sign-extended.
    return byte(10) | (byte(11) << 8);
  }
  // No record is not refused here; Archive::open goes on and leaves the verdict to libzip.
  return std::nullopt;
}

struct ZipCloser {
  // Discarding closes the archive without writing anything back, which is all a read-only archive
  // needs.
  void operator()(zip_t* archive) const { zip_discard(archive); }
};

// The archive with a budget of unpacked bytes shared by every part read from it.
class Archive {
 public:
  // The archive reads from `bytes` in place, so the buffer must outlive the Archive and whatever
  // is read through it.
  static std::expected<Archive, std::string> open(std::string_view bytes, const XlsxLimits& limits) {
    if (auto entries = announced_entries(bytes); entries && *entries > limits.parts_max) {
      return std::unexpected(fmt::format("more than {} parts in the package", limits.parts_max));
    }
    zip_error_t error;
    zip_error_init(&error);
    // The 0 tells libzip not to free the buffer, which stays the caller's.
    zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
    if (!source) {
      std::string message = zip_error_strerror(&error);
      zip_error_fini(&error);
      return std::unexpected(message);
    }
    zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
    if (!archive) {
      // An open that succeeds takes over the source; after one that fails it is still ours to
      // free.
      zip_source_free(source);
      // The message is copied into a string before zip_error_fini, because the text belongs to the
      // error object.
      std::string message = zip_error_strerror(&error);
      zip_error_fini(&error);
      return std::unexpected(message);
    }
    zip_error_fini(&error);
    // Counts again what libzip really found, since the announced number may be absent or differ
    // from the directory.
    if (zip_get_num_entries(archive, 0) > static_cast<zip_int64_t>(limits.parts_max)) {
      zip_discard(archive);
      return std::unexpected(fmt::format("more than {} parts in the package", limits.parts_max));
    }
    return Archive(archive, limits.unpacked_bytes_max);
  }

  bool contains(const std::string& name) const { return zip_name_locate(archive_.get(), name.c_str(), 0) >= 0; }

  // Reads the part as XML while it is unpacked: `handle` gets the reader on the start tag of the
  // document element and reads up to its end tag. Failures name the part, except the budget's.
  template <class Handle>
  std::expected<void, std::string> read_xml(const std::string& name, const core::xml::Limits& limits, Handle&& handle) {
    const zip_int64_t index = zip_name_locate(archive_.get(), name.c_str(), 0);
    if (index < 0) return std::unexpected(fmt::format("part {} is missing", name));
    zip_stat_t stat;
    zip_stat_init(&stat);
    // A declared size over the budget is refused before anything is inflated. If the size is not
    // known, reading goes on and the count in `source` below keeps the limit.
    if (zip_stat_index(archive_.get(), static_cast<zip_uint64_t>(index), 0, &stat) == 0 &&
        (stat.valid & ZIP_STAT_SIZE) && stat.size > budget_) {
      return std::unexpected(too_large());
    }
    // Closes the entry on every way out of this function, failures included.
    std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> file(
        zip_fopen_index(archive_.get(), static_cast<zip_uint64_t>(index), 0), zip_fclose);
    if (!file) return std::unexpected(fmt::format("part {} cannot be opened: {}", name, zip_strerror(archive_.get())));
    // Failures of the unpacking itself are told as they are, without the part's name before them.
    std::optional<std::string> unpacking_failure;
    // The declared size may lie; what is actually inflated counts against the budget.
    auto source = [&](char* buffer, std::size_t size) -> std::expected<std::size_t, std::string> {
      // Gives 0 at the end of the part, which passes the checks below and reaches the reader as an
      // empty read.
      const zip_int64_t n = zip_fread(file.get(), buffer, size);
      if (n < 0) {
        unpacking_failure = fmt::format("part {} cannot be read: {}", name, zip_file_strerror(file.get()));
      } else if (static_cast<std::size_t>(n) > budget_) {
        unpacking_failure = too_large();
      }
      if (unpacking_failure) return std::unexpected(*unpacking_failure);
      // Bytes are charged for good: what one part uses is gone for the parts after it, and reading
      // a part twice charges it twice.
      budget_ -= static_cast<std::size_t>(n);
      return static_cast<std::size_t>(n);
    };
    PullReader reader(source, limits);
    auto read = [&]() -> Read<void> {
      for (;;) {
        auto event = reader.next();
        if (!event) return xml_fault(event.error());
        if (*event == Event::End) return xml_fault("no document element");
        // Passes over what may stand before the document element, such as comments, and leaves the
        // reader on its start tag, where `handle` expects it.
        if (*event == Event::StartElement) break;
      }
      return handle(reader);
    };
    auto done = read();
    // Reading stops once `handle` is done, so nothing after the document element is pulled from
    // the part.
    if (done) return {};
    // Must come before the of_xml test: an unpacking failure travels through the reader and comes
    // back marked as an XML fault, which would put the part's name before a message that is
    // complete already.
    if (unpacking_failure) return std::unexpected(*unpacking_failure);
    if (done.error().of_xml) return std::unexpected(fmt::format("{}: {}", name, done.error().text));
    return std::unexpected(std::move(done.error().text));
  }

 private:
  Archive(zip_t* archive, std::size_t budget) : archive_(archive), budget_(budget) {}
  static std::string too_large() { return "unpacked size exceeds the limit"; }

  // Owning the handle makes Archive movable but not copyable, so the archive is closed once.
  std::unique_ptr<zip_t, ZipCloser> archive_;
  // Unpacked bytes still allowed, lowered by the reads of read_xml.
  std::size_t budget_;
};

// ---- reading elements -----------------------------------------------------------------------

// Reads the children of the element whose start tag was just read, up to its end tag: `handle`
// gets each child's local name with the reader on its start tag and answers whether it read the
// child; a child it leaves is skipped whole. Text beside the children is passed over.
template <class Handle>
Read<void> each_child(PullReader& reader, Handle&& handle) {
  for (;;) {
    auto event = reader.next();
    if (!event) return xml_fault(event.error());
    // This is the end tag of the parent itself, because each child has been consumed whole by
    // then, by `handle` or by skip_element. A handler that answers true without reading to its
    // child's end tag breaks this, and the child's end would be taken for the parent's.
    if (*event == Event::EndElement) return {};
    if (*event == Event::End) return xml_fault("the document ends inside an element");
    if (*event != Event::StartElement) continue;
    // Copied, so that `handle` can still use the name after it has moved the reader on.
    const std::string local(reader.local_name());
    auto taken = handle(std::string_view(local));
    if (!taken) return std::unexpected(taken.error());
    // A handler that answers false must leave the reader on the start tag. Reading attributes does
    // not move it, so handlers that need nothing but attributes take them and answer false.
    if (!*taken) {
      if (auto skipped = reader.skip_element(); !skipped) return xml_fault(skipped.error());
    }
  }
}

// The character data of the element whose start tag was just read, its child elements passed
// over; at most `bytes_max` bytes.
Read<std::string> element_text(PullReader& reader, std::size_t bytes_max) {
  std::string out;
  for (;;) {
    auto event = reader.next();
    if (!event) return xml_fault(event.error());
    switch (*event) {
      case Event::Text:
      case Event::CData:
        if (auto appended = reader.append_text(out); !appended) return xml_fault(appended.error());
        // Checked after each piece is appended, so a long value is given up at the first piece
        // that crosses the limit and is not gathered to its end.
        if (out.size() > bytes_max) return refuse(fmt::format("more than {} bytes of text in one value", bytes_max));
        break;
      case Event::StartElement:
        // Text inside the child is lost with it: <t>ab<x>cd</x>ef</t> gives "abef".
        if (auto skipped = reader.skip_element(); !skipped) return xml_fault(skipped.error());
        break;
      case Event::EndElement:
        return out;
      case Event::End:
        return xml_fault("the document ends inside an element");
    }
  }
}

// An attribute by local name, as XML reads it, with references resolved.
Read<std::optional<std::string>> attribute(const PullReader& reader, std::string_view name) {
  const auto raw = reader.attribute(name);
  // An absent attribute is an empty optional and no failure; one that is present but empty gives
  // an empty string. Callers rely on the difference, for instance to fall back to a default.
  if (!raw) return std::optional<std::string>();
  auto value = core::xml::attribute_value(*raw, true);
  if (!value) return xml_fault(value.error());
  return std::optional<std::string>(std::move(*value));
}

// A document element of another name holds nothing this reader looks for.
template <class Handle>
Read<void> in_root(PullReader& reader, std::string_view root, Handle&& handle) {
  if (reader.local_name() != root) {
    // The skip still parses the element, so broken XML is reported. Otherwise this counts as
    // success and the caller's results stay empty: a sheet part whose root is not <worksheet>
    // gives no cells.
    if (auto skipped = reader.skip_element(); !skipped) return xml_fault(skipped.error());
    return {};
  }
  return each_child(reader, handle);
}

// ---- relationships --------------------------------------------------------------------------

// A relationship target resolved against the folder of the part that names it; a leading "/"
// makes it absolute from the package root.
std::string resolve(const std::string& source_part, std::string_view target) {
  // With source "xl/workbook.xml", the target "worksheets/sheet1.xml" gives
  // "xl/worksheets/sheet1.xml", "../docs/a.xml" gives "docs/a.xml" and "/xl/styles.xml" gives
  // "xl/styles.xml".
  std::vector<std::string> segments;
  if (!target.starts_with('/')) {
    std::string_view folder(source_part);
    const auto slash = folder.rfind('/');
    // A source part without a slash lies in the package root, so the target starts from no folder
    // at all.
    folder = slash == std::string_view::npos ? std::string_view() : folder.substr(0, slash);
    std::size_t start = 0;
    while (!folder.empty() && start <= folder.size()) {
      // With no further slash, find gives npos and min turns it into the size; `start` then
      // becomes size + 1 and the loop ends.
      const auto end = std::min(folder.find('/', start), folder.size());
      if (end > start) segments.emplace_back(folder.substr(start, end - start));
      start = end + 1;
    }
  }
  std::size_t start = 0;
  while (start <= target.size()) {
    const auto end = std::min(target.find('/', start), target.size());
    const std::string_view segment = target.substr(start, end - start);
    if (segment == "..") {
      // A ".." above the package root is dropped, so the path cannot climb out of the package.
      if (!segments.empty()) segments.pop_back();
    } else if (!segment.empty() && segment != ".") {
      segments.emplace_back(segment);
    }
    start = end + 1;
  }
  std::string path;
  // The result has no leading slash, as zip entry names have none and Archive looks names up as
  // they stand.
  for (const auto& s : segments) path += (path.empty() ? "" : "/") + s;
  return path;
}

// "xl/workbook.xml" gives "xl/_rels/workbook.xml.rels", and the empty name gives "_rels/.rels",
// which holds the relationships of the package itself.
std::string rels_of(const std::string& part) {
  const auto slash = part.rfind('/');
  if (slash == std::string::npos) return "_rels/" + part + ".rels";
  return part.substr(0, slash) + "/_rels/" + part.substr(slash + 1) + ".rels";
}

struct Relationship {
  std::string type;
  // Already resolved by read_relationships, so it can be given to Archive as a part name.
  std::string target;
};

PartRead<std::map<std::string, Relationship>> read_relationships(Archive& archive, const std::string& part) {
  std::map<std::string, Relationship> out;
  const std::string name = rels_of(part);
  // A part need not have relationships, so a missing .rels part gives an empty map and no failure.
  if (!archive.contains(name)) return out;
  auto read = archive.read_xml(name, kPartLimits, [&](PullReader& reader) -> Read<void> {
    return in_root(reader, "Relationships", [&](std::string_view element) -> Read<bool> {
      if (element != "Relationship") return false;
      auto id = attribute(reader, "Id");
      auto target = attribute(reader, "Target");
      auto type = attribute(reader, "Type");
      if (!id) return std::unexpected(id.error());
      if (!target) return std::unexpected(target.error());
      if (!type) return std::unexpected(type.error());
      // An entry without an id cannot be looked up and one without a target leads nowhere; either
      // is passed over. A missing type is let through as an empty string, which matches no suffix.
      if (!*id || !*target) return false;
      // A repeated id replaces the earlier entry and does not grow the map, so it is let through
      // even when the limit is reached.
      if (!out.contains(**id) && out.size() >= kRelationshipsMax) {
        return refuse(fmt::format("more than {} relationships", kRelationshipsMax));
      }
      out[**id] = Relationship{type->value_or(""), resolve(part, **target)};
      return false;
    });
  });
  if (!read) return std::unexpected(read.error());
  return out;
}

// Compares the end of the type, because the transitional and strict forms of the format use
// different addresses with the same last segment. The suffixes passed start with "/", so that
// segment has to match whole.
bool type_is(const Relationship& r, std::string_view suffix) { return std::string_view(r.type).ends_with(suffix); }

// ---- styles ---------------------------------------------------------------------------------

// Built-in number formats that show dates or times.
bool is_builtin_date_format(unsigned id) { return (id >= 14 && id <= 22) || (id >= 45 && id <= 47); }

// A custom format shows a date or time when it has d, m, y, h or s outside quoted text,
// escapes and bracketed parts (colours, conditions; [h] elapsed time still counts).
bool is_date_format_code(std::string_view code) {
  // Some results: "yyyy-mm-dd" and "[h]:mm" are dates; "General", "[Red]0.00" and a format of 0
  // followed by "days" in quotes are not.
  bool quoted = false;
  for (std::size_t i = 0; i < code.size(); ++i) {
    const char c = code[i];
    if (quoted) {
      if (c == '"') quoted = false;
      continue;
    }
    if (c == '"') {
      quoted = true;
    } else if (c == '\\' || c == '_' || c == '*') {
      // These three take the next character as a literal, a width or a fill, so it is skipped and
      // a letter there does not count.
      ++i;
    } else if (c == '[') {
      const auto end = code.find(']', i);
      // A bracket that is not closed ends the scan, and the format counts as a number.
      if (end == std::string_view::npos) return false;
      const auto inside = code.substr(i + 1, end - i - 1);
      if (inside == "h" || inside == "hh" || inside == "m" || inside == "mm" || inside == "s" || inside == "ss") {
        return true;
      }
      // Goes on after the bracket, so the letters of a colour such as [Red] are not taken for date
      // letters.
      i = end;
    } else {
      // Setting this bit turns an ASCII capital into its small letter, and no character but the
      // two cases of a letter gives that letter.
      const char lower = static_cast<char>(c | 0x20);
      if (lower == 'd' || lower == 'm' || lower == 'y' || lower == 'h' || lower == 's') return true;
    }
  }
  return false;
}

// A missing or non-numeric id gives 0, which is no built-in date format; digits before other
// characters are used.
unsigned format_id(const std::optional<std::string>& text) {
  return text ? static_cast<unsigned>(std::strtoul(text->c_str(), nullptr, 10)) : 0;
}

// Which cell styles (by index in cellXfs) show dates.
PartRead<std::vector<bool>> read_date_styles(Archive& archive, const std::string& part) {
  std::vector<bool> styles;
  // With no styles part the list is empty, and read_cell then takes numeric cells for plain
  // numbers.
  if (part.empty() || !archive.contains(part)) return styles;
  // Format id to whether its code shows a date; a later format with the same id replaces the
  // earlier.
  std::map<unsigned, bool> custom;
  // The ids are gathered first and judged after the whole part is read, so the result does not
  // depend on which list comes first.
  std::vector<unsigned> cell_format_ids;
  bool formats_seen = false;
  bool cell_formats_seen = false;
  auto read = archive.read_xml(part, kPartLimits, [&](PullReader& reader) -> Read<void> {
    return in_root(reader, "styleSheet", [&](std::string_view element) -> Read<bool> {
      // Only the first of each list counts.
      if (element == "numFmts" && !formats_seen) {
        formats_seen = true;
        auto formats = each_child(reader, [&](std::string_view) -> Read<bool> {
          auto id = attribute(reader, "numFmtId");
          auto code = attribute(reader, "formatCode");
          if (!id) return std::unexpected(id.error());
          if (!code) return std::unexpected(code.error());
          if (!*id || !*code) return false;
          if (custom.size() >= kNumberFormatsMax) {
            return refuse(fmt::format("more than {} number formats", kNumberFormatsMax));
          }
          custom[format_id(*id)] = is_date_format_code(**code);
          return false;
        });
        if (!formats) return std::unexpected(formats.error());
        return true;
      }
      if (element == "cellXfs" && !cell_formats_seen) {
        cell_formats_seen = true;
        auto formats = each_child(reader, [&](std::string_view name) -> Read<bool> {
          if (name != "xf") return false;
          if (cell_format_ids.size() >= kCellFormatsMax) {
            return refuse(fmt::format("more than {} cell formats", kCellFormatsMax));
          }
          auto id_text = attribute(reader, "numFmtId");
          if (!id_text) return std::unexpected(id_text.error());
          // An <xf> without a numFmtId still takes its place with id 0; leaving it out would shift
          // the indices that cells use for the styles after it.
          cell_format_ids.push_back(format_id(*id_text));
          return false;
        });
        if (!formats) return std::unexpected(formats.error());
        return true;
      }
      return false;
    });
  });
  if (!read) return std::unexpected(read.error());
  styles.reserve(cell_format_ids.size());
  for (const unsigned id : cell_format_ids) {
    const auto found = custom.find(id);
    // A format the workbook defines goes before the built-in meaning: if it gives id 14 the code
    // "0.00", cells of that style are numbers.
    styles.push_back(found != custom.end() ? found->second : is_builtin_date_format(id));
  }
  return styles;
}

// ---- the sheet ------------------------------------------------------------------------------

// "BC12" -> column 54, row 11 (both from 0).
std::optional<std::pair<std::size_t, std::size_t>> parse_reference(std::string_view reference) {
  std::size_t column = 0;
  std::size_t i = 0;
  for (; i < reference.size() && reference[i] >= 'A' && reference[i] <= 'Z'; ++i) {
    // Letters are digits of base 26 that run from 1 to 26. For "BC": B gives 2, then 2 * 26 + 3 =
    // 55, which is column 54 from 0.
    column = column * 26 + static_cast<std::size_t>(reference[i] - 'A' + 1);
    // 16384 is column XFD, the last of the format. Testing inside the loop also keeps a long run
    // of letters from overflowing.
    if (column > 16384) return std::nullopt;
  }
  // Both letters and a row are needed, so "12" and "BC" are refused, and so is "bc12", as small
  // letters are not read.
  if (i == 0 || i == reference.size()) return std::nullopt;
  std::size_t row = 0;
  auto [end, error] = std::from_chars(reference.data() + i, reference.data() + reference.size(), row);
  // The digits must run to the end of the text, which refuses ranges such as "A1:B2" and absolute
  // references such as "A$1".
  if (error != std::errc() || end != reference.data() + reference.size() || row == 0 || row > 1048576) {
    return std::nullopt;
  }
  return std::pair{row - 1, column - 1};
}

std::optional<double> parse_number(std::string_view text) {
  double value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be a number: "12abc", " 12" and the empty string give nothing. from_chars
  // takes no notice of the locale, so the decimal sign is a point on every system.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A cell with a value, kept small until the grid is built: its text lies in the sheet's text
// store, or, for a shared string, `number` holds the index the cell gives.
struct PlacedCell {
  double number = 0;
  std::uint32_t row = 0;
  // Place and length in SheetCells::texts_; an offset stays right when that string grows and
  // moves, where a pointer would not.
  std::uint32_t text_offset = 0;
  std::uint32_t text_bytes = 0;
  std::uint16_t column = 0;
  SheetCell::Kind kind = SheetCell::Kind::Empty;
  bool boolean = false;
  bool shared = false;
};

// What the first sheet holds, and the shared strings its cells use.
class SheetCells {
 public:
  explicit SheetCells(const XlsxLimits& limits) : limits_(limits) {}

  // Shared cells come with empty text, as their strings are not known yet; grid() counts those
  // later.
  Read<void> add(PlacedCell cell, std::string_view text) {
    if (placed_.size() >= limits_.cells_max) return refuse("too many cells");
    if (!text.empty()) {
      // Tested before appending, so the store does not grow past the limit.
      if (texts_.size() + text.size() > limits_.text_bytes_max) return refuse(too_much_text());
      cell.text_offset = static_cast<std::uint32_t>(texts_.size());
      cell.text_bytes = static_cast<std::uint32_t>(text.size());
      texts_.append(text);
    }
    placed_.push_back(cell);
    return {};
  }

  // The most text one value may hold.
  std::size_t value_bytes_max() const { return limits_.text_bytes_max; }
  // Lets read_first_sheet leave the shared string part unread when no cell points into it.
  bool uses_shared_strings() const {
    return std::any_of(placed_.begin(), placed_.end(), [](const PlacedCell& c) { return c.shared; });
  }

  // The indices the cells give, as whole numbers in the range of a shared string table.
  std::vector<std::uint32_t> shared_indices() const {
    std::vector<std::uint32_t> indices;
    for (const auto& cell : placed_) {
      // The range test comes before the cast, because casting a double that does not fit the
      // integer type is undefined. A NaN fails the comparisons too and is left out.
      if (cell.shared && cell.number >= 0 && cell.number < 4294967295.0) {
        indices.push_back(static_cast<std::uint32_t>(cell.number));
      }
    }
    // Sorted and without repeats, as the binary searches in read_shared_strings and shared_text
    // need: cells that give 7, 2, 7 leave 2, 7.
    std::sort(indices.begin(), indices.end());
    indices.erase(std::unique(indices.begin(), indices.end()), indices.end());
    return indices;
  }

  // The shared strings: how many the table holds, and the text of each index in `indices`.
  void set_shared(std::size_t count, std::vector<std::uint32_t> indices, std::vector<std::string> texts) {
    // texts[i] must belong to indices[i], and the indices must be ascending, since shared_text
    // finds a text by its index's position.
    shared_count_ = count;
    shared_indices_ = std::move(indices);
    shared_texts_ = std::move(texts);
  }

  // Call it after set_shared if cells use shared strings: until then the table counts as empty and
  // those cells are dropped. The negated comparison below drops a NaN index as well, so
  // shared_text is asked just for indices it can find.
  PartRead<SheetGrid> grid() {
    // A shared string index out of the table's range gives an empty cell, which takes no place.
    std::erase_if(placed_, [&](const PlacedCell& c) { return c.shared && !(c.number < static_cast<double>(shared_count_)); });
    SheetGrid grid;
    // A sheet without values gives a grid without rows, and the minimums below would have nothing
    // to work on.
    if (placed_.empty()) return grid;
    std::size_t first_row = SIZE_MAX, last_row = 0, first_column = SIZE_MAX, last_column = 0;
    for (const auto& p : placed_) {
      first_row = std::min<std::size_t>(first_row, p.row);
      last_row = std::max<std::size_t>(last_row, p.row);
      first_column = std::min<std::size_t>(first_column, p.column);
      last_column = std::max<std::size_t>(last_column, p.column);
    }
    // The grid covers the used range and not the sheet from A1. With values in B3 and D10 it has 8
    // rows and 3 columns, and grid[0][0] stands for B3.
    const std::size_t rows = last_row - first_row + 1;
    const std::size_t columns = last_column - first_column + 1;
    if (rows > limits_.rows_max) return std::unexpected(fmt::format("more than {} rows", limits_.rows_max));
    // The number of placed cells says little about the range: values in A1 and XFD1048576 alone
    // span 1,048,576 * 16,384 = 17,179,869,184 cells. Hence the test before the grid is allocated.
    if (rows * columns > limits_.cells_max) {
      return std::unexpected(fmt::format("more than {} cells in the sheet's range", limits_.cells_max));
    }
    std::size_t text_bytes = 0;
    // Shared strings are counted once per cell here, because each cell gets its own copy: a string
    // of 10,000 bytes used by 1,000 cells takes 10,000,000 bytes in the grid, though
    // read_shared_strings counted it once.
    for (const auto& p : placed_) text_bytes += p.shared ? shared_text(p).size() : p.text_bytes;
    if (text_bytes > limits_.text_bytes_max) return std::unexpected(too_much_text());

    grid.assign(rows, std::vector<SheetCell>(columns));
    for (const auto& p : placed_) {
      SheetCell& cell = grid[p.row - first_row][p.column - first_column];
      // Two cells may name the same place; the later one wins, and the reset leaves nothing of the
      // earlier.
      cell = SheetCell{};
      cell.kind = p.kind;
      cell.boolean = p.boolean;
      if (p.shared) {
        cell.text = shared_text(p);
      } else {
        cell.number = p.number;
        cell.text.assign(texts_, p.text_offset, p.text_bytes);
      }
    }
    return grid;
  }

 private:
  std::string too_much_text() const {
    return fmt::format("more than {} bytes of text in the sheet's cells", limits_.text_bytes_max);
  }
  const std::string& shared_text(const PlacedCell& cell) const {
    // The same cast as in shared_indices, so both arrive at the same whole number.
    const auto index = static_cast<std::uint32_t>(cell.number);
    const auto found = std::lower_bound(shared_indices_.begin(), shared_indices_.end(), index);
    // Taken without a check that the index was found; that holds because grid() first drops cells
    // whose index is outside the table.
    return shared_texts_[static_cast<std::size_t>(found - shared_indices_.begin())];
  }

  // Held by reference, so the limits must outlive this object.
  const XlsxLimits& limits_;
  std::vector<PlacedCell> placed_;
  std::string texts_;
  // Entries in the whole table, not just those in use; it decides which indices are valid.
  std::size_t shared_count_ = 0;
  std::vector<std::uint32_t> shared_indices_;
  std::vector<std::string> shared_texts_;
};

// The text of a string item (<si> or <is>): a plain <t>, or the runs' <t> joined; phonetic
// hints are left out.
Read<void> string_item_text(PullReader& reader, std::string& out, std::size_t bytes_max) {
  return each_child(reader, [&](std::string_view name) -> Read<bool> {
    if (name == "t") {
      // The item may still use what the limit leaves after the text so far: 100 allowed and 30
      // held leave 70. The min keeps the unsigned subtraction from wrapping.
      auto text = element_text(reader, bytes_max - std::min(bytes_max, out.size()));
      if (!text) return std::unexpected(text.error());
      out += *text;
      return true;
    }
    // Phonetic runs have an element name of their own and fall out here, together with other
    // children.
    if (name != "r") return false;
    bool first = true;
    auto run = each_child(reader, [&](std::string_view inner) -> Read<bool> {
      // One <t> counts per run, while the runs are joined in order: "Hello " and "world" give
      // "Hello world".
      if (inner != "t" || !first) return false;
      first = false;
      auto text = element_text(reader, bytes_max - std::min(bytes_max, out.size()));
      if (!text) return std::unexpected(text.error());
      out += *text;
      return true;
    });
    if (!run) return std::unexpected(run.error());
    return true;
  });
}

Read<void> read_cell(PullReader& reader, std::size_t row, std::size_t& next_column, const std::vector<bool>& date_styles,
                     SheetCells& cells) {
  // A cell without a reference stands right after the one before it in the row.
  std::size_t column = next_column;
  auto reference = attribute(reader, "r");
  auto type_text = attribute(reader, "t");
  auto style_text = attribute(reader, "s");
  if (!reference) return std::unexpected(reference.error());
  if (!type_text) return std::unexpected(type_text.error());
  if (!style_text) return std::unexpected(style_text.error());
  if (*reference) {
    const auto place = parse_reference(**reference);
    if (!place) return refuse(fmt::format("bad cell reference {}", **reference));
    // Just the column is taken from the reference; the row is that of the enclosing <row>.
    column = place->second;
  }
  // Set before the value is looked at, so a cell that turns out empty still moves the position on:
  // after an empty C1, a cell without a reference is D1.
  next_column = column + 1;
  const std::string type = type_text->value_or("n");

  std::optional<std::string> value;
  std::optional<std::string> inline_text;
  auto children = each_child(reader, [&](std::string_view name) -> Read<bool> {
    // The first <v> counts; a further one is skipped, and so are formulas and other children.
    if (name == "v" && !value) {
      auto text = element_text(reader, cells.value_bytes_max());
      if (!text) return std::unexpected(text.error());
      value = std::move(*text);
      return true;
    }
    if (name == "is" && !inline_text) {
      inline_text.emplace();
      if (auto read = string_item_text(reader, *inline_text, cells.value_bytes_max()); !read) {
        return std::unexpected(read.error());
      }
      return true;
    }
    return false;
  });
  if (!children) return children;

  PlacedCell cell;
  cell.row = static_cast<std::uint32_t>(row);
  cell.column = static_cast<std::uint16_t>(column);
  if (type == "inlineStr") {
    cell.kind = SheetCell::Kind::Text;
    // Added even when its text is empty or missing, unlike the kinds below, where a cell without
    // <v> takes no place.
    return cells.add(cell, inline_text.value_or(""));
  }
  if (!value) return {};
  const std::string_view text = *value;
  if (type == "s") {
    const auto index = parse_number(text);
    // An index that is no number or is negative makes the cell count as empty, not the sheet as
    // faulty.
    if (!index || *index < 0) return {};
    cell.kind = SheetCell::Kind::Text;
    cell.shared = true;
    // Keeps the index until the string table has been read; grid() puts the text in its place.
    cell.number = *index;
    return cells.add(cell, {});
  }
  if (type == "str" || type == "e" || type == "d") {
    cell.kind = type == "str" ? SheetCell::Kind::Text : type == "e" ? SheetCell::Kind::Error : SheetCell::Kind::IsoDateTime;
    return cells.add(cell, text);
  }
  if (type == "b") {
    cell.kind = SheetCell::Kind::Boolean;
    cell.boolean = text == "1" || text == "true";
    return cells.add(cell, {});
  }
  // Reached by type "n" and by types not handled above; a value that is no number leaves the cell
  // empty.
  const auto number = parse_number(text);
  if (!number) return {};
  // A cell without a style uses style 0, the first entry of cellXfs.
  const std::size_t style = *style_text ? std::strtoul((*style_text)->c_str(), nullptr, 10) : 0;
  // A style index past the list is no failure; the cell is then a plain number.
  cell.kind = style < date_styles.size() && date_styles[style] ? SheetCell::Kind::DateTime : SheetCell::Kind::Number;
  // A date keeps its serial number as stored; the kind alone tells it from a plain number.
  cell.number = *number;
  return cells.add(cell, {});
}

PartRead<void> read_sheet(Archive& archive, const std::string& part, const XlsxLimits& limits,
                      const std::vector<bool>& date_styles, SheetCells& cells) {
  core::xml::Limits sheet_limits = kPartLimits;
  // The sheet may need far more elements than the parts around it, so the caller's limit applies;
  // the depth limit stays.
  sheet_limits.elements_max = limits.sheet_elements_max;
  bool data_seen = false;
  return archive.read_xml(part, sheet_limits, [&](PullReader& reader) -> Read<void> {
    return in_root(reader, "worksheet", [&](std::string_view element) -> Read<bool> {
      if (element != "sheetData" || data_seen) return false;
      data_seen = true;
      std::size_t next_row = 0;
      auto rows = each_child(reader, [&](std::string_view name) -> Read<bool> {
        if (name != "row") return false;
        std::size_t row_index = next_row;
        auto r = attribute(reader, "r");
        if (!r) return std::unexpected(r.error());
        if (*r) {
          // Text that is no number gives 0, which the next test refuses, as rows are numbered from
          // 1.
          const auto number = std::strtoul((*r)->c_str(), nullptr, 10);
          if (number == 0 || number > 1048576) return refuse(fmt::format("bad row number {}", **r));
          row_index = number - 1;
        }
        // A row without a number follows the one before it: after r="5", index 4, the next such
        // row gets index 5.
        next_row = row_index + 1;
        // Begins anew in each row; read_cell moves it on.
        std::size_t next_column = 0;
        auto row_cells = each_child(reader, [&](std::string_view cell_name) -> Read<bool> {
          if (cell_name != "c") return false;
          if (auto read = read_cell(reader, row_index, next_column, date_styles, cells); !read) {
            return std::unexpected(read.error());
          }
          return true;
        });
        if (!row_cells) return std::unexpected(row_cells.error());
        return true;
      });
      if (!rows) return std::unexpected(rows.error());
      return true;
    });
  });
}

// The shared strings that `cells` use, with the count of the whole table.
PartRead<void> read_shared_strings(Archive& archive, const std::string& part, const XlsxLimits& limits, SheetCells& cells) {
  std::vector<std::uint32_t> indices = cells.shared_indices();
  // One text for each index in use, at the same position; an index the table does not reach keeps
  // an empty text and is dropped by grid().
  std::vector<std::string> texts(indices.size());
  std::size_t count = 0;
  std::size_t text_bytes = 0;
  if (!part.empty() && archive.contains(part)) {
    core::xml::Limits strings_limits = kPartLimits;
    strings_limits.elements_max = kSharedStringElementsMax;
    auto read = archive.read_xml(part, strings_limits, [&](PullReader& reader) -> Read<void> {
      return in_root(reader, "sst", [&](std::string_view element) -> Read<bool> {
        if (element != "si") return false;
        // Counts entries that no cell uses too, because an index is the position in the whole
        // table.
        const std::size_t index = count++;
        const auto found = std::lower_bound(indices.begin(), indices.end(), index);
        // Strings the sheet does not use are skipped without being stored, so a large table costs
        // little memory when the sheet needs few of them.
        if (found == indices.end() || *found != index) return false;
        std::string& text = texts[static_cast<std::size_t>(found - indices.begin())];
        const std::size_t left = limits.text_bytes_max - std::min(limits.text_bytes_max, text_bytes);
        if (auto item = string_item_text(reader, text, left); !item) return std::unexpected(item.error());
        text_bytes += text.size();
        if (text_bytes > limits.text_bytes_max) {
          return refuse(fmt::format("more than {} bytes of text in the shared strings the sheet uses",
                                             limits.text_bytes_max));
        }
        return true;
      });
    });
    if (!read) return read;
  }
  // Also done when the part is missing: the count is then 0, and the cells that point into the
  // table come out empty.
  cells.set_shared(count, std::move(indices), std::move(texts));
  return {};
}

// Texts that are no UTF-8 cannot be shown or compared; a part in another encoding is refused.
PartRead<void> require_utf8(const SheetGrid& grid) {
  for (const auto& row : grid) {
    for (const auto& cell : row) {
      // Checked on the finished grid, so text that does not reach a cell cannot make the sheet
      // fail.
      if (!core::is_valid_utf8(cell.text)) return std::unexpected(std::string("a cell's text is not UTF-8"));
    }
  }
  return {};
}

}  // namespace

std::expected<SheetGrid, XlsxFailure> read_first_sheet(std::string_view bytes, const XlsxLimits& limits) {
  using Stage = Failure::Stage;
  auto opened = Archive::open(bytes, limits);
  if (!opened) return fail(Stage::Open, opened.error());
  Archive& archive = *opened;

  // The workbook part is the package's office document; most writers put it at xl/workbook.xml.
  std::string workbook_part = "xl/workbook.xml";
  // The empty part name stands for the package itself, see rels_of.
  auto package_rels = read_relationships(archive, "");
  if (!package_rels) return fail(Stage::Open, package_rels.error());
  for (const auto& [id, r] : *package_rels) {
    // Replaces the default path; if several relationships match, the last in order of id is used.
    if (type_is(r, "/officeDocument")) workbook_part = r.target;
  }
  if (!archive.contains(workbook_part)) return fail(Stage::Open, "no workbook part in the package");

  // The first sheet in the workbook's own order, hidden or not; chart sheets are no worksheets.
  bool sheets_seen = false;
  // The outer optional tells whether a sheet was found, the inner whether it names a relationship.
  // No sheet gives Stage::NoSheets, while a sheet without an id fails at Stage::Sheet.
  std::optional<std::optional<std::string>> first_sheet_id;  // the sheet, and the relationship id it names
  auto workbook = archive.read_xml(workbook_part, kPartLimits, [&](PullReader& reader) -> Read<void> {
    return in_root(reader, "workbook", [&](std::string_view element) -> Read<bool> {
      if (element != "sheets" || sheets_seen) return false;
      sheets_seen = true;
      auto sheets = each_child(reader, [&](std::string_view name) -> Read<bool> {
        if (name != "sheet" || first_sheet_id) return false;
        // Looked up by local name, so it finds r:id whatever the prefix; sheetId is another name
        // and does not match.
        auto id = attribute(reader, "id");
        if (!id) return std::unexpected(id.error());
        first_sheet_id = std::move(*id);
        return false;
      });
      if (!sheets) return std::unexpected(sheets.error());
      return true;
    });
  });
  if (!workbook) return fail(Stage::Open, workbook.error());
  auto workbook_rels = read_relationships(archive, workbook_part);
  if (!workbook_rels) return fail(Stage::Open, workbook_rels.error());
  if (!first_sheet_id) return fail(Stage::NoSheets, "");
  // A sheet without an id is treated like one whose id leads to no relationship.
  const auto found = *first_sheet_id ? workbook_rels->find(**first_sheet_id) : workbook_rels->end();
  if (found == workbook_rels->end()) return fail(Stage::Sheet, "the first sheet has no part");
  const std::string sheet_part = found->second.target;

  std::string shared_part;
  std::string styles_part;
  for (const auto& [id, r] : *workbook_rels) {
    // Either part may be absent; its name then stays empty, which the functions that read them
    // accept.
    if (type_is(r, "/sharedStrings")) shared_part = r.target;
    if (type_is(r, "/styles")) styles_part = r.target;
  }
  auto date_styles = read_date_styles(archive, styles_part);
  if (!date_styles) return fail(Stage::Sheet, date_styles.error());

  SheetCells cells(limits);
  if (auto sheet = read_sheet(archive, sheet_part, limits, *date_styles, cells); !sheet) {
    return fail(Stage::Sheet, sheet.error());
  }
  if (cells.uses_shared_strings()) {
    if (auto shared = read_shared_strings(archive, shared_part, limits, cells); !shared) {
      return fail(Stage::Sheet, shared.error());
    }
  }
  auto grid = cells.grid();
  if (!grid) return fail(Stage::Sheet, grid.error());
  if (auto utf8 = require_utf8(*grid); !utf8) return fail(Stage::Sheet, utf8.error());
  // `grid` is an expected, so its value is moved out explicitly; returning *grid alone would copy
  // the cells.
  return std::move(*grid);
}

}  // namespace journal
