// The places a request holds while it is under way (a large body, a large reply) and the bytes of
// the replies spooled at one time: the server's accounting of what callers share beside the
// connection table (connection_table.hpp). Used by the server's sessions alone.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "http/server.hpp"

namespace http {

using SteadyClock = std::chrono::steady_clock;

// The whole seconds from now until `until`, at least 1: what a Retry-After says.
std::int64_t seconds_until(SteadyClock::time_point until);

// Why a place was refused, and when one that the request waits for must be free again.
struct PlaceRefusal {
  int status = 503;  // 429: the caller's own share; 503: its company's share, the pool's, or the server's
  std::int64_t retry_after_seconds = 1;
};

// A refusal's Retry-After is at most this: a client told to wait longer would rather give up.
inline constexpr std::int64_t kPlaceRetryAfterSecondsMax = 600;

// How far the body of a place's request has come, for when its place must be free at the latest:
// its bytes still to come at the least pace of a body that holds a place.
struct BodyProgress {
  std::uint64_t left = 0;  // the body's bytes still to come when the place was taken; 0: all in
  // The bytes read from the request's connection, counting on as the body arrives, and their count
  // when the place was taken.
  std::shared_ptr<const std::atomic<std::uint64_t>> read;
  std::uint64_t read_then = 0;
  std::uint64_t left_now() const;
};

// Who held the most places when some were refused, for the log (Places::due_note).
struct PlacesNote {
  std::size_t refused = 0;  // since the last note
  std::vector<std::pair<std::string, std::size_t>> callers;    // the most first
  std::vector<std::pair<std::string, std::size_t>> companies;  // the same; "" for the pool
};

// A company's share of places: at most half the places outside the administrators' reserve, less
// one, so that two companies' callers never take every place while a third's wait (6 of 14). Where
// the places are too few for that to leave a company one, `share` stands as set.
std::size_t company_share_within(std::size_t share, std::size_t max, std::size_t reserved);

// Places for what a request holds while it is under way, counted per caller, per company and in
// all, with a few of all kept for administrators. A holder whose company is not known (a route
// whose company comes with the body or that works on none, where the query names none) counts
// against a pool those holders share, and against the share of each company its caller works in
// (Holder::companies), so that no company's users take more than a company's share by all routes
// together, and those without a company no more than the pool; an administrator's place counts
// against the server's room alone, so that an installation's upkeep (a restore) is never shut out
// of a pool that others' uploads hold. Each place carries the latest moment its holder may keep
// it (its reply's deadline once that is known; for a body still arriving, its bytes left at the
// least pace), which is when the refused are told to come back.
class Places {
 public:
  struct Limits {
    std::size_t per_caller = 0;
    std::size_t per_company = 0;  // 0: no company's share
    std::size_t max = 0;
    std::size_t reserved = 0;  // of `max`, for holders with Holder::reserve
    std::size_t without_company = 0;  // the pool of holders whose company is not known; 0: no pool
    // The least pace of a body that holds a place, after its grace.
    std::uint64_t bytes_per_second_min = 0;
    std::chrono::milliseconds pace_grace{0};
    std::chrono::milliseconds note_interval{60'000};
  };
  explicit Places(Limits limits) : limits_(limits) {}

  // The place's id (never 0), or the refusal. `body`: the request's body still arriving.
  std::uint64_t take(const Holder& holder, SteadyClock::time_point until, PlaceRefusal& refusal,
                     std::optional<BodyProgress> body = std::nullopt);
  // A place whatever the counts: for the reply of a change already made on a route that did not
  // declare it (a fault the log names).
  std::uint64_t take_past_bounds(const Holder& holder, SteadyClock::time_point until);
  void extend(std::uint64_t id, SteadyClock::time_point until);
  void give_back(std::uint64_t id);
  // When the first place that is taken must be free again (1 s when none is taken).
  std::int64_t soonest_free();
  // Once a note_interval at most, when places were refused since the last note: how many, and the
  // callers and companies holding the most places now (at most `shown` of each).
  std::optional<PlacesNote> due_note(SteadyClock::time_point now, std::size_t shown = 3);

 private:
  struct Held {
    std::string caller;
    std::vector<std::string> companies;  // whose shares it counts against
    bool pooled = false;
    SteadyClock::time_point until;
    SteadyClock::time_point taken;
    std::optional<BodyProgress> body;
  };

  std::uint64_t insert_locked(const Holder& holder, std::vector<std::string> companies, SteadyClock::time_point until,
                              std::optional<BodyProgress> body);
  static void forget(std::unordered_map<std::string, std::size_t>& counts, const std::string& key);
  static bool pooled(const Holder& holder) { return holder.company.empty() && holder.pooled && !holder.reserve; }
  // The companies whose shares the holder's place counts against: its company, or where it has none
  // and counts against the pool, the companies of its caller.
  static std::vector<std::string> companies_of(const Holder& holder);
  // The latest moment the held place is free again.
  SteadyClock::time_point free_by(const Held& held, SteadyClock::time_point now) const;
  // With mutex_ held: the seconds until the first of the places that `blocks` picks is free.
  template <class Blocks>
  std::int64_t soonest(const Blocks& blocks) const;

  const Limits limits_;
  std::mutex mutex_;
  std::uint64_t next_id_ = 1;
  std::unordered_map<std::uint64_t, Held> held_;
  std::unordered_map<std::string, std::size_t> per_caller_;
  std::unordered_map<std::string, std::size_t> per_company_;
  std::size_t pooled_ = 0;
  std::size_t refused_since_note_ = 0;
  std::atomic<bool> refused_{false};  // refused_since_note_ > 0, asked without the lock
  std::optional<SteadyClock::time_point> noted_at_;
};

// One place held by a session, given back when the session lets go of it or ends.
class HeldPlace {
 public:
  HeldPlace() = default;
  ~HeldPlace() { release(); }
  HeldPlace(const HeldPlace&) = delete;
  HeldPlace& operator=(const HeldPlace&) = delete;

  std::optional<PlaceRefusal> take(Places& places, const Holder& holder, SteadyClock::time_point until,
                                   std::optional<BodyProgress> body = std::nullopt);
  void take_past_bounds(Places& places, const Holder& holder, SteadyClock::time_point until);
  bool held() const { return places_ != nullptr; }
  void extend(SteadyClock::time_point until) {
    if (places_ != nullptr) places_->extend(id_, until);
  }
  void release();

 private:
  Places* places_ = nullptr;
  std::uint64_t id_ = 0;
};

// The bytes of the replies spooled at one time, against their bound.
class SpoolBytes {
 public:
  explicit SpoolBytes(std::uint64_t max) : max_(max) {}
  // Adds the bytes; false (and nothing added) when they would pass the bound, unless `past_bound`.
  bool add(std::uint64_t bytes, bool past_bound);
  void remove(std::uint64_t bytes) { in_use_.fetch_sub(bytes); }
  bool full() const { return in_use_.load() >= max_; }

 private:
  const std::uint64_t max_;
  std::atomic<std::uint64_t> in_use_{0};
};

// The spooled bytes a session's reply holds, given back with the reply.
class SpoolCharge {
 public:
  SpoolCharge() = default;
  ~SpoolCharge() { release(); }
  SpoolCharge(const SpoolCharge&) = delete;
  SpoolCharge& operator=(const SpoolCharge&) = delete;

  bool add(SpoolBytes& spool, std::uint64_t bytes, bool past_bound);
  void release();

 private:
  SpoolBytes* spool_ = nullptr;
  std::uint64_t bytes_ = 0;
};

// The free bytes on the disk that holds `folder`; nullopt when it cannot be asked.
std::optional<std::uint64_t> free_disk_bytes(const std::string& folder);

}  // namespace http
