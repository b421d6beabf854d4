// A pull reader of XML for documents that arrive from outside (bank statements, spreadsheet
// parts): it hands out one event at a time and keeps no tree, so what a document costs is what
// its reader decides to keep. Everything it does is bounded: the nesting depth, the number of
// elements, the length of one tag and its attributes, and, when it reads from a source, a buffer
// of fixed size; a document beyond a bound is refused with a reason, never followed.
//
// Character data is handed out as it stands, in pieces that never split a reference or a line
// end; append_text() resolves the five predefined entities and numeric character references and
// refuses every other reference, so no entity can expand. A character XML does not allow (a
// control character other than tab, line feed and carriage return, U+FFFE or U+FFFF) is refused
// wherever it stands, in character data, a tag, a comment or the prolog, before the event that
// holds it is handed out; so is a reference to one. A document type declaration is refused
// unless the limits allow it, and then skipped unread. Nothing after the end tag of the document
// element is read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace core::xml {

struct Limits {
  std::size_t depth_max = 64;
  std::size_t elements_max = 1'000'000;
  std::size_t tag_bytes_max = 64 * 1024;  // one start tag with all its attributes
  std::size_t attributes_max = 256;       // on one element
  bool document_type_allowed = false;     // skipped unread when allowed, refused otherwise
  std::size_t chunk_bytes = 64 * 1024;    // read from a source at a time
};

// Fills `buffer` with up to `size` further bytes of the document: how many, 0 at its end, or why
// the bytes cannot be had.
using Source = std::function<std::expected<std::size_t, std::string>(char* buffer, std::size_t size)>;

enum class Event : std::uint8_t {
  StartElement,  // name(), attributes(); an empty element is followed by its EndElement
  EndElement,    // name()
  Text,          // raw(): a piece of character data, references unresolved
  CData,         // raw(): a piece of a CDATA section
  End,           // the document element has ended; nothing more is read
};

struct Attribute {
  std::string_view name;
  std::string_view raw_value;  // between the quotes, as written
};

// The name after its prefix: "cbc:ID" gives "ID".
std::string_view local_part(std::string_view name);

// "line L column C" of a byte offset in `text` (columns count characters from 1).
std::string position_text(std::string_view text, std::size_t offset);

// An attribute value as XML reads it: tabs, carriage returns and line feeds become spaces (a
// CR LF pair one space); with `resolve`, references are resolved as in append_text().
std::expected<std::string, std::string> attribute_value(std::string_view raw, bool resolve);

class PullReader {
 public:
  // Reads `document` in place; it must outlive the reader.
  PullReader(std::string_view document, const Limits& limits);
  // Reads from `source` through a buffer of its own.
  PullReader(Source source, const Limits& limits);

  // The next event, or why the document cannot be read (with where it stands).
  std::expected<Event, std::string> next();

  // The views below stay valid until the next call of next() or skip_element().
  std::string_view name() const { return name_; }
  std::string_view local_name() const { return local_part(name_); }
  const std::vector<Attribute>& attributes() const { return attributes_; }
  // The raw value of the first attribute with this local name.
  std::optional<std::string_view> attribute(std::string_view local) const;
  std::string_view raw() const { return raw_; }
  // After a StartElement: whether it was written as an empty-element tag ("<a/>"), not as a start
  // and an end tag ("<a></a>"); either way its EndElement follows.
  bool empty_element() const { return empty_element_; }

  // Appends the current Text piece with line ends normalised and references resolved, or the
  // current CData piece with line ends normalised. A reference refused is named where it stands.
  std::expected<void, std::string> append_text(std::string& out) const;

  // Elements open, the current start element included.
  std::size_t depth() const { return open_.size(); }
  // The line of the document (from 1) on which the current event begins; an empty element's
  // EndElement is on the line of its tag.
  std::size_t line() const { return event_line_; }
  // After a StartElement: reads over everything up to its end tag (iteratively, however deep).
  std::expected<void, std::string> skip_element();

 private:
  // The next event, its bytes not yet looked at for characters XML does not allow.
  std::expected<Event, std::string> next_event();
  // A start or end tag, or the start of a CDATA section; nullopt for markup that is read over.
  std::expected<std::optional<Event>, std::string> read_markup();
  std::expected<Event, std::string> read_start_tag();
  std::expected<Event, std::string> read_end_tag();
  std::expected<Event, std::string> read_text();
  std::expected<Event, std::string> read_cdata();
  std::expected<void, std::string> skip_past(std::string_view terminator, std::string_view what);
  std::expected<void, std::string> skip_document_type();
  std::expected<void, std::string> skip_prolog_space();

  // Makes at least `count` bytes from pos_ on available; false at the end of the document.
  std::expected<bool, std::string> ensure(std::size_t count);
  std::expected<void, std::string> refill();
  std::unexpected<std::string> fail(std::string reason) const;
  std::size_t absolute(std::size_t position) const { return dropped_ + position; }
  // Counts lines and columns up to the absolute `position`, which the buffer still holds. Every
  // byte is counted once, before it leaves the buffer, so positions cost nothing to know; on the
  // way the first character XML does not allow is kept in forbidden_, with where it stands.
  void count_lines_to(std::size_t position) const;
  // Counts up to pos_: why the document cannot be read when a character counted so far is one
  // XML does not allow.
  std::expected<void, std::string> counted_to_pos() const;

  std::string_view whole_;  // the document when read in place
  Source source_;
  std::string buffer_;  // when read from a source
  const char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t pos_ = 0;
  std::size_t dropped_ = 0;  // bytes of the document before data_
  bool source_done_ = false;
  Limits limits_;

  std::string open_;                  // the names of the open elements, one after the other
  std::vector<std::size_t> open_at_;  // where each name starts in open_
  std::size_t elements_ = 0;
  bool root_seen_ = false;
  bool finished_ = false;
  bool empty_element_ = false;  // the start tag just read ended with "/>"
  bool pop_pending_ = false;    // the element of the last EndElement is still on open_
  bool in_cdata_ = false;

  mutable std::size_t counted_to_ = 0;  // the absolute position line_ and column_ are at
  mutable std::size_t line_ = 1;
  mutable std::size_t column_ = 1;
  // Where the last lead byte 0xEF (of U+FFFE and U+FFFF) and a 0xBF after it were counted, each as
  // the absolute position after it; 0 for none.
  mutable std::size_t after_ef_ = 0;
  mutable std::size_t after_ef_bf_ = 0;
  mutable std::optional<std::string> forbidden_;  // the first character XML does not allow, placed
  std::size_t event_line_ = 1;
  std::size_t event_column_ = 1;

  std::string_view name_;
  std::vector<Attribute> attributes_;
  std::string_view raw_;
  Event event_ = Event::End;
};

// Start tags in the text: every "<" that does not open an end tag, comment, declaration or
// processing instruction; an upper bound of the elements a tree of the text would hold. When the
// text holds no more "<" than `enough`, their count is returned without telling tags apart.
std::size_t start_tags(std::string_view text, std::size_t enough);

}  // namespace core::xml
