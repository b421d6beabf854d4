// The files in which the server spools large request bodies (see SpooledBody), seen from outside
// a running server.
#pragma once

#include <cstddef>
#include <string>

namespace http {

// Removes the spool files that a process ended mid-upload left in `folder`: only regular files
// named as SpooledBody names them. Call it before the server takes uploads. How many went.
std::size_t remove_stale_spool_files(const std::string& folder);

}  // namespace http
