// The fixed list of the twelve integration kinds the front end offers, independent of which
// providers this build registers.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "integrations/fields.hpp"

namespace integrations {

enum class CatalogCategory { Payment, Psd2Bank, Webshop, Payroll, Crm };
enum class CatalogStatus { Available, Beta, ComingSoon };

struct CatalogEntry {
  std::string_view kind;
  std::string label_key;
  std::string description_key;
  CatalogCategory category = CatalogCategory::Payment;
  CatalogStatus status = CatalogStatus::Available;
  bool supports_sandbox = false;
  std::vector<FieldSpec> credential_fields;
  std::vector<FieldSpec> config_fields;
  std::optional<std::string_view> docs_url;
};

// The twelve entries in catalog order, built afresh.
std::vector<CatalogEntry> integrations_catalog();
// Exact, case-sensitive.
std::optional<CatalogEntry> find_catalog_entry(std::string_view kind);
core::Json serialize_catalog_entry(const CatalogEntry& entry);

}  // namespace integrations
