// The mailbox intake's own types: a company's IMAP settings, one message taken from the server,
// the client's error, the filter set that decides which messages are taken, and the test of
// which attachments can hold a receipt.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mailbox {

struct MailboxConfig {
  std::string host;
  std::string username;
  std::string password;  // a secret: never logged, never part of an error text
  std::string folder = "INBOX";
  std::uint16_t port = 993;
  bool use_tls = true;  // the settings loader always sets it; there is no plain mode
};

struct FetchedAttachment {
  std::string filename;
  std::string content_type;
  std::string bytes;
};

struct FetchedMail {
  std::string sender;       // the address of the first mailbox of From:, without display name
  std::string subject;      // decoded
  std::string received_at;  // the Date: header in RFC 3339, in the sender's own offset
  std::vector<FetchedAttachment> attachments;  // only the kept ones, in part order
  std::uint32_t uid = 0;
  std::uint32_t uidvalidity = 0;  // of the selected folder, so a recreated folder's UIDs are new keys
};

struct MailboxError {
  enum class Kind { Connection, Login, FolderSelect, Search, Fetch, MailParse };
  Kind kind = Kind::Connection;
  std::string cause;
  // "IMAP connection failed: <cause>", "IMAP login failed: <cause>", ...
  std::string display() const;
};

enum class AttachmentRequirement { Any, Yes, No };

struct FilterRule {
  std::vector<std::string> sender_needles;
  std::vector<std::string> subject_needles;
  AttachmentRequirement require_attachment = AttachmentRequirement::Any;
};

struct FilterSet {
  std::vector<FilterRule> rules;  // enabled filters, by sort_order then id
  bool whitelist = false;
};

// The comma-separated items of a pattern, each trimmed of Unicode white space, empty ones left
// out, case kept. An absent pattern gives none.
std::vector<std::string> split_pattern_list(const std::optional<std::string>& pattern);

// "yes" -> Yes, "no" -> No, anything else -> Any.
AttachmentRequirement attachment_requirement_of(std::string_view stored);

// A content type beginning with "image/" or exactly "application/pdf" (ASCII case ignored), or a
// file name ending in .pdf, .png, .jpg, .tif, .jpeg, .tiff or .webp.
bool is_supported_attachment(std::string_view content_type, std::string_view filename);

// The first enabled rule whose sender, subject and attachment criteria all hold takes the message;
// without one, permissive mode takes it when it has a kept attachment and whitelist mode refuses it.
bool mailbox_filter_matches(const FilterSet& filters, const FetchedMail& mail);

}  // namespace mailbox
