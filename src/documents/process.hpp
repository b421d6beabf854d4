// Running an outside program: an argument list handed to posix_spawnp (never a shell), standard
// input empty, standard output and error captured up to a cap, and a time-out after which the
// child is killed by its pid and reaped.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <vector>

namespace documents {

struct ProcessResult {
  int exit_code = 0;     // when the child exited
  int signal = 0;        // when a signal ended it (0: it exited)
  std::string out;
  std::string err;
  bool success() const { return signal == 0 && exit_code == 0; }
  // "exit status: 1", "signal: 9 (SIGKILL)"
  std::string status_text() const;
};

struct ProcessError {
  enum class Kind { Launch, TimedOut, Io };
  Kind kind;
  std::string text;
};

inline constexpr std::size_t kProcessOutputBytesMax = 4 * 1024 * 1024;

// `program` is looked up on PATH unless it holds a "/". Output beyond the cap is read and dropped.
// `extra_env` ("NAME=value") is added to the child's environment, replacing a variable of the
// same name.
std::expected<ProcessResult, ProcessError> run_process(const std::string& program, const std::vector<std::string>& args,
                                                       std::chrono::milliseconds timeout,
                                                       const std::vector<std::string>& extra_env = {});

}  // namespace documents
