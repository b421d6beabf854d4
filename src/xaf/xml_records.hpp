// The record walker both audit-file readers decode with. A record is an element whose child
// elements are its fields, in any order, matched by local name; unknown children are skipped
// whole; a field met twice, or a list whose elements come in two runs, is a duplicate; a required
// field missing at the record's end is named (the first in declared order); non-blank text inside
// a list run is an item of the wrong type. Failures are plain reason texts, which each reader puts
// behind its own prefix.
//
// The document is read once, front to back, by the pull reader of core: no tree is built, so what
// a file costs is what its reader keeps of it. A reader walks the records as they come: each
// handler gets a field's element at its start tag and reads it whole (its text, or its own
// fields) before the walk goes on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "core/xml_reader.hpp"
#include "xaf/file_text.hpp"

namespace xaf::xml {

template <class T>
using Read = std::expected<T, std::string>;

// Audit files nest about eight elements deep, and a year at the upload cap holds under two
// million elements (a real file writes one every 43 bytes); beyond either it is no audit file.
inline constexpr std::size_t kDepthMax = 64;
inline constexpr std::size_t kElementsMax = 4'000'000;

class Document;

// A field of a record, as the walk matches it.
struct Field {
  std::string_view name;
  bool required = false;
  bool list = false;
  std::string_view record = {};  // the list item's record name, for the wrong-type message
};

// Where a reading fault stands, behind its reason: "(in <name> at line N)".
std::string placed(std::string_view reason, std::string_view element, std::size_t line);

// One element of the document, met at its start tag; valid while its handler runs.
class Element {
 public:
  std::string_view local_name() const { return core::xml::local_part(name_); }
  // As written, prefix included.
  const std::string& name() const { return name_; }
  // The line its start tag begins on.
  std::size_t line() const { return line_; }
  // `reason` with the element and its line behind it.
  std::string placed(std::string_view reason) const { return xml::placed(reason, local_name(), line_); }

 private:
  friend class Document;
  friend Read<std::string> text_of(Element& element);
  friend Read<void> skip(Element& element);
  friend bool is_nil(const Element& element);
  friend Read<void> walk(Element& record, std::initializer_list<Field> fields,
                         const std::function<Read<void>(std::string_view, Element&)>& handle);
  Element(Document& document, std::string name, std::size_t line, bool own_nil, bool record_nil)
      : document_(&document), name_(std::move(name)), line_(line), own_nil_(own_nil), record_nil_(record_nil) {}

  Document* document_;
  std::string name_;
  std::size_t line_ = 0;
  bool own_nil_ = false;
  bool record_nil_ = false;
  bool read_ = false;  // read up to its end tag
};

// A file read as an audit file's records, in the character set settled for it: the first element
// is the root, whatever its name; a document type declaration is passed over unread (so nothing
// it declares ever expands); nothing after the root's end tag is read. Past kDepthMax levels or
// kElementsMax elements the read is refused. Every reason a read fails with says where it stands.
class Document {
 public:
  // The file's bytes must outlive the document.
  explicit Document(const FileText& text);

  // The document element, at its start tag.
  Read<Element> root();

 private:
  friend Read<std::string> text_of(Element& element);
  friend Read<void> skip(Element& element);
  friend Read<void> walk(Element& record, std::initializer_list<Field> fields,
                         const std::function<Read<void>(std::string_view, Element&)>& handle);

  // The next event; the namespace prefixes each open element binds are kept beside it.
  Read<core::xml::Event> next();
  // After a start tag: the element it opens, which holds a field of `record` when one is given.
  Read<Element> opened(const Element* record);
  // After the end tag of an element, or once it is read over.
  void closed();
  Read<void> skip_current();

  struct Binding {
    std::size_t depth;
    std::string prefix;
    std::string uri;
  };
  core::xml::PullReader reader_;
  std::vector<Binding> bindings_;
  std::size_t depth_ = 0;
};

// A text field: character data with references resolved and CDATA as it stands, white space
// (space, tab, CR, LF) at both ends removed. A child element fails.
Read<std::string> text_of(Element& element);

// Reads over the element and everything in it.
Read<void> skip(Element& element);

// The element, or the record element holding it, carries xsi:nil "true" or "1".
bool is_nil(const Element& element);

// Walks the children of `record` by the record rules; `handle` gets each matched field's child
// at its start tag and reads it (a child it leaves unread is read over).
Read<void> walk(Element& record, std::initializer_list<Field> fields,
                const std::function<Read<void>(std::string_view name, Element& child)>& handle);

// Integers as the records read them: optional "+" (and "-" where signed), digits, in range.
Read<std::uint8_t> read_u8(Element& element);
Read<std::int32_t> read_i32(Element& element);
Read<std::int64_t> read_i64(Element& element);

}  // namespace xaf::xml
