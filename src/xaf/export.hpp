// Reading a company's fiscal year for the audit file as a stream of pieces from cursors in one
// read transaction (the download and the accountant package), so a year of any size leaves in
// constant memory.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "http/message.hpp"
#include "storage/db.hpp"
#include "xaf/writer.hpp"

namespace xaf {

// Checks what would refuse the export (the year's dates) and returns the producer of the file's
// bytes. The producer borrows a connection at its first piece and holds one read transaction
// until the last one, so the control figures and the lines show the same moment; it gives the
// connection back after the last piece, after a failure, or when it is dropped unfinished.
core::Result<http::BodyProducer> open_xaf_export_stream(std::shared_ptr<storage::Pool> pool,
                                                        std::string company_id, std::int32_t year);

}  // namespace xaf
