#include "decode/query_records.hpp"

#include "core/text.hpp"

namespace decode {

std::string company_or_default(const std::optional<std::string>& company_id) {
  if (!company_id) return "default";
  const std::string_view trimmed = core::trim_unicode(*company_id);
  if (trimmed.empty()) return "default";
  return std::string(trimmed);
}

Decoded<std::string> addressed_company(std::string_view raw_query) {
  // Exactly the decoding every handler's query record applies to the key, so the two can never
  // disagree: same pair splitting, same decoding, same refusal of a repeated key.
  auto query = decode_query<CompanyQuery>(raw_query);
  if (!query) return std::unexpected(std::move(query).error());
  return company_or_default(query->company_id);
}

}  // namespace decode
