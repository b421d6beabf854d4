// The connection table's rules, apart from any socket and any clock: the server tells it what
// happens to each of its connections (one opens, a request's first bytes come, more are read, the
// head waits for its admission and gets it, a body is to be held in memory, the request is read,
// the connection waits for its next request or ends) and the time of each, and it answers which
// connections give way. A test drives it with a simulated clock; server.cpp acts on its answers.
//
// The rules:
// - Slots. The table holds `connections_max` connections, and one peer address (its address key:
//   an IPv6 address by its /64) `connections_per_peer_max` of them; a trusted proxy counts against
//   the table alone. A new connection that finds its peer's share full takes the slot of one of
//   the peer's own: its oldest idle connection, else its slowest reader below the least pace, else
//   none (the server closes it). One that finds the table full takes its slot of the party holding
//   the most slots past its even share (see the even share below), in this order:
//   1. the oldest idle connection of that party or of the newcomer's own, one waiting for its next
//      request with nothing of it arrived (a connection that has sent nothing yet is not idle: its
//      first request may be on its way);
//   2. that of a reader below the least pace, chosen as below, of any party past its even share
//      (or of the newcomer's own party);
//   3. a slot asked back from that party, or, when no party is past its share, from the
//      newcomer's own.
//   A party at or under its even share never gives way to another party's newcomer, idle or
//   reading. Yet a newcomer always gets a slot, at once: where its party holds none, the others
//   hold the whole table among fewer parties than are present, so that one of them is past its
//   share, and where it holds some, its own party gives; it waits (the server holds it until room
//   frees) only in the moment when every connection that could give way is closing already.
//   Where the parties holding the most are tied, the newcomer's own gives first, else the one
//   whose reading began first (the oldest request being read by a reader the rules may choose),
//   else the first by name: an office whose requests are read at once holds its slots for what
//   it asks, while a party whose connections are always being read holds them by sending; and 64
//   parties of four filling a table of 256 are each past their share when a 65th party comes.
// - Parties and the even share. A connection counts against its party: its peer's address key, or
//   for a trusted proxy's connection the client its latest request is forwarded for (its peer's
//   address until a head names one). The parties present are those holding a slot, and the
//   newcomer's party when it holds none; the even share is the table over their number. A party is
//   past it when its slots times the parties present are more than the table: with 64 slots held
//   by four parties of 16, a fifth party's newcomer finds five present and an even share of 12.8,
//   and each of the four is past it.
// - Asked back. A connection asked back gives its slot up at once (the newcomer takes it), and the
//   server finishes what it received whole on that connection: the request it is reading is read
//   to its end and answered, with any request already received whole behind it, the last with
//   `Connection: close`; a request begun behind them is not begun. An idle connection that gives
//   its slot up is asked back too, whatever the reason: the server waits a short grace for a
//   request already on its way, answers one that comes with `Connection: close`, and else closes
//   the connection cleanly. Within its party the one asked is a connection whose request is being
//   handled or answered, else the reader whose request began first, else one that has sent
//   nothing yet or an idle one whose next request is on its way. Until its request is read it
//   keeps the least pace at any fill, or gives way as a slow reader does.
// - Readers. A connection is a reader from the first byte of a request until its request is read,
//   unless its head was admitted with its caller known (the caller's own places bound it then).
//   A reader counts against its address (a trusted proxy's by the client it forwards, once its
//   head is read). While the server makes it wait (for its admission, for a 100 Continue) it is
//   nobody's to choose, and that time does not count.
// - The pace. A request keeps the least pace while the bytes it has sent reach
//   `read_bytes_per_second_min` over its age (the waits aside) less one `pace_step`: a small
//   request read in one go keeps it, and one that sends a byte a second falls below it about a
//   step after its first byte. A longer grace (a whole pace window) would let renewed slow
//   senders hold the table with connections that are always young. A body that holds a large
//   body's place keeps a pace of its own besides: `place_bytes_per_second_min` over its age less
//   `place_pace_grace`, so that the few places are not held by bodies that trickle in.
// - Who gives way. Among the readers below the pace that may give way, the party holding the most
//   of them gives first, and within it the slowest (the bytes of its request over its age), the
//   oldest on a tie; so a party with one slow reader gives way only when no party holds more. A
//   reader that keeps the pace gives its slot only when asked back, and its memory only to
//   another party's body while its own party holds more than an even share (see Memory).
// - Checks (check(), which the server runs ten times a pace step, so that a reader gives way soon
//   after it falls below the pace): an address holds at most `slow_readers_per_address_max`
//   readers below the pace, its slowest giving way past that; while more than half of the table
//   is taken, every reader below the pace gives way; a body that holds a place (a large body's or
//   a large reply's) keeps the pace at any fill, and a large body's its own pace too, or gives
//   way; and so does a connection asked back that is still reading.
// - Memory. The bodies that readers hold in memory share `reader_memory_bytes_max`, and those of
//   one address (or forwarded client) at most `reader_memory_bytes_per_address_max` of it, so that
//   one party keeping the pace cannot hold the budget whole; a body whose caller is known at its
//   head (a signed-in user, or an API key's) counts against that caller too, across addresses,
//   with the same share. An eighth of the budget (reserved_reader_memory) is kept for bodies that
//   came whole with their head or are small (at most kSmallBodyBytesMax): the others, the slow
//   ones, hold at most the rest together, so that a sign-in and a booking always find room. A body
//   is charged for the bytes it holds, as they arrive (hold_body, then read), up to its announced
//   length (or its cap when it comes in chunks), never for what it only announces, until a worker
//   takes its request (request_read, taken). Bytes that do not fit take the room of the readers
//   below the pace holding the most (of its own address or caller for their share, of anyone for
//   the budget or its slow part); when that is not enough for the budget or its slow part, the
//   reader holding the most of the party holding the most past an even share of it gives way
//   (the limit over the parties holding any of it, the newcomer's included), whatever its pace,
//   and so on while one is past it; never one of the newcomer's own party, nor for a newcomer
//   whose party would pass that share itself with what its body still needs of its announced
//   length (it would be refused soon all the same). When that is not enough either, the body is
//   refused (the server answers 503 and closes), with a Retry-After of when the first other
//   holder of what refused it must be done at the least pace: its announced bytes at the least
//   pace, plus a pace step, less its age, at most ten minutes. A refused body counts among its
//   address's requests closed for memory (below).
// - Notes. The requests closed for each address are counted by why (a newcomer's room, the pace,
//   the address's slow readers, memory), beside its connections asked back and its idle ones
//   asked to close, and handed out by check() at most once a `note_interval` per address, so that
//   the log can tell an attack from an office behind one address; and when slots were asked back,
//   an idle connection was asked to close, a newcomer waited or a body was refused for memory,
//   check() names, at most once a `note_interval`, the parties holding the most slots and the
//   most memory, and the callers holding the most memory, with their counts.
//
// Every call is safe from any thread (one mutex inside); ids unknown to the table (a connection
// that gave way, or never had a slot) are passed over.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace http {

using ConnectionId = std::uint64_t;

// Why a connection gives way.
enum class GiveWayReason : std::uint8_t {
  Room,         // a new connection takes its slot
  Share,        // asked back for a new connection: it finishes what it received whole, or, idle, answers
                // a request that comes within a grace, then closes
  Pace,         // below the least pace past half the table, or with a place for its body, or asked back
  SlowReaders,  // its address holds more readers below the pace than it may
  Memory,       // a new request's body needs the memory it holds
};

struct GiveWay {
  ConnectionId id = 0;
  GiveWayReason reason = GiveWayReason::Room;
  bool reading = false;  // it gives way as a reader (else as an idle connection, or one asked back)
};

struct ConnectionTableLimits {
  std::size_t connections_max = 16'384;
  std::size_t connections_per_peer_max = 128;
  std::size_t slow_readers_per_address_max = 16;
  std::uint64_t read_bytes_per_second_min = 4 * 1024;
  std::chrono::milliseconds pace_step{1'000};
  std::uint64_t place_bytes_per_second_min = 64 * 1024;
  std::chrono::milliseconds place_pace_grace{10'000};
  std::uint64_t reader_memory_bytes_max = std::uint64_t{64} << 20;
  std::uint64_t reader_memory_bytes_per_address_max = std::uint64_t{16} << 20;
  std::chrono::milliseconds note_interval{60'000};
};

// The requests of one address closed since it was last noted, by why.
struct ClosedRequests {
  std::string address;  // "other addresses" for those past the number of addresses counted apart
  std::size_t room = 0;
  std::size_t pace = 0;
  std::size_t slow_readers = 0;
  std::size_t memory = 0;
  std::size_t asked_back = 0;  // connections asked to close after their request (not closed requests)
  std::size_t idle_closed = 0;  // idle connections asked to close (not closed requests either)
  std::size_t total() const { return room + pace + slow_readers + memory; }
};

// A body of at most so many bytes may use the part of the readers' memory kept for small bodies
// and those that came whole with their head, however it arrives.
inline constexpr std::uint64_t kSmallBodyBytesMax = 64 * 1024;

// That part: an eighth of the budget.
inline std::uint64_t reserved_reader_memory(const ConnectionTableLimits& limits) {
  return limits.reader_memory_bytes_max / 8;
}

// Who held the table when it was crowded: slots were asked back, a newcomer waited or a body was
// refused for memory since it was last noted.
struct Crowding {
  std::size_t asked_back = 0;
  std::size_t idle_closed = 0;
  std::size_t waited = 0;
  std::size_t refused_for_memory = 0;
  std::size_t connections = 0;  // with a slot, now
  std::size_t parties = 0;      // holding one
  std::vector<std::pair<std::string, std::size_t>> most_slots;     // the parties holding the most, most first
  std::vector<std::pair<std::string, std::uint64_t>> most_memory;  // bytes of bodies being read
  std::vector<std::pair<std::string, std::uint64_t>> most_memory_of_callers;
};

class ConnectionTable {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  explicit ConnectionTable(ConnectionTableLimits limits);
  ~ConnectionTable();
  ConnectionTable(const ConnectionTable&) = delete;
  ConnectionTable& operator=(const ConnectionTable&) = delete;

  const ConnectionTableLimits& limits() const;

  struct Opening {
    bool admitted = false;  // the connection has a slot
    // Not admitted because the table is full and nothing in it may give way (rather than its
    // peer's share): asked again, it may find room once a reader falls below the pace or a
    // connection ends.
    bool may_wait = false;
    std::optional<GiveWay> giving_way;  // whose slot it took
  };
  // A connection from `peer` (its address key) asks for a slot. `idle_may_close` is asked, with
  // the table's lock held, of an idle connection before it is chosen as idle: false when its next
  // request has begun to arrive after all (bytes wait in its socket), and then it is passed over.
  // It must not call the table.
  Opening open(ConnectionId id, const std::string& peer, bool proxy, TimePoint now,
               const std::function<bool(ConnectionId)>& idle_may_close = {});
  struct Charge {
    bool charged = true;  // false: refused, the body gives up what it held
    std::vector<GiveWay> giving_way;
    std::uint32_t retry_after_seconds = 0;  // when refused: when the first other holder must be done
  };
  // The connection waits for its next request with nothing of it arrived: idle, once a request
  // has begun on it.
  void wait_for_request(ConnectionId id);
  // The first `bytes` of a request have been read (or came with the request before): the
  // connection is a reader that counts against `address` (empty: none yet, a proxy's connection).
  void begin_request(ConnectionId id, const std::string& address, std::uint64_t bytes, TimePoint now);
  // More bytes of the request have been read; a body held in memory is charged for them (see
  // hold_body), and refused when they do not fit.
  Charge read(ConnectionId id, std::uint64_t bytes, TimePoint now);
  // A trusted proxy's head is read: its request counts against the client it forwards.
  void count_against(ConnectionId id, const std::string& address);
  // The server makes the request wait (for its admission, for a 100 Continue), and no longer.
  void pause(ConnectionId id, TimePoint now);
  void resume(ConnectionId id, TimePoint now);
  // The head was admitted: with its caller known (it is a reader no longer), and whether its body
  // holds a place (it keeps the pace at any fill then), a large body's (its own pace too).
  void admitted(ConnectionId id, bool caller_known, bool holds_place, bool holds_body_place = false);
  // The request's body is held in memory while it is read, up to `bytes_max` (its announced
  // length, or its cap): charged now for the `held` bytes of it already read, and then for the
  // bytes that read() tells, as they arrive; against its party, and against `caller` where its
  // caller is known (empty: not known). A reader admitted with its caller is not charged.
  Charge hold_body(ConnectionId id, std::uint64_t held, std::uint64_t bytes_max, TimePoint now,
                   const std::string& caller = {});
  // The request is read, refused or cut: the connection is no longer a reader.
  void end_request(ConnectionId id);
  // The request is read whole and goes to a worker: the connection is no longer a reader, but
  // the bytes its body holds stay charged until a worker takes it (taken()), so that bodies that
  // wait behind a full worker queue still count against the memory readers share.
  void request_read(ConnectionId id);
  // A worker has taken the request read last: its body is charged no more.
  void taken(ConnectionId id);
  // The connection is closing: neither idle nor a reader any more, though it keeps its slot
  // until close().
  void leave(ConnectionId id);
  // The connection has ended: its slot is free.
  void close(ConnectionId id);

  struct Check {
    std::vector<GiveWay> giving_way;
    std::vector<ClosedRequests> closed;  // the addresses due to be noted
    std::optional<Crowding> crowding;    // due to be noted
  };
  // The checks (see above), as of `now`.
  Check check(TimePoint now);

  // More than half of the table is taken (a lock-free read).
  bool past_half() const;
  // Connections with a slot (one asked back has none).
  std::size_t size() const;
  // The bytes charged for bodies held in memory.
  std::uint64_t memory_charged() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace http
