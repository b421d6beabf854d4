#include "http/company.hpp"

#include "decode/query_records.hpp"

namespace http {

decode::Decoded<std::string> addressed_company_of(const Request& request) {
  return decode::addressed_company(request.query);
}

std::string addressed_company(const Request& request) {
  auto company = addressed_company_of(request);
  return company ? std::move(company).value() : std::string("default");
}

Response rejection_response(const decode::Rejection& rejection) {
  return Response::text(rejection.status, rejection.text);
}

}  // namespace http
