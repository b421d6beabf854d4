// The only file that includes Beast. Asio and Beast themselves are compiled once, in
// asio_impl.cpp (separate compilation is switched on for the whole project).
#include "http/server.hpp"

#include <pthread.h>
#include <sys/socket.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/ioctl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cerrno>
#include <csignal>
#include <condition_variable>
#include <exception>
#include <filesystem>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/span_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/thread_slice.hpp"
#include "decode/body.hpp"
#include "http/error_reply.hpp"
#include "http/rate_limiter.hpp"
#include "http/spool_files.hpp"
#include "http/worker_pool.hpp"

namespace http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = boost::asio::ip::tcp;

static_assert(kDefaultBodySizeMaxBytes == decode::kBodySizeMax, "the server's cap is the decoding cap");

namespace {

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

// A streamed reply's spool file while it is written: unnamed, so it goes away with its
// descriptor however the reply ends.
class SpoolFile {
 public:
  SpoolFile() = default;
  ~SpoolFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  SpoolFile(const SpoolFile&) = delete;
  SpoolFile& operator=(const SpoolFile&) = delete;

  bool is_open() const { return fd_ >= 0; }
  core::Result<void> open(const std::string& folder) {
    fd_ = TRY(open_unnamed_file(folder));
    return {};
  }
  core::Result<void> append(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        const int error = n < 0 ? errno : ENOSPC;
        return core::fail(core::DomainError::storage("cannot spool a reply: " +
                                                     std::error_code(error, std::generic_category()).message()));
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
      size_ += static_cast<std::uint64_t>(n);
    }
    return {};
  }
  // The whole file as a reply body, which takes the descriptor over.
  std::shared_ptr<const FileBody> into_body() {
    auto body = std::make_shared<const FileBody>(fd_, size_);
    fd_ = -1;
    return body;
  }

 private:
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

// The sink of a body whose own sink could not be made: what arrives is dropped.
class DroppedBody final : public BodySink {
 public:
  core::Result<void> put(std::string_view) override { return {}; }
  core::Result<void> finish() override { return {}; }
};

// What a body or a reply that could not be stored is answered with: the storage error, as a
// booking on a full disk gets it (the cause goes to the log, never to the client).
Response storage_error_reply(const core::DomainError& failure) {
  if (failure.kind() == core::ErrorKind::Storage) return error_response(failure);
  return error_response(core::DomainError::storage(failure.display_alternate()));
}

// Only a body this large asks for large pages: a smaller one costs few page faults anyway.
constexpr std::size_t kLargePageBodyBytes = 4 * 1024 * 1024;
constexpr std::uintptr_t kLargePageBytes = 2 * 1024 * 1024;

// Asks the kernel to back the whole 2 MiB pages inside [data, data + size) with large pages
// when they are first written. A fresh buffer of tens of MiB is otherwise faulted in 4 KiB at a
// time, and on a virtual machine those thousands of faults cost more than receiving the bytes.
void advise_large_pages(char* data, std::size_t size) {
  if (size < kLargePageBodyBytes) return;
  const auto begin = (reinterpret_cast<std::uintptr_t>(data) + kLargePageBytes - 1) & ~(kLargePageBytes - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(kLargePageBytes - 1);
  if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

// A request body kept in memory. Unlike Beast's string body it neither zero-fills the string
// before copying each read into it nor leaves a large body's memory to 4 KiB faults: the
// announced length is reserved once and advised for large pages before the first byte lands.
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
        body_.reserve(static_cast<std::size_t>(*length));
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

class Session;

// A session's place in one of the server's lists of sessions (the idle, the readers): links
// through the sessions themselves, changed under the server's sessions_mutex.
struct SessionLinks {
  Session* prev = nullptr;
  Session* next = nullptr;
  bool listed = false;
};

enum class ListOf { Idle, Readers };
SessionLinks& links_of(Session& session, ListOf list);

// A list of sessions in the order they joined it, through their links for that list.
class SessionList {
 public:
  explicit SessionList(ListOf list) : list_(list) {}
  Session* first() const { return first_; }
  Session* next(Session* session) const { return links_of(*session, list_).next; }
  bool has(Session* session) const { return links_of(*session, list_).listed; }
  void push_back(Session* session);
  void remove(Session* session);  // nothing when it is not listed

 private:
  const ListOf list_;
  Session* first_ = nullptr;
  Session* last_ = nullptr;
};

// The socket as a request's parser reads it: every read adds its bytes to a count, the request's
// bytes that the least pace and the choice of a reader to close go by.
template <class Handler>
struct CountedRead {
  Handler handler;
  std::atomic<std::uint64_t>* bytes;
  void operator()(beast::error_code ec, std::size_t read) {
    bytes->fetch_add(read, std::memory_order_relaxed);
    std::move(handler)(ec, read);
  }
};

}  // namespace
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
namespace {

class CountingStream {
 public:
  using executor_type = tcp::socket::executor_type;
  CountingStream(tcp::socket& socket, std::atomic<std::uint64_t>& bytes) : socket_(&socket), bytes_(&bytes) {}
  executor_type get_executor() noexcept { return socket_->get_executor(); }
  template <class Buffers, class Handler>
  void async_read_some(const Buffers& buffers, Handler&& handler) {
    socket_->async_read_some(buffers, CountedRead<std::decay_t<Handler>>{std::forward<Handler>(handler), bytes_});
  }

 private:
  tcp::socket* socket_;
  std::atomic<std::uint64_t>* bytes_;
};

// After a refused request the rest of its body may still be on the way. Closing with unread
// bytes makes the kernel send a reset, which can destroy the refusal before the client reads
// it; so the server reads and drops what follows for a short, bounded time first.
constexpr std::size_t kLingerBytesMax = 16 * 1024 * 1024;
constexpr std::chrono::milliseconds kLingerTimeout{2'000};

std::string endpoint_text(const tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  const std::string port = std::to_string(endpoint.port());
  if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), port);
  return fmt::format("{}:{}", address.to_string(), port);
}

std::string peer_text(const asio::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_string();
  }
  return address.to_string();
}

bool has_line_break(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

using SteadyClock = std::chrono::steady_clock;

// The whole seconds from now until `until`, at least 1: what a Retry-After says.
std::int64_t seconds_until(SteadyClock::time_point until) {
  const auto left = std::chrono::ceil<std::chrono::seconds>(until - SteadyClock::now()).count();
  return std::max<std::int64_t>(left, 1);
}

// Why a place was refused, and when one that the request waits for must be free again.
struct PlaceRefusal {
  int status = 503;  // 429: the caller's own share; 503: its company's share, or the server's
  std::int64_t retry_after_seconds = 1;
};

// Places for what a request holds while it is under way (a large body, a large reply), counted
// per caller, per company and in all, with a few of all kept for administrators. Each place
// carries the latest moment its holder may keep it (its reply's deadline once that is known),
// which is when the refused are told to come back.
class Places {
 public:
  struct Limits {
    std::size_t per_caller = 0;
    std::size_t per_company = 0;  // 0: no company's share
    std::size_t max = 0;
    std::size_t reserved = 0;  // of `max`, for holders with Holder::reserve
  };
  explicit Places(Limits limits) : limits_(limits) {}

  // The place's id (never 0), or the refusal.
  std::uint64_t take(const Holder& holder, SteadyClock::time_point until, PlaceRefusal& refusal) {
    std::lock_guard lock(mutex_);
    const auto count_of = [](const auto& counts, const std::string& key) {
      auto it = counts.find(key);
      return it == counts.end() ? std::size_t{0} : it->second;
    };
    const std::size_t room = holder.reserve || limits_.reserved >= limits_.max ? limits_.max
                                                                               : limits_.max - limits_.reserved;
    if (count_of(per_caller_, holder.caller) >= limits_.per_caller) {
      refusal = {429, soonest([&](const Held& held) { return held.caller == holder.caller; })};
      return 0;
    }
    if (limits_.per_company != 0 && !holder.company.empty() &&
        count_of(per_company_, holder.company) >= limits_.per_company) {
      refusal = {503, soonest([&](const Held& held) { return held.company == holder.company; })};
      return 0;
    }
    if (held_.size() >= room) {
      refusal = {503, soonest([](const Held&) { return true; })};
      return 0;
    }
    return insert_locked(holder, until);
  }

  // A place whatever the counts: for the reply of a change already made on a route that did not
  // declare it (a fault the log names).
  std::uint64_t take_past_bounds(const Holder& holder, SteadyClock::time_point until) {
    std::lock_guard lock(mutex_);
    return insert_locked(holder, until);
  }

  void extend(std::uint64_t id, SteadyClock::time_point until) {
    std::lock_guard lock(mutex_);
    if (auto it = held_.find(id); it != held_.end()) it->second.until = until;
  }

  void give_back(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    auto it = held_.find(id);
    if (it == held_.end()) return;
    forget(per_caller_, it->second.caller);
    if (!it->second.company.empty()) forget(per_company_, it->second.company);
    held_.erase(it);
  }

  // When the first place that is taken must be free again (1 s when none is taken).
  std::int64_t soonest_free() {
    std::lock_guard lock(mutex_);
    return soonest([](const Held&) { return true; });
  }

 private:
  struct Held {
    std::string caller;
    std::string company;
    SteadyClock::time_point until;
  };

  std::uint64_t insert_locked(const Holder& holder, SteadyClock::time_point until) {
    const std::uint64_t id = next_id_++;
    held_.emplace(id, Held{holder.caller, holder.company, until});
    ++per_caller_[holder.caller];
    if (!holder.company.empty()) ++per_company_[holder.company];
    return id;
  }

  static void forget(std::unordered_map<std::string, std::size_t>& counts, const std::string& key) {
    if (auto it = counts.find(key); it != counts.end() && --it->second == 0) counts.erase(it);
  }

  // With mutex_ held: the seconds until the first of the places that `blocks` picks is free.
  template <class Blocks>
  std::int64_t soonest(const Blocks& blocks) const {
    std::optional<SteadyClock::time_point> first;
    for (const auto& [id, held] : held_) {
      if (blocks(held) && (!first || held.until < *first)) first = held.until;
    }
    return first ? seconds_until(*first) : 1;
  }

  const Limits limits_;
  std::mutex mutex_;
  std::uint64_t next_id_ = 1;
  std::unordered_map<std::uint64_t, Held> held_;
  std::unordered_map<std::string, std::size_t> per_caller_;
  std::unordered_map<std::string, std::size_t> per_company_;
};

// One place held by a session, given back when the session lets go of it or ends.
class HeldPlace {
 public:
  HeldPlace() = default;
  ~HeldPlace() { release(); }
  HeldPlace(const HeldPlace&) = delete;
  HeldPlace& operator=(const HeldPlace&) = delete;

  std::optional<PlaceRefusal> take(Places& places, const Holder& holder, SteadyClock::time_point until) {
    release();
    PlaceRefusal refusal;
    const std::uint64_t id = places.take(holder, until, refusal);
    if (id == 0) return refusal;
    places_ = &places;
    id_ = id;
    return std::nullopt;
  }
  void take_past_bounds(Places& places, const Holder& holder, SteadyClock::time_point until) {
    release();
    places_ = &places;
    id_ = places.take_past_bounds(holder, until);
  }
  bool held() const { return places_ != nullptr; }
  void extend(SteadyClock::time_point until) {
    if (places_ != nullptr) places_->extend(id_, until);
  }
  void release() {
    if (places_ == nullptr) return;
    places_->give_back(id_);
    places_ = nullptr;
  }

 private:
  Places* places_ = nullptr;
  std::uint64_t id_ = 0;
};

// The bytes of the replies spooled at one time, against their bound.
class SpoolBytes {
 public:
  explicit SpoolBytes(std::uint64_t max) : max_(max) {}
  // Adds the bytes; false (and nothing added) when they would pass the bound, unless `past_bound`.
  bool add(std::uint64_t bytes, bool past_bound) {
    std::uint64_t now = in_use_.load();
    for (;;) {
      if (!past_bound && now + bytes > max_) return false;
      if (in_use_.compare_exchange_weak(now, now + bytes)) return true;
    }
  }
  void remove(std::uint64_t bytes) { in_use_.fetch_sub(bytes); }
  bool full() const { return in_use_.load() >= max_; }

 private:
  const std::uint64_t max_;
  std::atomic<std::uint64_t> in_use_{0};
};

// The spooled bytes a session's reply holds, given back with the reply.
class SpoolCharge {
 public:
  SpoolCharge() = default;
  ~SpoolCharge() { release(); }
  SpoolCharge(const SpoolCharge&) = delete;
  SpoolCharge& operator=(const SpoolCharge&) = delete;

  bool add(SpoolBytes& spool, std::uint64_t bytes, bool past_bound) {
    if (!spool.add(bytes, past_bound)) return false;
    spool_ = &spool;
    bytes_ += bytes;
    return true;
  }
  void release() {
    if (spool_ != nullptr) spool_->remove(bytes_);
    spool_ = nullptr;
    bytes_ = 0;
  }

 private:
  SpoolBytes* spool_ = nullptr;
  std::uint64_t bytes_ = 0;
};

// The free bytes on the disk that holds `folder`; nullopt when it cannot be asked.
std::optional<std::uint64_t> free_disk_bytes(const std::string& folder) {
  struct statvfs info {};
  if (::statvfs(folder.c_str(), &info) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(info.f_bavail) * static_cast<std::uint64_t>(info.f_frsize);
}

}  // namespace

struct Server::Impl {
  Impl(ServerOptions options_in, Application application_in)
      : options(std::move(options_in)),
        application(std::move(application_in)),
        large_bodies({options.large_bodies_per_caller_max, 0, options.large_bodies_max, 0}),
        streamed_replies({options.streamed_replies_per_caller_max, options.streamed_replies_per_company_max,
                          options.streamed_replies_max, options.streamed_replies_reserved}),
        spooled(options.reply_spool_bytes_max) {
    reply_spool_folder = options.reply_spool_folder;
    if (reply_spool_folder.empty()) {
      std::error_code ignored;
      reply_spool_folder = std::filesystem::temp_directory_path(ignored).string();
    }
  }

  ServerOptions options;
  Application application;
  std::string reply_spool_folder;  // the options' or, when they name none, the system's temporary folder

  // Every open session, and the count of those the table counts (per peer key and in all). A
  // session that gave way (see give_way_locked) is no longer counted: it closes now, is cut short
  // while it reads, or ends once it has answered the request it was already handling.
  std::mutex sessions_mutex;
  std::condition_variable sessions_changed;
  std::unordered_map<Session*, std::weak_ptr<Session>> sessions;
  std::unordered_map<std::string, std::size_t> sessions_per_peer;  // under sessions_mutex
  std::atomic<std::size_t> counted_sessions{0};                    // changed under sessions_mutex
  // The sessions waiting for a request with nothing of it arrived, longest waiting first; and the
  // readers, the sessions the table counts from the first byte of a request until its body is
  // read, longest reading first, with the count of each address's readers that its share
  // counts (not those admitted with their caller known). All under sessions_mutex.
  SessionList idle{ListOf::Idle};
  SessionList readers{ListOf::Readers};
  std::unordered_map<std::string, std::size_t> readers_per_address;
  bool pace_checked = false;  // under sessions_mutex: the check of the readers' pace is under way

  // Bodies above the default cap being read or handled, and large replies being made or sent.
  Places large_bodies;
  Places streamed_replies;
  SpoolBytes spooled;

  std::atomic<bool> stopping{false};
  std::mutex stop_mutex;
  std::condition_variable stop_done;
  bool stop_started = false;
  bool stopped = false;

  std::unique_ptr<WorkerPool> workers;

  // Declared after what sessions touch in their destructors: destroying the io_context destroys
  // the handlers that still own sessions.
  asio::io_context ioc;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  tcp::acceptor acceptor{ioc};
  asio::steady_timer accept_retry{ioc};
  asio::strand<asio::io_context::executor_type> pace_strand{ioc.get_executor()};
  asio::steady_timer pace_timer{pace_strand};
  std::vector<std::thread> io_threads;
  std::uint16_t bound_port = 0;
  std::string bound_text;

  void do_accept();
  void on_accept(beast::error_code ec, tcp::socket socket);
  void unregister(Session* session);
  // The session waits for its next request (under sessions_mutex inside).
  void list_idle(Session* session);
  // The session is in neither list any more: it closes (under sessions_mutex inside).
  void unlist(Session* session);
  // The first byte of a request has arrived: the session is no longer idle, and becomes a reader
  // that counts against `address` (empty: none yet). False when the address holds all its
  // readers and none of them may be closed: the session must close. Under sessions_mutex inside.
  bool begin_reading(Session* session, const std::string& address);
  // A trusted proxy's head is read: its request counts against the client it forwards; false
  // as for begin_reading.
  bool count_reader_against(Session* session, const std::string& address);
  // The head waits for its admission on a worker, or has it now (with its caller known or not).
  void await_admission(Session* session);
  void admission_done(Session* session, bool caller_known);
  // The request is read (or refused, or cut): the session is no longer a reader.
  void end_reading(Session* session);
  // The table no longer counts the session (it gave way, or it ended).
  void uncount_locked(Session* session);
  // The session no longer counts against its address's readers / is no longer a reader.
  void uncount_reader_locked(Session* session);
  void unlist_reader_locked(Session* session);
  // Under sessions_mutex: among the readers that `eligible` picks and that may be closed (not
  // waiting for their admission, not admitted with their caller known, not `besides`), the one
  // with the lowest rate, the oldest first on a tie; nullptr when there is none.
  template <class Eligible>
  Session* slowest_reader_locked(const Eligible& eligible, const Session* besides = nullptr);
  // Under sessions_mutex: the session gives up its place in the table and its lists; what is to
  // be told so once the lock is let go (nullptr when it is ending already).
  std::shared_ptr<Session> give_way_locked(Session* session);
  // Counts the session against the readers of `address`, first making room when the address holds
  // its number: its other reader with the lowest rate gives way. False, and not counted, when none
  // may, unless `regardless`. Under sessions_mutex.
  bool room_among_readers_locked(Session* session, const std::string& address,
                                 std::vector<std::shared_ptr<Session>>& giving_way, bool regardless = false);
  // The least pace of the readers, checked every pace step (a fifth of the window) while the table
  // is past half: a reader that got too few bytes over the window gives way. On pace_strand.
  std::chrono::milliseconds pace_step() const {
    return std::max(options.read_pace_window / 5, std::chrono::milliseconds(1));
  }
  void start_pace_checks();
  void arm_pace_check();
  void check_pace();
  // More than half of the connection table is taken: idle connections get the short time-out.
  bool table_past_half() const { return counted_sessions.load() * 2 > options.connections_max; }
  void stop();
  void wait();
};

namespace {

// Every asynchronous step of a session completes into one handler type, so Asio's and Beast's
// composed operations are instantiated once per operation instead of once per lambda.
struct Step {
  std::shared_ptr<Session> self;
  void (Session::*next)(beast::error_code, std::size_t);
  void operator()(beast::error_code ec, std::size_t bytes);
};

// A reply body that points at a kept text instead of holding a copy.
using SpanBody = bhttp::span_body<const char>;

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, Server::Impl& server, std::string peer, std::string peer_key, bool proxied)
      : socket_(std::move(socket)),
        timer_(socket_.get_executor()),
        server_(server),
        peer_(std::move(peer)),
        peer_key_(std::move(peer_key)),
        proxied_(proxied) {}

  ~Session() {
    streamed_place_.release();
    large_place_.release();
    spool_charge_.release();
    server_.unregister(this);
  }

  void start() {
    auto self = shared_from_this();
    auto begin = [self] { self->read_head(); };
    asio::dispatch(socket_.get_executor(), std::move(begin));
  }

  // Called by Server::stop from another thread: an idle connection is closed now, a busy one
  // closes after its reply.
  void on_stop() {
    auto self = shared_from_this();
    auto close_if_idle = [self] {
      if (self->state_ == State::Idle) self->close();
    };
    asio::post(socket_.get_executor(), std::move(close_if_idle));
  }

  // Called from another thread once the session has given up its slot (Server::Impl::
  // give_way_locked) to a new connection, to the share of its address's readers, or for its pace:
  // closed now if it waits for its next request with nothing of it arrived; answered 408 and
  // closed a moment later (Impl::pace_step) if it was chosen as a reader and is still reading,
  // not waiting for its admission; else it ends after the request it is reading or answering.
  //
  // The moment's wait is for a client that opens a new connection as soon as one is cut: each
  // new one takes the place of another of its own, and cut at once, they would follow each other
  // as fast as it can connect, with the io thread busy with nothing else.
  void give_way() {
    auto self = shared_from_this();
    auto close_or_cut = [self] {
      if (self->state_ == State::Closing) return;
      if (self->state_ == State::Idle && !self->next_request_begun()) return self->close();
      self->evicted_.store(true);
      if (self->reading_ && !self->awaiting_admission_ && !self->cut_) {
        self->cut_ = true;
        self->arm_timer_until(std::min(self->timer_.expiry(), SteadyClock::now() + self->server_.pace_step()));
      }
    };
    asio::post(socket_.get_executor(), std::move(close_or_cut));
  }

  const std::string& peer_key() const { return peer_key_; }
  // The bytes of the request read so far (safe from any thread).
  std::uint64_t request_bytes() const { return request_bytes_.load(std::memory_order_relaxed); }

  // Under the server's sessions_mutex: the session's links in the list of idle sessions and in
  // that of the readers, and whether the connection table counts it (a session that gave way
  // does not).
  SessionLinks idle_links_;
  SessionLinks reader_links_;
  bool counted_ = true;
  // While the session is a reader, under sessions_mutex: the address it counts against (empty:
  // none) and whether that address's share counts it; when its request's first byte came (moved
  // on by the time its head waited for its admission), and the start of the pace window it is in
  // (of that wait, while it lasts), with its request's bytes then.
  std::string reader_address_;
  bool reader_counted_ = false;
  SteadyClock::time_point reading_since_;
  SteadyClock::time_point pace_since_;
  std::uint64_t pace_bytes_ = 0;
  // Changed on the session's own strand only (under sessions_mutex, so that others read them
  // under it, while the strand reads them without): it reads a request as a listed reader; it
  // waits for its head's admission; that admission found its caller.
  bool reading_ = false;
  bool awaiting_admission_ = false;
  bool admitted_with_caller_ = false;

 private:
  enum class State { Idle, Reading, Processing, Writing, Closing };

  const ServerOptions& options() const { return server_.options; }
  Step step(void (Session::*next)(beast::error_code, std::size_t)) { return Step{shared_from_this(), next}; }

  // One deadline for whatever the session waits on; when it passes, the socket is closed and the
  // pending operation ends with an error.
  void arm_timer(std::chrono::milliseconds timeout) { arm_timer_until(SteadyClock::now() + timeout); }
  void arm_timer_until(SteadyClock::time_point deadline) {
    timer_.expires_at(deadline);
    timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec == asio::error::operation_aborted) return;
      // A deadline that passed as the request was handed to a worker ends nothing: the worker
      // owns the socket until it hands the session back.
      if (self->state_ == State::Processing) return;
      if (self->timer_.expiry() > SteadyClock::now()) return;
      // A reader that gave way, or whose request stopped coming while the table is past half:
      // the pending read ends with an error, and its handler answers 408 (see cut_short).
      if (self->reading_ && !self->awaiting_admission_ && (self->cut_ || self->server_.table_past_half())) {
        self->cut_ = true;
        beast::error_code ignored;
        self->socket_.cancel(ignored);
        return;
      }
      self->close();
    });
  }
  void disarm_timer() { timer_.cancel(); }

  void read_head() {
    state_ = State::Idle;
    // What the last request held goes back in the order opposite to the taking (on_admitted).
    streamed_place_.release();
    spool_charge_.release();
    large_place_.release();
    if (!may_keep()) return close();
    sink_parser_.reset();
    sink_.reset();
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(options().header_size_max_bytes));
    // The body's cap depends on the route, known only once the head is read; until then the
    // parser must not refuse on its own default (1 MB).
    parser_->body_limit(boost::none);
    // Beast reads no more than the buffer has room for (at least 512 bytes): a small request whose
    // head and body arrive together (a booking) would come in two reads, one trip through the io
    // loop each, before its worker could start.
    if (buffer_.capacity() < kHeadReadBytes) buffer_.reserve(kHeadReadBytes);
    auto timeout = requests_served_ == 0 ? options().first_head_timeout : options().idle_timeout;
    if (server_.table_past_half()) timeout = std::min(timeout, options().busy_idle_timeout);
    arm_timer(timeout);
    // A request that came with the last one is read at once. Otherwise the session waits, idle,
    // until something arrives: only then does it start on the head, so that while it is listed as
    // idle nothing of a request has been taken from the socket.
    if (buffer_.size() > 0) return begin_request();
    waiting_readable_ = true;
    server_.list_idle(this);
    socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](beast::error_code ec) {
      self->waiting_readable_ = false;
      if (ec) return self->close();
      self->begin_request();
    });
  }

  // The first bytes of a request are here: from now on the session is one of the readers of its
  // address (a trusted proxy's request once its head names the client), and the request's bytes
  // are counted from those already in the buffer.
  void begin_request() {
    request_bytes_.store(buffer_.size(), std::memory_order_relaxed);
    if (!server_.begin_reading(this, proxied_ ? std::string() : peer_key_)) return close();
    bhttp::async_read_header(stream_, buffer_, *parser_, step(&Session::on_head));
  }

  // The request is read, refused or cut: the session is a reader no more.
  void stop_reading() {
    if (!reading_) return;
    server_.end_reading(this);
  }

  // The request was cut while it was read (see give_way): answered 408, where a reply can still
  // be sent, and closed. A head that comes in meanwhile is answered so too, unless it is all of
  // its request: that one is answered, and the connection then ends.
  void cut_short() {
    disarm_timer();
    keep_alive_ = false;
    refuse(408, "Request timeout");
  }

  // The connection may be kept for a next request: the server is not stopping and the session has
  // not given up its slot.
  bool may_keep() const { return !server_.stopping.load() && !evicted_.load(); }

  // Some of the next request has arrived: the session has begun to read it, or it waits in the
  // socket.
  bool next_request_begun() const { return !waiting_readable_ || bytes_arrived(); }

 public:
  // Bytes wait in the socket. Safe from any thread while the session is listed as idle: it is
  // unlisted (under the server's sessions_mutex) before its socket is closed.
  bool bytes_arrived() const {
    int waiting = 0;
    return ::ioctl(socket_fd_, FIONREAD, &waiting) == 0 && waiting > 0;
  }

 private:

  static bool is_malformed(const beast::error_code& ec) {
    return ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
           ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
  }

  void on_head(beast::error_code ec, std::size_t) {
    if (cut_ && (ec || !parser_->is_done())) return cut_short();
    if (ec) {
      disarm_timer();
      if (ec == bhttp::error::header_limit) return refuse(431, "Request header fields too large");
      if (is_malformed(ec)) return refuse(400, "Bad request");
      return close();
    }
    state_ = State::Reading;
    arm_timer(options().read_timeout);
    // Only an origin-form target reaches the layers: a path without its leading "/" once passed
    // the authentication layer as "outside the API" while the router still matched it.
    auto origin_form = origin_form_target(parse_method(std::string(parser_->get().method_string())),
                                          std::string_view(parser_->get().target()));
    fill_head(parser_->get(), origin_form.value_or("/"));
    if (!origin_form) {
      disarm_timer();
      keep_alive_ = false;
      return refuse(400, "Bad request");
    }
    if (proxied_ && options().forwarded_client &&
        !server_.count_reader_against(this, options().forwarded_client(head_))) {
      return close();
    }

    limit_ = options().body_size_max_bytes;
    json_cap_ = true;
    large_body_.reset();
    holder_ = Holder{};
    // A body that some route of the path might take past the default cap waits for the route
    // that its method and path reach, and for its caller's check: nobody gets more than the
    // default cap, a spool file or a staged document from a method the path does not serve, or
    // without credentials for the route. So does a request whose route may make a large reply,
    // for its place.
    if (options().needs_admission && options().admit_head &&
        options().needs_admission(head_, parser_->is_done())) {
      auto self = shared_from_this();
      auto admit = [self] {
        HeadAdmission admission;
        try {
          admission = self->options().admit_head(self->head_);
        } catch (const std::exception& e) {
          core::log::error("Checking the head of {} {} failed: {}", self->head_.method_text, self->head_.path,
                           e.what());
          admission = HeadAdmission{.refusal = Response::empty(500), .large_body = std::nullopt};
        }
        asio::post(self->socket_.get_executor(), [self, admission = std::move(admission)]() mutable {
          self->on_admitted(std::move(admission));
        });
      };
      server_.await_admission(this);
      if (!server_.workers->try_submit(std::move(admit))) {
        disarm_timer();
        keep_alive_ = false;
        return refuse(503, "Server busy, try again later");
      }
      return;
    }
    if (auto length = parser_->content_length(); length && *length > limit_) {
      disarm_timer();
      return refuse(oversized_refusal());
    }
    continue_after_head();
  }

  void on_admitted(HeadAdmission admission) {
    if (state_ == State::Closing) return;
    if (server_.stopping.load()) return close();
    // A head admitted with its caller known no longer counts against its address's readers.
    server_.admission_done(this, !admission.refusal && head_.caller.has_value());
    holder_ = std::move(admission.holder);
    if (holder_.caller.empty()) holder_.caller = "ip " + peer_key_;
    if (admission.refusal) return refuse_head(std::move(*admission.refusal));
    if (admission.large_body) {
      large_body_ = std::move(admission.large_body);
      limit_ = large_body_->bytes_max;
      json_cap_ = limit_ == options().body_size_max_bytes;
    }
    const auto length = parser_->content_length();
    if (length && *length > limit_) {
      disarm_timer();
      return refuse(oversized_refusal());
    }
    // The places, always in this order: the large body's, then the reply's (they go back in the
    // other order, see read_head). A body takes one only where it may really pass the default cap,
    // or where its route counts it whatever its size.
    const bool large = !parser_->is_done() && (!length || *length > options().body_size_max_bytes);
    if (large_body_ && (large || large_body_->counted_whatever_size)) {
      if (auto refused = large_place_.take(server_.large_bodies, holder_, held_until())) {
        return refuse_place(*refused, "Too many uploads at once, try again later");
      }
    }
    if (admission.large_reply) {
      if (spool_is_short()) {
        large_place_.release();
        return refuse_place(PlaceRefusal{503, server_.streamed_replies.soonest_free()}, {});
      }
      if (auto refused = streamed_place_.take(server_.streamed_replies, holder_, held_until())) {
        large_place_.release();
        return refuse_place(*refused, "Too many downloads at once, try again later");
      }
    }
    continue_after_head();
  }

  // The latest a place taken now is held while its reply's own deadline is not known yet: the
  // body read, then the reply written.
  SteadyClock::time_point held_until() const {
    return SteadyClock::now() + options().read_timeout + options().write_timeout;
  }

  // The spooled replies have reached their bound, or the disk under them its free room.
  bool spool_is_short() const {
    if (server_.spooled.full()) return true;
    const auto free = free_disk_bytes(spool_folder());
    return free && *free < options().spool_disk_free_bytes_min;
  }

  // A refusal given at admission. When all of the request has arrived (a download) the connection
  // goes on; otherwise the body still to come is read and dropped for a short time, and then the
  // connection closes.
  void refuse_head(Response response) {
    disarm_timer();
    head_only_ = parser_->get().method() == bhttp::verb::head;
    if (parser_->is_done()) {
      keep_alive_ = parser_->get().keep_alive();
      decorate(head_, response);
      return write_reply(std::move(response), keep_alive_);
    }
    keep_alive_ = false;
    refuse(std::move(response));
  }

  // A place refused: 429 with `own_text` for the caller's own share, else 503, each with the
  // seconds until a place it waits for must be free.
  void refuse_place(const PlaceRefusal& refused, std::string_view own_text) {
    Response response = busy_reply(refused, own_text);
    refuse_head(std::move(response));
  }

  static Response busy_reply(const PlaceRefusal& refused, std::string_view own_text) {
    Response response = Response::text(
        refused.status, refused.status == 429 ? std::string(own_text) : std::string("Server busy, try again later"));
    set_retry_after(response, refused.retry_after_seconds);
    return response;
  }

  // Whose place a request takes when it was not admitted for one: the signed-in user the frame
  // found, else the peer's address key.
  Holder holder_of(const Request& request) const {
    Holder holder = holder_;
    if (request.caller) {
      holder.caller = "user " + request.caller->user_id;
      holder.company = request.caller->company;
    } else if (holder.caller.empty()) {
      holder.caller = "ip " + peer_key_;
    }
    return holder;
  }

  void continue_after_head() {
    const std::size_t limit = limit_;
    parser_->body_limit(static_cast<std::uint64_t>(limit));
    const bool done = parser_->is_done();
    auto expect = parser_->get()[bhttp::field::expect];
    const bool wants_continue = !expect.empty() && beast::iequals(expect, "100-continue");
    std::optional<core::DomainError> sink_failure;
    if (!done && large_body_ && large_body_->sink) {
      auto sink = large_body_->sink(head_);
      if (sink) {
        sink_ = std::move(*sink);
      } else {
        // The body is read and dropped all the same, and answered as one that could not be stored.
        sink_failure = sink.error();
        sink_ = std::make_shared<DroppedBody>();
      }
    }
    if (sink_) {
      sink_parser_.emplace(std::move(*parser_));
      parser_.reset();
      sink_parser_->body_limit(static_cast<std::uint64_t>(limit));
      sink_parser_->get().body().sink = sink_.get();
      sink_parser_->get().body().failure = std::move(sink_failure);
    }

    if (wants_continue && !done) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      asio::async_write(socket_, asio::buffer(kContinue.data(), kContinue.size()), step(&Session::on_continue));
      return;
    }
    read_body();
  }

  void on_continue(beast::error_code ec, std::size_t) {
    if (ec) return close();
    read_body();
  }

  // Beast reads as much as the buffer has room for, at least 512 bytes: with the small buffer a
  // head leaves, a large body came in 512-byte reads, one trip through the io loop each (25 MiB
  // took seconds). Room for 1 MiB reads while such a body arrives, given back afterwards so that
  // idle connections stay small: on a busy machine every trip waits for the io thread's turn.
  // A request whose body is already complete (every GET) reads nothing more and gets no room:
  // the room is a block of its own from the system, and mapping and unmapping it on every
  // request cost more than the rest of the server's work on a small reply.
  static constexpr std::size_t kLargeBodyBytes = 1024 * 1024;
  static constexpr std::size_t kHeadReadBytes = 4096;
  void read_body() {
    const bool done = sink_parser_ ? sink_parser_->is_done() : parser_->is_done();
    const auto length = sink_parser_ ? sink_parser_->content_length() : parser_->content_length();
    if (!done && (!length || *length > kLargeBodyBytes)) buffer_.reserve(kLargeBodyBytes);
    if (sink_parser_) return bhttp::async_read(stream_, buffer_, *sink_parser_, step(&Session::on_body));
    bhttp::async_read(stream_, buffer_, *parser_, step(&Session::on_body));
  }

  void on_body(beast::error_code ec, std::size_t) {
    disarm_timer();
    if (buffer_.capacity() >= kLargeBodyBytes) buffer_.shrink_to_fit();
    // A body that came whole as it was cut is answered all the same (the connection then ends).
    if (cut_ && ec) return cut_short();
    if (ec == bhttp::error::body_limit) return refuse(oversized_refusal());
    if (ec) {
      if (is_malformed(ec)) return refuse(400, "Bad request");
      return close();
    }
    stop_reading();
    auto request = std::make_shared<Request>(std::move(head_));
    if (sink_parser_) {
      auto message = sink_parser_->release();
      keep_alive_ = message.keep_alive();
      head_only_ = message.method() == bhttp::verb::head;
      auto failure = std::move(message.body().failure);
      if (!failure) {
        if (auto finished = sink_->finish(); !finished) failure = finished.error();
      }
      if (failure) {
        head_ = std::move(*request);
        keep_alive_ = false;
        sink_.reset();
        sink_parser_.reset();
        core::log::error("Cannot store the body of {} {}", head_.method_text, head_.path);
        return refuse(storage_error_reply(*failure));
      }
      request->body_file = std::dynamic_pointer_cast<const SpooledBody>(sink_);
      request->body_sink = std::move(sink_);
      sink_parser_.reset();
    } else {
      auto message = parser_->release();
      keep_alive_ = message.keep_alive();
      head_only_ = message.method() == bhttp::verb::head;
      request->body = std::move(message.body());
    }
    head_ = Request{};

    state_ = State::Processing;
    auto self = shared_from_this();
    auto task = [self, request] { self->process(*request); };
    if (!server_.workers->try_submit(std::move(task))) {
      head_ = std::move(*request);
      keep_alive_ = false;
      return refuse(503, "Server busy, try again later");
    }
  }

  // Runs on a worker thread; touches nothing of the session but the application and the post.
  void process(Request& request) {
    Response response;
    try {
      response = server_.application(request);
    } catch (const std::exception& e) {
      core::log::error("Request {} {} failed: {}", request.method_text, request.path, e.what());
      response = Response::empty(500);
    } catch (...) {
      core::log::error("Request {} {} failed with an unknown exception", request.method_text, request.path);
      response = Response::empty(500);
    }
    if (response.producer) {
      response = make_whole(request, std::move(response));
    } else if (response.file_body && response.made_for_request) {
      if (auto refusal = take_undeclared_place(request)) {
        response = std::move(*refusal);
      } else {
        // Made by the handler already: counted, so that later requests see the disk it holds.
        spool_charge_.add(server_.spooled, response.file_body->size(), true);
      }
    } else {
      // The reply stays in memory (or is a stored file sent as it is): its place goes back now.
      streamed_place_.release();
    }
    auto self = shared_from_this();
    auto reply = std::make_shared<Response>(std::move(response));
    if (reply->file_body) {
      auto send = [self, reply, what = request.method_text + " " + request.path] {
        self->write_file_reply(std::move(*reply), what);
      };
      asio::post(socket_.get_executor(), std::move(send));
      return;
    }
    send_reply_now(std::move(*reply));
  }

  // ---- replies sent by the worker ------------------------------------------------------------
  // A reply held in memory goes out from the worker that made it: while the session processes,
  // nothing on the io thread touches the socket (no read is pending and the timer is off), and
  // handing the reply to the io thread first cost a thread wake-up on every request, longer than
  // the send itself on a machine whose io thread sleeps. What the socket does not take at once
  // (a large reply, a slow client) is written by the io thread under the write time-out, and
  // the io thread takes the session back either way.

  template <class Message>
  static std::string wire_bytes(Message& message) {
    bhttp::serializer<false, typename Message::body_type, typename Message::fields_type> serializer(message);
    std::string wire;
    beast::error_code ec;
    while (!ec && !serializer.is_done()) {
      serializer.next(ec, [&](beast::error_code&, const auto& buffers) {
        std::size_t taken = 0;
        for (const auto buffer : beast::buffers_range_ref(buffers)) {
          wire.append(static_cast<const char*>(buffer.data()), buffer.size());
          taken += buffer.size();
        }
        serializer.consume(taken);
      });
    }
    return wire;
  }

  void send_reply_now(Response response) {
    auto self = shared_from_this();
    const std::size_t body_size = response.shared_body ? response.shared_body->size() : response.body.size();
    if (body_size > options().send_now_bytes_max) {
      auto reply = std::make_shared<Response>(std::move(response));
      auto write = [self, reply] { self->write_reply(std::move(*reply), self->keep_alive_); };
      asio::post(socket_.get_executor(), std::move(write));
      return;
    }
    const bool keep = keep_alive_ && may_keep();
    std::string wire;
    if (response.shared_body) {
      bhttp::response<SpanBody> message;
      fill_reply(response, message, keep, body_size,
                 SpanBody::value_type(response.shared_body->data(), response.shared_body->size()));
      wire = wire_bytes(message);
    } else {
      bhttp::response<bhttp::string_body> message;
      fill_reply(response, message, keep, body_size, std::move(response.body));
      wire = wire_bytes(message);
    }
    std::size_t sent = 0;
    bool failed = false;
    while (sent < wire.size()) {
      const ssize_t n = ::send(socket_.native_handle(), wire.data() + sent, wire.size() - sent,
                               MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        failed = !(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
        break;
      }
    }
    wire.erase(0, sent);
    auto taken_back = [self, keep, failed, rest = std::move(wire)]() mutable {
      self->state_ = State::Writing;
      ++self->requests_served_;
      self->keep_after_write_ = keep && self->may_keep();
      if (failed) return self->close();
      if (rest.empty()) return self->on_write({}, 0);
      self->rest_ = std::move(rest);
      self->write_out({asio::buffer(self->rest_), asio::const_buffer()});
    };
    asio::post(socket_.get_executor(), std::move(taken_back));
  }

  // ---- streamed replies ----------------------------------------------------------------------
  // The worker that ran the handler makes the whole body: in memory up to a bound, past it in an
  // unnamed spool file. The producer is destroyed before anything is sent, so whatever it held (a
  // pooled connection, a read transaction, a snapshot) goes back while the reply still waits for
  // its client; the io thread then sends it as any reply of its kind, with a Content-Length.

  // The reply to send in place of `response`, whose producer has run to its end or failed. Runs
  // on the worker, which owns the session until it hands it back.
  Response make_whole(const Request& request, Response response) {
    auto producer = std::move(response.producer);
    if (auto refusal = take_undeclared_place(request)) return std::move(*refusal);
    spool_refused_ = false;
    auto made = produce(*producer, is_write_method(request.method));
    producer.reset();
    if (!made) {
      streamed_place_.release();
      spool_charge_.release();
      if (spool_refused_) {
        core::log::warn("Refused the reply of {} {}: the reply spool is full", request.method_text, request.path);
        Response busy = busy_reply(PlaceRefusal{503, server_.streamed_replies.soonest_free()}, {});
        decorate(request, busy);
        return busy;
      }
      core::log::error("Cannot make the reply of {} {} whole", request.method_text, request.path);
      Response failed = storage_error_reply(made.error());
      decorate(request, failed);
      return failed;
    }
    if (made->file) {
      response.file_body = std::move(made->file);
    } else {
      response.body = std::move(made->memory);
      // It stayed in memory: its place goes back at once.
      streamed_place_.release();
    }
    return response;
  }

  // The place of a large reply that its route did not declare (a fault of the route), taken once
  // the reply is made; or the refusal to send instead. A read is refused before its reply is
  // made; a write has made its change by now, and its answer is never thrown away.
  std::optional<Response> take_undeclared_place(const Request& request) {
    if (streamed_place_.held()) return std::nullopt;
    if (options().admit_head) {
      core::log::error("{} {} makes a large reply that its route does not declare", request.method_text,
                       request.path);
    }
    const Holder holder = holder_of(request);
    if (is_write_method(request.method)) {
      streamed_place_.take_past_bounds(server_.streamed_replies, holder, held_until());
      return std::nullopt;
    }
    auto refused = streamed_place_.take(server_.streamed_replies, holder, held_until());
    if (!refused) return std::nullopt;
    Response refusal = busy_reply(*refused, "Too many downloads at once, try again later");
    decorate(request, refusal);
    return refusal;
  }

  struct MadeBody {
    std::string memory;
    std::shared_ptr<const FileBody> file;  // set instead of `memory` past its bound
  };

  // `made_change`: the request has changed something, so its reply may pass the spool's byte
  // bound (never the disk's free room).
  core::Result<MadeBody> produce(BodyProducer& producer, bool made_change) {
    MadeBody made;
    SpoolFile spool;
    std::string piece;
    unchecked_spool_bytes_ = kDiskCheckBytes;
    for (bool more = true; more;) {
      piece.clear();
      try {
        more = TRY(producer(piece));
      } catch (const std::exception& e) {
        return core::fail(core::DomainError::internal("the reply's producer failed", {e.what()}));
      }
      if (!spool.is_open() && made.memory.size() + piece.size() <= options().streamed_reply_memory_bytes_max) {
        made.memory.append(piece);
        continue;
      }
      if (!spool.is_open()) {
        TRY(spool.open(spool_folder()));
        TRY(spool_piece(spool, made.memory, made_change));
        std::string().swap(made.memory);
      }
      TRY(spool_piece(spool, piece, made_change));
    }
    if (spool.is_open()) made.file = spool.into_body();
    return made;
  }

  // The disk's free room is asked again after this many bytes spooled.
  static constexpr std::uint64_t kDiskCheckBytes = 1024 * 1024;

  // Appends to the reply's spool file what the spool's bound and the disk's free room allow.
  core::Result<void> spool_piece(SpoolFile& spool, std::string_view bytes, bool made_change) {
    if (!spool_charge_.add(server_.spooled, bytes.size(), made_change)) {
      spool_refused_ = true;
      return core::fail(core::DomainError::storage("the reply spool is full"));
    }
    unchecked_spool_bytes_ += bytes.size();
    if (unchecked_spool_bytes_ >= kDiskCheckBytes) {
      unchecked_spool_bytes_ = 0;
      const auto free = free_disk_bytes(spool_folder());
      if (free && *free < options().spool_disk_free_bytes_min + bytes.size()) {
        spool_refused_ = !made_change;
        return core::fail(core::DomainError::storage("the disk under the reply spool is nearly full"));
      }
    }
    return spool.append(bytes);
  }

  const std::string& spool_folder() const { return server_.reply_spool_folder; }
  // ---- file replies --------------------------------------------------------------------------
  // The head goes out through Beast, the body straight from the file to the socket with
  // sendfile(2), all on the io thread: no byte passes through user memory and no worker waits on
  // the client. The socket is non-blocking, so a full send buffer shows as EAGAIN and the session
  // waits until there is room, under the reply's time-outs like every other write (see
  // start_reply_clock).

  // The most one turn of the io loop sends before it lets the loop serve other sessions: a client
  // that reads as fast as loopback would otherwise hold the thread for a whole file, and a file
  // not yet read from the disk holds it while the disk reads.
  static constexpr std::uint64_t kFileTurnBytes = 2 * 1024 * 1024;

  // `what` names the request in the log ("GET /path").
  void write_file_reply(Response response, std::string what) {
    const int status = response.status;
    if (status < 200 || status == 204 || status == 304) {
      response.file_body.reset();
      return write_reply(std::move(response), keep_alive_);
    }
    state_ = State::Writing;
    ++requests_served_;
    keep_after_write_ = keep_alive_ && may_keep();
    file_body_ = std::move(response.file_body);
    file_sent_ = 0;
    file_what_ = std::move(what);
    file_head_.emplace();
    start_reply(response, *file_head_, keep_after_write_);
    file_head_->content_length(file_body_->size());
    file_serializer_.emplace(*file_head_);
    start_reply_clock(file_body_->size());
    arm_timer(wait_allowance());
    bhttp::async_write_header(socket_, *file_serializer_, step(&Session::on_file_head));
  }

  void on_file_head(beast::error_code ec, std::size_t) {
    disarm_timer();
    if (ec) return end_file_reply(false);
    if (head_only_) return end_file_reply(true);
    // Asio keeps the descriptor non-blocking once it has run an asynchronous operation on it;
    // saying so here makes sure sendfile can never block the io thread.
    socket_.native_non_blocking(true, ec);
    if (ec) return end_file_reply(false);
    send_file();
  }

  void send_file() {
    const std::uint64_t size = file_body_->size();
    std::uint64_t this_turn = 0;
    while (file_sent_ < size) {
      if (this_turn >= kFileTurnBytes) {
        asio::post(socket_.get_executor(), [self = shared_from_this()] { self->send_file(); });
        return;
      }
      off_t offset = static_cast<off_t>(file_sent_);
      const auto count = static_cast<std::size_t>(std::min(size - file_sent_, kFileTurnBytes - this_turn));
      const ssize_t sent = ::sendfile(socket_.native_handle(), file_body_->fd(), &offset, count);
      if (sent > 0) {
        file_sent_ += static_cast<std::uint64_t>(sent);
        this_turn += static_cast<std::uint64_t>(sent);
        continue;
      }
      if (sent < 0 && errno == EINTR) continue;
      if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        arm_timer(wait_allowance());
        socket_.async_wait(tcp::socket::wait_write, [self = shared_from_this()](beast::error_code ec) {
          self->disarm_timer();
          if (ec) return self->end_file_reply(false);
          self->send_file();
        });
        return;
      }
      // A client that went away is no fault of ours; a file that ends early or cannot be read is.
      const int error = sent < 0 ? errno : 0;
      if (error != EPIPE && error != ECONNRESET) {
        core::log::error("Sending the file of {} stopped after {} of {} bytes: {}", file_what_, file_sent_, size,
                         error != 0 ? std::error_code(error, std::generic_category()).message()
                                    : std::string("the file is shorter than announced"));
      }
      return end_file_reply(false);
    }
    end_file_reply(true);
  }

  // A reply cut short closes the connection: the client sees fewer bytes than the announced
  // length, never a short file that looks whole.
  void end_file_reply(bool complete) {
    file_serializer_.reset();
    file_head_.reset();
    file_body_.reset();
    if (complete && keep_after_write_ && may_keep()) return read_head();
    close();
  }

  void fill_head(const bhttp::request_header<>& header, std::string target) {
    head_ = Request{};
    head_.method_text = std::string(header.method_string());
    head_.method = parse_method(head_.method_text);
    head_.set_target(std::move(target));
    head_.version = header.version();
    version_ = header.version();
    for (const auto& field : header) {
      head_.headers.add(std::string(field.name_string()), std::string(field.value()));
    }
    head_.peer_address = peer_;
  }

  // A body over its cap. Requests held to the default cap are the ones whose body the
  // application decodes as JSON (other routes get a cap of their own), and that decoding looks
  // at the content type before the size: a body that is no JSON at all gets the 415 it would get
  // if it had fit, not a 413 that invites the client to send less of the wrong thing.
  decode::Rejection oversized_refusal() const {
    if (json_cap_) {
      const auto content_type = head_.header("content-type");
      if (!content_type || !decode::is_json_content_type(*content_type)) return decode::unsupported_content_type();
    }
    return decode::body_too_large();
  }

  void refuse(const decode::Rejection& rejection) { refuse(rejection.status, rejection.text); }

  void refuse(int status, std::string text) { refuse(Response::text(status, std::move(text))); }

  void refuse(Response response) {
    decorate(head_, response);
    linger_after_write_ = true;
    write_reply(std::move(response), false);
  }

  // The standard headers on a reply the server makes itself.
  void decorate(const Request& request, Response& response) const {
    if (!options().decorate_refusal) return;
    try {
      options().decorate_refusal(request, response);
    } catch (const std::exception& e) {
      core::log::error("Decorating a refusal failed: {}", e.what());
    }
  }

  // A reply held in memory, written by the io thread: its head as text, then its body where it
  // lies (a kept body is pointed at, never copied).
  void write_reply(Response response, bool keep_alive) {
    stop_reading();
    state_ = State::Writing;
    ++requests_served_;
    keep_after_write_ = keep_alive && may_keep();
    const int status = response.status;
    const bool bodiless = status < 200 || status == 204 || status == 304;
    std::string_view body;
    if (response.shared_body) {
      shared_body_ = std::move(response.shared_body);
      body = *shared_body_;
    } else {
      body_text_ = std::move(response.body);
      body = body_text_;
    }
    bhttp::response<bhttp::empty_body> head;
    start_reply(response, head, keep_after_write_);
    if (bodiless) {
      head.prepare_payload();
      body = {};
    } else {
      head.content_length(body.size());
      if (head_only_) body = {};
    }
    head_text_ = wire_bytes(head);
    write_out({asio::buffer(head_text_), asio::buffer(body.data(), body.size())});
  }

  // ---- the time a reply may take ------------------------------------------------------------
  // Each wait for room in the socket ends at the write time-out, and the whole reply at its
  // deadline: the write time-out plus its size at the least rate a client may read at. A client
  // that stops reading is cut at the first, one that reads a trickle at the second.

  void start_reply_clock(std::uint64_t bytes) {
    const std::uint64_t rate = std::max<std::uint64_t>(options().reply_bytes_per_second_min, 1);
    reply_deadline_ = std::chrono::steady_clock::now() + options().write_timeout +
                      std::chrono::milliseconds(bytes / rate * 1000 + bytes % rate * 1000 / rate);
    // The places the request holds are free by then at the latest.
    streamed_place_.extend(reply_deadline_);
    large_place_.extend(reply_deadline_);
  }

  // How long the next wait for the client may last.
  std::chrono::milliseconds wait_allowance() const {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(reply_deadline_ - std::chrono::steady_clock::now());
    return std::clamp(left, std::chrono::milliseconds(0), options().write_timeout);
  }

  // Writes the buffers (which must stay valid until on_write) under the reply's time-outs: the
  // wait starts again with every write that makes progress.
  void write_out(std::array<asio::const_buffer, 2> buffers) {
    start_reply_clock(asio::buffer_size(buffers));
    written_ = 0;
    arm_timer(wait_allowance());
    auto progress = [this](const beast::error_code& ec, std::size_t transferred) -> std::size_t {
      if (ec) return 0;
      if (transferred > written_) {
        written_ = transferred;
        arm_timer(wait_allowance());
      }
      return kWriteBytes;
    };
    asio::async_write(socket_, buffers, std::move(progress), step(&Session::on_write));
  }
  // The most one write of a reply held in memory hands to the socket.
  static constexpr std::size_t kWriteBytes = 4 * 1024 * 1024;

  // The head of a reply held in memory and, unless its status or a HEAD request has none, its body.
  template <class Message, class Body>
  void fill_reply(const Response& response, Message& message, bool keep, std::size_t body_size, Body&& body) const {
    start_reply(response, message, keep);
    const int status = response.status;
    if (status < 200 || status == 204 || status == 304) return message.prepare_payload();
    if (head_only_) return message.content_length(body_size);
    message.body() = std::forward<Body>(body);
    message.prepare_payload();
  }

  template <class Message>
  void start_reply(const Response& response, Message& message, bool keep) const {
    message.version(version_);
    message.result(static_cast<unsigned>(response.status));
    copy_headers(response, message);
    message.keep_alive(keep);
  }

  // The handler's headers, except those the server decides itself.
  template <class Message>
  static void copy_headers(const Response& response, Message& message) {
    for (const auto& field : response.headers.fields()) {
      if (beast::iequals(field.name, "content-length") || beast::iequals(field.name, "transfer-encoding") ||
          beast::iequals(field.name, "connection")) {
        continue;
      }
      // A header value with a line break would let a handler's text start a header of its own.
      if (has_line_break(field.name) || has_line_break(field.value)) {
        core::log::error("Dropped reply header '{}': it holds a line break", field.name);
        continue;
      }
      message.insert(field.name, field.value);
    }
  }

  void on_write(beast::error_code ec, std::size_t) {
    disarm_timer();
    head_text_.clear();
    std::string().swap(body_text_);
    shared_body_.reset();
    std::string().swap(rest_);
    if (ec) return close();
    if (!keep_after_write_) return linger_after_write_ ? linger() : close();
    read_head();
  }

  void linger() {
    state_ = State::Closing;
    beast::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    arm_timer(kLingerTimeout);
    drain();
  }

  void drain() {
    if (lingered_bytes_ >= kLingerBytesMax) return close();
    socket_.async_read_some(asio::buffer(scratch_), step(&Session::on_drained));
  }

  void on_drained(beast::error_code ec, std::size_t bytes) {
    lingered_bytes_ += bytes;
    if (ec) return close();
    drain();
  }

  void close() {
    server_.unlist(this);
    state_ = State::Closing;
    beast::error_code ignored;
    timer_.cancel();
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }

  tcp::socket socket_;
  asio::steady_timer timer_;
  Server::Impl& server_;
  std::string peer_;
  std::string peer_key_;  // what the peer's shares count by (http::address_key)
  const int socket_fd_ = socket_.native_handle();
  const bool proxied_;  // the peer is a trusted reverse proxy
  bool waiting_readable_ = false;  // idle: waiting for the first byte of the next request
  bool cut_ = false;               // given way while reading (see give_way)
  std::atomic<std::uint64_t> request_bytes_{0};  // of the request being read, as read
  CountingStream stream_{socket_, request_bytes_};  // what the request's parser reads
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
  bool json_cap_ = true;  // the request's body cap is the default (JSON) one
  std::size_t limit_ = 0;  // the request's body cap
  std::optional<LargeBody> large_body_;  // the route's, once the head is admitted for it
  HeldPlace large_place_;  // a place among the large bodies in flight
  HeldPlace streamed_place_;  // a place among the large replies in flight
  SpoolCharge spool_charge_;  // the spooled bytes of the reply
  Holder holder_;             // whose shares the request's places count against (the admission's)
  bool spool_refused_ = false;  // the reply being made passed the spool's bound or the disk's room
  std::uint64_t unchecked_spool_bytes_ = 0;  // spooled since the disk's free room was last asked
  std::atomic<bool> evicted_{false};  // the session gave up its slot (see give_way)
  std::size_t requests_served_ = 0;
  std::size_t lingered_bytes_ = 0;
  std::array<char, 16 * 1024> scratch_{};
};

void Step::operator()(beast::error_code ec, std::size_t bytes) { ((*self).*next)(ec, bytes); }

}  // namespace

void Server::Impl::do_accept() {
  auto on_accept_fn = [this](beast::error_code ec, tcp::socket socket) { on_accept(ec, std::move(socket)); };
  acceptor.async_accept(asio::make_strand(ioc), std::move(on_accept_fn));
}

namespace {
SessionLinks& links_of(Session& session, ListOf list) {
  return list == ListOf::Idle ? session.idle_links_ : session.reader_links_;
}
}  // namespace

void SessionList::push_back(Session* session) {
  SessionLinks& links = links_of(*session, list_);
  if (links.listed) return;
  links.prev = last_;
  links.next = nullptr;
  if (last_ != nullptr) links_of(*last_, list_).next = session;
  else first_ = session;
  last_ = session;
  links.listed = true;
}

void SessionList::remove(Session* session) {
  SessionLinks& links = links_of(*session, list_);
  if (!links.listed) return;
  if (links.prev != nullptr) links_of(*links.prev, list_).next = links.next;
  else first_ = links.next;
  if (links.next != nullptr) links_of(*links.next, list_).prev = links.prev;
  else last_ = links.prev;
  links = SessionLinks{};
}

std::shared_ptr<Session> Server::Impl::give_way_locked(Session* session) {
  auto found = sessions.find(session);
  auto alive = found == sessions.end() ? nullptr : found->second.lock();
  if (!alive) return nullptr;  // ending already
  idle.remove(session);
  unlist_reader_locked(session);
  uncount_locked(session);
  return alive;
}

template <class Eligible>
Session* Server::Impl::slowest_reader_locked(const Eligible& eligible, const Session* besides) {
  const auto now = SteadyClock::now();
  Session* slowest = nullptr;
  double slowest_rate = 0;
  // The list runs in the order the requests began: on a tie the first found, the oldest, stays.
  for (Session* reader = readers.first(); reader != nullptr; reader = readers.next(reader)) {
    if (reader == besides || reader->awaiting_admission_ || reader->admitted_with_caller_ || !eligible(*reader)) {
      continue;
    }
    const double seconds =
        std::max(std::chrono::duration<double>(now - reader->reading_since_).count(), 1e-6);
    const double rate = static_cast<double>(reader->request_bytes()) / seconds;
    if (slowest == nullptr || rate < slowest_rate) {
      slowest = reader;
      slowest_rate = rate;
    }
  }
  return slowest;
}

void Server::Impl::on_accept(beast::error_code ec, tcp::socket socket) {
  if (stopping.load() || !acceptor.is_open()) return;
  if (ec) {
    // Out of descriptors and the like: wait a little instead of spinning on the error.
    core::log::warn("Accepting a connection failed: {}", ec.message());
    accept_retry.expires_after(std::chrono::milliseconds(100));
    auto retry = [this](beast::error_code timer_ec) {
      if (!timer_ec && !stopping.load()) do_accept();
    };
    accept_retry.async_wait(std::move(retry));
    return;
  }
  beast::error_code peer_ec;
  auto remote = socket.remote_endpoint(peer_ec);
  std::string peer = peer_ec ? std::string() : peer_text(remote.address());
  std::string peer_key = address_key(peer);
  const bool proxy = !peer.empty() && options.peer_is_proxy && options.peer_is_proxy(peer);
  bool admitted = false;
  bool check_pace_now = false;
  std::shared_ptr<Session> evicted;
  {
    std::lock_guard lock(sessions_mutex);
    auto counted = sessions_per_peer.find(peer_key);
    const std::size_t of_peer = counted == sessions_per_peer.end() ? 0 : counted->second;
    const bool peer_full = !proxy && of_peer >= options.connections_per_peer_max;
    const bool table_full = counted_sessions.load() >= options.connections_max;
    admitted = !peer_full && !table_full;
    // Who gives up a slot: the peer's own when its share is full (which frees a slot of the table
    // as well), else anyone's. First the oldest idle connection...
    for (Session* waiting = idle.first(); !admitted && waiting != nullptr; waiting = idle.next(waiting)) {
      if (peer_full && waiting->peer_key() != peer_key) continue;
      if (waiting->bytes_arrived()) continue;  // its next request is on the way
      evicted = give_way_locked(waiting);
      admitted = evicted != nullptr;
    }
    // ...else the reader of a request not admitted yet with the lowest rate.
    if (!admitted) {
      const auto of_that_peer = [&](const Session& reader) { return !peer_full || reader.peer_key() == peer_key; };
      if (Session* slowest = slowest_reader_locked(of_that_peer)) {
        evicted = give_way_locked(slowest);
        admitted = evicted != nullptr;
      }
    }
    if (admitted) {
      ++sessions_per_peer[peer_key];
      counted_sessions.fetch_add(1);
      if (table_past_half() && !pace_checked) check_pace_now = pace_checked = true;
    }
  }
  if (evicted) {
    evicted->give_way();
    evicted.reset();
  }
  if (check_pace_now) start_pace_checks();
  if (!admitted) {
    beast::error_code ignored;
    socket.close(ignored);
  } else {
    // Every reply is written in as few writes as can be made of it, so Nagle's algorithm has
    // nothing to gain and one thing to lose: the small last piece of a reply (once, the final
    // chunk of a streamed one) waited for the acknowledgement of the data before it, which a
    // client delays by up to 40 ms, at the end of every download.
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    auto session =
        std::make_shared<Session>(std::move(socket), *this, std::move(peer), std::move(peer_key), proxy);
    {
      std::lock_guard lock(sessions_mutex);
      sessions.emplace(session.get(), session);
    }
    session->start();
  }
  do_accept();
}

bool Server::Impl::room_among_readers_locked(Session* session, const std::string& address,
                                             std::vector<std::shared_ptr<Session>>& giving_way, bool regardless) {
  auto counted = readers_per_address.find(address);
  if (counted != readers_per_address.end() && counted->second >= options.readers_per_address_max) {
    const auto of_address = [&](const Session& reader) {
      return reader.reader_counted_ && reader.reader_address_ == address;
    };
    Session* slowest = slowest_reader_locked(of_address, session);
    auto evicted = slowest != nullptr ? give_way_locked(slowest) : nullptr;
    if (evicted) giving_way.push_back(std::move(evicted));
    else if (!regardless) return false;
  }
  ++readers_per_address[address];
  session->reader_address_ = address;
  session->reader_counted_ = true;
  return true;
}

bool Server::Impl::begin_reading(Session* session, const std::string& address) {
  std::vector<std::shared_ptr<Session>> giving_way;
  bool room = true;
  {
    std::lock_guard lock(sessions_mutex);
    idle.remove(session);
    // A session that gave way as it went idle reads the request that was on its way to the end,
    // uncounted.
    if (!session->counted_) return true;
    room = address.empty() || room_among_readers_locked(session, address, giving_way);
    if (room) {
      session->awaiting_admission_ = false;
      session->admitted_with_caller_ = false;
      session->reading_since_ = session->pace_since_ = SteadyClock::now();
      session->pace_bytes_ = 0;
      session->reading_ = true;
      readers.push_back(session);
    }
  }
  for (auto& other : giving_way) other->give_way();
  return room;
}

bool Server::Impl::count_reader_against(Session* session, const std::string& address) {
  std::vector<std::shared_ptr<Session>> giving_way;
  bool room = true;
  {
    std::lock_guard lock(sessions_mutex);
    if (address.empty() || session->reader_counted_ || !readers.has(session)) return true;
    room = room_among_readers_locked(session, address, giving_way);
  }
  for (auto& other : giving_way) other->give_way();
  return room;
}

void Server::Impl::await_admission(Session* session) {
  std::lock_guard lock(sessions_mutex);
  session->awaiting_admission_ = true;
  session->pace_since_ = SteadyClock::now();
  // Nothing is read meanwhile, and the wait is the server's: its address's share does not count
  // it, so that a burst of uploads or downloads from behind one address, waiting for busy workers,
  // does not leave that address's next request without a place.
  uncount_reader_locked(session);
}

void Server::Impl::admission_done(Session* session, bool caller_known) {
  std::vector<std::shared_ptr<Session>> giving_way;
  {
    std::lock_guard lock(sessions_mutex);
    session->awaiting_admission_ = false;
    if (!readers.has(session)) return;
    // The wait does not lower the request's rate, and its pace is measured afresh from now.
    const auto now = SteadyClock::now();
    session->reading_since_ += now - session->pace_since_;
    session->pace_since_ = now;
    session->pace_bytes_ = session->request_bytes();
    if (caller_known) {
      session->admitted_with_caller_ = true;
    } else if (const std::string address = session->reader_address_; !address.empty()) {
      // It counts again, as a newcomer would, but an admitted request is not closed for its share.
      room_among_readers_locked(session, address, giving_way, true);
    }
  }
  for (auto& other : giving_way) other->give_way();
}

void Server::Impl::end_reading(Session* session) {
  std::lock_guard lock(sessions_mutex);
  session->reading_ = false;
  unlist_reader_locked(session);
}

void Server::Impl::uncount_reader_locked(Session* session) {
  if (!session->reader_counted_) return;
  session->reader_counted_ = false;
  auto counted = readers_per_address.find(session->reader_address_);
  if (counted != readers_per_address.end() && --counted->second == 0) readers_per_address.erase(counted);
}

void Server::Impl::unlist_reader_locked(Session* session) {
  uncount_reader_locked(session);
  session->reader_address_.clear();
  readers.remove(session);
}

void Server::Impl::start_pace_checks() {
  asio::post(pace_strand, [this] { arm_pace_check(); });
}

void Server::Impl::arm_pace_check() {
  pace_timer.expires_after(pace_step());
  pace_timer.async_wait([this](beast::error_code ec) {
    if (!ec) check_pace();
  });
}

void Server::Impl::check_pace() {
  std::vector<std::shared_ptr<Session>> too_slow;
  {
    std::lock_guard lock(sessions_mutex);
    if (stopping.load() || !table_past_half()) {
      pace_checked = false;
      return;
    }
    const auto now = SteadyClock::now();
    const auto rate = static_cast<std::uint64_t>(options.read_bytes_per_second_min);
    for (Session* reader = readers.first(); reader != nullptr;) {
      Session* next = readers.next(reader);
      const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(now - reader->pace_since_);
      if (!reader->awaiting_admission_ && since >= options.read_pace_window) {
        const std::uint64_t bytes = reader->request_bytes();
        if ((bytes - reader->pace_bytes_) * 1000 >= rate * static_cast<std::uint64_t>(since.count())) {
          reader->pace_since_ = now;
          reader->pace_bytes_ = bytes;
        } else if (auto slow = give_way_locked(reader)) {
          too_slow.push_back(std::move(slow));
        }
      }
      reader = next;
    }
  }
  for (auto& slow : too_slow) slow->give_way();
  arm_pace_check();
}

void Server::Impl::uncount_locked(Session* session) {
  if (!session->counted_) return;
  session->counted_ = false;
  counted_sessions.fetch_sub(1);
  if (auto it = sessions_per_peer.find(session->peer_key()); it != sessions_per_peer.end() && --it->second == 0) {
    sessions_per_peer.erase(it);
  }
}

void Server::Impl::unregister(Session* session) {
  {
    std::lock_guard lock(sessions_mutex);
    sessions.erase(session);
    idle.remove(session);
    unlist_reader_locked(session);
    uncount_locked(session);
  }
  sessions_changed.notify_all();
}

void Server::Impl::list_idle(Session* session) {
  std::lock_guard lock(sessions_mutex);
  if (!session->counted_) return;
  idle.push_back(session);
}

void Server::Impl::unlist(Session* session) {
  std::lock_guard lock(sessions_mutex);
  idle.remove(session);
  session->reading_ = false;
  unlist_reader_locked(session);
}

void Server::Impl::stop() {
  {
    std::unique_lock lock(stop_mutex);
    if (stop_started) {
      stop_done.wait(lock, [this] { return stopped; });
      return;
    }
    stop_started = true;
  }
  stopping.store(true);
  auto close_acceptor = [this] {
    beast::error_code ignored;
    acceptor.close(ignored);
    accept_retry.cancel();
  };
  asio::post(ioc, std::move(close_acceptor));

  std::vector<std::shared_ptr<Session>> open;
  {
    std::lock_guard lock(sessions_mutex);
    for (auto& [raw, weak] : sessions) {
      if (auto session = weak.lock()) open.push_back(std::move(session));
    }
  }
  for (auto& session : open) session->on_stop();
  open.clear();  // the sessions must be able to end while we wait

  {
    std::unique_lock lock(sessions_mutex);
    sessions_changed.wait_for(lock, options.drain_timeout, [this] { return sessions.empty(); });
  }
  workers->close();
  work.reset();
  ioc.stop();
  for (auto& thread : io_threads) {
    if (thread.joinable()) thread.join();
  }
  {
    std::lock_guard lock(stop_mutex);
    stopped = true;
  }
  stop_done.notify_all();
}

void Server::Impl::wait() {
  std::unique_lock lock(stop_mutex);
  stop_done.wait(lock, [this] { return stopped; });
}

core::Result<std::unique_ptr<Server>> Server::start(ServerOptions options, Application application) {
  auto impl = std::make_unique<Impl>(std::move(options), std::move(application));
  beast::error_code ec;
  auto address = asio::ip::make_address(impl->options.address, ec);
  if (ec) {
    return core::fail(core::DomainError::internal(
        "Invalid listen address '" + impl->options.address + "'", {ec.message()}));
  }
  tcp::endpoint endpoint(address, impl->options.port);
  const std::string wanted = endpoint_text(endpoint);
  auto bind_failed = [&](const beast::error_code& error) {
    return core::fail(core::DomainError::internal("Failed to bind address " + wanted, {error.message()}));
  };
  impl->acceptor.open(endpoint.protocol(), ec);
  if (ec) return bind_failed(ec);
  impl->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (ec) return bind_failed(ec);
  impl->acceptor.bind(endpoint, ec);
  if (ec) return bind_failed(ec);
  impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return bind_failed(ec);
  auto local = impl->acceptor.local_endpoint(ec);
  if (ec) return bind_failed(ec);
  impl->bound_port = local.port();
  impl->bound_text = endpoint_text(local);

  impl->workers = std::make_unique<WorkerPool>(impl->options.worker_threads, impl->options.queue_capacity);
  impl->work.emplace(impl->ioc.get_executor());
  impl->do_accept();
  const std::size_t io_threads = impl->options.io_threads == 0 ? 1 : impl->options.io_threads;
  Impl* raw = impl.get();
  for (std::size_t i = 0; i < io_threads; ++i) {
    auto run = [raw] {
      // sendfile(2) has no MSG_NOSIGNAL: a client that hangs up mid-file would raise SIGPIPE,
      // whose default ends the process. Blocked on the io threads, it leaves sendfile's EPIPE.
      sigset_t pipe_only;
      sigemptyset(&pipe_only);
      sigaddset(&pipe_only, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &pipe_only, nullptr);
      core::ask_short_slices();
      try {
        raw->ioc.run();
      } catch (const std::exception& e) {
        core::log::error("HTTP io thread ended: {}", e.what());
      }
    };
    impl->io_threads.emplace_back(std::move(run));
  }
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() {
  if (impl_) impl_->stop();
}

std::uint16_t Server::port() const { return impl_->bound_port; }
std::string Server::local_endpoint() const { return impl_->bound_text; }
void Server::stop() { impl_->stop(); }
void Server::wait() { impl_->wait(); }
bool Server::try_submit(std::function<void()> task) {
  if (impl_->stopping.load()) return false;
  return impl_->workers->try_submit(std::move(task));
}

}  // namespace http
