#include "http/spool_files.hpp"

#include "storage/db.hpp"

namespace http {

std::optional<std::string> spool_folder(const storage::DatabaseUrl& url) {
  const auto file = url.file();
  if (!file) return std::nullopt;
  return file->has_parent_path() ? file->parent_path().string() : std::string(".");
}

LargeBody spooled_body(std::size_t bytes_max, std::shared_ptr<const storage::Pool> pool) {
  LargeBody large;
  large.bytes_max = bytes_max;
  large.sink = [pool = std::move(pool)](const Request&) -> core::Result<std::shared_ptr<BodySink>> {
    const auto folder = spool_folder(pool->url());
    if (!folder) return std::shared_ptr<BodySink>();
    return std::shared_ptr<BodySink>(TRY(SpooledBody::create(*folder)));
  };
  return large;
}

}  // namespace http
