/*
 * Decides which fetched mails are taken in, and turns stored filter text and mailbox errors into
 * usable form. Sender and subject are lowered once per mail and compared with the rules in turn:
 * the conditions inside one rule must hold together, while one matching rule is enough. If none
 * matches, the whitelist flag and the attachment count decide. The functions share no state and
 * can be called in any order.
 */
#include <fmt/format.h>

#include "core/text.hpp"
#include "mailbox/mail.hpp"

namespace mailbox {

namespace {

// Lower case and without the dot, because they are compared with the lowered text after a file
// name's last dot.
constexpr std::string_view kSupportedExtensions[] = {"pdf", "png", "jpg", "tif", "jpeg", "tiff", "webp"};

// At least one needle, trimmed and lowered, is not empty and occurs in the lowered haystack; no
// needles at all means the rule sets no condition on that field.
bool criterion_holds(const std::vector<std::string>& needles, const std::string& lowered_haystack) {
  if (needles.empty()) return true;
  for (const auto& needle : needles) {
    const std::string lowered = core::to_lower_unicode(core::trim_unicode(needle));
    // A blank needle is passed over, so a list holding only " " matches nothing, whereas an empty
    // list sets no condition.
    if (!lowered.empty() && lowered_haystack.find(lowered) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

std::string MailboxError::display() const {
  switch (kind) {
    case Kind::Connection: return fmt::format("IMAP connection failed: {}", cause);
    case Kind::Login: return fmt::format("IMAP login failed: {}", cause);
    case Kind::FolderSelect: return fmt::format("IMAP folder select failed: {}", cause);
    case Kind::Search: return fmt::format("IMAP search failed: {}", cause);
    case Kind::Fetch: return fmt::format("IMAP fetch failed: {}", cause);
    case Kind::MailParse: return fmt::format("Mail parse failed: {}", cause);
  }
  return cause;
}

// " a, ,b" gives "a" and "b"; no pattern gives an empty list.
std::vector<std::string> split_pattern_list(const std::optional<std::string>& pattern) {
  std::vector<std::string> items;
  if (!pattern) return items;
  for (std::string_view piece : core::split(*pattern, ',')) {
    const std::string_view trimmed = core::trim_unicode(piece);
    if (!trimmed.empty()) items.emplace_back(trimmed);
  }
  return items;
}

AttachmentRequirement attachment_requirement_of(std::string_view stored) {
  if (stored == "yes") return AttachmentRequirement::Yes;
  if (stored == "no") return AttachmentRequirement::No;
  return AttachmentRequirement::Any;
}

// The name is the fallback for vague types: application/octet-stream with "Scan.PDF" passes
// through "pdf".
bool is_supported_attachment(std::string_view content_type, std::string_view filename) {
  const std::string type = core::to_lower_ascii(content_type);
  if (type.starts_with("image/") || type == "application/pdf") return true;
  const std::string name = core::to_lower_ascii(filename);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos) return false;
  const std::string_view extension = std::string_view(name).substr(dot + 1);
  for (auto supported : kSupportedExtensions) {
    if (extension == supported) return true;
  }
  return false;
}

bool mailbox_filter_matches(const FilterSet& filters, const FetchedMail& mail) {
  const std::size_t kept = mail.attachments.size();
  const std::string sender = core::to_lower_unicode(mail.sender);
  const std::string subject = core::to_lower_unicode(mail.subject);
  for (const auto& rule : filters.rules) {
    if (!criterion_holds(rule.sender_needles, sender)) continue;
    if (!criterion_holds(rule.subject_needles, subject)) continue;
    if (rule.require_attachment == AttachmentRequirement::Yes && kept == 0) continue;
    if (rule.require_attachment == AttachmentRequirement::No && kept != 0) continue;
    return true;
  }
  // Reached when no rule matched or there are none: a whitelist then refuses the mail, otherwise
  // one attachment is enough.
  return !filters.whitelist && kept >= 1;
}

}  // namespace mailbox
