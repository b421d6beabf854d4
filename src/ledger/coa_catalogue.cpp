#include "ledger/coa_catalogue.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <system_error>
#include <utility>

#include "core/log.hpp"
#include "core/text.hpp"

namespace ledger {

namespace {

namespace fs = std::filesystem;

// The text after the last dot of a file name; a name whose only dot is its first character (a
// hidden file such as ".json") has no extension.
std::string_view extension_of(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return name.substr(dot + 1);
}

std::string_view stem_of(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return name;
  return name.substr(0, dot);
}

// The whole file as UTF-8 text, or the reason it cannot be had.
std::expected<std::string, std::string> read_text_file(const fs::path& path) {
  std::error_code error;
  if (fs::is_directory(path, error)) return std::unexpected(std::string("is a directory"));
  const auto size = fs::file_size(path, error);
  if (error) return std::unexpected(error.message());
  if (size > kLocalTemplateSizeBytesMax) {
    return std::unexpected(fmt::format("file is larger than {} bytes", kLocalTemplateSizeBytesMax));
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(std::string("cannot open file"));
  std::string text;
  text.reserve(static_cast<std::size_t>(size));
  // No more than the size seen above is read, so a file that grows meanwhile stays bounded.
  std::copy_n(std::istreambuf_iterator<char>(in), static_cast<std::size_t>(size), std::back_inserter(text));
  if (in.bad()) return std::unexpected(std::string("read failed"));
  if (!core::is_valid_utf8(text)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return text;
}

// The local folder's "*.json" entries in file-name order. Listing order is up to the file
// system; sorting makes the choice between two documents with the same id repeatable.
std::vector<fs::path> local_template_files(const fs::path& folder) {
  std::vector<fs::path> files;
  std::error_code error;
  fs::directory_iterator it(folder, error);
  if (error) return files;  // missing, unreachable or no folder at all: no local templates
  std::size_t seen = 0;
  for (const fs::directory_iterator end; it != end; it.increment(error)) {
    if (error) break;
    if (++seen > kLocalTemplateEntriesMax) {
      core::log::warn("local templates folder {} holds more than {} entries; the rest are ignored", folder.string(),
                      kLocalTemplateEntriesMax);
      break;
    }
    const std::string name = it->path().filename().string();
    if (extension_of(name) != "json") continue;
    files.push_back(it->path());
  }
  std::sort(files.begin(), files.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename().string() < b.filename().string(); });
  return files;
}

}  // namespace

std::optional<fs::path> local_templates_dir(const storage::DatabaseUrl& url) {
  const auto file = url.file();
  if (!file || file->empty() || !file->has_filename()) return std::nullopt;
  if (*file == file->root_path()) return std::nullopt;
  // A bare file name has an empty parent, and "templates" then lies in the working folder.
  return file->parent_path() / "templates";
}

std::vector<Template> load_coa_templates(const std::optional<fs::path>& local_dir) {
  std::map<std::string, Template> by_id;  // std::less<std::string> compares bytes: the catalogue order

  for (const BuiltinTemplateFile& file : builtin_template_files()) {
    if (extension_of(file.name) != "json" || stem_of(file.name) == "schema") continue;
    auto document = read_template_document(file.bytes);
    if (!document) {
      core::log::warn("built-in template {} parse error: {}", file.name, document.error());
      continue;
    }
    std::string id = document->id;
    by_id.insert_or_assign(std::move(id), std::move(*document));
  }

  if (local_dir) {
    for (const fs::path& path : local_template_files(*local_dir)) {
      auto text = read_text_file(path);
      if (!text) {
        core::log::warn("local template {} read error: {}", path.string(), text.error());
        continue;
      }
      auto document = read_template_document(*text);
      if (!document) {
        core::log::warn("local template {} parse error: {}", path.string(), document.error());
        continue;
      }
      std::string id = document->id;
      by_id.insert_or_assign(std::move(id), std::move(*document));
    }
  }

  std::vector<Template> catalogue;
  catalogue.reserve(by_id.size());
  for (auto& [id, document] : by_id) catalogue.push_back(std::move(document));
  return catalogue;
}

std::optional<Template> find_coa_template(const std::optional<fs::path>& local_dir, std::string_view id) {
  for (Template& document : load_coa_templates(local_dir)) {
    if (document.id == id) return std::move(document);
  }
  return std::nullopt;
}

}  // namespace ledger
