#include "storage/result_cache.hpp"

namespace storage {

std::shared_ptr<const std::string> ResultCache::find(std::string_view key, std::uint64_t generation) const {
  std::lock_guard lock(mutex_);
  auto found = entries_.find(key);
  if (found == entries_.end() || found->second.generation != generation) return nullptr;
  return found->second.text;
}

void ResultCache::store(std::string key, std::uint64_t generation, std::shared_ptr<const std::string> text) {
  if (!text || text->size() > max_bytes_ / 4) return;
  std::lock_guard lock(mutex_);
  // A generation never comes back: texts of an older one can never be found again. A text worked
  // out while a commit came in is therefore not kept once a newer one is.
  for (const auto& entry : entries_) {
    if (entry.second.generation > generation) return;
  }
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (it->second.generation < generation || it->first == key) {
      bytes_ -= it->second.text->size();
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
  if (bytes_ + text->size() > max_bytes_) {
    entries_.clear();
    bytes_ = 0;
  }
  bytes_ += text->size();
  entries_.emplace(std::move(key), Entry{generation, std::move(text)});
}

}  // namespace storage
