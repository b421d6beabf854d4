// Entries kept between reading an uploaded statement file and answering it. As objects a
// BankEntry costs about 500 bytes before its texts (thirteen strings, most of them optional);
// packed, an entry costs its texts and a few dozen bytes, written one after the other into chunks
// that never move once filled, and read back in the same order.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "bank/model.hpp"

namespace bank {

class PackedEntries {
 public:
  // Appends the entry with its staging key (`key`, the 64 hex digits of its dedup hash).
  void push(const BankEntry& entry, std::string_view key);
  std::size_t size() const { return count_; }

  // Reads the entries back from the first, each into objects the caller reuses, so that their
  // strings keep their room from one entry to the next.
  class Reader {
   public:
    // The next entry and its key; false after the last.
    bool next(BankEntry& entry, std::string& key);

   private:
    friend class PackedEntries;
    Reader(PackedEntries& packed, bool release) : packed_(&packed), release_(release) {}
    void step();
    void read(void* out, std::size_t size);
    std::size_t read_length();
    void read_text(std::string& out);

    PackedEntries* packed_;
    bool release_;
    std::size_t chunk_ = 0;
    std::size_t offset_ = 0;
    std::size_t read_ = 0;  // entries read
  };
  // With `release`, each chunk is freed once it is read past: the entries can then be read once.
  Reader reader(bool release = false) { return Reader(*this, release); }

 private:
  static constexpr std::size_t kChunkBytes = 1 << 20;
  void write(const void* data, std::size_t size);
  void write_length(std::size_t length);
  void write_text(std::string_view text);

  std::vector<std::string> chunks_;
  std::size_t count_ = 0;
};

}  // namespace bank
