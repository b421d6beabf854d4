// The form fields a provider's credentials and configuration are entered with, and their JSON form
// for the user interface.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace integrations {

enum class FieldKind { Text, Password, Url, Email, Select, Account };

struct SelectOption {
  std::string value;
  std::string label_key;
};

struct FieldSpec {
  std::string id;
  std::string label_key;
  std::optional<std::string> help_key;
  FieldKind kind = FieldKind::Text;
  std::vector<SelectOption> options;  // Select only
  bool required = true;
  std::optional<std::string> placeholder;
};

FieldSpec text_field(std::string id, std::string label_key);
FieldSpec password_field(std::string id, std::string label_key);
FieldSpec account_field(std::string id, std::string label_key);
FieldSpec select_field(std::string id, std::string label_key, std::vector<SelectOption> options);

std::string_view field_kind_name(FieldKind kind);
// {"id","label_key"[,"help_key"],"kind"[,"options"],"required"[,"placeholder"]}
core::Json serialize_field_spec(const FieldSpec& field);
core::Json serialize_select_option(const SelectOption& option);
core::Json serialize_fields(const std::vector<FieldSpec>& fields);

}  // namespace integrations
