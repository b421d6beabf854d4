// Sliding-window rate limits kept in memory. Two instances live for the whole process: one for
// the login routes (5 per 15 minutes) and one for costly operations (20 per 5 minutes).
//
// Who counts as "the same client" is the safety question here. The key is the authenticated
// caller (the session's user, or the API key's row id), otherwise the socket peer's address;
// a forwarding header is believed only when the peer is a proxy named in the setting
// `trusted_proxies`. Raw header values never pick the key, so a client cannot mint a fresh
// allowance by sending a new header.
//
// Memory stays bounded: keys whose hits have all aged out are swept, each key keeps at most
// `max_attempts` hits (older ones cannot change an answer), and beyond `keys_max` keys the least
// recently hit key is forgotten.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/result.hpp"
#include "core/time.hpp"
#include "http/message.hpp"

namespace storage {
class Pool;
}

namespace http {

class RateLimiter {
 public:
  static constexpr std::size_t kDefaultKeysMax = 100'000;

  // `clock` must outlive the limiter; tests pass a ManualClock.
  RateLimiter(std::size_t max_attempts, std::int64_t window_minutes,
              const core::Clock& clock = core::default_clock(), std::size_t keys_max = kDefaultKeysMax);

  // Prunes the key's hits older than the window (a hit exactly a window old no longer counts);
  // true when at least max_attempts hits are left.
  bool is_rate_limited(std::string_view key);
  void record_rate_limit_hit(std::string_view key);
  void reset_rate_limit(std::string_view key);
  // Key "<client key>:<scope>": true (limited, nothing recorded) or false (a hit is recorded).
  // The check and the record happen under one lock, so a burst cannot slip in between.
  bool check_rate_limit(std::string_view client_key, std::string_view scope);
  // Records one hit on every key when none of them is limited, under one lock; false (nothing
  // recorded) when one is. Callers reserve the attempt this way before costly work such as a
  // password check, so that concurrent attempts cannot all pass the check before any records.
  bool try_reserve(std::initializer_list<std::string_view> keys);

  std::size_t key_count() const;
  std::size_t max_attempts() const { return max_attempts_; }
  std::int64_t window_minutes() const { return window_minutes_; }

 private:
  struct Entry {
    std::deque<core::Timestamp> hits;             // oldest first
    std::list<std::string>::iterator recency;     // position in recency_, newest first
  };

  core::Timestamp cutoff() const;
  // Both with mutex_ held.
  bool limited_locked(std::string_view key, core::Timestamp cutoff);
  void record_locked(std::string_view key, core::Timestamp now);
  void prune(Entry& entry, core::Timestamp cutoff) const;
  void erase(std::unordered_map<std::string, Entry>::iterator it);
  void sweep_if_due(core::Timestamp now);

  const std::size_t max_attempts_;
  const std::int64_t window_minutes_;
  const core::Clock& clock_;
  const std::size_t keys_max_;

  mutable std::mutex mutex_;
  std::unordered_map<std::string, Entry> attempts_;
  std::list<std::string> recency_;  // keys, most recently hit first
  core::Timestamp last_sweep_;
};

std::shared_ptr<RateLimiter> new_rate_limiter(std::size_t max_attempts, std::int64_t window_minutes);

// The addresses of trusted reverse proxies: the setting `trusted_proxies` of company "default",
// IP addresses separated by commas or blanks. Read at every use, so a change applies at once.
std::vector<std::string> trusted_proxies(storage::Pool& pool);

// The client's address: the socket peer, unless the peer is a trusted proxy; then the nearest
// address in "x-forwarded-for" (read from the right) that is not itself a trusted proxy, or
// "x-real-ip" when there is no forwarding list.
std::string client_address(const Request& request, const std::vector<std::string>& trusted);

// "user:<id>" for a session, "api:<key row id>" for an API key, "ip:<client address>" otherwise.
std::string client_key(const Request& request, const std::vector<std::string>& trusted);

// The costly routes' check: the request's client key under `scope` on `limiter`; when limited,
// RateLimited with `refusal_text` (answered 429).
core::Result<void> enforce_rate_limit(RateLimiter& limiter, storage::Pool& pool, const Request& request,
                                      std::string_view scope, std::string_view refusal_text);

}  // namespace http
