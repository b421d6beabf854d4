// A small IMAP4rev1 client over implicit TLS, just large enough for the mailbox intake: tagged
// commands, untagged responses with their {n} literals, and quoted strings. libcurl's IMAP
// support would be the obvious choice, but its fetch asks for BODY[], which makes the server set
// \Seen on every message it hands over; the intake must leave a message unread until it is stored.
//
// Every wait has a bound: the TCP connect, the TLS handshake and the greeting share the connect
// time-out; each command, with all of its responses, has the command time-out.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace mailbox {

struct ImapTimeouts {
  std::chrono::milliseconds connect{10'000};
  std::chrono::milliseconds command{60'000};
};

// Most bytes of one literal the client accepts: a message of the largest size the intake takes
// with room for a server that counts a little differently. Anything larger ends the session.
inline constexpr std::size_t kImapLiteralBytesMax = 26 * 1024 * 1024 + 64 * 1024;
// Most bytes of one response line outside its literals (a SEARCH answer of a large folder).
inline constexpr std::size_t kImapLineBytesMax = 8 * 1024 * 1024;

// One server response: its text pieces with the literals between them, so that text[i] is
// followed by literals[i] (text has one element more than literals).
struct ImapResponse {
  std::vector<std::string> text;
  std::vector<std::string> literals;
  // The text pieces joined, each literal written as "{n}": enough for parsing everything but
  // the literal bytes themselves.
  std::string joined() const;
};

// The failure of a step, in the words of the layer that failed.
struct ImapFailure {
  enum class Kind { Connect, Tls, Protocol };
  Kind kind = Kind::Protocol;
  std::string text;
};

// "a\"b" -> "\"a\\\"b\""; a CR or LF cannot be quoted (the caller refuses it first).
std::string imap_quoted(std::string_view text);
// Whether the text may go out as a quoted string: no CR, LF or NUL.
bool imap_quotable(std::string_view text);
// A folder name in the modified UTF-7 of RFC 3501 5.1.3: "Bonnen&Facturen" -> "Bonnen&-Facturen",
// "Ontvangen bonnen ü" -> "Ontvangen bonnen &APw-".
std::string imap_folder_utf7(std::string_view utf8_name);

class ImapSession {
 public:
  // Resolves `host`, connects (each address in turn), shakes hands over TLS with `host` as the
  // server name, checks the certificate against the system's trusted roots and the host name
  // (or address), and reads the greeting.
  static std::expected<std::unique_ptr<ImapSession>, ImapFailure> open(const std::string& host, std::uint16_t port,
                                                                     const ImapTimeouts& timeouts);
  ~ImapSession();
  ImapSession(const ImapSession&) = delete;
  ImapSession& operator=(const ImapSession&) = delete;

  // Called for every untagged response of a command as it arrives. Returning false ends the
  // command with the failure text "stopped by the client" (the session is then unusable).
  using UntaggedHandler = std::function<bool(ImapResponse& response)>;

  // Sends "<tag> <command>" and reads until its tagged answer. OK gives success; NO and BAD give
  // "no response: <text>" and "bad response: <text>"; a broken or silent connection gives "io: ...",
  // "connection lost" or "timed out".
  std::expected<void, std::string> command(std::string_view command, const UntaggedHandler& on_untagged = {});

  bool usable() const { return usable_; }

 private:
  ImapSession() = default;
  std::expected<void, std::string> write_all(std::string_view data);
  std::expected<ImapResponse, std::string> read_response();
  std::expected<std::string, std::string> read_line();
  std::expected<void, std::string> read_exact(std::string& out, std::size_t size);
  std::expected<void, std::string> fill();
  // Reads what the connection has ready (at least one byte, at most `most`) into `into`.
  std::expected<std::size_t, std::string> read_some(char* into, std::size_t most);

  struct Tls;
  std::unique_ptr<Tls> tls_;
  int fd_ = -1;
  std::string buffer_;
  std::size_t buffer_pos_ = 0;
  std::chrono::steady_clock::time_point deadline_;
  ImapTimeouts timeouts_;
  std::uint32_t next_tag_ = 1;
  bool usable_ = true;
};

}  // namespace mailbox
