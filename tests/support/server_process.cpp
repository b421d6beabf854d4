/*
 * Forks and executes the server with a prepared command line and environment, then follows the
 * child by polling: waitpid for its end, its log for the port it listens on. The constructor
 * returns without waiting for the server to be ready, so a test asks for the port before it
 * connects. The exit status is kept once the child has been reaped; from then on its pid may
 * belong to another process, and the destructor leaves it alone.
 */
#include "support/server_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <cstdlib>
#include <sstream>
#include <thread>

namespace testing_support {

namespace fs = std::filesystem;

namespace {

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace

fs::path server_executable() {
  return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "src" / "app" / "quorvane";
}

ServerProcess::ServerProcess(const fs::path& executable, const fs::path& working_folder,
                             std::vector<std::pair<std::string, std::string>> env, std::vector<std::string> arguments)
    : folder_(working_folder) {
  // The child sees these two entries and the caller's own, nothing of the test's environment,
  // because execve passes exactly this list.
  std::vector<std::string> entries = {"PATH=/usr/bin:/bin", "TZ=UTC"};
  for (const auto& [key, value] : env) entries.push_back(key + "=" + value);
  std::vector<char*> envp;
  // These pointers lead into the strings of `entries`, so that vector must not grow or change
  // after this loop.
  for (auto& entry : entries) envp.push_back(entry.data());
  envp.push_back(nullptr);
  const std::string exe = executable.string();
  std::vector<char*> argv = {const_cast<char*>(exe.c_str())};
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  // All strings and pointer arrays are built before the fork: in a process with threads, the child
  // may not safely allocate memory between fork and exec.
  const std::string out = (working_folder / "stdout.txt").string();
  const std::string err = (working_folder / "stderr.txt").string();
  const std::string cwd = working_folder.string();
  pid_ = ::fork();
  if (pid_ == 0) {
    // _exit skips the exit handlers and stream buffers copied from the test process, which exit
    // would run and flush a second time.
    if (::chdir(cwd.c_str()) != 0) ::_exit(126);
    int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(o, 1);
    ::dup2(e, 2);
    // A blocked signal stays blocked across execve, so the mask is emptied; otherwise a SIGTERM
    // blocked in the test would never reach the server.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(exe.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
}

ServerProcess::~ServerProcess() {
  if (pid_ > 0 && !exit_status_) {
    ::kill(pid_, SIGKILL);
    // Waiting after the kill reaps the child, so no zombie is left and its files are no longer
    // being written.
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

std::optional<int> ServerProcess::wait_exit(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!exit_status_ && std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // A death by signal is told as a shell tells it: SIGKILL (9) gives 137.
      exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return exit_status_;
}

namespace {

// The port of the `start`-th "port chosen" line of the log, 0 while there is none. A line is read
// only once it has ended, so a port never comes half written.
std::uint16_t logged_port(const fs::path& log_file, std::size_t start) {
  static constexpr std::string_view kLine = "Listening port chosen by the system: ";
  const std::string log = read_file(log_file);
  std::size_t seen = 0;
  for (auto at = log.find(kLine); at != std::string::npos; at = log.find(kLine, at + kLine.size())) {
    // Counting begins at 1: with `start` 2 the first match makes `seen` 1 and is passed over, the
    // second is read.
    if (++seen < start) continue;
    const auto digits = at + kLine.size();
    const auto end = log.find('\n', digits);
    if (end == std::string::npos) return 0;
    const int port = std::atoi(log.substr(digits, end - digits).c_str());
    // atoi gives 0 for text without digits, so unreadable text and numbers outside 1 to 65535 both
    // count as no port yet.
    return port > 0 && port < 65536 ? static_cast<std::uint16_t>(port) : 0;
  }
  return 0;
}

}  // namespace

std::uint16_t ServerProcess::wait_port(const fs::path& log_file, std::size_t start, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (const auto port = logged_port(log_file, start)) return port;
    if (wait_exit(std::chrono::milliseconds(0))) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return 0;
}

void ServerProcess::signal(int number) { ::kill(pid_, number); }

std::string ServerProcess::stderr_text() const { return read_file(folder_ / "stderr.txt"); }

std::uint16_t listening_port(const fs::path& log_file, std::size_t start, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (const auto port = logged_port(log_file, start)) return port;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return 0;
}

}  // namespace testing_support
