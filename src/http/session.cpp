// A connection reading its requests: the head with its cap, its admission on a worker, the body
// into memory or a sink, the refusals, and what it tells the connection table on the way.
#include "http/session.hpp"

#include <sys/ioctl.h>

#include <random>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/read.hpp>

#include "core/log.hpp"
#include "http/error_reply.hpp"
#include "http/reply_spool.hpp"

namespace http {

static_assert(kDefaultBodySizeMaxBytes == decode::kBodySizeMax, "the server's cap is the decoding cap");

namespace {

// After a refused request the rest of its body may still be on the way. Closing with unread
// bytes makes the kernel send a reset, which can destroy the refusal before the client reads
// it; so the server reads and drops what follows for a short, bounded time first.
constexpr std::size_t kLingerBytesMax = 16 * 1024 * 1024;
constexpr std::chrono::milliseconds kLingerTimeout{2'000};

// The sink of a body whose own sink could not be made: what arrives is dropped.
class DroppedBody final : public BodySink {
 public:
  core::Result<void> put(std::string_view) override { return {}; }
  core::Result<void> finish() override { return {}; }
};

// How long a reader that gave way is kept before its 408: a pace step, give or take half of one.
// Those that give way at one check would otherwise be answered at one moment, and a client that
// opens a new connection for each at once would hold the table with connections all within their
// first step, leaving a newcomer no room, until they fell below the pace together.
std::chrono::milliseconds cut_delay(std::chrono::milliseconds step) {
  thread_local std::minstd_rand random(std::random_device{}());
  const auto half = std::max<std::int64_t>(step.count() / 2, 1);
  return std::chrono::milliseconds(half + static_cast<std::int64_t>(random() % static_cast<std::uint64_t>(2 * half)));
}

bool is_malformed(const beast::error_code& ec) {
  return ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
         ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
}

}  // namespace

Response storage_error_reply(const core::DomainError& failure) {
  if (failure.kind() == core::ErrorKind::Storage) return error_response(failure);
  return error_response(core::DomainError::storage(failure.display_alternate()));
}

Response busy_reply(const PlaceRefusal& refused, std::string_view own_text) {
  Response response = Response::text(
      refused.status, refused.status == 429 ? std::string(own_text) : std::string("Server busy, try again later"));
  set_retry_after(response, refused.retry_after_seconds);
  return response;
}

void Step::operator()(beast::error_code ec, std::size_t bytes) { ((*self).*next)(ec, bytes); }

void start_session(tcp::socket socket, Server::Impl& server, ConnectionId id, std::string peer, std::string peer_key,
                   bool proxied) {
  const int fd = socket.native_handle();
  auto session = std::make_shared<Session>(std::move(socket), server, id, std::move(peer), std::move(peer_key),
                                           proxied);
  {
    std::lock_guard lock(server.sessions_mutex);
    server.sessions.emplace(id, Server::Impl::Registered{session, fd});
  }
  session->start();
}

void session_give_way(Session& session, const GiveWay& giving_way) { session.give_way(giving_way); }
void session_stop(Session& session) { session.on_stop(); }

Session::Session(tcp::socket socket, Server::Impl& server, ConnectionId id, std::string peer, std::string peer_key,
                 bool proxied)
    : socket_(std::move(socket)),
      timer_(socket_.get_executor()),
      server_(server),
      id_(id),
      peer_(std::move(peer)),
      peer_key_(std::move(peer_key)),
      proxied_(proxied) {}

Session::~Session() {
  streamed_place_.release();
  large_place_.release();
  spool_charge_.release();
  server_.unregister(id_);
}

void Session::start() {
  auto self = shared_from_this();
  auto begin = [self] { self->read_head(); };
  asio::dispatch(socket_.get_executor(), std::move(begin));
}

void Session::on_stop() {
  auto self = shared_from_this();
  auto close_if_idle = [self] {
    if (self->state_ == State::Idle) self->close();
  };
  asio::post(socket_.get_executor(), std::move(close_if_idle));
}

void Session::give_way(const GiveWay& giving_way) {
  auto self = shared_from_this();
  const bool as_reader = giving_way.reading;
  const bool asked_back = giving_way.reason == GiveWayReason::Share;
  auto close_or_cut = [self, as_reader, asked_back] {
    if (self->state_ == State::Closing) return;
    // Waiting for its first or next request with nothing of it arrived, the connection gives way
    // as one asked back, whatever the reason: the request may be on its way.
    if (self->state_ == State::Idle && !self->next_request_begun()) return self->begin_grace();
    if (asked_back) {
      // Nothing it received whole is lost: it answers that, and closes (see keeps_after).
      self->asked_back_.store(true);
      return;
    }
    self->evicted_.store(true);
    // One chosen as idle whose next request came just then reads and answers it, and ends: it was
    // never measured against the pace.
    if (as_reader && self->reading_ && !self->awaiting_admission_ && !self->cut_) {
      self->cut_ = true;
      // A body that gives way holds no place meanwhile: others may take it at once.
      self->streamed_place_.release();
      self->large_place_.release();
      self->arm_timer_until(std::min(self->timer_.expiry(), SteadyClock::now() + cut_delay(self->server_.pace_step())));
    }
  };
  asio::post(socket_.get_executor(), std::move(close_or_cut));
}

// Asked back while it waits for a request with nothing of it arrived: its client may have sent
// one that is still on its way, and a POST closed under without a reply cannot be sent again
// safely. It waits the grace for one (no longer than its head's time-out): a request begun within
// it is read and answered, with `Connection: close` (keeps_after), and without one the connection
// closes cleanly (see arm_timer_until). Closed at once, an office's bookings on its way were lost
// whenever a newcomer took the slot of one of its connections.
void Session::begin_grace() {
  asked_back_.store(true);
  if (in_grace_) return;
  in_grace_ = true;
  head_deadline_ = timer_.expiry();
  arm_timer_until(std::min(head_deadline_, SteadyClock::now() + options().idle_grace));
}

// One deadline for whatever the session waits on; when it passes, the socket is closed and the
// pending operation ends with an error.
void Session::arm_timer_until(SteadyClock::time_point deadline) {
  timer_.expires_at(deadline);
  timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
    if (ec == asio::error::operation_aborted) return;
    // A deadline that passed as the request was handed to a worker ends nothing: the worker
    // owns the socket until it hands the session back. Nor does one that passed while the head
    // waited for its admission, a wait of the server's: the time-out starts again once it is
    // admitted.
    if (self->state_ == State::Processing || self->awaiting_admission_) return;
    if (self->timer_.expiry() > SteadyClock::now()) return;
    // Asked back, and nothing came within the grace: the wait for a request ends, and the
    // connection closes cleanly (its handler lingers).
    if (self->in_grace_ && self->waiting_readable_) {
      beast::error_code ignored;
      self->socket_.cancel(ignored);
      return;
    }
    // A body that is still arriving is read on: its time-out counts from its last byte.
    if (self->reading_body_ && !self->cut_) {
      const auto silent_until = self->last_read_ + self->options().read_timeout;
      if (silent_until > SteadyClock::now()) return self->arm_timer_until(silent_until);
    }
    // A reader that gave way, a body that stopped coming, or a head that stopped coming while the
    // table is past half: the pending read ends with an error, and its handler answers 408 (see
    // cut_short).
    if (self->reading_ && !self->awaiting_admission_ &&
        (self->cut_ || self->reading_body_ || self->server_.table_past_half())) {
      self->cut_ = true;
      beast::error_code ignored;
      self->socket_.cancel(ignored);
      return;
    }
    self->close();
  });
}

void Session::read_head() {
  state_ = State::Idle;
  // What the last request held goes back in the order opposite to the taking (on_admitted).
  streamed_place_.release();
  spool_charge_.release();
  large_place_.release();
  if (ending()) return close();
  reading_body_ = false;
  // Asked back after its last reply was made, which told the client that the connection stays
  // open, it waits for a request on its way as an idle one asked back does, unless one has come
  // whole already. (Asked back before, its reply said that the connection closes, unless a
  // request had come whole behind it.)
  const bool graced = asked_back_.load() && !whole_request_waits();
  sink_parser_.reset();
  sink_.reset();
  parser_.emplace();
  parser_->header_limit(static_cast<std::uint32_t>(options().header_size_max_bytes));
  // The body's cap depends on the route, known only once the head is read; until then the
  // parser must not refuse on its own default (1 MB).
  parser_->body_limit(boost::none);
  if (buffer_.capacity() < kHeadReadBytes) buffer_.reserve(kHeadReadBytes);
  auto timeout = requests_served_ == 0 ? options().first_head_timeout : options().idle_timeout;
  if (server_.table_past_half()) timeout = std::min(timeout, options().busy_idle_timeout);
  arm_timer(timeout);
  if (graced) begin_grace();
  // A request that came with the last one is read at once. Otherwise the session waits, idle,
  // until something arrives: only then does it start on the head, so that while it is listed as
  // idle nothing of a request has been taken from the socket.
  if (buffer_.size() > 0) return begin_request();
  waiting_readable_ = true;
  table().wait_for_request(id_);
  socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](beast::error_code ec) {
    self->waiting_readable_ = false;
    if (ec) {
      if (self->state_ == State::Closing) return;
      return self->in_grace_ ? self->linger() : self->close();
    }
    self->begin_request();
  });
}

bool Session::keeps_after(bool keep_alive) {
  if (!keep_alive || ending()) return false;
  return !asked_back_.load() || whole_request_waits();
}

// Whether a whole request waits behind the one being answered, in the buffer or in the socket,
// without waiting for more to come: what arrived is read onto the buffer first (up to a bound,
// past which a request counts as not received whole). Asked only of a session asked back, where
// no read is pending (on the io thread, or on the worker that owns the session).
bool Session::whole_request_waits() {
  constexpr std::size_t kWaitingBytesMax = 64 * 1024;
  while (buffer_.size() < kWaitingBytesMax) {
    auto room = buffer_.prepare(kWaitingBytesMax - buffer_.size());
    const ssize_t n = ::recv(socket_fd_, room.data(), room.size(), MSG_DONTWAIT);
    if (n <= 0) break;
    buffer_.commit(static_cast<std::size_t>(n));
  }
  if (buffer_.size() == 0) return false;
  bhttp::request_parser<SinkBody> probe;
  DroppedBody dropped;
  probe.get().body().sink = &dropped;
  probe.header_limit(static_cast<std::uint32_t>(options().header_size_max_bytes));
  probe.body_limit(static_cast<std::uint64_t>(options().body_size_max_bytes));
  probe.eager(true);
  const auto* data = static_cast<const char*>(buffer_.data().data());
  std::size_t offset = 0;
  while (!probe.is_done() && offset < buffer_.size()) {
    beast::error_code ec;
    const std::size_t used = probe.put(asio::buffer(data + offset, buffer_.size() - offset), ec);
    offset += used;
    if (ec == bhttp::error::need_more && used > 0) continue;
    if (ec || used == 0) break;
  }
  return probe.is_done();
}

// The first bytes of a request are here: from now on the session is a reader of its address (a
// trusted proxy's request once its head names the client), and the request's bytes are counted
// from those already in the buffer.
void Session::begin_request() {
  reading_ = true;
  awaiting_admission_ = false;
  // Begun within its grace: the head has its own time-out again.
  if (in_grace_) {
    in_grace_ = false;
    arm_timer_until(head_deadline_);
  }
  table().begin_request(id_, proxied_ ? std::string() : peer_key_, buffer_.size(), SteadyClock::now());
  bhttp::async_read_header(stream_, buffer_, *parser_, step(&Session::on_head));
}

// The request is read, refused or cut: the session is a reader no more.
void Session::stop_reading() {
  if (!reading_) return;
  reading_ = false;
  table().end_request(id_);
}

// The request was cut while it was read (see give_way): answered 408, where a reply can still
// be sent, and closed. A head that comes in meanwhile is answered so too, unless it is all of
// its request: that one is answered, and the connection then ends.
void Session::cut_short() {
  disarm_timer();
  keep_alive_ = false;
  refuse(408, "Request timeout");
}

// Some of the next request has arrived: the session has begun to read it, or it waits in the
// socket.
bool Session::next_request_begun() const {
  if (!waiting_readable_) return true;
  int waiting = 0;
  return ::ioctl(socket_fd_, FIONREAD, &waiting) == 0 && waiting > 0;
}

void Session::on_head(beast::error_code ec, std::size_t) {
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
  if (proxied_ && options().forwarded_client) table().count_against(id_, options().forwarded_client(head_));

  // A body without credentials is held to the small cap of its route where the route says so
  // (the public ones, and a path no route has): what an unknown caller may make the server hold
  // stays small.
  const bool body_to_come = !parser_->is_done() && !body_arrived();
  limit_ = options().body_size_max_bytes;
  if (!parser_->is_done() && options().body_size_max_of) {
    limit_ = std::min(limit_, options().body_size_max_of(head_, body_to_come));
  }
  json_cap_ = true;
  large_body_.reset();
  holder_ = Holder{};
  // A body that some route of the path might take past the default cap waits for the route
  // that its method and path reach, and for its caller's check: nobody gets more than the
  // default cap, a spool file or a staged document from a method the path does not serve, or
  // without credentials for the route. So does a request whose route may make a large reply,
  // for its place; and any body still to come on a route that needs credentials, so that no body
  // of a caller without them is held. A small body that came whole with its head is held already
  // and goes to its worker in one hop, where the layers answer it.
  const bool admission =
      options().admit_head &&
      ((options().needs_admission && options().needs_admission(head_, parser_->is_done())) ||
       (body_to_come && options().waits_for_caller && options().waits_for_caller(head_)));
  if (admission) {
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
    // Nothing is read meanwhile, and the wait is the server's: it does not count against the
    // request's pace, and a burst of uploads or downloads from behind one address waiting for
    // busy workers leaves nobody of that address to give way.
    awaiting_admission_ = true;
    table().pause(id_, SteadyClock::now());
    if (!server_.submit(std::move(admit))) {
      awaiting_admission_ = false;
      disarm_timer();
      keep_alive_ = false;
      return refuse(busy_reply(PlaceRefusal{503, 1}, {}));
    }
    return;
  }
  if (auto length = parser_->content_length(); length && *length > limit_) {
    disarm_timer();
    return refuse(oversized_refusal());
  }
  continue_after_head();
}

void Session::on_admitted(HeadAdmission admission) {
  awaiting_admission_ = false;
  if (state_ == State::Closing) return;
  if (server_.stopping.load()) return close();
  table().resume(id_, SteadyClock::now());
  arm_timer(options().read_timeout);
  holder_ = std::move(admission.holder);
  if (holder_.caller.empty()) holder_.caller = "ip " + peer_key_;
  if (admission.refusal) return refuse_admission(std::move(*admission.refusal));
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
    if (auto refused = large_place_.take(server_.large_bodies, holder_, held_until(), body_progress())) {
      return refuse_place(*refused, "Too many uploads at once, try again later");
    }
  }
  if (admission.large_reply) {
    if (spool_is_short(server_.spooled, spool_folder(), options().spool_disk_free_bytes_min)) {
      large_place_.release();
      return refuse_place(PlaceRefusal{503, server_.streamed_replies.soonest_free()}, {});
    }
    if (auto refused = streamed_place_.take(server_.streamed_replies, holder_, held_until())) {
      large_place_.release();
      return refuse_place(*refused, "Too many downloads at once, try again later");
    }
  }
  // With its caller known on a route of large bodies or replies the request is no reader of the
  // table's any more: its caller's places bound it, and a body with a place keeps the least pace
  // at any fill, one with a large body's place its own pace too, or gives the place back. A
  // signed-in caller's body on any other route stays a reader of its party, charged to its
  // party's share of the readers' memory and held to the pace, as one that came whole with its
  // head is.
  const bool holds_place = large_place_.held() || streamed_place_.held();
  table().admitted(id_, head_.caller.has_value() && (large_body_.has_value() || holds_place), streamed_place_.held(),
                   large_place_.held());
  continue_after_head();
}

// The latest a place taken now is held while its reply's own deadline is not known yet: the
// body read, then the reply written.
SteadyClock::time_point Session::held_until() const {
  return SteadyClock::now() + options().read_timeout + options().write_timeout;
}

// How far the body of the request being admitted has come: its bytes still to come (the cap of
// one sent in chunks), less those already read with the head, and the count of bytes read that
// the rest adds to.
BodyProgress Session::body_progress() const {
  BodyProgress progress;
  if (parser_->is_done()) return progress;
  const auto length = parser_->content_length();
  const std::uint64_t whole = length ? *length : limit_;
  progress.left = whole - std::min<std::uint64_t>(buffer_.size(), whole);
  progress.read = bytes_read_;
  progress.read_then = bytes_read_->load(std::memory_order_relaxed);
  return progress;
}

// A refusal given at admission. When all of the request has arrived (a download) the connection
// goes on; otherwise the body still to come is read and dropped for a short time, and then the
// connection closes.
void Session::refuse_head(Response response) {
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

// A refusal of the head's caller or route (the credentials, the company, the keys, the method)
// is given at once. A body of at most the small cap still to come is then read and dropped and
// the connection goes on, as it would have for the layers' refusal of a body that came whole;
// a larger one, one in chunks, or one whose client waits for a 100 Continue is never read, and the
// connection closes after the refusal.
void Session::refuse_admission(Response response) {
  const auto length = parser_->content_length();
  const bool small = length && *length <= kPublicBodySizeMaxBytes;
  if (parser_->is_done() || !small || wants_continue() || !parser_->get().keep_alive()) {
    return refuse_head(std::move(response));
  }
  disarm_timer();
  head_only_ = parser_->get().method() == bhttp::verb::head;
  keep_alive_ = true;
  drain_after_write_ = true;
  decorate(head_, response);
  write_reply(std::move(response), true);
}

// After the refusal of its head, the small body of the request is read and dropped as a reader
// of the table (under the pace rules and a time-out of silence), never charged to the readers'
// memory; then the next request.
void Session::drain_body() {
  drain_after_write_ = false;
  state_ = State::Reading;
  reading_ = true;
  table().begin_request(id_, proxied_ ? std::string() : peer_key_, 0, SteadyClock::now());
  if (proxied_ && options().forwarded_client) table().count_against(id_, options().forwarded_client(head_));
  parser_->body_limit(static_cast<std::uint64_t>(kPublicBodySizeMaxBytes));
  reading_body_ = true;
  last_read_ = SteadyClock::now();
  arm_timer(options().read_timeout);
  bhttp::async_read(stream_, buffer_, *parser_, step(&Session::on_drained_body));
}

void Session::on_drained_body(beast::error_code ec, std::size_t) {
  disarm_timer();
  reading_body_ = false;
  stop_reading();
  if (ec) return close();
  read_head();
}

bool Session::wants_continue() const {
  const auto expect = parser_->get()[bhttp::field::expect];
  return !expect.empty() && beast::iequals(expect, "100-continue");
}

// Not all of the body is still to come: it arrived with its head (the buffer holds its announced
// length), so reading it costs nothing more.
bool Session::body_arrived() const {
  const auto length = parser_->content_length();
  return length && buffer_.size() >= *length;
}

void Session::refuse_place(const PlaceRefusal& refused, std::string_view own_text) {
  server_.note_refused_places();
  refuse_head(busy_reply(refused, own_text));
}

// Whose place a request takes when it was not admitted for one: the signed-in user the frame
// found, else the peer's address key.
Holder Session::holder_of(const Request& request) const {
  Holder holder = holder_;
  if (request.caller) {
    holder.caller = "user " + request.caller->user_id;
    holder.company = request.caller->company;
    holder.pooled = holder.company.empty();
  } else if (holder.caller.empty()) {
    holder.caller = "ip " + peer_key_;
  }
  return holder;
}

void Session::continue_after_head() {
  const std::size_t limit = limit_;
  parser_->body_limit(static_cast<std::uint64_t>(limit));
  const bool done = parser_->is_done();
  const bool continue_first = wants_continue();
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
  } else if (!done) {
    // The body is held in memory while it is read, out of the memory that readers share: charged
    // for what of it the buffer holds now and then for each read (CountingStream), up to its
    // announced length, or its cap when it comes in chunks; against its party, and against its
    // caller where the head's admission made it known. Refused once it does not fit and nobody
    // may make room (see connection_table.hpp); the log notes such refusals with the closed
    // requests of the address.
    const auto length = parser_->content_length();
    const std::string caller = head_.caller ? "user " + head_.caller->user_id : std::string();
    auto charge = table().hold_body(id_, buffer_.size(), length ? *length : limit, SteadyClock::now(), caller);
    make_way(charge.giving_way);
    if (!charge.charged) return refuse_head(busy_reply(PlaceRefusal{503, charge.retry_after_seconds}, {}));
  }

  if (continue_first && !done) {
    // The client waits for the 100 Continue before it sends: that time is the server's.
    table().pause(id_, SteadyClock::now());
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    asio::async_write(socket_, asio::buffer(kContinue.data(), kContinue.size()), step(&Session::on_continue));
    return;
  }
  read_body();
}

void Session::on_continue(beast::error_code ec, std::size_t) {
  if (ec) return close();
  table().resume(id_, SteadyClock::now());
  read_body();
}

void Session::read_body() {
  // From here on the time-out is one of silence: an honest body on a slow link is read to its end
  // however long it takes, while the pace rules and the places bound what it holds meanwhile. The
  // timer armed with the head (or its admission) stands: when it passes it looks at the last read
  // and waits on from there, so that a request costs no second arming of it.
  reading_body_ = true;
  last_read_ = SteadyClock::now();
  const bool done = sink_parser_ ? sink_parser_->is_done() : parser_->is_done();
  const auto length = sink_parser_ ? sink_parser_->content_length() : parser_->content_length();
  if (!done && (!length || *length > kLargeBodyBytes)) buffer_.reserve(kLargeBodyBytes);
  if (sink_parser_) return bhttp::async_read(stream_, buffer_, *sink_parser_, step(&Session::on_body));
  bhttp::async_read(stream_, buffer_, *parser_, step(&Session::on_body));
}

void Session::on_body(beast::error_code ec, std::size_t) {
  disarm_timer();
  reading_body_ = false;
  if (buffer_.capacity() >= kLargeBodyBytes) buffer_.shrink_to_fit();
  // A body that came whole as it was cut is answered all the same (the connection then ends).
  if (cut_ && ec) return cut_short();
  if (ec == bhttp::error::body_limit) return refuse(oversized_refusal());
  if (ec == CountingStream::kMemoryRefused && stream_.refused_retry_after() > 0) {
    keep_alive_ = false;
    return refuse(busy_reply(PlaceRefusal{503, stream_.refused_retry_after()}, {}));
  }
  if (ec) {
    if (is_malformed(ec)) return refuse(400, "Bad request");
    return close();
  }
  // Read whole: a reader no more, though its body stays charged until a worker takes it, so that
  // bodies waiting behind a full queue still count against the memory readers share.
  if (reading_) {
    reading_ = false;
    table().request_read(id_);
  }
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
  if (!server_.submit(std::move(task))) {
    table().taken(id_);
    head_ = std::move(*request);
    keep_alive_ = false;
    return refuse(busy_reply(PlaceRefusal{503, 1}, {}));
  }
}

void Session::fill_head(const bhttp::request_header<>& header, std::string target) {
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

// A body over its cap. Requests held to a default cap are the ones whose body the application
// decodes as JSON (other routes get a cap of their own), and that decoding looks at the content
// type before the size: a body that is no JSON at all gets the 415 it would get if it had fit,
// not a 413 that invites the client to send less of the wrong thing.
decode::Rejection Session::oversized_refusal() const {
  if (json_cap_) {
    const auto content_type = head_.header("content-type");
    if (!content_type || !decode::is_json_content_type(*content_type)) return decode::unsupported_content_type();
  }
  return decode::body_too_large();
}

void Session::refuse(Response response) {
  decorate(head_, response);
  linger_after_write_ = true;
  write_reply(std::move(response), false);
}

// The standard headers on a reply the server makes itself.
void Session::decorate(const Request& request, Response& response) const {
  if (!options().decorate_refusal) return;
  try {
    options().decorate_refusal(request, response);
  } catch (const std::exception& e) {
    core::log::error("Decorating a refusal failed: {}", e.what());
  }
}

void Session::linger() {
  state_ = State::Closing;
  beast::error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_send, ignored);
  arm_timer(kLingerTimeout);
  drain();
}

void Session::drain() {
  if (lingered_bytes_ >= kLingerBytesMax) return close();
  if (!scratch_) scratch_ = std::make_unique<std::array<char, 16 * 1024>>();
  socket_.async_read_some(asio::buffer(*scratch_), step(&Session::on_drained));
}

void Session::on_drained(beast::error_code ec, std::size_t bytes) {
  lingered_bytes_ += bytes;
  if (ec) return close();
  drain();
}

void Session::close() {
  // Out of the table's lists before the socket goes: an idle connection's socket is asked about
  // (Impl::on_accept) only while it is listed.
  reading_ = false;
  table().leave(id_);
  state_ = State::Closing;
  beast::error_code ignored;
  timer_.cancel();
  socket_.shutdown(tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
}

}  // namespace http
