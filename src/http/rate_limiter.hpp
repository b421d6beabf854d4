// Sliding-window rate limits kept in memory. Two instances live for the whole process: one for
// the login routes (5 per 15 minutes) and one for costly operations (20 per 5 minutes).
//
// Who counts as "the same client" is the safety question here. The key is the authenticated
// caller (the session's user, or the API key's row id), otherwise the socket peer's address;
// a forwarding header is believed only when the peer is a proxy named in the setting
// `trusted_proxies`. Raw header values never pick the key, so a client cannot mint a fresh
// allowance by sending a new header.
//
// Memory stays bounded: a key is kept once, and a key longer than kKeyBytesMax is kept as its
// digest, so what a client sends costs no more than that; keys whose hits have all aged out are
// swept, each key keeps at most `max_attempts` hits (older ones cannot change an answer), and
// beyond `keys_max` keys the least recently hit key is forgotten. Held reservations and refusal
// windows (below) are bounded the same way.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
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

// The refusals of one held key within one window, and the caller's record of them. The limiter
// opens a window at the key's first refusal and counts the refusals in it; the caller keeps its
// record of the window here (the audit row that stands for it, see write_refusal_audit_log), so
// that every refusal of the window lands in that one record.
struct RefusalWindow {
  std::atomic<std::int64_t> refusals{0};
  std::mutex mutex;              // guards the two members below
  std::int64_t record_id = 0;    // the caller's record of the window; 0 while none is written
  bool record_queued = false;    // a write of the record waits to be made
};

class RateLimiter {
 public:
  static constexpr std::size_t kDefaultKeysMax = 100'000;
  // Longer keys are kept as their SHA-256 digest (in a form no shorter key can take).
  static constexpr std::size_t kKeyBytesMax = 64;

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
  // The same, answering the moment of the recorded hits (what take_back() needs), or nullopt.
  std::optional<core::Timestamp> reserve(std::initializer_list<std::string_view> keys);
  // Takes back one hit recorded at `at` on the key: an attempt that turned out well gives back
  // the hit it reserved, and only that one. Nothing when the hit has aged out or was dropped.
  void take_back(std::string_view key, core::Timestamp at);

  // Seconds until none of the keys is limited any more, rounded up and at least 1: the wait a
  // refused caller is told (Retry-After). A limited key frees when the oldest of the hits that
  // keep it at its limit ages out.
  std::int64_t retry_after_seconds(std::initializer_list<std::string_view> keys) const;

  // A reserved hit whose outcome a later request decides (a right password whose second factor
  // is still to come): kept under `token` until settle(), which takes it back. A held hit that
  // is never settled simply counts, and is forgotten once it has aged out.
  void hold(std::string_view token, std::string_view key, core::Timestamp at);
  // Takes back the hit held under the token; false when none is held.
  bool settle(std::string_view token);

  // A refusal of a held key: the window it falls in (opened by the first refusal and lasting
  // window_minutes) with this refusal counted, and whether it opened the window.
  struct Refusal {
    std::shared_ptr<RefusalWindow> window;
    bool first = false;
  };
  Refusal refusal(std::string_view key);

  std::size_t key_count() const;
  std::size_t max_attempts() const { return max_attempts_; }
  std::int64_t window_minutes() const { return window_minutes_; }

 private:
  struct Entry {
    std::vector<core::Timestamp> hits;               // oldest first, at most max_attempts
    std::list<const std::string*>::iterator recency;  // position in recency_, newest first
  };
  struct Held {
    std::string key;
    core::Timestamp at;
  };
  struct Window {
    core::Timestamp opened;
    std::shared_ptr<RefusalWindow> window;
  };

  // The form a key is kept in: itself, or its digest when it is longer than kKeyBytesMax.
  static std::string stored_key(std::string_view key);
  core::Timestamp cutoff() const;
  // All with mutex_ held, on stored keys.
  bool limited_locked(const std::string& key, core::Timestamp cutoff);
  void record_locked(const std::string& key, core::Timestamp now);
  void take_back_locked(const std::string& key, core::Timestamp at);
  void prune(Entry& entry, core::Timestamp cutoff) const;
  void erase(std::unordered_map<std::string, Entry>::iterator it);
  void sweep_if_due(core::Timestamp now);

  const std::size_t max_attempts_;
  const std::int64_t window_minutes_;
  const core::Clock& clock_;
  const std::size_t keys_max_;

  mutable std::mutex mutex_;
  std::unordered_map<std::string, Entry> attempts_;
  // The keys of attempts_ (which stay where they are while their entry lives), most recently
  // hit first.
  std::list<const std::string*> recency_;
  std::unordered_map<std::string, Held> held_;       // by token
  std::unordered_map<std::string, Window> windows_;  // by key
  core::Timestamp last_sweep_;
};

std::shared_ptr<RateLimiter> new_rate_limiter(std::size_t max_attempts, std::int64_t window_minutes);

// The trusted reverse proxies: addresses and ranges in CIDR form ("10.0.0.2", "10.0.0.0/24",
// "2001:db8::/48"), as an operator writes them for nginx's set_real_ip_from. An IPv4 address
// written as IPv6 ("::ffff:10.0.0.2", "::ffff:10.0.0.0/120") is the IPv4 one, and host bits past
// a range's prefix are ignored ("10.0.0.7/24" is 10.0.0.0/24). Parsed once per value; asking
// whether an address is in the list costs one parse of the address and a compare per entry.
class TrustedProxies {
 public:
  // A list holds at most this many entries: nobody runs more proxies in front of one server.
  static constexpr std::size_t kEntriesMax = 64;

  TrustedProxies() = default;
  // The entries that are addresses or ranges (tests, fixed lists); the others are passed over.
  TrustedProxies(std::initializer_list<std::string_view> entries);

  struct Parsed;
  // The entries of a setting's value, separated by commas or blanks.
  static Parsed parse(std::string_view list);

  bool contains(std::string_view address) const;
  bool empty() const { return ranges_.empty(); }
  std::size_t size() const { return ranges_.size(); }

 private:
  struct Range {
    std::array<std::uint8_t, 16> bytes{};  // the first 4 of an IPv4 range
    bool v4 = false;
    unsigned prefix = 0;  // bits
  };
  static std::optional<Range> range_of(std::string_view entry);
  // Past kEntriesMax an entry is passed over: only a value stored before the save checked the
  // bound holds more.
  void add(const Range& range);

  std::vector<Range> ranges_;
};

struct TrustedProxies::Parsed {
  TrustedProxies proxies;  // every entry that is an address or a range, up to kEntriesMax
  // The first entry that is neither, as written; nullopt when every entry is one (an empty list
  // included).
  std::optional<std::string> invalid;
  // The entries that are addresses or ranges, those past kEntriesMax included.
  std::size_t entries = 0;
  // The first entry that is a range of every address of its family ("0.0.0.0/0", "::/0"), as
  // written: behind it every client names its own address.
  std::optional<std::string> everyone;
};

// The trusted proxies: the setting `trusted_proxies` of company "default". A stored entry that is
// no address or range (saved before the save checked them) is passed over. The stored value is
// read as the settings' cache keeps it (until the next commit) and parsed once per value, so a
// change applies at the next request.
std::shared_ptr<const TrustedProxies> trusted_proxies(storage::Pool& pool);

// The client's address: the socket peer, unless the peer is a trusted proxy; then the nearest
// address in "x-forwarded-for" (read from the right, across its lines, however long) that is not
// itself a trusted proxy, or "x-real-ip" when there is no forwarding list. The peer stands for the
// client when that hop is no address, or when more than kEntriesMax trusted hops stand at the
// right end. Every reader of a client's address asks this one function: the limiters, the
// connection table's party, the places' caller and the address a sign-in's row names.
std::string client_address(const Request& request, const TrustedProxies& trusted);

// What one client's shares are counted by, for an address as `client_address` gives it: an IPv4
// address as it is, an IPv6 address by its /64 ("2001:db8:0:1::/64"), since one host or home is
// handed a whole /64 and can take any address in it. Text that is no address is kept as it is.
std::string address_key(std::string_view address);

// "user:<id>" for a session, "api:<key row id>" for an API key, otherwise "ip:" and the address
// key of the client address (an IPv6 client by its /64).
std::string client_key(const Request& request, const TrustedProxies& trusted);

// The costly routes' check: the request's client key under `scope` on `limiter`; when limited,
// RateLimited with `refusal_text` (answered 429) and the wait until the caller's window frees.
core::Result<void> enforce_rate_limit(RateLimiter& limiter, storage::Pool& pool, const Request& request,
                                      std::string_view scope, std::string_view refusal_text);

}  // namespace http
