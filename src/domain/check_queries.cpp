#include "domain/check_queries.hpp"

#include <fmt/format.h>

namespace domain {

std::string check_queries::private_accounts(std::size_t line_count) {
  std::string sql = "SELECT id, description FROM ledger_accounts WHERE company_id = ?1 AND id IN (";
  for (std::size_t i = 0; i < line_count; ++i) {
    if (i > 0) sql += ',';
    sql += fmt::format("?{}", i + 2);
  }
  sql += ") ORDER BY id";
  return sql;
}

}  // namespace domain
