#include "xaf/xml_records.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <limits>

#include "core/text.hpp"
#include "core/xml_reader.hpp"
#include "core/xml_text.hpp"

namespace xaf::xml {

namespace {

constexpr std::string_view kXsiNamespace = "http://www.w3.org/2001/XMLSchema-instance";

// Audit files nest about eight elements deep; a file at the 4 MiB upload cap holds around 100 000
// elements. Beyond either it is no audit file, and the tree of it would only cost memory.
constexpr std::size_t kDepthMax = 64;
constexpr std::size_t kElementsMax = 250'000;

// Whether an element lies deeper than the limit. pugixml walks the tree itself, without
// recursion, and gives each node's depth below the root.
bool nested_too_deep(pugi::xml_node root) {
  struct Walker : pugi::xml_tree_walker {
    bool too_deep = false;
    bool for_each(pugi::xml_node& node) override {
      // The root's children stand at depth 0 and at the second level of the document.
      if (node.type() == pugi::node_element && static_cast<std::size_t>(depth()) + 2 > kDepthMax) too_deep = true;
      return !too_deep;
    }
  } walker;
  root.traverse(walker);
  return walker.too_deep;
}

std::string position_text(std::string_view text, std::ptrdiff_t offset) {
  std::size_t line = 1;
  std::size_t column = 1;
  const std::size_t end = std::min(text.size(), static_cast<std::size_t>(std::max<std::ptrdiff_t>(offset, 0)));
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

// The namespace a prefix is bound to at `node`, looking outwards.
std::optional<std::string_view> namespace_of(const pugi::xml_node& node, std::string_view prefix) {
  const std::string attribute = "xmlns:" + std::string(prefix);
  for (pugi::xml_node at = node; at; at = at.parent()) {
    if (at.type() != pugi::node_element) continue;
    if (auto found = at.attribute(attribute.c_str())) return std::string_view(found.value());
  }
  return std::nullopt;
}

bool nil_attribute(const pugi::xml_node& node) {
  for (const pugi::xml_attribute& attribute : node.attributes()) {
    std::string_view name = attribute.name();
    const auto colon = name.find(':');
    if (colon == std::string_view::npos || name.substr(colon + 1) != "nil") continue;
    if (namespace_of(node, name.substr(0, colon)) != kXsiNamespace) continue;
    const std::string_view value = core::trim_xml_space(attribute.value());
    if (value == "true" || value == "1") return true;
  }
  return false;
}

std::string invalid_type(std::string_view text, std::string_view expected) {
  return fmt::format("invalid type: string \"{}\", expected {}", text, expected);
}

}  // namespace

std::string_view local_name(const pugi::xml_node& node) {
  std::string_view name = node.name();
  if (auto colon = name.find(':'); colon != std::string_view::npos) name.remove_prefix(colon + 1);
  return name;
}

Read<pugi::xml_node> load(pugi::xml_document& document, std::string& text) {
  if (core::xml::start_tags(text, kElementsMax) > kElementsMax) {
    return std::unexpected(fmt::format("more than {} elements", kElementsMax));
  }
  const unsigned options = pugi::parse_cdata | pugi::parse_eol | pugi::parse_wconv_attribute | pugi::parse_ws_pcdata;
  const pugi::xml_parse_result parsed = document.load_buffer(text.data(), text.size(), options, pugi::encoding_utf8);
  if (!parsed) return std::unexpected(fmt::format("{} at {}", parsed.description(), position_text(text, parsed.offset)));
  for (const pugi::xml_node& child : document.children()) {
    if (child.type() == pugi::node_element) {
      if (nested_too_deep(child)) return std::unexpected(fmt::format("elements nested deeper than {} levels", kDepthMax));
      return child;
    }
    if (child.type() == pugi::node_pcdata && !core::trim_xml_space(child.value()).empty()) {
      return std::unexpected("character data before the document element");
    }
  }
  return std::unexpected("no document element");
}

Read<std::string> text_of(const pugi::xml_node& node) {
  std::string out;
  for (const pugi::xml_node& child : node.children()) {
    switch (child.type()) {
      case pugi::node_pcdata: {
        auto resolved = core::append_xml_resolved(out, child.value());
        if (!resolved) return std::unexpected(resolved.error());
        break;
      }
      case pugi::node_cdata: out += child.value(); break;
      case pugi::node_element:
        return std::unexpected(fmt::format("unexpected start tag <{}> inside the value of <{}>", child.name(),
                                           local_name(node)));
      default: break;
    }
  }
  return std::string(core::trim_xml_space(out));
}

bool is_nil(const pugi::xml_node& node) {
  if (nil_attribute(node)) return true;
  const pugi::xml_node parent = node.parent();
  return parent && parent.type() == pugi::node_element && nil_attribute(parent);
}

Read<void> walk(const pugi::xml_node& node, std::initializer_list<Field> fields,
                const std::function<Read<void>(std::string_view name, const pugi::xml_node& child)>& handle) {
  std::vector<std::string_view> seen;
  const Field* run = nullptr;  // the list whose run is open
  for (const pugi::xml_node& child : node.children()) {
    const auto type = child.type();
    if (type == pugi::node_pcdata || type == pugi::node_cdata) {
      if (run == nullptr) continue;
      std::string text;
      if (type == pugi::node_pcdata) {
        auto resolved = core::append_xml_resolved(text, child.value());
        if (!resolved) return resolved;
      } else {
        text = child.value();
      }
      const std::string_view trimmed = core::trim_xml_space(text);
      if (!trimmed.empty()) return std::unexpected(invalid_type(trimmed, fmt::format("struct {}", run->record)));
      continue;
    }
    if (type != pugi::node_element) continue;
    const std::string_view name = local_name(child);
    const Field* field = nullptr;
    for (const Field& f : fields) {
      if (f.name == name) field = &f;
    }
    if (field == nullptr) {
      run = nullptr;
      continue;
    }
    const bool again = std::find(seen.begin(), seen.end(), name) != seen.end();
    if (field->list) {
      if (run != field) {
        if (again) return std::unexpected(fmt::format("duplicate field `{}`", name));
        seen.push_back(field->name);
        run = field;
      }
    } else {
      run = nullptr;
      if (again) return std::unexpected(fmt::format("duplicate field `{}`", name));
      seen.push_back(field->name);
    }
    auto handled = handle(field->name, child);
    if (!handled) return handled;
  }
  for (const Field& f : fields) {
    if (f.required && std::find(seen.begin(), seen.end(), f.name) == seen.end()) {
      return std::unexpected(fmt::format("missing field `{}`", f.name));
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
Read<I> read_integer(const pugi::xml_node& node, bool minus_allowed, std::string_view type_name) {
  auto text = text_of(node);
  if (!text) return std::unexpected(text.error());
  auto value = parse_digits(*text, minus_allowed, std::numeric_limits<I>::min(), std::numeric_limits<I>::max());
  if (!value) return std::unexpected(invalid_type(*text, type_name));
  return static_cast<I>(*value);
}

}  // namespace

Read<std::uint8_t> read_u8(const pugi::xml_node& node) { return read_integer<std::uint8_t>(node, false, "u8"); }
Read<std::int32_t> read_i32(const pugi::xml_node& node) { return read_integer<std::int32_t>(node, true, "i32"); }
Read<std::int64_t> read_i64(const pugi::xml_node& node) { return read_integer<std::int64_t>(node, true, "i64"); }

}  // namespace xaf::xml
