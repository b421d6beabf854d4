// The decoding rules of the CAMT.053 reader: its records are read from a pull reader's events,
// child by child, each child by its local name; a single-valued child given twice, a list given in
// two runs or a required child missing fails the document with the decoder's own texts ("CAMT.053
// parse error: duplicate field `X`"). Used by the reader's parts only.
#pragma once

#include <fmt/format.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/domain_error.hpp"
#include "core/result.hpp"
#include "core/xml_reader.hpp"
#include "core/xml_text.hpp"

namespace bank::camt {

using core::DomainError;
using core::Result;
using core::xml::Event;
using core::xml::PullReader;

DomainError decode_error(std::string_view reason);
DomainError missing(std::string_view name);
DomainError duplicate(std::string_view name);

// ---- the reader's events --------------------------------------------------------------------

// The reader's next event, its element skipped whole, its piece of text appended: the reader's
// refusals in the decoder's texts. Inline, since every event of a document passes through them.
inline Result<Event> next_event(PullReader& reader) {
  auto event = reader.next();
  if (!event) return core::fail(decode_error(event.error()));
  return *event;
}

inline Result<void> skip(PullReader& reader) {
  if (auto skipped = reader.skip_element(); !skipped) return core::fail(decode_error(skipped.error()));
  return {};
}

inline Result<void> append_piece(const PullReader& reader, std::string& out) {
  if (auto appended = reader.append_text(out); !appended) return core::fail(decode_error(appended.error()));
  return {};
}

// A text element: its character data and CDATA as written, outer white space included. A child
// element where text is expected fails.
Result<std::string> raw_text_of(PullReader& reader);
// A text element's text, outer white space removed.
Result<std::string> text_of(PullReader& reader);

// ---- the record walker ---------------------------------------------------------------------

// Tracks which single-valued children a record has seen and where its list runs stand. Names
// given to once(), list_item() and require() are the table's own, which outlive the record.
class Children {
 public:
  Result<void> once(std::string_view name) {
    for (auto seen : seen_) {
      if (seen == name) return core::fail(duplicate(name));
    }
    seen_.push_back(name);
    return {};
  }
  // A list takes one run of consecutive siblings with the same written name; a later run is a
  // duplicate. Text other than white space directly after an item of the run is refused.
  Result<void> list_item(std::string_view name) {
    after_list_item_ = true;
    for (auto [list, closed] : lists_) {
      if (list == name) {
        if (closed && previous_ != current_) return core::fail(duplicate(name));
        return {};
      }
    }
    lists_.push_back({name, true});
    return {};
  }
  bool has(std::string_view name) const {
    for (auto seen : seen_) {
      if (seen == name) return true;
    }
    return false;
  }
  Result<void> require(std::initializer_list<std::string_view> names) const {
    for (auto name : names) {
      if (!has(name)) return core::fail(missing(name));
    }
    return {};
  }

  // The walker's bookkeeping around each child element, by its name as written.
  void begin(std::string_view written_name) {
    current_.assign(written_name);
    after_list_item_ = false;
  }
  void end() { previous_.swap(current_); }
  bool after_list_item() const { return after_list_item_; }

 private:
  std::vector<std::string_view> seen_;
  std::vector<std::pair<std::string_view, bool>> lists_;
  std::string previous_;
  std::string current_;
  bool after_list_item_ = false;
};

// Whether the text or CDATA piece the reader stands on is white space alone.
bool is_blank_piece(const PullReader& reader);

// Walks the children of the record whose start tag was just read, up to its end tag. `handle`
// gets each child's local name with the reader on its start tag and answers whether it read the
// child; a child it leaves is skipped whole.
template <class F>
Result<void> each_element(PullReader& reader, Children& children, F&& handle) {
  for (;;) {
    switch (TRY(next_event(reader))) {
      case Event::StartElement: {
        children.begin(reader.name());
        const std::string local(reader.local_name());
        if (!TRY(handle(std::string_view(local)))) TRY(skip(reader));
        children.end();
        break;
      }
      case Event::Text:
      case Event::CData:
        if (children.after_list_item() && !is_blank_piece(reader)) {
          std::string text;
          (void)reader.append_text(text);
          return core::fail(decode_error(
              fmt::format("character data `{}` after a list element", core::trim_xml_space(text))));
        }
        break;
      case Event::EndElement:
        return {};
      case Event::End:
        return core::fail(decode_error("the document ends inside an element"));
    }
  }
}

// Text of a single optional or required text child.
Result<void> take_text(PullReader& reader, Children& c, std::string_view name, std::optional<std::string>& out);

}  // namespace bank::camt
