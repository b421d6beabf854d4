#include "xaf/xml_records.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "core/xml_text.hpp"

namespace xaf::xml {

namespace {

using core::xml::Event;

constexpr std::string_view kXsiNamespace = "http://www.w3.org/2001/XMLSchema-instance";

core::xml::Limits limits() {
  core::xml::Limits limits;
  limits.depth_max = kDepthMax;
  limits.elements_max = kElementsMax;
  // A document type declaration before the root is read over, never used.
  limits.document_type_allowed = true;
  return limits;
}

std::string invalid_type(std::string_view text, std::string_view expected) {
  return fmt::format("invalid type: string \"{}\", expected {}", text, expected);
}

core::xml::PullReader reader_of(const FileText& text) {
  if (text.charset == Charset::Utf8) return core::xml::PullReader(text.bytes, limits());
  return core::xml::PullReader(utf8_source(text), limits());
}

}  // namespace

std::string placed(std::string_view reason, std::string_view element, std::size_t line) {
  return fmt::format("{} (in <{}> at line {})", reason, element, line);
}

Document::Document(const FileText& text) : reader_(reader_of(text)) {}

Read<Event> Document::next() {
  auto event = reader_.next();
  if (!event) return event;
  if (*event == Event::StartElement) {
    ++depth_;
    for (const core::xml::Attribute& attribute : reader_.attributes()) {
      if (!attribute.name.starts_with("xmlns:")) continue;
      auto uri = core::xml::attribute_value(attribute.raw_value, true);
      if (!uri) return std::unexpected(placed(uri.error(), reader_.local_name(), reader_.line()));
      bindings_.push_back({depth_, std::string(attribute.name.substr(6)), std::move(*uri)});
    }
  } else if (*event == Event::EndElement) {
    closed();
  }
  return event;
}

void Document::closed() {
  while (!bindings_.empty() && bindings_.back().depth >= depth_) bindings_.pop_back();
  --depth_;
}

Read<void> Document::skip_current() {
  if (auto skipped = reader_.skip_element(); !skipped) return skipped;
  closed();
  return {};
}

Read<Element> Document::opened(const Element* record) {
  bool nil = false;
  for (const core::xml::Attribute& attribute : reader_.attributes()) {
    const std::string_view name = attribute.name;
    const auto colon = name.find(':');
    if (colon == std::string_view::npos || name.substr(colon + 1) != "nil") continue;
    const std::string_view prefix = name.substr(0, colon);
    const auto bound = std::find_if(bindings_.rbegin(), bindings_.rend(),
                                    [&](const Binding& binding) { return binding.prefix == prefix; });
    if (bound == bindings_.rend() || bound->uri != kXsiNamespace) continue;
    auto value = core::xml::attribute_value(attribute.raw_value, true);
    if (!value) return std::unexpected(placed(value.error(), reader_.local_name(), reader_.line()));
    const std::string_view trimmed = core::trim_xml_space(*value);
    if (trimmed == "true" || trimmed == "1") nil = true;
  }
  return Element(*this, std::string(reader_.name()), reader_.line(), nil, record != nullptr && record->own_nil_);
}

Read<Element> Document::root() {
  for (;;) {
    auto event = next();
    if (!event) return std::unexpected(event.error());
    if (*event == Event::End) return std::unexpected("no document element");
    if (*event == Event::StartElement) return opened(nullptr);
  }
}

Read<std::string> text_of(Element& element) {
  Document& document = *element.document_;
  std::string out;
  for (;;) {
    auto event = document.next();
    if (!event) return std::unexpected(event.error());
    switch (*event) {
      case Event::Text:
      case Event::CData:
        if (auto appended = document.reader_.append_text(out); !appended) return std::unexpected(appended.error());
        break;
      case Event::StartElement:
        return std::unexpected(fmt::format("unexpected start tag <{}> inside the value of <{}> (at line {})",
                                           document.reader_.name(), element.local_name(), document.reader_.line()));
      case Event::EndElement:
        element.read_ = true;
        return std::string(core::trim_xml_space(out));
      case Event::End: return std::unexpected("the document ends inside an element");
    }
  }
}

Read<void> skip(Element& element) {
  if (element.read_) return {};
  element.read_ = true;
  return element.document_->skip_current();
}

bool is_nil(const Element& element) { return element.own_nil_ || element.record_nil_; }

Read<void> walk(Element& record, std::initializer_list<Field> fields,
                const std::function<Read<void>(std::string_view name, Element& child)>& handle) {
  Document& document = *record.document_;
  std::vector<std::string_view> seen;
  const Field* run = nullptr;  // the list whose run is open
  std::string text;            // character data since the last tag, kept while a run is open
  std::size_t text_line = 0;   // where it began
  const auto text_in_run = [&]() -> Read<void> {
    if (run != nullptr) {
      const std::string_view trimmed = core::trim_xml_space(text);
      if (!trimmed.empty()) {
        // The line of its first letter, past the line ends that lead up to it.
        const auto lead = static_cast<std::size_t>(trimmed.data() - text.data());
        const auto ends = static_cast<std::size_t>(std::count(text.begin(), text.begin() + lead, '\n'));
        const std::size_t line = text_line + ends;
        return std::unexpected(
            placed(invalid_type(trimmed, fmt::format("struct {}", run->record)), record.local_name(), line));
      }
    }
    text.clear();
    return {};
  };
  for (;;) {
    auto event = document.next();
    if (!event) return std::unexpected(event.error());
    if (*event == Event::Text || *event == Event::CData) {
      if (run == nullptr) continue;
      if (text.empty()) text_line = document.reader_.line();
      if (auto appended = document.reader_.append_text(text); !appended) return appended;
      continue;
    }
    if (*event == Event::End) return std::unexpected("the document ends inside an element");
    if (auto checked = text_in_run(); !checked) return checked;
    if (*event == Event::EndElement) break;

    const std::string_view name = document.reader_.local_name();
    const Field* field = nullptr;
    for (const Field& f : fields) {
      if (f.name == name) field = &f;
    }
    if (field == nullptr) {
      run = nullptr;
      if (auto skipped = document.skip_current(); !skipped) return skipped;
      continue;
    }
    const bool again = std::find(seen.begin(), seen.end(), field->name) != seen.end();
    const auto duplicate = [&] {
      return std::unexpected(
          placed(fmt::format("duplicate field `{}`", field->name), record.local_name(), document.reader_.line()));
    };
    if (field->list) {
      if (run != field) {
        if (again) return duplicate();
        seen.push_back(field->name);
        run = field;
      }
    } else {
      run = nullptr;
      if (again) return duplicate();
      seen.push_back(field->name);
    }
    auto child = document.opened(&record);
    if (!child) return std::unexpected(child.error());
    if (auto handled = handle(field->name, *child); !handled) return handled;
    if (auto skipped = skip(*child); !skipped) return skipped;
  }
  record.read_ = true;
  for (const Field& f : fields) {
    if (f.required && std::find(seen.begin(), seen.end(), f.name) == seen.end()) {
      return std::unexpected(record.placed(fmt::format("missing field `{}`", f.name)));
    }
  }
  return {};
}

namespace {

// Optional sign and digits only; the value in range of [min, max].
std::optional<__int128> parse_digits(std::string_view text, bool minus_allowed, __int128 min, __int128 max) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || (minus_allowed && text.front() == '-'))) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  __int128 value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
    if (value > static_cast<__int128>(max) + 1) return std::nullopt;
  }
  if (negative) value = -value;
  if (value < min || value > max) return std::nullopt;
  return value;
}

template <class I>
Read<I> read_integer(Element& element, bool minus_allowed, std::string_view type_name) {
  auto text = text_of(element);
  if (!text) return std::unexpected(text.error());
  auto value = parse_digits(*text, minus_allowed, std::numeric_limits<I>::min(), std::numeric_limits<I>::max());
  if (!value) return std::unexpected(element.placed(invalid_type(*text, type_name)));
  return static_cast<I>(*value);
}

}  // namespace

Read<std::uint8_t> read_u8(Element& element) { return read_integer<std::uint8_t>(element, false, "u8"); }
Read<std::int32_t> read_i32(Element& element) { return read_integer<std::int32_t>(element, true, "i32"); }
Read<std::int64_t> read_i64(Element& element) { return read_integer<std::int64_t>(element, true, "i64"); }

}  // namespace xaf::xml
