// A connection answering its requests: the handler run on a worker, a small reply sent from
// there, a streamed reply made whole first, a file sent with sendfile, every write under the
// reply's time-outs.
#include <sys/sendfile.h>
#include <sys/socket.h>

#include <cerrno>
#include <exception>
#include <system_error>

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/write.hpp>

#include "core/log.hpp"
#include "http/reply_spool.hpp"
#include "http/session.hpp"

namespace http {

namespace {

bool has_line_break(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// The handler's headers, except those the server decides itself.
template <class Message>
void copy_headers(const Response& response, Message& message) {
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

template <class Message>
std::string wire_bytes(Message& message) {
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

// The most one turn of the io loop sends of a file before it lets the loop serve other sessions:
// a client that reads as fast as loopback would otherwise hold the thread for a whole file, and a
// file not yet read from the disk holds it while the disk reads.
constexpr std::uint64_t kFileTurnBytes = 2 * 1024 * 1024;
// The most one write of a reply held in memory hands to the socket.
constexpr std::size_t kWriteBytes = 4 * 1024 * 1024;

}  // namespace

// Runs on a worker thread; touches nothing of the session but the application and the post.
void Session::process(Request& request) {
  table().taken(id_);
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
  // The body is handled: it and its large body's place go back before the reply can reach the
  // client, which may send its next upload the moment it has the reply, on another connection,
  // while this worker has yet to hand the session back.
  std::string().swap(request.body);
  large_place_.release();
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

// ---- replies sent by the worker --------------------------------------------------------------
// A reply held in memory goes out from the worker that made it: while the session processes,
// nothing on the io thread touches the socket (no read is pending and the timer is off), and
// handing the reply to the io thread first cost a thread wake-up on every request, longer than
// the send itself on a machine whose io thread sleeps. What the socket does not take at once (a
// large reply, a slow client) is written by the io thread under the write time-out, and the io
// thread takes the session back either way.
void Session::send_reply_now(Response response) {
  auto self = shared_from_this();
  const std::size_t body_size = response.shared_body ? response.shared_body->size() : response.body.size();
  if (body_size > options().send_now_bytes_max) {
    auto reply = std::make_shared<Response>(std::move(response));
    auto write = [self, reply] { self->write_reply(std::move(*reply), self->keep_alive_); };
    asio::post(socket_.get_executor(), std::move(write));
    return;
  }
  const bool keep = keeps_after(keep_alive_);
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
    const ssize_t n =
        ::send(socket_.native_handle(), wire.data() + sent, wire.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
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
    // Asked back since the reply was made, the session still answers what came whole (read_head).
    self->keep_after_write_ = keep && !self->ending();
    if (failed) return self->close();
    if (rest.empty()) return self->on_write({}, 0);
    self->rest_ = std::move(rest);
    self->write_out({asio::buffer(self->rest_), asio::const_buffer()});
  };
  asio::post(socket_.get_executor(), std::move(taken_back));
}

// ---- streamed replies ------------------------------------------------------------------------
// The worker that ran the handler makes the whole body: in memory up to a bound, past it in an
// unnamed spool file. The producer is destroyed before anything is sent, so whatever it held (a
// pooled connection, a read transaction, a snapshot) goes back while the reply still waits for
// its client; the io thread then sends it as any reply of its kind, with a Content-Length.

// The reply to send in place of `response`, whose producer has run to its end or failed. Runs on
// the worker, which owns the session until it hands it back.
Response Session::make_whole(const Request& request, Response response) {
  auto producer = std::move(response.producer);
  if (auto refusal = take_undeclared_place(request)) return std::move(*refusal);
  const SpoolRoom room{.memory_bytes_max = options().streamed_reply_memory_bytes_max,
                       .folder = spool_folder(),
                       .spooled = server_.spooled,
                       .disk_free_bytes_min = options().spool_disk_free_bytes_min,
                       .charge = spool_charge_};
  bool spool_refused = false;
  auto made = make_body_whole(*producer, room, is_write_method(request.method), spool_refused);
  producer.reset();
  if (!made) {
    streamed_place_.release();
    spool_charge_.release();
    if (spool_refused) {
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
// the reply is made; or the refusal to send instead. A read is refused before its reply is made;
// a write has made its change by now, and its answer is never thrown away.
std::optional<Response> Session::take_undeclared_place(const Request& request) {
  if (streamed_place_.held()) return std::nullopt;
  if (options().admit_head) {
    core::log::error("{} {} makes a large reply that its route does not declare", request.method_text, request.path);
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

// ---- file replies ----------------------------------------------------------------------------
// The head goes out through Beast, the body straight from the file to the socket with
// sendfile(2), all on the io thread: no byte passes through user memory and no worker waits on
// the client. The socket is non-blocking, so a full send buffer shows as EAGAIN and the session
// waits until there is room, under the reply's time-outs like every other write (see
// start_reply_clock).

// `what` names the request in the log ("GET /path").
void Session::write_file_reply(Response response, std::string what) {
  const int status = response.status;
  if (status < 200 || status == 204 || status == 304) {
    response.file_body.reset();
    return write_reply(std::move(response), keep_alive_);
  }
  state_ = State::Writing;
  ++requests_served_;
  keep_after_write_ = keeps_after(keep_alive_);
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

void Session::on_file_head(beast::error_code ec, std::size_t) {
  disarm_timer();
  if (ec) return end_file_reply(false);
  if (head_only_) return end_file_reply(true);
  // Asio keeps the descriptor non-blocking once it has run an asynchronous operation on it;
  // saying so here makes sure sendfile can never block the io thread.
  socket_.native_non_blocking(true, ec);
  if (ec) return end_file_reply(false);
  send_file();
}

void Session::send_file() {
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
void Session::end_file_reply(bool complete) {
  file_serializer_.reset();
  file_head_.reset();
  file_body_.reset();
  if (complete && keep_after_write_) return read_head();
  close();
}

// A reply held in memory, written by the io thread: its head as text, then its body where it
// lies (a kept body is pointed at, never copied).
void Session::write_reply(Response response, bool keep_alive) {
  stop_reading();
  state_ = State::Writing;
  ++requests_served_;
  keep_after_write_ = keeps_after(keep_alive);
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

// ---- the time a reply may take ---------------------------------------------------------------
// Each wait for room in the socket ends at the write time-out, and the whole reply at its
// deadline: the write time-out plus its size at the least rate a client may read at. A client
// that stops reading is cut at the first, one that reads a trickle at the second.

void Session::start_reply_clock(std::uint64_t bytes) {
  const std::uint64_t rate = std::max<std::uint64_t>(options().reply_bytes_per_second_min, 1);
  reply_deadline_ = std::chrono::steady_clock::now() + options().write_timeout +
                    std::chrono::milliseconds(bytes / rate * 1000 + bytes % rate * 1000 / rate);
  // The places the request holds are free by then at the latest.
  streamed_place_.extend(reply_deadline_);
  large_place_.extend(reply_deadline_);
}

// How long the next wait for the client may last.
std::chrono::milliseconds Session::wait_allowance() const {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(reply_deadline_ - std::chrono::steady_clock::now());
  return std::clamp(left, std::chrono::milliseconds(0), options().write_timeout);
}

// Writes the buffers (which must stay valid until on_write) under the reply's time-outs: the wait
// starts again with every write that makes progress.
void Session::write_out(std::array<asio::const_buffer, 2> buffers) {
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

// The head of a reply held in memory and, unless its status or a HEAD request has none, its body.
template <class Message, class Body>
void Session::fill_reply(const Response& response, Message& message, bool keep, std::size_t body_size,
                         Body&& body) const {
  start_reply(response, message, keep);
  const int status = response.status;
  if (status < 200 || status == 204 || status == 304) return message.prepare_payload();
  if (head_only_) return message.content_length(body_size);
  message.body() = std::forward<Body>(body);
  message.prepare_payload();
}

template <class Message>
void Session::start_reply(const Response& response, Message& message, bool keep) const {
  message.version(version_);
  message.result(static_cast<unsigned>(response.status));
  copy_headers(response, message);
  message.keep_alive(keep);
}

void Session::on_write(beast::error_code ec, std::size_t) {
  disarm_timer();
  head_text_.clear();
  std::string().swap(body_text_);
  shared_body_.reset();
  std::string().swap(rest_);
  if (ec) return close();
  // One asked back lingers too: its client may be sending the next request already, and a close
  // with unread bytes would reset the connection under the reply it is still to read.
  if (!keep_after_write_) {
    return linger_after_write_ || drain_after_write_ || asked_back_.load() ? linger() : close();
  }
  if (drain_after_write_) return drain_body();
  read_head();
}

}  // namespace http
