// Helpers shared by the paged lists of the repositories.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace storage::paging {

// (page - 1) * per_page, computed without wrapping: page 0 (and anything past the end of the
// 64-bit range) gives an offset beyond every row.
inline std::int64_t offset(std::uint32_t page, std::uint32_t per_page) {
  if (page == 0) return std::numeric_limits<std::int64_t>::max();
  auto product = static_cast<unsigned __int128>(page - 1) * per_page;
  if (product > static_cast<unsigned __int128>(std::numeric_limits<std::int64_t>::max())) {
    return std::numeric_limits<std::int64_t>::max();
  }
  return static_cast<std::int64_t>(product);
}

// The column for `sort_by`: an exact match of one of the accepted names, else the default.
// Only these fixed column texts ever reach the SQL.
inline std::string_view sort_column(
    const std::optional<std::string>& sort_by,
    std::initializer_list<std::pair<std::string_view, std::string_view>> accepted,
    std::string_view default_column) {
  if (sort_by) {
    for (const auto& [name, column] : accepted) {
      if (*sort_by == name) return column;
    }
  }
  return default_column;
}

// The direction: the non-default one only for the exact lower-case word `other_word`.
inline std::string_view sort_direction(const std::optional<std::string>& sort_dir,
                                       std::string_view other_word, std::string_view other,
                                       std::string_view default_direction) {
  return sort_dir && *sort_dir == other_word ? other : default_direction;
}

inline std::string like_pattern(std::string_view text) {
  std::string pattern = "%";
  pattern += text;
  pattern += "%";
  return pattern;
}

}  // namespace storage::paging
