/*
 * Drives the server under test over plain IPv4 sockets, with no HTTP library in between.
 * HttpClient::send puts the default headers before the request's own and keeps one connection
 * alive between requests. HttpConnection writes the request and parses the reply out of buffer_,
 * where bytes received beyond one reply wait for the next read. UnreadConnection instead sends a
 * request and leaves the reply in the kernel until read() counts it. The connection methods report
 * a broken exchange by their return value, and HttpClient::send turns it into a failure of the
 * running test.
 */
#include "support/http_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>
#include <utility>

#include <gtest/gtest.h>

namespace testing_support {

namespace {

// fill() checks this before it reads, so buffer_ can pass it by one read of at most 64 KiB. A body
// with a content-length goes through receive_into and is not held to it.
constexpr std::size_t kResponseBytesMax = 256 * 1024 * 1024;

// Header names match whatever their case. The casts matter because tolower is undefined for a
// negative char.
bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// The result is a view into the caller's text and must not outlive it.
std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

}  // namespace

// The first match wins when a header is repeated; header_values gives them all.
std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (iequal(key, name)) return value;
  }
  return std::nullopt;
}

// Keeps the order of arrival, for headers a reply may repeat, such as set-cookie.
std::vector<std::string> HttpResponse::header_values(std::string_view name) const {
  std::vector<std::string> values;
  for (const auto& [key, value] : headers) {
    if (iequal(key, name)) values.push_back(value);
  }
  return values;
}

// A body that does not parse fails the test but does not stop it: the caller goes on with a
// default Json.
core::Json HttpResponse::json() const {
  auto parsed = core::Json::parse(body, kResponseBytesMax);
  if (!parsed) {
    ADD_FAILURE() << "reply is not JSON (" << parsed.error() << "): " << body;
    return core::Json();
  }
  return std::move(parsed).value();
}

namespace {

// Binds the socket to the local address `source` before it connects; true when there is none.
bool bind_source(int fd, const std::string& source) {
  if (source.empty()) return true;
  // The port stays 0, so the kernel picks a free one and only the address is fixed. On failure the
  // descriptor stays open and remains the caller's to close.
  sockaddr_in local{};
  local.sin_family = AF_INET;
  if (::inet_pton(AF_INET, source.c_str(), &local.sin_addr) != 1 ||
      ::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    ADD_FAILURE() << "cannot connect from " << source << ": " << std::strerror(errno);
    return false;
  }
  return true;
}

}  // namespace

// The caller owns the returned descriptor. Failures give -1 without failing the test, and an empty
// source is a failure here, unlike in bind_source, because inet_pton rejects it.
int connect_from(const std::string& source, std::uint16_t port, int receive_bytes) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Must come before connect: TCP settles its window scale in the handshake, from the buffer size
  // at that time. Zero or less keeps the system's default.
  if (receive_bytes > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_bytes, sizeof receive_bytes);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(port);
  remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::inet_pton(AF_INET, source.c_str(), &local.sin_addr) != 1 ||
      ::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(fd, reinterpret_cast<const sockaddr*>(&remote), sizeof remote) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// ---- UnreadConnection ------------------------------------------------------------------------

UnreadConnection::UnreadConnection(std::uint16_t port, std::string_view request, int receive_bytes, std::string source)
    : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_bytes, sizeof receive_bytes);
  if (!bind_source(fd_, source)) return;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return;
  // send may take only part of the request, so the sent part is cut off and the loop goes on. Each
  // round waits at most kReplyTimeout for room. MSG_NOSIGNAL makes a closed peer an error instead
  // of a SIGPIPE that would end the test program.
  while (!request.empty()) {
    pollfd ready{fd_, POLLOUT, 0};
    if (::poll(&ready, 1, static_cast<int>(kReplyTimeout.count())) <= 0) return;
    const ssize_t n = ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    request.remove_prefix(static_cast<std::size_t>(n));
  }
  // Reached only when the kernel has taken the whole request; each early return above skips it.
  sent_ = true;
}

// Only polls and takes no bytes, so the whole reply is still there for read().
bool UnreadConnection::reply_begun() const {
  if (fd_ < 0) return false;
  pollfd ready{fd_, POLLIN, 0};
  return ::poll(&ready, 1, static_cast<int>(kReplyTimeout.count())) > 0 && (ready.revents & POLLIN) != 0;
}

UnreadConnection::~UnreadConnection() {
  if (fd_ >= 0) ::close(fd_);
}

// Keeps the head to find the status and the content-length, but only counts the body's bytes, so a
// large reply costs no more than the 64 KiB buffer.
UnreadConnection::Reply UnreadConnection::read() {
  Reply reply;
  std::string head;
  std::size_t body_bytes = 0;
  std::optional<std::size_t> length;
  bool head_done = false;
  std::vector<char> buffer(64 * 1024);
  const auto deadline = std::chrono::steady_clock::now() + kReplyTimeout;
  // The deadline covers the whole reply, and the short poll below lets it be checked about every
  // 100 ms. Without a content-length the loop runs until the peer closes or time is up, and the
  // reply is then not whole.
  while (std::chrono::steady_clock::now() < deadline && !(head_done && length && body_bytes >= *length)) {
    pollfd ready{fd_, POLLIN, 0};
    if (::poll(&ready, 1, 100) <= 0) continue;
    const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
    if (n <= 0) break;
    if (head_done) {
      body_bytes += static_cast<std::size_t>(n);
      continue;
    }
    head.append(buffer.data(), static_cast<std::size_t>(n));
    const auto end = head.find("\r\n\r\n");
    if (end == std::string::npos) continue;
    head_done = true;
    // The read that completes the head may bring the start of the body: with 300 bytes held and
    // the blank line found at 196, 300 - 196 - 4 = 100 belong to the body.
    body_bytes = head.size() - end - 4;
    // Keeps the line break that ends the last header, so the inner find below gets an end for each
    // line.
    head.resize(end + 2);
    for (std::size_t at = head.find("\r\n"); at != std::string::npos && at + 2 < head.size();
         at = head.find("\r\n", at + 2)) {
      const std::string_view line = std::string_view(head).substr(at + 2, head.find("\r\n", at + 2) - at - 2);
      const auto colon = line.find(':');
      if (colon != std::string_view::npos && iequal(line.substr(0, colon), "content-length")) {
        length = std::stoull(std::string(trim(line.substr(colon + 1))));
      }
    }
  }
  // "HTTP/1.1 " is 9 characters, so the status digits start at offset 9 and a head of 12
  // characters holds all three.
  if (head.starts_with("HTTP/1.") && head.size() >= 12) reply.status = std::atoi(head.c_str() + 9);
  reply.bytes = body_bytes;
  // More bytes than announced also make the reply not whole.
  reply.whole = head_done && length && body_bytes == *length;
  return reply;
}

// ---- HttpConnection --------------------------------------------------------------------------

HttpConnection::HttpConnection(std::string host, std::uint16_t port, std::chrono::milliseconds timeout,
                               std::string source) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) {
    ADD_FAILURE() << "socket: " << std::strerror(errno);
    return;
  }
  if (!bind_source(fd_, source)) {
    ::close(fd_);
    fd_ = -1;
    return;
  }
  // Set before connecting because on Linux the send timeout bounds connect too.
  set_timeout(timeout);
  // Without this, a body written after its head could be held back until the server acknowledges
  // the head.
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  // The host must be a numeric IPv4 address, as no name is looked up. A failed connect only leaves
  // fd_ at -1, which HttpClient::send notices through is_open().
  if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1 ||
      ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

HttpConnection::~HttpConnection() { close(); }

std::uint16_t HttpConnection::local_port() const { return local_port_of(fd_); }

// Splits milliseconds into seconds and microseconds: 2500 becomes 2 s and 500,000 us. Zero would
// mean no timeout at all. A receive that runs out of time fails, and receive_into then returns
// false.
void HttpConnection::set_timeout(std::chrono::milliseconds timeout) {
  if (fd_ < 0) return;
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// The source is left with -1, so its destructor does not close the descriptor that moved here.
HttpConnection::HttpConnection(HttpConnection&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), buffer_(std::move(other.buffer_)) {}

HttpConnection& HttpConnection::operator=(HttpConnection&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
    buffer_ = std::move(other.buffer_);
  }
  return *this;
}

// May be called repeatedly. Bytes already in buffer_ are kept.
void HttpConnection::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// On false, part of the bytes may already have gone out, so the connection cannot be used for
// another request.
bool HttpConnection::write_raw(std::string_view bytes) {
  while (!bytes.empty()) {
    if (fd_ < 0) return false;
    const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

bool HttpConnection::write_request(const HttpRequest& request) {
  std::string text = request.method + " " + request.target + " HTTP/1.1\r\nhost: 127.0.0.1\r\n";
  for (const auto& [name, value] : request.headers) text += name + ": " + value + "\r\n";
  // These methods announce a length even for an empty body, so a bare POST sends "content-length:
  // 0". A test that clears add_content_length can set the header itself or leave it out.
  const bool sends_body = request.method == "POST" || request.method == "PUT" || request.method == "PATCH" ||
                          !request.body.empty();
  if (request.add_content_length && sends_body) {
    text += "content-length: " + std::to_string(request.body.size()) + "\r\n";
  }
  text += "\r\n";
  // One write lets head and body reach the server together; otherwise they leave in two separate
  // sends.
  if (request.in_one_write) return write_raw(text + request.body);
  if (!write_raw(text)) return false;
  return write_raw(request.body);
}

// False stands alike for the end of the stream, a timeout, an error and a buffer over the limit.
bool HttpConnection::fill() {
  if (fd_ < 0 || buffer_.size() > kResponseBytesMax) return false;
  return receive_into(buffer_, 64 * 1024);
}

bool HttpConnection::receive_into(std::string& into, std::size_t most) {
  // Straight into the string's tail: the benchmarks that time whole requests through this client
  // then measure the server's copies, not the client's.
  // The old length is taken here, not from the size the callback gets: libstdc++ 12 passes the
  // grown capacity there when the string has to grow.
  ssize_t got = 0;
  const std::size_t had = into.size();
  into.resize_and_overwrite(had + most, [&](char* data, std::size_t) {
    do {
      got = ::recv(fd_, data + had, most, 0);
    } while (got < 0 && errno == EINTR);
    // Cuts the string back to what arrived: 100 bytes held and 1,200 received give 1,300. After an
    // error got is -1, counted as 0, and the old content stays as it was.
    return had + static_cast<std::size_t>(std::max<ssize_t>(got, 0));
  });
  return got > 0;
}

// Gives nullopt when the connection fails before the head or an announced body is complete. The
// end of the body is found by the first rule that fits: no body, content-length, chunked, end of
// connection.
std::optional<HttpResponse> HttpConnection::read_response(bool head_request) {
  std::size_t head_end;
  while ((head_end = buffer_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill()) return std::nullopt;
  }
  const std::string head = buffer_.substr(0, head_end);
  // What stays in buffer_ is the start of the body or of the next reply.
  buffer_.erase(0, head_end + 4);

  HttpResponse response;
  std::size_t line_end = head.find("\r\n");
  const std::string status_line = head.substr(0, line_end);
  // "HTTP/1.1 200 OK"
  const auto space = status_line.find(' ');
  if (space == std::string::npos) return std::nullopt;
  response.status = std::atoi(status_line.c_str() + space + 1);
  std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    std::size_t end = head.find("\r\n", pos);
    if (end == std::string::npos) end = head.size();
    std::string_view line(head.data() + pos, end - pos);
    const auto colon = line.find(':');
    if (colon != std::string_view::npos) {
      response.headers.emplace_back(std::string(line.substr(0, colon)), std::string(trim(line.substr(colon + 1))));
    }
    pos = end + 2;
  }
  // These replies carry no body whatever their headers say. A HEAD reply may announce the length a
  // GET would have, and waiting for those bytes would run into the timeout. A 1xx reply is
  // returned as it is, and the final one is left for the next call.
  if (head_request || response.status == 204 || response.status == 304 || response.status < 200) return response;

  if (auto length = response.header("content-length")) {
    const std::size_t wanted = std::stoull(*length);
    if (buffer_.size() >= wanted) {
      response.body = buffer_.substr(0, wanted);
      buffer_.erase(0, wanted);
      return response;
    }
    // The rest of the body goes into it directly, never past its end (the buffer is empty after).
    response.body = std::move(buffer_);
    // A moved-from string has no promised content, so it is emptied explicitly.
    buffer_.clear();
    response.body.reserve(wanted);
    while (response.body.size() < wanted) {
      // With 1,000 bytes wanted and 300 already here, at most 700 are asked for, so the next reply
      // is never drawn into this body.
      if (fd_ < 0 || !receive_into(response.body, wanted - response.body.size())) return std::nullopt;
    }
    return response;
  }
  if (auto encoding = response.header("transfer-encoding"); encoding && iequal(*encoding, "chunked")) {
    for (;;) {
      std::size_t size_end;
      while ((size_end = buffer_.find("\r\n")) == std::string::npos) {
        if (!fill()) return std::nullopt;
      }
      // The size is hexadecimal, and parsing stops at the first other character: "1a;x" gives 26.
      const std::size_t size = std::stoull(buffer_.substr(0, size_end), nullptr, 16);
      buffer_.erase(0, size_end + 2);
      // The 2 extra bytes are the line break after the chunk's data. The last chunk, of size 0,
      // must have its own as well before the reply is returned.
      while (buffer_.size() < size + 2) {
        if (!fill()) return std::nullopt;
      }
      response.body.append(buffer_, 0, size);
      buffer_.erase(0, size + 2);
      if (size == 0) return response;
    }
  }
  // No length: the body runs to the end of the connection.
  while (fill()) {
  }
  response.body = std::move(buffer_);
  buffer_.clear();
  // The end of the connection marked the end of the body, so no further reply can come over it.
  close();
  return response;
}

// Peeks, so a byte that has arrived stays for the next read. Unread bytes count as still open, and
// so does a wait that reaches the receive timeout.
bool HttpConnection::closed_by_peer(bool wait) {
  if (fd_ < 0) return true;
  if (!buffer_.empty()) return false;
  char byte;
  const ssize_t got = ::recv(fd_, &byte, 1, MSG_PEEK | (wait ? 0 : MSG_DONTWAIT));
  return got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

// ---- HttpClient ------------------------------------------------------------------------------

std::chrono::milliseconds reply_timeout(std::size_t body_bytes) {
  // Adds 2 seconds for each full MiB: a body of 5.5 MiB gets 10 seconds more, one below 1 MiB
  // none.
  return kReplyTimeout + std::chrono::milliseconds(2'000) * static_cast<std::int64_t>(body_bytes / (1024 * 1024));
}

HttpClient::HttpClient(std::uint16_t port, std::string host) : host_(std::move(host)), port_(port) {}

// Replaces a default of the same name, whatever its case, so each name is held once.
void HttpClient::set_default_header(std::string name, std::string value) {
  for (auto& [key, existing] : default_headers_) {
    if (iequal(key, name)) {
      existing = std::move(value);
      return;
    }
  }
  default_headers_.emplace_back(std::move(name), std::move(value));
}

HttpResponse HttpClient::send(const HttpRequest& request) {
  HttpRequest full = request;
  // Defaults go first and are not overridden: a request header of the same name is sent as well.
  full.headers.insert(full.headers.begin(), default_headers_.begin(), default_headers_.end());
  // A kept-alive connection the server has since closed is replaced before it is used.
  if (connection_ && (!connection_->is_open() || connection_->closed_by_peer(false))) connection_.reset();
  const auto timeout = reply_timeout(full.body.size());
  for (int attempt = 0; attempt < 2; ++attempt) {
    // Only a kept-alive connection that the server closed just as the request went out is worth
    // a second try; a new one that fails is the answer (and a request sent twice could do twice).
    const bool reused = connection_.has_value();
    if (!connection_) connection_.emplace(host_, port_, timeout);
    // A reused connection still has the timeout of its last request, which may be too short for
    // this body.
    connection_->set_timeout(timeout);
    if (connection_->is_open() && connection_->write_request(full)) {
      if (auto response = connection_->read_response(full.method == "HEAD")) {
        auto connection_header = response->header("connection");
        if (connection_header && iequal(*connection_header, "close")) connection_.reset();
        return std::move(*response);
      }
    }
    connection_.reset();
    if (!reused) break;
  }
  ADD_FAILURE() << "no reply to " << request.method << " " << request.target;
  // The test has failed by now, but the caller still gets a default response to go on with.
  return HttpResponse{};
}

HttpResponse HttpClient::get(std::string target, HeaderList headers) {
  return send({"GET", std::move(target), std::move(headers), {}});
}
HttpResponse HttpClient::head(std::string target, HeaderList headers) {
  return send({"HEAD", std::move(target), std::move(headers), {}});
}
HttpResponse HttpClient::del(std::string target, HeaderList headers) {
  return send({"DELETE", std::move(target), std::move(headers), {}});
}
HttpResponse HttpClient::post(std::string target, std::string body, HeaderList headers) {
  return send({"POST", std::move(target), std::move(headers), std::move(body)});
}
HttpResponse HttpClient::put(std::string target, std::string body, HeaderList headers) {
  return send({"PUT", std::move(target), std::move(headers), std::move(body)});
}
HttpResponse HttpClient::patch(std::string target, std::string body, HeaderList headers) {
  return send({"PATCH", std::move(target), std::move(headers), std::move(body)});
}
HttpResponse HttpClient::post_json(std::string target, const core::Json& body, HeaderList headers) {
  headers.emplace_back("content-type", "application/json");
  return send({"POST", std::move(target), std::move(headers), body.dump()});
}

// Gives 0 for a closed descriptor or when the address cannot be read.
std::uint16_t local_port_of(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (fd < 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  return ntohs(address.sin_port);
}

// Looks up the server's side of the connection in the kernel's table, so the server must run on
// this machine, over IPv4 loopback. A connection with no row left counts as closed.
bool server_closed_its_end(std::uint16_t server_port, std::uint16_t client_port) {
  // Lines of "sl local rem st ...", addresses as hexadecimal "0100007F:1F90"; state 01 is
  // ESTABLISHED.
  char local[32];
  char remote[32];
  std::snprintf(local, sizeof local, "0100007F:%04X", server_port);
  std::snprintf(remote, sizeof remote, "0100007F:%04X", client_port);
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the column names
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, from, to, state;
    fields >> slot >> from >> to >> state;
    if (from == local && to == remote) return state != "01";
  }
  return true;
}

// Works byte by byte and keeps only the unreserved characters of a URL, so a slash is encoded too
// and a UTF-8 "é" becomes "%C3%A9".
std::string url_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      // The two halves of the byte pick the digits: '/' is 0x2F, giving '2' and 'F'. An unsigned c
      // keeps both indexes within 0 to 15.
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace testing_support
