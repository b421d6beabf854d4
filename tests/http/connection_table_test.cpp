// The connection table's rules without sockets, case by case: a simulated clock drives the table
// through the events a server tells it. The simulation of thousands of connections of every kind
// is connection_table_simulation_test.cpp.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "http/connection_table.hpp"
#include "http/simulated_clock.hpp"

namespace {

using http::ConnectionId;
using http::ConnectionTable;
using http::GiveWayReason;
using http_test::at;
using std::chrono::milliseconds;

http::ConnectionTableLimits small_limits() {
  http::ConnectionTableLimits limits;
  limits.connections_max = 8;
  limits.connections_per_peer_max = 8;
  limits.slow_readers_per_address_max = 2;
  return limits;
}

// Opens `id` from `peer` at `ms`, waiting for its first request with nothing of it sent (as the
// server tells it); whether it got a slot.
bool open_new(ConnectionTable& table, ConnectionId id, const std::string& peer, std::int64_t ms) {
  const auto opening = table.open(id, peer, false, at(ms));
  if (opening.admitted) table.wait_for_request(id);
  return opening.admitted;
}

// Opens `id` from `peer` at `ms`, which has had its first request read and answered and waits
// for its next with nothing of it arrived: an idle connection.
void open_idle(ConnectionTable& table, ConnectionId id, const std::string& peer, std::int64_t ms) {
  ASSERT_TRUE(open_new(table, id, peer, ms));
  table.begin_request(id, peer, 300, at(ms));
  table.end_request(id);
  table.wait_for_request(id);
}

// A reader from `peer` that began at `ms` with `bytes` of its request.
void open_reader(ConnectionTable& table, ConnectionId id, const std::string& peer, std::int64_t ms,
                 std::uint64_t bytes) {
  ASSERT_TRUE(open_new(table, id, peer, ms));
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
    for (ConnectionId id = 1; id <= 4; ++id) open_idle(table, id, "10.0.0." + std::to_string(id), 0);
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
  for (ConnectionId id = 1; id <= 4; ++id) open_idle(table, id, "10.0.0." + std::to_string(id), 0);
  open_reader(table, 9, "10.0.1.1", 0, 600);
  table.pause(9, at(100));
  EXPECT_TRUE(table.check(at(30'000)).giving_way.empty()) << "waiting for its admission";
  table.resume(9, at(30'000));
  table.admitted(9, false, false);
  EXPECT_TRUE(table.check(at(31'000)).giving_way.empty()) << "1.1 s of its own, 600 bytes";
  EXPECT_EQ(ids_of(table.check(at(31'300)).giving_way), std::set<ConnectionId>{9});
}

// A new connection that finds the table full takes, of the party it asks a slot of (the one
// holding the most past its even share) or of its own, the oldest idle connection (one whose next
// request is on its way aside), asked back; else a reader below the pace of a party past its
// share; else a slot asked back of the party holding the most. An idle connection of a party at or
// under its share is never taken, nor a slow reader of one, nor a new connection that has sent
// nothing yet (it is not idle): with a table of six held by four parties, the newcomers take from
// 10.0.0.1, past its share with three, until every party holds one; from then on each party holds
// more than an even share, and the slot comes from the party whose reading began first, else from
// the first by name.
TEST(ConnectionTable, ANewcomerTakesAnIdleSlotOfThePartyPastItsShareThenASlowReadersThenAsksOneBack) {
  auto limits = small_limits();
  limits.connections_max = 6;
  ConnectionTable table(limits);
  open_idle(table, 1, "10.0.0.2", 0);  // the oldest idle connection of all
  open_idle(table, 2, "10.0.0.1", 0);
  open_idle(table, 3, "10.0.0.1", 0);
  open_reader(table, 4, "10.0.0.1", 0, 10);  // below the pace from 1 s on
  open_reader(table, 5, "10.0.0.3", 0, 0);   // slower still, and alone
  ASSERT_TRUE(open_new(table, 6, "10.0.0.4", 0));  // nothing sent yet
  ASSERT_EQ(table.size(), 6u);

  const auto on_its_way = [](ConnectionId id) { return id != 2; };  // 2's next request is on its way
  const auto newcomer = [&](ConnectionId id, const std::string& party) {
    const auto opening = table.open(id, party, false, at(2'000), on_its_way);
    EXPECT_TRUE(opening.admitted) << party;
    EXPECT_EQ(table.size(), 6u);
    return opening.giving_way.value_or(http::GiveWay{});
  };
  struct Gave {
    ConnectionId id;
    GiveWayReason reason;
    bool reading;
  };
  const auto expect = [](const http::GiveWay& gave, const Gave& expected, const char* why) {
    EXPECT_EQ(gave.id, expected.id) << why;
    EXPECT_EQ(gave.reason, expected.reason) << why;
    EXPECT_EQ(gave.reading, expected.reading) << why;
  };
  expect(newcomer(7, "10.0.0.5"), {3, GiveWayReason::Share, false},
         "10.0.0.1's idle one, asked back, and not 10.0.0.2's older one");
  expect(newcomer(8, "10.0.0.6"), {4, GiveWayReason::Room, true},
         "10.0.0.1's slow reader, not 10.0.0.3's slower one at its share");
  expect(newcomer(9, "10.0.0.7"), {5, GiveWayReason::Room, true},
         "seven present, every party of one past its share: the slow reader");
  expect(newcomer(10, "10.0.0.8"), {2, GiveWayReason::Share, false},
         "no reader left: the first by name, its idle one whose request is on its way");
  expect(newcomer(11, "10.0.0.9"), {1, GiveWayReason::Share, false}, "then the next by name, idle");

  // The closes are noted by address: the idle connections asked to close apart.
  std::map<std::string, std::pair<std::size_t, std::size_t>> room_and_idle;
  for (const auto& closed : table.check(at(2'100)).closed) {
    room_and_idle[closed.address] = {closed.room, closed.idle_closed};
    EXPECT_EQ(closed.asked_back, 0u) << closed.address;
  }
  using Noted = std::map<std::string, std::pair<std::size_t, std::size_t>>;
  EXPECT_EQ(room_and_idle, (Noted{{"10.0.0.1", {1, 2}}, {"10.0.0.2", {0, 1}}, {"10.0.0.3", {1, 0}}}));
}

// The reader that makes room comes from where the crowd is: the address holding the most readers
// below the pace gives first, its slowest one, even where another address's one reader is slower;
// a slow reader of an address at or under its even share gives way to no other address; and when
// it is the peer's own share that is full, the peer's own slow reader gives way.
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
  // Now each other address holds one, under an even share of 5/4: the newcomer's own address,
  // past it with two, gives back the older of its slots, and the slowest reader of all stays.
  opening = table.open(8, "10.0.0.9", false, at(5'000));
  ASSERT_TRUE(opening.admitted && opening.giving_way);
  EXPECT_EQ(opening.giving_way->id, 6u);
  EXPECT_EQ(opening.giving_way->reason, GiveWayReason::Share);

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

// The even share: the table over the parties present, those holding a slot and the newcomer's.
// With the table held by readers that keep the pace, the newcomer's slot is asked back from the
// party holding the most past that share (the newcomer's own on a tie, else the one whose reading
// began first), or from its own party where every party is at its share; never from a party at or
// under it.
TEST(ConnectionTable, ASlotIsAskedBackFromThePartyHoldingTheMostPastAnEvenShare) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, int>> holders;
    std::string newcomer;
    std::string gives;
  };
  const std::vector<Case> cases = {
      {"four parties of 16, a fifth's newcomer: 12.8 each", {{"a", 16}, {"b", 16}, {"c", 16}, {"d", 16}}, "e", "a"},
      {"the party holding the most", {{"a", 40}, {"b", 24}}, "c", "a"},
      {"one past a share of 32, the other under it", {{"a", 33}, {"b", 31}}, "b", "a"},
      {"every party at its share: the newcomer's own", {{"a", 32}, {"b", 32}}, "b", "b"},
      {"a tie past the share: the newcomer's own", {{"a", 24}, {"b", 24}, {"c", 16}}, "b", "b"},
      {"a tie past the share: the party whose reading began first", {{"b", 24}, {"a", 24}, {"c", 16}}, "c", "b"},
      {"a party of one under its share keeps it", {{"a", 63}, {"b", 1}}, "c", "a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto limits = small_limits();
    limits.connections_max = 64;
    limits.connections_per_peer_max = 64;
    ConnectionTable table(limits);
    std::map<ConnectionId, std::string> party_of;
    ConnectionId next = 1;
    for (const auto& [party, count] : c.holders) {
      for (int i = 0; i < count; ++i) {
        party_of[next] = party;
        open_reader(table, next++, party, 0, 1'000'000);  // far above the pace
      }
    }
    ASSERT_EQ(table.size(), 64u);
    const auto opening = table.open(next, c.newcomer, false, at(2'000));
    ASSERT_TRUE(opening.admitted);
    ASSERT_TRUE(opening.giving_way);
    EXPECT_EQ(opening.giving_way->reason, GiveWayReason::Share);
    EXPECT_TRUE(opening.giving_way->reading);
    EXPECT_EQ(party_of[opening.giving_way->id], c.gives);
    EXPECT_EQ(table.size(), 64u) << "the newcomer holds the slot given back";
  }
}

// A slow reader of a party under its even share gives no slot to another party's newcomer: the
// slot is asked back from the party past it. Within that party a connection whose request is
// being handled goes first, then the reader whose request began first. One asked back holds no
// slot, keeps the least pace while it reads (at any fill), and is nobody's idle connection.
TEST(ConnectionTable, OneAskedBackGivesItsSlotAtOnceAndKeepsThePaceWhileItReads) {
  auto limits = small_limits();
  limits.connections_max = 8;
  ConnectionTable table(limits);
  open_reader(table, 1, "10.0.0.1", 0, 0);  // below the pace from 1 s on, and alone
  for (ConnectionId id = 2; id <= 8; ++id) open_reader(table, id, "10.0.0.2", static_cast<std::int64_t>(id), 100'000);
  table.end_request(5);  // handled
  auto opening = table.open(9, "10.0.0.3", false, at(3'000));
  ASSERT_TRUE(opening.admitted && opening.giving_way);
  EXPECT_EQ(opening.giving_way->id, 5u) << "the request being handled";
  EXPECT_EQ(opening.giving_way->reason, GiveWayReason::Share);
  opening = table.open(10, "10.0.0.3", false, at(3'000));
  ASSERT_TRUE(opening.admitted && opening.giving_way);
  EXPECT_EQ(opening.giving_way->id, 2u) << "the reader whose request began first";
  EXPECT_TRUE(opening.giving_way->reading);
  EXPECT_EQ(table.size(), 8u);

  // Past half, the slow reader of 10.0.0.1 goes for its pace; the one asked back keeps the pace.
  const auto checked = ids_of(table.check(at(3'100)).giving_way);
  EXPECT_EQ(checked, std::set<ConnectionId>{1});
  // Below half, the one asked back is still held to the pace, and a reader that is not is not.
  for (ConnectionId id : {3, 4, 6, 7, 8, 9, 10}) table.close(id);
  open_reader(table, 11, "10.0.0.4", 0, 0);
  ASSERT_FALSE(table.past_half());
  EXPECT_EQ(table.size(), 1u);
  EXPECT_EQ(ids_of(table.check(at(30'000)).giving_way), std::set<ConnectionId>{2})
      << "100 000 bytes over 29 s are below 4 096 B/s";
  // The handled one asked back is nobody's idle connection: a newcomer to a full table finds no
  // idle one to take, and asks a slot back instead.
  table.wait_for_request(5);
  for (ConnectionId id = 12; id <= 18; ++id) open_reader(table, id, "10.0.0.5", 30'000, 1'000'000);
  ASSERT_EQ(table.size(), 8u);
  opening = table.open(19, "10.0.0.6", false, at(30'000));
  ASSERT_TRUE(opening.admitted && opening.giving_way);
  EXPECT_EQ(opening.giving_way->reason, GiveWayReason::Share);
  EXPECT_EQ(opening.giving_way->id, 12u);
}

// A body that holds a large body's place keeps a pace of its own besides the least pace: the bytes
// it has sent reach 64 KiB/s over its age less a grace of 10 s. A body with only a large reply's
// place keeps the least pace alone.
TEST(ConnectionTable, ABodyWithALargeBodysPlaceKeepsAPaceOfItsOwn) {
  struct Case {
    const char* name;
    bool body_place;
    double bytes_per_second;  // sent evenly from its first byte
    std::uint64_t at_once;    // sent with its head
    std::int64_t checked_at_ms;
    bool gives_way;
  };
  const Case cases[] = {
      {"a 25 MB upload sent over six and a half minutes", true, 25e6 / 390, 0, 389'000, false},
      {"60 KiB/s, well past its grace", true, 60 * 1024, 0, 150'000, false},
      {"60 KiB/s, once 64 KiB/s over its age less 10 s passes it", true, 60 * 1024, 0, 170'000, true},
      {"1 MiB at once and then nothing, 16 s past its grace", true, 0, 1 << 20, 25'900, false},
      {"1 MiB at once and then nothing, 17 s past its grace", true, 0, 1 << 20, 27'100, true},
      {"nothing within its grace: the least pace", true, 0, 400, 5'000, true},
      {"1 MiB at once with a reply's place alone", false, 0, 1 << 20, 100'000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectionTable table(small_limits());
    open_reader(table, 1, "10.0.0.1", 0, c.at_once);
    table.admitted(1, true, !c.body_place, c.body_place);
    table.read(1, static_cast<std::uint64_t>(c.bytes_per_second * static_cast<double>(c.checked_at_ms) / 1000.0),
               at(c.checked_at_ms));
    const auto gone = table.check(at(c.checked_at_ms)).giving_way;
    EXPECT_EQ(gone.size() == 1, c.gives_way);
    if (!gone.empty()) {
      EXPECT_EQ(gone[0].reason, GiveWayReason::Pace);
    }
  }
}

// A body is charged for the bytes it holds as they arrive, not for the length its head announces:
// forty heads that announce 2 MiB each and send a few hundred bytes hold a few KiB of the budget,
// and a body that comes at the pace is refused at the read that passes it, where nobody is past
// an even share, with a Retry-After of when the first other holder must be done at the least pace.
TEST(ConnectionTable, ABodyIsChargedForTheBytesItHoldsAsTheyArrive) {
  auto limits = small_limits();
  limits.connections_max = 64;
  limits.connections_per_peer_max = 64;
  limits.reader_memory_bytes_max = 1'000'000;  // of which slow bodies hold 875 000
  limits.reader_memory_bytes_per_address_max = 1'000'000;
  ConnectionTable table(limits);
  for (ConnectionId id = 1; id <= 40; ++id) {
    open_reader(table, id, "10.0.1." + std::to_string(id % 5), 0, 500);
    ASSERT_TRUE(table.hold_body(id, 300, 2u << 20, at(0)).charged);
  }
  EXPECT_EQ(table.memory_charged(), 40u * 300u);
  for (ConnectionId id = 1; id <= 40; ++id) table.end_request(id);

  open_reader(table, 41, "10.0.0.1", 0, 100);
  ASSERT_TRUE(table.hold_body(41, 0, 2'000'000, at(0)).charged);
  EXPECT_TRUE(table.read(41, 290'000, at(100)).charged);
  open_reader(table, 42, "10.0.0.2", 0, 100);
  ASSERT_TRUE(table.hold_body(42, 0, 700'000, at(0)).charged);
  EXPECT_TRUE(table.read(42, 290'000, at(100)).charged);
  open_reader(table, 43, "10.0.0.3", 0, 100);
  ASSERT_TRUE(table.hold_body(43, 0, 500'000, at(0)).charged);
  EXPECT_TRUE(table.read(43, 295'000, at(300)).charged);
  EXPECT_EQ(table.memory_charged(), 875'000u);
  const auto refused = table.read(43, 1, at(300));
  EXPECT_FALSE(refused.charged) << "one byte past the slow bodies' part, everyone keeps the pace, and 43 would "
                                   "pass an even share of it";
  EXPECT_TRUE(refused.giving_way.empty());
  // 42 announced 700 100 bytes: at 4 096 B/s it must be done 170.9 s after it began, plus a pace
  // step; it began 0.3 s ago.
  EXPECT_EQ(refused.retry_after_seconds, 172u);
  EXPECT_TRUE(table.read(43, 1'000, at(300)).charged) << "a refused body is charged nothing more";
  table.end_request(43);
  EXPECT_EQ(table.memory_charged(), 580'000u);
  const auto noted = table.check(at(400)).closed;
  ASSERT_EQ(noted.size(), 1u);
  EXPECT_EQ(noted[0].address, "10.0.0.3");
  EXPECT_EQ(noted[0].memory, 1u);

  // A body read whole is still held while it waits for a worker: it stays charged, and keeps
  // others out of the budget, until a worker takes it; it is no reader to give way meanwhile,
  // though its party holds more than an even share.
  EXPECT_TRUE(table.read(42, 100'000, at(400)).charged);
  table.request_read(42);
  EXPECT_EQ(table.memory_charged(), 680'000u);
  open_reader(table, 44, "10.0.0.4", 0, 100);
  ASSERT_TRUE(table.hold_body(44, 0, 500'000, at(400)).charged);
  EXPECT_FALSE(table.read(44, 200'000, at(400)).charged);
  table.taken(42);
  EXPECT_EQ(table.memory_charged(), 290'000u);
  table.taken(41);
  EXPECT_EQ(table.memory_charged(), 290'000u) << "a reader's body is charged until it is read whole";
}

// When slots were asked back or a body refused for memory, the check names the parties holding
// the most slots and the most memory, with their counts, at most once an interval.
TEST(ConnectionTable, ACrowdedTableNamesItsHoldersAtMostOnceAnInterval) {
  auto limits = small_limits();
  limits.connections_max = 8;
  limits.reader_memory_bytes_max = 1'000;
  ConnectionTable table(limits);
  for (ConnectionId id = 1; id <= 5; ++id) open_reader(table, id, "10.0.0.1", 0, 100'000);
  for (ConnectionId id = 6; id <= 8; ++id) open_reader(table, id, "10.0.0.2", 0, 100'000);
  ASSERT_TRUE(table.hold_body(6, 600, 600, at(0), "user u1").charged);
  EXPECT_TRUE(table.check(at(100)).crowding == std::nullopt) << "nothing crowded yet";
  ASSERT_TRUE(table.open(9, "10.0.0.3", false, at(200)).giving_way);
  EXPECT_FALSE(table.hold_body(7, 500, 500, at(200)).charged);
  const auto crowded = table.check(at(300)).crowding;
  ASSERT_TRUE(crowded);
  EXPECT_EQ(crowded->asked_back, 1u);
  EXPECT_EQ(crowded->refused_for_memory, 1u);
  EXPECT_EQ(crowded->connections, 8u);
  EXPECT_EQ(crowded->parties, 3u);
  using Slots = std::vector<std::pair<std::string, std::size_t>>;
  EXPECT_EQ(crowded->most_slots, (Slots{{"10.0.0.1", 4}, {"10.0.0.2", 3}, {"10.0.0.3", 1}}));
  using Memory = std::vector<std::pair<std::string, std::uint64_t>>;
  EXPECT_EQ(crowded->most_memory, (Memory{{"10.0.0.2", 600}}));
  EXPECT_EQ(crowded->most_memory_of_callers, (Memory{{"user u1", 600}}));
  ASSERT_TRUE(table.open(10, "10.0.0.3", false, at(400)).giving_way);
  EXPECT_FALSE(table.check(at(30'000)).crowding) << "within the interval";
  const auto later = table.check(at(60'300)).crowding;
  ASSERT_TRUE(later);
  EXPECT_EQ(later->asked_back, 1u);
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

// Bodies held in memory share one budget: a body that does not fit takes the memory of the slow
// reader holding the most, and with none below the pace, and nobody past an even share of the
// budget for it to take, it is refused, nothing charged.
TEST(ConnectionTable, BodiesInMemoryShareABudgetThatSlowReadersGiveWayForFirst) {
  auto limits = small_limits();
  limits.connections_max = 64;
  limits.reader_memory_bytes_max = 1'000'000;
  ConnectionTable table(limits);
  open_reader(table, 1, "10.0.0.1", 0, 300);
  ASSERT_TRUE(table.hold_body(1, 300'000, 300'000, at(0)).charged);
  open_reader(table, 2, "10.0.0.2", 0, 300);
  ASSERT_TRUE(table.hold_body(2, 600'000, 600'000, at(0)).charged);
  open_reader(table, 3, "10.0.0.3", 0, 300);
  ASSERT_TRUE(table.hold_body(3, 100'000, 100'000, at(0)).charged);
  table.read(3, 200'000, at(0));  // keeps the pace
  EXPECT_EQ(table.memory_charged(), 1'000'000u);

  open_reader(table, 4, "10.0.0.4", 3'000, 300);
  auto charge = table.hold_body(4, 500'000, 500'000, at(3'000));
  EXPECT_TRUE(charge.charged);
  ASSERT_EQ(charge.giving_way.size(), 1u);
  EXPECT_EQ(charge.giving_way[0].id, 2u) << "the slow reader holding the most";
  EXPECT_EQ(charge.giving_way[0].reason, GiveWayReason::Memory);
  EXPECT_EQ(table.memory_charged(), 900'000u);

  open_reader(table, 5, "10.0.0.5", 3'000, 300);
  charge = table.hold_body(5, 500'000, 500'000, at(3'000));
  EXPECT_FALSE(charge.charged) << "1's 300 000 are not enough, 3 and 4 keep the pace, and 5's party would "
                                  "pass an even share of the budget";
  EXPECT_TRUE(charge.giving_way.empty()) << "nobody gives way for a body refused all the same";
  EXPECT_EQ(table.memory_charged(), 900'000u);
  const auto noted = table.check(at(3'000)).closed;
  std::map<std::string, std::size_t> for_memory;
  for (const auto& closed : noted) for_memory[closed.address] = closed.memory;
  EXPECT_EQ(for_memory, (std::map<std::string, std::size_t>{{"10.0.0.2", 1}, {"10.0.0.5", 1}}))
      << "the one that gave way and the one refused";
  table.admitted(5, true, false);
  EXPECT_TRUE(table.hold_body(5, 500'000, 500'000, at(3'000)).charged) << "a caller known is not charged";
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
  ASSERT_TRUE(table.hold_body(1, 300'000, 300'000, at(0)).charged);
  open_reader(table, 2, "10.0.0.1", 0, 300);
  ASSERT_TRUE(table.hold_body(2, 100'000, 100'000, at(0)).charged);
  open_reader(table, 3, "10.0.0.2", 0, 300);
  ASSERT_TRUE(table.hold_body(3, 350'000, 350'000, at(0)).charged);
  table.read(1, 20'000, at(0));  // keeps the pace; 2 and 3 send nothing more

  open_reader(table, 4, "10.0.0.1", 500, 300);
  auto charge = table.hold_body(4, 50'000, 50'000, at(500));
  EXPECT_FALSE(charge.charged) << "the address's share is taken, and its readers still keep the pace";
  EXPECT_TRUE(charge.giving_way.empty());
  open_reader(table, 5, "10.0.0.3", 500, 300);
  EXPECT_TRUE(table.hold_body(5, 50'000, 50'000, at(500)).charged) << "another address's body fits the budget";

  open_reader(table, 6, "10.0.0.1", 3'000, 300);
  charge = table.hold_body(6, 100'000, 100'000, at(3'000));
  EXPECT_TRUE(charge.charged);
  ASSERT_EQ(ids_of(charge.giving_way), std::set<ConnectionId>{2})
      << "its own slow reader makes room, not the other address's slower one holding more";
  EXPECT_EQ(table.memory_charged(), 800'000u);

  open_reader(table, 7, "10.0.0.1", 3'000, 300);
  charge = table.hold_body(7, 100'000, 100'000, at(3'000));
  EXPECT_FALSE(charge.charged) << "1 keeps the pace and 6 is young: nothing of the address can give way";
  EXPECT_TRUE(charge.giving_way.empty()) << "nobody gives way for a body refused all the same";
  table.end_request(1);
  EXPECT_TRUE(table.hold_body(7, 100'000, 100'000, at(3'000)).charged) << "the share frees with the request";
  EXPECT_EQ(table.memory_charged(), 600'000u);
}

// Room for 64 connections, a budget of 800 000 bytes (of which slow bodies hold 700 000) and an
// address's share of all of it.
http::ConnectionTableLimits memory_limits() {
  auto limits = small_limits();
  limits.connections_max = 64;
  limits.connections_per_peer_max = 64;
  limits.reader_memory_bytes_max = 800'000;
  limits.reader_memory_bytes_per_address_max = 800'000;
  return limits;
}

// Readers 1 to 7 of 10.0.0.1, each holding 100 000 bytes of a body of 200 000 it began at 0 with
// its head of 100 bytes: the slow bodies' part whole, at the pace.
void fill_slow_part(ConnectionTable& table) {
  for (ConnectionId id = 1; id <= 7; ++id) {
    open_reader(table, id, "10.0.0.1", 0, 100'100);
    ASSERT_TRUE(table.hold_body(id, 100'000, 200'000, at(0)).charged);
  }
  EXPECT_EQ(table.memory_charged(), 700'000u);
}

// An eighth of the budget is kept for bodies that are small (64 KiB at most) or came whole with
// their head: the others hold at most the rest, however well they keep the pace.
TEST(ConnectionTable, SlowBodiesLeaveAnEighthOfTheBudgetToSmallOnesAndThoseThatCameWhole) {
  ConnectionTable table(memory_limits());
  fill_slow_part(table);
  struct Case {
    const char* name;
    std::uint64_t held;
    std::uint64_t announced;
    bool charged;
  };
  const Case cases[] = {
      {"a slow body", 0, 100'000, false},
      {"a small body to come", 0, 64 * 1024, true},
      {"a body whole with its head", 60'000, 60'000, true},
      {"one byte past a small body", 0, 64 * 1024 + 1, false},
  };
  ConnectionId next = 10;
  for (const auto& c : cases) {
    const ConnectionId id = next++;
    open_reader(table, id, "10.0.0.1", 0, 100 + c.held);
    auto charge = table.hold_body(id, c.held, c.announced, at(100));
    if (charge.charged) charge = table.read(id, c.announced - c.held, at(100));
    EXPECT_EQ(charge.charged, c.charged) << c.name;
    EXPECT_TRUE(charge.giving_way.empty()) << c.name;
    table.end_request(id);
  }
  EXPECT_EQ(table.memory_charged(), 700'000u);
}

// When the budget, or its part for slow bodies, is full of readers that keep the pace, the party
// holding the most past an even share of it (the limit over the parties holding any, the
// newcomer's included) gives way with the reader of it holding the most, until the body fits;
// the newcomer's own party never does, and a newcomer whose party would pass that share itself
// with the rest of its body is refused.
TEST(ConnectionTable, APartyPastAnEvenShareOfTheMemoryGivesWayForAnotherWhateverItsPace) {
  ConnectionTable table(memory_limits());  // slow bodies hold 700 000
  const auto slow_body = [&](ConnectionId id, const std::string& party, std::uint64_t held) {
    open_reader(table, id, party, 0, 100 + held);
    ASSERT_TRUE(table.hold_body(id, held, 2 * held, at(0)).charged);
  };
  slow_body(1, "10.0.0.1", 200'000);
  slow_body(2, "10.0.0.1", 150'000);
  slow_body(3, "10.0.0.2", 200'000);
  slow_body(4, "10.0.0.3", 100'000);
  slow_body(5, "10.0.0.3", 50'000);
  EXPECT_EQ(table.memory_charged(), 700'000u);

  // A fourth party: an even share of the slow part is 175 000, and 10.0.0.1 is past it the most.
  open_reader(table, 6, "10.0.0.4", 500, 100);
  auto charge = table.hold_body(6, 0, 175'000, at(500));
  ASSERT_TRUE(charge.charged);
  charge = table.read(6, 150'000, at(500));
  ASSERT_TRUE(charge.charged);
  ASSERT_EQ(charge.giving_way.size(), 1u);
  EXPECT_EQ(charge.giving_way[0].id, 1u) << "the reader holding the most of the party past its share the most";
  EXPECT_EQ(charge.giving_way[0].reason, GiveWayReason::Memory);
  EXPECT_TRUE(charge.giving_way[0].reading);
  // A fifth party: the share is 140 000, and 10.0.0.2 is past it the most now.
  open_reader(table, 7, "10.0.0.5", 600, 100);
  ASSERT_TRUE(table.hold_body(7, 0, 100'000, at(600)).charged);
  charge = table.read(7, 100'000, at(600));
  ASSERT_TRUE(charge.charged);
  EXPECT_EQ(ids_of(charge.giving_way), std::set<ConnectionId>{3});
  EXPECT_EQ(table.memory_charged(), 550'000u);
  // Among five parties then, 6 would hold 175 000 of 700 000 with the rest of its body: past its
  // even share of 140 000.
  slow_body(8, "10.0.0.6", 150'000);
  EXPECT_EQ(table.memory_charged(), 700'000u);
  charge = table.read(6, 25'000, at(700));
  EXPECT_FALSE(charge.charged);
  EXPECT_TRUE(charge.giving_way.empty());

  // A party whose own bodies hold the part gives nobody else's way: its newcomer is refused.
  ConnectionTable alone(memory_limits());
  fill_slow_part(alone);
  open_reader(alone, 8, "10.0.0.1", 500, 100);
  ASSERT_TRUE(alone.hold_body(8, 0, 100'000, at(500)).charged);
  charge = alone.read(8, 1'000, at(500));
  EXPECT_FALSE(charge.charged);
  EXPECT_TRUE(charge.giving_way.empty());
  // Each of them announced 200 100 bytes: done 48.9 s after its first byte at the least pace,
  // plus a step, half a second ago.
  EXPECT_EQ(charge.retry_after_seconds, 50u);
}

// A body whose caller is known counts against that caller too, across addresses, with the share
// of an address: past it, the caller's own readers below the pace make room, never another's,
// and else its body is refused, with a Retry-After of when the caller's first other body must be
// done at the least pace (at most ten minutes); another caller's body from the same address fits.
TEST(ConnectionTable, ACallersBodiesHoldAtMostAnAddresssShareAcrossAddresses) {
  auto limits = small_limits();
  limits.connections_max = 64;
  limits.connections_per_peer_max = 64;
  limits.reader_memory_bytes_max = 2'000'000;
  limits.reader_memory_bytes_per_address_max = 400'000;
  ConnectionTable table(limits);
  open_reader(table, 1, "10.0.0.1", 0, 200'100);
  ASSERT_TRUE(table.hold_body(1, 200'000, 4'000'000, at(0), "user u").charged);
  open_reader(table, 2, "10.0.0.2", 0, 100);
  ASSERT_TRUE(table.hold_body(2, 0, 3'000'000, at(0), "user u").charged);
  ASSERT_TRUE(table.read(2, 150'000, at(100)).charged);
  open_reader(table, 3, "10.0.0.3", 0, 100);
  ASSERT_TRUE(table.hold_body(3, 0, 1'000'000, at(0), "user u").charged);
  ASSERT_TRUE(table.read(3, 50'000, at(100)).charged);

  auto charge = table.read(3, 1, at(500));
  EXPECT_FALSE(charge.charged) << "u holds 400 000, from three addresses";
  EXPECT_TRUE(charge.giving_way.empty());
  // 2 announced 3 000 100 bytes: 733 s at the least pace, past ten minutes.
  EXPECT_EQ(charge.retry_after_seconds, 600u);
  table.end_request(3);

  open_reader(table, 4, "10.0.0.3", 500, 100);
  ASSERT_TRUE(table.hold_body(4, 0, 300'000, at(500), "user v").charged);
  EXPECT_TRUE(table.read(4, 300'000, at(500)).charged) << "another caller from the same address";
  open_reader(table, 5, "10.0.0.3", 500, 100);
  ASSERT_TRUE(table.hold_body(5, 0, 100'000, at(500)).charged);
  EXPECT_TRUE(table.read(5, 50'000, at(500)).charged) << "a caller not known: its address alone";

  // A caller's own reader below the pace makes room for its body from another address.
  open_reader(table, 6, "10.0.0.4", 0, 100);
  ASSERT_TRUE(table.hold_body(6, 300'000, 600'000, at(0), "user w").charged);
  open_reader(table, 7, "10.0.0.5", 3'000, 100);
  ASSERT_TRUE(table.hold_body(7, 0, 400'000, at(3'000), "user w").charged);
  charge = table.read(7, 350'000, at(3'000));
  EXPECT_TRUE(charge.charged);
  EXPECT_EQ(ids_of(charge.giving_way), std::set<ConnectionId>{6}) << "w's own slow reader";
  EXPECT_EQ(table.memory_charged(), 1'050'000u);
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

}  // namespace
