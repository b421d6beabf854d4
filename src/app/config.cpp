/*
 * Reads start-up settings from a config.env file and the environment, and turns their text into
 * checked values. load_config_env copies the file's entries into the process environment, so it
 * has to run before env_text and the functions built on it look anything up. The parsers don't
 * throw on bad input: they give a default, false or nullopt, and with nullopt the caller decides
 * what follows. The last functions normalise listen addresses and word the messages about them.
 */
#include "app/config.hpp"

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <cstdlib>
#include <fstream>
#include <system_error>

#include <fmt/format.h>

#include "core/text.hpp"

namespace app {

namespace fs = std::filesystem;

namespace {

// A config.env is a handful of lines; anything larger is not one.
constexpr std::uintmax_t kConfigFileBytesMax = 1 << 20;

// Gives the whole file, or nullopt when it is not a regular file, is too large, cannot be read in
// full or is not valid UTF-8. An empty file is fine and gives an empty text.
std::optional<std::string> read_config_file(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  const auto size = fs::file_size(path, ec);
  if (ec || size > kConfigFileBytesMax) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text(static_cast<std::size_t>(size), '\0');
  // A file that shrinks after its size was taken makes this read fail, so a half-read
  // configuration is not used.
  if (!in.read(text.data(), static_cast<std::streamsize>(text.size()))) return std::nullopt;
  if (!core::is_valid_utf8(text)) return std::nullopt;
  return text;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> parse_config_env(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> entries;
  // Editors on Windows start the file with a byte order mark; it is not part of the first key.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  for (auto raw : core::split(text, '\n')) {
    // Trimming also removes the "\r" that Windows line endings leave behind after the split on
    // "\n".
    const std::string_view line = core::trim_unicode(raw);
    if (line.empty() || line.front() == '#') continue;
    // The first "=" splits the line, so "A=b=c" gives the key "A" and the value "b=c". Quotes get
    // no special treatment and stay part of the value.
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = core::trim_unicode(line.substr(0, eq));
    const std::string_view value = core::trim_unicode(line.substr(eq + 1));
    // setenv takes C strings, so a NUL inside would silently cut the key or value short, and an
    // empty key is not a valid name.
    if (key.empty() || key.find('\0') != std::string_view::npos || value.find('\0') != std::string_view::npos) continue;
    // Repeated keys are all kept in file order; when load_config_env applies them, the last one
    // wins.
    entries.emplace_back(std::string(key), std::string(value));
  }
  return entries;
}

std::optional<fs::path> load_config_env(const std::vector<fs::path>& folders) {
  for (const auto& folder : folders) {
    const fs::path candidate = folder / "config.env";
    std::error_code ec;
    // symlink_status looks at the entry itself, so a link to a missing file counts as found. The
    // search then stops with nullopt instead of quietly using a config.env from a later folder.
    if (!fs::exists(fs::symlink_status(candidate, ec))) continue;
    // The first entry found decides, also when it cannot be read.
    auto text = read_config_file(candidate);
    if (!text) return std::nullopt;
    // The final 1 lets the file override variables that are already set. setenv is not thread-safe
    // against getenv, so call this before other threads start.
    for (const auto& [key, value] : parse_config_env(*text)) ::setenv(key.c_str(), value.c_str(), 1);
    return candidate;
  }
  return std::nullopt;
}

// Follows the link that Linux keeps to the running program; where it cannot be read the result is
// nullopt.
std::optional<fs::path> executable_folder() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || !exe.has_parent_path()) return std::nullopt;
  return exe.parent_path();
}

// A variable set to nothing gives an empty string, not nullopt. Text that is not valid UTF-8 is
// treated as if the variable were unset.
std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  std::string text(value);
  if (!core::is_valid_utf8(text)) return std::nullopt;
  return text;
}

std::string database_url_from_env() { return env_text("DATABASE_URL").value_or(std::string(kDefaultDatabaseUrl)); }

std::uint16_t parse_port(std::optional<std::string_view> text) {
  if (!text) return kDefaultPort;
  std::string_view digits = *text;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  // At most five digits keep the value at 99999 or below, so the sum cannot overflow. Leading
  // zeros count as digits: "08080" gives 8080, but "008080" gives the default.
  if (digits.empty() || digits.size() > 5) return kDefaultPort;
  std::uint32_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return kDefaultPort;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  return value > 65535 ? kDefaultPort : static_cast<std::uint16_t>(value);
}

namespace {

// Trimmed, then digits only, at most `most` of them; nullopt for anything else.
std::optional<std::uint64_t> parse_digits(std::string_view text, std::size_t most) {
  const auto digits = core::trim_unicode(text);
  if (digits.empty() || digits.size() > most) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

}  // namespace

// The limit of 2^40 has 13 digits, hence the 13 here. Shifting by 20 multiplies by 1048576, so
// "512" becomes 536870912, and the largest accepted value becomes 2^60, which still fits.
std::optional<std::uint64_t> parse_mebibytes(std::string_view text) {
  const auto value = parse_digits(text, 13);
  if (!value || *value > (std::uint64_t{1} << 40)) return std::nullopt;
  return *value << 20;
}

// Nineteen digits are the most that fit in 64 bits whatever the digits are. Zero is refused along
// with anything above max.
std::optional<std::uint64_t> parse_count(std::string_view text, std::uint64_t max) {
  const auto value = parse_digits(text, 19);
  if (!value || *value == 0 || *value > max) return std::nullopt;
  return value;
}

// Divides the open-file limit by the files one connection may need. Even a very low limit gives 1,
// and a high one gives no more than kConnectionsDefault.
std::uint64_t default_connections_max(std::optional<std::uint64_t> open_files_hard_limit) {
  if (!open_files_hard_limit) return kConnectionsDefault;
  return std::clamp<std::uint64_t>(*open_files_hard_limit / kOpenFilesPerConnection, 1, kConnectionsDefault);
}

// The comparison is case-sensitive, so "TRUE" counts as false, as does any word not in the list.
bool parse_single_user(std::optional<std::string_view> text) {
  if (!text) return false;
  const auto value = core::trim_unicode(*text);
  return value == "1" || value == "true" || value == "yes" || value == "on";
}

// Accepts numeric IPv4 and IPv6 addresses, not host names, and gives them in the system's standard
// spelling, so different spellings of one IPv6 address come out equal. The copy into a string
// supplies the closing NUL that inet_pton needs.
std::optional<std::string> parse_bind_address(std::string_view text) {
  const std::string address(text);
  char canonical[INET6_ADDRSTRLEN] = {0};
  in_addr v4{};
  if (::inet_pton(AF_INET, address.c_str(), &v4) == 1) {
    ::inet_ntop(AF_INET, &v4, canonical, sizeof canonical);
    return std::string(canonical);
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, address.c_str(), &v6) == 1) {
    ::inet_ntop(AF_INET6, &v6, canonical, sizeof canonical);
    return std::string(canonical);
  }
  return std::nullopt;
}

bool is_loopback(std::string_view address) {
  const std::string text(address);
  in_addr v4{};
  // inet_pton stores the address in network byte order; after ntohl the first part is in the top
  // eight bits, and all of the 127 block counts as loopback.
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

std::string endpoint_text(std::string_view address, std::uint16_t port) {
  // A colon marks an IPv6 address, which needs brackets to keep its own colons apart from the one
  // before the port.
  if (address.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", address, port);
  return fmt::format("{}:{}", address, port);
}

// The cause arrives as text, so an address in use is recognised by comparing it with the system's
// message for EADDRINUSE. Any other wording gets the general message.
std::string bind_failure_text(std::string_view endpoint, std::string_view cause) {
  // The socket layer reports the system's own text for the error number, as strerror gives it.
  if (cause == std::system_category().message(EADDRINUSE)) {
    return fmt::format(
        "{} is already in use (another server listens there); set PORT to a free port or QUORVANE_BIND to another "
        "address",
        endpoint);
  }
  return fmt::format("cannot listen on {} ({}); set PORT and QUORVANE_BIND to a port and an address of this machine",
                     endpoint, cause.empty() ? std::string_view("no reason given") : cause);
}

}  // namespace app
