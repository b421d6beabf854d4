// An uploaded body that the server spooled to a file, mapped read-only into memory: the multipart
// reader walks it as one text while only the pages it touches are read in, and those pages belong
// to the file, not to the heap.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace portal {

class MappedFile {
 public:
  // Nullopt when the file cannot be opened or mapped. An empty file maps to no bytes.
  static std::optional<MappedFile> open(const std::string& path);
  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&&) = delete;
  MappedFile(const MappedFile&) = delete;
  ~MappedFile();

  std::string_view bytes() const { return {static_cast<const char*>(address_), size_}; }

 private:
  MappedFile(void* address, std::size_t size) : address_(address), size_(size) {}
  void* address_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace portal
