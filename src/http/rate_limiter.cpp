#include "http/rate_limiter.hpp"

#include <arpa/inet.h>

#include <cstring>
#include <mutex>

#include "core/crypto.hpp"
#include "storage/db.hpp"
#include "storage/result_cache.hpp"
#include "storage/settings.hpp"

namespace http {

namespace {

// A sweep walks only the keys whose newest hit has aged out, so running it once a minute costs
// little even with many keys.
constexpr std::int64_t kSweepIntervalSeconds = 60;

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The one text form of an IP address, so "::ffff:10.0.0.1", "10.0.0.1" and an IPv6 address
// written with other zero groups compare equal. Nullopt for anything that is not an address.
std::optional<std::string> canonical_ip(std::string_view text) {
  text = trim(text);
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  if (text.empty() || text.size() > 64) return std::nullopt;
  std::string input(text);
  char out[INET6_ADDRSTRLEN] = {};
  in_addr v4{};
  if (inet_pton(AF_INET, input.c_str(), &v4) == 1) {
    if (inet_ntop(AF_INET, &v4, out, sizeof out) == nullptr) return std::nullopt;
    return std::string(out);
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, input.c_str(), &v6) != 1) return std::nullopt;
  static constexpr std::uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(v6.s6_addr, kMappedPrefix, sizeof kMappedPrefix) == 0) {
    std::memcpy(&v4, v6.s6_addr + 12, 4);
    if (inet_ntop(AF_INET, &v4, out, sizeof out) == nullptr) return std::nullopt;
    return std::string(out);
  }
  if (inet_ntop(AF_INET6, &v6, out, sizeof out) == nullptr) return std::nullopt;
  return std::string(out);
}

// An address as the bytes it stands for: an IPv4 address (or an IPv6 one that maps it) in the
// first 4, an IPv6 address in all 16.
struct AddressBytes {
  std::array<std::uint8_t, 16> bytes{};
  bool v4 = false;
};

std::optional<AddressBytes> address_bytes(std::string_view text) {
  text = trim(text);
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  if (text.empty() || text.size() > 64) return std::nullopt;
  const std::string input(text);
  AddressBytes address;
  if (inet_pton(AF_INET, input.c_str(), address.bytes.data()) == 1) {
    address.v4 = true;
    return address;
  }
  if (inet_pton(AF_INET6, input.c_str(), address.bytes.data()) != 1) return std::nullopt;
  static constexpr std::uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(address.bytes.data(), kMappedPrefix, sizeof kMappedPrefix) == 0) {
    std::memmove(address.bytes.data(), address.bytes.data() + 12, 4);
    std::memset(address.bytes.data() + 4, 0, 12);
    address.v4 = true;
  }
  return address;
}

// Whether the first `bits` bits of the two agree.
bool same_prefix(const std::array<std::uint8_t, 16>& a, const std::array<std::uint8_t, 16>& b, unsigned bits) {
  const unsigned whole = bits / 8;
  if (std::memcmp(a.data(), b.data(), whole) != 0) return false;
  const unsigned rest = bits % 8;
  if (rest == 0) return true;
  const auto mask = static_cast<std::uint8_t>(0xff << (8 - rest));
  return (a[whole] & mask) == (b[whole] & mask);
}

bool is_trusted(std::string_view address, const TrustedProxies& trusted) {
  return !trusted.empty() && trusted.contains(address);
}

// The key of one client's hits under one scope of the costly routes.
std::string scoped_key(std::string_view client_key, std::string_view scope) {
  std::string key;
  key.reserve(client_key.size() + 1 + scope.size());
  key.append(client_key).append(":").append(scope);
  return key;
}

}  // namespace

RateLimiter::RateLimiter(std::size_t max_attempts, std::int64_t window_minutes, const core::Clock& clock,
                         std::size_t keys_max)
    : max_attempts_(max_attempts),
      window_minutes_(window_minutes),
      clock_(clock),
      keys_max_(keys_max == 0 ? 1 : keys_max),
      last_sweep_(clock.now()) {}

std::string RateLimiter::stored_key(std::string_view key) {
  if (key.size() <= kKeyBytesMax) return std::string(key);
  // One byte longer than any key kept as it is, so a digest never meets a plain key.
  std::string digest = "#";
  digest += core::sha256_hex(key);
  return digest;
}
static_assert(RateLimiter::kKeyBytesMax < 1 + 64, "a digest is longer than every plain key");

core::Timestamp RateLimiter::cutoff() const { return clock_.now().plus_seconds(-window_minutes_ * 60); }

void RateLimiter::prune(Entry& entry, core::Timestamp cut) const {
  auto first_kept = entry.hits.begin();
  while (first_kept != entry.hits.end() && *first_kept <= cut) ++first_kept;
  entry.hits.erase(entry.hits.begin(), first_kept);
}

void RateLimiter::erase(std::unordered_map<std::string, Entry>::iterator it) {
  recency_.erase(it->second.recency);
  attempts_.erase(it);
}

void RateLimiter::sweep_if_due(core::Timestamp now) {
  if (last_sweep_.seconds_until(now) < kSweepIntervalSeconds) return;
  last_sweep_ = now;
  const auto cut = now.plus_seconds(-window_minutes_ * 60);
  // recency_ is ordered by each key's newest hit, so the aged-out keys sit at its end.
  while (!recency_.empty()) {
    auto it = attempts_.find(*recency_.back());
    if (it == attempts_.end()) {
      recency_.pop_back();
      continue;
    }
    if (!it->second.hits.empty() && it->second.hits.back() > cut) break;
    erase(it);
  }
  // A held hit older than the window counts no more, and a window that has run out is closed.
  std::erase_if(held_, [&](const auto& pair) { return pair.second.at <= cut; });
  std::erase_if(windows_, [&](const auto& pair) { return pair.second.opened <= cut; });
}

bool RateLimiter::limited_locked(const std::string& key, core::Timestamp cut) {
  auto it = attempts_.find(key);
  if (it == attempts_.end()) return false;
  prune(it->second, cut);
  if (it->second.hits.empty()) {
    erase(it);
    return false;
  }
  return it->second.hits.size() >= max_attempts_;
}

void RateLimiter::record_locked(const std::string& key, core::Timestamp now) {
  sweep_if_due(now);
  auto it = attempts_.find(key);
  if (it == attempts_.end()) {
    if (attempts_.size() >= keys_max_ && !recency_.empty()) {
      auto oldest = attempts_.find(*recency_.back());
      if (oldest != attempts_.end()) erase(oldest);
    }
    it = attempts_.emplace(key, Entry{}).first;
    recency_.push_front(&it->first);
    it->second.recency = recency_.begin();
  } else {
    recency_.splice(recency_.begin(), recency_, it->second.recency);
  }
  auto& hits = it->second.hits;
  hits.push_back(now);
  // Only the newest max_attempts hits can decide an answer: the key is limited exactly when the
  // max_attempts-th newest hit is still inside the window.
  const std::size_t keep = max_attempts_ == 0 ? 1 : max_attempts_;
  if (hits.size() > keep) hits.erase(hits.begin(), hits.end() - static_cast<std::ptrdiff_t>(keep));
}

void RateLimiter::take_back_locked(const std::string& key, core::Timestamp at) {
  auto it = attempts_.find(key);
  if (it == attempts_.end()) return;
  auto& hits = it->second.hits;
  for (auto hit = hits.rbegin(); hit != hits.rend(); ++hit) {
    if (*hit != at) continue;
    hits.erase(std::next(hit).base());
    break;
  }
  if (hits.empty()) erase(it);
}

bool RateLimiter::is_rate_limited(std::string_view key) {
  const auto cut = cutoff();
  const std::string stored = stored_key(key);
  std::lock_guard lock(mutex_);
  return limited_locked(stored, cut);
}

void RateLimiter::record_rate_limit_hit(std::string_view key) {
  const auto now = clock_.now();
  const std::string stored = stored_key(key);
  std::lock_guard lock(mutex_);
  record_locked(stored, now);
}

void RateLimiter::reset_rate_limit(std::string_view key) {
  const std::string stored = stored_key(key);
  std::lock_guard lock(mutex_);
  auto it = attempts_.find(stored);
  if (it != attempts_.end()) erase(it);
}

std::optional<core::Timestamp> RateLimiter::reserve(std::initializer_list<std::string_view> keys) {
  const auto now = clock_.now();
  const auto cut = now.plus_seconds(-window_minutes_ * 60);
  std::vector<std::string> stored;
  stored.reserve(keys.size());
  for (auto key : keys) stored.push_back(stored_key(key));
  std::lock_guard lock(mutex_);
  for (const auto& key : stored) {
    if (limited_locked(key, cut)) return std::nullopt;
  }
  for (const auto& key : stored) record_locked(key, now);
  return now;
}

bool RateLimiter::try_reserve(std::initializer_list<std::string_view> keys) { return reserve(keys).has_value(); }

void RateLimiter::take_back(std::string_view key, core::Timestamp at) {
  const std::string stored = stored_key(key);
  std::lock_guard lock(mutex_);
  take_back_locked(stored, at);
}

void RateLimiter::hold(std::string_view token, std::string_view key, core::Timestamp at) {
  const auto now = clock_.now();
  std::string stored_token = stored_key(token);
  std::string stored = stored_key(key);
  std::lock_guard lock(mutex_);
  sweep_if_due(now);
  // Beyond the bound one held hit is forgotten: it then counts, as an unsettled hit does.
  if (held_.size() >= keys_max_ && !held_.contains(stored_token)) held_.erase(held_.begin());
  held_.insert_or_assign(std::move(stored_token), Held{std::move(stored), at});
}

bool RateLimiter::settle(std::string_view token) {
  const std::string stored_token = stored_key(token);
  std::lock_guard lock(mutex_);
  auto it = held_.find(stored_token);
  if (it == held_.end()) return false;
  take_back_locked(it->second.key, it->second.at);
  held_.erase(it);
  return true;
}

RateLimiter::Refusal RateLimiter::refusal(std::string_view key) {
  const auto now = clock_.now();
  const auto cut = now.plus_seconds(-window_minutes_ * 60);
  std::string stored = stored_key(key);
  std::lock_guard lock(mutex_);
  sweep_if_due(now);
  Refusal refusal;
  auto it = windows_.find(stored);
  if (it == windows_.end() || it->second.opened <= cut) {
    // Beyond the bound one open window is forgotten: its key's next refusal opens a new one.
    if (it == windows_.end() && windows_.size() >= keys_max_) windows_.erase(windows_.begin());
    it = windows_.insert_or_assign(std::move(stored), Window{now, std::make_shared<RefusalWindow>()}).first;
    refusal.first = true;
  }
  refusal.window = it->second.window;
  refusal.window->refusals.fetch_add(1);
  return refusal;
}

std::int64_t RateLimiter::retry_after_seconds(std::initializer_list<std::string_view> keys) const {
  const auto now = clock_.now();
  const auto window_millis = window_minutes_ * 60 * 1000;
  const std::size_t limit = max_attempts_ == 0 ? 1 : max_attempts_;
  std::int64_t wait_millis = 0;
  std::lock_guard lock(mutex_);
  for (auto key : keys) {
    auto it = attempts_.find(stored_key(key));
    if (it == attempts_.end() || it->second.hits.size() < limit) continue;
    const auto& hits = it->second.hits;
    // The key stays limited while its limit-th newest hit is inside the window.
    const core::Timestamp freeing = hits[hits.size() - limit];
    wait_millis = std::max(wait_millis, window_millis - freeing.millis_until(now));
  }
  return std::max<std::int64_t>(1, (wait_millis + 999) / 1000);
}

bool RateLimiter::check_rate_limit(std::string_view client_key, std::string_view scope) {
  const std::string key = scoped_key(client_key, scope);
  return !try_reserve({std::string_view(key)});
}

std::size_t RateLimiter::key_count() const {
  std::lock_guard lock(mutex_);
  return attempts_.size();
}

std::shared_ptr<RateLimiter> new_rate_limiter(std::size_t max_attempts, std::int64_t window_minutes) {
  return std::make_shared<RateLimiter>(max_attempts, window_minutes);
}

std::optional<TrustedProxies::Range> TrustedProxies::range_of(std::string_view entry) {
  const auto slash = entry.find('/');
  const auto address = address_bytes(entry.substr(0, slash));
  if (!address) return std::nullopt;
  Range range;
  range.bytes = address->bytes;
  range.v4 = address->v4;
  const unsigned width = range.v4 ? 32 : 128;
  range.prefix = width;
  if (slash != std::string_view::npos) {
    const std::string_view digits = entry.substr(slash + 1);
    // The address part of a range is written bare, as nginx takes it.
    if (entry.front() == '[' || digits.empty() || digits.size() > 3) return std::nullopt;
    unsigned prefix = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return std::nullopt;
      prefix = prefix * 10 + static_cast<unsigned>(c - '0');
    }
    // An IPv4 range written as IPv6 ("::ffff:10.0.0.0/104") counts its prefix from the IPv4 part,
    // since the addresses it is asked about are read as IPv4; one shorter than the mapping's own
    // 96 bits is no IPv4 range at all.
    const bool mapped = range.v4 && entry.substr(0, slash).find(':') != std::string_view::npos;
    if (mapped) {
      if (prefix > 128 || prefix < 96) return std::nullopt;
      prefix -= 96;
    }
    if (prefix > width) return std::nullopt;
    range.prefix = prefix;
  }
  return range;
}

void TrustedProxies::add(const Range& range) {
  if (ranges_.size() < kEntriesMax) ranges_.push_back(range);
}

TrustedProxies::TrustedProxies(std::initializer_list<std::string_view> entries) {
  for (auto entry : entries) {
    if (auto range = range_of(trim(entry))) add(*range);
  }
}

TrustedProxies::Parsed TrustedProxies::parse(std::string_view list) {
  Parsed parsed;
  std::size_t start = 0;
  while (start <= list.size()) {
    auto end = list.find_first_of(", \t", start);
    if (end == std::string_view::npos) end = list.size();
    const std::string_view entry = list.substr(start, end - start);
    if (!entry.empty()) {
      if (const auto range = range_of(entry)) {
        ++parsed.entries;
        if (range->prefix == 0 && !parsed.everyone) parsed.everyone = std::string(entry);
        parsed.proxies.add(*range);
      } else if (!parsed.invalid) {
        parsed.invalid = std::string(entry);
      }
    }
    start = end + 1;
  }
  return parsed;
}

bool TrustedProxies::contains(std::string_view address) const {
  const auto asked = address_bytes(address);
  if (!asked) return false;
  for (const Range& range : ranges_) {
    if (range.v4 == asked->v4 && same_prefix(range.bytes, asked->bytes, range.prefix)) return true;
  }
  return false;
}

std::shared_ptr<const TrustedProxies> trusted_proxies(storage::Pool& pool) {
  // Every request of a caller who is not signed in asks for it (a login among them), so it is
  // kept until the next commit: a flood of refused logins then takes no pooled connection from
  // the requests that work with the books.
  auto kept = storage::kept_or_worked_out(pool, "setting:default:trusted_proxies", [&]() -> core::Result<std::string> {
    return storage::get_setting(pool, "default", "trusted_proxies", "");
  });
  const std::string value = kept ? **kept : storage::get_setting(pool, "default", "trusted_proxies", "");
  // Any commit retires the kept text, so the same value is read again and again: its parse is
  // kept beside it and made again only when the value itself changes.
  static std::mutex mutex;
  static std::string parsed_value;
  static std::shared_ptr<const TrustedProxies> parsed = std::make_shared<const TrustedProxies>();
  std::lock_guard lock(mutex);
  if (value != parsed_value) {
    parsed = std::make_shared<const TrustedProxies>(TrustedProxies::parse(value).proxies);
    parsed_value = value;
  }
  return parsed;
}

std::string client_address(const Request& request, const TrustedProxies& trusted) {
  const std::string peer = canonical_ip(request.peer_address).value_or(request.peer_address);
  if (!is_trusted(peer, trusted)) return peer;

  // The forwarding lists the proxies added, read as one list from its right end, the nearest hop:
  // every proxy appends the address it saw, so the hops at the right are our proxies' own and the
  // first one that is none of them is the client. The client's own entries all stand to the left
  // of it, and however many it sends, none of them is looked at.
  constexpr std::size_t kTrustedHopsMax = TrustedProxies::kEntriesMax;
  std::size_t trusted_hops = 0;
  bool any_hop = false;
  const auto& fields = request.headers.fields();
  for (auto field = fields.rbegin(); field != fields.rend(); ++field) {
    if (!iequals(field->name, "x-forwarded-for") || field->value.empty()) continue;
    std::string_view list = field->value;
    for (;;) {
      any_hop = true;
      const auto comma = list.rfind(',');
      const std::string_view hop = trim(comma == std::string_view::npos ? list : list.substr(comma + 1));
      if (!is_trusted(hop, trusted)) {
        // A proxy only writes addresses: anything else means the list is not to be believed, and
        // the proxy stands for the client.
        if (auto canonical = canonical_ip(hop)) return *canonical;
        return peer;
      }
      // Longer runs of our own proxies than any installation has are a list made up to look so.
      if (++trusted_hops > kTrustedHopsMax) return peer;
      if (comma == std::string_view::npos) break;
      list.remove_suffix(list.size() - comma);
    }
  }
  if (!any_hop) {
    if (auto real = request.header("x-real-ip")) {
      if (auto canonical = canonical_ip(*real)) return *canonical;
    }
  }
  return peer;
}

std::string address_key(std::string_view address) {
  const auto canonical = canonical_ip(address);
  if (!canonical) return std::string(address);
  if (canonical->find(':') == std::string::npos) return *canonical;
  in6_addr v6{};
  if (inet_pton(AF_INET6, canonical->c_str(), &v6) != 1) return *canonical;
  std::memset(v6.s6_addr + 8, 0, 8);
  char out[INET6_ADDRSTRLEN] = {};
  if (inet_ntop(AF_INET6, &v6, out, sizeof out) == nullptr) return *canonical;
  return std::string(out) + "/64";
}

std::string client_key(const Request& request, const TrustedProxies& trusted) {
  if (request.caller) {
    if (request.caller->kind == Caller::Kind::ApiKey) return "api:" + request.caller->api_key_id;
    return "user:" + request.caller->user_id;
  }
  return "ip:" + address_key(client_address(request, trusted));
}

core::Result<void> enforce_rate_limit(RateLimiter& limiter, storage::Pool& pool, const Request& request,
                                      std::string_view scope, std::string_view refusal_text) {
  // The proxy setting matters only for callers that are not signed in.
  static const auto kNone = std::make_shared<const TrustedProxies>();
  const auto trusted = request.caller ? kNone : trusted_proxies(pool);
  const std::string client = client_key(request, *trusted);
  if (limiter.check_rate_limit(client, scope)) {
    const std::string key = scoped_key(client, scope);
    return core::fail(core::DomainError::rate_limited(std::string(refusal_text))
                          .with_retry_after(limiter.retry_after_seconds({std::string_view(key)})));
  }
  return {};
}

}  // namespace http
