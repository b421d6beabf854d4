#include "core/log.hpp"

#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <mutex>

namespace core::log {

namespace {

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

std::shared_ptr<spdlog::logger> logger_locked() {
  if (!g_logger) {
    g_logger = std::make_shared<spdlog::logger>(
        "quorvane", std::make_shared<spdlog::sinks::stderr_color_sink_mt>());
    g_logger->set_level(spdlog::level::trace);  // filtering happens in enabled()
  }
  return g_logger;
}

}  // namespace

bool enabled(Level level) { return static_cast<int>(level) >= g_level.load(std::memory_order_relaxed); }

void write(Level level, std::string_view message) {
  std::shared_ptr<spdlog::logger> logger;
  Listener listener;
  {
    std::lock_guard lock(g_mutex);
    logger = logger_locked();
    listener = g_listener;
  }
  logger->log(to_spdlog(level), message);
  if (level >= Level::Warn) logger->flush();
  if (listener) listener(level, message);
}

bool configure_file(const std::string& path, Level level) {
  set_level(level);
  try {
    auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(path, /*truncate=*/false);
    auto logger = std::make_shared<spdlog::logger>("quorvane", sink);
    logger->set_level(spdlog::level::trace);
    std::lock_guard lock(g_mutex);
    g_logger = std::move(logger);
    return true;
  } catch (const spdlog::spdlog_ex&) {
    configure_console(level);
    return false;
  }
}

void configure_console(Level level) {
  set_level(level);
  auto logger = std::make_shared<spdlog::logger>(
      "quorvane", std::make_shared<spdlog::sinks::stderr_color_sink_mt>());
  logger->set_level(spdlog::level::trace);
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
  for (char c : text) lower.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
  if (lower == "trace") return Level::Trace;
  if (lower == "debug") return Level::Debug;
  if (lower == "info") return Level::Info;
  if (lower == "warn" || lower == "warning") return Level::Warn;
  if (lower == "error") return Level::Error;
  if (lower == "off") return Level::Off;
  return std::nullopt;
}

void set_listener(Listener listener) {
  std::lock_guard lock(g_mutex);
  g_listener = std::move(listener);
}

}  // namespace core::log
