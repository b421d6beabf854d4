// A loopback stand-in for a provider's web service, driven by a table: per path a scripted status,
// headers, body and delay; every request it gets is recorded (method, target, head, body).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace integrations_test {

class ProviderFake {
 public:
  struct Script {
    int status = 200;
    std::vector<std::string> headers;  // full lines, "Retry-After: 0"
    std::string body;
    std::chrono::milliseconds delay{0};
  };
  struct Received {
    std::string method;
    std::string target;
    std::string head;
    std::string body;
  };

  ProviderFake() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int yes = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd_, 16);
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~ProviderFake() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The answer for a path (the target without its query), or for one exact target with its query
  // (which wins over its path); unscripted paths answer 404.
  void script(const std::string& path, Script script) {
    std::lock_guard lock(mutex_);
    scripts_[path] = std::move(script);
  }
  // Answers computed from the request (paged lists, SOAP envelopes): called with the table's answer
  // (404 when unscripted), which it may replace; returns whether it did.
  using Handler = std::function<bool(const Received& request, Script& answer)>;
  void handle(Handler handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
  }
  std::vector<Received> received() {
    std::lock_guard lock(mutex_);
    return received_;
  }

 private:
  void run() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int client = ::accept(fd_, nullptr, nullptr);
      if (client < 0) continue;
      serve(client);
      ::close(client);
    }
  }

  static bool read_more(int client, std::string& data) {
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
    const std::string head = data.substr(0, head_end);
    std::string lower;
    for (char c : head) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    std::size_t length = 0;
    if (auto at = lower.find("content-length:"); at != std::string::npos) length = std::stoul(head.substr(at + 15));
    while (data.size() < head_end + 4 + length) {
      if (!read_more(client, data)) return;
    }
    const std::size_t first_space = head.find(' ');
    const std::size_t second_space = head.find(' ', first_space + 1);
    const std::string method = head.substr(0, first_space);
    const std::string target = head.substr(first_space + 1, second_space - first_space - 1);
    const std::string path = target.substr(0, target.find('?'));
    Script script{404, {}, "{\"error\":\"not scripted\"}", {}};
    const Received request{method, target, head, data.substr(head_end + 4, length)};
    Handler handler;
    {
      std::lock_guard lock(mutex_);
      received_.push_back(request);
      handler = handler_;
      auto at = scripts_.find(target);
      if (at == scripts_.end()) at = scripts_.find(path);
      if (at != scripts_.end()) script = at->second;
    }
    if (handler) handler(request, script);
    const auto until = std::chrono::steady_clock::now() + script.delay;
    while (!stop_ && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::string reply = "HTTP/1.1 " + std::to_string(script.status) + " Scripted\r\nContent-Type: application/json\r\n";
    for (const auto& line : script.headers) reply += line + "\r\n";
    reply += "Content-Length: " + std::to_string(script.body.size()) + "\r\nConnection: close\r\n\r\n" + script.body;
    std::size_t sent = 0;
    while (sent < reply.size()) {
      const ssize_t n = ::write(client, reply.data() + sent, reply.size() - sent);
      if (n <= 0) return;
      sent += static_cast<std::size_t>(n);
    }
  }

  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::map<std::string, Script> scripts_;
  Handler handler_;
  std::vector<Received> received_;
};

}  // namespace integrations_test
