// Texts worked out from the database (the body of a reply that many callers ask for again and
// again), kept while nothing has been committed since they were read.
//
// A caller reads the pool's generation before its queries and stores what it worked out under
// that generation; a later caller finds it only while the generation is still the same, so a
// commit of any write, anywhere in the process, retires every text at once. Permission checks
// stay outside: only what the database says is kept, never whether a caller may see it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/result.hpp"
#include "storage/db.hpp"

namespace storage {

class ResultCache {
 public:
  explicit ResultCache(std::size_t max_bytes = 32u << 20) : max_bytes_(max_bytes) {}

  // The text stored under `key` at `generation`, or null.
  std::shared_ptr<const std::string> find(std::string_view key, std::uint64_t generation) const;
  // Keeps `text` under `key` for `generation`. Texts of older generations go first; a text of a
  // generation older than one already kept, or larger than a quarter of the room, is not kept.
  void store(std::string key, std::uint64_t generation, std::shared_ptr<const std::string> text);

 private:
  struct Entry {
    std::uint64_t generation;
    std::shared_ptr<const std::string> text;
  };
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
  };

  std::size_t max_bytes_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Entry, KeyHash, std::equal_to<>> entries_;
  std::size_t bytes_ = 0;
};

// The text kept under `key` for the pool's current generation, or else the one `work_out()` gives
// (a core::Result<std::string>), which is then kept. The generation is read before the work, so
// a commit during the work leaves the text kept for a generation that is already past.
template <class F>
core::Result<std::shared_ptr<const std::string>> kept_or_worked_out(Pool& pool, std::string key, F&& work_out) {
  const std::uint64_t generation = pool.data_generation();
  if (auto kept = pool.results().find(key, generation)) return kept;
  auto text = std::make_shared<const std::string>(TRY(work_out()));
  pool.results().store(std::move(key), generation, text);
  return text;
}

}  // namespace storage
