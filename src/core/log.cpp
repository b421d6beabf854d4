/*
 * Writes each log line through one shared spdlog logger and then passes the bare message to an
 * optional listener. The level is an atomic number that enabled() reads without a lock, while the
 * logger and the listener sit behind one mutex. write() copies both under that mutex and does the
 * output after releasing it. The configure functions build a new logger and swap it in, and
 * logging before any of them runs creates a console logger on demand.
 */
#include "core/log.hpp"

#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <mutex>

namespace core::log {

namespace {

// Relaxed order is enough because the number guards no other data; a thread may merely notice a
// new level a little late.
std::atomic<int> g_level{static_cast<int>(Level::Info)};
std::mutex g_mutex;  // guards the logger pointer and the listener
std::shared_ptr<spdlog::logger> g_logger;
Listener g_listener;

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::Trace: return spdlog::level::trace;
    case Level::Debug: return spdlog::level::debug;
    case Level::Info: return spdlog::level::info;
    case Level::Warn: return spdlog::level::warn;
    case Level::Error: return spdlog::level::err;
    case Level::Off: return spdlog::level::off;
  }
  return spdlog::level::info;
}

// Every line is formatted here, whole, and handed to the sink as it is: the UTC time with six
// fraction digits and "Z", the level right-aligned in five characters, the component, the message.
// Each line is flushed at once, so the file holds every event the moment it happens.
std::shared_ptr<spdlog::logger> make_logger(spdlog::sink_ptr sink) {
  auto logger = std::make_shared<spdlog::logger>("quorvane", std::move(sink));
  // Without this pattern spdlog would put its own time and level before the finished line.
  logger->set_pattern("%v");
  logger->set_level(spdlog::level::trace);  // filtering happens in enabled()
  logger->flush_on(spdlog::level::trace);
  return logger;
}

// The caller must hold g_mutex, as this may create and store the logger.
std::shared_ptr<spdlog::logger> logger_locked() {
  if (!g_logger) g_logger = make_logger(std::make_shared<spdlog::sinks::stdout_sink_mt>());
  return g_logger;
}

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return " INFO";
    case Level::Warn: return " WARN";
    case Level::Error: return "ERROR";
    case Level::Off: break;
  }
  return "ERROR";
}

std::string format_line(Level level, std::string_view message) {
  const auto now = std::chrono::system_clock::now();
  // The remainder keeps the part below one second: 12,000,345 microseconds since the epoch leave
  // 345, printed as "000345".
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1'000'000;
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  // tm_year counts from 1900 and tm_mon from 0, so 124 and 0 print as 2024-01.
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z {} quorvane: {}", utc.tm_year + 1900,
                     utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, micros, level_name(level),
                     message);
}

}  // namespace

// Off is above Error, so at Off the test for an error is 4 >= 5 and fails.
bool enabled(Level level) { return static_cast<int>(level) >= g_level.load(std::memory_order_relaxed); }

// Does not check the level itself; callers ask enabled() first. The copied pointer keeps a logger
// alive if another thread replaces it meanwhile. The listener runs outside the lock, so it may
// call set_listener() without a deadlock, and a replaced listener may still receive a line already
// under way.
void write(Level level, std::string_view message) {
  std::shared_ptr<spdlog::logger> logger;
  Listener listener;
  {
    std::lock_guard lock(g_mutex);
    logger = logger_locked();
    listener = g_listener;
  }
  logger->log(to_spdlog(level), format_line(level, message));
  if (listener) listener(level, message);
}

bool configure_file(const std::string& path, Level level) {
  set_level(level);
  try {
    // Opening happens before the lock is taken and appends to an existing file. A failure throws
    // here, before g_logger is touched.
    auto logger = make_logger(std::make_shared<spdlog::sinks::basic_file_sink_mt>(path, /*truncate=*/false));
    std::lock_guard lock(g_mutex);
    g_logger = std::move(logger);
    return true;
  } catch (const spdlog::spdlog_ex&) {
    // Replaces an earlier file logger too. The lock is not held here, so configure_console() can
    // take it.
    configure_console(level);
    return false;
  }
}

void configure_console(Level level) {
  set_level(level);
  auto logger = make_logger(std::make_shared<spdlog::sinks::stdout_sink_mt>());
  std::lock_guard lock(g_mutex);
  g_logger = std::move(logger);
}

void set_level(Level level) { g_level.store(static_cast<int>(level), std::memory_order_relaxed); }

Level level() { return static_cast<Level>(g_level.load(std::memory_order_relaxed)); }

void flush() {
  std::lock_guard lock(g_mutex);
  if (g_logger) g_logger->flush();
}

std::optional<Level> parse_level(std::string_view text) {
  std::string lower;
  // Shifts ASCII capitals only, whatever the locale: 'A' is 65 and becomes 97, 'a'. Spaces are
  // kept, so " info" matches nothing.
  for (char c : text) lower.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
  if (lower == "trace") return Level::Trace;
  if (lower == "debug") return Level::Debug;
  if (lower == "info") return Level::Info;
  if (lower == "warn" || lower == "warning") return Level::Warn;
  if (lower == "error") return Level::Error;
  if (lower == "off") return Level::Off;
  return std::nullopt;
}

// An empty listener turns observation off, since write() tests it before the call.
void set_listener(Listener listener) {
  std::lock_guard lock(g_mutex);
  g_listener = std::move(listener);
}

}  // namespace core::log
