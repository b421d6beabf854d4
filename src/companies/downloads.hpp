// The copy of the database that its download is sent from, seen from outside the download.
#pragma once

#include <cstddef>
#include <string>

namespace companies {

// Removes the copies (and their journals) that a process ended during a database download left
// in the database's folder: only regular files named as the download names them. Call it at
// start, before the server takes requests. How many went.
std::size_t remove_stale_download_copies(const std::string& folder);

}  // namespace companies
