// The schema scripts compiled into the executable (generated from storage/migrations/*.sql).
#pragma once

#include <span>
#include <string_view>

namespace storage {

struct MigrationScript {
  int number;
  std::string_view name;
  std::string_view sql;
};

// In ascending order of number.
std::span<const MigrationScript> migration_scripts();

}  // namespace storage
