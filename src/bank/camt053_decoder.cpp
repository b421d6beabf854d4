/*
 * Reads text elements into strings and words the decoder's errors. Text passes from raw_text_of
 * through text_of to take_text, which first checks for duplicates; each starts with the reader on
 * a start tag and, on success, leaves it on the end tag.
 */
#include "bank/camt053_decoder.hpp"

namespace bank::camt {

DomainError decode_error(std::string_view reason) {
  return DomainError::import_error(fmt::format("CAMT.053 parse error: {}", reason));
}
DomainError missing(std::string_view name) { return decode_error(fmt::format("missing field `{}`", name)); }
DomainError duplicate(std::string_view name) { return decode_error(fmt::format("duplicate field `{}`", name)); }

// ---- the reader's events --------------------------------------------------------------------

Result<std::string> raw_text_of(PullReader& reader) {
  // Copied now, since at a child element local_name() already gives the child's name.
  const std::string element(reader.local_name());
  std::string out;
  for (;;) {
    switch (TRY(next_event(reader))) {
      case Event::Text:
      case Event::CData:
        TRY(append_piece(reader, out));
        break;
      case Event::StartElement:
        return core::fail(decode_error(fmt::format("element `{}` holds the element `{}` where text is expected",
                                                   element, reader.local_name())));
      case Event::EndElement:
        return out;
      case Event::End:
        return core::fail(decode_error("the document ends inside an element"));
    }
  }
}

Result<std::string> text_of(PullReader& reader) {
  std::string raw = TRY(raw_text_of(reader));
  const std::string_view trimmed = core::trim_xml_space(raw);
  if (trimmed.size() == raw.size()) return raw;
  return std::string(trimmed);
}

bool is_blank_piece(const PullReader& reader) {
  // Blank as written needs no decoding; `&#32;` is blank only once resolved.
  if (core::trim_xml_space(reader.raw()).empty()) return true;
  std::string text;
  // A piece that cannot be resolved counts as text, so each_element refuses it after a list item.
  if (!reader.append_text(text)) return false;
  return core::trim_xml_space(text).empty();
}

Result<void> take_text(PullReader& reader, Children& c, std::string_view name, std::optional<std::string>& out) {
  // The name is the field's key, not always the element's: DtTm is passed as "Dt", so Dt beside
  // DtTm is a duplicate.
  TRY(c.once(name));
  out = TRY(text_of(reader));
  return {};
}

}  // namespace bank::camt
