#include "http/places.hpp"

#include <sys/statvfs.h>

#include <algorithm>

namespace http {

std::int64_t seconds_until(SteadyClock::time_point until) {
  const auto left = std::chrono::ceil<std::chrono::seconds>(until - SteadyClock::now()).count();
  return std::max<std::int64_t>(left, 1);
}

std::uint64_t BodyProgress::left_now() const {
  if (left == 0 || !read) return left;
  const std::uint64_t arrived = read->load() - read_then;
  return arrived >= left ? 0 : left - arrived;
}

std::size_t company_share_within(std::size_t share, std::size_t max, std::size_t reserved) {
  const std::size_t room = reserved >= max ? 0 : max - reserved;
  const std::size_t bound = room / 2 > 1 ? room / 2 - 1 : 0;
  return bound == 0 ? share : std::min(share, bound);
}

std::vector<std::string> Places::companies_of(const Holder& holder) {
  if (!holder.company.empty()) return {holder.company};
  if (pooled(holder)) return holder.companies;
  return {};
}

std::uint64_t Places::take(const Holder& holder, SteadyClock::time_point until, PlaceRefusal& refusal,
                           std::optional<BodyProgress> body) {
  std::lock_guard lock(mutex_);
  const auto count_of = [](const auto& counts, const std::string& key) {
    auto it = counts.find(key);
    return it == counts.end() ? std::size_t{0} : it->second;
  };
  const auto refuse = [&](int status, std::int64_t retry_after) {
    refusal = {status, retry_after};
    ++refused_since_note_;
    refused_.store(true);
    return std::uint64_t{0};
  };
  const std::size_t room =
      holder.reserve || limits_.reserved >= limits_.max ? limits_.max : limits_.max - limits_.reserved;
  if (count_of(per_caller_, holder.caller) >= limits_.per_caller) {
    return refuse(429, soonest([&](const Held& held) { return held.caller == holder.caller; }));
  }
  std::vector<std::string> companies = companies_of(holder);
  if (limits_.per_company != 0) {
    for (const std::string& company : companies) {
      if (count_of(per_company_, company) < limits_.per_company) continue;
      return refuse(503, soonest([&](const Held& held) {
        return std::find(held.companies.begin(), held.companies.end(), company) != held.companies.end();
      }));
    }
  }
  if (limits_.without_company != 0 && pooled(holder) && pooled_ >= limits_.without_company) {
    return refuse(503, soonest([](const Held& held) { return held.pooled; }));
  }
  if (held_.size() >= room) return refuse(503, soonest([](const Held&) { return true; }));
  return insert_locked(holder, std::move(companies), until, std::move(body));
}

std::uint64_t Places::take_past_bounds(const Holder& holder, SteadyClock::time_point until) {
  std::lock_guard lock(mutex_);
  return insert_locked(holder, companies_of(holder), until, std::nullopt);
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
  for (const std::string& company : it->second.companies) forget(per_company_, company);
  if (it->second.pooled) --pooled_;
  held_.erase(it);
}

std::int64_t Places::soonest_free() {
  std::lock_guard lock(mutex_);
  return soonest([](const Held&) { return true; });
}

std::optional<PlacesNote> Places::due_note(SteadyClock::time_point now, std::size_t shown) {
  if (!refused_.load()) return std::nullopt;
  std::lock_guard lock(mutex_);
  if (refused_since_note_ == 0 || (noted_at_ && now - *noted_at_ < limits_.note_interval)) return std::nullopt;
  noted_at_ = now;
  PlacesNote note;
  note.refused = refused_since_note_;
  refused_since_note_ = 0;
  refused_.store(false);
  const auto most = [shown](const std::unordered_map<std::string, std::size_t>& counts, std::size_t pool) {
    std::vector<std::pair<std::string, std::size_t>> listed(counts.begin(), counts.end());
    if (pool != 0) listed.emplace_back(std::string(), pool);
    const auto first = [](const auto& a, const auto& b) {
      return a.second != b.second ? a.second > b.second : a.first < b.first;
    };
    const std::size_t kept = std::min(shown, listed.size());
    std::partial_sort(listed.begin(), listed.begin() + static_cast<std::ptrdiff_t>(kept), listed.end(), first);
    listed.resize(kept);
    return listed;
  };
  note.callers = most(per_caller_, 0);
  note.companies = most(per_company_, pooled_);
  return note;
}

std::uint64_t Places::insert_locked(const Holder& holder, std::vector<std::string> companies,
                                    SteadyClock::time_point until, std::optional<BodyProgress> body) {
  const std::uint64_t id = next_id_++;
  const bool in_pool = pooled(holder);
  ++per_caller_[holder.caller];
  for (const std::string& company : companies) ++per_company_[company];
  if (in_pool) ++pooled_;
  held_.emplace(id, Held{holder.caller, std::move(companies), in_pool, until, SteadyClock::now(), std::move(body)});
  return id;
}

void Places::forget(std::unordered_map<std::string, std::size_t>& counts, const std::string& key) {
  if (auto it = counts.find(key); it != counts.end() && --it->second == 0) counts.erase(it);
}

SteadyClock::time_point Places::free_by(const Held& held, SteadyClock::time_point now) const {
  if (!held.body || limits_.bytes_per_second_min == 0) return held.until;
  // A body read whole gives its place back once its handler has run.
  const std::uint64_t left = held.body->left_now();
  if (left == 0) return now;
  // Its bytes left at the least pace, which holds from the end of its grace.
  const auto paced_from = std::max(now, held.taken + limits_.pace_grace);
  const auto millis = (left * 1000 + limits_.bytes_per_second_min - 1) / limits_.bytes_per_second_min;
  return paced_from + std::chrono::milliseconds(static_cast<std::int64_t>(millis));
}

template <class Blocks>
std::int64_t Places::soonest(const Blocks& blocks) const {
  const auto now = SteadyClock::now();
  std::optional<SteadyClock::time_point> first;
  for (const auto& [id, held] : held_) {
    if (!blocks(held)) continue;
    const auto free = free_by(held, now);
    if (!first || free < *first) first = free;
  }
  return first ? std::min(seconds_until(*first), kPlaceRetryAfterSecondsMax) : 1;
}

std::optional<PlaceRefusal> HeldPlace::take(Places& places, const Holder& holder, SteadyClock::time_point until,
                                            std::optional<BodyProgress> body) {
  release();
  PlaceRefusal refusal;
  const std::uint64_t id = places.take(holder, until, refusal, std::move(body));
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
