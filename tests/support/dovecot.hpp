// A real dovecot IMAP server for the tests: started from a configuration written into a temporary
// folder, listening on 127.0.0.1 only, IMAPS on a free port with a certificate of a test CA made
// here (SAN 127.0.0.1 and localhost; trusted by pointing SSL_CERT_FILE at the CA), users in a
// passwd-file with plain passwords, mail in maildir folders beside it. It runs unprivileged: as
// the test's own user, or as "nobody" when the tests run as root. doveadm seeds and reads mail.
// The mailbox tests and the mailbox benchmark share it: inside a test a failed step is a test
// failure, elsewhere it ends the program.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"

extern char** environ;

namespace testing_support {

// A step of the set-up went wrong: a failure of the running test, or the end of a program that
// runs no test.
inline void dovecot_step_failed(const std::string& what) {
  if (::testing::UnitTest::GetInstance()->current_test_info() != nullptr) {
    ADD_FAILURE() << what;
    return;
  }
  std::fprintf(stderr, "dovecot: %s\n", what.c_str());
  std::exit(1);
}

inline std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

inline bool port_open(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool open = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return open;
}

// Runs a shell command line of the test's own making; its standard output, or a failed assertion.
inline std::string run(const std::string& command, const std::string& input = {}) {
  FILE* pipe = ::popen((command + (input.empty() ? "" : "")).c_str(), input.empty() ? "r" : "w");
  if (pipe == nullptr) {
    dovecot_step_failed("cannot run " + command);
    return {};
  }
  std::string out;
  if (input.empty()) {
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  } else {
    std::fwrite(input.data(), 1, input.size(), pipe);
  }
  if (::pclose(pipe) != 0) dovecot_step_failed("failed: " + command);
  return out;
}

// A message with one PDF attachment of the given name and bytes.
inline std::string mail_with_pdf(const std::string& subject, const std::string& filename, const std::string& pdf,
                                 const std::string& from = "facturen@leverancier.test") {
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string b64;
  for (std::size_t i = 0; i < pdf.size(); i += 3) {
    const std::uint32_t n = (static_cast<unsigned char>(pdf[i]) << 16) |
                            (i + 1 < pdf.size() ? static_cast<unsigned char>(pdf[i + 1]) << 8 : 0) |
                            (i + 2 < pdf.size() ? static_cast<unsigned char>(pdf[i + 2]) : 0);
    b64 += kAlphabet[(n >> 18) & 63];
    b64 += kAlphabet[(n >> 12) & 63];
    b64 += i + 1 < pdf.size() ? kAlphabet[(n >> 6) & 63] : '=';
    b64 += i + 2 < pdf.size() ? kAlphabet[n & 63] : '=';
    if ((i / 3 + 1) % 19 == 0) b64 += "\r\n";
  }
  return "From: " + from + "\r\nTo: bonnen@acme.test\r\nSubject: " + subject +
         "\r\nDate: Mon, 04 Mar 2024 10:00:00 +0100\r\nMIME-Version: 1.0\r\n"
         "Content-Type: multipart/mixed; boundary=\"xx\"\r\n\r\n--xx\r\nContent-Type: text/plain\r\n\r\nBijlage.\r\n"
         "--xx\r\nContent-Type: application/pdf\r\nContent-Disposition: attachment; filename=\"" +
         filename + "\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" + b64 + "\r\n--xx--\r\n";
}

class Dovecot {
 public:
  Dovecot() {
    const auto& dir = dir_.path();
    as_root_ = ::geteuid() == 0;
    make_certificates();
    port_ = free_port();
    write_config();
    std::filesystem::create_directories(dir / "mail");
    std::ofstream(dir / "passwd") << "";
    if (as_root_) run("chown -R nobody:nogroup " + quoted(dir.string()) + " && chmod 755 " + quoted(dir.string()));
    ::setenv("SSL_CERT_FILE", (dir / "ca.pem").c_str(), 1);
    start();
  }
  ~Dovecot() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  Dovecot(const Dovecot&) = delete;
  Dovecot& operator=(const Dovecot&) = delete;

  std::uint16_t port() const { return port_; }

  // Adds (or replaces) a user; dovecot reads the passwd-file again when it changes.
  void add_user(const std::string& user, const std::string& password) {
    users_[user] = password;
    std::string lines;
    for (const auto& [name, secret] : users_) lines += name + ":{PLAIN}" + secret + "::::::\n";
    const auto path = dir_.path() / "passwd";
    std::ofstream(path, std::ios::trunc) << lines;
    std::filesystem::last_write_time(path, std::filesystem::file_time_type::clock::now() + std::chrono::seconds(users_.size()));
    // The auth process notices the new file at a lookup of its own choosing: a login right after
    // the write was once refused. Wait until it lets the user in (a minute at most).
    const std::string check = doveadm() + " auth test -x service=imap " + quoted(user) + " " + quoted(password) +
                              " >/dev/null 2>&1";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::system(check.c_str()) != 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  // Appends one message to the user's folder (created when missing), unread.
  void save(const std::string& user, const std::string& message, const std::string& folder = "INBOX") {
    run(doveadm() + " save -u " + quoted(user) + " -m " + quoted(folder), message);
  }
  void create_folder(const std::string& user, const std::string& folder) {
    run(doveadm() + " mailbox create -u " + quoted(user) + " " + quoted(folder));
  }
  void delete_folder(const std::string& user, const std::string& folder) {
    run(doveadm() + " mailbox delete -u " + quoted(user) + " " + quoted(folder));
  }

  void mark_unread(const std::string& user, std::uint32_t uid, const std::string& folder = "INBOX") {
    run(doveadm() + " flags remove -u " + quoted(user) + " '\\Seen' mailbox " + quoted(folder) + " uid " +
        std::to_string(uid));
  }

  // UID -> flags of every message in the folder, as doveadm reads them.
  std::map<std::uint32_t, std::string> flags(const std::string& user, const std::string& folder = "INBOX") {
    const std::string out =
        run(doveadm() + " fetch -u " + quoted(user) + " 'uid flags' mailbox " + quoted(folder) + " all");
    std::map<std::uint32_t, std::string> result;
    std::uint32_t uid = 0;
    std::size_t pos = 0;
    while (pos < out.size()) {
      std::size_t end = out.find('\n', pos);
      if (end == std::string::npos) end = out.size();
      const std::string line = out.substr(pos, end - pos);
      pos = end + 1;
      if (line.starts_with("uid: ")) uid = static_cast<std::uint32_t>(std::stoul(line.substr(5)));
      if (line.starts_with("flags:")) result[uid] = line.size() > 7 ? line.substr(7) : "";
    }
    return result;
  }
  std::size_t seen_count(const std::string& user, const std::string& folder = "INBOX") {
    std::size_t seen = 0;
    for (const auto& [uid, flags] : flags(user, folder)) seen += flags.find("\\Seen") != std::string::npos;
    return seen;
  }

  // Many messages at once, straight into the user's maildir (dovecot takes files in new/ as new
  // unread mail): doveadm per message would take seconds.
  void drop_into_maildir(const std::string& user, const std::vector<std::string>& messages) {
    drop_into_maildir(user, messages.size(), [&](std::size_t i) { return messages[i]; });
  }
  // `count` messages made one at a time by `message(i)`, so that a large folder is never held in
  // memory whole.
  void drop_into_maildir(const std::string& user, std::size_t count,
                         const std::function<std::string(std::size_t)>& message) {
    const auto folder = dir_.path() / "mail" / user / "Maildir" / "new";
    std::filesystem::create_directories(folder);
    for (std::size_t i = 0; i < count; ++i) {
      std::ofstream(folder / ("seed." + std::to_string(++dropped_) + ".test"), std::ios::binary) << message(i);
    }
    if (as_root_) run("chown -R nobody:nogroup " + quoted((dir_.path() / "mail").string()));
  }

  // Marks every message of the folder unread again.
  void mark_all_unread(const std::string& user, const std::string& folder = "INBOX") {
    run(doveadm() + " flags remove -u " + quoted(user) + " '\\Seen' mailbox " + quoted(folder) + " all");
  }

 private:
  static std::string quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
  }
  std::string as_user() const { return as_root_ ? "setpriv --reuid=nobody --regid=nogroup --clear-groups " : ""; }
  std::string doveadm() const { return as_user() + "doveadm -c " + quoted((dir_.path() / "dovecot.conf").string()); }

  void make_certificates() {
    const std::string d = quoted(dir_.path().string());
    run("cd " + d +
        " && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj '/CN=Quorvane test CA' "
        "-addext 'basicConstraints=critical,CA:TRUE' -addext 'keyUsage=critical,keyCertSign,cRLSign' 2>/dev/null"
        " && openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj '/CN=localhost' 2>/dev/null"
        " && printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\\nbasicConstraints=CA:FALSE\\nextendedKeyUsage=serverAuth\\n'"
        " > server.ext && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem "
        "-days 2 -extfile server.ext 2>/dev/null");
  }

  void write_config() {
    const std::string d = dir_.path().string();
    const passwd* self = ::getpwuid(::getuid());
    const std::string user = as_root_ ? "nobody" : std::string(self != nullptr ? self->pw_name : "nobody");
    std::ofstream config(dir_.path() / "dovecot.conf");
    config << "base_dir = " << d << "/run\n"
           << "state_dir = " << d << "/state\n"
           << "log_path = " << d << "/dovecot.log\n"
           << "protocols = imap\n"
           << "listen = 127.0.0.1\n"
           << "ssl = required\n"
           << "ssl_cert = <" << d << "/server.pem\n"
           << "ssl_key = <" << d << "/server.key\n"
           << "auth_mechanisms = plain login\n";
    if (as_root_) {
      config << "default_internal_user = nobody\ndefault_login_user = nobody\ndefault_internal_group = nogroup\n";
    } else {
      config << "default_internal_user = " << user << "\ndefault_login_user = " << user << "\n";
    }
    config << "service imap-login {\n  chroot =\n  inet_listener imap {\n    port = 0\n  }\n"
           << "  inet_listener imaps {\n    port = " << port_ << "\n    ssl = yes\n  }\n}\n"
           << "service anvil {\n  chroot =\n}\n"
           << "passdb {\n  driver = passwd-file\n  args = scheme=PLAIN username_format=%u " << d << "/passwd\n}\n"
           << "userdb {\n  driver = static\n  args = uid=" << (as_root_ ? "65534" : std::to_string(::getuid()))
           << " gid=" << (as_root_ ? "65534" : std::to_string(::getgid())) << " home=" << d << "/mail/%u\n}\n"
           << "mail_location = maildir:~/Maildir\n";
  }

  // Dovecot is given its port in its configuration: a port found free may be taken by another
  // process before dovecot binds it, and dovecot then stops. It is started again on another port
  // until it runs; it runs once its log says it started and its port answers.
  void start() {
    std::vector<std::string> args;
    if (as_root_) args = {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"};
    for (const char* a : {"dovecot", "-F", "-c"}) args.emplace_back(a);
    args.push_back((dir_.path() / "dovecot.conf").string());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const auto log = dir_.path() / "dovecot.log";
    for (int attempt = 0; attempt < 5; ++attempt) {
      if (attempt > 0) {
        port_ = free_port();
        write_config();
      }
      std::filesystem::remove(log);
      if (::posix_spawnp(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
        pid_ = -1;
        return dovecot_step_failed("cannot start dovecot");
      }
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
          pid_ = -1;
          break;
        }
        if (port_open(port_) && log_holds(log, "starting up")) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      if (pid_ > 0) return dovecot_step_failed("dovecot did not listen on " + std::to_string(port_));
    }
    dovecot_step_failed("dovecot stopped at every start; its log: " + read_all(log));
  }

  static std::string read_all(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  static bool log_holds(const std::filesystem::path& path, const std::string& text) {
    return read_all(path).find(text) != std::string::npos;
  }

  testing_support::TempDir dir_;
  bool as_root_ = false;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
  std::size_t dropped_ = 0;
  std::map<std::string, std::string> users_;
};

}  // namespace testing_support
