// The real quorvane executable as a child process, started as a user starts it: in a working
// folder, with an environment of its own, its standard output and error kept in that folder.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testing_support {

// The server beside the test tree: tests lie in <build>/tests, the server in <build>/src/app.
std::filesystem::path server_executable();

class ServerProcess {
 public:
  // `arguments` follow the program's name on its command line.
  ServerProcess(const std::filesystem::path& executable, const std::filesystem::path& working_folder,
                std::vector<std::pair<std::string, std::string>> env, std::vector<std::string> arguments = {});
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // The exit status once the process ended within the time-out.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = std::chrono::milliseconds(20'000));
  // The port from the log line of a start with PORT=0; 0 when the process ended or took too long.
  std::uint16_t wait_port(const std::filesystem::path& log_file,
                          std::chrono::milliseconds timeout = std::chrono::milliseconds(20'000));
  void signal(int number);
  pid_t pid() const { return pid_; }
  std::string stderr_text() const;

 private:
  std::filesystem::path folder_;
  pid_t pid_ = -1;
  std::optional<int> exit_status_;
};

// A free loopback port, for a server that must come back on the same one.
std::uint16_t free_port();

// Waits (up to 20 s) until the log shows the server listening for the `count`-th time.
bool wait_for_listening(const std::filesystem::path& log_file, std::size_t count);

}  // namespace testing_support
