// A start-up step that cannot go on: its message and the cause, written to the standard error
// stream as "message: cause" before the process ends with exit status 101.
#pragma once

#include <string>

namespace app {

inline constexpr int kStartupStopExitStatus = 101;

struct StartupStop {
  std::string message;
  std::string cause;

  std::string text() const { return cause.empty() ? message : message + ": " + cause; }
};

}  // namespace app
