// The warning before a booking that looks like one already stored: the same debit total, a debit
// line on the same account with the same amount as the new booking's largest debit line, and a
// date within three days either side.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/decimal.hpp"
#include "core/result.hpp"
#include "decode/record.hpp"
#include "storage/db.hpp"
#include "storage/records.hpp"

namespace journal {

struct DuplicateCandidate {
  std::int64_t id = 0;
  std::string date;  // as stored, "%Y-%m-%d"
  std::string description;
  std::string journal_id;
  core::Decimal amount;  // the new booking's debit total, at its own scale
};
constexpr auto describe(decode::Tag<DuplicateCandidate>) {
  using R = DuplicateCandidate;
  return decode::record<R>("DuplicateCandidate", decode::required("id", &R::id), decode::required("date", &R::date),
                           decode::required("description", &R::description),
                           decode::required("journal_id", &R::journal_id), decode::required("amount", &R::amount));
}

// At most this many earlier bookings are examined, and at most kCandidatesMax reported.
inline constexpr std::int64_t kExaminedMax = 10;
inline constexpr std::size_t kCandidatesMax = 3;

// The earlier bookings of the company that look like this one, latest first. Reads only.
// Line amounts are matched by their text, as stored ("500" is not "500.00"); debit totals by
// value. A booking without a positive debit total never looks like anything.
core::Result<std::vector<DuplicateCandidate>> find_duplicate_candidates(storage::Pool& pool,
                                                                        std::string_view company_id,
                                                                        const storage::Transaction& transaction);

}  // namespace journal
