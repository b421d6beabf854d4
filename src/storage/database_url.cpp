#include "storage/database_url.hpp"

#include <fmt/format.h>

namespace storage {

namespace {

bool one_of(std::string_view value, std::initializer_list<std::string_view> allowed) {
  for (auto a : allowed) {
    if (value == a) return true;
  }
  return false;
}

// SQLite reads the path part of a file: URI with percent-decoding and stops at "?" and "#",
// so those three characters must be encoded.
std::string uri_escape_path(std::string_view path) {
  std::string out;
  for (char c : path) {
    if (c == '%' || c == '?' || c == '#') {
      out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

core::Result<DatabaseUrl> DatabaseUrl::parse(std::string_view url) {
  std::string_view rest;
  if (url.starts_with("sqlite://")) {
    rest = url.substr(9);
  } else if (url.starts_with("sqlite:")) {
    rest = url.substr(7);
  } else {
    return core::fail(core::DomainError::storage(
        fmt::format("invalid database URL '{}': it must begin with sqlite:", url)));
  }

  DatabaseUrl result;
  auto question = rest.find('?');
  result.path = std::string(rest.substr(0, question));
  if (question != std::string_view::npos) {
    std::string_view query = rest.substr(question + 1);
    while (!query.empty()) {
      auto amp = query.find('&');
      std::string_view pair = query.substr(0, amp);
      query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
      if (pair.empty()) continue;
      auto eq = pair.find('=');
      std::string_view key = pair.substr(0, eq);
      std::string_view value = eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
      if (key == "mode" && one_of(value, {"ro", "rw", "rwc", "memory"})) {
        result.mode = std::string(value);
      } else if (key == "cache" && one_of(value, {"shared", "private"})) {
        result.cache = std::string(value);
      } else if (key == "immutable" && one_of(value, {"true", "false", "1", "0"})) {
        result.immutable = std::string(value);
      } else {
        return core::fail(core::DomainError::storage(fmt::format(
            "invalid database URL: unsupported parameter '{}'", pair)));
      }
    }
  }
  if (result.path.empty() && !result.in_memory()) {
    return core::fail(core::DomainError::storage("invalid database URL: no database path"));
  }
  return result;
}

bool DatabaseUrl::in_memory() const {
  return (mode && *mode == "memory") || path == ":memory:";
}

std::string DatabaseUrl::sqlite_uri() const {
  std::string uri = "file:";
  uri += path == ":memory:" ? std::string(":memory:") : uri_escape_path(path);
  std::string params;
  auto add = [&params](std::string_view key, const std::string& value) {
    params += params.empty() ? "?" : "&";
    params += key;
    params += "=";
    params += value;
  };
  if (mode) add("mode", *mode);
  if (cache) add("cache", *cache);
  if (immutable) add("immutable", (*immutable == "true" || *immutable == "1") ? "1" : "0");
  return uri + params;
}

std::optional<std::filesystem::path> DatabaseUrl::file() const {
  if (in_memory()) return std::nullopt;
  return std::filesystem::path(path);
}

std::filesystem::path DatabaseUrl::folder() const {
  auto f = file();
  if (!f || !f->has_parent_path()) return std::filesystem::path(".");
  return f->parent_path();
}

}  // namespace storage
