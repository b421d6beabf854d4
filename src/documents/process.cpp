/*
 * Runs another program under a deadline and collects what it prints. run_process() merges the
 * environment, spawns the child with a pipe for each output stream, reads both pipes until they
 * close and then waits for the exit. One deadline covers reading and waiting, and a child that
 * passes it is killed and reaped. Failures to launch, timeouts and I/O errors come back as a
 * ProcessError. A nonzero exit or a fatal signal is an ordinary result, so callers must look at
 * the exit code and signal themselves.
 */
#include "documents/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

extern char** environ;

namespace documents {

namespace {

std::string errno_text(int error) { return std::error_code(error, std::generic_category()).message(); }

// Owns one descriptor and closes it on destruction, so the early returns leave no pipe open. Pass
// it by reference: a copy would close the same number twice.
struct Fd {
  int fd = -1;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

bool make_pipe(Fd& read_end, Fd& write_end) {
  int fds[2];
  // Close-on-exec keeps these ends out of children that other threads start; the copies dup2 makes
  // for our own child do not carry the flag.
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  read_end.fd = fds[0];
  write_end.fd = fds[1];
  return true;
}

// 60000 ms reads "timed out after 60 s", and 1500 ms reads "timed out after 1500 ms".
std::string timed_out(std::chrono::milliseconds timeout) {
  if (timeout.count() % 1000 == 0) return fmt::format("timed out after {} s", timeout.count() / 1000);
  return fmt::format("timed out after {} ms", timeout.count());
}

// The wait after the kill is needed, or the dead child would stay behind as a zombie.
void kill_and_reap(pid_t pid) {
  ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

std::string ProcessResult::status_text() const {
  // sigabbrev_np() returns null for a number it does not know, hence the "?"; signal 9 reads
  // "signal: 9 (KILL)".
  if (signal != 0) return fmt::format("signal: {} ({})", signal, sigabbrev_np(signal) ? sigabbrev_np(signal) : "?");
  return fmt::format("exit status: {}", exit_code);
}

std::expected<ProcessResult, ProcessError> run_process(const std::string& program, const std::vector<std::string>& args,
                                                       std::chrono::milliseconds timeout,
                                                       const std::vector<std::string>& extra_env) {
  std::vector<char*> env;
  for (const auto& entry : extra_env) env.push_back(const_cast<char*>(entry.c_str()));
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view current(*entry);
    // The "=" belongs to the compared name, so an extra "LANGUAGE=nl" does not displace an
    // inherited "LANG=C".
    const auto name = current.substr(0, current.find('=') + 1);
    const bool replaced = std::ranges::any_of(extra_env, [&](const std::string& e) { return e.starts_with(name); });
    if (!replaced) env.push_back(*entry);
  }
  env.push_back(nullptr);
  Fd out_read, out_write, err_read, err_write;
  if (!make_pipe(out_read, out_write) || !make_pipe(err_read, err_write)) {
    return std::unexpected(ProcessError{ProcessError::Kind::Io, errno_text(errno)});
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_write.fd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_write.fd, STDERR_FILENO);
  // The child starts with default signal handling whatever this process blocks (the server
  // blocks SIGINT and SIGTERM in every thread for its own sigwait).
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = ::posix_spawnp(&pid, program.c_str(), &actions, &attributes, argv.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // posix_spawnp() returns the error number itself, so errno is not consulted here.
  if (spawned != 0) return std::unexpected(ProcessError{ProcessError::Kind::Launch, errno_text(spawned)});
  // The parent must drop its write ends: while it holds them, the pipes never report end of file
  // and the loop below would run into the deadline.
  out_write.reset();
  err_write.reset();

  ProcessResult result;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char buffer[65536];
  // Both pipes are watched together, because a child blocked on a full error pipe would never
  // finish its output.
  while (out_read.fd >= 0 || err_read.fd >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      kill_and_reap(pid);
      return std::unexpected(ProcessError{ProcessError::Kind::TimedOut, timed_out(timeout)});
    }
    pollfd fds[2];
    nfds_t count = 0;
    Fd* owners[2];
    std::string* sinks[2];
    if (out_read.fd >= 0) {
      fds[count] = {out_read.fd, POLLIN, 0};
      owners[count] = &out_read;
      sinks[count++] = &result.out;
    }
    if (err_read.fd >= 0) {
      fds[count] = {err_read.fd, POLLIN, 0};
      owners[count] = &err_read;
      sinks[count++] = &result.err;
    }
    const int ready = ::poll(fds, count, static_cast<int>(left.count()));
    if (ready < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      kill_and_reap(pid);
      return std::unexpected(ProcessError{ProcessError::Kind::Io, errno_text(error)});
    }
    for (nfds_t i = 0; i < count; ++i) {
      // Any event leads to a read, a hang-up included, since the read is what tells remaining data
      // from the end of the stream.
      if (fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // Closing the descriptor takes this stream out of the next poll; the loop ends once both
        // are closed.
        owners[i]->reset();
        continue;
      }
      // Output past the cap is still read but dropped, so that a talkative child is not blocked on
      // a full pipe.
      const std::size_t room = kProcessOutputBytesMax - std::min(kProcessOutputBytesMax, sinks[i]->size());
      sinks[i]->append(buffer, std::min(room, static_cast<std::size_t>(n)));
    }
  }
  // Both streams are closed; the child may still be running (it closed them itself).
  int status = 0;
  while (true) {
    // waitpid() has no timeout of its own, so it is asked without blocking, with a 2 ms pause
    // between tries, until the same deadline.
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) return std::unexpected(ProcessError{ProcessError::Kind::Io, errno_text(errno)});
    if (std::chrono::steady_clock::now() >= deadline) {
      kill_and_reap(pid);
      return std::unexpected(ProcessError{ProcessError::Kind::TimedOut, timed_out(timeout)});
    }
    ::usleep(2000);
  }
  if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  } else {
    result.exit_code = WEXITSTATUS(status);
  }
  return result;
}

}  // namespace documents
