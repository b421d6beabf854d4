// Reading one fetched message: sender, subject, date and the attachments that can hold a receipt.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "mailbox/mail.hpp"

namespace mailbox {

// The message read from its raw bytes, or nullopt when the MIME parser cannot read it or the
// mail holds far more header lines or part delimiters than real mail does. An attachment is kept
// when is_supported_attachment() holds for its type and name, unless it is SVG or HTML by its type
// or its first bytes (an SVG file named .png is dropped). `reading_time` stands in for a missing or
// unreadable Date: header.
std::optional<FetchedMail> parse_mail(std::string_view raw, const std::string& reading_time);

// The RFC 3339 form of a Date: header's own wall-clock time and offset ("...Z" for a zero
// offset); nullopt when the header cannot be read.
std::optional<std::string> rfc3339_of_mail_date(std::string_view header);

}  // namespace mailbox
