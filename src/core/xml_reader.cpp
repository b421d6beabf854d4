#include "core/xml_reader.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "core/xml_text.hpp"

namespace core::xml {

namespace {

// A reference longer than this is not held back for the next piece; it fails as written.
constexpr std::size_t kReferenceBytesMax = 32;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool is_name_start(char c) {
  const auto u = static_cast<unsigned char>(c);
  return (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || u == '_' || u == ':' || u >= 0x80;
}

bool is_name_char(char c) {
  const auto u = static_cast<unsigned char>(c);
  return is_name_start(c) || (u >= '0' && u <= '9') || u == '-' || u == '.';
}

// Bytes of the name that starts at `text`, 0 when none starts there.
std::size_t name_length(std::string_view text) {
  if (text.empty() || !is_name_start(text.front())) return 0;
  std::size_t n = 1;
  while (n < text.size() && is_name_char(text[n])) ++n;
  return n;
}

std::string printable(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (u >= 0x20 && u < 0x7F) return std::string(1, c);
  return fmt::format("\\x{:02X}", u);
}

std::string not_allowed(unsigned code, std::size_t line, std::size_t column) {
  return fmt::format("character U+{:04X} not allowed in XML at line {} column {}", code, line, column);
}

// CR LF and lone CR become LF, as an XML processor hands text to its application.
void append_normalised(std::string& out, std::string_view raw) {
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '\r') {
      out += raw[i];
      continue;
    }
    out += '\n';
    if (i + 1 < raw.size() && raw[i + 1] == '\n') ++i;
  }
}

}  // namespace

std::string_view local_part(std::string_view name) {
  const auto colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

std::string position_text(std::string_view text, std::size_t offset) {
  std::size_t line = 1;
  std::size_t column = 1;
  const std::size_t end = std::min(text.size(), offset);
  for (std::size_t i = 0; i < end; ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      ++column;
    }
  }
  return fmt::format("line {} column {}", line, column);
}

std::expected<std::string, std::string> attribute_value(std::string_view raw, bool resolve) {
  std::string converted;
  converted.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (c == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n') ++i;
    converted += c == '\r' || c == '\n' || c == '\t' ? ' ' : c;
  }
  if (!resolve) return converted;
  std::string out;
  out.reserve(converted.size());
  if (auto resolved = append_xml_resolved(out, converted); !resolved) return std::unexpected(resolved.error());
  return out;
}

PullReader::PullReader(std::string_view document, const Limits& limits)
    : whole_(document), data_(document.data()), size_(document.size()), source_done_(true), limits_(limits) {}

PullReader::PullReader(Source source, const Limits& limits) : source_(std::move(source)), limits_(limits) {
  // Room for a chunk behind one tag of the longest allowed length.
  buffer_.resize(std::max<std::size_t>(limits_.chunk_bytes, 1) + limits_.tag_bytes_max);
  data_ = buffer_.data();
}

std::optional<std::string_view> PullReader::attribute(std::string_view local) const {
  for (const Attribute& a : attributes_) {
    if (local_part(a.name) == local) return a.raw_value;
  }
  return std::nullopt;
}

std::expected<void, std::string> PullReader::append_text(std::string& out) const {
  if (event_ == Event::CData) {
    append_normalised(out, raw_);
    return {};
  }
  std::size_t fault = 0;
  std::expected<void, std::string> resolved;
  if (raw_.find('\r') == std::string_view::npos) {
    resolved = append_xml_resolved(out, raw_, &fault);
  } else {
    std::string normalised;
    append_normalised(normalised, raw_);
    resolved = append_xml_resolved(out, normalised);
    // Line ends are no part of a reference: the piece as written refuses the same one, at the
    // offset that places it.
    std::string unused;
    if (!resolved) (void)append_xml_resolved(unused, raw_, &fault);
  }
  if (resolved) return {};
  // The piece begins where its event does.
  std::size_t line = event_line_;
  std::size_t column = event_column_;
  for (const char c : raw_.substr(0, fault)) {
    if (c == '\n') {
      ++line;
      column = 1;
    } else if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) {
      ++column;
    }
  }
  return std::unexpected(fmt::format("{} at line {} column {}", resolved.error(), line, column));
}

std::unexpected<std::string> PullReader::fail(std::string reason) const {
  count_lines_to(absolute(pos_));
  // A character XML does not allow before the fault stands first in the document.
  if (forbidden_) return std::unexpected(*forbidden_);
  return std::unexpected(fmt::format("{} at line {} column {}", reason, line_, column_));
}

void PullReader::count_lines_to(std::size_t position) const {
  if (position <= counted_to_) return;
  for (std::size_t i = counted_to_ - dropped_, end = position - dropped_; i < end; ++i) {
    const auto u = static_cast<unsigned char>(data_[i]);
    if (u >= 0x20 && u < 0x80) {
      ++column_;
    } else if (u == '\n') {
      ++line_;
      column_ = 1;
    } else if (u < 0x20) {
      if (u != '\t' && u != '\r' && !forbidden_) forbidden_ = not_allowed(u, line_, column_);
      ++column_;
    } else if ((u & 0xC0) != 0x80) {
      if (u == 0xEF) after_ef_ = dropped_ + i + 1;
      ++column_;
    } else {
      // U+FFFE and U+FFFF are EF BF BE and EF BF BF; the column already counts their lead byte.
      const std::size_t at = dropped_ + i;
      if (after_ef_bf_ != 0 && after_ef_bf_ == at && (u == 0xBE || u == 0xBF) && !forbidden_) {
        forbidden_ = not_allowed(u == 0xBE ? 0xFFFE : 0xFFFF, line_, column_ - 1);
      }
      if (after_ef_ != 0 && after_ef_ == at && u == 0xBF) after_ef_bf_ = at + 1;
    }
  }
  counted_to_ = position;
}

std::expected<void, std::string> PullReader::counted_to_pos() const {
  count_lines_to(absolute(pos_));
  if (forbidden_) return std::unexpected(*forbidden_);
  return {};
}

std::expected<void, std::string> PullReader::refill() {
  // What was read before pos_ is not needed again: move the rest to the front and fill behind it.
  if (pos_ > 0) {
    if (auto counted = counted_to_pos(); !counted) return counted;
    std::memmove(buffer_.data(), data_ + pos_, size_ - pos_);
    dropped_ += pos_;
    size_ -= pos_;
    pos_ = 0;
  }
  while (!source_done_ && size_ < buffer_.size()) {
    auto got = source_(buffer_.data() + size_, buffer_.size() - size_);
    if (!got) return std::unexpected(got.error());
    if (*got == 0) {
      source_done_ = true;
      break;
    }
    size_ += *got;
    if (size_ - pos_ >= limits_.chunk_bytes) break;
  }
  return {};
}

std::expected<bool, std::string> PullReader::ensure(std::size_t count) {
  while (size_ - pos_ < count) {
    if (source_done_) return false;
    if (size_ - pos_ >= buffer_.size()) return fail(fmt::format("a tag longer than {} bytes", limits_.tag_bytes_max));
    const std::size_t before = size_ - pos_;
    if (auto filled = refill(); !filled) return std::unexpected(filled.error());
    if (size_ - pos_ == before && source_done_) return false;
  }
  return true;
}

std::expected<Event, std::string> PullReader::next() {
  auto event = next_event();
  if (!event) return event;
  // Every byte of the event is looked at before it is handed out.
  if (auto counted = counted_to_pos(); !counted) return std::unexpected(counted.error());
  return event;
}

std::expected<Event, std::string> PullReader::next_event() {
  if (pop_pending_) {
    pop_pending_ = false;
    open_.resize(open_at_.back());
    open_at_.pop_back();
    if (open_at_.empty()) finished_ = true;
  }
  if (finished_) return event_ = Event::End;
  attributes_.clear();
  raw_ = {};
  if (empty_element_) {
    empty_element_ = false;
    name_ = std::string_view(open_).substr(open_at_.back());
    pop_pending_ = true;
    return event_ = Event::EndElement;
  }
  if (in_cdata_) return read_cdata();
  for (;;) {
    if (open_at_.empty()) {
      if (auto skipped = skip_prolog_space(); !skipped) return std::unexpected(skipped.error());
    }
    auto available = ensure(1);
    if (!available) return std::unexpected(available.error());
    if (!*available) {
      if (open_at_.empty()) return fail("no document element");
      return fail(fmt::format("the document ends inside <{}>", std::string_view(open_).substr(open_at_.back())));
    }
    // What was read over (a comment, a processing instruction) is looked at first.
    if (auto counted = counted_to_pos(); !counted) return std::unexpected(counted.error());
    event_line_ = line_;
    event_column_ = column_;
    if (data_[pos_] != '<') return read_text();
    auto markup = read_markup();
    if (!markup) return std::unexpected(markup.error());
    if (*markup) return **markup;
  }
}

std::expected<void, std::string> PullReader::skip_prolog_space() {
  for (;;) {
    auto available = ensure(1);
    if (!available) return std::unexpected(available.error());
    if (!*available) return {};
    if (absolute(pos_) == 0) {
      // A byte-order mark may open the document; only UTF-8 is read.
      auto three = ensure(3);
      if (!three) return std::unexpected(three.error());
      const std::string_view head(data_ + pos_, std::min<std::size_t>(3, size_ - pos_));
      if (head == "\xEF\xBB\xBF") {
        pos_ += 3;
        continue;
      }
      if (head.starts_with("\xFF\xFE") || head.starts_with("\xFE\xFF")) return fail("the document is not UTF-8");
    }
    while (pos_ < size_ && is_space(data_[pos_])) ++pos_;
    if (pos_ == size_) continue;
    if (data_[pos_] == '<') return {};
    return fail("character data before the document element");
  }
}

std::expected<std::optional<Event>, std::string> PullReader::read_markup() {
  auto two = ensure(2);
  if (!two) return std::unexpected(two.error());
  if (!*two) return fail("the document ends inside a tag");
  const char second = data_[pos_ + 1];
  if (second == '/') return read_end_tag();
  if (second == '?') {
    pos_ += 2;
    if (auto skipped = skip_past("?>", "processing instruction"); !skipped) return std::unexpected(skipped.error());
    return std::nullopt;
  }
  if (second != '!') return read_start_tag();

  auto head_available = ensure(9);
  if (!head_available) return std::unexpected(head_available.error());
  const std::string_view head(data_ + pos_, std::min<std::size_t>(9, size_ - pos_));
  if (head.starts_with("<!--")) {
    pos_ += 4;
    if (auto skipped = skip_past("-->", "comment"); !skipped) return std::unexpected(skipped.error());
    return std::nullopt;
  }
  if (head == "<![CDATA[") {
    if (open_at_.empty()) return fail("a CDATA section outside the document element");
    pos_ += 9;
    in_cdata_ = true;
    return read_cdata();
  }
  if (head == "<!DOCTYPE") {
    if (root_seen_) return fail("a document type declaration inside the document");
    if (!limits_.document_type_allowed) return fail("DTD not allowed");
    pos_ += 9;
    if (auto skipped = skip_document_type(); !skipped) return std::unexpected(skipped.error());
    return std::nullopt;
  }
  return fail("unexpected markup `<!`");
}

std::expected<void, std::string> PullReader::skip_past(std::string_view terminator, std::string_view what) {
  for (;;) {
    const std::string_view here(data_ + pos_, size_ - pos_);
    if (const auto found = here.find(terminator); found != std::string_view::npos) {
      pos_ += found + terminator.size();
      return {};
    }
    // Keep what could be the start of the terminator.
    pos_ = std::max(pos_, size_ - std::min(size_, terminator.size() - 1));
    auto more = ensure(terminator.size());
    if (!more) return std::unexpected(more.error());
    if (!*more) return fail(fmt::format("unterminated {}", what));
  }
}

std::expected<void, std::string> PullReader::skip_document_type() {
  // Read over, never interpreted: quoted literals, and an internal subset in brackets with its
  // own quoted literals and comments, up to the closing ">".
  char quote = 0;
  bool subset = false;
  for (;;) {
    auto available = ensure(1);
    if (!available) return std::unexpected(available.error());
    if (!*available) return fail("unterminated document type declaration");
    const char c = data_[pos_];
    if (quote != 0) {
      ++pos_;
      if (c == quote) quote = 0;
      continue;
    }
    if (c == '"' || c == '\'') {
      quote = c;
      ++pos_;
      continue;
    }
    if (subset && c == '<') {
      auto four = ensure(4);
      if (!four) return std::unexpected(four.error());
      if (std::string_view(data_ + pos_, std::min<std::size_t>(4, size_ - pos_)) == "<!--") {
        pos_ += 4;
        if (auto skipped = skip_past("-->", "comment"); !skipped) return std::unexpected(skipped.error());
        continue;
      }
    }
    ++pos_;
    if (c == '[') subset = true;
    if (c == ']') subset = false;
    if (c == '>' && !subset) return {};
  }
}

std::expected<Event, std::string> PullReader::read_start_tag() {
  if (!is_name_start(data_[pos_ + 1])) return fail(fmt::format("invalid character `{}` after `<`", printable(data_[pos_ + 1])));
  // Find the closing ">" outside quoted attribute values; the whole tag must fit the limit.
  std::size_t at = pos_ + 1;
  char quote = 0;
  for (;;) {
    if (at == size_) {
      const std::size_t scanned = at - pos_;
      if (scanned > limits_.tag_bytes_max) return fail(fmt::format("a tag longer than {} bytes", limits_.tag_bytes_max));
      auto more = ensure(scanned + 1);
      if (!more) return std::unexpected(more.error());
      if (!*more) return fail("the document ends inside a tag");
      at = pos_ + scanned;
    }
    const char c = data_[at];
    if (quote != 0) {
      const void* found = std::memchr(data_ + at, quote, size_ - at);
      if (found == nullptr) {
        at = size_;
        continue;
      }
      at = static_cast<std::size_t>(static_cast<const char*>(found) - data_) + 1;
      quote = 0;
      continue;
    }
    if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '>') {
      break;
    } else if (c == '<') {
      pos_ = at;
      return fail("unexpected `<` inside a tag");
    }
    ++at;
  }
  if (at - pos_ > limits_.tag_bytes_max) return fail(fmt::format("a tag longer than {} bytes", limits_.tag_bytes_max));
  const std::size_t end = at;  // the ">"
  const std::string_view tag(data_ + pos_ + 1, end - pos_ - 1);

  const std::size_t name_bytes = name_length(tag);
  const std::string_view name = tag.substr(0, name_bytes);
  std::size_t i = name_bytes;
  bool empty = false;
  for (;;) {
    const std::size_t space_start = i;
    while (i < tag.size() && is_space(tag[i])) ++i;
    if (i == tag.size()) break;
    if (tag[i] == '/') {
      if (i + 1 != tag.size()) return fail(fmt::format("unexpected `/` in <{}>", name));
      empty = true;
      break;
    }
    if (i == space_start) return fail(fmt::format("invalid character `{}` in <{}>", printable(tag[i]), name));
    const std::size_t attribute_bytes = name_length(tag.substr(i));
    if (attribute_bytes == 0) return fail(fmt::format("invalid character `{}` in <{}>", printable(tag[i]), name));
    const std::string_view attribute_name = tag.substr(i, attribute_bytes);
    i += attribute_bytes;
    while (i < tag.size() && is_space(tag[i])) ++i;
    if (i == tag.size() || tag[i] != '=') return fail(fmt::format("attribute `{}` without a value", attribute_name));
    ++i;
    while (i < tag.size() && is_space(tag[i])) ++i;
    if (i == tag.size() || (tag[i] != '"' && tag[i] != '\'')) {
      return fail(fmt::format("the value of attribute `{}` is not quoted", attribute_name));
    }
    const char q = tag[i];
    const std::size_t close = tag.find(q, i + 1);
    if (close == std::string_view::npos) return fail(fmt::format("unterminated value of attribute `{}`", attribute_name));
    if (attributes_.size() >= limits_.attributes_max) {
      return fail(fmt::format("more than {} attributes on <{}>", limits_.attributes_max, name));
    }
    attributes_.push_back({attribute_name, tag.substr(i + 1, close - i - 1)});
    i = close + 1;
  }

  if (++elements_ > limits_.elements_max) return fail(fmt::format("more than {} elements", limits_.elements_max));
  if (open_at_.size() >= limits_.depth_max) {
    return fail(fmt::format("elements nested deeper than {} levels", limits_.depth_max));
  }
  open_at_.push_back(open_.size());
  open_.append(name);
  root_seen_ = true;
  empty_element_ = empty;
  name_ = name;
  pos_ = end + 1;
  return event_ = Event::StartElement;
}

std::expected<Event, std::string> PullReader::read_end_tag() {
  std::size_t scanned = 2;
  const void* found = nullptr;
  for (;;) {
    found = std::memchr(data_ + pos_ + scanned, '>', size_ - pos_ - scanned);
    if (found != nullptr) break;
    scanned = size_ - pos_;
    if (scanned > limits_.tag_bytes_max) return fail(fmt::format("a tag longer than {} bytes", limits_.tag_bytes_max));
    auto more = ensure(scanned + 1);
    if (!more) return std::unexpected(more.error());
    if (!*more) return fail("the document ends inside a tag");
  }
  const std::size_t end = static_cast<std::size_t>(static_cast<const char*>(found) - data_);
  const std::string_view tag(data_ + pos_ + 2, end - pos_ - 2);
  const std::size_t name_bytes = name_length(tag);
  const std::string_view name = tag.substr(0, name_bytes);
  std::size_t i = name_bytes;
  while (i < tag.size() && is_space(tag[i])) ++i;
  if (name_bytes == 0 || i != tag.size()) return fail(fmt::format("malformed end tag </{}>", tag));
  if (open_at_.empty()) return fail(fmt::format("end tag </{}> without a start tag", name));
  const std::string_view open = std::string_view(open_).substr(open_at_.back());
  if (name != open) return fail(fmt::format("end tag </{}> does not match <{}>", name, open));
  name_ = open;
  pop_pending_ = true;
  pos_ = end + 1;
  return event_ = Event::EndElement;
}

std::expected<Event, std::string> PullReader::read_text() {
  for (;;) {
    const void* found = std::memchr(data_ + pos_, '<', size_ - pos_);
    std::size_t end = found != nullptr ? static_cast<std::size_t>(static_cast<const char*>(found) - data_) : size_;
    if (found == nullptr && !source_done_) {
      // The next piece starts with a reference or a line end that this one would cut in two.
      const std::size_t look_from = end - std::min(end - pos_, kReferenceBytesMax);
      const void* amp = memrchr(data_ + look_from, '&', end - look_from);
      if (amp != nullptr) {
        const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(amp) - data_);
        if (std::memchr(data_ + at, ';', end - at) == nullptr) end = at;
      }
      if (end > pos_ && data_[end - 1] == '\r') --end;
      if (end == pos_) {
        auto more = ensure(size_ - pos_ + 1);
        if (!more) return std::unexpected(more.error());
        continue;
      }
    }
    raw_ = std::string_view(data_ + pos_, end - pos_);
    pos_ = end;
    return event_ = Event::Text;
  }
}

std::expected<Event, std::string> PullReader::read_cdata() {
  for (;;) {
    const std::string_view here(data_ + pos_, size_ - pos_);
    if (const auto found = here.find("]]>"); found != std::string_view::npos) {
      raw_ = here.substr(0, found);
      pos_ += found + 3;
      in_cdata_ = false;
      return event_ = Event::CData;
    }
    if (source_done_) return fail("unterminated CDATA section");
    // Hold back what could start the terminator or a CR LF pair.
    std::size_t end = size_ - std::min<std::size_t>(size_ - pos_, 2);
    if (end > pos_ && data_[end - 1] == '\r') --end;
    if (end > pos_) {
      raw_ = std::string_view(data_ + pos_, end - pos_);
      pos_ = end;
      return event_ = Event::CData;
    }
    auto more = ensure(size_ - pos_ + 1);
    if (!more) return std::unexpected(more.error());
    if (!*more) return fail("unterminated CDATA section");
  }
}

std::expected<void, std::string> PullReader::skip_element() {
  const std::size_t depth = open_at_.size();
  for (;;) {
    auto event = next();
    if (!event) return std::unexpected(event.error());
    if (*event == Event::EndElement && open_at_.size() == depth) return {};
    if (*event == Event::End) return fail("the document ends inside an element");
  }
}

std::size_t start_tags(std::string_view text, std::size_t enough) {
  // Most texts hold fewer "<" than the limit allows start tags: one quick count settles them.
  // It counts in blocks of bytes small enough for a byte-wide sum, which compilers vectorise.
  std::size_t any = 0;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = std::min(text.size(), at + 255);
    unsigned char block = 0;
    for (; at < end; ++at) block = static_cast<unsigned char>(block + (text[at] == '<'));
    any += block;
  }
  if (any <= enough) return any;
  std::size_t count = 0;
  for (std::size_t at = text.find('<'); at != std::string_view::npos; at = text.find('<', at + 1)) {
    const char next = at + 1 < text.size() ? text[at + 1] : '\0';
    if (next != '/' && next != '!' && next != '?') ++count;
  }
  return count;
}

}  // namespace core::xml
