// The files in which the server spools large request bodies (see SpooledBody) and streamed
// replies: where they go for a database, a route's large body spooled there, and the clean-up
// seen from outside a running server.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "http/server.hpp"

namespace storage {
class Pool;
struct DatabaseUrl;
}  // namespace storage

namespace http {

// Removes the spool files that a process ended mid-upload left in `folder`: only regular files
// named as SpooledBody names them. Call it before the server takes uploads. How many went.
std::size_t remove_stale_spool_files(const std::string& folder);

// Where the bodies of the database at `url` are spooled: the database's own folder, where there
// is room for a copy of it; nullopt for an in-memory database.
std::optional<std::string> spool_folder(const storage::DatabaseUrl& url);

// A new private file (mode 0600) in `folder`, open for reading and writing, that has no name:
// made without one where the file system can, else named at random and unlinked at once. It
// goes away with its descriptor, which the caller owns.
core::Result<int> open_unnamed_file(const std::string& folder);

// A route's large body (up to `bytes_max`) written to a private file in that folder as it
// arrives (Request::body_file); kept in memory for an in-memory database.
LargeBody spooled_body(std::size_t bytes_max, std::shared_ptr<const storage::Pool> pool);

}  // namespace http
