// The start-up run in this process on a temporary folder, with the environment of each test set
// from scratch.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "app/startup.hpp"
#include "core/log.hpp"
#include "support/temp_dir.hpp"

namespace testing_support {

inline void write_text_file(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

inline std::string read_text_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Collects the log lines of the test.
class LogCapture {
 public:
  LogCapture() {
    core::log::set_listener([this](core::log::Level level, std::string_view message) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(level, std::string(message));
    });
  }
  ~LogCapture() { core::log::set_listener(nullptr); }

  std::vector<std::string> messages(core::log::Level level) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& [l, m] : lines_) {
      if (l == level) out.push_back(m);
    }
    return out;
  }
  bool contains(core::log::Level level, const std::string& part) const {
    for (const auto& m : messages(level)) {
      if (m.find(part) != std::string::npos) return true;
    }
    return false;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<core::log::Level, std::string>> lines_;
};

class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"DATABASE_URL", "PORT", "QUORVANE_BIND", "ADMIN_PASSWORD", "QUORVANE_SINGLE_USER",
                             "STATIC_DIR", "DOCS_DIR", "QUORVANE_LOG", "APPDATA", "QUORVANE_CORS_ORIGINS",
                             "QUORVANE_CONNECTIONS_MAX", "QUORVANE_CONNECTIONS_PER_ADDRESS"}) {
      ::unsetenv(name);
    }
    ::setenv("DATABASE_URL", database_url().c_str(), 1);
    ::setenv("PORT", "0", 1);
    ::setenv("STATIC_DIR", (dir / "static").c_str(), 1);
    ::setenv("DOCS_DIR", (dir / "docs").c_str(), 1);
    write_text_file(dir / "static" / "index.html", "<!doctype html><title>Quorvane</title><p>The API runs.</p>\n");
  }
  void TearDown() override {
    if (running) running->stop();
    core::log::configure_console(core::log::Level::Info);
  }

  std::string database_url() const { return "sqlite:" + (dir / "db" / "quorvane.db").string(); }
  std::filesystem::path database_file() const { return dir / "db" / "quorvane.db"; }

  app::StartupOptions options() const {
    app::StartupOptions options;
    options.config_folders = {dir / "exe", dir / "cwd"};
    options.executable_folder = dir / "exe";
    options.worker_threads = 2;
    return options;
  }

  // Starts and fails the test on a stop.
  void start_server(const app::StartupOptions& start_options) {
    auto started = app::start(start_options);
    ASSERT_TRUE(started.has_value()) << started.error().text();
    running = std::move(*started);
  }
  void start_server() { start_server(options()); }

  TempDir dir;
  std::unique_ptr<app::RunningServer> running;
};

}  // namespace testing_support
