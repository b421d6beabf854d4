/*
 * Runs the tesseract program on an image held in memory and returns the recognised text, and reads
 * the program's version banner. A run checks the image and the language list first, then works
 * inside a private temporary folder that holds both the input image and the text file the program
 * writes. Failures come back as message strings. Successful version probes are kept in a map by
 * program path, shared between threads under a mutex; a run whose program cannot be launched drops
 * the entry for that path, so the next query probes again.
 */
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <system_error>

#include "core/text.hpp"
#include "documents/files.hpp"
#include "documents/ocr_engines.hpp"
#include "documents/process.hpp"

namespace documents {

namespace {

namespace fs = std::filesystem;

std::string errno_text(int error) { return std::error_code(error, std::generic_category()).message(); }

// A private folder for one run's files, removed with them when the run ends however it ends.
class RunFolder {
 public:
  static std::expected<RunFolder, std::string> create() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = (tmp != nullptr && *tmp != '\0' ? std::string(tmp) : std::string("/tmp"));
    // mkdtemp overwrites the six X characters in place, so after the call `pattern` holds the name
    // of the folder created.
    pattern += "/quorvane-ocr-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) return std::unexpected(errno_text(errno));
    return RunFolder(fs::path(pattern));
  }
  // The source's path must end up empty: its destructor runs too, and would otherwise delete the
  // folder the new object now owns.
  RunFolder(RunFolder&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  RunFolder& operator=(RunFolder&&) = delete;
  ~RunFolder() {
    if (path_.empty()) return;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  explicit RunFolder(fs::path path) : path_(std::move(path)) {}
  fs::path path_;
};

// Creates the file readable and writable by its owner alone; O_EXCL makes an existing name an
// error, so nothing already there is overwritten.
std::expected<void, std::string> write_exclusive(const fs::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(errno_text(errno));
  std::size_t written = 0;
  while (written < bytes.size()) {
    // One write may take fewer bytes than asked, so the loop goes on from `written`; a call
    // interrupted by a signal is simply repeated.
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved before close, which may change errno.
      const int error = errno;
      ::close(fd);
      return std::unexpected(errno_text(error));
    }
    written += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return std::unexpected(errno_text(errno));
  return {};
}

// Copies valid sequences unchanged and puts U+FFFD in place of each byte at which none decodes,
// moving on by one byte. The bytes 'a', 0xFF, 'b' become 'a', U+FFFD, 'b'.
std::string replace_invalid_utf8(std::string_view text) {
  std::string out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto decoded = core::decode_utf8(text, pos);
    if (!decoded) {
      out += "\xEF\xBF\xBD";
      ++pos;
      continue;
    }
    out.append(text.substr(pos, decoded->length));
    pos += decoded->length;
  }
  return out;
}

}  // namespace

// Accepts names of ASCII letters, digits and underscores joined by single plus signs. "deu+eng"
// passes; "", "+eng", "deu++eng" and "deu+" fail, because `expect_name` is still true where a name
// is due. Dashes and slashes are refused, so the value can be neither an option nor a path.
bool valid_ocr_languages(std::string_view languages) {
  if (languages.empty()) return false;
  bool expect_name = true;
  for (char c : languages) {
    const bool name_char = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    if (name_char) {
      expect_name = false;
    } else if (c == '+' && !expect_name) {
      expect_name = true;
    } else {
      return false;
    }
  }
  return !expect_name;
}

std::expected<std::string, std::string> run_tesseract(const std::string& binary, std::string_view image,
                                                      std::string_view languages, std::chrono::milliseconds timeout) {
  const auto kind = sniff_document_type(image);
  if (!kind || !is_raster(*kind)) return std::unexpected("unsupported image");
  const std::string langs = core::is_blank(languages) ? std::string("eng") : std::string(languages);
  if (!valid_ocr_languages(langs)) return std::unexpected("invalid languages");

  auto folder = RunFolder::create();
  if (!folder) return std::unexpected("cannot write temp file: " + folder.error());
  const fs::path input = folder->path() / ("input." + std::string(extension_of(*kind)));
  // Given without a suffix: tesseract adds ".txt" itself, which is why the result is read from
  // "out.txt" below.
  const fs::path output_base = folder->path() / "out";
  if (auto written = write_exclusive(input, image); !written) {
    return std::unexpected("cannot write temp file: " + written.error());
  }
  // One thread per run: requests already run side by side, and OpenMP's spinning workers slow
  // a busy machine down many times over.
  auto run = run_process(binary, {input.string(), output_base.string(), "-l", langs}, timeout, {"OMP_THREAD_LIMIT=1"});
  if (!run) {
    // A cached banner would otherwise go on reporting a program that no longer starts.
    if (run.error().kind == ProcessError::Kind::Launch) forget_tesseract_version(binary);
    if (run.error().kind == ProcessError::Kind::Launch) return std::unexpected("tesseract failed to launch: " + run.error().text);
    return std::unexpected("tesseract " + run.error().text);
  }
  if (!run->success()) {
    // The program's error output may hold any bytes, so it is repaired to keep the message valid
    // UTF-8; the recognised text below is refused instead.
    return std::unexpected("tesseract exited with " + run->status_text() + ": " + replace_invalid_utf8(run->err));
  }
  std::ifstream in(output_base.string() + ".txt", std::ios::binary);
  if (!in) return std::unexpected("cannot read tesseract output: No such file or directory");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!core::is_valid_utf8(text)) return std::unexpected("cannot read tesseract output: stream did not contain valid UTF-8");
  return text;
}

std::expected<std::string, std::string> tesseract_version(const std::string& binary, std::chrono::milliseconds timeout) {
  auto run = run_process(binary, {"--version"}, timeout);
  if (!run) return std::unexpected("cannot run tesseract at " + binary + ": " + run.error().text);
  // Joins both output streams, since the banner may come on either; a stream that is not valid
  // UTF-8 counts as empty. Only the first line is kept, or the whole text when it has no newline.
  std::string text = core::is_valid_utf8(run->out) ? run->out : std::string();
  if (core::is_valid_utf8(run->err)) text += run->err;
  const std::string_view first = std::string_view(text).substr(0, text.find('\n'));
  const std::string_view banner = core::trim_unicode(first);
  if (banner.empty()) return std::unexpected("tesseract returned no version banner");
  return std::string(banner);
}

namespace {

std::mutex probes_mutex;
std::map<std::string, std::string, std::less<>> probed_versions;  // by program path

}  // namespace

std::expected<std::string, std::string> cached_tesseract_version(const std::string& binary) {
  {
    std::lock_guard lock(probes_mutex);
    if (auto found = probed_versions.find(binary); found != probed_versions.end()) return found->second;
  }
  // The probe runs without the lock, so a slow program does not hold up lookups of other paths.
  // Two threads may therefore probe the same path at once, and the later result replaces the
  // earlier. Failures are not stored, so the next call tries again.
  auto probe = tesseract_version(binary);
  if (probe) {
    std::lock_guard lock(probes_mutex);
    probed_versions.insert_or_assign(binary, *probe);
  }
  return probe;
}

void forget_tesseract_version(const std::string& binary) {
  std::lock_guard lock(probes_mutex);
  probed_versions.erase(binary);
}

}  // namespace documents
