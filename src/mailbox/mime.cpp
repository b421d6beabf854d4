// GMime stays inside this file: the rest of the module sees only FetchedMail.
#include "mailbox/mime.hpp"

#include <gmime/gmime.h>

#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "core/text.hpp"

namespace mailbox {

namespace {

// GMime builds an object for every header, address, parameter and part of a mail, each costing
// far more than the text it comes from: a few bytes of header take half a KiB, a part more than
// one KiB, and a 25 MiB mail of nothing but headers or empty parts would take gigabytes. GMime
// itself stops nesting parts at a depth of 1024. Real mail stays far below both bounds; counting
// every line of the mail that could be a header field, and every line that could delimit a
// part, is a cheap upper bound of what the parse would build.
constexpr std::size_t kHeaderLineBytesMax = 512 * 1024;
constexpr std::size_t kDelimiterLinesMax = 10'000;

// "Name:" at the start of the line: a field name of visible characters, then the colon.
bool looks_like_header_field(std::string_view line) {
  for (std::size_t i = 0; i < line.size(); ++i) {
    const auto c = static_cast<unsigned char>(line[i]);
    if (c == ':') return i > 0;
    if (c < 0x21 || c > 0x7E) return false;
  }
  return false;
}

bool within_parse_bounds(std::string_view raw) {
  std::size_t header_bytes = 0;
  std::size_t delimiters = 0;
  bool in_field = false;  // the line before was counted as (part of) a header field
  for (std::size_t start = 0; start < raw.size();) {
    std::size_t end = raw.find('\n', start);
    if (end == std::string_view::npos) end = raw.size();
    std::string_view line = raw.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    start = end + 1;
    if (line.size() > 2 && line.starts_with("--") && line[2] != ' ' && line[2] != '\t') {
      if (++delimiters > kDelimiterLinesMax) return false;
      in_field = false;
    } else if ((in_field && (line.starts_with(' ') || line.starts_with('\t'))) || looks_like_header_field(line)) {
      in_field = true;
      header_bytes += line.size() + 1;
      if (header_bytes > kHeaderLineBytesMax) return false;
    } else {
      in_field = false;
    }
  }
  return true;
}

void init_gmime() {
  static std::once_flag once;
  std::call_once(once, [] { g_mime_init(); });
}

// Releases a GObject reference at the end of a scope.
struct Unref {
  void operator()(void* object) const {
    if (object != nullptr) g_object_unref(object);
  }
};
template <class T>
using Owned = std::unique_ptr<T, Unref>;

std::string first_mailbox_address(InternetAddressList* list) {
  if (list == nullptr) return {};
  const int count = internet_address_list_length(list);
  for (int i = 0; i < count; ++i) {
    InternetAddress* address = internet_address_list_get_address(list, i);
    if (INTERNET_ADDRESS_IS_MAILBOX(address)) {
      const char* addr = internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(address));
      return addr != nullptr ? std::string(addr) : std::string();
    }
    if (INTERNET_ADDRESS_IS_GROUP(address)) {
      std::string inner = first_mailbox_address(internet_address_group_get_members(INTERNET_ADDRESS_GROUP(address)));
      if (!inner.empty()) return inner;
    }
  }
  return {};
}

std::string format_date(GDateTime* date) {
  gchar* wall = g_date_time_format(date, "%Y-%m-%dT%H:%M:%S");
  std::string out = wall != nullptr ? wall : "";
  g_free(wall);
  const std::int64_t offset_minutes = g_date_time_get_utc_offset(date) / G_TIME_SPAN_MINUTE;
  if (offset_minutes == 0) return out + "Z";
  const std::int64_t magnitude = std::llabs(offset_minutes);
  return out + fmt::format("{}{:02}:{:02}", offset_minutes < 0 ? '-' : '+', magnitude / 60, magnitude % 60);
}

// SVG and HTML carry script, and a receipt is never markup: such a part is dropped whatever type
// or name it was sent with (an SVG named factuur.png included). Any other bytes are the OCR's to
// judge, so a receipt in a format it reads poorly still reaches the inbox instead of vanishing.
bool is_markup(std::string_view content_type, std::string_view bytes) {
  const std::string type = core::to_lower_ascii(content_type);
  if (type.starts_with("image/svg") || type == "text/html" || type == "application/xhtml+xml") return true;
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  const std::size_t first = bytes.find_first_not_of(" \t\r\n\f\v");
  return first != std::string_view::npos && bytes[first] == '<';
}

struct PartWalk {
  std::vector<FetchedAttachment>* attachments;
};

bool is_attachment_part(GMimeObject* object) {
  if (!GMIME_IS_PART(object)) return false;
  GMimePart* part = GMIME_PART(object);
  if (g_mime_part_is_attachment(part)) return true;
  // A named part that is not the message's text: a receipt sent "inline" is still a file.
  if (g_mime_object_get_content_disposition_parameter(object, "filename") == nullptr &&
      g_mime_object_get_content_type_parameter(object, "name") == nullptr) {
    return false;
  }
  GMimeContentType* type = g_mime_object_get_content_type(object);
  return type == nullptr || !g_mime_content_type_is_type(type, "text", "*");
}

std::string decoded_content(GMimePart* part) {
  GMimeDataWrapper* content = g_mime_part_get_content(part);
  if (content == nullptr) return {};
  Owned<GMimeStream> out(g_mime_stream_mem_new());
  if (g_mime_data_wrapper_write_to_stream(content, out.get()) < 0) return {};
  GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(out.get()));
  if (bytes == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(bytes->data), bytes->len);
}

void visit_part(GMimeObject* /*parent*/, GMimeObject* object, gpointer data) {
  auto* walk = static_cast<PartWalk*>(data);
  if (!is_attachment_part(object)) return;
  FetchedAttachment attachment;
  const char* name = g_mime_object_get_content_disposition_parameter(object, "filename");
  if (name == nullptr) name = g_mime_object_get_content_type_parameter(object, "name");
  attachment.filename = name != nullptr ? name : "attachment";
  GMimeContentType* type = g_mime_object_get_content_type(object);
  if (g_mime_object_get_header(object, "Content-Type") == nullptr || type == nullptr) {
    attachment.content_type = "application/octet-stream";
  } else {
    const char* media = g_mime_content_type_get_media_type(type);
    const char* sub = g_mime_content_type_get_media_subtype(type);
    attachment.content_type = media != nullptr ? media : "application";
    if (sub != nullptr && *sub != '\0') attachment.content_type += std::string("/") + sub;
  }
  if (!is_supported_attachment(attachment.content_type, attachment.filename)) return;
  attachment.bytes = decoded_content(GMIME_PART(object));
  if (is_markup(attachment.content_type, attachment.bytes)) return;
  walk->attachments->push_back(std::move(attachment));
}

}  // namespace

std::optional<FetchedMail> parse_mail(std::string_view raw, const std::string& reading_time) {
  if (!within_parse_bounds(raw)) return std::nullopt;
  init_gmime();
  Owned<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(raw.data(), raw.size()));
  Owned<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
  Owned<GMimeMessage> message(g_mime_parser_construct_message(parser.get(), nullptr));
  if (!message) return std::nullopt;
  // The bytes are parsed; the stream's copy of them goes now rather than with the message.
  parser.reset();
  stream.reset();

  FetchedMail mail;
  mail.sender = first_mailbox_address(g_mime_message_get_from(message.get()));
  if (const char* subject = g_mime_message_get_subject(message.get())) mail.subject = subject;
  GDateTime* date = g_mime_message_get_date(message.get());
  mail.received_at = date != nullptr ? format_date(date) : reading_time;
  PartWalk walk{&mail.attachments};
  g_mime_message_foreach(message.get(), visit_part, &walk);
  return mail;
}

}  // namespace mailbox
