// The server on its own: keep-alive, the body cap, the bounded worker pool, streamed and file
// replies with their time-outs, and the graceful stop, driven over loopback with raw requests
// where the wire matters.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "http/handler_gate.hpp"
#include "http/loopback_server.hpp"
#include "http/layers.hpp"
#include "http/server.hpp"
#include "support/http_client.hpp"
#include "support/temp_dir.hpp"
#include "support/eventually.hpp"

namespace {

using http_test::Gate;
using testing_support::HttpClient;
using testing_support::HttpConnection;
using testing_support::HttpRequest;
using testing_support::unnamed_files_open_in;

using http_test::start;

// Gives the paths that `takes` accepts a body cap of `bytes`, as a route declares one.
void raise_cap(http::ServerOptions& options, std::function<bool(const http::Request&)> takes, std::size_t bytes) {
  options.needs_admission = [takes = std::move(takes)](const http::Request& head, bool body_complete) {
    return !body_complete && takes(head);
  };
  options.admit_head = [bytes](http::Request&) {
    return http::HeadAdmission{.refusal = std::nullopt, .large_body = http::LargeBody{.bytes_max = bytes}};
  };
}

// Answers with the method, path, query, body size and the peer, so tests see what arrived.
http::Response echo(http::Request& request) {
  return http::Response::text(200, request.method_text + " " + request.path + " ?" + request.query + " " +
                                       std::to_string(request.body.size()) + " " + request.peer_address);
}

TEST(Server, KeepsTheConnectionAliveAndReportsItsPort) {
  auto server = start({}, echo);
  ASSERT_TRUE(server);
  EXPECT_NE(server->port(), 0);
  EXPECT_EQ(server->local_endpoint(), "127.0.0.1:" + std::to_string(server->port()));

  HttpConnection connection("127.0.0.1", server->port());
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(connection.write_request({"POST", "/a/b?x=1&y", {}, "body!"}));
    auto reply = connection.read_response();
    ASSERT_TRUE(reply) << "request " << i;
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, "POST /a/b ?x=1&y 5 127.0.0.1");
  }
  EXPECT_FALSE(connection.closed_by_peer(false));

  // HTTP/1.0 without keep-alive: one reply, then the server closes.
  HttpConnection old("127.0.0.1", server->port());
  ASSERT_TRUE(old.write_raw("GET /old HTTP/1.0\r\n\r\n"));
  auto reply = old.read_response();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_TRUE(old.closed_by_peer());
}

TEST(Server, HeadRepliesCarryTheLengthButNoBody) {
  // A body of the reply's own, and one shared with a keeper that outlives the reply.
  const auto kept = std::make_shared<const std::string>("twelve bytes");
  const std::vector<std::function<http::Response(http::Request&)>> handlers = {
      [](http::Request&) { return http::Response::text(200, "twelve bytes"); },
      [kept](http::Request&) { return http::Response::json_shared(kept); }};
  for (const auto& handler : handlers) {
    auto server = start({}, handler);
    ASSERT_TRUE(server);
    HttpConnection connection("127.0.0.1", server->port());
    ASSERT_TRUE(connection.write_request({"HEAD", "/x", {}, {}}));
    auto head = connection.read_response(/*head_request=*/true);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->header("content-length"), "12");
    // The next replies on the same connection start right away: no stray body bytes in between.
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(connection.write_request({"GET", "/x", {}, {}}));
      auto get = connection.read_response();
      ASSERT_TRUE(get);
      EXPECT_EQ(get->body, "twelve bytes");
    }
  }
  EXPECT_EQ(*kept, "twelve bytes");
}

TEST(Server, RefusesBodiesOverTheCapWith413) {
  http::ServerOptions options;
  options.body_size_max_bytes = 1000;
  raise_cap(options, [](const http::Request& head) { return head.path == "/upload"; }, 5000);
  options.decorate_refusal = [](const http::Request&, http::Response& reply) { http::add_security_headers(reply); };
  auto server = start(std::move(options), echo);
  ASSERT_TRUE(server);
  HttpClient client(server->port());

  const testing_support::HeaderList json = {{"content-type", "application/json"}};
  EXPECT_EQ(client.post("/json", std::string(1000, 'a'), json).status, 200);
  auto refused = client.post("/json", std::string(1001, 'a'), json);
  EXPECT_EQ(refused.status, 413);
  EXPECT_EQ(refused.body, "Failed to buffer the request body: length limit exceeded");
  EXPECT_EQ(refused.header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(refused.header("x-content-type-options"), "nosniff");
  // The route's own cap.
  EXPECT_EQ(client.post("/upload", std::string(5000, 'a')).status, 200);
  EXPECT_EQ(client.post("/upload", std::string(5001, 'a')).status, 413);

  // A chunked body has no length up front; it is cut off while it is read.
  HttpConnection chunked("127.0.0.1", server->port());
  std::string request =
      "POST /json HTTP/1.1\r\nhost: x\r\ncontent-type: application/json\r\ntransfer-encoding: chunked\r\n\r\n";
  for (int i = 0; i < 3; ++i) request += "190\r\n" + std::string(400, 'b') + "\r\n";
  request += "0\r\n\r\n";
  ASSERT_TRUE(chunked.write_raw(request));
  auto reply = chunked.read_response();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 413);
  EXPECT_TRUE(chunked.closed_by_peer());
}

TEST(Server, TheDefaultCapIsTwoMebibytes) {
  auto server = start({}, echo);
  ASSERT_TRUE(server);
  HttpClient client(server->port());
  const testing_support::HeaderList json = {{"content-type", "application/json"}};
  EXPECT_EQ(client.post("/json", std::string(2'097'152, 'a'), json).status, 200);
  auto refused = client.post("/json", std::string(2'097'153, 'a'), json);
  EXPECT_EQ(refused.status, 413);
  EXPECT_EQ(refused.body, "Failed to buffer the request body: length limit exceeded");
}

// A large body is read into memory of its announced size, or grown as a chunked body arrives;
// either way every byte arrives in order.
// A large body's place goes back once its request is handled, before its reply can reach the
// client: a caller that sends its next upload as soon as it has the last one's reply finds the
// place free, however long that reply takes to be read (here it is not read at all).
TEST(Server, ALargeBodysPlaceGoesBackOnceItsRequestIsHandled) {
  http::ServerOptions options;
  options.large_bodies_per_caller_max = 1;
  raise_cap(options, [](const http::Request&) { return true; }, std::size_t{16} << 20);
  std::atomic<int> handled{0};
  auto server = start(std::move(options), [&](http::Request& request) {
    ++handled;
    // Far more than the socket takes at once, so that its write is still under way.
    if (request.path == "/large-reply") return http::Response::text(200, std::string(std::size_t{32} << 20, 'r'));
    return echo(request);
  });
  ASSERT_TRUE(server);
  const std::string body(std::size_t{3} << 20, 'u');
  HttpConnection unread("127.0.0.1", server->port());
  ASSERT_TRUE(unread.write_request({"POST", "/large-reply", {{"content-type", "application/pdf"}}, body}));
  ASSERT_TRUE(testing_support::eventually([&] { return handled.load() == 1; }));

  std::optional<testing_support::HttpResponse> next;
  const bool admitted = testing_support::eventually([&] {
    HttpConnection connection("127.0.0.1", server->port());
    next = connection.write_request({"POST", "/next", {{"content-type", "application/pdf"}}, body})
               ? connection.read_response()
               : std::nullopt;
    return next && next->status == 200;
  }, std::chrono::seconds(20), std::chrono::milliseconds(100));
  EXPECT_TRUE(admitted) << (next ? std::to_string(next->status) + " " + next->body : "no reply");
}

TEST(Server, LargeBodiesArriveWholeWithALengthAndChunked) {
  http::ServerOptions options;
  raise_cap(options, [](const http::Request&) { return true; }, std::size_t{16} << 20);
  auto server = start(std::move(options), [](http::Request& request) {
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < request.body.size(); ++i) sum = sum * 31 + static_cast<unsigned char>(request.body[i]);
    return http::Response::text(200, std::to_string(request.body.size()) + " " + std::to_string(sum));
  });
  ASSERT_TRUE(server);
  std::string body(9 * 1024 * 1024 + 123, '\0');
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < body.size(); ++i) {
    body[i] = static_cast<char>((i * 7919) >> 5);
    sum = sum * 31 + static_cast<unsigned char>(body[i]);
  }
  const std::string expected = std::to_string(body.size()) + " " + std::to_string(sum);

  HttpClient client(server->port());
  EXPECT_EQ(client.post("/upload", body, {{"content-type", "application/octet-stream"}}).body, expected);

  HttpConnection chunked("127.0.0.1", server->port());
  ASSERT_TRUE(chunked.write_raw("POST /upload HTTP/1.1\r\nhost: x\r\ncontent-type: application/octet-stream\r\n"
                                "transfer-encoding: chunked\r\n\r\n"));
  for (std::size_t at = 0; at < body.size(); at += 700'001) {
    const std::size_t n = std::min<std::size_t>(700'001, body.size() - at);
    std::ostringstream size;
    size << std::hex << n;
    ASSERT_TRUE(chunked.write_raw(size.str() + "\r\n" + body.substr(at, n) + "\r\n"));
  }
  ASSERT_TRUE(chunked.write_raw("0\r\n\r\n"));
  auto reply = chunked.read_response();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->body, expected);
}

// The JSON decoding checks the content type before the size, and so does the server for bodies
// held to the default (JSON) cap: an oversized body that is no JSON gets the decoding's 415.
// A route with a cap of its own (an upload) still gets 413 for any content type.
TEST(Server, AnOversizedBodyThatIsNoJsonGetsTheContentTypeRefusal) {
  http::ServerOptions options;
  options.body_size_max_bytes = 1000;
  raise_cap(options, [](const http::Request& head) { return head.path == "/upload"; }, 5000);
  auto server = start(std::move(options), echo);
  ASSERT_TRUE(server);
  HttpClient client(server->port());
  const std::string too_large(1001, 'a');
  const std::string kUnsupported = "Expected request with `Content-Type: application/json`";

  struct Case {
    const char* what;
    testing_support::HeaderList headers;
    int status;
  };
  const Case cases[] = {
      {"no content type", {}, 415},
      {"plain text", {{"content-type", "text/plain"}}, 415},
      {"form", {{"content-type", "application/x-www-form-urlencoded"}}, 415},
      {"json", {{"content-type", "application/json; charset=utf-8"}}, 413},
      {"json suffix", {{"content-type", "application/problem+json"}}, 413},
  };
  for (const auto& c : cases) {
    auto reply = client.post("/json", too_large, c.headers);
    EXPECT_EQ(reply.status, c.status) << c.what;
    if (c.status == 415) {
      EXPECT_EQ(reply.body, kUnsupported) << c.what;
    }
  }
  EXPECT_EQ(client.post("/upload", std::string(5001, 'a'), {{"content-type", "text/csv"}}).status, 413);

  // The same when the size shows only while a chunked body is read.
  HttpConnection chunked("127.0.0.1", server->port());
  std::string request = "POST /json HTTP/1.1\r\nhost: x\r\ncontent-type: text/plain\r\ntransfer-encoding: chunked\r\n\r\n";
  for (int i = 0; i < 3; ++i) request += "190\r\n" + std::string(400, 'b') + "\r\n";
  request += "0\r\n\r\n";
  ASSERT_TRUE(chunked.write_raw(request));
  auto reply = chunked.read_response();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 415);
  EXPECT_EQ(reply->body, kUnsupported);
}

TEST(Server, AnswersExpectContinueBeforeTheBody) {
  auto server = start({}, echo);
  ASSERT_TRUE(server);
  HttpConnection connection("127.0.0.1", server->port());
  ASSERT_TRUE(connection.write_raw("PUT /p HTTP/1.1\r\nhost: x\r\ncontent-length: 4\r\nexpect: 100-continue\r\n\r\n"));
  auto interim = connection.read_response();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status, 100);
  ASSERT_TRUE(connection.write_raw("data"));
  auto reply = connection.read_response();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "PUT /p ? 4 127.0.0.1");
}

// A request that finds the worker queue full waits for a worker instead of being refused, and so
// does a head that waits for its admission on a worker: each is answered once the workers are
// free again, on its own connection, which stays open.
TEST(Server, ARequestThatFindsTheWorkerQueueFullWaitsForAWorker) {
  Gate gate;
  http::ServerOptions options;
  options.worker_threads = 1;
  options.queue_capacity = 1;
  options.needs_admission = [](const http::Request& head, bool) { return head.path == "/admitted"; };
  options.admit_head = [](http::Request&) { return http::HeadAdmission{}; };
  auto server = start(std::move(options), [&gate](http::Request& request) {
    if (request.path == "/slow") gate.wait();
    return http::Response::text(200, "done " + request.path);
  });
  ASSERT_TRUE(server);

  // One request occupies the only worker, a second fills the queue, the third and the fourth (a
  // head for its admission) wait.
  HttpConnection first("127.0.0.1", server->port());
  ASSERT_TRUE(first.write_request({"GET", "/slow", {}, {}}));
  ASSERT_TRUE(gate.wait_for_waiters(1));
  HttpConnection second("127.0.0.1", server->port());
  ASSERT_TRUE(second.write_request({"GET", "/queued", {}, {}}));
  HttpConnection third("127.0.0.1", server->port());
  ASSERT_TRUE(third.write_request({"GET", "/third", {}, {}}));
  HttpConnection fourth("127.0.0.1", server->port());
  ASSERT_TRUE(fourth.write_request({"POST", "/admitted", {}, "body"}));
  EXPECT_TRUE(testing_support::eventually([&] { return server->requests_waiting_for_workers() == 3; }));

  gate.open();
  for (auto* connection : {&first, &second, &third, &fourth}) {
    auto reply = connection->read_response();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200) << reply->body;
    EXPECT_NE(reply->header("connection"), "close") << reply->body;
  }
}

TEST(Server, StopLetsRunningRequestsFinishAndRefusesNewConnections) {
  Gate gate;
  auto server = start({}, [&gate](http::Request& request) {
    if (request.path == "/slow") gate.wait();
    return http::Response::text(200, "finished " + request.path);
  });
  ASSERT_TRUE(server);
  const auto port = server->port();

  HttpConnection idle("127.0.0.1", port);
  ASSERT_TRUE(idle.write_request({"GET", "/quick", {}, {}}));
  ASSERT_TRUE(idle.read_response());

  HttpConnection busy("127.0.0.1", port);
  ASSERT_TRUE(busy.write_request({"GET", "/slow", {}, {}}));
  ASSERT_TRUE(gate.wait_for_waiters(1));

  auto stopped = std::async(std::launch::async, [&] { server->stop(); });
  // The idle kept-alive connection is closed at once; the busy one is still being answered.
  EXPECT_TRUE(idle.closed_by_peer());
  EXPECT_EQ(stopped.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);

  gate.open();
  auto reply = busy.read_response();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, "finished /slow");
  EXPECT_EQ(reply->header("connection"), "close");
  ASSERT_EQ(stopped.wait_for(testing_support::kWaitMost), std::future_status::ready);
  server->wait();  // returns at once after stop

  HttpConnection late("127.0.0.1", port);
  EXPECT_FALSE(late.is_open() && late.write_request({"GET", "/", {}, {}}) && late.read_response());
}

TEST(Server, AnExceptionInTheApplicationIsABare500) {
  auto server = start({}, [](http::Request&) -> http::Response { throw std::runtime_error("boom"); });
  ASSERT_TRUE(server);
  HttpClient client(server->port());
  auto reply = client.get("/");
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.body, "");
  // The connection and the worker survive it.
  EXPECT_EQ(client.get("/").status, 500);
}

TEST(Server, DropsReplyHeadersWithLineBreaks) {
  auto server = start({}, [](http::Request&) {
    auto reply = http::Response::text(200, "ok");
    reply.headers.set("x-evil", "a\r\nset-cookie: stolen=1");
    reply.headers.set("x-fine", "yes");
    return reply;
  });
  ASSERT_TRUE(server);
  auto reply = HttpClient(server->port()).get("/");
  EXPECT_EQ(reply.status, 200);
  EXPECT_FALSE(reply.header("set-cookie"));
  EXPECT_FALSE(reply.header("x-evil"));
  EXPECT_EQ(reply.header("x-fine"), "yes");
}

TEST(Server, ReportsAnAddressThatCannotBeBound) {
  auto first = start({}, echo);
  ASSERT_TRUE(first);
  http::ServerOptions options;
  options.address = "127.0.0.1";
  options.port = first->port();
  auto second = http::Server::start(options, echo);
  ASSERT_FALSE(second.has_value());
  EXPECT_NE(second.error().display().find("Failed to bind address 127.0.0.1:"), std::string::npos);

  options.address = "localhost";
  auto named = http::Server::start(options, echo);
  ASSERT_FALSE(named.has_value());
}

}  // namespace

namespace {

// How many producers of streamed replies were made, asked for a piece, and are gone again.
struct Producers {
  std::atomic<int> made{0};
  std::atomic<int> ran{0};
  std::atomic<int> gone{0};
};

// A streamed reply of `pieces` pieces of 64 KiB ("a", "b", ...), failing before piece `fail_at`
// (throwing at it with `throws`), counted in `producers` from its making to its end.
http::Response streamed(int pieces, int fail_at = -1, Producers* producers = nullptr, bool throws = false) {
  struct Counted {
    explicit Counted(Producers* p) : producers(p) {
      if (producers != nullptr) ++producers->made;
    }
    ~Counted() {
      if (producers != nullptr) ++producers->gone;
    }
    Producers* producers;
    int next = 0;
  };
  auto state = std::make_shared<Counted>(producers);
  return http::Response::stream(
      [=](std::string& out) -> core::Result<bool> {
        if (state->next == 0 && producers != nullptr) ++producers->ran;
        if (state->next == fail_at) {
          if (throws) throw std::runtime_error("reader gone");
          return core::fail(core::DomainError::storage("disk gone"));
        }
        out.assign(64 * 1024, static_cast<char>('a' + state->next % 26));
        return ++state->next < pieces;
      },
      "application/octet-stream", "dump.sql");
}

// Whether `body` is the reply of streamed(pieces).
::testing::AssertionResult is_streamed_body(const std::string& body, std::size_t pieces) {
  if (body.size() != pieces * 64 * 1024) return ::testing::AssertionFailure() << "size " << body.size();
  for (std::size_t piece = 0; piece < pieces; ++piece) {
    const std::string_view bytes = std::string_view(body).substr(piece * 64 * 1024, 64 * 1024);
    if (bytes.find_first_not_of(static_cast<char>('a' + piece % 26)) != std::string_view::npos) {
      return ::testing::AssertionFailure() << "piece " << piece;
    }
  }
  return ::testing::AssertionSuccess();
}

using testing_support::eventually;

// A streamed reply is made whole before it is sent and goes out with its length, from memory
// (a few pieces) or from a spool file (past the memory bound); no spool file outlives its reply.
TEST(Server, AStreamedReplyIsMadeWholeAndSentWithItsLength) {
  testing_support::TempDir spool;
  http::ServerOptions options;
  options.reply_spool_folder = spool.path().string();
  auto server = start(options, [](http::Request& request) { return streamed(request.path == "/small" ? 3 : 48); });
  ASSERT_TRUE(server);
  for (const std::string path : {"/small", "/dump"}) {
    const std::size_t pieces = path == "/small" ? 3 : 48;
    HttpConnection connection("127.0.0.1", server->port());
    // A HEAD between two downloads: had it sent any body byte, the next reply would not parse.
    for (const std::string method : {"GET", "HEAD", "GET"}) {
      ASSERT_TRUE(connection.write_request({method, path, {}, {}}));
      auto reply = connection.read_response(method == "HEAD");
      ASSERT_TRUE(reply) << path << " " << method;
      EXPECT_EQ(reply->status, 200);
      EXPECT_EQ(reply->header("content-length"), std::to_string(pieces * 64 * 1024)) << path;
      EXPECT_FALSE(reply->header("transfer-encoding")) << path;
      EXPECT_EQ(reply->header("content-disposition"), "attachment; filename=\"dump.sql\"");
      if (method == "HEAD") {
        EXPECT_TRUE(reply->body.empty());
      } else {
        EXPECT_TRUE(is_streamed_body(reply->body, pieces)) << path;
      }
    }
    EXPECT_FALSE(connection.closed_by_peer(false));

    // HTTP/1.0: the bytes, then the server closes.
    HttpConnection old("127.0.0.1", server->port());
    ASSERT_TRUE(old.write_raw("GET " + path + " HTTP/1.0\r\n\r\n"));
    auto reply = old.read_response();
    ASSERT_TRUE(reply);
    EXPECT_TRUE(is_streamed_body(reply->body, pieces)) << path;
    EXPECT_TRUE(old.closed_by_peer());
  }
  EXPECT_TRUE(eventually([&] { return unnamed_files_open_in(spool.path()) == 0; }));
  EXPECT_TRUE(std::filesystem::is_empty(spool.path()));
}

// A reply that cannot be made whole (its producer fails or throws, early or after it spilled
// to disk, or no spool file can be made) is answered with the storage error before any of it is
// sent, and the connection goes on.
TEST(Server, AStreamedReplyThatCannotBeMadeWholeIsAnsweredWithTheStorageError) {
  testing_support::TempDir spool;
  auto handler = [](http::Request& request) {
    if (request.path == "/early") return streamed(10, 3);
    if (request.path == "/late") return streamed(48, 30);
    if (request.path == "/throws") return streamed(10, 2, nullptr, true);
    if (request.path == "/small") return streamed(3);
    return streamed(48);
  };
  http::ServerOptions options;
  options.reply_spool_folder = spool.path().string();
  auto server = start(options, handler);
  ASSERT_TRUE(server);
  // A spool folder that is not there: only a reply that fits in memory can be made.
  options.reply_spool_folder = (spool.path() / "missing").string();
  auto without_folder = start(options, handler);
  ASSERT_TRUE(without_folder);

  struct Case {
    http::Server* server;
    const char* path;
    int status;
  };
  const Case cases[] = {{server.get(), "/early", 500},          {server.get(), "/late", 500},
                        {server.get(), "/throws", 500},         {without_folder.get(), "/dump", 500},
                        {without_folder.get(), "/small", 200}};
  for (const auto& c : cases) {
    HttpConnection connection("127.0.0.1", c.server->port());
    ASSERT_TRUE(connection.write_request({"GET", c.path, {}, {}}));
    auto reply = connection.read_response();
    ASSERT_TRUE(reply) << c.path;
    EXPECT_EQ(reply->status, c.status) << c.path;
    if (c.status == 500) {
      EXPECT_EQ(reply->header("content-type"), "application/json") << c.path;
      EXPECT_EQ(reply->json()["error_key"], core::Json("error.storage")) << c.path;
    }
    ASSERT_TRUE(connection.write_request({"GET", "/small", {}, {}}));
    auto next = connection.read_response();
    ASSERT_TRUE(next) << c.path;
    EXPECT_TRUE(is_streamed_body(next->body, 3)) << c.path;
  }
  EXPECT_TRUE(eventually([&] { return unnamed_files_open_in(spool.path()) == 0; }));
  EXPECT_TRUE(std::filesystem::is_empty(spool.path()));
}

// A file of `size` bytes that tell one offset from another, and a handler that serves it as a
// file reply, announcing 1000 bytes more than it holds on "/short".
struct ServedFile {
  explicit ServedFile(std::size_t size) : path(dir / "scan.pdf") {
    content.reserve(size);
    for (std::size_t i = 0; i < size; ++i) content.push_back(static_cast<char>(i % 251));
    std::ofstream(path, std::ios::binary).write(content.data(), static_cast<std::streamsize>(content.size()));
  }
  http::Application handler() const {
    return [path = path, size = content.size()](http::Request& request) {
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      const std::uint64_t announced = size + (request.path == "/short" ? 1000 : 0);
      return http::Response::file(std::make_shared<const http::FileBody>(fd, announced), "application/pdf",
                                  "scan.pdf");
    };
  }
  testing_support::TempDir dir;
  std::filesystem::path path;
  std::string content;
};

TEST(Server, SendsFileRepliesWholeWithTheirLengthAndKeepsTheConnection) {
  const ServedFile file(6 * 1024 * 1024 + 12'345);
  auto server = start({}, file.handler());
  ASSERT_TRUE(server);
  HttpConnection connection("127.0.0.1", server->port());
  // A HEAD between two downloads: had it sent any body byte, the next reply would not parse.
  for (const std::string method : {"GET", "HEAD", "GET"}) {
    ASSERT_TRUE(connection.write_request({method, "/scan", {}, {}}));
    auto reply = connection.read_response(method == "HEAD");
    ASSERT_TRUE(reply) << method;
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->header("content-length"), std::to_string(file.content.size()));
    EXPECT_FALSE(reply->header("transfer-encoding"));
    EXPECT_EQ(reply->header("content-type"), "application/pdf");
    EXPECT_EQ(reply->header("content-disposition"), "attachment; filename=\"scan.pdf\"");
    if (method == "HEAD") {
      EXPECT_TRUE(reply->body.empty());
    } else {
      EXPECT_TRUE(reply->body == file.content) << reply->body.size();
    }
  }
  EXPECT_FALSE(connection.closed_by_peer(false));

  // A file that ends before its announced length cuts the connection: fewer bytes than the
  // length, never a short body that looks whole.
  ASSERT_TRUE(connection.write_request({"GET", "/short", {}, {}}));
  EXPECT_FALSE(connection.read_response());
  EXPECT_TRUE(connection.closed_by_peer());

  // HTTP/1.0 without keep-alive: the whole file, then the server closes.
  HttpConnection old("127.0.0.1", server->port());
  ASSERT_TRUE(old.write_raw("GET /scan HTTP/1.0\r\n\r\n"));
  auto reply = old.read_response();
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->body == file.content) << reply->body.size();
  EXPECT_TRUE(old.closed_by_peer());
}

// A client that stops reading leaves the server waiting for room in the socket; that wait ends
// at the write time-out like any other write, and the client that reads later gets a cut reply.
TEST(Server, AFileReplyToAClientThatStopsReadingEndsAtTheWriteTimeOut) {
  // Larger than what the loopback socket buffers of both ends hold.
  const ServedFile file(24 * 1024 * 1024);
  http::ServerOptions options;
  options.write_timeout = std::chrono::milliseconds(200);
  auto server = start(options, file.handler());
  ASSERT_TRUE(server);
  HttpConnection connection("127.0.0.1", server->port());
  ASSERT_TRUE(connection.write_request({"GET", "/scan", {}, {}}));
  // Read only once the server has given up: reading earlier would make room for the rest.
  EXPECT_TRUE(eventually([&] { return testing_support::server_closed_its_end(server->port(), connection.local_port()); }));
  EXPECT_FALSE(connection.read_response());
}

// A client whose receive buffer holds a few KiB: a reply larger than that cannot leave the
// server in one send, so the rest of it waits on the server for the client to read.
class NarrowClient {
 public:
  explicit NarrowClient(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    const int room = 4096;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    timeval timeout{60, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  }
  ~NarrowClient() { ::close(fd_); }
  bool connected() const { return connected_; }
  std::uint16_t local_port() const { return testing_support::local_port_of(fd_); }
  // `headers`: further header lines, each ending in CRLF.
  bool ask(const std::string& target, const std::string& headers = "") {
    const std::string request = "GET " + target + " HTTP/1.1\r\nHost: localhost\r\n" + headers + "\r\n";
    return ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
  }
  // The body of one reply with a content-length; nullopt when the server closed before its end.
  std::optional<std::string> body() {
    std::size_t head_end;
    while ((head_end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return std::nullopt;
    }
    const auto length_at = buffer_.find("Content-Length: ");
    if (length_at == std::string::npos || length_at > head_end) return std::nullopt;
    const std::size_t length = std::stoul(buffer_.substr(length_at + 16));
    while (buffer_.size() < head_end + 4 + length) {
      if (!fill()) return std::nullopt;
    }
    std::string body = buffer_.substr(head_end + 4, length);
    buffer_.erase(0, head_end + 4 + length);
    return body;
  }
  // Reads until the server closes; the bytes read on the way.
  std::size_t drain() {
    while (fill()) {
    }
    return buffer_.size();
  }

 private:
  bool fill() {
    char chunk[4096];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
  int fd_;
  bool connected_ = false;
  std::string buffer_;
};

// A reply of "?n" bytes that tell one offset from another, as the handler's own text or as a
// kept text shared with the reply ("/shared").
http::Response sized_reply(http::Request& request) {
  const std::size_t size = std::stoul(request.query.substr(2));
  std::string text(size, ' ');
  for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + i % 23);
  if (request.path == "/shared") return http::Response::json_shared(std::make_shared<const std::string>(text));
  return http::Response::text(200, std::move(text));
}

TEST(Server, AReplyTheClientTakesSlowlyArrivesWholeAndTheConnectionGoesOn) {
  // The worker sends replies up to 16 MiB itself: one of 12 MiB does not fit into the socket
  // buffers of both ends, so the io thread writes the rest as the client reads.
  http::ServerOptions options;
  options.send_now_bytes_max = 16 * 1024 * 1024;
  auto server = start(options, sized_reply);
  ASSERT_TRUE(server);
  // Small, larger than the socket takes at once, and over the size the worker sends itself.
  for (const std::size_t size : {std::size_t{1000}, std::size_t{12} << 20, std::size_t{17} << 20}) {
    for (const std::string path : {"/text", "/shared"}) {
      NarrowClient client(server->port());
      ASSERT_TRUE(client.connected());
      ASSERT_TRUE(client.ask(path + "?n=" + std::to_string(size)));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      const auto body = client.body();
      ASSERT_TRUE(body) << path << " " << size;
      ASSERT_EQ(body->size(), size);
      for (std::size_t i = 0; i < size; ++i) {
        if ((*body)[i] != static_cast<char>('a' + i % 23)) FAIL() << path << " " << size << ": byte " << i;
      }
      ASSERT_TRUE(client.ask(path + "?n=5"));
      EXPECT_EQ(client.body(), "abcde") << path << " " << size;
    }
  }
}

TEST(Server, AReplyToAClientThatStopsReadingEndsAtTheWriteTimeOut) {
  http::ServerOptions options;
  options.write_timeout = std::chrono::milliseconds(200);
  options.send_now_bytes_max = 16 * 1024 * 1024;
  auto server = start(options, sized_reply);
  ASSERT_TRUE(server);
  NarrowClient client(server->port());
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(client.ask("/text?n=" + std::to_string(12 << 20)));
  // Read only once the server has given up: reading earlier would make room for the rest.
  EXPECT_TRUE(eventually([&] { return testing_support::server_closed_its_end(server->port(), client.local_port()); }));
  // The server gave up on the rest and closed: fewer bytes than the reply, then the end.
  EXPECT_LT(client.drain(), std::size_t{12} << 20);
}

// The worker that made a streamed reply is free again as soon as it is made, and so is all the
// producer held (a pooled connection, a read transaction): a client that reads nothing holds
// neither, and still gets the whole reply when it reads later.
TEST(Server, AClientThatDoesNotReadAStreamedReplyHoldsNoWorkerAndNothingOfItsProducer) {
  testing_support::TempDir spool;
  Producers producers;
  http::ServerOptions options;
  options.worker_threads = 1;
  options.reply_spool_folder = spool.path().string();
  auto server = start(options, [&](http::Request& request) {
    // 24 MiB: more than the socket buffers of both ends hold.
    return request.path == "/dump" ? streamed(384, -1, &producers) : http::Response::text(200, "quick");
  });
  ASSERT_TRUE(server);
  NarrowClient idle(server->port());
  ASSERT_TRUE(idle.connected());
  ASSERT_TRUE(idle.ask("/dump"));
  EXPECT_TRUE(eventually([&] { return producers.gone == 1; }));
  EXPECT_EQ(unnamed_files_open_in(spool.path()), 1u);  // the reply waits in its spool file

  auto quick = HttpClient(server->port()).get("/quick");
  EXPECT_EQ(quick.status, 200);
  EXPECT_EQ(quick.body, "quick");

  const auto body = idle.body();
  ASSERT_TRUE(body);
  EXPECT_TRUE(is_streamed_body(*body, 384));
  EXPECT_TRUE(eventually([&] { return unnamed_files_open_in(spool.path()) == 0; }));
}

// Streamed replies of an application that declares none (no admission) are still bound per
// caller once they are made: past the bound a read is refused with 429 before it is made, while
// other callers are served and a write is never refused once its change is made; a place comes
// back when its reply ends. (Declared routes take their place at admission: places_test.cpp.)
TEST(Server, StreamedRepliesAreBoundPerCaller) {
  Producers producers;
  const ServedFile file(1000);
  auto file_reply = file.handler();
  http::ServerOptions options;
  options.streamed_replies_per_caller_max = 2;
  auto server = start(options, [&](http::Request& request) {
    if (auto user = request.header("x-user")) {
      http::Caller caller;
      caller.user_id = std::string(*user);
      request.caller = caller;
    }
    // A file made for this request alone counts as a streamed reply; a stored file does not.
    if (request.path == "/made" || request.path == "/stored") {
      auto reply = file_reply(request);
      reply.made_for_request = request.path == "/made";
      return reply;
    }
    return request.path == "/dump" ? streamed(384, -1, &producers) : streamed(1, -1, &producers);
  });
  ASSERT_TRUE(server);
  std::vector<std::unique_ptr<NarrowClient>> held;
  for (int i = 0; i < 2; ++i) {
    held.push_back(std::make_unique<NarrowClient>(server->port()));
    ASSERT_TRUE(held.back()->ask("/dump", "x-user: anna\r\n"));
  }
  ASSERT_TRUE(eventually([&] { return producers.gone == 2; }));

  const auto ask = [&](const std::string& method, const std::string& path, const std::string& user) {
    HttpConnection connection("127.0.0.1", server->port());
    testing_support::HeaderList headers;
    if (!user.empty()) headers.emplace_back("x-user", user);
    if (!connection.write_request({method, path, headers, {}})) return 0;
    auto reply = connection.read_response();
    return reply ? reply->status : 0;
  };
  EXPECT_EQ(ask("GET", "/small", "anna"), 429);
  EXPECT_EQ(producers.ran, 2);  // the refused reply was never made
  EXPECT_EQ(ask("GET", "/made", "anna"), 429);
  EXPECT_EQ(ask("GET", "/stored", "anna"), 200);
  EXPECT_EQ(ask("GET", "/small", "bert"), 200);
  EXPECT_EQ(ask("GET", "/small", ""), 200);  // no caller: the peer's own share
  EXPECT_EQ(ask("POST", "/dump", "anna"), 200);

  // Once one of the held replies ends (its client goes away), the place is free again.
  held.front().reset();
  EXPECT_TRUE(eventually([&] { return ask("GET", "/small", "anna") == 200; }));
}

// A client that reads, but too slowly, is cut at the reply's deadline (the write time-out plus
// the reply's size at the least rate), whether the reply comes from a file, from memory or from
// a spool file; each read keeps it clear of the write time-out on its own.
TEST(Server, AReplyReadTooSlowlyIsCutAtItsDeadline) {
  constexpr std::size_t kSize = 32u * 1024 * 1024;
  const ServedFile file(kSize);
  testing_support::TempDir spool;
  http::ServerOptions options;
  options.write_timeout = std::chrono::milliseconds(500);
  options.reply_bytes_per_second_min = 32u * 1024 * 1024;  // a deadline of 1.5 s
  options.reply_spool_folder = spool.path().string();
  auto file_reply = file.handler();
  auto server = start(options, [&](http::Request& request) {
    if (request.path == "/memory") return http::Response::text(200, file.content);
    if (request.path == "/stream") return streamed(static_cast<int>(kSize / (64 * 1024)));
    return file_reply(request);
  });
  ASSERT_TRUE(server);
  // Each reads 64 KiB at most every 20 ms through a receive buffer of its own size: the whole
  // reply would take seconds.
  const auto trickle = [&](const std::string& target) -> std::size_t {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const int room = 64 * 1024;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    timeval timeout{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(server->port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::size_t received = 0;
    const std::string request = "GET " + target + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
      std::vector<char> chunk(64 * 1024);
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (std::chrono::steady_clock::now() < give_up) {
        const ssize_t n = ::recv(fd, chunk.data(), chunk.size(), 0);
        if (n <= 0) break;
        received += static_cast<std::size_t>(n);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
    ::close(fd);
    return received;
  };
  const std::vector<std::string> targets = {"/file", "/memory", "/stream"};
  std::vector<std::future<std::size_t>> readers;
  for (const auto& target : targets) readers.push_back(std::async(std::launch::async, trickle, target));
  for (std::size_t i = 0; i < targets.size(); ++i) {
    const std::size_t received = readers[i].get();
    EXPECT_GT(received, 0u) << targets[i];
    EXPECT_LT(received, kSize) << targets[i];
  }
}

// Raw bytes outside visible ASCII in a request target are no text the logs or the audit rows may
// hold: such a target is refused with 400 before the application sees it.
TEST(Server, RefusesATargetWithAByteOutsideVisibleAscii) {
  std::atomic<int> reached{0};
  auto server = start({}, [&](http::Request& request) {
    ++reached;
    return echo(request);
  });
  ASSERT_TRUE(server);
  for (const std::string target : {"/caf\xC3\xA9", "/a?name=\xFF", "/a\x7F", "/a?\x80x", "http://host/\xE9",
                                   "/a?x=\x01"}) {
    HttpConnection connection("127.0.0.1", server->port());
    ASSERT_TRUE(connection.write_raw("GET " + target + " HTTP/1.1\r\nhost: x\r\n\r\n"));
    auto reply = connection.read_response();
    ASSERT_TRUE(reply) << target;
    EXPECT_EQ(reply->status, 400) << target;
  }
  EXPECT_EQ(reached, 0);
  // The same text percent-encoded is an ordinary target.
  auto encoded = HttpClient(server->port()).get("/a?name=caf%C3%A9");
  EXPECT_EQ(encoded.status, 200);
  EXPECT_EQ(reached, 1);
}

// A large body whose sink fails (a full disk: a put or the finish that fails, or no sink at all)
// is read to its end and answered with the storage error a booking gets on a full disk; the
// route never sees it.
TEST(Server, ABodyThatCannotBeStoredIsAnsweredWithTheStorageErrorOnceItIsIn) {
  class FailingSink : public http::BodySink {
   public:
    explicit FailingSink(bool fail_put) : fail_put_(fail_put) {}
    core::Result<void> put(std::string_view bytes) override {
      taken_ += bytes.size();
      if (fail_put_ && taken_ > 1024 * 1024) return core::fail(core::DomainError::storage("No space left on device"));
      return {};
    }
    core::Result<void> finish() override {
      if (!fail_put_) return core::fail(core::DomainError::storage("No space left on device"));
      return {};
    }

   private:
    bool fail_put_;
    std::size_t taken_ = 0;
  };
  std::atomic<int> reached{0};
  http::ServerOptions options;
  options.needs_admission = [](const http::Request&, bool body_complete) { return !body_complete; };
  options.admit_head = [](http::Request&) {
    http::LargeBody large{.bytes_max = std::size_t{16} << 20,
                          .sink = [](const http::Request& head) -> core::Result<std::shared_ptr<http::BodySink>> {
                            if (head.path == "/none") {
                              return core::fail(core::DomainError::storage("cannot create upload file"));
                            }
                            return std::make_shared<FailingSink>(head.path == "/put");
                          }};
    return http::HeadAdmission{.refusal = std::nullopt, .large_body = std::move(large)};
  };
  auto server = start(std::move(options), [&](http::Request& request) {
    ++reached;
    return echo(request);
  });
  ASSERT_TRUE(server);
  const std::string body(6 * 1024 * 1024, 'u');
  for (const std::string path : {"/put", "/finish", "/none"}) {
    HttpConnection connection("127.0.0.1", server->port());
    const bool sent = connection.write_request({"POST", path, {{"content-type", "application/pdf"}}, body});
    EXPECT_TRUE(sent) << path << ": the server stopped reading the body";
    auto reply = connection.read_response();
    ASSERT_TRUE(reply) << path;
    EXPECT_EQ(reply->status, 500) << path;
    EXPECT_EQ(reply->header("content-type"), "application/json") << path;
    EXPECT_EQ(reply->json()["error_key"], core::Json("error.storage")) << path;
  }
  EXPECT_EQ(reached, 0);
}

}  // namespace
