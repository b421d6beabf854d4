/*
 * Converts template lines to and from their stored JSON text. Writing and the full read share the
 * TemplateLine description, so one bad line refuses the whole text. The match reader is looser and
 * looks only at the first line's account.
 */
#include "templates/lines.hpp"

#include "core/json.hpp"
#include "decode/json_write.hpp"

namespace templates {

std::string write_template_lines(const std::vector<TemplateLine>& lines) {
  return decode::to_json(lines).dump();
}

core::Result<std::vector<TemplateLine>> read_template_lines(std::string_view lines_json) {
  auto lines = decode::parse_json<std::vector<TemplateLine>>(lines_json);
  if (!lines) return core::fail(core::DomainError::storage("template lines invalid: " + lines.error().description()));
  return std::move(*lines);
}

std::optional<TemplateMatchFields> template_match_fields(std::optional<std::string> match_iban,
                                                         std::optional<std::string> match_name_contains,
                                                         std::string_view lines_json,
                                                         std::optional<std::string> relation_id) {
  // Read by key, as other writers than the save route may have left extra or missing keys.
  auto lines = core::Json::parse(lines_json, 1024 * 1024);
  if (!lines || !lines->is_array() || lines->size() == 0) return std::nullopt;
  // Text is required here: [{"account_id":8000}] holds a number, so the pointer is null and the
  // template suggests nothing. Later lines are not tried.
  const std::string* account = (*lines)[0]["account_id"].as_string();
  if (account == nullptr || account->empty()) return std::nullopt;
  return TemplateMatchFields{*account, std::move(match_iban), std::move(match_name_contains), std::move(relation_id)};
}

}  // namespace templates
