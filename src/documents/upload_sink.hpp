// A large document upload, taken as it arrives: the first part's bytes go straight into a new
// file instead of memory. For a company that keeps its documents as files, that file lies beside
// the company folders and the disk is asked to write it out while the rest is still on its way,
// so that storing the document later waits for little more than the last pieces; for one that
// keeps them in the database, it lies beside the database and its bytes go into the row a piece
// at a time. The multipart framing around those bytes stays in memory, and the route reads the
// part's name and headers from it as from any body.
//
// The sink is chosen from the request head, before anyone is signed in: it decides nothing. Where
// the bytes end up is decided by the route once the caller is checked; a sink whose file is not
// taken removes it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/message.hpp"

namespace storage {
class Pool;
}

namespace documents {

class UploadSink final : public http::BodySink {
 public:
  // A sink writing into a new private file in `folder`, for a multipart body with `boundary`;
  // with `write_out`, the disk is asked to write the file out as it grows.
  static core::Result<std::shared_ptr<UploadSink>> create(const std::filesystem::path& folder, std::string boundary,
                                                          bool write_out);
  ~UploadSink() override;
  UploadSink(const UploadSink&) = delete;
  UploadSink& operator=(const UploadSink&) = delete;

  core::Result<void> put(std::string_view bytes) override;
  core::Result<void> finish() override;

  // The body without the first part's bytes, and the offset they were cut out at. When the first
  // part was never found (a body that breaks the format), the whole body, and no file content.
  const std::string& framing() const { return framing_; }
  std::size_t cut() const { return cut_; }
  bool content_in_file() const { return state_ == State::Content || state_ == State::After; }

  // The file holding the first part's bytes; removed with the sink.
  const std::string& file_path() const { return file_->path(); }
  std::uint64_t content_size() const { return written_; }

 private:
  enum class State { Head, Whole, Content, After };
  UploadSink(std::shared_ptr<http::SpooledBody> file, std::string boundary, bool write_out);
  core::Result<void> put_content(std::string_view bytes);
  core::Result<void> write_content(std::string_view bytes);

  std::string delimiter_;  // CRLF "--" boundary: where the first part's bytes end
  std::shared_ptr<http::SpooledBody> file_;
  bool write_out_;
  std::unique_ptr<class StagingWriter> writer_;  // null when no thread could be started: written inline
  std::string framing_;
  std::size_t cut_ = 0;
  std::string carry_;  // the last bytes of the content, held back while a delimiter may begin in them
  std::uint64_t written_ = 0;
  State state_ = State::Head;
};

// Where the staged uploads of the storage root `root` are written.
std::filesystem::path upload_staging_folder(const std::filesystem::path& root);

// The sink for the document upload `head` when it is a large multipart one; null for a smaller or
// different body (it then stays in memory), and for an upload to a company whose documents stay in
// an in-memory database.
std::shared_ptr<http::BodySink> upload_sink_for(storage::Pool& pool, const http::Request& head);

// Removes the staged uploads a process ended mid-upload left behind; call it before the server
// takes uploads.
void remove_stale_uploads(storage::Pool& pool);

}  // namespace documents
