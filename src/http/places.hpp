// The places a request holds while it is under way (a large body, a large reply) and the bytes of
// the replies spooled at one time: the server's accounting of what callers share beside the
// connection table (connection_table.hpp). Used by the server's sessions alone.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "http/server.hpp"

namespace http {

using SteadyClock = std::chrono::steady_clock;

// The whole seconds from now until `until`, at least 1: what a Retry-After says.
std::int64_t seconds_until(SteadyClock::time_point until);

// Why a place was refused, and when one that the request waits for must be free again.
struct PlaceRefusal {
  int status = 503;  // 429: the caller's own share; 503: its company's share, or the server's
  std::int64_t retry_after_seconds = 1;
};

// Places for what a request holds while it is under way, counted per caller, per company and in
// all, with a few of all kept for administrators. Each place carries the latest moment its holder
// may keep it (its reply's deadline once that is known), which is when the refused are told to
// come back.
class Places {
 public:
  struct Limits {
    std::size_t per_caller = 0;
    std::size_t per_company = 0;  // 0: no company's share
    std::size_t max = 0;
    std::size_t reserved = 0;  // of `max`, for holders with Holder::reserve
  };
  explicit Places(Limits limits) : limits_(limits) {}

  // The place's id (never 0), or the refusal.
  std::uint64_t take(const Holder& holder, SteadyClock::time_point until, PlaceRefusal& refusal);
  // A place whatever the counts: for the reply of a change already made on a route that did not
  // declare it (a fault the log names).
  std::uint64_t take_past_bounds(const Holder& holder, SteadyClock::time_point until);
  void extend(std::uint64_t id, SteadyClock::time_point until);
  void give_back(std::uint64_t id);
  // When the first place that is taken must be free again (1 s when none is taken).
  std::int64_t soonest_free();

 private:
  struct Held {
    std::string caller;
    std::string company;
    SteadyClock::time_point until;
  };

  std::uint64_t insert_locked(const Holder& holder, SteadyClock::time_point until);
  static void forget(std::unordered_map<std::string, std::size_t>& counts, const std::string& key);
  // With mutex_ held: the seconds until the first of the places that `blocks` picks is free.
  template <class Blocks>
  std::int64_t soonest(const Blocks& blocks) const;

  const Limits limits_;
  std::mutex mutex_;
  std::uint64_t next_id_ = 1;
  std::unordered_map<std::uint64_t, Held> held_;
  std::unordered_map<std::string, std::size_t> per_caller_;
  std::unordered_map<std::string, std::size_t> per_company_;
};

// One place held by a session, given back when the session lets go of it or ends.
class HeldPlace {
 public:
  HeldPlace() = default;
  ~HeldPlace() { release(); }
  HeldPlace(const HeldPlace&) = delete;
  HeldPlace& operator=(const HeldPlace&) = delete;

  std::optional<PlaceRefusal> take(Places& places, const Holder& holder, SteadyClock::time_point until);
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
