// A fresh folder under the system's temporary folder, removed with everything in it at the end
// of the test.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

namespace testing_support {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }
  // "sqlite:<folder>/<name>"
  std::string database_url(const std::string& name = "test.db") const;

 private:
  std::filesystem::path path_;
};

// The files this process holds open in `folder` that have no name any more (a spool file is
// unnamed from the moment it is opened, but its descriptor still shows where it lies).
std::size_t unnamed_files_open_in(const std::filesystem::path& folder);

// The project's own source folder.
std::filesystem::path source_dir();

}  // namespace testing_support
