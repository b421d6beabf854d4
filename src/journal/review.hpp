// The review mark of a booking: "open", "question" or "approved", with a note, and for the last
// two the time and the reviewer. The mark never touches amounts or lines, so it may be set in a
// closed period and needs no approval.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "http/app_state.hpp"
#include "http/message.hpp"
#include "storage/db.hpp"

namespace journal {

// Exactly one of the three words; letter case and blanks count.
bool is_review_status(std::string_view status);

// Who signs a review: the verified user of the request's session, "system" when there is none
// (single-user mode). Never the unverified text of a header.
std::string reviewer_of(const http::Request& request);

struct ReviewMark {
  std::string status;
  std::optional<std::string> note;
  std::optional<std::string> reviewed_at;  // set with the reviewer for "question" and "approved"
  std::optional<std::string> reviewed_by;
};

// The mark for a status at `now` (RFC 3339); "open" carries neither time nor reviewer.
ReviewMark review_mark(std::string status, std::optional<std::string> note, std::string_view reviewer,
                       std::string_view now);

// Writes the mark on one booking; false when the company has no booking with that number.
core::Result<bool> write_review(storage::Pool& pool, std::string_view company_id, std::int64_t id,
                                const ReviewMark& mark);

}  // namespace journal
