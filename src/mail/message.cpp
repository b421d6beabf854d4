/*
 * Turns two mailboxes, a subject, a text and an optional file into one message string with CRLF
 * line ends. parse_mailbox splits and checks a mailbox; message_head checks the texts bound for
 * headers once more and writes the headers that both message forms share. append_text_part then
 * adds the text, as 7bit or quoted-printable depending on its content, and the attachment form
 * sets that part and a base64 part between boundary lines. Errors are returned as plain text, and
 * no state is kept between calls.
 */
#include "mail/message.hpp"

#include <cctype>

#include <fmt/format.h>

#include "core/crypto.hpp"
#include "core/text.hpp"
#include "core/uuid.hpp"

namespace mail {

namespace {

constexpr std::size_t kAddressLengthMax = 254;
constexpr std::size_t kLocalPartLengthMax = 64;
constexpr std::size_t kDisplayNameLengthMax = 256;
// 3992 bytes, measured on the subject as given and not on its longer encoded form.
constexpr std::size_t kSubjectLengthMax = 998 * 4;
// RFC 2045: encoded lines of at most 76 characters.
constexpr std::size_t kQuotedPrintableLineMax = 76;
// RFC 2047: an encoded word is at most 75 characters.
constexpr std::size_t kEncodedWordPayloadMax = 42;  // bytes of UTF-8 per word: 56 base64 characters
// RFC 5322: a line of at most 998 characters.
constexpr std::size_t kLineLengthMax = 998;

bool is_control(unsigned char c) { return c < 0x20 || c == 0x7f; }

// The dot is not among these characters: check_address allows it separately, and needs_quotes has
// a name with a dot quoted.
bool is_atext(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-/=?^_`{|}~").find(static_cast<char>(c)) != std::string_view::npos;
}

// Judges the syntax only and looks nothing up, so a single-label domain such as the one in
// a@localhost passes.
std::expected<void, std::string> check_address(std::string_view address) {
  if (address.empty()) return std::unexpected(std::string("the address is empty"));
  if (address.size() > kAddressLengthMax) return std::unexpected(std::string("the address is too long"));
  const auto at = address.rfind('@');
  if (at == std::string_view::npos) return std::unexpected(fmt::format("'{}' has no @", address));
  const std::string_view local = address.substr(0, at);
  const std::string_view domain = address.substr(at + 1);
  if (local.empty() || local.size() > kLocalPartLengthMax) {
    return std::unexpected(fmt::format("'{}' has no valid local part", address));
  }
  // Dot-atom only: no quoted local parts, no leading, trailing or doubled dots.
  if (local.front() == '.' || local.back() == '.' || local.find("..") != std::string_view::npos) {
    return std::unexpected(fmt::format("'{}' has no valid local part", address));
  }
  for (unsigned char c : local) {
    if (c != '.' && !is_atext(c)) return std::unexpected(fmt::format("'{}' has an invalid character", address));
  }
  if (domain.empty()) return std::unexpected(fmt::format("'{}' has no domain", address));
  // A bracketed literal needs at least one character inside, so [] is refused. The inside is
  // tested for forbidden characters only, not read as an IP address.
  if (domain.front() == '[') {
    if (domain.back() != ']' || domain.size() < 3) return std::unexpected(fmt::format("'{}' has no valid domain", address));
    for (unsigned char c : domain.substr(1, domain.size() - 2)) {
      if (c <= ' ' || c >= 0x7f || c == '[' || c == ']' || c == '\\') {
        return std::unexpected(fmt::format("'{}' has no valid domain", address));
      }
    }
    return {};
  }
  for (auto label : core::split(domain, '.')) {
    // 63 is the DNS limit for one label.
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
      return std::unexpected(fmt::format("'{}' has no valid domain", address));
    }
    for (unsigned char c : label) {
      if (!(std::isalnum(c) || c == '-')) return std::unexpected(fmt::format("'{}' has no valid domain", address));
    }
  }
  return {};
}

// The display name as written, with the quotes and quoted-pair escapes of a quoted string removed.
std::expected<std::string, std::string> read_display_name(std::string_view text) {
  text = core::trim(text);
  if (text.empty()) return std::string();
  if (text.front() == '"') {
    if (text.size() < 2 || text.back() != '"') return std::unexpected(std::string("unbalanced quotes in the name"));
    std::string name;
    // Stops before the closing quote. A backslash gives way to the character after it, so "a\"b"
    // reads as a"b, while a bare quote inside is refused.
    for (std::size_t i = 1; i + 1 < text.size(); ++i) {
      char c = text[i];
      if (c == '\\' && i + 2 < text.size()) c = text[++i];
      else if (c == '"') return std::unexpected(std::string("unbalanced quotes in the name"));
      name.push_back(c);
    }
    return name;
  }
  // Outside quotes a comma or another special would mean a list or a group, not one mailbox.
  for (char c : text) {
    if (std::string_view(",;:<>@[]\"\\").find(c) != std::string_view::npos) {
      return std::unexpected(std::string("a single mailbox is expected"));
    }
  }
  return std::string(text);
}

// The name must not be empty, because its first and last characters are read; header_text returns
// earlier for an empty one. A dot or a comma calls for quotes, so J. Smith is written as "J.
// Smith".
bool needs_quotes(std::string_view name) {
  for (unsigned char c : name) {
    if (!(is_atext(c) || c == ' ')) return true;
  }
  return name.front() == ' ' || name.back() == ' ';
}

bool is_ascii(std::string_view text) {
  for (unsigned char c : text) {
    if (c >= 0x80) return false;
  }
  return true;
}

// RFC 2047 "B" encoded words of UTF-8, never splitting a character, joined by folding white space.
std::string encoded_words(std::string_view text) {
  // Each round of the outer loop writes one word. 42 bytes give 56 base64 characters, and the
  // markers around them add 12, so a word has at most 68 of the 75 characters allowed.
  std::string out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = pos;
    while (end < text.size()) {
      auto decoded = core::decode_utf8(text, end);
      // A byte that does not decode counts as a character of length 1, so the loop still moves on.
      const std::size_t length = decoded ? decoded->length : 1;
      // With 41 bytes taken, a two-byte character would make 43, so it starts the next word. The
      // test end > pos lets every word take at least one character, without which the outer loop
      // could stand still.
      if (end + length - pos > kEncodedWordPayloadMax && end > pos) break;
      end += length;
    }
    if (!out.empty()) out += "\r\n ";
    out += "=?UTF-8?B?" + core::base64_encode(text.substr(pos, end - pos)) + "?=";
    pos = end;
  }
  return out;
}

// Chooses one of three forms for a non-empty name. Encoded words are written without quotes,
// because mail readers do not decode them inside a quoted string.
std::string encode_phrase(std::string_view name) {
  if (!is_ascii(name)) return encoded_words(name);
  if (!needs_quotes(name)) return std::string(name);
  std::string quoted = "\"";
  for (char c : name) {
    if (c == '"' || c == '\\') quoted.push_back('\\');
    quoted.push_back(c);
  }
  quoted.push_back('"');
  return quoted;
}

// Lines of the body without their ends; CRLF, LF and a lone CR all end a line.
std::vector<std::string_view> body_lines(std::string_view body) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (body[i] == '\r' || body[i] == '\n') {
      lines.push_back(body.substr(start, i - start));
      // Skips the LF of a CRLF pair, which would otherwise add an empty line. Two LFs in a row do
      // give one: "a\n\nb" has three lines, the middle one empty.
      if (body[i] == '\r' && i + 1 < body.size() && body[i + 1] == '\n') ++i;
      start = i + 1;
    }
  }
  // A body that ends with a line break gets no extra empty line, and an empty body has no lines at
  // all.
  if (start < body.size()) lines.push_back(body.substr(start));
  return lines;
}

// One unfit line sends the whole body to quoted-printable. CR and LF cannot occur here, since
// body_lines has already cut the text at them.
bool plain_seven_bit(const std::vector<std::string_view>& lines) {
  for (auto line : lines) {
    if (line.size() > kLineLengthMax) return false;
    for (unsigned char c : line) {
      if (c >= 0x80 || c == 0 || (is_control(c) && c != '\t')) return false;
    }
  }
  return true;
}

// Quoted-printable (RFC 2045 6.7): soft line breaks keep every line at 76 characters or fewer,
// and white space at a line's end is encoded so that no transport can strip it.
std::string quoted_printable(const std::vector<std::string_view>& lines) {
  std::string out;
  for (auto line : lines) {
    std::size_t column = 0;
    for (std::size_t i = 0; i < line.size(); ++i) {
      const unsigned char c = static_cast<unsigned char>(line[i]);
      const bool last = i + 1 == line.size();
      std::string piece;
      // The equals sign starts an escape, so it is written as =3D itself. A space or tab stays as
      // it is unless it ends the line, where it becomes =20 or =09.
      if ((c >= 33 && c <= 126 && c != '=') || ((c == ' ' || c == '\t') && !last)) {
        piece.push_back(static_cast<char>(c));
      } else {
        piece = fmt::format("={:02X}", c);
      }
      // Room for the piece and, unless this is the line's end, a soft break "=".
      const std::size_t reserve = last ? 0 : 1;
      // At column 75 a plain character in mid-line needs 75 + 1 + 1 = 77, so the soft break comes
      // first; as the last character it needs 76 and still fits. The piece is added whole, so an
      // escape is not split over two lines.
      if (column + piece.size() + reserve > kQuotedPrintableLineMax) {
        out += "=\r\n";
        column = 0;
      }
      out += piece;
      column += piece.size();
    }
    out += "\r\n";
  }
  return out;
}

// Gives the part of the Message-ID after the @. A missing domain or a bracketed literal is
// replaced by a fixed name.
std::string message_id_domain(const Mailbox& from) {
  const auto at = from.address.rfind('@');
  std::string domain = at == std::string::npos ? std::string() : from.address.substr(at + 1);
  if (domain.empty() || domain.front() == '[') domain = "quorvane.localhost";
  return domain;
}

}  // namespace

std::string Mailbox::header_text() const {
  if (display_name.empty()) return address;
  return encode_phrase(display_name) + " <" + address + ">";
}

std::expected<Mailbox, std::string> parse_mailbox(std::string_view text) {
  // Runs on the raw text, before the trim, so that a line break at either end is refused instead
  // of being cut off unnoticed.
  for (unsigned char c : text) {
    if (c == '\r' || c == '\n') return std::unexpected(std::string("line breaks are not allowed"));
    if (is_control(c) && c != '\t') return std::unexpected(std::string("control characters are not allowed"));
  }
  text = core::trim(text);
  if (text.empty()) return std::unexpected(std::string("the address is empty"));

  Mailbox mailbox;
  if (text.back() == '>') {
    const auto open = text.rfind('<');
    if (open == std::string_view::npos) return std::unexpected(std::string("unbalanced angle brackets"));
    auto name = read_display_name(text.substr(0, open));
    if (!name) return std::unexpected(name.error());
    // Counted in bytes, after quotes and escapes have been removed.
    if (name->size() > kDisplayNameLengthMax) return std::unexpected(std::string("the name is too long"));
    if (!core::is_valid_utf8(*name)) return std::unexpected(std::string("the name is not valid UTF-8"));
    mailbox.display_name = std::move(*name);
    mailbox.address = std::string(core::trim(text.substr(open + 1, text.size() - open - 2)));
  } else {
    mailbox.address = std::string(text);
  }
  if (!is_ascii(mailbox.address)) return std::unexpected(std::string("only ASCII addresses are supported"));
  for (char c : mailbox.address) {
    if (c == ',' || c == ';') return std::unexpected(std::string("a single mailbox is expected"));
    if (c == ' ' || c == '\t' || c == '<' || c == '>' || c == '"') {
      return std::unexpected(fmt::format("'{}' is not an address", mailbox.address));
    }
  }
  if (auto checked = check_address(mailbox.address); !checked) return std::unexpected(checked.error());
  return mailbox;
}

std::string rfc5322_date(const core::Timestamp& instant) {
  static constexpr std::array<std::string_view, 7> kDays{"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
  static constexpr std::array<std::string_view, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const auto civil = instant.utc();
  // Weekdays and months count from 1 and the tables from 0: a Thursday is weekday 4 and reads
  // kDays[3]. The offset can be fixed at +0000 because the fields are taken in UTC.
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} +0000", kDays[civil.date.iso_weekday() - 1],
                     civil.date.day(), kMonths[civil.date.month() - 1], civil.date.year(), civil.hour, civil.minute,
                     civil.second);
}

namespace {

// The headers from Date to MIME-Version.
std::expected<std::string, std::string> message_head(const OutgoingMessage& message, const core::Timestamp& date) {
  for (unsigned char c : message.subject) {
    if (c == '\r' || c == '\n') return std::unexpected(std::string("the subject must not hold a line break"));
    if (is_control(c) && c != '\t') return std::unexpected(std::string("the subject must not hold control characters"));
  }
  if (message.subject.size() > kSubjectLengthMax) return std::unexpected(std::string("the subject is too long"));
  // Header texts are checked again here: a Mailbox may have been built without parse_mailbox.
  for (const Mailbox* mailbox : {&message.from, &message.to}) {
    // Stricter than parse_mailbox, which lets a tab inside a display name through: here a tab
    // stops the message too.
    for (unsigned char c : mailbox->display_name + mailbox->address) {
      if (is_control(c)) return std::unexpected(std::string("an address must not hold control characters"));
    }
  }
  auto uuid = core::new_uuid_v4();
  if (!uuid) return std::unexpected(uuid.error().display());

  // An ASCII subject with =? in it is encoded as well, since a reader could take it for an encoded
  // word. The 9 is the length of "Subject: ", which leaves 989 bytes for a subject written plainly
  // on one line.
  const bool plain_subject = is_ascii(message.subject) && message.subject.find("=?") == std::string::npos &&
                             message.subject.size() + 9 <= kLineLengthMax;
  std::string out;
  out += "Date: " + rfc5322_date(date) + "\r\n";
  out += "Message-ID: <" + *uuid + "@" + message_id_domain(message.from) + ">\r\n";
  out += "From: " + message.from.header_text() + "\r\n";
  out += "To: " + message.to.header_text() + "\r\n";
  out += "Subject: " + (plain_subject ? message.subject : encoded_words(message.subject)) + "\r\n";
  out += "MIME-Version: 1.0\r\n";
  return out;
}

// Content-Type and transfer encoding of the text, a blank line, the encoded text.
void append_text_part(std::string& out, std::string_view body) {
  // The caller must have ended the line before this. In a message without a file these two headers
  // continue the main ones; in a multipart message they open the part that follows the boundary
  // line.
  out += "Content-Type: text/plain; charset=utf-8\r\n";
  const auto lines = body_lines(body);
  if (plain_seven_bit(lines)) {
    out += "Content-Transfer-Encoding: 7bit\r\n\r\n";
    for (auto line : lines) {
      out += line;
      out += "\r\n";
    }
  } else {
    out += "Content-Transfer-Encoding: quoted-printable\r\n\r\n";
    out += quoted_printable(lines);
  }
}

// The characters of a MIME token. Spaces, control characters, quotes and separators are left out,
// so a text of these alone can stand unquoted in a header.
bool is_token_char(unsigned char c) {
  return c > 0x20 && c < 0x7f && std::string_view("()<>@,;:\\\"/[]?=").find(static_cast<char>(c)) == std::string_view::npos;
}

// "type/subtype" of token characters, else the generic type.
std::string checked_content_type(std::string_view type) {
  const auto slash = type.find('/');
  // Needs text on both sides of the first slash. A second slash is no token character, so a/b/c
  // falls back to the generic type, and so does text/plain; charset=x because of its semicolon and
  // space.
  bool valid = slash != std::string_view::npos && slash > 0 && slash + 1 < type.size();
  for (std::size_t i = 0; valid && i < type.size(); ++i) {
    if (i != slash && !is_token_char(static_cast<unsigned char>(type[i]))) valid = false;
  }
  return valid ? std::string(type) : std::string("application/octet-stream");
}

// filename="…" for plain names, RFC 2231 filename*=UTF-8''… otherwise.
std::string disposition_name(std::string_view name) {
  bool plain = !name.empty();
  for (unsigned char c : name) {
    // The quote and the backslash fail this test, so the quoted form below needs no escaping.
    if (!is_token_char(c) && c != ' ') plain = false;
  }
  if (plain) return "filename=\"" + std::string(name) + "\"";
  std::string encoded;
  for (unsigned char c : name) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_') {
      encoded += static_cast<char>(c);
    } else {
      // Works byte by byte on the name as given: a/b.txt becomes a%2Fb.txt, and é in UTF-8 becomes
      // %C3%A9.
      encoded += fmt::format("%{:02X}", c);
    }
  }
  return "filename*=UTF-8''" + encoded;
}

// Packs three bytes into 24 bits and writes them as four characters of six bits. Missing bytes
// count as zero and their characters become =, so the single byte A (0x41) gives QQ==.
void append_base64(std::string& out, std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::size_t column = 0;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::uint32_t b0 = static_cast<unsigned char>(bytes[i]);
    const std::uint32_t b1 = i + 1 < bytes.size() ? static_cast<unsigned char>(bytes[i + 1]) : 0;
    const std::uint32_t b2 = i + 2 < bytes.size() ? static_cast<unsigned char>(bytes[i + 2]) : 0;
    const std::uint32_t triple = (b0 << 16) | (b1 << 8) | b2;
    out += kAlphabet[(triple >> 18) & 63];
    out += kAlphabet[(triple >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(triple >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? kAlphabet[triple & 63] : '=';
    column += 4;
    // 76 characters are 19 groups, or 57 bytes. A full line ends here and resets the column, so
    // the last line gets its CRLF only once, after the loop.
    if (column >= 76) {
      out += "\r\n";
      column = 0;
    }
  }
  if (column > 0) out += "\r\n";
}

}  // namespace

std::expected<std::string, std::string> build_message(const OutgoingMessage& message, const core::Timestamp& date) {
  auto out = message_head(message, date);
  if (!out) return out;
  append_text_part(*out, message.body);
  return out;
}

std::expected<std::string, std::string> build_message(const OutgoingMessage& message, const core::Timestamp& date,
                                                      const Attachment& attachment) {
  // Comes before any building. disposition_name would only percent-encode such characters, whereas
  // here the whole message is refused.
  for (unsigned char c : attachment.filename) {
    if (is_control(c)) return std::unexpected(std::string("the file name must not hold control characters"));
  }
  auto out = message_head(message, date);
  if (!out) return out;
  // A second UUID, separate from the one in the Message-ID.
  auto uuid = core::new_uuid_v4();
  if (!uuid) return std::unexpected(uuid.error().display());
  // A boundary of a fresh UUID cannot occur in base64 or quoted-printable text ("=_" never does).
  const std::string boundary = "=_qv_" + *uuid;
  *out += "Content-Type: multipart/mixed; boundary=\"" + boundary + "\"\r\n\r\n";
  *out += "--" + boundary + "\r\n";
  // Ends with a CRLF even for an empty body, so the next boundary starts on a line of its own, as
  // multipart needs.
  append_text_part(*out, message.body);
  *out += "--" + boundary + "\r\n";
  *out += "Content-Type: " + checked_content_type(attachment.content_type) + "\r\n";
  *out += "Content-Transfer-Encoding: base64\r\n";
  *out += "Content-Disposition: attachment; " + disposition_name(attachment.filename) + "\r\n\r\n";
  // Adds nothing for an empty file; the closing boundary then follows the blank line after the
  // headers.
  append_base64(*out, attachment.bytes);
  *out += "--" + boundary + "--\r\n";
  return out;
}

}  // namespace mail
