// The request records of the companies and e-mail areas: the company bodies, the workflow body,
// the two mail bodies and the purge query.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "decode/query_records.hpp"
#include "decode/record.hpp"

namespace companies {

struct CreateCompanyBody {
  std::string id;
  std::string name;
};
constexpr auto describe(decode::Tag<CreateCompanyBody>) {
  using R = CreateCompanyBody;
  return decode::record<R>("CreateCompanyBody", decode::required("id", &R::id), decode::required("name", &R::name));
}

// Every field optional; absent and null are the same.
struct UpdateCompanyBody {
  std::optional<std::string> name;
  std::optional<std::string> tax_ident;
  std::optional<std::string> tax_registration_country;
  std::optional<std::string> street;
  std::optional<std::string> city;
  std::optional<std::string> postal_code;
  std::optional<std::string> country;
  std::optional<std::string> kvk_number;
};
constexpr auto describe(decode::Tag<UpdateCompanyBody>) {
  using R = UpdateCompanyBody;
  return decode::record<R>("UpdateCompanyBody", decode::optional("name", &R::name),
                           decode::optional("tax_ident", &R::tax_ident),
                           decode::optional("tax_registration_country", &R::tax_registration_country),
                           decode::optional("street", &R::street), decode::optional("city", &R::city),
                           decode::optional("postal_code", &R::postal_code), decode::optional("country", &R::country),
                           decode::optional("kvk_number", &R::kvk_number));
}

struct WorkflowBody {
  std::string status;
  std::optional<std::string> note;
};
constexpr auto describe(decode::Tag<WorkflowBody>) {
  using R = WorkflowBody;
  return decode::record<R>("WorkflowBody", decode::required("status", &R::status), decode::optional("note", &R::note));
}

struct SendMonthlyPlBody {
  std::optional<std::string> company_id;
  std::int32_t year = 0;
  std::uint8_t month = 0;
  std::optional<std::string> to;
};
constexpr auto describe(decode::Tag<SendMonthlyPlBody>) {
  using R = SendMonthlyPlBody;
  return decode::record<R>("SendMonthlyPlBody", decode::optional("company_id", &R::company_id),
                           decode::required("year", &R::year), decode::required("month", &R::month),
                           decode::optional("to", &R::to));
}

struct SendWeeklySummaryBody {
  std::optional<std::string> company_id;
  std::optional<std::string> to;
};
constexpr auto describe(decode::Tag<SendWeeklySummaryBody>) {
  using R = SendWeeklySummaryBody;
  return decode::record<R>("SendWeeklySummaryBody", decode::optional("company_id", &R::company_id),
                           decode::optional("to", &R::to));
}

struct PurgeQuery {
  std::string company_id;
  std::optional<std::string> confirm;
};
constexpr auto describe(decode::Tag<PurgeQuery>) {
  using R = PurgeQuery;
  return decode::record<R>("PurgeQuery", decode::required("company_id", &R::company_id),
                           decode::optional("confirm", &R::confirm));
}

}  // namespace companies
