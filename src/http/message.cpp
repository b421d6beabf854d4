/*
 * Builds the request and reply values that handlers work with, and moves bodies to and from files
 * when they should not sit in memory. origin_form_target reduces a target to path and query, and
 * set_target splits it; percent-decoding is a separate step, so the split leaves escapes alone.
 * The Response factories other than empty() fill one body slot and set a content type. A
 * SpooledBody goes through create, put and finish in that order, and its destructor removes the
 * file. remove_stale_spool_files clears files whose destructor did not get to run.
 */
#include "http/message.hpp"
#include "http/spool_files.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "core/domain_error.hpp"

#include "core/json.hpp"
#include "core/log.hpp"

namespace http {

namespace {

// Works on ASCII alone, so the result does not depend on the process locale and bytes above 127
// pass through unchanged.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Gives 0 to 15, or -1 for a character that is no hex digit; 'c' and 'C' both give 12. Callers
// must test for the negative value before doing arithmetic with it.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string_view method_name(Method method) {
  switch (method) {
    case Method::Get: return "GET";
    case Method::Head: return "HEAD";
    case Method::Post: return "POST";
    case Method::Put: return "PUT";
    case Method::Patch: return "PATCH";
    case Method::Delete: return "DELETE";
    case Method::Options: return "OPTIONS";
    case Method::Trace: return "TRACE";
    case Method::Connect: return "CONNECT";
    case Method::Other: return "OTHER";
  }
  return "OTHER";
}

// An unlisted or lower-case name such as "get" becomes Other, which loses the spelling;
// Request::method_text is where the original text is kept.
Method parse_method(std::string_view text) {
  static constexpr std::pair<std::string_view, Method> kMethods[] = {
      {"GET", Method::Get},         {"HEAD", Method::Head},       {"POST", Method::Post},
      {"PUT", Method::Put},         {"PATCH", Method::Patch},     {"DELETE", Method::Delete},
      {"OPTIONS", Method::Options}, {"TRACE", Method::Trace},     {"CONNECT", Method::Connect},
  };
  for (const auto& [name, method] : kMethods) {
    if (name == text) return method;
  }
  return Method::Other;
}

bool is_write_method(Method method) {
  return method == Method::Post || method == Method::Put || method == Method::Patch ||
         method == Method::Delete;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

bool is_visible_header_value(std::string_view value) {
  for (unsigned char c : value) {
    if (c != '\t' && (c < 32 || c > 126)) return false;
  }
  return true;
}

// The view points into the stored field, so it is valid only until the headers are next changed.
std::optional<std::string_view> Headers::get(std::string_view name) const {
  for (const auto& field : fields_) {
    if (iequals(field.name, name)) return std::string_view(field.value);
  }
  return std::nullopt;
}

// The old fields go first and the new one is appended, so a replaced header moves to the end of
// the order. Since remove() runs before `name` is copied, `name` must not be a view into a field
// of this same object.
void Headers::set(std::string_view name, std::string value) {
  remove(name);
  fields_.push_back({std::string(name), std::move(value)});
}

void Headers::set_if_absent(std::string_view name, std::string value) {
  if (!contains(name)) fields_.push_back({std::string(name), std::move(value)});
}

// Does not look for an existing field, so a name can occur more than once; get() then returns the
// earliest one.
void Headers::add(std::string name, std::string value) {
  fields_.push_back({std::move(name), std::move(value)});
}

void Headers::remove(std::string_view name) {
  std::erase_if(fields_, [&](const Field& field) { return iequals(field.name, name); });
}

std::optional<std::string_view> Request::param(std::string_view name) const {
  for (const auto& [key, value] : path_params) {
    if (key == name) return std::string_view(value);
  }
  return std::nullopt;
}

// Splits at the first "?", so "/a?b=1?c" gives the path "/a" and the query "b=1?c". "/a" and "/a?"
// both end up with an empty query; only `target` still tells them apart.
void Request::set_target(std::string target_text) {
  target = std::move(target_text);
  auto question = target.find('?');
  if (question == std::string::npos) {
    path = target;
    query.clear();
  } else {
    path = target.substr(0, question);
    query = target.substr(question + 1);
  }
}

std::optional<std::string> origin_form_target(Method method, std::string_view target) {
  for (unsigned char c : target) {
    if (c < 0x21 || c > 0x7E) return std::nullopt;
  }
  if (target.starts_with('/')) return std::string(target);
  if (target == "*") {
    if (method == Method::Options) return std::string(target);
    return std::nullopt;
  }
  // Stays 0 when neither scheme matches, which marks the target as not absolute. The two prefixes
  // cannot be confused, as they differ at the fifth character.
  std::size_t scheme_end = 0;
  if (target.size() >= 7 && iequals(target.substr(0, 7), "http://")) scheme_end = 7;
  else if (target.size() >= 8 && iequals(target.substr(0, 8), "https://")) scheme_end = 8;
  if (scheme_end == 0) return std::nullopt;
  const std::string_view rest = target.substr(scheme_end);
  const auto path_start = rest.find_first_of("/?#");
  if (path_start == 0) return std::nullopt;  // no authority
  if (path_start == std::string_view::npos) return std::string("/");
  if (rest[path_start] == '/') return std::string(rest.substr(path_start));
  if (rest[path_start] == '?') {
    // Appended, not concatenated: g++ 12 at -O2 warns of a bound it cannot see on the latter.
    std::string origin("/");
    origin.append(rest.substr(path_start));
    return origin;
  }
  // Reached when "#" directly follows the authority.
  return std::nullopt;
}

Response Response::empty(int status) {
  Response response;
  response.status = status;
  return response;
}

Response Response::json(const core::Json& value, int status) { return json_text(value.dump(), status); }

Response Response::json_text(std::string text, int status) {
  Response response;
  response.status = status;
  response.headers.set("content-type", "application/json");
  response.body = std::move(text);
  return response;
}

// Moves the pointer, not the text, so one serialised reply can serve many responses; the const
// element type keeps them from altering it.
Response Response::json_shared(std::shared_ptr<const std::string> text, int status) {
  Response response;
  response.status = status;
  response.headers.set("content-type", "application/json");
  response.shared_body = std::move(text);
  return response;
}

Response Response::text(int status, std::string text) {
  Response response;
  response.status = status;
  response.headers.set("content-type", "text/plain; charset=utf-8");
  response.body = std::move(text);
  return response;
}

Response Response::bytes(std::string body, std::string_view content_type,
                         std::optional<std::string_view> filename) {
  Response response;
  response.headers.set("content-type", std::string(content_type));
  if (filename) {
    std::string safe;
    // The byte is unsigned so that those above 127 survive: as negative chars they would fall
    // under the `c < 32` test and accented UTF-8 names would lose letters. A name like a"b\c.pdf
    // becomes abc.pdf.
    for (unsigned char c : *filename) {
      if (c == '"' || c == '\\' || c < 32 || c == 127) continue;
      safe.push_back(static_cast<char>(c));
    }
    response.headers.set("content-disposition", "attachment; filename=\"" + safe + "\"");
  }
  response.body = std::move(body);
  return response;
}

Response Response::stream(BodyProducer producer, std::string_view content_type,
                          std::optional<std::string_view> filename) {
  Response response = bytes(std::string(), content_type, filename);
  // Held through a shared pointer, so copies of the response share one producer and its progress
  // instead of each restarting from a copied state.
  response.producer = std::make_shared<BodyProducer>(std::move(producer));
  return response;
}

Response Response::file(std::shared_ptr<const FileBody> body, std::string_view content_type,
                        std::optional<std::string_view> filename) {
  Response response = bytes(std::string(), content_type, filename);
  response.file_body = std::move(body);
  return response;
}

FileBody::~FileBody() {
  if (fd_ >= 0) ::close(fd_);
}

core::Result<std::shared_ptr<const FileBody>> FileBody::open(const std::string& path) {
  // O_CLOEXEC keeps the descriptor from being inherited by a program the process starts.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return core::fail(core::DomainError::storage(std::error_code(errno, std::generic_category()).message()));
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    // Saved before close(), which may overwrite errno and so hide the real cause.
    const int error = errno;
    ::close(fd);
    return core::fail(core::DomainError::storage(std::error_code(error, std::generic_category()).message()));
  }
  return std::make_shared<const FileBody>(fd, static_cast<std::uint64_t>(info.st_size));
}

std::optional<std::string> percent_decode_path(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // Both digits must exist: in "a%2" the "%" is at 1, and 1 + 2 reaches the size 3, so the
    // escape is refused.
    if (i + 2 >= text.size()) return std::nullopt;
    int high = hex_value(text[i + 1]);
    int low = hex_value(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    // For "%2F" this is 2 * 16 + 15 = 47, the slash. The output is not scanned again, so "%252F"
    // decodes to "%2F".
    out.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return out;
}

core::Result<std::shared_ptr<SpooledBody>> SpooledBody::create(const std::string& folder) {
  std::string pattern = (folder.empty() ? std::string(".") : folder) + "/.upload-XXXXXX";
  // mkstemp makes the file 0600 with O_EXCL under a name nobody can guess.
  const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) {
    return core::fail(core::DomainError::storage("cannot create upload file in " + folder + ": " +
                                                 std::error_code(errno, std::generic_category()).message()));
  }
  return std::shared_ptr<SpooledBody>(new SpooledBody(std::move(pattern), fd));
}

// Recognises files by name alone, and an upload in progress has the same kind of name, so this
// must run before the folder takes new uploads. A folder that cannot be opened gives 0, and an
// error while listing ends the scan with the count so far.
std::size_t remove_stale_spool_files(const std::string& folder) {
  namespace fs = std::filesystem;
  constexpr std::string_view kPrefix = ".upload-";
  std::error_code ec;
  fs::directory_iterator it(folder.empty() ? fs::path(".") : fs::path(folder), ec);
  std::size_t removed = 0;
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // mkstemp's six letters or digits after the prefix, nothing else: other dot files in the
    // data folder are not ours to remove.
    if (name.size() != kPrefix.size() + 6 || !name.starts_with(kPrefix) ||
        !std::all_of(name.begin() + static_cast<std::ptrdiff_t>(kPrefix.size()), name.end(),
                     [](unsigned char c) { return std::isalnum(c) != 0; })) {
      continue;
    }
    // Errors about one entry get their own codes; putting them in `ec` would end the whole scan.
    // The symlink test is needed because is_regular_file follows links.
    std::error_code kind;
    if (!it->is_regular_file(kind) || it->is_symlink(kind)) continue;
    std::error_code gone;
    if (fs::remove(it->path(), gone)) {
      ++removed;
      core::log::info("Removed an unfinished upload left by an earlier run: {}", it->path().string());
    }
  }
  return removed;
}

// finish() has normally closed the descriptor already, but the name is removed either way, so
// whoever needs the file must keep the object alive.
SpooledBody::~SpooledBody() {
  if (fd_ >= 0) ::close(fd_);
  ::unlink(path_.c_str());
}

// A write may take fewer bytes than offered: if 4,096 of 10,000 are accepted, the loop goes on
// with the remaining 5,904. On an error the bytes already written stay in the file.
core::Result<void> SpooledBody::put(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    // A write of zero bytes sets no errno, so it is reported as a full disk; without this case the
    // loop could spin without progress.
    if (n <= 0) {
      return core::fail(core::DomainError::storage(
          "cannot store upload: " + std::error_code(n < 0 ? errno : ENOSPC, std::generic_category()).message()));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

core::Result<void> SpooledBody::finish() {
  struct stat info {};
  if (::fstat(fd_, &info) != 0 || ::close(fd_) != 0) {
    fd_ = -1;
    return core::fail(core::DomainError::storage("cannot store upload: " +
                                                 std::error_code(errno, std::generic_category()).message()));
  }
  // Tells the destructor there is nothing left to close. Closing the old number again could hit a
  // descriptor that another thread has been given since.
  fd_ = -1;
  size_ = static_cast<std::uint64_t>(info.st_size);
  return {};
}

}  // namespace http
