// A streamed reply made whole before it is sent: in memory up to a bound, past it in an unnamed
// spool file, within the spooled bytes of all replies and the free room of the spool's disk.
// Used by the server's sessions alone (session_reply.cpp).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/result.hpp"
#include "http/message.hpp"
#include "http/places.hpp"

namespace http {

struct MadeBody {
  std::string memory;
  std::shared_ptr<const FileBody> file;  // set instead of `memory` past its bound
};

// Where a reply may go: the bound of memory, the spool's folder with its bytes and the free room
// kept on its disk, and the charge of the reply being made.
struct SpoolRoom {
  std::size_t memory_bytes_max = 0;
  const std::string& folder;
  SpoolBytes& spooled;
  std::uint64_t disk_free_bytes_min = 0;
  SpoolCharge& charge;
};

// Runs the producer to its end into memory or a spool file. `made_change`: the request has
// changed something, so its reply may pass the spool's byte bound (never the disk's free room).
// `spool_refused` is set when the failure is the spool's bound, or the disk's room for a reply
// that changed nothing: a refusal for a busy server rather than a fault.
core::Result<MadeBody> make_body_whole(BodyProducer& producer, const SpoolRoom& room, bool made_change,
                                       bool& spool_refused);

// The spooled replies have reached their bound, or the disk under them its free room.
bool spool_is_short(const SpoolBytes& spooled, const std::string& folder, std::uint64_t disk_free_bytes_min);

}  // namespace http
