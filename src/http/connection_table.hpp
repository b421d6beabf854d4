// The connection table's rules, apart from any socket and any clock: the server tells it what
// happens to each of its connections (one opens, a request's first bytes come, more are read, the
// head waits for its admission and gets it, a body is to be held in memory, the request is read,
// the connection waits for its next request or ends) and the time of each, and it answers which
// connections give way. A test drives it with a simulated clock; server.cpp acts on its answers.
//
// The rules:
// - Slots. The table holds `connections_max` connections, and one peer address (its address key:
//   an IPv6 address by its /64) `connections_per_peer_max` of them; a trusted proxy counts against
//   the table alone. A new connection that finds the table or its peer's share full takes the slot
//   of, in this order (of the peer's own connections when its share is full, else of anyone's):
//   1. the oldest idle connection, one waiting for its first or next request with nothing of it
//      arrived;
//   2. a reader below the least pace, chosen as below;
//   else it gets none (the server holds it until room frees). A request being handled or
//   answered never gives way.
// - Readers. A connection is a reader from the first byte of a request until its request is read,
//   unless its head was admitted with its caller known (the caller's own places bound it then).
//   A reader counts against its address (a trusted proxy's by the client it forwards, once its
//   head is read). While the server makes it wait (for its admission, for a 100 Continue) it is
//   nobody's to choose, and that time does not count.
// - The pace. A request keeps the least pace while the bytes it has sent reach
//   `read_bytes_per_second_min` over its age (the waits aside) less one `pace_step`: a small
//   request read in one go keeps it, and one that sends a byte a second falls below it about a
//   step after its first byte. A longer grace (a whole pace window) would let renewed slow
//   senders hold the table with connections that are always young.
// - Only the slow give way. A reader that keeps the pace is never chosen, for a newcomer, for its
//   address or for memory, however many connections its address holds. Among the readers that
//   may give way, the address (or forwarded client) holding the most of them gives first, and
//   within it the slowest (the bytes of its request over its age), the oldest on a tie; so an
//   address with one slow reader gives way only when no address holds more.
// - Checks (check(), which the server runs ten times a pace step, so that a reader gives way soon
//   after it falls below the pace): an address holds at most `slow_readers_per_address_max`
//   readers below the pace, its slowest giving way past that; while more than half of the table
//   is taken, every reader below the pace gives way; and a body that holds a place (a large
//   body's or a large reply's) keeps the pace at any fill, or gives way.
// - Memory. The bodies that readers will hold in memory (charge_memory: a body's announced length,
//   or its cap when it comes in chunks) share `reader_memory_bytes_max`, and those of one address
//   (or forwarded client) at most `reader_memory_bytes_per_address_max` of it, so that one party
//   keeping the pace cannot hold the budget whole. A body that does not fit takes the room of the
//   readers below the pace holding the most (of its own address for its share, of anyone for the
//   budget); when that is not enough, it is refused before any of it is read (the server answers
//   503 with Retry-After). A reader that keeps the pace never gives way for memory. A refused body
//   counts among its address's requests closed for memory (below).
// - Notes. The requests closed for each address are counted by why (a newcomer's room, the pace,
//   the address's slow readers, memory) and handed out by check() at most once a
//   `note_interval` per address, so that the log can tell an attack from an office behind one
//   address.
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
#include <vector>

namespace http {

using ConnectionId = std::uint64_t;

// Why a connection gives way.
enum class GiveWayReason : std::uint8_t {
  Room,         // a new connection takes its slot
  Pace,         // below the least pace past half the table, or with a place for its body
  SlowReaders,  // its address holds more readers below the pace than it may
  Memory,       // a new request's body needs the memory it holds
};

struct GiveWay {
  ConnectionId id = 0;
  GiveWayReason reason = GiveWayReason::Room;
  bool reading = false;  // it gives way as a reader (else as an idle connection)
};

struct ConnectionTableLimits {
  std::size_t connections_max = 1024;
  std::size_t connections_per_peer_max = 128;
  std::size_t slow_readers_per_address_max = 16;
  std::uint64_t read_bytes_per_second_min = 4 * 1024;
  std::chrono::milliseconds pace_step{1'000};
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
  std::size_t total() const { return room + pace + slow_readers + memory; }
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
  // the table's lock held, of an idle connection before it is chosen: false when its next request
  // is on its way after all (bytes wait in its socket). It must not call the table.
  Opening open(ConnectionId id, const std::string& peer, bool proxy, TimePoint now,
               const std::function<bool(ConnectionId)>& idle_may_close = {});
  // The connection waits for its next request with nothing of it arrived.
  void wait_for_request(ConnectionId id);
  // The first `bytes` of a request have been read (or came with the request before): the
  // connection is a reader that counts against `address` (empty: none yet, a proxy's connection).
  void begin_request(ConnectionId id, const std::string& address, std::uint64_t bytes, TimePoint now);
  // More bytes of the request have been read.
  void read(ConnectionId id, std::uint64_t bytes);
  // A trusted proxy's head is read: its request counts against the client it forwards.
  void count_against(ConnectionId id, const std::string& address);
  // The server makes the request wait (for its admission, for a 100 Continue), and no longer.
  void pause(ConnectionId id, TimePoint now);
  void resume(ConnectionId id, TimePoint now);
  // The head was admitted: with its caller known (it is a reader no longer), and whether its body
  // holds a place (it keeps the pace at any fill then).
  void admitted(ConnectionId id, bool caller_known, bool holds_place);
  struct Charge {
    bool charged = false;  // false: refused, nothing charged
    std::vector<GiveWay> giving_way;
  };
  // The request's body of `bytes` is to be held in memory while it is read. A reader admitted
  // with its caller is not charged.
  Charge charge_memory(ConnectionId id, std::uint64_t bytes, TimePoint now);
  // The request is read, refused or cut: the connection is no longer a reader.
  void end_request(ConnectionId id);
  // The connection is closing: neither idle nor a reader any more, though it keeps its slot
  // until close().
  void leave(ConnectionId id);
  // The connection has ended: its slot is free.
  void close(ConnectionId id);

  struct Check {
    std::vector<GiveWay> giving_way;
    std::vector<ClosedRequests> closed;  // the addresses due to be noted
  };
  // The checks (see above), as of `now`.
  Check check(TimePoint now);

  // More than half of the table is taken (a lock-free read).
  bool past_half() const;
  // Connections with a slot.
  std::size_t size() const;
  // The bytes charged for bodies held in memory.
  std::uint64_t memory_charged() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace http
