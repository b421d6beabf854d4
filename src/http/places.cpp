#include "http/places.hpp"

#include <sys/statvfs.h>

#include <algorithm>

namespace http {

std::int64_t seconds_until(SteadyClock::time_point until) {
  const auto left = std::chrono::ceil<std::chrono::seconds>(until - SteadyClock::now()).count();
  return std::max<std::int64_t>(left, 1);
}

std::uint64_t Places::take(const Holder& holder, SteadyClock::time_point until, PlaceRefusal& refusal) {
  std::lock_guard lock(mutex_);
  const auto count_of = [](const auto& counts, const std::string& key) {
    auto it = counts.find(key);
    return it == counts.end() ? std::size_t{0} : it->second;
  };
  const std::size_t room =
      holder.reserve || limits_.reserved >= limits_.max ? limits_.max : limits_.max - limits_.reserved;
  if (count_of(per_caller_, holder.caller) >= limits_.per_caller) {
    refusal = {429, soonest([&](const Held& held) { return held.caller == holder.caller; })};
    return 0;
  }
  if (limits_.per_company != 0 && !holder.company.empty() &&
      count_of(per_company_, holder.company) >= limits_.per_company) {
    refusal = {503, soonest([&](const Held& held) { return held.company == holder.company; })};
    return 0;
  }
  if (held_.size() >= room) {
    refusal = {503, soonest([](const Held&) { return true; })};
    return 0;
  }
  return insert_locked(holder, until);
}

std::uint64_t Places::take_past_bounds(const Holder& holder, SteadyClock::time_point until) {
  std::lock_guard lock(mutex_);
  return insert_locked(holder, until);
}

void Places::extend(std::uint64_t id, SteadyClock::time_point until) {
  std::lock_guard lock(mutex_);
  if (auto it = held_.find(id); it != held_.end()) it->second.until = until;
}

void Places::give_back(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  auto it = held_.find(id);
  if (it == held_.end()) return;
  forget(per_caller_, it->second.caller);
  if (!it->second.company.empty()) forget(per_company_, it->second.company);
  held_.erase(it);
}

std::int64_t Places::soonest_free() {
  std::lock_guard lock(mutex_);
  return soonest([](const Held&) { return true; });
}

std::uint64_t Places::insert_locked(const Holder& holder, SteadyClock::time_point until) {
  const std::uint64_t id = next_id_++;
  held_.emplace(id, Held{holder.caller, holder.company, until});
  ++per_caller_[holder.caller];
  if (!holder.company.empty()) ++per_company_[holder.company];
  return id;
}

void Places::forget(std::unordered_map<std::string, std::size_t>& counts, const std::string& key) {
  if (auto it = counts.find(key); it != counts.end() && --it->second == 0) counts.erase(it);
}

template <class Blocks>
std::int64_t Places::soonest(const Blocks& blocks) const {
  std::optional<SteadyClock::time_point> first;
  for (const auto& [id, held] : held_) {
    if (blocks(held) && (!first || held.until < *first)) first = held.until;
  }
  return first ? seconds_until(*first) : 1;
}

std::optional<PlaceRefusal> HeldPlace::take(Places& places, const Holder& holder, SteadyClock::time_point until) {
  release();
  PlaceRefusal refusal;
  const std::uint64_t id = places.take(holder, until, refusal);
  if (id == 0) return refusal;
  places_ = &places;
  id_ = id;
  return std::nullopt;
}

void HeldPlace::take_past_bounds(Places& places, const Holder& holder, SteadyClock::time_point until) {
  release();
  places_ = &places;
  id_ = places.take_past_bounds(holder, until);
}

void HeldPlace::release() {
  if (places_ == nullptr) return;
  places_->give_back(id_);
  places_ = nullptr;
}

bool SpoolBytes::add(std::uint64_t bytes, bool past_bound) {
  std::uint64_t now = in_use_.load();
  for (;;) {
    if (!past_bound && now + bytes > max_) return false;
    if (in_use_.compare_exchange_weak(now, now + bytes)) return true;
  }
}

bool SpoolCharge::add(SpoolBytes& spool, std::uint64_t bytes, bool past_bound) {
  if (!spool.add(bytes, past_bound)) return false;
  spool_ = &spool;
  bytes_ += bytes;
  return true;
}

void SpoolCharge::release() {
  if (spool_ != nullptr) spool_->remove(bytes_);
  spool_ = nullptr;
  bytes_ = 0;
}

std::optional<std::uint64_t> free_disk_bytes(const std::string& folder) {
  struct statvfs info {};
  if (::statvfs(folder.c_str(), &info) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(info.f_bavail) * static_cast<std::uint64_t>(info.f_frsize);
}

}  // namespace http
