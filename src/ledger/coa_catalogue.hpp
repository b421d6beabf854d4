// The catalogue of chart-of-accounts templates: the documents built into the program, overridden
// by documents in the local templates folder beside the database.
//
// Nothing is cached: every call reads the built-in documents and the local folder anew, so a file
// added, changed or removed there counts from the next request on without a restart. The folder
// comes only from the database's configured location, never from a request, and a template id is
// only ever compared with the ids inside the loaded documents; it never becomes part of a path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "ledger/coa_template.hpp"
#include "storage/database_url.hpp"

namespace ledger {

// One file of the built-in folder (coa_templates/), embedded at build time, in file-name order.
// schema.json is among them; it is no template and the catalogue passes it by.
struct BuiltinTemplateFile {
  std::string_view name;
  std::string_view bytes;
};
std::span<const BuiltinTemplateFile> builtin_template_files();

// Bounds on what one load reads from the local folder: a folder of thousands of entries or a
// huge file is a mistake, and it must not stall every template request.
inline constexpr std::size_t kLocalTemplateEntriesMax = 1000;
inline constexpr std::uintmax_t kLocalTemplateSizeBytesMax = 4 * 1024 * 1024;

// "templates" in the folder of the database file ("templates" in the working folder for a bare
// file name); nullopt for an in-memory database or a path without a parent. Not checked to exist.
std::optional<std::filesystem::path> local_templates_dir(const storage::DatabaseUrl& url);

// Every template, sorted by id (bytes compared, so capitals come first). The built-ins are read
// first, then the local folder's "*.json" files (exact lower-case extension) in file-name order;
// a document replaces an earlier one with the same id. A document that cannot be read is logged
// at WARN and left out; the load as a whole never fails.
std::vector<Template> load_coa_templates(const std::optional<std::filesystem::path>& local_dir);

// The template whose id equals `id` byte for byte, from a fresh load.
std::optional<Template> find_coa_template(const std::optional<std::filesystem::path>& local_dir, std::string_view id);

}  // namespace ledger
