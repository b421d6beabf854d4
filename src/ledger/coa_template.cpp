#include "ledger/coa_template.hpp"

#include <utility>

#include "decode/json_write.hpp"

namespace ledger {

std::expected<Template, std::string> read_template_document(std::string_view text) {
  decode::JsonReader reader(text);
  Template value{};
  // The path of the failing value stays in the message: a template author wants to know that it
  // was accounts[12].description that lacked its `nl`, not only where the object closed.
  if (!decode::JsonValue<Template>::read(reader, value) || !decode::detail::finish_text(reader)) {
    return std::unexpected(reader.error().description());
  }
  return value;
}

core::Json template_to_json(const Template& value) { return decode::to_json(value); }

core::Json i18n_to_json(const I18nString& value) { return decode::to_json(value); }

}  // namespace ledger
