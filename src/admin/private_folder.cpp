#include "admin/private_folder.hpp"

#include <stdlib.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

namespace admin {

namespace fs = std::filesystem;

core::Result<std::shared_ptr<PrivateFolder>> PrivateFolder::create() {
  std::error_code ec;
  fs::path base = fs::temp_directory_path(ec);
  if (ec) base = "/tmp";
  std::string pattern = (base / "quorvane_XXXXXX").string();
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  // mkdtemp makes the folder with mode 0700.
  if (::mkdtemp(buffer.data()) == nullptr) {
    return core::fail(core::DomainError::storage(
        fmt::format("temp-file: {}", std::error_code(errno, std::generic_category()).message())));
  }
  return std::shared_ptr<PrivateFolder>(new PrivateFolder(fs::path(buffer.data())));
}

PrivateFolder::~PrivateFolder() {
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

}  // namespace admin
