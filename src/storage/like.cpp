#include "storage/like.hpp"

#include <sqlite3.h>

#include <string>

#include "storage/db.hpp"

namespace storage {

// The database's own matcher, so the rule is the one its LIKE operator applies, case folding
// included; both sides end at their first NUL, as the operator reads its texts.
bool like_matches(std::string_view pattern, std::string_view text) {
  const std::string p(pattern);
  const std::string t(text);
  return sqlite3_strlike(p.c_str(), t.c_str(), 0) == 0;
}

bool like_pattern_fits(Connection& connection, std::string_view pattern) {
  const int limit = sqlite3_limit(connection.handle(), SQLITE_LIMIT_LIKE_PATTERN_LENGTH, -1);
  return limit < 0 || pattern.size() <= static_cast<std::size_t>(limit);
}

}  // namespace storage
