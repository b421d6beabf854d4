/*
 * Builds the review mark of a booking and writes it to the transactions table. The status is not
 * checked on the way, so callers test it with is_review_status or pass a known word.
 */
#include "journal/review.hpp"

#include "http/admit.hpp"

namespace journal {

bool is_review_status(std::string_view status) {
  return status == "open" || status == "question" || status == "approved";
}

std::string reviewer_of(const http::Request& request) {
  if (auto user = http::session_user(request)) return *user;
  return "system";
}

ReviewMark review_mark(std::string status, std::optional<std::string> note, std::string_view reviewer,
                       std::string_view now) {
  ReviewMark mark;
  // Compared before the move below, which leaves status without a dependable value.
  const bool open = status == "open";
  mark.status = std::move(status);
  mark.note = std::move(note);
  if (!open) {
    mark.reviewed_at = std::string(now);
    mark.reviewed_by = std::string(reviewer);
  }
  return mark;
}

core::Result<bool> write_review(storage::Pool& pool, std::string_view company_id, std::int64_t id,
                                const ReviewMark& mark) {
  auto changed = TRY(pool.write([&](storage::Connection& c) {
    // All four columns are overwritten, so reopening a booking also drops its earlier time and
    // reviewer.
    return c.execute(
        "UPDATE transactions SET review_status = ?1, review_note = ?2, reviewed_at = ?3, reviewed_by = ?4 "
        "WHERE company_id = ?5 AND id = ?6",
        mark.status, mark.note, mark.reviewed_at, mark.reviewed_by, company_id, id);
  }));
  return changed > 0;
}

}  // namespace journal
