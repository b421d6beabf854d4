#include "storage/like.hpp"

#include <sqlite3.h>

#include <string>

namespace storage {

// The database's own matcher, so the rule is the one its LIKE operator applies, case folding
// included; both sides end at their first NUL, as the operator reads its texts.
bool like_matches(std::string_view pattern, std::string_view text) {
  const std::string p(pattern);
  const std::string t(text);
  return sqlite3_strlike(p.c_str(), t.c_str(), 0) == 0;
}

}  // namespace storage
