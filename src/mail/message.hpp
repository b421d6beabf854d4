// Outgoing mail as text: one mailbox parsed from a setting or a caller's recipient, and the whole
// RFC 5322 message (headers and a single plain-text UTF-8 part) ready for the SMTP client.
//
// Header values never carry a line break: a CR or LF in an address, a display name or the subject
// is refused, because a line break there would let the text add headers or recipients of its own.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "core/time.hpp"

namespace mail {

struct Mailbox {
  std::string display_name;  // may be empty
  std::string address;       // local-part@domain, ASCII

  // "Name <a@b.nl>" or "a@b.nl", the display name quoted or encoded as needed.
  std::string header_text() const;
};

// One mailbox: "a@b.nl", "Name <a@b.nl>" or "\"Name, Inc\" <a@b.nl>". Refuses an empty text,
// a list of addresses, control characters (line breaks included) and addresses outside plain
// ASCII; the error says why.
std::expected<Mailbox, std::string> parse_mailbox(std::string_view text);

struct OutgoingMessage {
  Mailbox from;
  Mailbox to;
  std::string subject;
  std::string body;  // plain text, UTF-8; line ends of any kind become CRLF
};

// The message with Date, Message-ID, From, To, Subject, MIME-Version, Content-Type
// "text/plain; charset=utf-8" and Content-Transfer-Encoding (7bit when the body is short-lined
// ASCII, quoted-printable otherwise). A subject outside ASCII is written as RFC 2047 encoded
// words. Fails when the subject holds a line break.
std::expected<std::string, std::string> build_message(const OutgoingMessage& message, const core::Timestamp& date);

// A file sent along with the text: multipart/mixed, the text part first, then the file as an
// attachment in base64 under its name (RFC 2231 encoded when not plain ASCII).
struct Attachment {
  std::string filename;
  std::string content_type;  // "application/octet-stream" when it is not a type/subtype token
  std::string_view bytes;
};
std::expected<std::string, std::string> build_message(const OutgoingMessage& message, const core::Timestamp& date,
                                                      const Attachment& attachment);

// "Thu, 01 May 2025 10:00:00 +0000".
std::string rfc5322_date(const core::Timestamp& instant);

}  // namespace mail
