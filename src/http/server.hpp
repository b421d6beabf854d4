// The HTTP/1.1 server: io threads accept connections, read requests with a size cap and write
// replies; every request is handed to a bounded worker pool where the application (layers,
// router, handlers) runs as plain blocking code, and where a small reply is sent at once (see
// `send_now_bytes_max`). No worker waits for a client: a streamed reply is made whole before it
// is sent (see `reply_spool_folder`). HTTP/2 and TLS are left to a reverse proxy.
//
// No Boost in this header: Asio lives in the server's own files (server.cpp, server_impl.hpp),
// Beast in its sessions' (session.hpp, session.cpp, session_reply.cpp). Who holds a connection
// slot and who gives way is the connection table's to say (connection_table.hpp).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "http/message.hpp"

namespace http {

// Whose shares a request's places count against (ServerOptions::large_bodies_max,
// streamed_replies_max).
struct Holder {
  // "user <id>" for the signed-in user the admission found, "ip <address key>" for anyone else
  // (the client's address: the one a trusted proxy forwards, an IPv6 address by its /64). Empty:
  // the socket peer's address key.
  std::string caller;
  // The company the request works on, as checked on the head; empty where it is not known yet
  // (it comes with the body) or the route works on none.
  std::string company;
  // The caller holds an administrator's key: it may take the places kept for administrators.
  bool reserve = false;
  // With no company: the place counts against the pool that such signed-in callers share
  // (large_bodies_without_company_max) rather than against no company's share at all.
  bool pooled = false;
  // A pooled place also counts against the share of each company its caller works in (the one
  // its API key is bound to), so that no company's users hold more than its share by all routes
  // together.
  std::vector<std::string> companies;
};

// The answer to a head that goes to admission (ServerOptions::needs_admission).
struct HeadAdmission {
  // Set: the reply, sent before any of the body is read.
  std::optional<Response> refusal;
  // The large body the route takes from this caller; nullopt: the default cap, in memory.
  std::optional<LargeBody> large_body;
  Holder holder;
  // The route declares a LargeReply: its place is taken now, before the body is read and the
  // handler runs.
  bool large_reply = false;
};

// What runs for each request on a worker thread. It must answer every request (a handler that
// fails answers an error reply); an exception that escapes is answered with a bare 500.
using Application = std::function<Response(Request&)>;

struct ServerOptions {
  std::string address = "127.0.0.1";  // an IPv4 or IPv6 address, never a host name
  std::uint16_t port = 8080;          // 0 lets the system choose; port() reports it
  std::size_t io_threads = 1;
  std::size_t worker_threads = 8;
  // Requests queued for a worker; 0: as many as the connection table holds. A request that finds
  // the queue full waits behind it for a worker (its connection reads nothing more meanwhile, and
  // the wait does not count against its pace), among at most `connections_max` others: each
  // connection has at most one request at the workers, so only connections that gave up their
  // slot and still finish a request can find that full too. Those are refused with 503 and
  // Retry-After, and the once-a-minute note counts the waits and the refusals.
  std::size_t queue_capacity = 0;
  // The connection table (connection_table.hpp holds its rules whole). Open connections in all,
  // and of one peer address (an IPv6 address by its /64), so that one client cannot take every
  // slot; a trusted reverse proxy (`peer_is_proxy`) counts against the table alone, its visitors
  // sharing its address. A new connection that finds its peer's share full takes the slot of one
  // of the peer's own (its oldest idle connection, else its slowest reader below the least pace),
  // or is closed at once. One that finds the table full takes the slot of the oldest idle
  // connection, one that waits for its first or next request with nothing of it arrived; else of
  // a reader below the least pace (below) of a party past its even share, chosen from the party
  // that holds the most of them, its slowest; else it asks a slot back from the party (address,
  // or the client a trusted proxy forwards) holding the most slots past an even share of the
  // table among the parties present (those holding a slot, and the newcomer's), or, where none is
  // past it, from its own party. So a newcomer always gets a slot at once, and a party at or under
  // its even share never gives a reader's slot to another party. A reader that gives way is
  // answered 408 and closed about a pace step later (a fifth of read_pace_window, give or take
  // half of one), so that a client that opens a new connection as soon as one is cut does not
  // have its new connections take each other's places as fast as it can connect. A connection
  // asked back reads its current request to its end (at the least pace) and answers it, and any
  // request already received whole behind it, the last with `Connection: close`; no request it
  // received whole is lost. A request being handled and a reply being written are never cut: asked
  // back, their connection ends after the reply.
  //
  // The default holds 16 384 connections: an idle one costs the server about 8 KiB and one that
  // reads a head of 8 000 bytes about 16 KiB, besides the kernel's socket buffers and one open file
  // (bench/connection_cost.py), so a full table of readers is about 256 MiB, comfortable on a
  // server of 2 processors and 4 GiB. It needs four open files a connection; the start-up takes
  // what the hard limit of open files allows where that is less.
  std::size_t connections_max = 16'384;
  std::size_t connections_per_peer_max = 128;
  // Optional, asked on the io thread at every accept, and must be cheap (no database): whether the
  // peer is a trusted reverse proxy.
  std::function<bool(std::string_view peer)> peer_is_proxy;
  // Optional, asked on the io thread for every head a trusted proxy sends, and must be cheap (no
  // database): the address key (http::address_key) of the client it forwards, which that head's
  // request counts by among the readers of its address. Without it, a proxy's readers count
  // against no address.
  std::function<std::string(const Request& head)> forwarded_client;
  // Readers: connections from the first byte of a request until its body is read, except one
  // whose head was admitted with its caller known (see admit_head). A request keeps the least pace
  // while the bytes it has sent reach `read_bytes_per_second_min` over its age less one pace step
  // (a fifth of `read_pace_window`); the time the server makes it wait, for its admission on a
  // worker or for a 100 Continue, does not count. So a small request read in one go keeps it, and
  // a sender of a byte a second falls below it about a step after its first byte; a client sending
  // 512 KiB/s is far above it. The table checks ten times a pace step:
  // - an address (an IPv6 address by its /64; a trusted proxy's request by the client it forwards,
  //   once its head is read) holds at most `slow_readers_per_address_max` readers below the pace,
  //   its slowest giving way past that, however many readers that keep the pace it has: an office
  //   behind one address books in parallel as fast as it likes;
  // - while more than half of the table is taken, every reader below the pace gives way;
  // - a body that holds a place (a large body's, a large reply's) keeps the pace at any fill, and
  //   a large body's its own pace besides (below), or gives its place back;
  // - a connection asked back keeps the pace while it reads its last request, at any fill.
  // A reader that gives way is answered 408 where a reply can still be sent, and closed. A request
  // whose time-out below passes while it is read is answered 408 as well while the table is past
  // half; below half the time-outs close the connection without a word.
  std::size_t slow_readers_per_address_max = 16;
  std::size_t read_bytes_per_second_min = 4 * 1024;
  std::chrono::milliseconds read_pace_window{5'000};
  // The pace of a body that holds a large body's place, past its first `place_pace_grace`: the
  // bytes it has sent reach this rate over its age less the grace, or it gives the place back
  // (408). The places are few (see large_bodies_max), and the least pace would let a 25 MB upload
  // keep one for an hour and a half; at 64 KiB/s it has about six and a half minutes, which a
  // Dutch ADSL uplink of 1 Mbit/s still makes with room to spare. The places' Retry-After is
  // worked out from the same figures.
  std::uint64_t place_bytes_per_second_min = 64 * 1024;
  std::chrono::milliseconds place_pace_grace{10'000};
  // The bodies that readers hold in memory while they are read, for every request not admitted
  // with its caller known, charged for the bytes held as they arrive (never for the length a head
  // only announces) until a worker takes the request. An eighth of it is kept for bodies that are
  // small (64 KiB at most) or came whole with their head, so that a sign-in and a booking always
  // find room; slower bodies hold the rest at most. Bytes that do not fit take the room of the
  // readers below the pace holding the most, and else of the readers of the party holding the most
  // past an even share (this budget, or its part for slower bodies, over the parties holding any
  // of it, the newcomer's included), whatever their pace: they are answered 408 and closed. When
  // nobody may make room, the body is refused with 503 and a Retry-After of when the first other
  // holder must be done at the least pace (its announced length at the pace, plus a pace step,
  // less its age; at most 10 minutes), and its connection closed. One address (or forwarded
  // client), and one caller known at the head (a signed-in user, an API key's user) from however
  // many addresses, holds at most a quarter of it, so that bodies sent at the pace from one place
  // or by one caller cannot hold it whole: an office behind one address still has room for eight
  // bodies at the default cap at once.
  std::uint64_t reader_memory_bytes_max = std::uint64_t{64} << 20;
  std::uint64_t reader_memory_bytes_per_address_max = std::uint64_t{16} << 20;

  std::size_t header_size_max_bytes = 16 * 1024;
  std::size_t body_size_max_bytes = kDefaultBodySizeMaxBytes;
  // Optional, asked on the io thread for every head with a body, and must be cheap (no database):
  // the cap of its body unless its admission raises it, where that is below `body_size_max_bytes`
  // (a public route's small cap, see Router::body_size_max). `body_to_come`: not all of the body
  // arrived with the head.
  std::function<std::size_t(const Request& head, bool body_to_come)> body_size_max_of;
  // Optional, with `admit_head`: asked on the io thread for a head whose body is still to come
  // (not all of it arrived with the head), and must be cheap (no database): whether its caller
  // must be known before any of that body is read (the route needs credentials, see
  // Router::waits_for_caller). Such a head goes to `admit_head` as below, so that no body of a
  // caller without credentials is held; a body that arrived whole with its head is held already
  // and goes to its worker in one hop, where the layers refuse it.
  std::function<bool(const Request& head)> waits_for_caller;
  // Optional, both or neither: the admission of a head before its body is read and before it is
  // handled, for the way to a cap above the default (an upload) and for the places of large
  // replies. `needs_admission` is asked on the io thread for every head, and must be cheap (no
  // database): whether some route of the path might take a large body (asked only while some of
  // the body is still to come) or make a large reply (see LargeReply and
  // LargeBody::counted_whatever_size, asked whatever the body). Only for such a head is
  // `admit_head` asked, on a worker thread, before any of the body is read, spooled or staged:
  // the route the method and path reach decides its cap and whether it makes a large reply, and
  // the refusal of a method the path does not serve, a caller without credentials or one the
  // route's rights refuse; it names the holder of the request's places. It may fill in the head
  // (the caller it worked out), which the request keeps. Every other request keeps the default
  // cap, in memory. A refused body is never taken past the default cap: a body of at most
  // kPublicBodySizeMaxBytes still to come is read and dropped after the refusal and the
  // connection kept (unless the client waits for a 100 Continue, or asked to close); of a larger
  // one or one in chunks the connection reads and drops what follows for a short time and closes.
  std::function<bool(const Request& head, bool body_complete)> needs_admission;
  std::function<HeadAdmission(Request& head)> admit_head;
  // Places, each counted per caller (the admission's holder) and in all; beyond them a request
  // is refused at admission, before its body is read and its handler runs, with 429 (the caller's
  // share) or 503 (the server's, or a company's), and a Retry-After of the seconds until a place
  // it waits for must be free.
  //
  // Bodies above the default cap being read and handled, until their reply is sent: an admitted
  // caller still cannot hold more than this much memory or disk in flight, and the users behind
  // one proxy do not share one caller's places. One company's callers share a part of them, and a
  // few are kept for callers with an administrator's key, so that one company's uploads leave
  // room for everyone else's. A body whose company is not known at its head (it comes with the
  // body, or the route works on none) counts against the company the query names, where the caller
  // may address it, else against a pool of a few places that such bodies share and against each
  // company its caller works in (an administrator's counts against the server's room alone): so
  // no company's users hold more than a company's share by all routes together. A refusal's
  // Retry-After is when the first place it waits for frees at the latest: a body still arriving by
  // its bytes left at `place_bytes_per_second_min`, at most 10 minutes.
  std::size_t large_bodies_per_caller_max = 2;
  // At most half the places outside the administrators' less one, whatever is set here (see
  // company_share_within), so that two companies' users never take every place while a third's
  // wait.
  std::size_t large_bodies_per_company_max = 6;
  std::size_t large_bodies_max = 16;
  std::size_t large_bodies_reserved = 2;
  std::size_t large_bodies_without_company_max = 4;

  // The head of a connection's first request must arrive within this, so that connections opened
  // and left silent cannot hold their slots for the longer read time-out.
  std::chrono::milliseconds first_head_timeout{10'000};
  std::chrono::milliseconds idle_timeout{60'000};  // waiting for the next request on a connection
  // The idle and first-head time-outs while more than half of the connection table is taken.
  std::chrono::milliseconds busy_idle_timeout{5'000};
  // An idle connection that gives its slot up for a newcomer (its client's next request may be on
  // its way) waits this long for a request: one that comes is answered with `Connection: close`,
  // and without one the connection closes cleanly.
  std::chrono::milliseconds idle_grace{1'000};
  std::chrono::milliseconds read_timeout{60'000};  // reading one request's head and body
  // Writing a reply: each wait for room in the socket ends at the write time-out, and the whole
  // reply must be written within the write time-out plus its size at the least rate a client may
  // read at, so that a client that reads a trickle cannot hold a reply (its memory, its spool
  // file, its connection) for longer than an honest slow one would.
  std::chrono::milliseconds write_timeout{60'000};
  std::size_t reply_bytes_per_second_min = 16 * 1024;
  // A streamed reply (Response::producer) is made whole on the worker that ran the handler, the
  // producer is then destroyed, so that its pooled connection and read transaction go back at
  // once, and the io thread sends the result with a Content-Length: no worker and no connection
  // waits for a client that reads slowly or not at all. Up to `streamed_reply_memory_bytes_max`
  // it is kept in memory, beyond that in a private file in `reply_spool_folder` (the system's
  // temporary folder when empty) that has no name from the moment it is opened, so that it goes
  // away with its descriptor whatever happens. A reply that cannot be made whole (the producer
  // fails, the disk is full) answers the JSON storage error before any of it is sent.
  std::string reply_spool_folder;
  std::size_t streamed_reply_memory_bytes_max = 1024 * 1024;
  // Large replies (a streamed reply, a file made for one request: LargeReply) being made or sent,
  // as for large bodies, and per company too, with a few of all kept for callers with an
  // administrator's key: each holds memory or disk until its client has read it. A request to a
  // route that declares one takes its place at admission, a write like a read, so that a reply is
  // never thrown away once its change is made; it gives it back as soon as its reply turns out to
  // stay in memory. A route that makes one without declaring it is a fault of the route: its
  // reply takes a place once it is made (past the bounds for a write) and the log says so.
  // A reply whose company is not known at the head (a route whose company comes with the body)
  // counts as a body does, against the query's company, else the pool and its caller's companies.
  std::size_t streamed_replies_per_caller_max = 4;
  std::size_t streamed_replies_per_company_max = 12;
  std::size_t streamed_replies_max = 32;
  std::size_t streamed_replies_reserved = 4;
  std::size_t streamed_replies_without_company_max = 4;
  // The bytes of every reply spooled at one time (made_for_request files counted by their size),
  // and the free room kept on the disk of `reply_spool_folder` (beside the database) so that a
  // booking never fails for a reply's sake. Below either, a request to a route that declares a
  // large reply is refused with 503 at admission, before its handler runs; a read whose reply
  // passes either while it is made is refused with 503 instead of being sent; a write's reply,
  // whose change is made by then, is made past the byte bound, but never into the free room (it
  // then answers the storage error).
  std::uint64_t reply_spool_bytes_max = std::uint64_t{2} << 30;
  std::uint64_t spool_disk_free_bytes_min = std::uint64_t{256} << 20;
  // A reply held in memory up to this size is sent by the worker that made it, without waiting
  // for the io thread; what the socket does not take at once is written by the io thread. Larger
  // replies go to the io thread whole (no copy into one buffer).
  std::size_t send_now_bytes_max = 256 * 1024;
  // stop(): how long requests already being handled may take before their connections are cut.
  std::chrono::milliseconds drain_timeout{30'000};

  // Applied to the replies the server makes itself (413, 503, 400), so that they carry the same
  // standard headers as the application's replies. `head` holds what was read of the request.
  std::function<void(const Request& head, Response& reply)> decorate_refusal;
};

class Server {
 public:
  // Binds and starts serving at once. The error names the address when it cannot be bound.
  static core::Result<std::unique_ptr<Server>> start(ServerOptions options, Application application);
  ~Server();  // stop() when it was not called
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::uint16_t port() const;
  // "127.0.0.1:8080", "[::1]:8080"
  std::string local_endpoint() const;

  // Graceful stop: no new connections; idle connections are closed; requests already read are
  // answered (their connections then close) within the drain time-out; then the worker pool
  // finishes and the io threads end. Blocks until all that is done. Safe to call from any thread
  // except a worker of this server (a signal-waiting thread is the intended caller); a second
  // call waits for the first.
  void stop();
  // Blocks until stop() has completed.
  void wait();

  // Hands other blocking work (a background pass) to the request workers; false when their
  // queue is full or the server is stopping, and the task is dropped.
  bool try_submit(std::function<void()> task);

  // The requests waiting for a worker at this moment: those in its queue and those that found it
  // full. For tests and the operator's note.
  std::size_t requests_waiting_for_workers() const;

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace http
