// Telling approvers by e-mail that a request waits for them. A notice never changes the outcome
// for its caller: failures end in a log line.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/result.hpp"
#include "storage/db.hpp"

namespace approvals {

// What the request is about.
struct BookingMailTarget {
  std::int64_t transaction_id = 0;
  std::string journal_id;
  std::string description;
};
struct EntityChangeMailTarget {
  std::string entity_type;
  std::string operation;
  std::optional<std::string> entity_id;  // absent for a create
};
using ApprovalMailTarget = std::variant<BookingMailTarget, EntityChangeMailTarget>;

// One notice owed to an approver group, for one rule that matched. The engine hands these back
// so that they are sent only after the database work they announce has been committed.
struct ApprovalNotice {
  std::string company_id;
  std::string approver_group_id;
  std::string rule_name;
  std::string mode;  // "hard" or "soft"
  ApprovalMailTarget target;
};

struct ApprovalMail {
  std::string subject;
  std::string body;
};

// Recipients of one notice are capped; a group larger than this is told in part, with a warning.
inline constexpr std::size_t kRecipientsMax = 200;

// The Dutch subject and body. Control characters in the subject (a journal or entity id with a
// line break) become spaces, since a header cannot carry them.
ApprovalMail compose_approval_mail(std::string_view rule_name, std::string_view mode,
                                   const ApprovalMailTarget& target);

// Whether approval mail goes out for the company: "approval.notify.email" (the company's, else
// company default's, else "true") is exactly "1" or "true".
bool approval_mail_enabled(storage::Pool& pool, std::string_view company_id);

// The distinct non-empty e-mail addresses of the active members of the group in the company,
// at most kRecipientsMax of them.
core::Result<std::vector<std::string>> approval_mail_recipients(storage::Pool& pool, std::string_view company_id,
                                                                std::string_view approver_group_id);

// Mails every recipient of the notice, one after another, when the settings allow it. Waits until
// the last recipient has been tried; never fails.
void notify_approvers(storage::Pool& pool, std::string_view company_id, std::string_view approver_group_id,
                      std::string_view rule_name, std::string_view mode, const ApprovalMailTarget& target);
void notify_approvers(storage::Pool& pool, const ApprovalNotice& notice);
// Each notice in order. Call it after the commit, with no pooled connection held.
void send_approval_notices(storage::Pool& pool, std::span<const ApprovalNotice> notices);

}  // namespace approvals
