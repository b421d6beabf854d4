// A connection from a chosen loopback source that a test sends to piece by piece, and watches
// for what the server answers or whether it closes: what the connection-table tests drive.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

#include "support/http_client.hpp"

namespace http_test {

class Raw {
 public:
  using Clock = std::chrono::steady_clock;

  Raw(std::uint16_t port, const std::string& source) : fd_(testing_support::connect_from(source, port)) {
    EXPECT_GE(fd_, 0) << "cannot connect from " << source;
  }
  ~Raw() {
    if (fd_ >= 0) ::close(fd_);
  }
  Raw(const Raw&) = delete;
  Raw& operator=(const Raw&) = delete;

  bool send(std::string_view bytes) {
    while (fd_ >= 0 && !bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return fd_ >= 0;
  }
  // The server has sent something or closed the connection.
  bool answered() const {
    pollfd ready{fd_, POLLIN, 0};
    return fd_ < 0 || ::poll(&ready, 1, 0) > 0;
  }
  // What the server sends until it closes the connection (within `within`).
  std::string until_closed(std::chrono::milliseconds within = std::chrono::milliseconds(10'000)) {
    std::string got;
    const auto deadline = Clock::now() + within;
    while (receive(got, deadline)) {
    }
    return got;
  }
  // The status of the server's next reply, read whole (its head and the body its length names)
  // or up to its closing, within `within`; 0 when none came. reply() holds its text.
  int status(std::chrono::milliseconds within = std::chrono::milliseconds(20'000)) {
    reply_.clear();
    const auto deadline = Clock::now() + within;
    while (!whole(reply_) && receive(reply_, deadline)) {
    }
    return reply_.starts_with("HTTP/1.1 ") && reply_.size() >= 12 ? std::stoi(reply_.substr(9, 3)) : 0;
  }
  const std::string& reply() const { return reply_; }
  // Waits (up to `within`) for the server to close the connection, dropping what it sends: true
  // when it ends the stream cleanly, false on a reset or when it stays open.
  bool closes_cleanly(std::chrono::milliseconds within = std::chrono::milliseconds(20'000)) {
    char buffer[4096];
    const auto deadline = Clock::now() + within;
    while (fd_ >= 0 && Clock::now() < deadline) {
      pollfd ready{fd_, POLLIN, 0};
      if (::poll(&ready, 1, 50) <= 0) continue;
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) return n == 0;
    }
    return false;
  }
  // Waits (up to `within`) until the server has read every byte sent so far off its end of the
  // connection, as /proc/net/tcp shows it (IPv4 loopback): for a test whose outcome depends on
  // which of two connections' bytes the server has taken first.
  bool read_by_server(std::chrono::milliseconds within = std::chrono::milliseconds(20'000)) const {
    sockaddr_in local{};
    sockaddr_in peer{};
    socklen_t size = sizeof local;
    if (fd_ < 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &size) != 0) return false;
    size = sizeof peer;
    if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&peer), &size) != 0) return false;
    const unsigned ours = ntohs(local.sin_port);
    const unsigned theirs = ntohs(peer.sin_port);
    const auto deadline = Clock::now() + within;
    while (Clock::now() < deadline) {
      std::ifstream table("/proc/net/tcp");
      std::string line;
      bool drained = false;
      while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, from, to, state, queues;
        fields >> slot >> from >> to >> state >> queues;
        const auto port_of = [](const std::string& address) {
          const auto colon = address.find(':');
          return colon == std::string::npos ? 0u : static_cast<unsigned>(std::stoul(address.substr(colon + 1), nullptr, 16));
        };
        if (queues.find(':') == std::string::npos || port_of(from) != theirs || port_of(to) != ours) continue;
        drained = std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16) == 0;
      }
      if (drained) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

 private:
  // One read onto `got`; false once the connection is closed or the deadline has passed.
  bool receive(std::string& got, Clock::time_point deadline) {
    char buffer[4096];
    while (fd_ >= 0 && Clock::now() < deadline) {
      pollfd ready{fd_, POLLIN, 0};
      if (::poll(&ready, 1, 50) <= 0) continue;
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) return false;
      got.append(buffer, static_cast<std::size_t>(n));
      return true;
    }
    return false;
  }
  static bool whole(const std::string& got) {
    const auto end = got.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    std::size_t length = 0;
    for (const char* name : {"\r\nContent-Length: ", "\r\ncontent-length: "}) {
      if (const auto at = got.find(name); at != std::string::npos && at < end) length = std::stoul(got.substr(at + 18));
    }
    return got.size() >= end + 4 + length;
  }

  int fd_ = -1;
  std::string reply_;
};

}  // namespace http_test
