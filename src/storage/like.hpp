// SQL LIKE applied in code. A road that selects rows with `id LIKE ?` and then has to say of one
// of those ids which pattern it met asks here, so that the statement and the code never disagree.
#pragma once

#include <string_view>

namespace storage {

class Connection;

// Whether `text LIKE pattern` holds as the database answers it (no ESCAPE clause): "%" stands for
// any run of characters, "_" for exactly one, every other character for itself, ASCII letters
// without regard to case. A pattern without "%" or "_" matches only the text equal to it.
bool like_matches(std::string_view pattern, std::string_view text);

// Whether a statement on `connection` can take `pattern` for LIKE: the database refuses, as "too
// complex", a pattern longer than its limit (50 000 bytes unless set otherwise), and the statement
// fails with it.
bool like_pattern_fits(Connection& connection, std::string_view pattern);

}  // namespace storage
