// The server itself: the acceptor, the connection table's answers carried out on the sessions,
// the table's checks once a pace step, start and stop. The sessions (session.hpp) read and write;
// the table (connection_table.hpp) says who holds a slot and who gives way. Asio and Beast
// themselves are compiled once, in asio_impl.cpp (separate compilation is switched on for the
// whole project).
#include "http/server.hpp"

#include <pthread.h>
#include <sys/ioctl.h>

#include <csignal>
#include <exception>
#include <filesystem>
#include <system_error>

#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include "core/log.hpp"
#include "core/thread_slice.hpp"
#include "http/rate_limiter.hpp"
#include "http/server_impl.hpp"

namespace http {

namespace {

std::string endpoint_text(const tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  const std::string port = std::to_string(endpoint.port());
  if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), port);
  return fmt::format("{}:{}", address.to_string(), port);
}

// "127.0.0.1 (128), 127.0.0.2 (96)": the holders a note names, with what they hold.
template <class Value, class Show>
std::string holders_text(const std::vector<std::pair<std::string, Value>>& holders, const Show& show) {
  std::string text;
  for (const auto& [party, held] : holders) {
    if (!text.empty()) text += ", ";
    text += fmt::format("{} ({})", party, show(held));
  }
  return text.empty() ? std::string("none") : text;
}

std::string peer_text(const asio::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_string();
  }
  return address.to_string();
}

ConnectionTableLimits table_limits(const ServerOptions& options) {
  ConnectionTableLimits limits;
  limits.connections_max = options.connections_max;
  limits.connections_per_peer_max = options.connections_per_peer_max;
  limits.slow_readers_per_address_max = options.slow_readers_per_address_max;
  limits.read_bytes_per_second_min = options.read_bytes_per_second_min;
  limits.pace_step = std::max(options.read_pace_window / 5, std::chrono::milliseconds(1));
  limits.place_bytes_per_second_min = options.place_bytes_per_second_min;
  limits.place_pace_grace = options.place_pace_grace;
  limits.reader_memory_bytes_max = options.reader_memory_bytes_max;
  limits.reader_memory_bytes_per_address_max = options.reader_memory_bytes_per_address_max;
  return limits;
}

}  // namespace

Server::Impl::Impl(ServerOptions options_in, Application application_in)
    : options(std::move(options_in)),
      application(std::move(application_in)),
      table(table_limits(options)),
      large_bodies({.per_caller = options.large_bodies_per_caller_max,
                    .per_company = company_share_within(options.large_bodies_per_company_max,
                                                        options.large_bodies_max, options.large_bodies_reserved),
                    .max = options.large_bodies_max,
                    .reserved = options.large_bodies_reserved,
                    .without_company = options.large_bodies_without_company_max,
                    .bytes_per_second_min = options.place_bytes_per_second_min,
                    .pace_grace = options.place_pace_grace}),
      streamed_replies({.per_caller = options.streamed_replies_per_caller_max,
                        .per_company = options.streamed_replies_per_company_max,
                        .max = options.streamed_replies_max,
                        .reserved = options.streamed_replies_reserved,
                        .without_company = options.streamed_replies_without_company_max}),
      spooled(options.reply_spool_bytes_max) {
  reply_spool_folder = options.reply_spool_folder;
  if (reply_spool_folder.empty()) {
    std::error_code ignored;
    reply_spool_folder = std::filesystem::temp_directory_path(ignored).string();
  }
}

void Server::Impl::do_accept() {
  auto on_accept_fn = [this](boost::system::error_code ec, tcp::socket socket) { on_accept(ec, std::move(socket)); };
  acceptor.async_accept(asio::make_strand(ioc), std::move(on_accept_fn));
}

void Server::Impl::on_accept(boost::system::error_code ec, tcp::socket socket) {
  if (stopping.load() || !acceptor.is_open()) return;
  if (ec) {
    // Out of descriptors and the like: wait a little instead of spinning on the error.
    core::log::warn("Accepting a connection failed: {}", ec.message());
    accept_retry.expires_after(std::chrono::milliseconds(100));
    auto retry = [this](boost::system::error_code timer_ec) {
      if (!timer_ec && !stopping.load()) do_accept();
    };
    accept_retry.async_wait(std::move(retry));
    return;
  }
  boost::system::error_code peer_ec;
  auto remote = socket.remote_endpoint(peer_ec);
  std::string peer = peer_ec ? std::string() : peer_text(remote.address());
  std::string peer_key = address_key(peer);
  const bool proxy = !peer.empty() && options.peer_is_proxy && options.peer_is_proxy(peer);
  Newcomer newcomer{std::move(socket), next_id.fetch_add(1), std::move(peer), std::move(peer_key), proxy,
                    SteadyClock::now() + options.first_head_timeout};
  if (!seat(newcomer)) {
    waiting.emplace(std::move(newcomer));
    newcomer_waiting.store(true);
    seat_waiting();
    return;
  }
  do_accept();
}

bool Server::Impl::seat(Newcomer& newcomer) {
  // An idle connection gives way only while nothing of its next request waits in its socket. The
  // table asks with its lock held, while the connection is listed as idle and so still open.
  const auto idle_may_close = [this](ConnectionId idle) {
    std::lock_guard lock(sessions_mutex);
    auto found = sessions.find(idle);
    int waiting_bytes = 0;
    return found != sessions.end() &&
           !(::ioctl(found->second.socket_fd, FIONREAD, &waiting_bytes) == 0 && waiting_bytes > 0);
  };
  const auto opening = table.open(newcomer.id, newcomer.peer_key, newcomer.proxy, SteadyClock::now(), idle_may_close);
  if (opening.giving_way) give_way({*opening.giving_way});
  if (!opening.admitted) {
    if (opening.may_wait && !stopping.load() && SteadyClock::now() < newcomer.until) return false;
    boost::system::error_code ignored;
    newcomer.socket.close(ignored);
    return true;
  }
  // Every reply is written in as few writes as can be made of it, so Nagle's algorithm has
  // nothing to gain and one thing to lose: the small last piece of a reply (once, the final
  // chunk of a streamed one) waited for the acknowledgement of the data before it, which a
  // client delays by up to 40 ms, at the end of every download.
  boost::system::error_code ignored;
  newcomer.socket.set_option(tcp::no_delay(true), ignored);
  start_session(std::move(newcomer.socket), *this, newcomer.id, std::move(newcomer.peer),
                std::move(newcomer.peer_key), newcomer.proxy);
  return true;
}

void Server::Impl::seat_waiting() {
  if (!waiting) return;
  if (!seat(*waiting)) {
    waiting_retry.expires_after(check_interval());
    waiting_retry.async_wait([this](boost::system::error_code ec) {
      if (!ec) seat_waiting();
    });
    return;
  }
  waiting.reset();
  newcomer_waiting.store(false);
  waiting_retry.cancel();
  if (!stopping.load()) do_accept();
}

void Server::Impl::slot_freed() {
  if (newcomer_waiting.load()) asio::post(accept_strand, [this] { seat_waiting(); });
}

void Server::Impl::give_way(const std::vector<GiveWay>& giving_way) {
  if (giving_way.empty()) return;
  std::vector<std::pair<std::shared_ptr<Session>, GiveWay>> told;
  {
    std::lock_guard lock(sessions_mutex);
    for (const auto& one : giving_way) {
      auto found = sessions.find(one.id);
      if (found == sessions.end()) continue;
      if (auto session = found->second.session.lock()) told.emplace_back(std::move(session), one);
    }
  }
  for (auto& [session, one] : told) session_give_way(*session, one);
  slot_freed();
}

void Server::Impl::unregister(ConnectionId id) {
  {
    std::lock_guard lock(sessions_mutex);
    sessions.erase(id);
  }
  table.close(id);
  slot_freed();
  sessions_changed.notify_all();
}

void Server::Impl::arm_pace_check() {
  pace_timer.expires_after(check_interval());
  pace_timer.async_wait([this](boost::system::error_code ec) {
    if (!ec) check_pace();
  });
}

bool Server::Impl::submit(std::function<void()> task) {
  switch (workers->submit(std::move(task))) {
    case WorkerPool::Submitted::Queued: return true;
    case WorkerPool::Submitted::Waits: worker_waits.fetch_add(1, std::memory_order_relaxed); return true;
    case WorkerPool::Submitted::Refused: break;
  }
  if (!stopping.load()) worker_refusals.fetch_add(1, std::memory_order_relaxed);
  return false;
}

// At most once a minute, how many requests waited for a worker behind a full queue and how many
// were refused beyond that, so that an operator sees a server that needs more workers.
void Server::Impl::note_workers(SteadyClock::time_point now) {
  constexpr auto kNoteInterval = std::chrono::minutes(1);
  if (workers_noted && now - *workers_noted < kNoteInterval) return;
  const auto waits = worker_waits.exchange(0, std::memory_order_relaxed);
  const auto refusals = worker_refusals.exchange(0, std::memory_order_relaxed);
  if (waits == 0 && refusals == 0) return;
  workers_noted = now;
  core::log::warn(
      "Since it was last noted, {} requests waited for one of the {} workers behind a full queue of {}, and {} "
      "were refused with 503 beyond the {} that may wait",
      waits, workers->thread_count(), workers->queue_capacity(), refusals, options.connections_max);
}

void Server::Impl::check_pace() {
  if (stopping.load()) return;
  note_workers(SteadyClock::now());
  const auto check = table.check(SteadyClock::now());
  give_way(check.giving_way);
  for (const auto& closed : check.closed) {
    if (closed.total() > 0) {
      core::log::warn(
          "Closed {} requests of {} since it was last noted: {} below the least pace, {} past its share of slow "
          "readers, {} for a new connection's room in the table, {} for the memory of bodies being read; and asked {} "
          "of its connections to close after their request and {} of its idle ones to close for a new connection's "
          "slot",
          closed.total(), closed.address, closed.pace, closed.slow_readers, closed.room, closed.memory,
          closed.asked_back, closed.idle_closed);
    } else {
      core::log::warn(
          "Asked {} connections of {} to close after their request and {} of its idle ones to close for a new "
          "connection's slot since it was last noted",
          closed.asked_back, closed.address, closed.idle_closed);
    }
  }
  if (const auto& crowded = check.crowding) {
    const auto mebibytes = [](std::uint64_t bytes) {
      return fmt::format("{:.1f} MiB", static_cast<double>(bytes) / (1024.0 * 1024.0));
    };
    const auto even_share = crowded->parties == 0 ? options.connections_max : options.connections_max / crowded->parties;
    core::log::warn(
        "The connection table was crowded since it was last noted: {} connections asked to close after their request "
        "and {} idle ones asked to close for a new connection's slot, {} new connections waited, {} bodies refused "
        "for memory. It holds {} connections of {} parties (an even share of about {}); the most slots: {}; the most "
        "memory of bodies being read: {}, by signed-in caller: {}",
        crowded->asked_back, crowded->idle_closed, crowded->waited, crowded->refused_for_memory, crowded->connections,
        crowded->parties,
        even_share, holders_text(crowded->most_slots, [](std::size_t slots) { return std::to_string(slots); }),
        holders_text(crowded->most_memory, mebibytes), holders_text(crowded->most_memory_of_callers, mebibytes));
  }
  note_places(large_bodies, "uploads");
  note_places(streamed_replies, "downloads");
  arm_pace_check();
}

// Places refused since the last note, with who holds the most of them, so that the log tells one
// company's or one caller's crowd of uploads from a busy server.
void Server::Impl::note_places(Places& places, std::string_view what) {
  const auto note = places.due_note(SteadyClock::now());
  if (!note) return;
  const auto listed = [](const std::vector<std::pair<std::string, std::size_t>>& holders) {
    std::string text;
    for (const auto& [name, count] : holders) {
      if (!text.empty()) text += ", ";
      text += fmt::format("{} ({})", name.empty() ? std::string("without a company") : name, count);
    }
    return text.empty() ? std::string("none") : text;
  };
  core::log::warn("Refused {} {} for want of a place since it was last noted; holding the most: {}; by company: {}",
                  note->refused, what, listed(note->callers), listed(note->companies));
}

void Server::Impl::note_refused_places() {
  asio::post(pace_strand, [this] {
    note_places(large_bodies, "uploads");
    note_places(streamed_replies, "downloads");
  });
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
    boost::system::error_code ignored;
    acceptor.close(ignored);
    accept_retry.cancel();
    waiting_retry.cancel();
    if (waiting) waiting->socket.close(ignored);
    waiting.reset();
  };
  asio::post(accept_strand, std::move(close_acceptor));
  asio::post(pace_strand, [this] { pace_timer.cancel(); });

  std::vector<std::shared_ptr<Session>> open;
  {
    std::lock_guard lock(sessions_mutex);
    for (auto& [id, registered] : sessions) {
      if (auto session = registered.session.lock()) open.push_back(std::move(session));
    }
  }
  for (auto& session : open) session_stop(*session);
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
  boost::system::error_code ec;
  auto address = asio::ip::make_address(impl->options.address, ec);
  if (ec) {
    return core::fail(
        core::DomainError::internal("Invalid listen address '" + impl->options.address + "'", {ec.message()}));
  }
  tcp::endpoint endpoint(address, impl->options.port);
  const std::string wanted = endpoint_text(endpoint);
  auto bind_failed = [&](const boost::system::error_code& error) {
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

  const std::size_t queue_capacity =
      impl->options.queue_capacity == 0 ? impl->options.connections_max : impl->options.queue_capacity;
  impl->workers =
      std::make_unique<WorkerPool>(impl->options.worker_threads, queue_capacity, impl->options.connections_max);
  impl->work.emplace(impl->ioc.get_executor());
  impl->do_accept();
  Impl* raw = impl.get();
  asio::post(impl->pace_strand, [raw] { raw->arm_pace_check(); });
  const std::size_t io_threads = impl->options.io_threads == 0 ? 1 : impl->options.io_threads;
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
std::size_t Server::requests_waiting_for_workers() const { return impl_->workers->queued(); }
bool Server::try_submit(std::function<void()> task) {
  if (impl_->stopping.load()) return false;
  return impl_->workers->try_submit(std::move(task));
}

}  // namespace http
