/*
 * Builds ZIP archives on disk with libzip. A ScratchFolder owns a temporary directory, ScratchFile
 * writes pieces into it, and ZipArchive gathers entries that libzip reads only in finish(). Texts
 * and files handed over must therefore stay unchanged until then, which the archive ensures for
 * texts by owning them and for its folder by sharing it. The order is create, add entries, finish,
 * and then archive_download.
 */
#include "exchange/zip_archive.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "core/log.hpp"
#include "exchange/text.hpp"

namespace exchange {

namespace fs = std::filesystem;
using core::DomainError;
using core::Result;

namespace {

constexpr std::uint64_t kEntriesMax = 65'535;
// Below 4 GiB with room for headers and for Deflate's growth on data that does not compress.
constexpr std::uint64_t kBytesMax = 4'200'000'000ULL;

zip_t* as_zip(void* handle) { return static_cast<zip_t*>(handle); }

// Reads the last error held in the archive handle, so it must be called before that handle is
// closed or discarded.
DomainError zip_error(std::string_view prefix, zip_t* archive) {
  return DomainError::storage(fmt::format("{}{}", prefix, zip_strerror(archive)));
}

}  // namespace

Result<std::shared_ptr<ScratchFolder>> ScratchFolder::create() {
  std::error_code ec;
  fs::path base = fs::temp_directory_path(ec);
  if (ec) base = "/tmp";
  std::string pattern = (base / "qv-export-XXXXXX").string();
  // mkdtemp replaces the six X characters in place, so it needs a writable buffer that ends in a
  // null byte; the name of the created folder is read back from it.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (::mkdtemp(buffer.data()) == nullptr) {
    return core::fail(DomainError::storage(fmt::format("zip: temporary folder: {}", std::strerror(errno))));
  }
  return std::shared_ptr<ScratchFolder>(new ScratchFolder(fs::path(buffer.data())));
}

ScratchFolder::~ScratchFolder() {
  std::error_code ec;
  fs::remove_all(path_, ec);
  // A destructor has no result to return, so a folder that cannot be removed is only logged.
  if (ec) core::log::warn("export scratch folder {} not removed: {}", path_.string(), ec.message());
}

fs::path ScratchFolder::next_file() { return path_ / fmt::format("f{}", ++files_); }

Result<ScratchFile> ScratchFile::create(ScratchFolder& folder) {
  fs::path path = folder.next_file();
  // O_EXCL makes the call fail if the name already exists instead of writing into a file someone
  // else made. Mode 0600 keeps the content to the owner.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return core::fail(DomainError::storage(fmt::format("zip write: {}", std::strerror(errno))));
  return ScratchFile(std::move(path), fd);
}

ScratchFile::ScratchFile(ScratchFile&& other) noexcept
    : path_(std::move(other.path_)), fd_(other.fd_), size_(other.size_) {
  // Leaves the source without a descriptor, so that only one of the two objects closes it.
  other.fd_ = -1;
}

ScratchFile::~ScratchFile() {
  // A failure to close goes unnoticed here; a caller that must know the data arrived calls close()
  // first.
  if (fd_ >= 0) ::close(fd_);
}

// The system may take only part of the bytes, so the loop goes on with the rest: if 4 of 10 are
// taken, 6 remain. size_ grows by what was accepted, which keeps it right even when a later round
// fails.
Result<void> ScratchFile::write(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::fail(DomainError::storage(fmt::format("zip write: {}", std::strerror(errno))));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
    size_ += static_cast<std::uint64_t>(n);
  }
  return {};
}

// The descriptor is given up even when closing fails, since closing it again could hit a number
// already reused for another file. A second call does nothing and succeeds.
Result<void> ScratchFile::close() {
  if (fd_ >= 0 && ::close(fd_) != 0) {
    fd_ = -1;
    return core::fail(DomainError::storage(fmt::format("zip write: {}", std::strerror(errno))));
  }
  fd_ = -1;
  return {};
}

Result<std::unique_ptr<ZipArchive>> ZipArchive::create(std::shared_ptr<ScratchFolder> folder) {
  std::unique_ptr<ZipArchive> archive(new ZipArchive());
  // The path must be built before the next line moves the folder away. With a fixed name and
  // ZIP_EXCL, one folder serves one archive.
  archive->path_ = folder->path() / "archive.zip";
  archive->folder_ = std::move(folder);
  int error = 0;
  zip_t* handle = zip_open(archive->path_.c_str(), ZIP_CREATE | ZIP_EXCL, &error);
  if (handle == nullptr) {
    // Without a handle there is no archive to ask for the error, so the text is made from the code
    // and copied before zip_error_fini releases it.
    zip_error_t details;
    zip_error_init_with_code(&details, error);
    const std::string text = zip_error_strerror(&details);
    zip_error_fini(&details);
    return core::fail(DomainError::storage("zip: " + text));
  }
  archive->zip_ = handle;
  return archive;
}

ZipArchive::~ZipArchive() {
  // Drops an archive that was never finished. This body runs before the members are destroyed, so
  // libzip lets go of its sources while texts_ and the folder still exist.
  if (zip_ != nullptr) zip_discard(as_zip(zip_));
}

// Runs before an entry is added, so a refusal leaves the archive as it was. Whole segments count:
// a/../b is refused, a..b is not. Sizes are taken before compression, and the entry about to be
// added is included: number 65,535 passes, the next one does not.
Result<void> ZipArchive::check_entry(std::string_view name, std::uint64_t size) {
  if (name.empty() || name.front() == '/' || name == ".." || name.starts_with("../") || name.ends_with("/..") ||
      name.find("/../") != std::string_view::npos || name.find('\\') != std::string_view::npos) {
    return core::fail(DomainError::storage(fmt::format("zip: entry name '{}' is not a plain relative path", name)));
  }
  if (entries_ + 1 > kEntriesMax) {
    return core::fail(DomainError::storage("zip: more than 65535 entries would need ZIP64"));
  }
  if (bytes_ + size + name.size() > kBytesMax) {
    return core::fail(DomainError::storage("zip: the archive would pass 4 GiB and need ZIP64"));
  }
  return {};
}

Result<void> ZipArchive::set_entry_options(std::int64_t index) {
  zip_t* archive = as_zip(zip_);
  const auto i = static_cast<zip_uint64_t>(index);
  if (zip_set_file_compression(archive, i, ZIP_CM_DEFLATE, 0) != 0) return core::fail(zip_error("zip: ", archive));
  // MS-DOS date 0x0021 is 1980-01-01, time 0 is 00:00:00: the same bytes whatever the clock says.
  if (zip_file_set_dostime(archive, i, 0, 0x0021, 0) != 0) return core::fail(zip_error("zip: ", archive));
  return {};
}

// Also finds entries added but not yet written. Ask before finish(), which clears the handle.
bool ZipArchive::contains(std::string_view name) const {
  return zip_name_locate(as_zip(zip_), std::string(name).c_str(), ZIP_FL_ENC_RAW) >= 0;
}

Result<void> ZipArchive::add_text(std::string_view name, std::string bytes) {
  TRY(check_entry(name, bytes.size()));
  zip_t* archive = as_zip(zip_);
  // libzip keeps a pointer to these bytes and does not copy them. Each string has its own
  // allocation, so growth of the vector does not move even a short one.
  texts_.push_back(std::make_unique<std::string>(std::move(bytes)));
  const std::string& kept = *texts_.back();
  zip_source_t* source = zip_source_buffer(archive, kept.data(), kept.size(), 0);
  if (source == nullptr) return core::fail(zip_error("zip: ", archive));
  const zip_int64_t index = zip_file_add(archive, std::string(name).c_str(), source, ZIP_FL_ENC_UTF_8);
  if (index < 0) {
    // libzip takes over the source only when the entry is added. On failure, such as a name
    // already present, it still belongs to this method.
    zip_source_free(source);
    return core::fail(zip_error("zip: ", archive));
  }
  ++entries_;
  bytes_ += kept.size() + name.size();
  return set_entry_options(index);
}

// The file must stay in place until finish(). size serves only the limit check and the running
// total; libzip itself reads to the end of the file.
Result<void> ZipArchive::add_file(std::string_view name, const fs::path& file, std::uint64_t size) {
  TRY(check_entry(name, size));
  zip_t* archive = as_zip(zip_);
  zip_source_t* source = zip_source_file(archive, file.c_str(), 0, -1);
  if (source == nullptr) return core::fail(zip_error("zip: ", archive));
  const zip_int64_t index = zip_file_add(archive, std::string(name).c_str(), source, ZIP_FL_ENC_UTF_8);
  if (index < 0) {
    zip_source_free(source);
    return core::fail(zip_error("zip: ", archive));
  }
  ++entries_;
  bytes_ += size + name.size();
  return set_entry_options(index);
}

Result<void> ZipArchive::finish() {
  zip_t* archive = as_zip(zip_);
  // This is where the sources are read, compressed and written. On failure libzip keeps the handle
  // open, so zip_ stays set for the destructor to discard; on success the handle is gone and the
  // texts can be released.
  if (zip_close(archive) != 0) {
    DomainError error = zip_error("zip finish: ", archive);
    return core::fail(error);
  }
  zip_ = nullptr;
  texts_.clear();
  return {};
}

core::Result<http::Response> archive_download(const ZipArchive& archive, std::string_view file_name) {
  // Open, the file needs no name and no folder any more: the scratch folder goes with the
  // archive, and the io thread sends the file with sendfile, so no worker waits for the client.
  auto file = http::FileBody::open(archive.path().string());
  if (!file) {
    return core::fail(DomainError::storage("zip: the finished archive cannot be opened: " + file.error().text()));
  }
  http::Response response = http::Response::file(std::move(*file), "application/zip");
  response.made_for_request = true;
  response.headers.set("Content-Disposition", attachment_disposition(file_name));
  return response;
}

}  // namespace exchange
