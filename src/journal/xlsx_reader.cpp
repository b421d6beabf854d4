#include "journal/xlsx_reader.hpp"

#include <zip.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <memory>
#include <optional>
#include <pugixml.hpp>
#include <unordered_set>

#include <fmt/format.h>

namespace journal {

namespace {

using Failure = XlsxFailure;

std::unexpected<Failure> fail(Failure::Stage stage, std::string message) {
  return std::unexpected(Failure{stage, std::move(message)});
}

struct ZipCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};

// The archive with a budget of unpacked bytes shared by every part read from it.
class Archive {
 public:
  static std::expected<Archive, std::string> open(std::string_view bytes, std::size_t budget) {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
    if (!source) {
      std::string message = zip_error_strerror(&error);
      zip_error_fini(&error);
      return std::unexpected(message);
    }
    zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
    if (!archive) {
      zip_source_free(source);
      std::string message = zip_error_strerror(&error);
      zip_error_fini(&error);
      return std::unexpected(message);
    }
    zip_error_fini(&error);
    return Archive(archive, budget);
  }

  bool contains(const std::string& name) const { return zip_name_locate(archive_.get(), name.c_str(), 0) >= 0; }

  // The whole part, within what is left of the budget.
  std::expected<std::string, std::string> read(const std::string& name) {
    const zip_int64_t index = zip_name_locate(archive_.get(), name.c_str(), 0);
    if (index < 0) return std::unexpected(fmt::format("part {} is missing", name));
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(archive_.get(), static_cast<zip_uint64_t>(index), 0, &stat) == 0 &&
        (stat.valid & ZIP_STAT_SIZE) && stat.size > budget_) {
      return std::unexpected(too_large());
    }
    std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> file(
        zip_fopen_index(archive_.get(), static_cast<zip_uint64_t>(index), 0), zip_fclose);
    if (!file) return std::unexpected(fmt::format("part {} cannot be opened: {}", name, zip_strerror(archive_.get())));
    // The declared size may lie; what is actually inflated counts against the budget.
    std::string out;
    char buffer[64 * 1024];
    for (;;) {
      const zip_int64_t n = zip_fread(file.get(), buffer, sizeof buffer);
      if (n < 0) return std::unexpected(fmt::format("part {} cannot be read: {}", name, zip_file_strerror(file.get())));
      if (n == 0) break;
      if (static_cast<std::size_t>(n) > budget_) return std::unexpected(too_large());
      budget_ -= static_cast<std::size_t>(n);
      out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
  }

 private:
  Archive(zip_t* archive, std::size_t budget) : archive_(archive), budget_(budget) {}
  static std::string too_large() { return "unpacked size exceeds the limit"; }

  std::unique_ptr<zip_t, ZipCloser> archive_;
  std::size_t budget_;
};

std::expected<pugi::xml_document, std::string> parse_xml(const std::string& text, const std::string& name) {
  // No document type declarations: entity tricks have no place in a spreadsheet.
  pugi::xml_document document;
  auto result = document.load_buffer(text.data(), text.size(), pugi::parse_default | pugi::parse_doctype);
  if (!result) return std::unexpected(fmt::format("{}: {}", name, result.description()));
  for (auto node : document.children()) {
    if (node.type() == pugi::node_doctype) return std::unexpected(fmt::format("{}: DTD not allowed", name));
  }
  return document;
}

// Element names without their namespace prefix, so "x:row" and "row" read alike.
std::string_view local_name(const char* name) {
  std::string_view view(name);
  const auto colon = view.find(':');
  return colon == std::string_view::npos ? view : view.substr(colon + 1);
}

pugi::xml_node child(pugi::xml_node node, std::string_view name) {
  for (auto c : node.children()) {
    if (c.type() == pugi::node_element && local_name(c.name()) == name) return c;
  }
  return {};
}

const char* attribute(pugi::xml_node node, std::string_view name) {
  for (auto a : node.attributes()) {
    if (local_name(a.name()) == name) return a.value();
  }
  return nullptr;
}

// A relationship target resolved against the folder of the part that names it; a leading "/"
// makes it absolute from the package root.
std::string resolve(const std::string& source_part, std::string_view target) {
  std::vector<std::string> segments;
  if (!target.starts_with('/')) {
    std::string_view folder(source_part);
    const auto slash = folder.rfind('/');
    folder = slash == std::string_view::npos ? std::string_view() : folder.substr(0, slash);
    std::size_t start = 0;
    while (!folder.empty() && start <= folder.size()) {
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
      if (!segments.empty()) segments.pop_back();
    } else if (!segment.empty() && segment != ".") {
      segments.emplace_back(segment);
    }
    start = end + 1;
  }
  std::string path;
  for (const auto& s : segments) path += (path.empty() ? "" : "/") + s;
  return path;
}

std::string rels_of(const std::string& part) {
  const auto slash = part.rfind('/');
  if (slash == std::string::npos) return "_rels/" + part + ".rels";
  return part.substr(0, slash) + "/_rels/" + part.substr(slash + 1) + ".rels";
}

struct Relationship {
  std::string type;
  std::string target;
};

std::expected<std::map<std::string, Relationship>, std::string> read_relationships(Archive& archive,
                                                                                   const std::string& part) {
  std::map<std::string, Relationship> out;
  const std::string name = rels_of(part);
  if (!archive.contains(name)) return out;
  auto text = archive.read(name);
  if (!text) return std::unexpected(text.error());
  auto document = parse_xml(*text, name);
  if (!document) return std::unexpected(document.error());
  for (auto r : child(*document, "Relationships").children()) {
    if (local_name(r.name()) != "Relationship") continue;
    const char* id = attribute(r, "Id");
    const char* target = attribute(r, "Target");
    if (!id || !target) continue;
    out[id] = Relationship{attribute(r, "Type") ? attribute(r, "Type") : "", resolve(part, target)};
  }
  return out;
}

bool type_is(const Relationship& r, std::string_view suffix) { return std::string_view(r.type).ends_with(suffix); }

// The text of a string item: a plain <t>, or the runs' <t> joined; phonetic hints are left out.
std::string string_item_text(pugi::xml_node item) {
  std::string out;
  for (auto c : item.children()) {
    const auto name = local_name(c.name());
    if (name == "t") {
      out += c.text().get();
    } else if (name == "r") {
      out += child(c, "t").text().get();
    }
  }
  return out;
}

// Built-in number formats that show dates or times.
bool is_builtin_date_format(unsigned id) { return (id >= 14 && id <= 22) || (id >= 45 && id <= 47); }

// A custom format shows a date or time when it has d, m, y, h or s outside quoted text,
// escapes and bracketed parts (colours, conditions; [h] elapsed time still counts).
bool is_date_format_code(std::string_view code) {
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
      ++i;
    } else if (c == '[') {
      const auto end = code.find(']', i);
      if (end == std::string_view::npos) return false;
      const auto inside = code.substr(i + 1, end - i - 1);
      if (inside == "h" || inside == "hh" || inside == "m" || inside == "mm" || inside == "s" || inside == "ss") {
        return true;
      }
      i = end;
    } else {
      const char lower = static_cast<char>(c | 0x20);
      if (lower == 'd' || lower == 'm' || lower == 'y' || lower == 'h' || lower == 's') return true;
    }
  }
  return false;
}

// Which cell styles (by index in cellXfs) show dates.
std::expected<std::vector<bool>, std::string> read_date_styles(Archive& archive, const std::string& part) {
  std::vector<bool> styles;
  if (part.empty() || !archive.contains(part)) return styles;
  auto text = archive.read(part);
  if (!text) return std::unexpected(text.error());
  auto document = parse_xml(*text, part);
  if (!document) return std::unexpected(document.error());
  const auto root = child(*document, "styleSheet");
  std::map<unsigned, bool> custom;
  for (auto format : child(root, "numFmts").children()) {
    const char* id = attribute(format, "numFmtId");
    const char* code = attribute(format, "formatCode");
    if (id && code) custom[static_cast<unsigned>(std::strtoul(id, nullptr, 10))] = is_date_format_code(code);
  }
  for (auto xf : child(root, "cellXfs").children()) {
    if (local_name(xf.name()) != "xf") continue;
    const char* id_text = attribute(xf, "numFmtId");
    const unsigned id = id_text ? static_cast<unsigned>(std::strtoul(id_text, nullptr, 10)) : 0;
    const auto found = custom.find(id);
    styles.push_back(found != custom.end() ? found->second : is_builtin_date_format(id));
  }
  return styles;
}

std::expected<std::vector<std::string>, std::string> read_shared_strings(Archive& archive, const std::string& part) {
  std::vector<std::string> strings;
  if (part.empty() || !archive.contains(part)) return strings;
  auto text = archive.read(part);
  if (!text) return std::unexpected(text.error());
  auto document = parse_xml(*text, part);
  if (!document) return std::unexpected(document.error());
  for (auto item : child(*document, "sst").children()) {
    if (local_name(item.name()) == "si") strings.push_back(string_item_text(item));
  }
  return strings;
}

// "BC12" -> column 54, row 11 (both from 0).
std::optional<std::pair<std::size_t, std::size_t>> parse_reference(std::string_view reference) {
  std::size_t column = 0;
  std::size_t i = 0;
  for (; i < reference.size() && reference[i] >= 'A' && reference[i] <= 'Z'; ++i) {
    column = column * 26 + static_cast<std::size_t>(reference[i] - 'A' + 1);
    if (column > 16384) return std::nullopt;
  }
  if (i == 0 || i == reference.size()) return std::nullopt;
  std::size_t row = 0;
  auto [end, error] = std::from_chars(reference.data() + i, reference.data() + reference.size(), row);
  if (error != std::errc() || end != reference.data() + reference.size() || row == 0 || row > 1048576) {
    return std::nullopt;
  }
  return std::pair{row - 1, column - 1};
}

struct PlacedCell {
  std::size_t row = 0;
  std::size_t column = 0;
  SheetCell cell;
};

std::optional<double> parse_number(const char* text) {
  std::string_view view(text);
  double value = 0;
  auto [end, error] = std::from_chars(view.data(), view.data() + view.size(), value);
  if (error != std::errc() || end != view.data() + view.size()) return std::nullopt;
  return value;
}

SheetCell read_cell(pugi::xml_node c, const std::vector<std::string>& shared, const std::vector<bool>& date_styles) {
  SheetCell cell;
  const char* type_text = attribute(c, "t");
  const std::string_view type = type_text ? type_text : "n";
  const auto value = child(c, "v");
  if (type == "inlineStr") {
    cell.kind = SheetCell::Kind::Text;
    cell.text = string_item_text(child(c, "is"));
    return cell;
  }
  if (!value) return cell;
  const char* text = value.text().get();
  if (type == "s") {
    const auto index = parse_number(text);
    if (index && *index >= 0 && *index < static_cast<double>(shared.size())) {
      cell.kind = SheetCell::Kind::Text;
      cell.text = shared[static_cast<std::size_t>(*index)];
    }
  } else if (type == "str") {
    cell.kind = SheetCell::Kind::Text;
    cell.text = text;
  } else if (type == "b") {
    cell.kind = SheetCell::Kind::Boolean;
    cell.boolean = std::string_view(text) == "1" || std::string_view(text) == "true";
  } else if (type == "e") {
    cell.kind = SheetCell::Kind::Error;
    cell.text = text;
  } else if (type == "d") {
    cell.kind = SheetCell::Kind::IsoDateTime;
    cell.text = text;
  } else if (auto number = parse_number(text)) {
    const char* style_text = attribute(c, "s");
    const std::size_t style = style_text ? std::strtoul(style_text, nullptr, 10) : 0;
    cell.kind = style < date_styles.size() && date_styles[style] ? SheetCell::Kind::DateTime : SheetCell::Kind::Number;
    cell.number = *number;
  }
  return cell;
}

}  // namespace

std::expected<SheetGrid, XlsxFailure> read_first_sheet(std::string_view bytes, const XlsxLimits& limits) {
  using Stage = Failure::Stage;
  auto opened = Archive::open(bytes, limits.unpacked_bytes_max);
  if (!opened) return fail(Stage::Open, opened.error());
  Archive& archive = *opened;

  // The workbook part is the package's office document; most writers put it at xl/workbook.xml.
  std::string workbook_part = "xl/workbook.xml";
  auto package_rels = read_relationships(archive, "");
  if (!package_rels) return fail(Stage::Open, package_rels.error());
  for (const auto& [id, r] : *package_rels) {
    if (type_is(r, "/officeDocument")) workbook_part = r.target;
  }
  if (!archive.contains(workbook_part)) return fail(Stage::Open, "no workbook part in the package");
  auto workbook_text = archive.read(workbook_part);
  if (!workbook_text) return fail(Stage::Open, workbook_text.error());
  auto workbook = parse_xml(*workbook_text, workbook_part);
  if (!workbook) return fail(Stage::Open, workbook.error());
  auto workbook_rels = read_relationships(archive, workbook_part);
  if (!workbook_rels) return fail(Stage::Open, workbook_rels.error());

  // The first sheet in the workbook's own order, hidden or not; chart sheets are no worksheets.
  std::optional<std::string> sheet_part;
  bool any_sheet = false;
  for (auto sheet : child(child(*workbook, "workbook"), "sheets").children()) {
    if (local_name(sheet.name()) != "sheet") continue;
    any_sheet = true;
    const char* id = attribute(sheet, "id");
    const auto found = id ? workbook_rels->find(id) : workbook_rels->end();
    if (found == workbook_rels->end()) return fail(Stage::Sheet, "the first sheet has no part");
    sheet_part = found->second.target;
    break;
  }
  if (!any_sheet) return fail(Stage::NoSheets, "");

  std::string shared_part;
  std::string styles_part;
  for (const auto& [id, r] : *workbook_rels) {
    if (type_is(r, "/sharedStrings")) shared_part = r.target;
    if (type_is(r, "/styles")) styles_part = r.target;
  }
  auto shared = read_shared_strings(archive, shared_part);
  if (!shared) return fail(Stage::Sheet, shared.error());
  auto date_styles = read_date_styles(archive, styles_part);
  if (!date_styles) return fail(Stage::Sheet, date_styles.error());

  auto sheet_text = archive.read(*sheet_part);
  if (!sheet_text) return fail(Stage::Sheet, sheet_text.error());
  auto sheet = parse_xml(*sheet_text, *sheet_part);
  if (!sheet) return fail(Stage::Sheet, sheet.error());
  sheet_text->clear();
  sheet_text->shrink_to_fit();

  // The cells with a value, with their places; the grid spans from the first to the last.
  std::vector<PlacedCell> placed;
  std::size_t next_row = 0;
  for (auto row : child(child(*sheet, "worksheet"), "sheetData").children()) {
    if (local_name(row.name()) != "row") continue;
    std::size_t row_index = next_row;
    if (const char* r = attribute(row, "r")) {
      const auto number = std::strtoul(r, nullptr, 10);
      if (number == 0 || number > 1048576) return fail(Stage::Sheet, fmt::format("bad row number {}", r));
      row_index = number - 1;
    }
    next_row = row_index + 1;
    std::size_t next_column = 0;
    for (auto c : row.children()) {
      if (local_name(c.name()) != "c") continue;
      std::size_t column = next_column;
      if (const char* reference = attribute(c, "r")) {
        const auto place = parse_reference(reference);
        if (!place) return fail(Stage::Sheet, fmt::format("bad cell reference {}", reference));
        column = place->second;
      }
      next_column = column + 1;
      SheetCell cell = read_cell(c, *shared, *date_styles);
      if (cell.kind == SheetCell::Kind::Empty) continue;
      if (placed.size() >= limits.cells_max) return fail(Stage::Sheet, "too many cells");
      placed.push_back({row_index, column, std::move(cell)});
    }
  }
  SheetGrid grid;
  if (placed.empty()) return grid;
  std::size_t first_row = SIZE_MAX, last_row = 0, first_column = SIZE_MAX, last_column = 0;
  for (const auto& p : placed) {
    first_row = std::min(first_row, p.row);
    last_row = std::max(last_row, p.row);
    first_column = std::min(first_column, p.column);
    last_column = std::max(last_column, p.column);
  }
  const std::size_t rows = last_row - first_row + 1;
  const std::size_t columns = last_column - first_column + 1;
  if (rows > limits.rows_max) return fail(Stage::Sheet, fmt::format("more than {} rows", limits.rows_max));
  if (rows * columns > limits.cells_max) {
    return fail(Stage::Sheet, fmt::format("more than {} cells in the sheet's range", limits.cells_max));
  }
  grid.assign(rows, std::vector<SheetCell>(columns));
  for (auto& p : placed) grid[p.row - first_row][p.column - first_column] = std::move(p.cell);
  return grid;
}

}  // namespace journal
