// One connection of the server: Beast reads its requests (session.cpp) and writes its replies
// (session_reply.cpp); what it holds and when it gives way are the connection table's and the
// places' to say (server_impl.hpp). Included by those two files alone: it brings in Beast.
#pragma once

#include <sys/mman.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/associator.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/span_body.hpp>
#include <boost/beast/http/string_body.hpp>

#include "decode/body.hpp"
#include "http/server_impl.hpp"

namespace http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

// A request body handed piece by piece to a sink as it arrives (a spool file, or a route's own
// sink, see LargeBody::sink): memory holds one read buffer at a time. Once the sink has failed
// (a full disk) the rest of the body is read and dropped, so that the client, which is still
// sending, gets to read the error reply instead of a reset.
struct SinkBody {
  struct value_type {
    BodySink* sink = nullptr;
    std::optional<core::DomainError> failure;
  };
  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(bhttp::header<isRequest, Fields>&, value_type& body) : body_(body) {}
    void init(const boost::optional<std::uint64_t>&, beast::error_code& ec) { ec = {}; }
    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
      std::size_t total = 0;
      for (const auto piece : beast::buffers_range_ref(buffers)) {
        if (!body_.failure) {
          auto taken = body_.sink->put(std::string_view(static_cast<const char*>(piece.data()), piece.size()));
          if (!taken) body_.failure = taken.error();
        }
        total += piece.size();
      }
      ec = {};
      return total;
    }
    void finish(beast::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

// Asks the kernel to back the whole 2 MiB pages inside [data, data + size) with large pages when
// they are first written, for a body of 4 MiB or more. A fresh buffer of tens of MiB is otherwise
// faulted in 4 KiB at a time, and on a virtual machine those thousands of faults cost more than
// receiving the bytes; a smaller body costs few faults anyway.
inline constexpr std::size_t kReservedBodyBytes = 4 * 1024 * 1024;  // and the large pages' threshold
inline constexpr std::size_t kFirstReserveBytes = 64 * 1024;

inline void advise_large_pages(char* data, std::size_t size) {
  constexpr std::size_t kLargePageBodyBytes = kReservedBodyBytes;
  constexpr std::uintptr_t kLargePageBytes = 2 * 1024 * 1024;
  if (size < kLargePageBodyBytes) return;
  const auto begin = (reinterpret_cast<std::uintptr_t>(data) + kLargePageBytes - 1) & ~(kLargePageBytes - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(kLargePageBytes - 1);
  if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

// A request body kept in memory. Unlike Beast's string body it neither zero-fills the string
// before copying each read into it nor leaves a large body's memory to 4 KiB faults: a large
// body's announced length (one admitted with its caller, past the default cap) is reserved once
// and advised for large pages before the first byte lands. A smaller one grows as its bytes
// arrive, as the memory readers share is charged for it: reserved at its announced length, a
// body that announces 2 MiB and sends a few bytes would hold memory it was never charged for.
struct InMemoryBody {
  using value_type = std::string;
  static std::uint64_t size(const value_type& body) { return body.size(); }
  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(bhttp::header<isRequest, Fields>&, value_type& body) : body_(body) {}
    void init(const boost::optional<std::uint64_t>& length, beast::error_code& ec) {
      if (length) {
        if (*length > body_.max_size()) {
          ec = bhttp::error::buffer_overflow;
          return;
        }
        const std::uint64_t reserved =
            *length >= kReservedBodyBytes ? *length : std::min<std::uint64_t>(*length, kFirstReserveBytes);
        body_.reserve(static_cast<std::size_t>(reserved));
        advise_large_pages(body_.data(), body_.capacity());
      }
      ec = {};
    }
    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
      const std::size_t extra = beast::buffer_bytes(buffers);
      if (extra > body_.max_size() - body_.size()) {
        ec = bhttp::error::buffer_overflow;
        return 0;
      }
      for (const auto piece : beast::buffers_range_ref(buffers)) {
        body_.append(static_cast<const char*>(piece.data()), piece.size());
      }
      ec = {};
      return extra;
    }
    void finish(beast::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

// The socket as a request's parser reads it: the connection table is told the bytes of every
// read, which its least pace, its choice of who gives way and the memory a body holds go by, and
// the time of the last read that brought any is kept, which a body's time-out of silence goes by.
// A read whose bytes the memory readers share cannot take ends with `kMemoryRefused`.
class CountingStream;

template <class Handler>
struct CountedRead {
  Handler handler;
  CountingStream* stream;
  void operator()(beast::error_code ec, std::size_t read);
};

}  // namespace http

// A counted read completes as the read it wraps would: on that handler's executor, with its
// allocator and its cancellation.
template <template <typename, typename> class Associator, typename Handler, typename DefaultCandidate>
struct boost::asio::associator<Associator, http::CountedRead<Handler>, DefaultCandidate> {
  using type = typename Associator<Handler, DefaultCandidate>::type;
  static type get(const http::CountedRead<Handler>& read) noexcept {
    return Associator<Handler, DefaultCandidate>::get(read.handler);
  }
  static auto get(const http::CountedRead<Handler>& read, const DefaultCandidate& candidate) noexcept
      -> decltype(Associator<Handler, DefaultCandidate>::get(read.handler, candidate)) {
    return Associator<Handler, DefaultCandidate>::get(read.handler, candidate);
  }
};

namespace http {

class CountingStream {
 public:
  using executor_type = tcp::socket::executor_type;
  // What a read ends with when the body it brings does not fit in the memory readers share.
  static constexpr auto kMemoryRefused = boost::asio::error::no_buffer_space;

  // `counted` adds up every read's bytes too (what a place's body has sent, see BodyProgress).
  CountingStream(tcp::socket& socket, Server::Impl& server, ConnectionId id, std::atomic<std::uint64_t>& counted,
                 SteadyClock::time_point& last_read)
      : socket_(&socket), server_(&server), id_(id), counted_(&counted), last_read_(&last_read) {}
  executor_type get_executor() noexcept { return socket_->get_executor(); }
  template <class Buffers, class Handler>
  void async_read_some(const Buffers& buffers, Handler&& handler) {
    socket_->async_read_some(buffers, CountedRead<std::decay_t<Handler>>{std::forward<Handler>(handler), this});
  }
  // Tells the table of a read; a body refused for memory turns it into an error.
  void counted(beast::error_code& ec, std::size_t read) {
    if (read == 0) return;
    counted_->fetch_add(read, std::memory_order_relaxed);
    *last_read_ = SteadyClock::now();
    auto charge = server_->table.read(id_, read, *last_read_);
    server_->give_way(charge.giving_way);
    if (!charge.charged) {
      refused_retry_after_ = charge.retry_after_seconds;
      if (!ec) ec = kMemoryRefused;
    }
  }
  // The Retry-After of the body refused for memory (0: none was).
  std::uint32_t refused_retry_after() const { return refused_retry_after_; }

 private:
  tcp::socket* socket_;
  Server::Impl* server_;
  ConnectionId id_;
  std::atomic<std::uint64_t>* counted_;
  std::uint32_t refused_retry_after_ = 0;
  SteadyClock::time_point* last_read_;
};

template <class Handler>
void CountedRead<Handler>::operator()(beast::error_code ec, std::size_t read) {
  stream->counted(ec, read);
  std::move(handler)(ec, read);
}

class Session;

// Every asynchronous step of a session completes into one handler type, so Asio's and Beast's
// composed operations are instantiated once per operation instead of once per lambda.
struct Step {
  std::shared_ptr<Session> self;
  void (Session::*next)(beast::error_code, std::size_t);
  void operator()(beast::error_code ec, std::size_t bytes);
};

// A reply body that points at a kept text instead of holding a copy.
using SpanBody = bhttp::span_body<const char>;

// What a body or a reply that could not be stored is answered with: the storage error, as a
// booking on a full disk gets it (the cause goes to the log, never to the client).
Response storage_error_reply(const core::DomainError& failure);

// A refusal for a busy server: 429 with `own_text` for the caller's own share, else 503, each with
// the seconds until a place it waits for must be free.
Response busy_reply(const PlaceRefusal& refused, std::string_view own_text);

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, Server::Impl& server, ConnectionId id, std::string peer, std::string peer_key,
          bool proxied);
  ~Session();

  void start();
  // Called by Server::stop from another thread: an idle connection is closed now, a busy one
  // closes after its reply.
  void on_stop();
  // Called from another thread once the connection table has taken the session's slot (for a new
  // connection, for its address's slow readers, for its pace or for memory): if it waits for its
  // first or next request with nothing of it arrived, it waits a short grace for one on its way,
  // which it answers with `Connection: close`, and else closes cleanly (see begin_grace); answered
  // 408 and closed a moment later (about a pace step), its places given back at once, if it was
  // chosen as a reader and is still reading, not waiting for its admission; else it ends after
  // the request it is reading or answering. One asked back for a newcomer's slot is never cut: it
  // answers the request it reads or handles and every request already received whole behind it,
  // the last with `Connection: close`, and then closes (the table holds it to the pace while it
  // reads); asked back after a reply that said the connection stays open, it waits the grace.
  //
  // The moment's wait is for a client that opens a new connection as soon as one is cut: each
  // new one takes the place of another of its own, and cut at once, they would follow each other
  // as fast as it can connect, with the io thread busy with nothing else.
  void give_way(const GiveWay& giving_way);

 private:
  enum class State { Idle, Reading, Processing, Writing, Closing };

  const ServerOptions& options() const { return server_.options; }
  ConnectionTable& table() const { return server_.table; }
  Step step(void (Session::*next)(beast::error_code, std::size_t)) { return Step{shared_from_this(), next}; }

  // ---- reading (session.cpp) -----------------------------------------------------------------
  void arm_timer(std::chrono::milliseconds timeout) { arm_timer_until(SteadyClock::now() + timeout); }
  void arm_timer_until(SteadyClock::time_point deadline);
  void begin_grace();
  void disarm_timer() { timer_.cancel(); }
  void read_head();
  void begin_request();
  void stop_reading();
  void cut_short();
  // The connection ends after this request: the server stops, or it gave its slot up.
  bool ending() const { return server_.stopping.load() || evicted_.load(); }
  // Whether the reply of this request keeps the connection: what `keep_alive` asks, unless the
  // connection ends; one asked back keeps it only for a next request received whole already.
  bool keeps_after(bool keep_alive);
  bool whole_request_waits();
  bool next_request_begun() const;
  void on_head(beast::error_code ec, std::size_t);
  void on_admitted(HeadAdmission admission);
  SteadyClock::time_point held_until() const;
  BodyProgress body_progress() const;
  void refuse_head(Response response);
  void refuse_admission(Response response);
  void drain_body();
  void on_drained_body(beast::error_code ec, std::size_t);
  bool wants_continue() const;
  bool body_arrived() const;
  void refuse_place(const PlaceRefusal& refused, std::string_view own_text);
  Holder holder_of(const Request& request) const;
  void continue_after_head();
  void on_continue(beast::error_code ec, std::size_t);
  void read_body();
  void on_body(beast::error_code ec, std::size_t);
  void fill_head(const bhttp::request_header<>& header, std::string target);
  decode::Rejection oversized_refusal() const;
  void refuse(const decode::Rejection& rejection) { refuse(rejection.status, rejection.text); }
  void refuse(int status, std::string text) { refuse(Response::text(status, std::move(text))); }
  void refuse(Response response);
  void decorate(const Request& request, Response& response) const;
  void linger();
  void drain();
  void on_drained(beast::error_code ec, std::size_t bytes);
  void close();
  // Tells the sessions the table chose for this one's sake that they give way.
  void make_way(const std::vector<GiveWay>& giving_way) { server_.give_way(giving_way); }

  // ---- replying (session_reply.cpp) ----------------------------------------------------------
  void process(Request& request);
  void send_reply_now(Response response);
  Response make_whole(const Request& request, Response response);
  std::optional<Response> take_undeclared_place(const Request& request);
  const std::string& spool_folder() const { return server_.reply_spool_folder; }
  void write_file_reply(Response response, std::string what);
  void on_file_head(beast::error_code ec, std::size_t);
  void send_file();
  void end_file_reply(bool complete);
  void write_reply(Response response, bool keep_alive);
  void start_reply_clock(std::uint64_t bytes);
  std::chrono::milliseconds wait_allowance() const;
  void write_out(std::array<asio::const_buffer, 2> buffers);
  template <class Message, class Body>
  void fill_reply(const Response& response, Message& message, bool keep, std::size_t body_size, Body&& body) const;
  template <class Message>
  void start_reply(const Response& response, Message& message, bool keep) const;
  void on_write(beast::error_code ec, std::size_t);

  friend struct Step;

  // Beast reads as much as the buffer has room for, at least 512 bytes: with the small buffer a
  // head leaves, a large body came in 512-byte reads, one trip through the io loop each (25 MiB
  // took seconds). Room for 1 MiB reads while such a body arrives, given back afterwards so that
  // idle connections stay small: on a busy machine every trip waits for the io thread's turn.
  // A request whose body is already complete (every GET) reads nothing more and gets no room:
  // the room is a block of its own from the system, and mapping and unmapping it on every
  // request cost more than the rest of the server's work on a small reply.
  static constexpr std::size_t kLargeBodyBytes = 1024 * 1024;
  // Beast reads no more than the buffer has room for (at least 512 bytes): a small request whose
  // head and body arrive together (a booking) would come in two reads, one trip through the io
  // loop each, before its worker could start.
  static constexpr std::size_t kHeadReadBytes = 4096;

  tcp::socket socket_;
  asio::steady_timer timer_;
  Server::Impl& server_;
  const ConnectionId id_;  // in the connection table
  std::string peer_;
  std::string peer_key_;  // what the peer's shares count by (http::address_key)
  const bool proxied_;    // the peer is a trusted reverse proxy
  const int socket_fd_ = socket_.native_handle();
  bool waiting_readable_ = false;  // idle: waiting for the first byte of the next request
  // Asked back while idle: waiting for a request on its way until the timer passes, and the head's
  // own deadline, which a request begun meanwhile gets back.
  bool in_grace_ = false;
  SteadyClock::time_point head_deadline_{};
  bool cut_ = false;               // given way while reading (see give_way)
  // A request is being read, from its first byte until it is read, refused or cut; its head
  // waits for its admission on a worker. On the session's strand only.
  bool reading_ = false;
  bool awaiting_admission_ = false;
  // The body is being read: its time-out is one of silence, the read time-out from the last read
  // that brought a byte (last_read_), not a deadline on the whole body.
  bool reading_body_ = false;
  SteadyClock::time_point last_read_{};
  // The bytes read from the socket so far; shared with the places, which ask how far a body is.
  std::shared_ptr<std::atomic<std::uint64_t>> bytes_read_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  CountingStream stream_{socket_, server_, id_, *bytes_read_, last_read_};  // what the request's parser reads
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<InMemoryBody>> parser_;
  // Instead of parser_ once the head is read, for a body that goes to a sink.
  std::optional<bhttp::request_parser<SinkBody>> sink_parser_;
  std::shared_ptr<BodySink> sink_;
  // A reply held in memory while the io thread writes it.
  std::string head_text_;
  std::string body_text_;
  std::shared_ptr<const std::string> shared_body_;
  std::string rest_;  // what the socket did not take of a reply sent by the worker
  std::size_t written_ = 0;  // of the buffers being written
  std::chrono::steady_clock::time_point reply_deadline_;
  std::optional<bhttp::response<bhttp::empty_body>> file_head_;
  std::optional<bhttp::response_serializer<bhttp::empty_body>> file_serializer_;  // writes file_head_
  std::shared_ptr<const FileBody> file_body_;
  std::uint64_t file_sent_ = 0;
  std::string file_what_;
  Request head_;
  State state_ = State::Idle;
  unsigned version_ = 11;
  bool keep_alive_ = false;
  bool keep_after_write_ = false;
  bool head_only_ = false;
  bool linger_after_write_ = false;
  bool drain_after_write_ = false;  // the refused request's small body is read and dropped next
  bool json_cap_ = true;  // the request's body cap is a default (JSON) one
  std::size_t limit_ = 0;  // the request's body cap
  std::optional<LargeBody> large_body_;  // the route's, once the head is admitted for it
  HeldPlace large_place_;  // a place among the large bodies in flight
  HeldPlace streamed_place_;  // a place among the large replies in flight
  SpoolCharge spool_charge_;  // the spooled bytes of the reply
  Holder holder_;             // whose shares the request's places count against (the admission's)
  std::atomic<bool> evicted_{false};  // the session gave up its slot (see give_way)
  // Asked back for a newcomer: it answers what it received whole, and closes (see give_way).
  std::atomic<bool> asked_back_{false};
  std::size_t requests_served_ = 0;
  std::size_t lingered_bytes_ = 0;
  // What a refused request's rest is read into and dropped (see linger), made only then: 16 KiB
  // in every session was two thirds of what an idle connection cost.
  std::unique_ptr<std::array<char, 16 * 1024>> scratch_;
};

}  // namespace http
