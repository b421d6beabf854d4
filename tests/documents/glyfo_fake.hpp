// A loopback stand-in for the glyfo OCR service: answers every request with the status and body
// the test set, or stays silent, and records what it was sent.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace documents_test {

// Runs a small HTTP server on a thread of its own, on a loopback port the system picks. The thread
// takes one connection at a time, reads one request, records it, replies and closes. Tests set the
// answer and read the records from their own thread, so that state is shared under one mutex,
// while the stop flag is atomic. On destruction the flag is set first, then the thread is joined,
// and only then is the listening socket closed.
class GlyfoFake {
 public:
  struct Received {
    std::string target;
    std::string head;
    std::string body;
  };

  GlyfoFake() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int yes = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    // The port stays zero, which asks the system for a free one; getsockname then tells which it
    // became.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd_, 16);
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    // Started in the constructor's body, because the mutex, the answer and the records are
    // declared after the thread and must exist before it uses them.
    thread_ = std::thread([this] { run(); });
  }
  ~GlyfoFake() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void answer(int status, std::string body) {
    std::lock_guard lock(mutex_);
    status_ = status;
    body_ = std::move(body);
    silent_ = false;
  }
  void go_silent() {
    std::lock_guard lock(mutex_);
    silent_ = true;
  }
  // Returns a copy, so a test can look through it while the thread adds more.
  std::vector<Received> received() {
    std::lock_guard lock(mutex_);
    return received_;
  }

 private:
  void run() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 50 ms limit brings the loop back to the stop flag; a plain blocking accept would leave
      // the destructor waiting in join.
      if (::poll(&p, 1, 50) <= 0) continue;
      const int client = ::accept(fd_, nullptr, nullptr);
      if (client < 0) continue;
      serve(client);
      ::close(client);
    }
  }

  // Appends what one read yields. False means time-out, end of stream or error, and serve then
  // drops the request unrecorded.
  bool read_more(int client, std::string& data) {
    pollfd p{client, POLLIN, 0};
    if (::poll(&p, 1, 60'000) <= 0) return false;  // the server's next bytes, on a busy machine too
    char buffer[65536];
    const ssize_t n = ::read(client, buffer, sizeof buffer);
    if (n <= 0) return false;
    data.append(buffer, static_cast<std::size_t>(n));
    return true;
  }

  void serve(int client) {
    std::string data;
    std::size_t head_end;
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
      if (!read_more(client, data)) return;
    }
    std::string head = data.substr(0, head_end);
    std::size_t length = 0;
    std::string lower;
    // The lowered copy has the same length as the head, so an offset found in it also fits the
    // original.
    for (char c : head) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    if (auto at = lower.find("content-length:"); at != std::string::npos) length = std::stoul(head.substr(at + 15));
    // A client that sends this header may hold its body back until the interim reply comes, while
    // the loop below waits for that body.
    if (lower.find("expect: 100-continue") != std::string::npos) {
      static constexpr char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
      (void)!::write(client, kContinue, sizeof kContinue - 1);
    }
    while (data.size() < head_end + 4 + length) {
      if (!read_more(client, data)) return;
    }
    // Takes the text between the first two spaces: "POST /v1/ocr HTTP/1.1" gives "/v1/ocr".
    const std::string target = head.substr(head.find(' ') + 1, head.find(' ', head.find(' ') + 1) - head.find(' ') - 1);
    int status;
    std::string body;
    bool silent;
    {
      // The answer is copied under the lock and sent after it is released, so a slow or silent
      // exchange never blocks the test's own calls.
      std::lock_guard lock(mutex_);
      received_.push_back({target, head, data.substr(head_end + 4, length)});
      status = status_;
      body = body_;
      silent = silent_;
    }
    if (silent) {
      // Holds the connection open until the client hangs up or the fake is stopped. The request is
      // recorded by then.
      while (!stop_) {
        pollfd p{client, POLLIN, 0};
        if (::poll(&p, 1, 50) > 0) {
          char buffer[256];
          if (::read(client, buffer, sizeof buffer) <= 0) return;
        }
      }
      return;
    }
    const std::string reply = "HTTP/1.1 " + std::to_string(status) + " X\r\ncontent-type: application/json\r\n"
                              "content-length: " + std::to_string(body.size()) + "\r\nconnection: close\r\n\r\n" + body;
    (void)!::write(client, reply.data(), reply.size());
  }

  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  int status_ = 200;
  std::string body_ = R"({"text":""})";
  bool silent_ = false;
  std::vector<Received> received_;
};

}  // namespace documents_test
