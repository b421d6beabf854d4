#include "admin/spooled_upload.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/seal.hpp"
#include "decode/multipart.hpp"

namespace admin {

namespace {

constexpr std::size_t kPasswordBytesMax = 4096;

// A file read forwards through a buffer: the unread bytes from pos_ on.
class Window {
 public:
  Window(int fd, std::size_t read_bytes) : fd_(fd), read_bytes_(read_bytes) {}

  // At least `count` unread bytes, unless the file ends first; false on a read error.
  bool want(std::size_t count) {
    if (pos_ > 0 && pos_ >= buffer_.size() / 2) {
      buffer_.erase(0, pos_);
      pos_ = 0;
    }
    while (buffer_.size() - pos_ < count && !end_) {
      const std::size_t old = buffer_.size();
      buffer_.resize(old + read_bytes_);
      const ssize_t n = ::read(fd_, buffer_.data() + old, read_bytes_);
      buffer_.resize(old + (n > 0 ? static_cast<std::size_t>(n) : 0));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return false;
      if (n == 0) end_ = true;
    }
    return true;
  }
  std::string_view view() const { return std::string_view(buffer_).substr(pos_); }
  void skip(std::size_t count) { pos_ += count; }
  bool at_end() const { return end_; }

 private:
  int fd_;
  std::size_t read_bytes_;
  std::string buffer_;
  std::size_t pos_ = 0;
  bool end_ = false;
};

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) errno = ENOSPC;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The refusal of an upload whose file part could not be written (a full disk), with its cause.
std::unexpected<std::string> not_stored() {
  return std::unexpected(std::string(kUploadNotStored) + ": " + std::strerror(errno));
}

}  // namespace

std::expected<SplitUpload, std::string> split_spooled_upload(const std::filesystem::path& body,
                                                             std::string_view boundary,
                                                             const std::filesystem::path& out,
                                                             std::size_t window_bytes) {
  const auto broken = [] { return std::unexpected(std::string(decode::kMultipartParseError)); };
  Fd in{::open(body.c_str(), O_RDONLY | O_CLOEXEC)};
  if (in.fd < 0) return std::unexpected(std::string(kUploadNotStored) + ": " + std::strerror(errno));
  Fd sink{::open(out.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
  if (sink.fd < 0) return not_stored();

  const std::string dash_boundary = "--" + std::string(boundary);
  const std::string delimiter = "\r\n" + dash_boundary;
  const std::size_t read_bytes = std::max(window_bytes, delimiter.size());
  Window window(in.fd, read_bytes);

  // A preamble may come before the first boundary; the first boundary may open the body.
  if (!window.want(dash_boundary.size())) return broken();
  if (window.view().starts_with(dash_boundary)) {
    window.skip(dash_boundary.size());
  } else {
    for (;;) {
      if (!window.want(read_bytes)) return broken();
      const auto view = window.view();
      if (const auto found = view.find(delimiter); found != std::string_view::npos) {
        window.skip(found + delimiter.size());
        break;
      }
      if (window.at_end()) return broken();
      window.skip(view.size() - (delimiter.size() - 1));
    }
  }

  SplitUpload result;
  std::size_t parts = 0;
  for (;;) {
    // After a boundary: "--" closes the body; otherwise optional padding and CRLF open a part.
    if (!window.want(decode::kMultipartPartHeaderBytesMax + 4)) return broken();
    std::string_view view = window.view();
    if (view.starts_with("--")) break;
    const std::size_t line_end = view.find("\r\n");
    if (line_end == std::string_view::npos) return broken();
    for (char c : view.substr(0, line_end)) {
      if (c != ' ' && c != '\t') return broken();
    }
    if (++parts > decode::kMultipartPartsMax) return broken();
    window.skip(line_end + 2);

    // The part's header lines, parsed by the one multipart reader from a body of this part alone.
    view = window.view();
    if (view.starts_with("\r\n")) return broken();  // no Content-Disposition
    const std::size_t headers_end = view.find("\r\n\r\n");
    if (headers_end == std::string_view::npos || headers_end > decode::kMultipartPartHeaderBytesMax) return broken();
    const std::string alone = dash_boundary + "\r\n" + std::string(view.substr(0, headers_end + 4)) + delimiter + "--";
    window.skip(headers_end + 4);
    auto reader = decode::MultipartReader::open("multipart/form-data; boundary=\"" + std::string(boundary) + "\"", alone);
    if (!reader) return broken();
    auto part = reader->next();
    if (!part || !*part) return broken();
    const bool is_password = (*part)->name == "password";
    std::string password;
    if (!is_password) result.filename = (*part)->filename.value_or("");

    // The data runs up to the next delimiter, which may straddle two reads.
    for (;;) {
      if (!window.want(read_bytes)) return broken();
      view = window.view();
      const auto found = view.find(delimiter);
      if (found == std::string_view::npos && window.at_end()) return broken();
      const std::size_t take = found != std::string_view::npos ? found : view.size() - (delimiter.size() - 1);
      const std::string_view data = view.substr(0, take);
      if (is_password) {
        if (password.size() + data.size() > kPasswordBytesMax) return broken();
        password.append(data);
      } else {
        if (!write_all(sink.fd, data)) return not_stored();
        result.received += data.size();
      }
      window.skip(found != std::string_view::npos ? found + delimiter.size() : take);
      if (found != std::string_view::npos) break;
    }
    if (is_password && !password.empty()) {
      if (result.password) core::wipe(*result.password);
      result.password = std::move(password);
    }
  }
  if (::close(sink.fd) != 0) {
    sink.fd = -1;
    return not_stored();
  }
  sink.fd = -1;
  return result;
}

}  // namespace admin
