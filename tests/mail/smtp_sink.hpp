// A real SMTP server on a loopback port for tests: Debian's aiosmtpd run by smtp_sink.py, which
// stores every accepted message in a temporary folder that the test reads.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"

namespace testing_support {

struct ReceivedMail {
  std::string mail_from;
  std::vector<std::string> recipients;
  std::string raw;  // the message as the server received it (CRLF line ends)

  // The value of the first header of that name (exact case), unfolded; empty when absent.
  std::string header(const std::string& name) const {
    const std::string head = raw.substr(0, raw.find("\r\n\r\n"));
    std::size_t pos = 0;
    while (pos < head.size()) {
      auto end = head.find("\r\n", pos);
      if (end == std::string::npos) end = head.size();
      std::string line = head.substr(pos, end - pos);
      if (line.rfind(name + ": ", 0) == 0) {
        std::string value = line.substr(name.size() + 2);
        // Folded continuation lines begin with white space.
        while (end + 2 < head.size() && (head[end + 2] == ' ' || head[end + 2] == '\t')) {
          auto next = head.find("\r\n", end + 2);
          if (next == std::string::npos) next = head.size();
          value += head.substr(end + 2, next - end - 2);
          end = next;
        }
        return value;
      }
      pos = end + 2;
    }
    return {};
  }
  std::string body() const {
    auto split = raw.find("\r\n\r\n");
    return split == std::string::npos ? std::string() : raw.substr(split + 4);
  }
};

class SmtpSink {
 public:
  SmtpSink() {
    int to_child[2];
    int from_child[2];
    if (::pipe(to_child) != 0 || ::pipe(from_child) != 0) throw std::runtime_error("pipe failed");
    const std::string script = (source_dir() / "tests" / "mail" / "smtp_sink.py").string();
    const std::string folder = dir_.path().string();
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      ::dup2(to_child[0], 0);
      ::dup2(from_child[1], 1);
      ::close(to_child[1]);
      ::close(from_child[0]);
      const char* argv[] = {"/usr/bin/python3", script.c_str(), folder.c_str(), nullptr};
      ::execv(argv[0], const_cast<char* const*>(argv));
      ::_exit(127);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    stdin_fd_ = to_child[1];
    ::fcntl(stdin_fd_, F_SETFD, FD_CLOEXEC);
    const std::string line = read_line(from_child[0], std::chrono::seconds(60));
    ::close(from_child[0]);
    if (line.rfind("READY ", 0) != 0) {
      stop();
      throw std::runtime_error("SMTP sink did not start: " + line);
    }
    port_ = static_cast<std::uint16_t>(std::stoi(line.substr(6)));
  }
  ~SmtpSink() { stop(); }
  SmtpSink(const SmtpSink&) = delete;
  SmtpSink& operator=(const SmtpSink&) = delete;

  std::uint16_t port() const { return port_; }

  // Every message received so far, in arrival order.
  std::vector<ReceivedMail> messages() const {
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
      if (entry.path().extension() == ".eml") files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    std::vector<ReceivedMail> out;
    for (const auto& file : files) {
      ReceivedMail mail;
      mail.raw = read_file(file);
      auto envelope = file;
      envelope.replace_extension(".env");
      std::istringstream lines(read_file(envelope));
      std::getline(lines, mail.mail_from);
      for (std::string rcpt; std::getline(lines, rcpt);) mail.recipients.push_back(rcpt);
      out.push_back(std::move(mail));
    }
    return out;
  }

  // Waits until at least `count` messages have arrived (or the time-out passed); all of them.
  // The default is far longer than a delivery takes on a busy machine: the wait ends when they are
  // there.
  std::vector<ReceivedMail> wait_for(std::size_t count,
                                     std::chrono::milliseconds timeout = std::chrono::milliseconds(60'000)) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      auto received = messages();
      if (received.size() >= count || std::chrono::steady_clock::now() >= deadline) return received;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

 private:
  static std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  static std::string read_line(int fd, std::chrono::milliseconds timeout) {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return line;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return line;
      char c;
      if (::read(fd, &c, 1) != 1) return line;
      if (c == '\n') return line;
      line.push_back(c);
    }
  }

  void stop() {
    if (stdin_fd_ >= 0) {
      ::close(stdin_fd_);
      stdin_fd_ = -1;
    }
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
    }
  }

  TempDir dir_;
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace testing_support
