// Reading a company's fiscal year for the audit file: whole into memory (the accountant package),
// or as a stream of pieces from cursors in one read transaction (the download), so a year of any
// size leaves in constant memory.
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

// Everything the writer needs of one year: posted bookings of the year per journal (newest
// number first), journals without any left out, and a journal id that bookings name without a
// journal row written as a memorial journal described by its id; the company block from the companies row where
// it is filled, header dates from the year's periods when it has them (else 1 January and 31
// December). Validation "error.invalid_date" for a year outside the calendar.
core::Result<XafExportData> build_xaf_export_data(storage::Pool& pool, std::string_view company_id,
                                                  std::int32_t year);

// Checks what would refuse the export (the year's dates) and returns the producer of the file's
// bytes. The producer borrows a connection at its first piece and holds one read transaction
// until the last one, so the control figures and the lines show the same moment; it gives the
// connection back after the last piece, after a failure, or when it is dropped unfinished.
core::Result<http::BodyProducer> open_xaf_export_stream(std::shared_ptr<storage::Pool> pool,
                                                        std::string company_id, std::int32_t year);

}  // namespace xaf
