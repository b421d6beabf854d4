// A small HTTP/1.1 client over plain POSIX sockets for tests that talk to the real server on a
// loopback port. One HttpClient keeps one connection alive between requests and opens a new one
// when the server has closed it. Every read and write has a time-out.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"

namespace testing_support {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// How long a client waits on the server at one step (a write taken, the next bytes of a reply):
// what a Debug build needs beside other work on a busy machine, with room to spare. A wait ends
// as soon as the bytes come, so the margin costs a passing test nothing.
inline constexpr std::chrono::milliseconds kReplyTimeout{60'000};
// No time-out at all, for a step whose work grows with the machine's load rather than with a fault
// (a large upload read, checked and staged in a Debug build on a busy two-core machine): the
// client waits as long as the work takes, and the test runner's own time-out bounds a server that
// never answers. How long the work takes is for the benchmarks to measure, not for a test.
inline constexpr std::chrono::milliseconds kNoTimeout{0};
// The wait for the reply to a request of `body_bytes`: the server reads, decodes and stores the
// body before it answers, so a large upload gets two seconds more per MiB.
std::chrono::milliseconds reply_timeout(std::size_t body_bytes);

struct HttpResponse {
  int status = 0;
  HeaderList headers;
  std::string body;

  // The first header of that name (case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
  // Every value of that name, in order.
  std::vector<std::string> header_values(std::string_view name) const;
  // The body read as JSON; a test failure (and null) when it is not JSON.
  core::Json json() const;
};

struct HttpRequest {
  std::string method = "GET";
  std::string target = "/";
  HeaderList headers;
  std::string body;
  // Adds "content-length" (always for POST, PUT and PATCH; otherwise when there is a body).
  bool add_content_length = true;
  // Head and body in one write, as most clients send a small request; by default they go
  // separately, so that a server that refuses on the head alone may close before the body.
  bool in_one_write = false;
};

// One TCP connection; for tests that need to control what goes over the wire.
class HttpConnection {
 public:
  // `source`: the local address to connect from ("127.0.0.2"), as a client on another machine;
  // empty: the system's choice.
  HttpConnection(std::string host, std::uint16_t port, std::chrono::milliseconds timeout = kReplyTimeout,
                 std::string source = {});
  ~HttpConnection();
  HttpConnection(HttpConnection&& other) noexcept;
  HttpConnection& operator=(HttpConnection&& other) noexcept;

  bool is_open() const { return fd_ >= 0; }
  // The port this end of the connection has.
  std::uint16_t local_port() const;
  // The time-out of every later read and write; kNoTimeout waits for as long as it takes.
  void set_timeout(std::chrono::milliseconds timeout);
  // Sends the bytes as they are; false when the connection failed (a reset included).
  bool write_raw(std::string_view bytes);
  bool write_request(const HttpRequest& request);
  // Reads one response; nullopt when the connection closed or timed out before a full response.
  // `head_request` tells that the response has no body whatever its length header says.
  std::optional<HttpResponse> read_response(bool head_request = false);
  // True when the server has closed the connection: end of stream within the time-out, or at
  // once when `wait` is false.
  bool closed_by_peer(bool wait = true);
  void close();

 private:
  bool fill();  // reads more bytes into buffer_; false on end of stream, error or time-out
  bool receive_into(std::string& into, std::size_t most);  // one read of up to `most` bytes onto its end

  int fd_ = -1;
  std::string buffer_;
};

// A blocking TCP connection from the local address `source` to the server on loopback, for the
// caller to drive and close; -1 when it cannot be made. A receive buffer of `receive_bytes` (set
// before connecting; 0 keeps the system's) makes a reply the caller does not read wait on the server.
int connect_from(const std::string& source, std::uint16_t port, int receive_bytes = 0);

// A client that asks and then reads nothing for as long as it likes, on a socket with a small
// receive buffer (set before it connects, so the window it offers stays small): the request is
// sent whole at once, and the reply waits on the server until read() takes it.
class UnreadConnection {
 public:
  // `source` as for HttpConnection.
  UnreadConnection(std::uint16_t port, std::string_view request, int receive_bytes = 2048, std::string source = {});
  ~UnreadConnection();
  UnreadConnection(const UnreadConnection&) = delete;
  UnreadConnection& operator=(const UnreadConnection&) = delete;

  // Whether the whole request went out (into the socket buffers, within kReplyTimeout).
  bool sent() const { return sent_; }
  // Waits (up to kReplyTimeout) until the first bytes of the reply have arrived, reading none.
  bool reply_begun() const;

  struct Reply {
    int status = 0;      // 0 when no status line came
    bool whole = false;  // the body arrived to its announced Content-Length
    std::size_t bytes = 0;
  };
  // Reads the reply at last, for up to kReplyTimeout; the body is counted, not kept.
  Reply read();

 private:
  int fd_ = -1;
  bool sent_ = false;
};

class HttpClient {
 public:
  explicit HttpClient(std::uint16_t port, std::string host = "127.0.0.1");

  HttpResponse send(const HttpRequest& request);
  HttpResponse get(std::string target, HeaderList headers = {});
  HttpResponse head(std::string target, HeaderList headers = {});
  HttpResponse del(std::string target, HeaderList headers = {});
  HttpResponse post(std::string target, std::string body, HeaderList headers = {});
  HttpResponse put(std::string target, std::string body, HeaderList headers = {});
  HttpResponse patch(std::string target, std::string body, HeaderList headers = {});
  // A JSON body with "content-type: application/json".
  HttpResponse post_json(std::string target, const core::Json& body, HeaderList headers = {});

  // Headers sent with every request (a session id, an API key), before the per-call ones.
  void set_default_header(std::string name, std::string value);
  void clear_default_headers() { default_headers_.clear(); }

 private:
  std::string host_;
  std::uint16_t port_;
  HeaderList default_headers_;
  std::optional<HttpConnection> connection_;
};

// Whether a server in this process has closed its end of the loopback connection between
// `server_port` and the client's `client_port`, as the kernel's table of TCP sockets shows it
// (no longer established, or gone): what a client that must not read yet cannot see itself.
bool server_closed_its_end(std::uint16_t server_port, std::uint16_t client_port);
// The local port of a socket.
std::uint16_t local_port_of(int fd);

// Percent-encodes a query value (everything but unreserved characters).
std::string url_encode(std::string_view text);

}  // namespace testing_support
