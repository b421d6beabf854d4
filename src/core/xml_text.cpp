#include "core/xml_text.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cstdint>

#include "core/text.hpp"

namespace core {

bool is_xml_char(char32_t code) {
  if (code < 0x20) return code == '\t' || code == '\n' || code == '\r';
  if (code <= 0xD7FF) return true;
  if (code < 0xE000) return false;
  if (code <= 0xFFFD) return true;
  return code >= 0x10000 && code <= 0x10FFFF;
}

std::expected<void, std::string> append_xml_resolved(std::string& out, std::string_view raw, std::size_t* fault_at) {
  const auto refused = [&](std::size_t at, std::string reason) {
    if (fault_at != nullptr) *fault_at = at;
    return std::unexpected(std::move(reason));
  };
  std::size_t i = 0;
  while (i < raw.size()) {
    const std::size_t amp = raw.find('&', i);
    if (amp == std::string_view::npos) {
      out.append(raw.substr(i));
      break;
    }
    out.append(raw.substr(i, amp - i));
    const std::size_t semicolon = raw.find(';', amp);
    if (semicolon == std::string_view::npos) return refused(amp, "unterminated entity reference");
    const std::string_view name = raw.substr(amp + 1, semicolon - amp - 1);
    if (name == "lt") {
      out += '<';
    } else if (name == "gt") {
      out += '>';
    } else if (name == "amp") {
      out += '&';
    } else if (name == "quot") {
      out += '"';
    } else if (name == "apos") {
      out += '\'';
    } else if (name.starts_with('#') && name.size() > 1) {
      const bool hex = name[1] == 'x';
      const std::string_view digits = name.substr(hex ? 2 : 1);
      std::uint32_t code = 0;
      auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), code, hex ? 16 : 10);
      const bool valid = error == std::errc() && end == digits.data() + digits.size() && !digits.empty() &&
                         is_xml_char(static_cast<char32_t>(code));
      if (!valid) return refused(amp, fmt::format("invalid character reference `&{};`", name));
      core::append_utf8(out, static_cast<char32_t>(code));
    } else {
      return refused(amp, fmt::format("unknown entity reference `&{};`", name));
    }
    i = semicolon + 1;
  }
  return {};
}

std::string_view trim_xml_space(std::string_view text) {
  const auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace core
