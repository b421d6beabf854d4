// The two archives this area hands out (the accountant package and the full export), written by
// libzip into a private temporary folder and then streamed or attached, so that a company of any
// size costs disk, not memory. Every entry: Deflate at the default level, 1980-01-01 00:00, a
// UTF-8 name that neither starts with "/" nor holds a ".." segment. A name already in the archive
// is refused (the accountant package keeps the first of two equal document names that way). An
// archive that would need ZIP64 (more than 65 535 entries, or 4 GiB) is refused as Storage
// "zip: …" before it is finished, so no reader ever gets an archive it cannot open.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "http/message.hpp"

namespace exchange {

// A folder of mode 0700 in the system's temporary folder, removed with everything in it when the
// last holder lets go.
class ScratchFolder {
 public:
  static core::Result<std::shared_ptr<ScratchFolder>> create();
  ~ScratchFolder();
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // A new file name inside the folder ("f<n>").
  std::filesystem::path next_file();

 private:
  explicit ScratchFolder(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
  std::uint64_t files_ = 0;
};

// Writes a file of the scratch folder piece by piece; Storage "zip write: …" on failure.
class ScratchFile {
 public:
  static core::Result<ScratchFile> create(ScratchFolder& folder);
  ScratchFile(ScratchFile&& other) noexcept;
  ScratchFile& operator=(ScratchFile&&) = delete;
  ~ScratchFile();
  core::Result<void> write(std::string_view bytes);
  core::Result<void> close();
  const std::filesystem::path& path() const { return path_; }
  std::uint64_t size() const { return size_; }

 private:
  ScratchFile(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
  std::filesystem::path path_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

class ZipArchive {
 public:
  // The archive file inside `folder`.
  static core::Result<std::unique_ptr<ZipArchive>> create(std::shared_ptr<ScratchFolder> folder);
  ~ZipArchive();
  ZipArchive(const ZipArchive&) = delete;
  ZipArchive& operator=(const ZipArchive&) = delete;

  // An entry of bytes held until finish(); for small texts.
  core::Result<void> add_text(std::string_view name, std::string bytes);
  // An entry whose bytes libzip reads from `file` when the archive is finished.
  core::Result<void> add_file(std::string_view name, const std::filesystem::path& file, std::uint64_t size);
  bool contains(std::string_view name) const;

  // Writes the central directory; the archive file then holds the whole archive.
  core::Result<void> finish();
  const std::filesystem::path& path() const { return path_; }
  const std::shared_ptr<ScratchFolder>& folder() const { return folder_; }

 private:
  ZipArchive() = default;
  core::Result<void> check_entry(std::string_view name, std::uint64_t size);
  core::Result<void> set_entry_options(std::int64_t index);

  std::shared_ptr<ScratchFolder> folder_;
  std::filesystem::path path_;
  void* zip_ = nullptr;  // zip_t*
  std::vector<std::unique_ptr<std::string>> texts_;
  std::uint64_t entries_ = 0;
  std::uint64_t bytes_ = 0;
};

// The download of a finished archive, sent from its file; the file has no name once the archive
// and its scratch folder are gone, and goes away when the reply is sent (or dropped).
core::Result<http::Response> archive_download(const ZipArchive& archive, std::string_view file_name);

}  // namespace exchange
