// A unique key that an insert or update finds taken, as the AlreadyExists refusal that names the
// value (409 "error.already_exists"), whatever table holds the key. SQLite names only the
// columns ("UNIQUE constraint failed: analysis_dimensions.company_id, analysis_dimensions.code"):
// the values come from the failed statement's text with its parameters filled in.
#pragma once

#include <string_view>

#include "core/domain_error.hpp"

namespace storage {

// `message` is SQLite's text of the failure, `statement` the statement with its parameters as
// literals (sqlite3_expanded_sql). The entity is the table's record ("AnalysisDimension" for
// `analysis_dimensions`), the id the values the statement writes into the key's columns other
// than the company, joined by "/" ("KP"; "2026/4000/6" for a budget cell; an update names the
// columns it changes). A statement whose values cannot be read (an INSERT … SELECT, an
// expression) names the key's columns instead.
core::DomainError taken_key(std::string_view message, std::string_view statement);

}  // namespace storage
