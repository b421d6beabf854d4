// A private working folder for clear images (snapshots, decrypted backups, uploads): made with
// mode 0700 under the system's temporary folder with a name nobody can predict, and removed with
// everything in it when the owner goes away, on success and failure alike.
#pragma once

#include <filesystem>
#include <memory>

#include "core/result.hpp"

namespace admin {

class PrivateFolder {
 public:
  // "$TMPDIR/quorvane_XXXXXX" (or /tmp).
  static core::Result<std::shared_ptr<PrivateFolder>> create();
  ~PrivateFolder();
  PrivateFolder(const PrivateFolder&) = delete;
  PrivateFolder& operator=(const PrivateFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path file(std::string_view name) const { return path_ / name; }

 private:
  explicit PrivateFolder(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

}  // namespace admin
