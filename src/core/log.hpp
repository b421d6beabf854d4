// The process-wide log. spdlog stays inside log.cpp so that no other file pays for its headers.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <fmt/core.h>

namespace core::log {

enum class Level { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4, Off = 5 };

bool enabled(Level level);
void write(Level level, std::string_view message);

// Sends lines to the console at Info until configure() is called.
// A file that cannot be opened leaves the console as the destination and answers false.
bool configure_file(const std::string& path, Level level);
void configure_console(Level level);
void set_level(Level level);
Level level();
void flush();

// Parses "error", "warn", "info", "debug", "trace", "off" (case-insensitive); nullopt otherwise.
std::optional<Level> parse_level(std::string_view text);

// Tests observe what is logged through a listener; it sees every line that passes the level.
using Listener = std::function<void(Level, std::string_view)>;
void set_listener(Listener listener);

template <class... Args>
void error(fmt::format_string<Args...> format, Args&&... args) {
  if (enabled(Level::Error)) write(Level::Error, fmt::format(format, std::forward<Args>(args)...));
}
template <class... Args>
void warn(fmt::format_string<Args...> format, Args&&... args) {
  if (enabled(Level::Warn)) write(Level::Warn, fmt::format(format, std::forward<Args>(args)...));
}
template <class... Args>
void info(fmt::format_string<Args...> format, Args&&... args) {
  if (enabled(Level::Info)) write(Level::Info, fmt::format(format, std::forward<Args>(args)...));
}
template <class... Args>
void debug(fmt::format_string<Args...> format, Args&&... args) {
  if (enabled(Level::Debug)) write(Level::Debug, fmt::format(format, std::forward<Args>(args)...));
}
template <class... Args>
void trace(fmt::format_string<Args...> format, Args&&... args) {
  if (enabled(Level::Trace)) write(Level::Trace, fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace core::log
