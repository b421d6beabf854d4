/*
 * Runs an IMAP conversation over TLS on a non-blocking socket. open() connects, shakes hands and
 * reads the greeting; after that command() writes one tagged line and reads responses until the
 * line with its tag, passing untagged ones to the caller's handler. Reading is layered:
 * read_response() builds on read_line() and read_exact(), which share one buffer and its read
 * position and draw from the connection through read_some(). Waits on the socket are measured
 * against a single deadline, set anew by open() and by command(). A broken exchange makes the
 * session unusable, as the stream's position is then unknown.
 */
#include "mailbox/imap.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "core/text.hpp"

namespace mailbox {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kReadChunkBytes = 64 * 1024;

// Empties OpenSSL's per-thread error queue, oldest entry first. Reading removes the entries, so
// the text can be fetched only once per failure.
std::string openssl_error_text() {
  std::string text;
  while (const unsigned long code = ERR_get_error()) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    if (!text.empty()) text += "; ";
    text += buffer;
  }
  return text.empty() ? std::string("unknown TLS error") : text;
}

// Never negative, since poll() takes a negative time-out as no time-out at all. The upper clamp
// keeps the value within int.
int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1'000'000'000));
}

// Waits until the socket is ready for `events` or the deadline passes; false on time-out.
bool wait_ready(int fd, short events, Clock::time_point deadline) {
  while (true) {
    const int left = remaining_ms(deadline);
    if (left == 0) return false;
    pollfd p{fd, events, 0};
    const int ready = ::poll(&p, 1, left);
    if (ready > 0) return true;
    if (ready == 0) return false;
    if (errno != EINTR) return false;
  }
}

bool is_ip_literal(const std::string& host) {
  in6_addr v6;
  in_addr v4;
  return ::inet_pton(AF_INET, host.c_str(), &v4) == 1 || ::inet_pton(AF_INET6, host.c_str(), &v6) == 1;
}

// Tries the resolved addresses in order until one connects, all against the same deadline. The
// descriptor returned is non-blocking and belongs to the caller. When none connects, the error is
// that of the last address tried.
std::expected<int, std::string> connect_tcp(const std::string& host, std::uint16_t port, Clock::time_point deadline) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  const int resolved = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (resolved != 0 || found == nullptr) {
    return std::unexpected(resolved == 0 ? std::string("could not resolve to any address")
                                         : fmt::format("could not resolve {}: {}", host, ::gai_strerror(resolved)));
  }
  std::string last_error = "could not resolve to any address";
  int connected = -1;
  for (addrinfo* address = found; address != nullptr && connected < 0; address = address->ai_next) {
    const int fd = ::socket(address->ai_family, address->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      last_error = std::strerror(errno);
      continue;
    }
    if (::connect(fd, address->ai_addr, address->ai_addrlen) == 0) {
      connected = fd;
      break;
    }
    if (errno != EINPROGRESS) {
      last_error = std::strerror(errno);
      ::close(fd);
      continue;
    }
    if (!wait_ready(fd, POLLOUT, deadline)) {
      last_error = "connect timed out";
      ::close(fd);
      continue;
    }
    // Writable means only that the attempt is over; SO_ERROR tells whether it succeeded, for
    // example 0 or ECONNREFUSED.
    int error = 0;
    socklen_t length = sizeof error;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
    if (error != 0) {
      last_error = std::strerror(error);
      ::close(fd);
      continue;
    }
    connected = fd;
  }
  ::freeaddrinfo(found);
  if (connected < 0) return std::unexpected(last_error);
  return connected;
}

bool starts_with_ci(std::string_view text, std::string_view prefix) { return core::starts_with_ci(text, prefix); }

// Writes three bytes as four characters and a shorter tail without "=" padding: one byte left
// gives two characters, two give three. The bytes 00 FC become "APw".
void append_base64_utf7(std::string& out, const std::vector<std::uint8_t>& bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+,";
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const std::uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  if (bytes.size() - i == 1) {
    const std::uint32_t n = bytes[i] << 16;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
  } else if (bytes.size() - i == 2) {
    const std::uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
  }
}

}  // namespace

// Owns both handles; either may still be null when open() gives up halfway. SSL_free() does not
// close the socket, because SSL_set_fd() leaves the descriptor with its owner, the session.
struct ImapSession::Tls {
  SSL_CTX* context = nullptr;
  SSL* ssl = nullptr;
  ~Tls() {
    if (ssl != nullptr) SSL_free(ssl);
    if (context != nullptr) SSL_CTX_free(context);
  }
};

// Puts only a literal's size in braces, never its bytes, so callers can search the response's
// words without hitting message content.
std::string ImapResponse::joined() const {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    out += text[i];
    if (i < literals.size()) out += fmt::format("{{{}}}", literals[i].size());
  }
  return out;
}

// Backslash and double quote get a backslash: a"b becomes "a\"b". A line break cannot be escaped
// this way and would end the command early, so text must pass imap_quotable() first.
std::string imap_quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

// The length 3 is given because the literal holds a NUL, at which a plain C string would stop.
bool imap_quotable(std::string_view text) { return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos; }

// Encodes a folder name in IMAP's modified UTF-7. Printable ASCII stands for itself, except "&",
// which becomes "&-"; other characters are collected and written as one base64 run between "&" and
// "-". So "Entwürfe" becomes "Entw&APw-rfe".
std::string imap_folder_utf7(std::string_view utf8_name) {
  std::string out;
  std::vector<std::uint8_t> pending;  // UTF-16BE of the current run of non-ASCII characters
  auto flush = [&] {
    if (pending.empty()) return;
    out += '&';
    append_base64_utf7(out, pending);
    out += '-';
    pending.clear();
  };
  std::size_t pos = 0;
  while (pos < utf8_name.size()) {
    auto decoded = core::decode_utf8(utf8_name, pos);
    char32_t c = decoded ? decoded->code_point : U'\uFFFD';
    pos += decoded ? decoded->length : 1;
    if (c >= 0x20 && c <= 0x7e) {
      flush();
      out += static_cast<char>(c);
      if (c == '&') out += '-';
      continue;
    }
    auto push_unit = [&](std::uint32_t unit) {
      pending.push_back(static_cast<std::uint8_t>(unit >> 8));
      pending.push_back(static_cast<std::uint8_t>(unit & 0xff));
    };
    // Beyond 16 bits a surrogate pair is needed: U+1F600 leaves v = 0xF600, giving 0xD83D and
    // 0xDE00.
    if (c > 0xffff) {
      const std::uint32_t v = static_cast<std::uint32_t>(c) - 0x10000;
      push_unit(0xd800 + (v >> 10));
      push_unit(0xdc00 + (v & 0x3ff));
    } else {
      push_unit(static_cast<std::uint32_t>(c));
    }
  }
  flush();
  return out;
}

std::expected<std::unique_ptr<ImapSession>, ImapFailure> ImapSession::open(const std::string& host, std::uint16_t port,
                                                                         const ImapTimeouts& timeouts) {
  std::unique_ptr<ImapSession> session(new ImapSession());
  session->timeouts_ = timeouts;
  // One deadline for connecting, handshake and greeting together; time lost on one is missing for
  // the next.
  session->deadline_ = Clock::now() + timeouts.connect;
  auto fd = connect_tcp(host, port, session->deadline_);
  if (!fd) return std::unexpected(ImapFailure{ImapFailure::Kind::Connect, fd.error()});
  session->fd_ = *fd;

  auto tls = std::make_unique<Tls>();
  tls->context = SSL_CTX_new(TLS_client_method());
  if (tls->context == nullptr) return std::unexpected(ImapFailure{ImapFailure::Kind::Tls, openssl_error_text()});
  SSL_CTX_set_min_proto_version(tls->context, TLS1_2_VERSION);
  // The system's roots; SSL_CERT_FILE and SSL_CERT_DIR point elsewhere when set.
  if (SSL_CTX_set_default_verify_paths(tls->context) != 1) {
    return std::unexpected(ImapFailure{ImapFailure::Kind::Tls, openssl_error_text()});
  }
  // Without this an OpenSSL client completes the handshake even when the certificate check fails.
  SSL_CTX_set_verify(tls->context, SSL_VERIFY_PEER, nullptr);
  tls->ssl = SSL_new(tls->context);
  if (tls->ssl == nullptr) return std::unexpected(ImapFailure{ImapFailure::Kind::Tls, openssl_error_text()});
  SSL_set_fd(tls->ssl, session->fd_);
  if (is_ip_literal(host)) {
    // An address is checked against the certificate's IP entries; server name indication carries
    // names only.
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(tls->ssl), host.c_str()) != 1) {
      return std::unexpected(ImapFailure{ImapFailure::Kind::Tls, openssl_error_text()});
    }
  } else {
    // The first call tells the server which name is wanted, the second has the certificate checked
    // against it; both must come before SSL_connect().
    if (SSL_set_tlsext_host_name(tls->ssl, host.c_str()) != 1 || SSL_set1_host(tls->ssl, host.c_str()) != 1) {
      return std::unexpected(ImapFailure{ImapFailure::Kind::Tls, openssl_error_text()});
    }
  }
  session->tls_ = std::move(tls);
  SSL* ssl = session->tls_->ssl;
  while (true) {
    // SSL_get_error() also looks at the thread's error queue, so a leftover entry could turn a
    // plain "want read" into a failure. The same holds for SSL_read() and SSL_write().
    ERR_clear_error();
    const int done = SSL_connect(ssl);
    if (done == 1) break;
    const int error = SSL_get_error(ssl, done);
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
      if (!wait_ready(session->fd_, error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, session->deadline_)) {
        return std::unexpected(ImapFailure{ImapFailure::Kind::Tls, "handshake timed out"});
      }
      continue;
    }
    std::string text = openssl_error_text();
    const long verified = SSL_get_verify_result(ssl);
    if (verified != X509_V_OK) text = fmt::format("certificate verify failed: {}", X509_verify_cert_error_string(verified));
    return std::unexpected(ImapFailure{ImapFailure::Kind::Tls, text});
  }

  // The server speaks first. Left unread, the greeting would reach the first command as an
  // untagged response; anything but OK or PREAUTH, such as BYE, ends the attempt here.
  auto greeting = session->read_response();
  if (!greeting) return std::unexpected(ImapFailure{ImapFailure::Kind::Protocol, greeting.error()});
  const std::string first = greeting->joined();
  if (!starts_with_ci(first, "* OK") && !starts_with_ci(first, "* PREAUTH")) {
    return std::unexpected(ImapFailure{ImapFailure::Kind::Protocol, "bad response: " + first});
  }
  return session;
}

// TLS goes before the descriptor it uses is closed. No LOGOUT is sent; that is the caller's to
// issue beforehand.
ImapSession::~ImapSession() {
  tls_.reset();
  if (fd_ >= 0) ::close(fd_);
}

std::expected<void, std::string> ImapSession::write_all(std::string_view data) {
  SSL* ssl = tls_->ssl;
  while (!data.empty()) {
    ERR_clear_error();
    // At most 1 MiB per call, as SSL_write() takes an int. After a "want" result data is
    // unchanged, so the retry passes the same pointer and length, which OpenSSL demands.
    const int written = SSL_write(ssl, data.data(), static_cast<int>(std::min<std::size_t>(data.size(), 1 << 20)));
    if (written > 0) {
      data.remove_prefix(static_cast<std::size_t>(written));
      continue;
    }
    const int error = SSL_get_error(ssl, written);
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
      if (!wait_ready(fd_, error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline_)) {
        return std::unexpected(std::string("io: timed out"));
      }
      continue;
    }
    return std::unexpected(error == SSL_ERROR_ZERO_RETURN || error == SSL_ERROR_SYSCALL ? std::string("connection lost")
                                                                                        : "io: " + openssl_error_text());
  }
  return {};
}

std::expected<std::size_t, std::string> ImapSession::read_some(char* into, std::size_t most) {
  SSL* ssl = tls_->ssl;
  while (true) {
    ERR_clear_error();
    const int got = SSL_read(ssl, into, static_cast<int>(std::min<std::size_t>(most, 1 << 30)));
    if (got > 0) return static_cast<std::size_t>(got);
    const int error = SSL_get_error(ssl, got);
    // Even a read may have to write first, when TLS itself has something to send, so the wait
    // follows OpenSSL's answer and not the direction of the call.
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
      if (!wait_ready(fd_, error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline_)) {
        return std::unexpected(std::string("io: timed out"));
      }
      continue;
    }
    if (error == SSL_ERROR_ZERO_RETURN || error == SSL_ERROR_SYSCALL) return std::unexpected(std::string("connection lost"));
    return std::unexpected("io: " + openssl_error_text());
  }
}

std::expected<void, std::string> ImapSession::fill() {
  // The read part is dropped only once it makes up half the buffer or more, so that short lines do
  // not move the unread bytes every time.
  if (buffer_pos_ > 0 && buffer_pos_ * 2 >= buffer_.size()) {
    buffer_.erase(0, buffer_pos_);
    buffer_pos_ = 0;
  }
  char chunk[kReadChunkBytes];
  auto got = read_some(chunk, sizeof chunk);
  if (!got) return std::unexpected(got.error());
  buffer_.append(chunk, *got);
  return {};
}

std::expected<std::string, std::string> ImapSession::read_line() {
  std::size_t searched = buffer_pos_;
  while (true) {
    const std::size_t end = buffer_.find("\r\n", searched);
    if (end != std::string::npos) {
      std::string line = buffer_.substr(buffer_pos_, end - buffer_pos_);
      buffer_pos_ = end + 2;
      return line;
    }
    if (buffer_.size() - buffer_pos_ > kImapLineBytesMax) return std::unexpected(std::string("parse: response line too long"));
    // Search again from the last unread byte: a CR may end one read and its LF begin the next.
    const std::size_t unread = buffer_.size() - buffer_pos_;
    const std::size_t offset = unread == 0 ? 0 : unread - 1;
    if (auto filled = fill(); !filled) return std::unexpected(filled.error());
    searched = buffer_pos_ + offset;  // fill() may have moved the unread bytes to the front
  }
}

std::expected<void, std::string> ImapSession::read_exact(std::string& out, std::size_t size) {
  // What the buffer holds already, then the rest straight from the connection into `out`: a
  // literal of a few hundred KiB is not copied through the buffer on its way.
  const std::size_t buffered = std::min(size, buffer_.size() - buffer_pos_);
  out.assign(buffer_, buffer_pos_, buffered);
  buffer_pos_ += buffered;
  // If more bytes are needed, the buffer is always used up here, so reading straight from the
  // connection keeps them in order.
  if (buffer_pos_ == buffer_.size()) {
    buffer_.clear();
    buffer_pos_ = 0;
  }
  std::size_t filled = out.size();
  if (filled == size) return {};
  out.resize(size);
  while (filled < size) {
    // Asks for no more than the literal still lacks, so the rest of the response stays in the
    // connection for read_line().
    auto got = read_some(out.data() + filled, size - filled);
    if (!got) return std::unexpected(got.error());
    filled += *got;
  }
  return {};
}

// Collects one response, which spans lines when it holds literals. text ends up one longer than
// literals: "* 1 FETCH (BODY[] {5}", five bytes and ")" give two texts and one literal, text[i]
// standing before literals[i].
std::expected<ImapResponse, std::string> ImapSession::read_response() {
  ImapResponse response;
  response.text.emplace_back();
  while (true) {
    auto line = read_line();
    if (!line) return std::unexpected(line.error());
    response.text.back() += *line;
    // A line that ends in "{n}" (or the non-synchronising "{n+}") announces n bytes of literal.
    const std::string& text = response.text.back();
    if (text.empty() || text.back() != '}') return response;
    const std::size_t open = text.rfind('{');
    if (open == std::string::npos) return response;
    std::string_view digits(text.data() + open + 1, text.size() - open - 2);
    if (!digits.empty() && digits.back() == '+') digits.remove_suffix(1);
    if (digits.empty() || digits.size() > 10 || !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) {
      return response;
    }
    const std::uint64_t size = std::stoull(std::string(digits));
    if (size > kImapLiteralBytesMax) return std::unexpected(fmt::format("parse: literal of {} bytes is too large", size));
    std::string literal;
    if (auto read = read_exact(literal, static_cast<std::size_t>(size)); !read) return std::unexpected(read.error());
    response.literals.push_back(std::move(literal));
    response.text.emplace_back();
  }
}

// Sends one line and blocks until its tagged completion. NO and BAD end the exchange properly, so
// the session remains usable; a time-out, a lost connection or a handler that returns false bars
// further commands. The handler must not call command() on the same session, as the inner call
// would consume the outer one's replies.
std::expected<void, std::string> ImapSession::command(std::string_view command, const UntaggedHandler& on_untagged) {
  if (!usable_) return std::unexpected(std::string("connection lost"));
  const std::string tag = fmt::format("A{:04}", next_tag_++);
  deadline_ = Clock::now() + timeouts_.command;
  auto fail = [this](std::string text) -> std::expected<void, std::string> {
    usable_ = false;
    return std::unexpected(std::move(text));
  };
  if (auto sent = write_all(fmt::format("{} {}\r\n", tag, command)); !sent) return fail(sent.error());
  while (true) {
    auto response = read_response();
    if (!response) return fail(response.error());
    const std::string& first = response->text.front();
    if (first.starts_with("* ")) {
      if (on_untagged && !on_untagged(*response)) return fail("stopped by the client");
      continue;
    }
    if (first.starts_with("+")) return fail("bad response: unexpected continuation request");
    if (!first.starts_with(tag + " ")) continue;
    std::string_view status(first);
    status.remove_prefix(tag.size() + 1);
    if (starts_with_ci(status, "OK")) return {};
    // Three characters cover "NO " and "BAD" alike, and trim() takes the blank left over: "NO
    // denied" and "BAD denied" both give "denied".
    const std::string rest(core::trim(status.substr(std::min<std::size_t>(status.size(), 3))));
    if (starts_with_ci(status, "NO")) return std::unexpected("no response: " + rest);
    return std::unexpected("bad response: " + rest);
  }
}

}  // namespace mailbox
