// The connection table's rules without sockets: a simulated clock drives the table through the
// events a server tells it, first case by case, then for thousands of connections of every kind
// (honest keep-alive clients, slow senders of heads and bodies, idle connections, uploads with a
// place, bodies of callers not known yet, from one address and from many), checking after every
// step that no reader at or above the least pace was closed, that no address holds more readers
// below the pace than its number, and that the memory charged for bodies stays within its budget.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "http/connection_table.hpp"

namespace {

using http::ConnectionId;
using http::ConnectionTable;
using http::GiveWayReason;
using std::chrono::milliseconds;
using Time = ConnectionTable::TimePoint;

const Time kStart = Time{} + std::chrono::hours(1);
Time at(std::int64_t ms) { return kStart + milliseconds(ms); }

http::ConnectionTableLimits small_limits() {
  http::ConnectionTableLimits limits;
  limits.connections_max = 8;
  limits.connections_per_peer_max = 8;
  limits.slow_readers_per_address_max = 2;
  return limits;
}

// Opens `id` from `peer` at `ms`, waiting for its first request; whether it got a slot.
bool open_idle(ConnectionTable& table, ConnectionId id, const std::string& peer, std::int64_t ms) {
  const auto opening = table.open(id, peer, false, at(ms));
  if (opening.admitted) table.wait_for_request(id);
  return opening.admitted;
}

// A reader from `peer` that began at `ms` with `bytes` of its request.
void open_reader(ConnectionTable& table, ConnectionId id, const std::string& peer, std::int64_t ms,
                 std::uint64_t bytes) {
  ASSERT_TRUE(open_idle(table, id, peer, ms));
  table.begin_request(id, peer, bytes, at(ms));
}

std::set<ConnectionId> ids_of(const std::vector<http::GiveWay>& gone) {
  std::set<ConnectionId> ids;
  for (const auto& one : gone) ids.insert(one.id);
  return ids;
}

// The least pace is the bytes of a request over its age less one step (1 s here): a request read
// at once keeps it until its bytes no longer cover the time past that step; a byte a second falls
// below it just after the step. Checked past half the table, where every reader below it goes.
TEST(ConnectionTable, ARequestKeepsThePaceWhileItsBytesCoverItsAgeLessOneStep) {
  struct Case {
    std::uint64_t bytes;
    std::int64_t checked_at_ms;
    bool gives_way;
  };
  const Case cases[] = {
      {1, 1'000, false},      // within the first step anything keeps it
      {2, 1'010, true},       // a byte or two just past it does not
      {500, 1'100, false},    // 4 096 B/s over 0.1 s is 410 bytes
      {500, 1'200, true},     // over 0.2 s, 820
      {40'960, 10'999, false},
      {40'960, 11'100, true},
  };
  for (const auto& c : cases) {
    ConnectionTable table(small_limits());
    for (ConnectionId id = 1; id <= 4; ++id) ASSERT_TRUE(open_idle(table, id, "10.0.0." + std::to_string(id), 0));
    open_reader(table, 9, "10.0.1.1", 0, c.bytes);
    ASSERT_TRUE(table.past_half());
    const auto gone = ids_of(table.check(at(c.checked_at_ms)).giving_way);
    EXPECT_EQ(gone.count(9) == 1, c.gives_way) << c.bytes << " bytes at " << c.checked_at_ms << " ms";
    EXPECT_EQ(gone.size(), gone.count(9)) << "idle connections are no readers";
  }
}

// The time the server makes a request wait (its admission, a 100 Continue) does not count
// against its pace, and while it waits it is nobody's to choose.
TEST(ConnectionTable, TheServersWaitsDoNotCountAgainstTheRequest) {
  ConnectionTable table(small_limits());
  for (ConnectionId id = 1; id <= 4; ++id) ASSERT_TRUE(open_idle(table, id, "10.0.0." + std::to_string(id), 0));
  open_reader(table, 9, "10.0.1.1", 0, 600);
  table.pause(9, at(100));
  EXPECT_TRUE(table.check(at(30'000)).giving_way.empty()) << "waiting for its admission";
  table.resume(9, at(30'000));
  table.admitted(9, false, false);
  EXPECT_TRUE(table.check(at(31'000)).giving_way.empty()) << "1.1 s of its own, 600 bytes";
  EXPECT_EQ(ids_of(table.check(at(31'300)).giving_way), std::set<ConnectionId>{9});
}

// A new connection that finds the table full takes the slot of the oldest idle connection first
// (one whose next request is on its way aside), then of a reader below the pace, never of a
// reader that keeps it; with neither, it is refused.
TEST(ConnectionTable, ANewcomerTakesTheOldestIdleSlotThenASlowReadersNeverAnHonestOnes) {
  auto limits = small_limits();
  limits.connections_max = 4;
  ConnectionTable table(limits);
  ASSERT_TRUE(open_idle(table, 1, "10.0.0.1", 0));
  ASSERT_TRUE(open_idle(table, 2, "10.0.0.2", 10));
  open_reader(table, 3, "10.0.0.3", 0, 10);  // below the pace from 1 s on
  open_reader(table, 4, "10.0.0.4", 0, 10);
  table.read(4, 100'000);  // far above it

  const auto busy = [](ConnectionId id) { return id != 1; };  // 1's next request is on its way
  auto opening = table.open(5, "10.0.0.5", false, at(2'000), busy);
  ASSERT_TRUE(opening.admitted);
  ASSERT_TRUE(opening.giving_way);
  EXPECT_EQ(opening.giving_way->id, 2u);
  EXPECT_FALSE(opening.giving_way->reading);
  table.begin_request(5, "10.0.0.5", 500, at(2'000));
  table.end_request(5);  // handled, not idle

  opening = table.open(6, "10.0.0.6", false, at(2'000), busy);
  ASSERT_TRUE(opening.admitted && opening.giving_way);
  EXPECT_EQ(opening.giving_way->id, 3u);
  EXPECT_TRUE(opening.giving_way->reading);
  table.begin_request(6, "10.0.0.6", 500, at(2'000));

  EXPECT_FALSE(table.open(7, "10.0.0.7", false, at(2'500), busy).admitted)
      << "reader 4 and the new reader 6 keep the pace, 5 is being handled and 1 is busy";
  EXPECT_EQ(table.size(), 4u);
}

// The reader that makes room comes from where the crowd is: the address holding the most readers
// below the pace gives first, its slowest one, even where another address's one reader is slower;
// and when it is the peer's own share that is full, the peer's own slow reader gives way.
TEST(ConnectionTable, TheReaderThatGivesWayIsTheSlowestOfTheAddressHoldingTheMost) {
  auto limits = small_limits();
  limits.connections_max = 5;
  limits.slow_readers_per_address_max = 8;
  ConnectionTable table(limits);
  open_reader(table, 1, "10.0.0.1", 0, 0);  // the slowest of all, alone
  open_reader(table, 2, "10.0.0.2", 0, 200);
  open_reader(table, 3, "10.0.0.2", 0, 100);
  open_reader(table, 4, "10.0.0.2", 0, 300);
  open_reader(table, 5, "10.0.0.3", 0, 10);
  auto opening = table.open(6, "10.0.0.9", false, at(5'000));
  ASSERT_TRUE(opening.admitted && opening.giving_way);
  EXPECT_EQ(opening.giving_way->id, 3u);
  opening = table.open(7, "10.0.0.9", false, at(5'000));
  ASSERT_TRUE(opening.giving_way);
  EXPECT_EQ(opening.giving_way->id, 2u);
  // Now each address holds at most one, and the slowest of those goes.
  opening = table.open(8, "10.0.0.9", false, at(5'000));
  ASSERT_TRUE(opening.giving_way);
  EXPECT_EQ(opening.giving_way->id, 1u);

  auto per_peer = small_limits();
  per_peer.connections_per_peer_max = 2;
  ConnectionTable shares(per_peer);
  open_reader(shares, 1, "10.0.0.1", 0, 0);
  open_reader(shares, 2, "10.0.0.2", 0, 50);
  open_reader(shares, 3, "10.0.0.2", 0, 100'000);
  opening = shares.open(4, "10.0.0.2", false, at(5'000));
  ASSERT_TRUE(opening.admitted && opening.giving_way);
  EXPECT_EQ(opening.giving_way->id, 2u);
}

// An address may hold any number of readers that keep the pace, and at most its number below it:
// past that its slowest give way at the step's check, whatever the table's fill; a reader
// admitted with its caller does not count. A body that holds a place keeps the pace at any fill.
TEST(ConnectionTable, AnAddressHoldsItsNumberOfSlowReadersAndABodyWithAPlaceKeepsThePace) {
  auto limits = small_limits();
  limits.connections_max = 64;
  limits.connections_per_peer_max = 64;
  ConnectionTable table(limits);
  for (ConnectionId id = 1; id <= 10; ++id) open_reader(table, id, "10.0.0.1", 0, 50 * id);
  for (ConnectionId id = 11; id <= 20; ++id) open_reader(table, id, "10.0.0.1", 0, 10 * 4096);
  open_reader(table, 21, "10.0.0.1", 0, 5);
  table.admitted(21, true, false);
  open_reader(table, 22, "10.0.0.2", 0, 10);
  open_reader(table, 23, "10.0.0.3", 0, 500);
  table.admitted(23, true, true);  // an upload with its place
  ASSERT_FALSE(table.past_half());

  const auto check = table.check(at(2'000));
  std::set<ConnectionId> expected{1, 2, 3, 4, 5, 6, 7, 8, 23};  // the slowest eight of 10.0.0.1, and the upload
  EXPECT_EQ(ids_of(check.giving_way), expected);
  for (const auto& gone : check.giving_way) {
    EXPECT_EQ(gone.reason, gone.id == 23 ? GiveWayReason::Pace : GiveWayReason::SlowReaders) << gone.id;
  }
  EXPECT_TRUE(table.check(at(2'500)).giving_way.empty());
}

// Bodies held in memory for callers not known share one budget: a body that does not fit takes
// the memory of the slow reader holding the most, and with none below the pace it is refused,
// nothing charged; a reader that keeps the pace never gives way for it.
TEST(ConnectionTable, BodiesInMemoryShareABudgetThatOnlySlowReadersGiveWayFor) {
  auto limits = small_limits();
  limits.connections_max = 64;
  limits.reader_memory_bytes_max = 1'000'000;
  ConnectionTable table(limits);
  open_reader(table, 1, "10.0.0.1", 0, 300);
  ASSERT_TRUE(table.charge_memory(1, 300'000, at(0)).charged);
  open_reader(table, 2, "10.0.0.2", 0, 300);
  ASSERT_TRUE(table.charge_memory(2, 600'000, at(0)).charged);
  open_reader(table, 3, "10.0.0.3", 0, 300);
  ASSERT_TRUE(table.charge_memory(3, 100'000, at(0)).charged);
  table.read(3, 200'000);  // keeps the pace
  EXPECT_EQ(table.memory_charged(), 1'000'000u);

  open_reader(table, 4, "10.0.0.4", 3'000, 300);
  auto charge = table.charge_memory(4, 500'000, at(3'000));
  EXPECT_TRUE(charge.charged);
  ASSERT_EQ(charge.giving_way.size(), 1u);
  EXPECT_EQ(charge.giving_way[0].id, 2u) << "the slow reader holding the most";
  EXPECT_EQ(charge.giving_way[0].reason, GiveWayReason::Memory);
  EXPECT_EQ(table.memory_charged(), 900'000u);

  open_reader(table, 5, "10.0.0.5", 3'000, 300);
  charge = table.charge_memory(5, 500'000, at(3'000));
  EXPECT_FALSE(charge.charged) << "1's 300 000 are not enough, and 3 and 4 keep the pace";
  EXPECT_TRUE(charge.giving_way.empty()) << "nobody gives way for a body refused all the same";
  EXPECT_EQ(table.memory_charged(), 900'000u);
  const auto noted = table.check(at(3'000)).closed;
  std::map<std::string, std::size_t> for_memory;
  for (const auto& closed : noted) for_memory[closed.address] = closed.memory;
  EXPECT_EQ(for_memory, (std::map<std::string, std::size_t>{{"10.0.0.2", 1}, {"10.0.0.5", 1}}))
      << "the one that gave way and the one refused";
  table.admitted(5, true, false);
  EXPECT_TRUE(table.charge_memory(5, 500'000, at(3'000)).charged) << "a caller known is not charged";
  table.end_request(4);
  EXPECT_EQ(table.memory_charged(), 400'000u);
}

// One address holds at most its share of the budget, however well its readers keep the pace: past
// it, its own readers below the pace make room, never another address's, and else its body is
// refused while others' still fit.
TEST(ConnectionTable, OneAddressHoldsAtMostItsShareOfTheBodiesInMemory) {
  auto limits = small_limits();
  limits.connections_max = 64;
  limits.reader_memory_bytes_max = 1'000'000;
  limits.reader_memory_bytes_per_address_max = 400'000;
  ConnectionTable table(limits);
  open_reader(table, 1, "10.0.0.1", 0, 300);
  ASSERT_TRUE(table.charge_memory(1, 300'000, at(0)).charged);
  open_reader(table, 2, "10.0.0.1", 0, 300);
  ASSERT_TRUE(table.charge_memory(2, 100'000, at(0)).charged);
  open_reader(table, 3, "10.0.0.2", 0, 300);
  ASSERT_TRUE(table.charge_memory(3, 350'000, at(0)).charged);
  table.read(1, 20'000);  // keeps the pace; 2 and 3 send nothing more

  open_reader(table, 4, "10.0.0.1", 500, 300);
  auto charge = table.charge_memory(4, 50'000, at(500));
  EXPECT_FALSE(charge.charged) << "the address's share is taken, and its readers still keep the pace";
  EXPECT_TRUE(charge.giving_way.empty());
  open_reader(table, 5, "10.0.0.3", 500, 300);
  EXPECT_TRUE(table.charge_memory(5, 50'000, at(500)).charged) << "another address's body fits the budget";

  open_reader(table, 6, "10.0.0.1", 3'000, 300);
  charge = table.charge_memory(6, 100'000, at(3'000));
  EXPECT_TRUE(charge.charged);
  ASSERT_EQ(ids_of(charge.giving_way), std::set<ConnectionId>{2})
      << "its own slow reader makes room, not the other address's slower one holding more";
  EXPECT_EQ(table.memory_charged(), 800'000u);

  open_reader(table, 7, "10.0.0.1", 3'000, 300);
  charge = table.charge_memory(7, 100'000, at(3'000));
  EXPECT_FALSE(charge.charged) << "1 keeps the pace and 6 is young: nothing of the address can give way";
  EXPECT_TRUE(charge.giving_way.empty()) << "nobody gives way for a body refused all the same";
  table.end_request(1);
  EXPECT_TRUE(table.charge_memory(7, 100'000, at(3'000)).charged) << "the share frees with the request";
  EXPECT_EQ(table.memory_charged(), 600'000u);
}

// The requests closed for each address are noted by why, at most once an interval per address.
TEST(ConnectionTable, ClosedRequestsAreNotedAtMostOnceAnIntervalPerAddress) {
  auto limits = small_limits();
  limits.connections_max = 4;
  limits.note_interval = milliseconds(60'000);
  ConnectionTable table(limits);
  ConnectionId next = 1;
  const auto fill_with_slow = [&](std::int64_t ms) {
    while (table.size() < 4) open_reader(table, next++, "10.0.0.1", ms, 1);
  };
  fill_with_slow(0);
  auto first = table.check(at(2'000));
  EXPECT_EQ(first.giving_way.size(), 4u);  // past half, all below the pace
  auto noted = first.closed;
  ASSERT_EQ(noted.size(), 1u);
  EXPECT_EQ(noted[0].address, "10.0.0.1");
  EXPECT_EQ(noted[0].pace, 4u);
  EXPECT_EQ(noted[0].total(), 4u);

  fill_with_slow(3'000);
  EXPECT_TRUE(table.open(next++, "10.0.0.2", false, at(5'000)).giving_way);
  EXPECT_EQ(table.check(at(5'100)).giving_way.size(), 3u);
  EXPECT_TRUE(table.check(at(30'000)).closed.empty()) << "within the minute";
  noted = table.check(at(62'100)).closed;
  ASSERT_EQ(noted.size(), 1u);
  EXPECT_EQ(noted[0].room, 1u);
  EXPECT_EQ(noted[0].pace, 3u);
  EXPECT_TRUE(table.check(at(200'000)).closed.empty());
}

// ---- thousands of connections ----------------------------------------------------------------

// What the simulation's clients do.
enum class Kind {
  Booker,      // keep-alive: a small request read in one go or in two reads, handled, then idle a little
  SlowBody,    // the head of a small body and a byte a second of it
  SlowHead,    // a head a byte a second
  Idle,        // one request, then nothing
  Upload,      // a body of 3 MB at 512 KiB/s, admitted with its caller and a place
  SlowUpload,  // the same at 100 B/s
  LargeBooking,  // 298 KB at 16 KiB/s, no caller known until it is read
  Unknown,     // 2 MB at 40 KiB/s, no caller known
  SlowUnknown,  // 2 MB at 1 KiB/s, no caller known
};

struct Client {
  Kind kind;
  std::string address;
  std::int64_t from_ms = 0;  // it comes then, and opens no new connection after `until_ms`
  std::int64_t until_ms = std::numeric_limits<std::int64_t>::max();
  ConnectionId id = 0;
  enum class State { Closed, Idle, Reading, Handled } state = State::Closed;
  std::int64_t next_ms = 0;  // when it acts next
  // The request being read, as the client sent it and the table was told.
  std::uint64_t size = 0;
  std::uint64_t sent = 0;
  std::int64_t since_ms = 0;
  std::int64_t waited_ms = 0;
  std::int64_t paused_since_ms = -1;
  bool caller_known = false;
  bool holds_place = false;
  std::uint64_t charged = 0;
};

constexpr std::int64_t kTickMs = 100;
constexpr std::int64_t kPaceStepMs = 1'000;
constexpr std::uint64_t kRate = 4 * 1024;
constexpr std::size_t kSlowPerAddress = 16;
constexpr std::uint64_t kMemoryMax = std::uint64_t{64} << 20;
constexpr std::uint64_t kMemoryPerAddressMax = std::uint64_t{16} << 20;

// The rule as the issue states it, worked out from what the client sent.
bool keeps_pace(const Client& client, std::int64_t now_ms) {
  const std::int64_t until = client.paused_since_ms >= 0 ? client.paused_since_ms : now_ms;
  const std::int64_t counted = until - client.since_ms - client.waited_ms - kPaceStepMs;
  return counted <= 0 || client.sent * 1000 >= kRate * static_cast<std::uint64_t>(counted);
}

bool choosable(const Client& client) {
  return client.state == Client::State::Reading && client.paused_since_ms < 0 && !client.caller_known;
}

class Simulation {
 public:
  Simulation() : table_(limits()) {}

  static http::ConnectionTableLimits limits() {
    http::ConnectionTableLimits limits;  // the server's defaults
    limits.pace_step = milliseconds(kPaceStepMs);
    limits.read_bytes_per_second_min = kRate;
    limits.slow_readers_per_address_max = kSlowPerAddress;
    limits.reader_memory_bytes_max = kMemoryMax;
    limits.reader_memory_bytes_per_address_max = kMemoryPerAddressMax;
    return limits;
  }

  void add(Kind kind, const std::string& address, int count, std::int64_t from_ms = 0,
           std::int64_t until_ms = std::numeric_limits<std::int64_t>::max()) {
    for (int i = 0; i < count; ++i) clients_.push_back({kind, address, from_ms, until_ms});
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
  std::size_t room_taken = 0;  // openings that found the table full
  std::size_t refused_openings = 0;
  std::size_t refused_charges = 0;
  std::size_t openings = 0;

 private:
  void violation(std::string text) {
    if (violations.size() < 20) violations.push_back(std::move(text));
  }

  Client* of(ConnectionId id) {
    auto it = by_id_.find(id);
    return it == by_id_.end() ? nullptr : it->second;
  }

  // The table's answer: each one given way must have been allowed to; it is then cut, and its
  // client opens a new connection a little later, as a renewing client does.
  void gone(const std::vector<http::GiveWay>& giving_way, std::int64_t now) {
    for (const auto& one : giving_way) {
      Client* client = of(one.id);
      if (client == nullptr) {
        violation("an unknown connection gave way");
        continue;
      }
      if (one.reading) {
        // Only a body with a place gives way for its pace alone, whoever its caller.
        const bool held = one.reason == GiveWayReason::Pace && client->holds_place && client->paused_since_ms < 0;
        if (client->state != Client::State::Reading || !(choosable(*client) || held)) {
          violation(fmt::format("connection {} gave way as a reader while it could not be chosen", one.id));
        } else if (keeps_pace(*client, now)) {
          violation(fmt::format("reader {} gave way at {} ms keeping the pace ({} of {} bytes)", one.id, now,
                                client->sent, client->size));
        }
        ++readers_closed[client->kind];
      } else if (client->state != Client::State::Idle) {
        violation(fmt::format("connection {} gave way as idle while it was not", one.id));
      }
      by_id_.erase(one.id);
      table_.close(one.id);  // passed over: it has left the table already
      client->state = Client::State::Closed;
      client->next_ms = now + 200;
    }
  }

  void open(Client& client, std::int64_t now) {
    const ConnectionId id = next_id_++;
    ++openings;
    // A booker's next request is always on its way: its idle connection is not to be taken.
    const auto idle_may_close = [this](ConnectionId idle) {
      const Client* waiting = of(idle);
      return waiting != nullptr && waiting->kind != Kind::Booker;
    };
    const auto opening = table_.open(id, client.address, false, at(now), idle_may_close);
    if (opening.giving_way) {
      ++room_taken;
      gone({*opening.giving_way}, now);
    }
    if (!opening.admitted) {
      ++refused_openings;
      // Refused only where nothing could give way.
      for (const auto& [other_id, other] : by_id_) {
        if (other->state == Client::State::Idle && other->kind != Kind::Booker) {
          violation("a newcomer was refused beside an idle connection");
        }
        if (choosable(*other) && !keeps_pace(*other, now)) {
          violation(fmt::format("a newcomer was refused at {} ms beside slow reader {}", now, other_id));
        }
      }
      client.next_ms = now + 500;
      return;
    }
    client.id = id;
    by_id_[id] = &client;
    table_.wait_for_request(id);
    client.state = Client::State::Idle;
    client.next_ms = now + static_cast<std::int64_t>(random_() % 300);
  }

  void begin(Client& client, std::int64_t now, std::uint64_t size, std::uint64_t first) {
    client.state = Client::State::Reading;
    client.size = size;
    client.sent = first;
    client.since_ms = now;
    client.waited_ms = 0;
    client.paused_since_ms = -1;
    client.caller_known = false;
    client.holds_place = false;
    client.charged = 0;
    table_.begin_request(client.id, client.address, first, at(now));
  }

  void send(Client& client, std::uint64_t bytes) {
    bytes = std::min(bytes, client.size - client.sent);
    client.sent += bytes;
    table_.read(client.id, bytes);
  }

  // The head is in: the body of `body` bytes goes to memory, charged.
  bool charge(Client& client, std::int64_t now, std::uint64_t body) {
    const auto charge = table_.charge_memory(client.id, body, at(now));
    gone(charge.giving_way, now);
    if (!charge.charged) {
      ++refused_charges;
      // Refused with 503 before the body is read; the connection then closes.
      table_.end_request(client.id);
      close(client, now);
      return false;
    }
    client.charged = body;
    return true;
  }

  void close(Client& client, std::int64_t now) {
    table_.leave(client.id);
    table_.close(client.id);
    by_id_.erase(client.id);
    client.state = Client::State::Closed;
    client.next_ms = now + 500;
  }

  void done(Client& client, std::int64_t now) {
    table_.end_request(client.id);
    ++requests_done[client.kind];
    client.state = Client::State::Handled;
    client.next_ms = now + kTickMs;
  }

  void step(Client& client, std::int64_t now) {
    if (now < client.next_ms || now < client.from_ms) return;
    switch (client.state) {
      case Client::State::Closed:
        if (now > client.until_ms) return;
        return open(client, now);
      case Client::State::Handled:
        table_.wait_for_request(client.id);
        client.state = Client::State::Idle;
        client.next_ms = now + static_cast<std::int64_t>(random_() % 300);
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
        begin(client, now, 250 + body, in_one_go ? 250 + body : 250);
        if (!charge(client, now, body)) return;
        if (in_one_go) return done(client, now);
        client.next_ms = now + kTickMs;
        return;
      }
      case Kind::SlowBody:
        begin(client, now, 250, 101);
        if (!charge(client, now, 100)) return;
        client.next_ms = now + 1'000;
        return;
      case Kind::SlowHead:
        begin(client, now, 300, 1);
        client.next_ms = now + 1'000;
        return;
      case Kind::Upload:
      case Kind::SlowUpload:
        begin(client, now, 3'000'000, 400);
        table_.pause(client.id, at(now));  // its admission on a worker
        client.paused_since_ms = now;
        client.next_ms = now + 300;
        return;
      case Kind::LargeBooking:
        begin(client, now, 298'000, 400);
        if (!charge(client, now, 298'000 - 400)) return;
        client.next_ms = now + kTickMs;
        return;
      case Kind::Unknown:
      case Kind::SlowUnknown:
        begin(client, now, 2'000'000, 300);
        if (!charge(client, now, 2'000'000 - 300)) return;
        client.next_ms = now + kTickMs;
        return;
    }
  }

  void go_on(Client& client, std::int64_t now) {
    if (client.paused_since_ms >= 0) {
      // Admitted with its caller; the upload's place is taken.
      table_.resume(client.id, at(now));
      client.waited_ms += now - client.paused_since_ms;
      client.paused_since_ms = -1;
      table_.admitted(client.id, true, true);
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
      case Kind::Idle: break;
    }
    send(client, per_tick);
    if (client.sent >= client.size) return done(client, now);
    const bool a_byte_a_second = client.kind == Kind::SlowBody || client.kind == Kind::SlowHead;
    client.next_ms = now + (a_byte_a_second ? 1'000 : kTickMs);
  }

  // After the check of a step: no address holds more readers below the pace than its number, and
  // past half the table no reader below it is left; nor any body with a place.
  void after_check(std::int64_t now) {
    std::map<std::string, std::size_t> slow;
    const bool past_half = by_id_.size() * 2 > limits().connections_max;
    for (const auto& [id, client] : by_id_) {
      if (client->state != Client::State::Reading || keeps_pace(*client, now)) continue;
      if (choosable(*client)) {
        ++slow[client->address];
        if (past_half) violation(fmt::format("past half, reader {} is below the pace after the check", id));
      }
      if (client->holds_place && client->paused_since_ms < 0) {
        violation(fmt::format("upload {} with a place is below the pace after the check", id));
      }
    }
    for (const auto& [address, count] : slow) {
      if (count > kSlowPerAddress) violation(fmt::format("{} holds {} slow readers at {} ms", address, count, now));
    }
  }

  void after_step(std::int64_t now) {
    std::uint64_t charged = 0;
    std::map<std::string, std::uint64_t> charged_per_address;
    for (const auto& [id, client] : by_id_) {
      if (client->state == Client::State::Reading && !client->caller_known) {
        charged += client->charged;
        charged_per_address[client->address] += client->charged;
      }
    }
    if (charged > kMemoryMax) violation(fmt::format("{} bytes charged at {} ms", charged, now));
    for (const auto& [address, bytes] : charged_per_address) {
      if (bytes > kMemoryPerAddressMax) violation(fmt::format("{} holds {} bytes at {} ms", address, bytes, now));
    }
    if (charged != table_.memory_charged()) {
      violation(fmt::format("the table counts {} bytes charged, the clients {}", table_.memory_charged(), charged));
    }
    if (table_.size() != by_id_.size()) violation("the table's count differs from its connections");
  }

  ConnectionTable table_;
  std::vector<Client> clients_;
  std::map<ConnectionId, Client*> by_id_;
  ConnectionId next_id_ = 1;
  std::mt19937 random_{79};
};

TEST(ConnectionTable, ThousandsOfConnectionsOfEveryKindWhereOnlyTheSlowGiveWay) {
  // For 40 s slow senders and idle connections renew every connection the table takes from them,
  // beside honest clients of every kind; then they stop, and more honest clients come than the
  // table holds.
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
  EXPECT_GT(simulation.refused_openings, 0u) << "with nothing to give way";
  EXPECT_GT(simulation.requests_done[Kind::Booker], 20'000u);
  EXPECT_GT(simulation.requests_done[Kind::Upload], 0u);
  EXPECT_GT(simulation.requests_done[Kind::LargeBooking], 0u);
  for (const Kind honest : {Kind::Booker, Kind::Upload, Kind::LargeBooking, Kind::Unknown}) {
    EXPECT_EQ(simulation.readers_closed[honest], 0u) << static_cast<int>(honest);
  }
  for (const Kind slow : {Kind::SlowBody, Kind::SlowHead, Kind::SlowUpload, Kind::SlowUnknown}) {
    EXPECT_GT(simulation.readers_closed[slow], 0u) << static_cast<int>(slow);
  }
}

}  // namespace
