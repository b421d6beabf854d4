#include "admin/restart.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/log.hpp"

extern char** environ;

namespace admin {

namespace {

constexpr auto kExitDelay = std::chrono::milliseconds(500);
constexpr long kHelperPauseMs = 2'500;
constexpr long kPollMs = 100;
// The helper gives up waiting for the old process after this long and starts anyway.
constexpr long kWaitForExitMsMax = 60'000;

void sleep_ms(long ms) {
  timespec pause{ms / 1000, (ms % 1000) * 1'000'000};
  while (::nanosleep(&pause, &pause) != 0 && errno == EINTR) {
  }
}

// Whether the process still runs: it exists and is no zombie waiting for its parent (a zombie
// holds no port and no file any more). Async-signal-safe: open, read, close only.
bool still_running(pid_t pid) {
  if (::kill(pid, 0) != 0) return false;
  char path[64] = "/proc/";
  char digits[24];
  int length = 0;
  for (pid_t rest = pid; rest > 0 && length < 23; rest /= 10) digits[length++] = static_cast<char>('0' + rest % 10);
  int at = 6;
  while (length > 0) path[at++] = digits[--length];
  const char* tail = "/stat";
  for (int i = 0; tail[i] != '\0'; ++i) path[at++] = tail[i];
  path[at] = '\0';
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char stat[512];
  const auto n = ::read(fd, stat, sizeof stat - 1);
  ::close(fd);
  if (n <= 0) return false;
  // The state follows the last ')' (the command name may hold any character).
  for (auto i = n - 1; i > 0; --i) {
    if (stat[i] == ')') return !(i + 2 < n && stat[i + 2] == 'Z');
  }
  return true;
}

// Runs in the forked child: only async-signal-safe calls from here to execve.
[[noreturn]] void run_helper(const char* executable, pid_t old_pid) {
  ::setsid();
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // No descriptor of the server (listening socket, database, log) survives into the new process.
  ::syscall(SYS_close_range, 3U, ~0U, 0U);
  int null = ::open("/dev/null", O_RDWR);
  if (null >= 0) {
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    if (null > 2) ::close(null);
  }
  sleep_ms(kHelperPauseMs);
  for (long waited = 0; waited < kWaitForExitMsMax && still_running(old_pid); waited += kPollMs) sleep_ms(kPollMs);
  char* const argv[] = {const_cast<char*>(executable), const_cast<char*>(kAfterRestartArgument.data()), nullptr};
  ::execve(executable, argv, environ);
  ::_exit(127);
}

std::string executable_path() {
  std::vector<char> buffer(4096);
  const auto n = ::readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
  if (n <= 0) return {};
  return std::string(buffer.data(), static_cast<std::size_t>(n));
}

}  // namespace

bool schedule_restart() {
  static std::atomic<bool> under_way{false};
  if (under_way.exchange(true)) {
    core::log::info("restart_app: a restart is already under way");
    return false;
  }
  std::thread([] {
    const std::string executable = executable_path();
    if (executable.empty()) {
      core::log::warn("restart helper spawn failed: the executable's path is unknown");
    } else {
      const pid_t old_pid = ::getpid();
      const pid_t child = ::fork();
      if (child == 0) run_helper(executable.c_str(), old_pid);
      if (child < 0) core::log::warn("restart helper spawn failed: {}", std::strerror(errno));
      else core::log::info("restart helper spawned ({}), starting {}", child, executable);
    }
    std::this_thread::sleep_for(kExitDelay);
    core::log::info("restart_app: exiting now");
    ::kill(::getpid(), SIGTERM);
  }).detach();
  return true;
}

}  // namespace admin
