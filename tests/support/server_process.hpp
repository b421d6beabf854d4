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

// Waits for a start and for a stop: far longer than either takes, so that a Debug build on a
// machine busy with other work still makes it; a wait ends as soon as what it waits for is there.
inline constexpr std::chrono::milliseconds kStartTimeout{120'000};
inline constexpr std::chrono::milliseconds kStopTimeout{60'000};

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
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = kStopTimeout);
  // The port of the `start`-th start logged in `log_file` (PORT=0: the system chooses, and the
  // log names it; a restart's successor chooses anew); 0 when the process ended first or the
  // start took longer than the time-out.
  std::uint16_t wait_port(const std::filesystem::path& log_file, std::size_t start = 1,
                          std::chrono::milliseconds timeout = kStartTimeout);
  void signal(int number);
  pid_t pid() const { return pid_; }
  std::string stderr_text() const;

 private:
  std::filesystem::path folder_;
  pid_t pid_ = -1;
  std::optional<int> exit_status_;
};

// The port of the `start`-th start logged in `log_file`, for a server this test did not start
// itself (a restart's successor); 0 when none is logged within the time-out.
std::uint16_t listening_port(const std::filesystem::path& log_file, std::size_t start,
                             std::chrono::milliseconds timeout = kStartTimeout);

}  // namespace testing_support
