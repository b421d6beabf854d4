// The connection table's rules for thousands of connections, driven by a simulated clock through
// the events a server tells it: honest keep-alive clients, slow senders of heads and bodies, idle
// connections, uploads with a place, bodies of callers not known yet, clients that pipeline heads
// just above the least pace, offices booking flat out, and newcomers, from one address and from
// many. After every step it checks that no reader at or above the least pace was cut, that no
// party at or under its even share gave a slot to another party's newcomer, idle or reading, that
// a connection asked back answers the request it was reading, that a newcomer always got a slot,
// that no address holds more readers below the pace than its number, that the memory charged for
// the bytes bodies hold stays within its budget, its part for slow bodies and the shares of an
// address and a caller, that a reader keeping the pace gave its memory only to another party while
// its own was past an even share, and that a body refused for memory was told to come back no
// sooner than the other holders may go on at the least pace. The server's own part is played too:
// an idle connection asked back waits a grace for a request on its way, and a connection that
// waits too long for its first or next request is closed by its time-out.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "http/connection_table.hpp"
#include "http/simulated_clock.hpp"

namespace {

using http::ConnectionId;
using http::ConnectionTable;
using http::GiveWayReason;
using http_test::at;
using std::chrono::milliseconds;

// What the simulation's clients do.
enum class Kind {
  Booker,        // keep-alive: a small request read in one go or in two reads, handled, then idle a little
  SlowBody,      // the head of a small body and a byte a second of it
  SlowHead,      // a head a byte a second
  Idle,          // a connection that sends nothing, until its first head's time-out closes it
  Upload,        // a body of 3 MB at 512 KiB/s, admitted with its caller and a large body's place
  SlowUpload,    // the same at 100 B/s
  LargeBooking,  // 298 KB at 16 KiB/s, no caller known until it is read
  Unknown,       // 2 MB at 40 KiB/s, no caller known
  SlowUnknown,   // 2 MB at 1 KiB/s, no caller known
  Pipelined,     // heads of 8 000 bytes at 1.1 times the least pace, each begun with the last one's end
  Newcomer,      // a sign-in read in one go on a new connection, then closed; again a second later
  Office,        // keep-alive: a small booking read in one go and handled, the next sent as its reply
                 // arrives, so that it is on its way while the connection waits for it
  NewClient,     // a booking that arrives a moment after its new connection, answered, then closed;
                 // again a second later
  Holder,        // a signed-in caller's 2 MiB body, all but 10 bytes at once, then a byte every 25 s
};

struct Client {
  Kind kind;
  std::string address;  // its party
  std::string caller;   // the caller its bodies count against (empty: not known)
  std::int64_t from_ms = 0;  // it comes then, and opens no new connection after `until_ms`
  std::int64_t until_ms = std::numeric_limits<std::int64_t>::max();
  ConnectionId id = 0;
  enum class State { Closed, Idle, Reading, Handled } state = State::Closed;
  std::int64_t next_ms = 0;  // when it acts next
  bool asked_back = false;   // its connection gave its slot up: it closes once it has answered
  std::int64_t grace_until_ms = -1;  // asked back while idle: the server closes it then
  bool on_its_way = false;   // its next request is sent and has not arrived yet
  std::int64_t idle_since_ms = 0;  // waiting for its first or next request since then
  bool served = false;       // a request has begun on the connection
  std::int64_t trying_since_ms = -1;  // the first try of an opening not admitted yet
  // The request being read, as the client sent it and the table was told.
  std::uint64_t size = 0;
  std::uint64_t head = 0;
  std::uint64_t sent = 0;
  std::int64_t since_ms = 0;
  std::int64_t waited_ms = 0;
  std::int64_t paused_since_ms = -1;
  bool caller_known = false;
  bool holds_place = false;
  std::uint64_t memory_max = 0;  // the body held in memory, as its head announced it
  std::uint64_t charged = 0;     // the bytes of it held
  bool light = false;            // small, or whole with its head: it may use the part kept for such bodies
};

constexpr std::int64_t kTickMs = 100;
constexpr std::int64_t kPaceStepMs = 1'000;
constexpr std::uint64_t kRate = 4 * 1024;
constexpr std::uint64_t kPlaceRate = 64 * 1024;
constexpr std::int64_t kPlaceGraceMs = 10'000;
constexpr std::size_t kSlowPerAddress = 16;
constexpr std::uint64_t kMemoryMax = std::uint64_t{64} << 20;
constexpr std::uint64_t kMemoryPerAddressMax = std::uint64_t{16} << 20;
constexpr std::uint64_t kSlowMemoryMax = kMemoryMax - kMemoryMax / 8;
constexpr std::uint64_t kHeld = std::uint64_t{2} << 20;  // a holder's body
constexpr std::uint64_t kPipelinedHead = 8'000;
constexpr std::uint64_t kPipelinedPerTick = kRate * 11 / 10 * kTickMs / 1000 + 1;  // 451: 1.1 times the pace
// The server's: how long an idle connection asked back waits for a request on its way, and the
// time-outs of a connection's first head and of one waiting for its next request, and of both past
// half the table.
constexpr std::int64_t kGraceMs = 1'000;
constexpr std::int64_t kFirstHeadTimeoutMs = 10'000;
constexpr std::int64_t kIdleTimeoutMs = 60'000;
constexpr std::int64_t kBusyIdleTimeoutMs = 5'000;

// The rules as this system states them, worked out from what the client sent: the least pace, and a
// large body's own pace past its grace.
bool keeps_pace(const Client& client, std::int64_t now_ms) {
  const std::int64_t until = client.paused_since_ms >= 0 ? client.paused_since_ms : now_ms;
  const std::int64_t age = until - client.since_ms - client.waited_ms;
  const std::int64_t counted = age - kPaceStepMs;
  if (counted > 0 && client.sent * 1000 < kRate * static_cast<std::uint64_t>(counted)) return false;
  const std::int64_t past_grace = age - kPlaceGraceMs;
  return !client.holds_place || past_grace <= 0 || client.sent * 1000 >= kPlaceRate * static_cast<std::uint64_t>(past_grace);
}

bool choosable(const Client& client) {
  return client.state == Client::State::Reading && client.paused_since_ms < 0 && !client.caller_known;
}

class Simulation {
 public:
  explicit Simulation(std::size_t connections_max = 1024) : table_(limits(connections_max)) {}

  static http::ConnectionTableLimits limits(std::size_t connections_max) {
    http::ConnectionTableLimits limits;  // the server's defaults, but for the size of the table
    limits.connections_max = connections_max;
    limits.connections_per_peer_max = 128;
    limits.pace_step = milliseconds(kPaceStepMs);
    limits.read_bytes_per_second_min = kRate;
    limits.place_bytes_per_second_min = kPlaceRate;
    limits.place_pace_grace = milliseconds(kPlaceGraceMs);
    limits.slow_readers_per_address_max = kSlowPerAddress;
    limits.reader_memory_bytes_max = kMemoryMax;
    limits.reader_memory_bytes_per_address_max = kMemoryPerAddressMax;
    return limits;
  }

  void add(Kind kind, const std::string& address, int count, std::int64_t from_ms = 0,
           std::int64_t until_ms = std::numeric_limits<std::int64_t>::max(), const std::string& caller = {}) {
    for (int i = 0; i < count; ++i) clients_.push_back({kind, address, caller, from_ms, until_ms});
  }

  void run(std::int64_t until_ms) {
    for (std::int64_t now = 0; now <= until_ms; now += kTickMs) {
      for (auto& client : clients_) step(client, now);
      if (now % kPaceStepMs == 0) {
        const auto check = table_.check(at(now));
        gone(check.giving_way, now);
        after_check(now);
      }
      after_step(now);
    }
  }

  std::vector<std::string> violations;
  std::map<Kind, std::size_t> requests_done;
  std::map<Kind, std::size_t> readers_closed;
  // Requests sent whose connection closed without answering them.
  std::map<Kind, std::size_t> lost;
  std::map<std::string, std::size_t> asked_back_of;  // by party
  std::map<Kind, std::size_t> asked_back_kind;
  std::size_t closed_after_grace = 0;  // idle ones asked back to which no request came
  std::size_t timed_out = 0;
  std::size_t room_taken = 0;  // openings that found the table full
  std::size_t asked_back = 0;
  std::size_t answered_asked_back = 0;  // connections asked back that answered their request (or refused it)
  std::size_t cut_asked_back = 0;       // connections asked back cut below the pace before it was whole
  std::size_t refused_openings = 0;
  std::size_t refused_charges = 0;
  std::map<Kind, std::size_t> refused_for_memory;
  // Readers keeping the pace that gave their memory to another party, their own past an even share.
  std::map<Kind, std::size_t> memory_given_at_pace;
  std::uint32_t retry_after_min = std::numeric_limits<std::uint32_t>::max();
  std::map<std::int64_t, std::uint64_t> memory_at;  // the memory charged, at the times asked of sample_at
  std::size_t openings = 0;
  std::size_t newcomers_admitted = 0;
  std::int64_t newcomer_wait_max_ms = 0;

  // The memory charged is noted at these times.
  void sample_at(std::vector<std::int64_t> times) { samples_ = std::move(times); }

  // Connections asked back that are still reading or answering.
  std::size_t asked_back_open() const {
    return static_cast<std::size_t>(
        std::count_if(by_id_.begin(), by_id_.end(), [](const auto& entry) { return entry.second->asked_back; }));
  }

 private:
  // A newcomer of `party` asking for a slot; slots_ still holds the table as it found it.
  struct Newcomer {
    std::string party;
  };

  void violation(std::string text) {
    if (violations.size() < 20) violations.push_back(std::move(text));
  }

  Client* of(ConnectionId id) {
    auto it = by_id_.find(id);
    return it == by_id_.end() ? nullptr : it->second;
  }

  // The client's connection takes a slot, or gives its slot up.
  void take_slot(const Client& client) { ++slots_[client.address]; }
  void drop_slot(const Client& client) {
    if (client.asked_back) return;  // given up already
    if (auto it = slots_.find(client.address); it != slots_.end() && --it->second == 0) slots_.erase(it);
  }

  // Whether `giver` may give a slot to the newcomer: it is the newcomer's own party, or one past
  // an even share of the table among the parties present (those holding one, and the newcomer's).
  bool may_give(const Client& giver, const Newcomer& newcomer) const {
    if (giver.address == newcomer.party) return true;
    const std::size_t parties = slots_.size() + (slots_.contains(newcomer.party) ? 0 : 1);
    const auto it = slots_.find(giver.address);
    const std::size_t held = it == slots_.end() ? 0 : it->second;
    return held * parties > table_.limits().connections_max;
  }

  // What the clients reading hold of the memory, by party.
  std::map<std::string, std::uint64_t> memory_by_party() const {
    std::map<std::string, std::uint64_t> held;
    for (const auto& [id, client] : by_id_) {
      if (client->state == Client::State::Reading && !client->caller_known && client->charged > 0) {
        held[client->address] += client->charged;
      }
    }
    return held;
  }

  // Whether `giver`, keeping the pace, may give its memory to a body of `asker`: another party's,
  // while its own holds more than an even share of the slow bodies' part among the parties holding
  // any memory (the asker's included). The table's share is of the limit that was passed, over the
  // parties holding any of it, never smaller than this.
  bool may_give_memory(const Client& giver, const Client* asker) const {
    if (asker == nullptr || asker->address == giver.address) return false;
    const auto held = memory_by_party();
    const std::size_t parties = held.size() + (held.contains(asker->address) ? 0 : 1);
    const auto it = held.find(giver.address);
    return it != held.end() && it->second * parties > kSlowMemoryMax;
  }

  // The table's answer: each one given way must have been allowed to; it is then cut, and its
  // client opens a new connection a little later, as a renewing client does. One asked back goes
  // on with its request, and closes once it has answered it. `asker`: the client whose body the
  // memory was given for.
  void gone(const std::vector<http::GiveWay>& giving_way, std::int64_t now, const Newcomer* newcomer = nullptr,
            const Client* asker = nullptr) {
    for (const auto& one : giving_way) {
      Client* client = of(one.id);
      if (client == nullptr) {
        violation("an unknown connection gave way");
        continue;
      }
      const bool for_a_newcomer = one.reason == GiveWayReason::Room || one.reason == GiveWayReason::Share;
      if (for_a_newcomer && client->asked_back) violation(fmt::format("connection {} gave its slot twice", one.id));
      if (for_a_newcomer && (one.reading || one.reason == GiveWayReason::Share) &&
          (newcomer == nullptr || !may_give(*client, *newcomer))) {
        violation(fmt::format("{} gave a slot to a newcomer of {} at {} ms at or under its even share",
                              client->address, newcomer == nullptr ? "nobody" : newcomer->party, now));
      }
      if (one.reason == GiveWayReason::Share) {
        if (client->state == Client::State::Closed) violation("a closed connection was asked back");
        drop_slot(*client);
        client->asked_back = true;
        if (client->state == Client::State::Idle) client->grace_until_ms = now + kGraceMs;
        ++asked_back;
        ++asked_back_of[client->address];
        ++asked_back_kind[client->kind];
        continue;
      }
      if (one.reading) {
        // Only a body with a place, or one asked back, gives way for its pace alone, whoever its caller.
        const bool held = one.reason == GiveWayReason::Pace && (client->holds_place || client->asked_back) &&
                          client->paused_since_ms < 0;
        if (client->state != Client::State::Reading || !(choosable(*client) || held)) {
          violation(fmt::format("connection {} gave way as a reader while it could not be chosen", one.id));
        } else if (keeps_pace(*client, now) && one.reason == GiveWayReason::Memory &&
                   may_give_memory(*client, asker)) {
          ++memory_given_at_pace[client->kind];
        } else if (keeps_pace(*client, now)) {
          violation(fmt::format("reader {} gave way at {} ms keeping the pace ({} of {} bytes)", one.id, now,
                                client->sent, client->size));
        }
        ++readers_closed[client->kind];
        if (client->asked_back) ++cut_asked_back;
      } else if (client->state != Client::State::Idle) {
        violation(fmt::format("connection {} gave way as idle while it was not", one.id));
      } else if (client->on_its_way) {
        ++lost[client->kind];  // closed at once, under the request on its way
      }
      drop_slot(*client);
      by_id_.erase(one.id);
      table_.close(one.id);  // passed over: it has left the table already
      client->state = Client::State::Closed;
      client->asked_back = false;
      client->next_ms = now + 200;
    }
  }

  void open(Client& client, std::int64_t now) {
    const ConnectionId id = next_id_++;
    ++openings;
    if (client.trying_since_ms < 0) client.trying_since_ms = now;
    // A booker's next request is always in its socket already: its idle connection is not to be
    // taken. Of any other, nothing has arrived yet.
    const auto idle_may_close = [this](ConnectionId idle) {
      const Client* waiting = of(idle);
      return waiting != nullptr && waiting->kind != Kind::Booker;
    };
    const Newcomer newcomer{client.address};
    const auto opening = table_.open(id, client.address, false, at(now), idle_may_close);
    if (opening.giving_way) {
      ++room_taken;
      gone({*opening.giving_way}, now, &newcomer);
    }
    if (!opening.admitted) {
      ++refused_openings;
      // Refused only where its address holds its share of the table already.
      const auto own = slots_.find(client.address);
      if (own == slots_.end() || own->second < table_.limits().connections_per_peer_max) {
        violation(fmt::format("a newcomer of {} was refused at {} ms", client.address, now));
      }
      client.next_ms = now + 500;
      return;
    }
    if (client.kind == Kind::Newcomer || client.kind == Kind::NewClient) {
      ++newcomers_admitted;
      newcomer_wait_max_ms = std::max(newcomer_wait_max_ms, now - client.trying_since_ms);
    }
    client.trying_since_ms = -1;
    client.id = id;
    by_id_[id] = &client;
    take_slot(client);
    // As the server does: the connection waits for its first request (nothing of it sent yet, so
    // it is no idle one).
    table_.wait_for_request(id);
    wait(client, now);
    client.served = false;
    client.next_ms = now + static_cast<std::int64_t>(random_() % 300);
    // A newcomer's request comes with its connection; a new client's and an office's a moment
    // after it.
    if (client.kind == Kind::Newcomer) start(client, now);
    if (client.kind == Kind::NewClient || client.kind == Kind::Office) {
      client.on_its_way = true;
      client.next_ms = now + kTickMs;
    }
  }

  void wait(Client& client, std::int64_t now) {
    client.state = Client::State::Idle;
    client.idle_since_ms = now;
    client.grace_until_ms = -1;
  }

  // The server closes an idle connection asked back once its grace has passed with nothing come,
  // and any connection that waited its time-out for its first or next request.
  bool closed_by_the_server(Client& client, std::int64_t now) {
    if (client.asked_back && client.grace_until_ms >= 0) {
      if (now < client.grace_until_ms || client.on_its_way) return false;
      ++closed_after_grace;
      close(client, now);
      return true;
    }
    const bool past_half = table_.past_half();
    const std::int64_t timeout =
        past_half ? kBusyIdleTimeoutMs : client.served ? kIdleTimeoutMs : kFirstHeadTimeoutMs;
    if (now - client.idle_since_ms < timeout) return false;
    ++timed_out;
    if (client.on_its_way) ++lost[client.kind];
    close(client, now);
    return true;
  }

  // A request of `size` bytes, of which the head is `head`, begins with its `first` bytes.
  void begin(Client& client, std::int64_t now, std::uint64_t size, std::uint64_t head, std::uint64_t first) {
    client.state = Client::State::Reading;
    client.on_its_way = false;
    client.served = true;
    client.size = size;
    client.head = head;
    client.sent = first;
    client.since_ms = now;
    client.waited_ms = 0;
    client.paused_since_ms = -1;
    client.caller_known = false;
    client.holds_place = false;
    client.memory_max = 0;
    client.charged = 0;
    client.light = false;
    table_.begin_request(client.id, client.address, first, at(now));
  }

  // The head is in (all of it came with the first bytes): the body goes to memory, charged for
  // what of it came too. False when it was refused, and the connection closed.
  bool hold(Client& client, std::int64_t now) {
    client.memory_max = client.size - client.head;
    client.light = client.memory_max <= http::kSmallBodyBytesMax || client.sent - client.head >= client.memory_max;
    const auto charge =
        table_.hold_body(client.id, client.sent - client.head, client.memory_max, at(now), client.caller);
    gone(charge.giving_way, now, nullptr, &client);
    if (!charge.charged) return refused(client, now, charge.retry_after_seconds);
    client.charged = client.sent - client.head;
    return true;
  }

  // False when the body held in memory was refused, and the connection closed.
  bool send(Client& client, std::uint64_t bytes, std::int64_t now) {
    bytes = std::min(bytes, client.size - client.sent);
    client.sent += bytes;
    const auto charge = table_.read(client.id, bytes, at(now));
    gone(charge.giving_way, now, nullptr, &client);
    if (!charge.charged) return refused(client, now, charge.retry_after_seconds);
    if (!client.caller_known) client.charged += std::min(bytes, client.memory_max - client.charged);
    return true;
  }

  // Refused with 503 for memory, told to come back in `retry_after` seconds: no sooner than the
  // first other holder must be done at the least pace (its bytes at the pace, plus a step, less its
  // age), and at most ten minutes. The connection then closes.
  bool refused(Client& client, std::int64_t now, std::uint32_t retry_after) {
    ++refused_charges;
    if (client.asked_back) ++answered_asked_back;  // answered with the refusal
    ++refused_for_memory[client.kind];
    retry_after_min = std::min(retry_after_min, retry_after);
    std::int64_t soonest_ms = std::numeric_limits<std::int64_t>::max();
    for (const auto& [id, other] : by_id_) {
      if (other == &client || other->state != Client::State::Reading || other->caller_known || other->charged == 0) {
        continue;
      }
      const std::int64_t whole_ms = static_cast<std::int64_t>(other->size * 1000 / kRate);
      soonest_ms = std::min(soonest_ms, whole_ms + kPaceStepMs - (now - other->since_ms - other->waited_ms));
    }
    const bool too_soon = soonest_ms != std::numeric_limits<std::int64_t>::max() &&
                          static_cast<std::int64_t>(retry_after) * 1000 < std::min<std::int64_t>(soonest_ms, 600'000) - 1;
    if (retry_after > 600 || too_soon) {
      violation(fmt::format("a body refused at {} ms was told to come back in {} s, the first holder goes on {} ms",
                            now, retry_after, soonest_ms));
    }
    table_.end_request(client.id);
    close(client, now);
    return false;
  }

  void close(Client& client, std::int64_t now) {
    drop_slot(client);
    table_.leave(client.id);
    table_.close(client.id);
    by_id_.erase(client.id);
    client.state = Client::State::Closed;
    client.asked_back = false;
    client.on_its_way = false;
    const bool renews_at_once = client.kind == Kind::Office;
    const bool comes_back_later = client.kind == Kind::Newcomer || client.kind == Kind::NewClient;
    client.next_ms = now + (renews_at_once ? 0 : comes_back_later ? 1'000 : 500);
  }

  // The request is read whole and answered; one asked back, or a newcomer, then closes.
  void done(Client& client, std::int64_t now) {
    table_.end_request(client.id);
    ++requests_done[client.kind];
    if (client.asked_back) ++answered_asked_back;
    if (client.asked_back || client.kind == Kind::Newcomer) return close(client, now);
    client.state = Client::State::Handled;
    client.next_ms = now + kTickMs;
  }

  void step(Client& client, std::int64_t now) {
    if (client.state == Client::State::Idle && closed_by_the_server(client, now)) return;
    if (now < client.next_ms || now < client.from_ms) return;
    switch (client.state) {
      case Client::State::Closed:
        if (now > client.until_ms) return;
        return open(client, now);
      case Client::State::Handled:
        if (client.asked_back) {
          ++answered_asked_back;  // asked back as its reply went out
          return close(client, now);
        }
        if (client.kind == Kind::NewClient) return close(client, now);
        table_.wait_for_request(client.id);
        wait(client, now);
        client.next_ms = now + static_cast<std::int64_t>(random_() % 300);
        if (client.kind == Kind::Office) {
          client.on_its_way = true;
          client.next_ms = now + kTickMs;
        }
        return;
      case Client::State::Idle: return start(client, now);
      case Client::State::Reading: return go_on(client, now);
    }
  }

  void start(Client& client, std::int64_t now) {
    switch (client.kind) {
      case Kind::Idle:
        client.next_ms = std::numeric_limits<std::int64_t>::max();
        return;
      case Kind::Booker: {
        const std::uint64_t body = 300 + random_() % 1500;
        const bool in_one_go = random_() % 10 < 7;
        begin(client, now, 250 + body, 250, in_one_go ? 250 + body : 250);
        if (!hold(client, now)) return;
        if (in_one_go) return done(client, now);
        client.next_ms = now + kTickMs;
        return;
      }
      case Kind::Newcomer:
        begin(client, now, 400, 300, 400);
        if (hold(client, now)) done(client, now);
        return;
      case Kind::Office:
      case Kind::NewClient: {
        const std::uint64_t size = 250 + 300 + random_() % 1500;
        begin(client, now, size, 250, size);
        if (hold(client, now)) done(client, now);
        return;
      }
      case Kind::SlowBody:
        begin(client, now, 250, 150, 151);
        if (!hold(client, now)) return;
        client.next_ms = now + 1'000;
        return;
      case Kind::SlowHead:
        begin(client, now, 300, 300, 1);
        client.next_ms = now + 1'000;
        return;
      case Kind::Pipelined:
        begin(client, now, kPipelinedHead, kPipelinedHead, kPipelinedPerTick);
        client.next_ms = now + kTickMs;
        return;
      case Kind::Upload:
      case Kind::SlowUpload:
        begin(client, now, 3'000'000, 400, 400);
        table_.pause(client.id, at(now));  // its admission on a worker
        client.paused_since_ms = now;
        client.next_ms = now + 300;
        return;
      case Kind::LargeBooking:
        begin(client, now, 298'000, 400, 400);
        if (!hold(client, now)) return;
        client.next_ms = now + kTickMs;
        return;
      case Kind::Unknown:
      case Kind::SlowUnknown:
        begin(client, now, 2'000'000, 300, 300);
        if (!hold(client, now)) return;
        client.next_ms = now + kTickMs;
        return;
      case Kind::Holder:
        begin(client, now, 300 + kHeld, 300, 300 + kHeld - 10);
        if (!hold(client, now)) return;
        client.next_ms = now + 25'000;
        return;
    }
  }

  void go_on(Client& client, std::int64_t now) {
    if (client.paused_since_ms >= 0) {
      // Admitted with its caller; the upload's place is taken.
      table_.resume(client.id, at(now));
      client.waited_ms += now - client.paused_since_ms;
      client.paused_since_ms = -1;
      table_.admitted(client.id, true, false, true);
      client.caller_known = client.holds_place = true;
    }
    std::uint64_t per_tick = 0;
    switch (client.kind) {
      case Kind::Booker: per_tick = client.size; break;
      case Kind::SlowBody:
      case Kind::SlowHead: per_tick = 1; break;
      case Kind::Upload: per_tick = 512 * 1024 * kTickMs / 1000; break;
      case Kind::SlowUpload: per_tick = 100 * kTickMs / 1000; break;
      case Kind::LargeBooking: per_tick = 16 * 1024 * kTickMs / 1000; break;
      case Kind::Unknown: per_tick = 40 * 1024 * kTickMs / 1000; break;
      case Kind::SlowUnknown: per_tick = 1024 * kTickMs / 1000; break;
      case Kind::Pipelined: per_tick = kPipelinedPerTick; break;
      case Kind::Holder: per_tick = 1; break;
      case Kind::Idle:
      case Kind::Newcomer:
      case Kind::Office:
      case Kind::NewClient: break;
    }
    // A pipelining client's send never ends on a request's last byte: what is left of it begins
    // the next head, which the server reads on at once.
    const std::uint64_t next_head = client.sent + per_tick > client.size ? client.sent + per_tick - client.size : 0;
    if (!send(client, per_tick, now)) return;
    if (client.sent >= client.size) {
      done(client, now);
      if (client.kind == Kind::Pipelined && client.state == Client::State::Handled) {
        begin(client, now, kPipelinedHead, kPipelinedHead, next_head);
        client.next_ms = now + kTickMs;
      }
      return;
    }
    const bool a_byte_a_second = client.kind == Kind::SlowBody || client.kind == Kind::SlowHead;
    client.next_ms = now + (client.kind == Kind::Holder ? 25'000 : a_byte_a_second ? 1'000 : kTickMs);
  }

  // After the check of a step: no address holds more readers below the pace than its number, and
  // past half the table no reader below it is left; nor any body with a place, nor any connection
  // asked back.
  void after_check(std::int64_t now) {
    std::map<std::string, std::size_t> slow;
    std::size_t with_slot = 0;
    for (const auto& [id, client] : by_id_) with_slot += client->asked_back ? 0 : 1;
    const bool past_half = with_slot * 2 > table_.limits().connections_max;
    for (const auto& [id, client] : by_id_) {
      if (client->state != Client::State::Reading || keeps_pace(*client, now)) continue;
      if (choosable(*client) && !client->asked_back) {
        ++slow[client->address];
        if (past_half) violation(fmt::format("past half, reader {} is below the pace after the check", id));
      }
      if ((client->holds_place || client->asked_back) && client->paused_since_ms < 0) {
        violation(fmt::format("reader {} with a place or asked back is below the pace after the check", id));
      }
    }
    for (const auto& [address, count] : slow) {
      if (count > kSlowPerAddress) violation(fmt::format("{} holds {} slow readers at {} ms", address, count, now));
    }
  }

  void after_step(std::int64_t now) {
    std::uint64_t charged = 0;
    std::uint64_t slow = 0;
    std::map<std::string, std::uint64_t> charged_per_address;
    std::map<std::string, std::uint64_t> charged_per_caller;
    std::size_t with_slot = 0;
    for (const auto& [id, client] : by_id_) {
      with_slot += client->asked_back ? 0 : 1;
      if (client->state == Client::State::Reading && !client->caller_known) {
        charged += client->charged;
        charged_per_address[client->address] += client->charged;
        if (!client->caller.empty()) charged_per_caller[client->caller] += client->charged;
        if (!client->light) slow += client->charged;
      }
    }
    if (charged > kMemoryMax) violation(fmt::format("{} bytes charged at {} ms", charged, now));
    if (slow > kSlowMemoryMax) violation(fmt::format("{} bytes of slow bodies charged at {} ms", slow, now));
    for (const auto& [address, bytes] : charged_per_address) {
      if (bytes > kMemoryPerAddressMax) violation(fmt::format("{} holds {} bytes at {} ms", address, bytes, now));
    }
    for (const auto& [caller, bytes] : charged_per_caller) {
      if (bytes > kMemoryPerAddressMax) violation(fmt::format("{} holds {} bytes at {} ms", caller, bytes, now));
    }
    if (std::find(samples_.begin(), samples_.end(), now) != samples_.end()) memory_at[now] = table_.memory_charged();
    if (charged != table_.memory_charged()) {
      violation(fmt::format("the table counts {} bytes charged, the clients {}", table_.memory_charged(), charged));
    }
    if (table_.size() != with_slot) {
      violation(fmt::format("the table counts {} slots, the clients {} at {} ms", table_.size(), with_slot, now));
    }
  }

  ConnectionTable table_;
  std::vector<Client> clients_;
  std::map<ConnectionId, Client*> by_id_;
  std::map<std::string, std::size_t> slots_;  // by party: the connections asked back aside
  ConnectionId next_id_ = 1;
  std::mt19937 random_{79};
  std::vector<std::int64_t> samples_;
};

TEST(ConnectionTableSimulation, ThousandsOfConnectionsOfEveryKindWhereOnlyTheSlowAreCut) {
  // For 40 s slow senders and idle connections renew every connection the table takes from them,
  // beside honest clients of every kind; then they stop, and more honest clients come than the
  // table holds: they get slots asked back from the parties holding the most.
  constexpr std::int64_t kSlowUntil = 40'000;
  Simulation simulation;
  simulation.add(Kind::Booker, "10.1.0.1", 128);  // an office behind one address
  for (int i = 1; i <= 32; ++i) simulation.add(Kind::Booker, "10.2.0." + std::to_string(i), 2);
  for (int i = 1; i <= 8; ++i) {
    simulation.add(Kind::SlowBody, "10.3.0." + std::to_string(i), 60, 0, kSlowUntil);
    simulation.add(Kind::SlowHead, "10.4.0." + std::to_string(i), 25, 0, kSlowUntil);
    simulation.add(Kind::Upload, "10.5.0." + std::to_string(i), 2);
    simulation.add(Kind::SlowUpload, "10.6.0." + std::to_string(i), 2, 0, kSlowUntil);
    simulation.add(Kind::SlowUnknown, "10.7.0." + std::to_string(i), 8, 0, kSlowUntil);
  }
  for (int i = 1; i <= 10; ++i) simulation.add(Kind::Idle, "10.8.0." + std::to_string(i), 10, 0, kSlowUntil);
  // A crowd of honest readers from one address, larger than any slow address's.
  simulation.add(Kind::LargeBooking, "10.9.0.1", 64);
  for (int i = 1; i <= 25; ++i) simulation.add(Kind::Unknown, "10.10.0." + std::to_string(i), 1);
  for (int i = 1; i <= 8; ++i) simulation.add(Kind::Booker, "10.11.0." + std::to_string(i), 100, kSlowUntil + 5'000);
  simulation.run(60'000);

  for (const auto& text : simulation.violations) ADD_FAILURE() << text;
  EXPECT_GT(simulation.openings, 5'000u) << "thousands of connections over the run";
  EXPECT_GT(simulation.room_taken, 1'000u) << "the table was full";
  EXPECT_EQ(simulation.refused_openings, 0u) << "a newcomer always gets a slot";
  EXPECT_GT(simulation.asked_back, 0u) << "the honest crowd of the end had slots asked back";
  EXPECT_EQ(simulation.answered_asked_back + simulation.cut_asked_back + simulation.closed_after_grace +
                simulation.asked_back_open(),
            simulation.asked_back)
      << "each answered the request it read or the one on its way, or, idle, closed after its grace";
  EXPECT_GT(simulation.requests_done[Kind::Booker], 20'000u);
  EXPECT_GT(simulation.requests_done[Kind::Upload], 0u);
  EXPECT_GT(simulation.requests_done[Kind::LargeBooking], 0u);
  // An honest reader gives way only with the memory of a party past an even share, for another
  // party's body: the office of 64 large bookings behind one address holds its address's share.
  for (const Kind honest : {Kind::Booker, Kind::Upload, Kind::LargeBooking, Kind::Unknown}) {
    EXPECT_EQ(simulation.readers_closed[honest], simulation.memory_given_at_pace[honest]) << static_cast<int>(honest);
  }
  EXPECT_EQ(simulation.readers_closed[Kind::Booker], 0u);
  EXPECT_EQ(simulation.readers_closed[Kind::Upload], 0u);
  for (const Kind slow : {Kind::SlowBody, Kind::SlowHead, Kind::SlowUpload, Kind::SlowUnknown}) {
    EXPECT_GT(simulation.readers_closed[slow], 0u) << static_cast<int>(slow);
  }
}

// Four parties hold a table of 512 with pipelined heads of 8 000 bytes sent at 1.1 times the least
// pace, every connection always reading a request that keeps it, renewed as soon as it closes;
// beside them an office of twenty keep-alive bookers. A fifth party's newcomer, once a second from
// 5 s on, gets its slot within 2 s (at once, in fact); every request whose bytes were all sent is
// answered, those of the connections asked back included (none is cut); and the office, under its
// even share, never gives a slot.
TEST(ConnectionTableSimulation, PipelinedHeadsAtThePaceFromFourPartiesLeaveANewcomerASlotAtOnce) {
  Simulation simulation(512);
  simulation.add(Kind::Booker, "10.20.0.1", 20);
  for (int i = 1; i <= 4; ++i) simulation.add(Kind::Pipelined, "10.21.0." + std::to_string(i), 128);
  simulation.add(Kind::Newcomer, "10.22.0.1", 1, 5'000);
  simulation.run(60'000);

  for (const auto& text : simulation.violations) ADD_FAILURE() << text;
  EXPECT_GE(simulation.newcomers_admitted, 50u);
  EXPECT_LE(simulation.newcomer_wait_max_ms, 2'000);
  EXPECT_EQ(simulation.requests_done[Kind::Newcomer], simulation.newcomers_admitted);
  EXPECT_EQ(simulation.refused_openings, 0u);
  EXPECT_GE(simulation.asked_back, simulation.newcomers_admitted) << "the fill held the table all along";
  EXPECT_EQ(simulation.readers_closed[Kind::Pipelined], 0u) << "no pipelined request was cut";
  EXPECT_EQ(simulation.readers_closed[Kind::Booker], 0u);
  EXPECT_EQ(simulation.cut_asked_back, 0u);
  EXPECT_EQ(simulation.answered_asked_back + simulation.asked_back_open(), simulation.asked_back)
      << "every connection asked back answered the request it read, but for those still reading at the end";
  EXPECT_GT(simulation.requests_done[Kind::Pipelined], 100'000u / 8);
  EXPECT_EQ(simulation.asked_back_of["10.20.0.1"], 0u) << "the office holds less than its even share";
}


// Sixty new clients of addresses of their own, each booking on a new connection and closing once
// answered, coming back a second later: a newcomer every 20 ms from 2 s on, beside a full table.
void add_new_clients(Simulation& simulation, const std::string& prefix) {
  for (int i = 0; i < 60; ++i) simulation.add(Kind::NewClient, prefix + std::to_string(1 + i), 1, 2'000 + 20 * i);
}

// Checks of an office's and the new clients' run: every request either sent was answered (with
// `Connection: close` where its connection was asked back), none lost under a connection closed
// at once nor cut; every new client got its slot at once and was never asked back.
void expect_answered(const Simulation& simulation, std::size_t office_requests_min) {
  for (const auto& text : simulation.violations) ADD_FAILURE() << text;
  const auto of = [](const std::map<Kind, std::size_t>& counts, Kind kind) {
    const auto it = counts.find(kind);
    return it == counts.end() ? std::size_t{0} : it->second;
  };
  for (const Kind kind : {Kind::Office, Kind::NewClient}) {
    EXPECT_EQ(of(simulation.lost, kind), 0u) << static_cast<int>(kind) << ": requests lost";
    EXPECT_EQ(of(simulation.readers_closed, kind), 0u) << static_cast<int>(kind) << ": requests cut";
  }
  EXPECT_GT(of(simulation.requests_done, Kind::Office), office_requests_min);
  EXPECT_EQ(of(simulation.asked_back_kind, Kind::NewClient), 0u) << "a new client holds one slot, under its share";
  EXPECT_GE(simulation.newcomers_admitted, 2'500u) << "a newcomer every 20 ms or so";
  EXPECT_LE(of(simulation.requests_done, Kind::NewClient), simulation.newcomers_admitted);
  EXPECT_GE(of(simulation.requests_done, Kind::NewClient) + 60, simulation.newcomers_admitted)
      << "every new client's booking is answered, but for those begun at the end";
  EXPECT_EQ(simulation.newcomer_wait_max_ms, 0) << "a newcomer gets its slot at once";
  EXPECT_EQ(simulation.refused_openings, 0u);
  EXPECT_EQ(of(simulation.readers_closed, Kind::Pipelined), 0u) << "the fill keeps the pace";
}

// A table of 256, 240 of it held by one-slot parties that send pipelined heads at 1.1 times the
// least pace, beside an office of 64 keep-alive bookers of one address booking flat out, whose
// next request is on its way whenever its connection waits for it, and new clients every 20 ms.
// The office, past its even share, gives the newcomers their slots: its idle connections asked
// back wait for the request on its way and answer it with `Connection: close` (closed at once,
// they lost it), and its own renewed connections take their slots from it. For 60 s no request of
// the office or of a new client is lost.
TEST(ConnectionTableSimulation, AnOfficeBookingFlatOutBesideOneSlotPartiesAtThePaceLosesNoRequest) {
  Simulation simulation(256);
  for (int i = 0; i < 240; ++i) simulation.add(Kind::Pipelined, fmt::format("10.30.{}.{}", i / 200, 1 + i % 200), 1);
  simulation.add(Kind::Office, "10.29.0.1", 64);
  add_new_clients(simulation, "10.31.0.");
  simulation.run(60'000);

  expect_answered(simulation, 5'000);
  EXPECT_GT(simulation.asked_back_kind[Kind::Office], 1'000u) << "the office gave the newcomers their slots";
  EXPECT_GT(simulation.answered_asked_back, 1'000u) << "the requests on their way answered with Connection: close";
}

// 63 parties of four that send pipelined heads at 1.1 times the least pace and an office of four
// keep-alive bookers: 64 parties of an even share of four fill a table of 256. A new client every
// 20 ms puts every party of four past its share, the office too, and takes its slot of a party
// whose requests are being read, never the office's, whose requests are read at once and whose
// address comes first by name. For 60 s the office is never asked back and loses nothing.
TEST(ConnectionTableSimulation, AnOfficeAtItsEvenShareBesidePartiesOfFourAtThePaceIsNeverAskedBack) {
  Simulation simulation(256);
  for (int i = 1; i <= 63; ++i) simulation.add(Kind::Pipelined, "10.40.0." + std::to_string(i), 4);
  simulation.add(Kind::Office, "10.39.0.1", 4);
  add_new_clients(simulation, "10.41.0.");
  simulation.run(60'000);

  expect_answered(simulation, 1'000);
  EXPECT_EQ(simulation.asked_back_of["10.39.0.1"], 0u) << "the office was asked back";
  EXPECT_GT(simulation.asked_back_kind[Kind::Pipelined], 1'000u) << "the fill gave the newcomers their slots";
}

// Signed-in callers hold the reader memory with bodies of 2 MiB, all but their last 10 bytes sent
// at once and then a byte every 25 s (above the least pace for more than eight minutes), each
// opened again as soon as it is cut or refused: four callers from four addresses, eight bodies
// each, or one caller from four addresses. Beside them, from a fifth address, a sign-in every
// second and four keep-alive bookers. For two minutes no sign-in and no booking is refused or
// cut, the slow bodies hold the memory all along (but for the part kept for small bodies), and a
// holder refused for memory is told to come back no sooner than the others may go on.
TEST(ConnectionTableSimulation, SignedInHoldersOfTheReaderMemoryLeaveSignInsAndBookingsTheirRoom) {
  struct Fill {
    const char* name;
    bool one_caller;
  };
  for (const Fill fill : {Fill{"four callers from four addresses", false}, Fill{"one caller from four", true}}) {
    SCOPED_TRACE(fill.name);
    Simulation simulation(512);
    for (int a = 1; a <= 4; ++a) {
      const std::string caller = fill.one_caller ? "user b" : "user a" + std::to_string(a);
      simulation.add(Kind::Holder, "10.30.0." + std::to_string(a), 8, 0, std::numeric_limits<std::int64_t>::max(),
                     caller);
    }
    simulation.add(Kind::Newcomer, "10.31.0.1", 1, 2'000);
    simulation.add(Kind::Booker, "10.31.0.1", 4, 2'000);
    simulation.sample_at({5'000, 30'000, 90'000});
    simulation.run(120'000);

    for (const auto& text : simulation.violations) ADD_FAILURE() << text;
    EXPECT_EQ(simulation.refused_for_memory[Kind::Newcomer], 0u);
    EXPECT_EQ(simulation.refused_for_memory[Kind::Booker], 0u);
    EXPECT_EQ(simulation.readers_closed[Kind::Booker], 0u);
    EXPECT_GE(simulation.requests_done[Kind::Newcomer], 100u);
    EXPECT_GT(simulation.requests_done[Kind::Booker], 1'000u);
    EXPECT_GT(simulation.refused_for_memory[Kind::Holder], 0u) << "the holders wanted more than the memory";
    // Refused while every holder keeps the pace for minutes yet, never a second or two.
    EXPECT_GE(simulation.retry_after_min, 300u);
    for (const std::int64_t ms : {5'000, 30'000, 90'000}) {
      const std::uint64_t held = simulation.memory_at[ms];
      if (fill.one_caller) {
        EXPECT_GE(held, (kMemoryPerAddressMax - kHeld)) << ms << " ms: the caller's share, all but a body";
        EXPECT_LE(held, kMemoryPerAddressMax + kMemoryMax / 8) << ms << " ms";
      } else {
        EXPECT_GE(held, kSlowMemoryMax - 2 * kHeld) << ms << " ms: the slow bodies' part, all but a body or two";
      }
    }
  }
}

}  // namespace
