#include "http/connection_table.hpp"

#include <algorithm>
#include <atomic>
#include <iterator>
#include <mutex>
#include <string_view>
#include <unordered_map>

namespace http {

namespace {

using Duration = std::chrono::steady_clock::duration;

// So many addresses have their closed requests counted apart at one time; the requests of any
// further address are counted together, so that a flood of addresses cannot grow the notes.
constexpr std::size_t kNotedAddressesMax = 4096;
constexpr std::string_view kOtherAddresses = "other addresses";
// So many of the parties holding the most slots and the most memory are named in a note.
constexpr std::size_t kHoldersNamed = 5;
// The longest Retry-After of a body refused for memory.
constexpr std::uint32_t kMemoryRetryAfterMaxSeconds = 600;

// The `count` largest of `values` by their second, largest first.
template <class Value>
std::vector<std::pair<std::string, Value>> largest(const std::unordered_map<std::string, Value>& values,
                                                   std::size_t count) {
  std::vector<std::pair<std::string, Value>> all(values.begin(), values.end());
  const auto named = std::min(count, all.size());
  std::partial_sort(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(named), all.end(),
                    [](const auto& a, const auto& b) { return a.second > b.second || (a.second == b.second && a.first < b.first); });
  all.resize(named);
  return all;
}

struct Entry;

// An entry's place in one of the table's lists (the idle, the readers), linked through the
// entries themselves, which the map keeps in place.
struct Links {
  Entry* prev = nullptr;
  Entry* next = nullptr;
  bool listed = false;
};

struct Entry {
  ConnectionId id = 0;
  std::string peer;  // the peer's address key
  bool proxy = false;
  std::string party;  // what its slot counts against: its peer, or the client a proxy forwards
  bool leaving = false;  // asked back: it holds no slot, and ends once it has answered
  bool begun = false;    // a request has begun on it: until then it is no idle connection
  Links idle;
  Links reading;
  // The request being read, while the entry is a reader.
  std::string address;  // what it counts against; empty: nothing yet
  std::uint64_t order = 0;  // when it began among the readers: the older one first on a tie
  std::chrono::steady_clock::time_point since;
  Duration waited{0};  // the server's waits so far
  std::optional<std::chrono::steady_clock::time_point> paused_at;
  std::uint64_t bytes = 0;
  bool caller_known = false;
  bool holds_place = false;
  bool holds_body_place = false;
  std::uint64_t memory = 0;      // charged for its body so far
  std::uint64_t memory_max = 0;  // what its body may be charged in all (0: not held in memory)
  std::string memory_crowd;      // the crowd its memory counts against
  std::string memory_caller;     // and the caller (empty: not known)
  bool memory_light = false;     // small, or whole with its head: it may use the reserved part
  std::uint64_t announced = 0;   // the bytes of its request in all, its body's announced length with them
};

// A list of entries in the order they joined it.
template <Links Entry::*member>
class List {
 public:
  Entry* first() const { return first_; }
  static Entry* next(const Entry* entry) { return (entry->*member).next; }
  static bool has(const Entry& entry) { return (entry.*member).listed; }
  void push_back(Entry& entry) {
    Links& links = entry.*member;
    if (links.listed) return;
    links.prev = last_;
    links.next = nullptr;
    if (last_ != nullptr) (last_->*member).next = &entry;
    else first_ = &entry;
    last_ = &entry;
    links.listed = true;
  }
  void remove(Entry& entry) {
    Links& links = entry.*member;
    if (!links.listed) return;
    if (links.prev != nullptr) (links.prev->*member).next = links.next;
    else first_ = links.next;
    if (links.next != nullptr) (links.next->*member).prev = links.prev;
    else last_ = links.prev;
    links = Links{};
  }

 private:
  Entry* first_ = nullptr;
  Entry* last_ = nullptr;
};

}  // namespace

struct ConnectionTable::Impl {
  explicit Impl(ConnectionTableLimits limits_in) : limits(limits_in) {}

  const ConnectionTableLimits limits;
  mutable std::mutex mutex;
  std::unordered_map<ConnectionId, Entry> entries;
  std::unordered_map<std::string, std::size_t> per_peer;   // proxies aside
  std::unordered_map<std::string, std::size_t> per_party;  // slots by party
  std::atomic<std::size_t> counted{0};  // slots held: the connections asked back aside
  List<&Entry::idle> idle;
  List<&Entry::reading> readers;
  std::uint64_t next_order = 0;
  std::uint64_t memory = 0;
  std::uint64_t memory_slow = 0;  // of the bodies that may not use the reserved part
  // Of the crowds and the callers charged any.
  std::unordered_map<std::string, std::uint64_t> memory_per_crowd;
  std::unordered_map<std::string, std::uint64_t> slow_memory_per_crowd;
  std::unordered_map<std::string, std::uint64_t> memory_per_caller;

  struct Noted {
    ClosedRequests closed;
    std::optional<TimePoint> said;
  };
  std::unordered_map<std::string, Noted> notes;
  // Since the holders were last named.
  std::size_t asked_back = 0;
  std::size_t idle_closed = 0;
  std::size_t waited = 0;
  std::size_t refused_for_memory = 0;
  std::optional<TimePoint> holders_said;

  Entry* find(ConnectionId id) {
    auto it = entries.find(id);
    return it == entries.end() ? nullptr : &it->second;
  }

  // ---- the pace ------------------------------------------------------------------------------

  // The time the request has been read, the server's waits aside.
  Duration age(const Entry& entry, TimePoint now) const {
    const TimePoint until = entry.paused_at.value_or(now);
    return std::max(Duration::zero(), until - entry.since - entry.waited);
  }

  bool below_pace(const Entry& entry, TimePoint now) const {
    const auto counted_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(age(entry, now) - limits.pace_step).count();
    if (counted_ms <= 0) return false;
    return static_cast<unsigned __int128>(entry.bytes) * 1000 <
           static_cast<unsigned __int128>(limits.read_bytes_per_second_min) * static_cast<std::uint64_t>(counted_ms);
  }

  // A body with a large body's place: its own pace, past its grace.
  bool below_place_pace(const Entry& entry, TimePoint now) const {
    if (!entry.holds_body_place) return false;
    const auto counted_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(age(entry, now) - limits.place_pace_grace).count();
    if (counted_ms <= 0) return false;
    return static_cast<unsigned __int128>(entry.bytes) * 1000 <
           static_cast<unsigned __int128>(limits.place_bytes_per_second_min) * static_cast<std::uint64_t>(counted_ms);
  }

  // Whether `a` is slower than `b`: fewer bytes over its age, the older first on a tie.
  bool slower(const Entry& a, const Entry& b, TimePoint now) const {
    const auto age_a = static_cast<unsigned __int128>(std::max<Duration::rep>(age(a, now).count(), 1));
    const auto age_b = static_cast<unsigned __int128>(std::max<Duration::rep>(age(b, now).count(), 1));
    const auto left = static_cast<unsigned __int128>(a.bytes) * age_b;
    const auto right = static_cast<unsigned __int128>(b.bytes) * age_a;
    if (left != right) return left < right;
    return a.order < b.order;
  }

  // A reader the rules of slots, addresses and memory may choose: not waiting on the server and
  // not admitted with its caller.
  static bool choosable(const Entry& entry) {
    return List<&Entry::reading>::has(entry) && !entry.paused_at && !entry.caller_known;
  }

  // What an entry's requests count by, for the crowd and the notes: its party.
  static const std::string& crowd_of(const Entry& entry) { return entry.party; }

  // ---- slots and parties ---------------------------------------------------------------------

  std::size_t slots_of(const std::string& party) const {
    auto it = per_party.find(party);
    return it == per_party.end() ? 0 : it->second;
  }

  // The parties present for a newcomer of `party`: those holding a slot, and its own.
  std::size_t parties_present(const std::string& party) const {
    return per_party.size() + (per_party.contains(party) ? 0 : 1);
  }

  // Whether `slots` are more than an even share of the table among `parties`.
  bool past_even_share(std::size_t slots, std::size_t parties) const {
    return slots * parties > limits.connections_max;
  }

  void count_slot(const std::string& party, bool add) {
    if (add) {
      ++per_party[party];
      return;
    }
    if (auto it = per_party.find(party); it != per_party.end() && --it->second == 0) per_party.erase(it);
  }

  void set_party(Entry& entry, const std::string& party) {
    if (entry.party == party) return;
    if (!entry.leaving) {
      count_slot(entry.party, false);
      count_slot(party, true);
    }
    entry.party = party;
  }

  // The entry's slot is free (once).
  void free_slot(Entry& entry) {
    if (entry.leaving) return;
    entry.leaving = true;
    if (!entry.proxy) {
      if (auto it = per_peer.find(entry.peer); it != per_peer.end() && --it->second == 0) per_peer.erase(it);
    }
    count_slot(entry.party, false);
    counted.fetch_sub(1);
  }

  // The party a newcomer of `party` takes its slot of, with `parties` present: the one holding the
  // most slots past its even share; on a tie the newcomer's own, else the one whose reading began
  // first (the request of a choosable reader of its began before any of the others'), else the
  // first by name, so that the choice is the same every time. A party whose requests are read at
  // once and answered, an office, holds its slots for what it asks; one whose connections are
  // always being read holds them by sending. With no party past its share, the newcomer's own
  // (nullptr when it holds none).
  const std::string* giving_party(const std::string& party, std::size_t parties) const {
    std::size_t most_slots = 0;
    std::size_t tied = 0;
    const std::string* first_by_name = nullptr;
    for (const auto& [holder, slots] : per_party) {
      if (!past_even_share(slots, parties) || slots < most_slots) continue;
      if (slots > most_slots) {
        most_slots = slots;
        tied = 0;
        first_by_name = nullptr;
      }
      ++tied;
      if (first_by_name == nullptr || holder < *first_by_name) first_by_name = &holder;
    }
    const auto own = per_party.find(party);
    if (tied == 0) return own == per_party.end() ? nullptr : &own->first;
    if (tied == 1) return first_by_name;
    if (own != per_party.end() && own->second == most_slots) return &own->first;
    // The readers are listed in the order their requests began.
    for (const Entry* entry = readers.first(); entry != nullptr; entry = readers.next(entry)) {
      if (!choosable(*entry) || entry->leaving) continue;
      const auto holder = per_party.find(entry->party);
      if (holder != per_party.end() && holder->second == most_slots) return &holder->first;
    }
    return first_by_name;
  }

  // The connection of `party` to ask back: one whose request is being handled or answered, else
  // the reader whose request began first, else one waiting for its first request or an idle one
  // (whose next request is on its way, or it would have been taken as idle); the oldest
  // connection first where nothing else tells them apart.
  Entry* to_ask_back(const std::string& party) {
    Entry* busy = nullptr;
    Entry* reader = nullptr;
    Entry* waiting = nullptr;
    for (auto& [id, entry] : entries) {
      if (entry.leaving || entry.party != party) continue;
      if (List<&Entry::reading>::has(entry)) {
        if (reader == nullptr || entry.order < reader->order) reader = &entry;
      } else if (List<&Entry::idle>::has(entry) || !entry.begun) {
        if (waiting == nullptr || entry.id < waiting->id) waiting = &entry;
      } else if (busy == nullptr || entry.id < busy->id) {
        busy = &entry;
      }
    }
    return busy != nullptr ? busy : reader != nullptr ? reader : waiting;
  }

  // Among the choosable readers with a slot below the pace that `pick` lets through, the slowest
  // of the crowd (what they count by) holding the most of them; nullptr when there is none.
  template <class Pick>
  Entry* from_the_crowd(TimePoint now, const Pick& pick) {
    struct Crowd {
      std::size_t count = 0;
      Entry* slowest = nullptr;
    };
    std::unordered_map<std::string_view, Crowd> crowds;
    for (Entry* entry = readers.first(); entry != nullptr; entry = readers.next(entry)) {
      if (!choosable(*entry) || entry->leaving || !below_pace(*entry, now) || !pick(*entry)) continue;
      Crowd& crowd = crowds[crowd_of(*entry)];
      ++crowd.count;
      if (crowd.slowest == nullptr || slower(*entry, *crowd.slowest, now)) crowd.slowest = entry;
    }
    const Crowd* chosen = nullptr;
    for (const auto& [key, crowd] : crowds) {
      if (chosen == nullptr || crowd.count > chosen->count ||
          (crowd.count == chosen->count && slower(*crowd.slowest, *chosen->slowest, now))) {
        chosen = &crowd;
      }
    }
    return chosen == nullptr ? nullptr : chosen->slowest;
  }

  // ---- memory --------------------------------------------------------------------------------

  static std::uint64_t held_by(const std::unordered_map<std::string, std::uint64_t>& held, const std::string& key) {
    auto it = held.find(key);
    return it == held.end() ? 0 : it->second;
  }

  static void take_from(std::unordered_map<std::string, std::uint64_t>& held, const std::string& key,
                        std::uint64_t bytes) {
    if (auto it = held.find(key); it != held.end()) {
      it->second -= std::min(it->second, bytes);
      if (it->second == 0) held.erase(it);
    }
  }

  void release_memory(Entry& entry) {
    if (entry.memory > 0) {
      memory -= entry.memory;
      take_from(memory_per_crowd, entry.memory_crowd, entry.memory);
      if (!entry.memory_light) {
        memory_slow -= entry.memory;
        take_from(slow_memory_per_crowd, entry.memory_crowd, entry.memory);
      }
      if (!entry.memory_caller.empty()) take_from(memory_per_caller, entry.memory_caller, entry.memory);
    }
    entry.memory = 0;
    entry.memory_crowd.clear();
    entry.memory_caller.clear();
    entry.memory_light = false;
  }

  // The slow part of the budget: what the bodies that may not use the reserved part hold at most.
  std::uint64_t slow_memory_max() const {
    return limits.reader_memory_bytes_max - reserved_reader_memory(limits);
  }

  // How long `holder` may still hold its memory while it keeps the least pace: until its announced
  // bytes reach the pace over its age less a pace step. Zero once it must be done.
  Duration may_hold_for(const Entry& holder, TimePoint now) const {
    const std::uint64_t rate = std::max<std::uint64_t>(limits.read_bytes_per_second_min, 1);
    const auto whole_ms =
        static_cast<std::int64_t>((static_cast<unsigned __int128>(holder.announced) * 1000 + rate - 1) / rate);
    const Duration must_end = std::chrono::milliseconds(whole_ms) + limits.pace_step;
    return std::max(Duration::zero(), must_end - age(holder, now));
  }

  // When the first holder of what `counts` counts, other than `asking`, must be done at the least
  // pace, in seconds (at least one, at most ten minutes): what the Retry-After of a body refused
  // for memory says. With no other holder, the body alone was past its share: a second.
  template <class Counts>
  std::uint32_t memory_frees_in(const Entry& asking, TimePoint now, const Counts& counts) const {
    std::optional<Duration> soonest;
    for (const Entry* holder = readers.first(); holder != nullptr; holder = readers.next(holder)) {
      if (holder == &asking || holder->memory == 0 || !counts(*holder)) continue;
      const Duration left = may_hold_for(*holder, now);
      soonest = soonest ? std::min(*soonest, left) : left;
    }
    if (!soonest) return 1;
    const auto seconds = std::chrono::ceil<std::chrono::seconds>(*soonest).count();
    return static_cast<std::uint32_t>(std::clamp<std::int64_t>(seconds, 1, kMemoryRetryAfterMaxSeconds));
  }

  // Charges `entry` for `bytes` more of its body. Where they do not fit its address's share, its
  // caller's, the slow part of the budget (for a body that may not use the reserved part) or the
  // budget, others make room (see the header); but only when together they can: none gives way
  // for a body that is refused all the same.
  ConnectionTable::Charge charge(Entry& entry, std::uint64_t bytes, TimePoint now) {
    ConnectionTable::Charge result;
    if (bytes == 0) return result;
    const std::string crowd = entry.memory > 0 ? entry.memory_crowd : crowd_of(entry);
    const std::string& caller = entry.memory_caller;
    const bool slow = !entry.memory_light;
    const std::uint64_t share = limits.reader_memory_bytes_per_address_max;
    const auto any = [](const Entry&) { return true; };
    const auto of_crowd = [&](const Entry& other) { return other.memory_crowd == crowd; };
    const auto of_caller = [&](const Entry& other) { return other.memory_caller == caller; };
    const auto slow_one = [](const Entry& other) { return !other.memory_light; };
    // What the body still needs in all, for whether its party would pass an even share.
    const std::uint64_t to_come = std::max(bytes, entry.memory_max - std::min(entry.memory_max, entry.memory));
    std::vector<Entry*> chosen;
    std::uint32_t refused_retry = 0;
    if (!make_memory_room(entry, held_by(memory_per_crowd, crowd) + bytes, share, now, of_crowd, nullptr, to_come,
                          chosen)) {
      refused_retry = memory_frees_in(entry, now, of_crowd);
    } else if (!caller.empty() && !make_memory_room(entry, held_by(memory_per_caller, caller) + bytes, share, now,
                                                    of_caller, nullptr, to_come, chosen)) {
      refused_retry = memory_frees_in(entry, now, of_caller);
    } else if (slow && !make_memory_room(entry, memory_slow + bytes, slow_memory_max(), now, slow_one,
                                         &slow_memory_per_crowd, to_come, chosen)) {
      refused_retry = memory_frees_in(entry, now, slow_one);
    } else if (!make_memory_room(entry, memory + bytes, limits.reader_memory_bytes_max, now, any, &memory_per_crowd,
                                 to_come, chosen)) {
      refused_retry = memory_frees_in(entry, now, any);
    }
    if (refused_retry > 0) {
      note(crowd, &ClosedRequests::memory);
      ++refused_for_memory;
      entry.memory_max = entry.memory;  // nothing more is charged: the body is refused
      result.charged = false;
      result.retry_after_seconds = refused_retry;
      return result;
    }
    for (Entry* holder : chosen) give_way(*holder, GiveWayReason::Memory, result.giving_way);
    entry.memory += bytes;
    entry.memory_crowd = crowd;
    memory += bytes;
    memory_per_crowd[crowd] += bytes;
    if (slow) {
      memory_slow += bytes;
      slow_memory_per_crowd[crowd] += bytes;
    }
    if (!caller.empty()) memory_per_caller[caller] += bytes;
    return result;
  }

  // Whether `held` bytes (what `counts` counts, the new ones of `asking` included) fit within
  // `limit`, once the holders `chosen` so far give way, and then the readers below the pace that
  // `counts` counts and that hold the most; and for a limit that parties share (`per_crowd`, what
  // each holds of it), the reader holding the most of the party holding the most past an even
  // share, one after the other, unless the party of `asking` would pass that share itself with
  // the `to_come` bytes its body still needs: none gives way for a body that would soon be
  // refused all the same. Those are added to `chosen`.
  template <class Counts>
  bool make_memory_room(const Entry& asking, std::uint64_t held, std::uint64_t limit, TimePoint now,
                        const Counts& counts, const std::unordered_map<std::string, std::uint64_t>* per_crowd,
                        std::uint64_t to_come, std::vector<Entry*>& chosen) const {
    std::uint64_t freed_here = 0;
    for (const Entry* holder : chosen) {
      if (counts(*holder)) freed_here += holder->memory;
    }
    const auto fits = [&] { return held <= limit + freed_here; };
    if (fits()) return true;
    const auto free_to_choose = [&](const Entry& other) {
      return &other != &asking && other.memory > 0 && choosable(other) && counts(other) &&
             std::find(chosen.begin(), chosen.end(), &other) == chosen.end();
    };
    std::vector<Entry*> holders;
    for (Entry* other = readers.first(); other != nullptr; other = readers.next(other)) {
      if (free_to_choose(*other) && below_pace(*other, now)) holders.push_back(other);
    }
    // The list runs oldest first, so on a tie the older one gives way first.
    std::stable_sort(holders.begin(), holders.end(),
                     [](const Entry* a, const Entry* b) { return a->memory > b->memory; });
    for (Entry* holder : holders) {
      if (fits()) break;
      chosen.push_back(holder);
      freed_here += holder->memory;
    }
    if (fits() || per_crowd == nullptr) return fits();

    const std::string& own = asking.memory > 0 ? asking.memory_crowd : crowd_of(asking);
    while (!fits()) {
      // What each party holds of the limit, less what those chosen free.
      std::unordered_map<std::string_view, std::uint64_t> freed_of;
      for (const Entry* holder : chosen) {
        if (counts(*holder)) freed_of[holder->memory_crowd] += holder->memory;
      }
      const auto holds = [&](const std::string& party) {
        const std::uint64_t gross = held_by(*per_crowd, party);
        auto it = freed_of.find(party);
        return gross - std::min(gross, it == freed_of.end() ? 0 : it->second);
      };
      std::size_t parties = 0;
      for (const auto& [party, gross] : *per_crowd) parties += holds(party) > 0 ? 1 : 0;
      const std::uint64_t own_held = holds(own);
      if (own_held == 0) ++parties;
      // A newcomer whose party would pass its even share takes nobody's room.
      const auto past_share = [&](std::uint64_t party_held) {
        return static_cast<unsigned __int128>(party_held) * parties > limit;
      };
      if (past_share(own_held + to_come)) return false;
      const std::string* party = nullptr;
      std::uint64_t party_held = 0;
      Entry* giving = nullptr;
      for (Entry* other = readers.first(); other != nullptr; other = readers.next(other)) {
        if (!free_to_choose(*other) || other->memory_crowd == own) continue;
        const std::uint64_t of_party = holds(other->memory_crowd);
        if (!past_share(of_party)) continue;
        const bool better_party = party == nullptr || of_party > party_held ||
                                  (of_party == party_held && other->memory_crowd < *party);
        if (better_party) {
          party = &other->memory_crowd;
          party_held = of_party;
          giving = other;
        } else if (other->memory_crowd == *party && other->memory > giving->memory) {
          giving = other;
        }
      }
      if (giving == nullptr) return false;
      chosen.push_back(giving);
      freed_here += giving->memory;
    }
    return true;
  }

  // ---- giving way ----------------------------------------------------------------------------

  // The entry leaves the table: its slot, its lists and its memory are free at once, and what it
  // still does is no more the table's concern.
  void give_way(Entry& entry, GiveWayReason reason, std::vector<GiveWay>& out) {
    const bool reading = List<&Entry::reading>::has(entry);
    out.push_back({entry.id, reason, reading});
    if (reading) note(crowd_of(entry), counted_as(reason));
    erase(entry);
  }

  // The entry gives its slot up and finishes what it received whole, or, idle, waits a grace for
  // a request on its way (see the header); it stays in the table, held to the pace while it
  // reads, until it ends.
  void ask_back(Entry& entry, std::vector<GiveWay>& out) {
    out.push_back({entry.id, GiveWayReason::Share, List<&Entry::reading>::has(entry)});
    const bool was_idle = List<&Entry::idle>::has(entry);
    note(crowd_of(entry), was_idle ? &ClosedRequests::idle_closed : &ClosedRequests::asked_back);
    ++(was_idle ? idle_closed : asked_back);
    idle.remove(entry);
    free_slot(entry);
  }

  // `keep_memory`: the request is read whole and waits for its worker, its body still held.
  void end_reading(Entry& entry, bool keep_memory = false) {
    readers.remove(entry);
    if (!keep_memory) release_memory(entry);
    entry.memory_max = 0;
    entry.address.clear();
    entry.paused_at.reset();
  }

  void erase(Entry& entry) {
    idle.remove(entry);
    end_reading(entry);
    free_slot(entry);
    entries.erase(entry.id);
  }

  // ---- notes ---------------------------------------------------------------------------------

  using Count = std::size_t ClosedRequests::*;

  static Count counted_as(GiveWayReason reason) {
    switch (reason) {
      case GiveWayReason::Room: return &ClosedRequests::room;
      case GiveWayReason::Share: return &ClosedRequests::asked_back;
      case GiveWayReason::Pace: return &ClosedRequests::pace;
      case GiveWayReason::SlowReaders: return &ClosedRequests::slow_readers;
      case GiveWayReason::Memory: return &ClosedRequests::memory;
    }
    return &ClosedRequests::room;
  }

  void note(const std::string& address, Count count) {
    auto it = notes.find(address);
    if (it == notes.end()) {
      const std::string key = notes.size() < kNotedAddressesMax ? address : std::string(kOtherAddresses);
      it = notes.try_emplace(key).first;
      it->second.closed.address = key;
    }
    ++(it->second.closed.*count);
  }

  void due_notes(TimePoint now, std::vector<ClosedRequests>& out) {
    for (auto it = notes.begin(); it != notes.end();) {
      Noted& noted = it->second;
      const bool due = !noted.said || now - *noted.said >= limits.note_interval;
      if (noted.closed.total() == 0 && noted.closed.asked_back == 0 && noted.closed.idle_closed == 0) {
        // Nothing closed since it was last noted, a while ago: it need not be remembered.
        it = due ? notes.erase(it) : std::next(it);
        continue;
      }
      if (due) {
        out.push_back(noted.closed);
        noted.closed = ClosedRequests{.address = noted.closed.address};
        noted.said = now;
      }
      ++it;
    }
  }

  // The parties holding the most, when slots were asked back, idle connections asked to close, a
  // newcomer waited or a body was refused for memory since they were last named, and not within
  // the interval.
  std::optional<Crowding> due_holders(TimePoint now) {
    if (asked_back + idle_closed + waited + refused_for_memory == 0) return std::nullopt;
    if (holders_said && now - *holders_said < limits.note_interval) return std::nullopt;
    Crowding crowding{.asked_back = asked_back,
                      .idle_closed = idle_closed,
                      .waited = waited,
                      .refused_for_memory = refused_for_memory,
                      .connections = counted.load(),
                      .parties = per_party.size(),
                      .most_slots = largest(per_party, kHoldersNamed),
                      .most_memory = largest(memory_per_crowd, kHoldersNamed),
                      .most_memory_of_callers = largest(memory_per_caller, kHoldersNamed)};
    asked_back = idle_closed = waited = refused_for_memory = 0;
    holders_said = now;
    return crowding;
  }

  // ---- the checks of a step ------------------------------------------------------------------

  void check_pace(TimePoint now, std::vector<GiveWay>& out) {
    const bool past_half = counted.load() * 2 > limits.connections_max;
    for (Entry* entry = readers.first(); entry != nullptr;) {
      Entry* next = readers.next(entry);
      const bool held_to_pace =
          (past_half && choosable(*entry)) || ((entry->holds_place || entry->leaving) && !entry->paused_at);
      if (held_to_pace && (below_pace(*entry, now) || below_place_pace(*entry, now))) {
        give_way(*entry, GiveWayReason::Pace, out);
      }
      entry = next;
    }
  }

  void check_slow_readers(TimePoint now, std::vector<GiveWay>& out) {
    std::unordered_map<std::string_view, std::vector<Entry*>> slow;
    for (Entry* entry = readers.first(); entry != nullptr; entry = readers.next(entry)) {
      if (!entry->address.empty() && choosable(*entry) && !entry->leaving && below_pace(*entry, now)) {
        slow[entry->address].push_back(entry);
      }
    }
    std::vector<Entry*> going;
    for (auto& [address, entries_of] : slow) {
      if (entries_of.size() <= limits.slow_readers_per_address_max) continue;
      const auto excess = entries_of.size() - limits.slow_readers_per_address_max;
      std::partial_sort(entries_of.begin(), entries_of.begin() + static_cast<std::ptrdiff_t>(excess),
                        entries_of.end(), [&](const Entry* a, const Entry* b) { return slower(*a, *b, now); });
      going.insert(going.end(), entries_of.begin(), entries_of.begin() + static_cast<std::ptrdiff_t>(excess));
    }
    for (Entry* entry : going) give_way(*entry, GiveWayReason::SlowReaders, out);
  }
};

ConnectionTable::ConnectionTable(ConnectionTableLimits limits) : impl_(std::make_unique<Impl>(limits)) {}
ConnectionTable::~ConnectionTable() = default;

const ConnectionTableLimits& ConnectionTable::limits() const { return impl_->limits; }

ConnectionTable::Opening ConnectionTable::open(ConnectionId id, const std::string& peer, bool proxy, TimePoint now,
                                               const std::function<bool(ConnectionId)>& idle_may_close) {
  Impl& t = *impl_;
  std::lock_guard lock(t.mutex);
  Opening opening;
  auto of_peer = t.per_peer.find(peer);
  const bool peer_full =
      !proxy && of_peer != t.per_peer.end() && of_peer->second >= t.limits.connections_per_peer_max;
  const bool table_full = t.counted.load() >= t.limits.connections_max;
  if (peer_full || table_full) {
    // When the peer's share is full, the peer's own idle connection, else its slow reader (which
    // frees a slot of the table too). When the table is full, an idle connection of the party the
    // newcomer takes its slot of or of its own party, else a slow reader of a party past its even
    // share (or of its own), else a slot asked back of the party it takes its slot of. An idle
    // connection gives its slot up as one asked back does: its next request may be on its way.
    const std::size_t parties = t.parties_present(peer);
    const std::string* giving = peer_full ? nullptr : t.giving_party(peer, parties);
    const auto ours = [&](const Entry& entry) {
      if (peer_full) return !entry.proxy && entry.peer == peer;
      return entry.party == peer || (giving != nullptr && entry.party == *giving);
    };
    Entry* chosen = nullptr;
    for (Entry* entry = t.idle.first(); entry != nullptr && chosen == nullptr; entry = t.idle.next(entry)) {
      if (ours(*entry) && (!idle_may_close || idle_may_close(entry->id))) chosen = entry;
    }
    bool ask = chosen != nullptr;
    if (chosen == nullptr && peer_full) chosen = t.from_the_crowd(now, ours);
    if (chosen == nullptr && !peer_full) {
      chosen = t.from_the_crowd(now, [&](const Entry& entry) {
        return entry.party == peer || t.past_even_share(t.slots_of(entry.party), parties);
      });
      if (chosen == nullptr && giving != nullptr) {
        chosen = t.to_ask_back(*giving);
        ask = chosen != nullptr;
      }
    }
    if (chosen == nullptr) {
      opening.may_wait = !peer_full;
      if (opening.may_wait) ++t.waited;
      return opening;
    }
    std::vector<GiveWay> gave;
    if (ask) t.ask_back(*chosen, gave);
    else t.give_way(*chosen, GiveWayReason::Room, gave);
    opening.giving_way = gave.front();
  }
  auto [it, inserted] = t.entries.try_emplace(id);
  if (!inserted) return opening;  // the id has a slot already: a fault of the caller
  it->second.id = id;
  it->second.peer = peer;
  it->second.proxy = proxy;
  it->second.party = peer;
  if (!proxy) ++t.per_peer[peer];
  t.count_slot(peer, true);
  t.counted.fetch_add(1);
  opening.admitted = true;
  return opening;
}

void ConnectionTable::wait_for_request(ConnectionId id) {
  std::lock_guard lock(impl_->mutex);
  Entry* entry = impl_->find(id);
  if (entry == nullptr) return;
  impl_->end_reading(*entry);
  // One asked back closes once it has answered: it is nobody's idle connection. Nor is one that
  // has sent nothing yet: its first request may be on its way, and a new client's connection
  // was taken by the next newcomer before its request came.
  if (!entry->leaving && entry->begun) impl_->idle.push_back(*entry);
}

void ConnectionTable::begin_request(ConnectionId id, const std::string& address, std::uint64_t bytes,
                                    TimePoint now) {
  Impl& t = *impl_;
  std::lock_guard lock(t.mutex);
  Entry* entry = t.find(id);
  if (entry == nullptr) return;
  t.idle.remove(*entry);
  t.end_reading(*entry);
  entry->address = address;
  t.set_party(*entry, address.empty() ? entry->peer : address);
  entry->order = t.next_order++;
  entry->begun = true;
  entry->since = now;
  entry->waited = Duration::zero();
  entry->bytes = bytes;
  entry->caller_known = false;
  entry->holds_place = false;
  entry->holds_body_place = false;
  t.readers.push_back(*entry);
}

ConnectionTable::Charge ConnectionTable::read(ConnectionId id, std::uint64_t bytes, TimePoint now) {
  Impl& t = *impl_;
  std::lock_guard lock(t.mutex);
  Entry* entry = t.find(id);
  if (entry == nullptr || !List<&Entry::reading>::has(*entry)) return {};
  entry->bytes += bytes;
  if (entry->memory_max <= entry->memory || entry->caller_known) return {};
  return t.charge(*entry, std::min(bytes, entry->memory_max - entry->memory), now);
}

void ConnectionTable::count_against(ConnectionId id, const std::string& address) {
  std::lock_guard lock(impl_->mutex);
  Entry* entry = impl_->find(id);
  if (entry != nullptr && List<&Entry::reading>::has(*entry) && entry->address.empty()) {
    entry->address = address;
    impl_->set_party(*entry, address);
  }
}

void ConnectionTable::pause(ConnectionId id, TimePoint now) {
  std::lock_guard lock(impl_->mutex);
  Entry* entry = impl_->find(id);
  if (entry != nullptr && List<&Entry::reading>::has(*entry) && !entry->paused_at) entry->paused_at = now;
}

void ConnectionTable::resume(ConnectionId id, TimePoint now) {
  std::lock_guard lock(impl_->mutex);
  Entry* entry = impl_->find(id);
  if (entry == nullptr || !entry->paused_at) return;
  entry->waited += std::max(Duration::zero(), now - *entry->paused_at);
  entry->paused_at.reset();
}

void ConnectionTable::admitted(ConnectionId id, bool caller_known, bool holds_place, bool holds_body_place) {
  std::lock_guard lock(impl_->mutex);
  Entry* entry = impl_->find(id);
  if (entry == nullptr || !List<&Entry::reading>::has(*entry)) return;
  entry->caller_known = caller_known;
  entry->holds_place = holds_place || holds_body_place;
  entry->holds_body_place = holds_body_place;
  // Its caller's own places bound it from now on.
  if (caller_known) {
    impl_->release_memory(*entry);
    entry->memory_max = 0;
  }
}

ConnectionTable::Charge ConnectionTable::hold_body(ConnectionId id, std::uint64_t held, std::uint64_t bytes_max,
                                                   TimePoint now, const std::string& caller) {
  Impl& t = *impl_;
  std::lock_guard lock(t.mutex);
  Entry* entry = t.find(id);
  if (entry == nullptr || !List<&Entry::reading>::has(*entry) || entry->caller_known) return {};
  if (entry->memory == 0) {
    entry->memory_caller = caller;
    entry->memory_light = held >= bytes_max || bytes_max <= kSmallBodyBytesMax;
    entry->announced = entry->bytes - std::min(entry->bytes, held) + bytes_max;
  }
  entry->memory_max = std::max(bytes_max, entry->memory);
  const std::uint64_t held_now = std::min(held, entry->memory_max);
  return t.charge(*entry, held_now > entry->memory ? held_now - entry->memory : 0, now);
}

void ConnectionTable::end_request(ConnectionId id) {
  std::lock_guard lock(impl_->mutex);
  if (Entry* entry = impl_->find(id)) impl_->end_reading(*entry);
}

void ConnectionTable::request_read(ConnectionId id) {
  std::lock_guard lock(impl_->mutex);
  if (Entry* entry = impl_->find(id)) impl_->end_reading(*entry, true);
}

void ConnectionTable::taken(ConnectionId id) {
  std::lock_guard lock(impl_->mutex);
  if (Entry* entry = impl_->find(id); entry != nullptr && !List<&Entry::reading>::has(*entry)) {
    impl_->release_memory(*entry);
  }
}

void ConnectionTable::leave(ConnectionId id) {
  std::lock_guard lock(impl_->mutex);
  Entry* entry = impl_->find(id);
  if (entry == nullptr) return;
  impl_->idle.remove(*entry);
  impl_->end_reading(*entry);
}

void ConnectionTable::close(ConnectionId id) {
  std::lock_guard lock(impl_->mutex);
  if (Entry* entry = impl_->find(id)) impl_->erase(*entry);
}

ConnectionTable::Check ConnectionTable::check(TimePoint now) {
  Impl& t = *impl_;
  std::lock_guard lock(t.mutex);
  Check check;
  t.check_pace(now, check.giving_way);
  t.check_slow_readers(now, check.giving_way);
  t.due_notes(now, check.closed);
  check.crowding = t.due_holders(now);
  return check;
}

bool ConnectionTable::past_half() const { return impl_->counted.load() * 2 > impl_->limits.connections_max; }

std::size_t ConnectionTable::size() const { return impl_->counted.load(); }

std::uint64_t ConnectionTable::memory_charged() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->memory;
}

}  // namespace http
