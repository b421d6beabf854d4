// How the name and type a client sends with an uploaded file are kept: the name is shown in the
// inbox and handed back in download headers, so it never carries a folder or a control byte.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace portal {

// The last path segment of the sent name (after any "/" or "\"), without control characters
// (U+0000..U+001F, U+007F..U+009F) and surrounding blanks; "upload.bin" when nothing is left or
// no name was sent. "." and ".." are no names either.
std::string clean_file_name(std::optional<std::string_view> sent);

// The sent Content-Type when it is a media type ("type/subtype", tokens, parameters after ";"),
// else "application/octet-stream".
std::string clean_media_type(std::optional<std::string_view> sent);

}  // namespace portal
