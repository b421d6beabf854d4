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

}  // namespace mailbox
