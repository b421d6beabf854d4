// Process configuration: the optional config.env file, and the environment variables the
// start-up reads. Everything here runs before any thread starts (setenv is not thread-safe).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace app {

inline constexpr std::string_view kDefaultDatabaseUrl = "sqlite:./data/quorvane.db";
inline constexpr std::uint16_t kDefaultPort = 8080;
inline constexpr std::string_view kDefaultBind = "127.0.0.1";
// The log filter: a level name (error, warn, info, debug, trace, off); "info" when unset or unknown.
inline constexpr std::string_view kLogFilterVariable = "QUORVANE_LOG";

// The entries of a config.env text, in file order. Lines are trimmed; empty lines, lines that
// begin with "#" and lines without "=" are skipped; the key and value are cut at the first "="
// and trimmed; quotes and backslashes are kept as written. A line whose key is empty or holds
// "=" or a NUL byte is skipped, since the environment cannot hold it. A leading byte order mark
// is dropped.
std::vector<std::pair<std::string, std::string>> parse_config_env(std::string_view text);

// Applies the first config.env found in the folders, in order, to the process environment,
// replacing values already there. A file that cannot be read or is not valid UTF-8 applies
// nothing, and the next folder is not tried. Returns the file applied, if any.
std::optional<std::filesystem::path> load_config_env(const std::vector<std::filesystem::path>& folders);

// The folder of the running executable (from /proc/self/exe); nullopt when it cannot be read.
std::optional<std::filesystem::path> executable_folder();

// An environment variable as text; absent when unset or not valid UTF-8.
std::optional<std::string> env_text(const char* name);

// DATABASE_URL, else the default URL.
std::string database_url_from_env();

// "+"? then digits with a value of at most 65535; anything else gives 8080.
std::uint16_t parse_port(std::optional<std::string_view> text);

// The server's bounds on spooled replies, in MiB: the bytes of all replies spooled at once, and
// the free room kept on the database's disk. Unset: the server's defaults.
inline constexpr const char* kReplySpoolVariable = "QUORVANE_REPLY_SPOOL_MIB";
inline constexpr const char* kDiskReserveVariable = "QUORVANE_DISK_RESERVE_MIB";

// Trimmed, then digits only, as bytes (at most 2^40 MiB); nullopt for anything else.
std::optional<std::uint64_t> parse_mebibytes(std::string_view text);

// The connection table's size and one address's share of it (an office behind one NAT address
// may need more than the default 128; a trusted proxy counts each forwarded client apart). Unset:
// the server's defaults. Each a whole number from 1 to kConnectionsSettingMax, the share at most
// the table.
inline constexpr const char* kConnectionsMaxVariable = "QUORVANE_CONNECTIONS_MAX";
inline constexpr const char* kConnectionsPerAddressVariable = "QUORVANE_CONNECTIONS_PER_ADDRESS";
inline constexpr std::uint64_t kConnectionsSettingMax = 1'048'576;

// The table a start takes when QUORVANE_CONNECTIONS_MAX is not set: 16 384 connections, or as many
// as the hard limit of open files holds at four a connection where that is fewer (at least one).
// Unknown or unlimited: the full table. Four a connection is what a full table takes besides the
// database, the log and the spool files: its sockets and, past half the table, the readers that
// gave way or were asked back and have not closed yet, with room to spare.
inline constexpr std::uint64_t kConnectionsDefault = 16'384;
inline constexpr std::uint64_t kOpenFilesPerConnection = 4;
std::uint64_t default_connections_max(std::optional<std::uint64_t> open_files_hard_limit);

// Trimmed, then digits only, from 1 to `max`; nullopt for anything else.
std::optional<std::uint64_t> parse_count(std::string_view text, std::uint64_t max);

// Trimmed, then exactly "1", "true", "yes" or "on".
bool parse_single_user(std::optional<std::string_view> text);

// An IPv4 or IPv6 address literal in its canonical text form, or nullopt for anything else
// (host names included).
std::optional<std::string> parse_bind_address(std::string_view text);

// 127.0.0.0/8, or exactly ::1. The IPv4-mapped form ::ffff:127.0.0.1 is not loopback.
bool is_loopback(std::string_view address);

// "127.0.0.1:8080", "[::1]:8080".
std::string endpoint_text(std::string_view address, std::uint16_t port);

// What a start that cannot listen on `endpoint` says after "Failed to bind address: ": that the
// address is in use, or the system's reason (`cause`, as the socket call reported it), and the
// two variables that choose another one.
std::string bind_failure_text(std::string_view endpoint, std::string_view cause);

}  // namespace app
