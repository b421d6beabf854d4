/*
 * Builds the descriptions of form fields and turns them into JSON for the user interface. The
 * builders share one helper that fills in what every kind needs, and the serializers nest: a list
 * calls the one for a field, which calls the one for an option.
 */
#include "integrations/fields.hpp"

namespace integrations {

namespace {

// Whatever is not set here keeps the struct's defaults: required is true, and help_key and
// placeholder are absent. A caller wanting an optional field changes the returned value.
FieldSpec make(std::string id, std::string label_key, FieldKind kind) {
  FieldSpec field;
  field.id = std::move(id);
  field.label_key = std::move(label_key);
  field.kind = kind;
  return field;
}

}  // namespace

FieldSpec text_field(std::string id, std::string label_key) { return make(std::move(id), std::move(label_key), FieldKind::Text); }
FieldSpec password_field(std::string id, std::string label_key) {
  return make(std::move(id), std::move(label_key), FieldKind::Password);
}
FieldSpec account_field(std::string id, std::string label_key) {
  return make(std::move(id), std::move(label_key), FieldKind::Account);
}
FieldSpec select_field(std::string id, std::string label_key, std::vector<SelectOption> options) {
  FieldSpec field = make(std::move(id), std::move(label_key), FieldKind::Select);
  field.options = std::move(options);
  return field;
}

// These names are part of the JSON the interface receives, so renaming one changes that format.
std::string_view field_kind_name(FieldKind kind) {
  switch (kind) {
    case FieldKind::Text: return "text";
    case FieldKind::Password: return "password";
    case FieldKind::Url: return "url";
    case FieldKind::Email: return "email";
    case FieldKind::Select: return "select";
    case FieldKind::Account: return "account";
  }
  // Reached only by a value outside the enumerators; leaving out a default label lets a compiler
  // warn when a new kind has no case.
  return "text";
}

core::Json serialize_select_option(const SelectOption& option) {
  return core::Json::object({{"value", option.value}, {"label_key", option.label_key}});
}

core::Json serialize_field_spec(const FieldSpec& field) {
  core::Json out = core::Json::object({{"id", field.id}, {"label_key", field.label_key}});
  if (field.help_key) out.set("help_key", *field.help_key);
  out.set("kind", field_kind_name(field.kind));
  // A select writes its options even when the list is empty, as []. For other kinds the key is
  // left out, and options set on them by mistake vanish silently.
  if (field.kind == FieldKind::Select) {
    core::Json options = core::Json::array();
    for (const auto& option : field.options) options.push(serialize_select_option(option));
    out.set("options", std::move(options));
  }
  out.set("required", field.required);
  if (field.placeholder) out.set("placeholder", *field.placeholder);
  return out;
}

core::Json serialize_fields(const std::vector<FieldSpec>& fields) {
  core::Json out = core::Json::array();
  for (const auto& field : fields) out.push(serialize_field_spec(field));
  return out;
}

}  // namespace integrations
