// The CRM providers' shared step: one organisation or company of a CRM upserted as a relation of
// the company through relation_external_mappings.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "storage/db.hpp"

namespace integrations::providers {

struct CrmRecord {
  std::string external_id;
  std::string name;
  std::optional<std::string> email, phone, website, street, city, postal_code, country, tax_ident;
};

enum class UpsertOutcome { Created, Updated, Untouched };

// One transaction per record: a new relation is never left without its mapping. On update the
// CRM's name replaces the relation's; an absent field keeps the stored value.
core::Result<UpsertOutcome> upsert_crm_relation(storage::Pool& pool, std::string_view company_id,
                                                std::string_view integration_id, std::string_view source,
                                                const CrmRecord& record);

// One DNS label ("uwbedrijf"): the company's own part of its Pipedrive address.
bool is_dns_label(std::string_view text);

}  // namespace integrations::providers
