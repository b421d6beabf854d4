// The server's own parts, shared by its three files and included by no other: server.cpp (the
// acceptor, the connection table's answers, the pace checks, start and stop), session.cpp (a
// connection reading its requests) and session_reply.cpp (a connection answering them). Asio is
// here; Beast only in session.hpp.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "http/connection_table.hpp"
#include "http/places.hpp"
#include "http/server.hpp"
#include "http/worker_pool.hpp"

namespace http {

namespace asio = boost::asio;
using tcp = boost::asio::ip::tcp;

class Session;

struct Server::Impl {
  Impl(ServerOptions options_in, Application application_in);

  ServerOptions options;
  Application application;
  std::string reply_spool_folder;  // the options' or, when they name none, the system's temporary folder

  // Who holds a slot, and who gives way: the rules, told what each session does.
  ConnectionTable table;

  // Every open session by its id in the table, with its socket's descriptor (see
  // idle_may_close). A session that gave way is no longer in the table: it closes now, is cut
  // short while it reads, or ends once it has answered the request it was already handling.
  struct Registered {
    std::weak_ptr<Session> session;
    int socket_fd = -1;
  };
  std::mutex sessions_mutex;
  std::condition_variable sessions_changed;
  std::unordered_map<ConnectionId, Registered> sessions;  // under sessions_mutex
  std::atomic<ConnectionId> next_id{1};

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
  // The acceptor and the newcomer waiting for a slot, on a strand of their own.
  asio::strand<asio::io_context::executor_type> accept_strand{ioc.get_executor()};
  tcp::acceptor acceptor{accept_strand};
  asio::steady_timer accept_retry{accept_strand};
  // A new connection that found the table full with nothing in it to give way waits for a slot,
  // and the connections after it wait in the kernel's queue meanwhile (the acceptor takes none).
  // Since a newcomer to a full table takes a slot asked back from the party holding the most, the
  // table answers so only where it holds no connection to ask (a table of no slots). It is asked
  // again every tenth of a pace step and whenever a slot frees, and closed once its first head
  // would have had to arrive.
  struct Newcomer {
    tcp::socket socket;
    ConnectionId id = 0;
    std::string peer;
    std::string peer_key;
    bool proxy = false;
    SteadyClock::time_point until;
  };
  std::optional<Newcomer> waiting;  // on accept_strand
  std::atomic<bool> newcomer_waiting{false};
  asio::steady_timer waiting_retry{accept_strand};
  asio::strand<asio::io_context::executor_type> pace_strand{ioc.get_executor()};
  asio::steady_timer pace_timer{pace_strand};
  std::vector<std::thread> io_threads;
  std::uint16_t bound_port = 0;
  std::string bound_text;

  void do_accept();
  void on_accept(boost::system::error_code ec, tcp::socket socket);
  // Asks the table for the newcomer's slot and starts its session, or closes it when it may not
  // wait (its peer's share is full) or has waited long enough; false when it is to wait. On
  // accept_strand.
  bool seat(Newcomer& newcomer);
  void seat_waiting();
  // A slot may have freed: the waiting newcomer, if any, is asked for again.
  void slot_freed();
  // The session has ended: its slot is free.
  void unregister(ConnectionId id);
  // Tells the sessions the table chose that they give way (never with the table's lock held).
  void give_way(const std::vector<GiveWay>& giving_way);
  // The pace step: a fifth of the window. The table's checks run ten times a step: checked once a
  // step, the slow readers cut at one check were answered and renewed at about one moment, and for
  // a while every slot was held by connections within their first step, so that a newcomer
  // waited up to a second for one of them to fall below the pace. On pace_strand.
  std::chrono::milliseconds pace_step() const {
    return std::max(options.read_pace_window / 5, std::chrono::milliseconds(1));
  }
  std::chrono::milliseconds check_interval() const {
    return std::max(pace_step() / 10, std::chrono::milliseconds(1));
  }
  void arm_pace_check();
  void check_pace();
  // The log's note of places refused, with those holding the most: at once after a refusal, at
  // most once a minute (Places::due_note), and with the checks for refusals noted meanwhile.
  void note_places(Places& places, std::string_view what);
  void note_refused_places();
  // More than half of the connection table is taken: idle connections get the short time-out,
  // and a read whose time-out passes is answered 408.
  bool table_past_half() const { return table.past_half(); }
  void stop();
  void wait();
};

// Made and started on an accepted socket that has its slot (session.cpp).
void start_session(tcp::socket socket, Server::Impl& server, ConnectionId id, std::string peer, std::string peer_key,
                   bool proxied);
// Called from any thread. The session gave up its slot as a reader or as an idle connection, or
// was asked back for a newcomer (see Session::give_way); the server stops.
void session_give_way(Session& session, const GiveWay& giving_way);
void session_stop(Session& session);

}  // namespace http
