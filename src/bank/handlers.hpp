// The handlers of the bank routes, one file per family; routes.cpp mounts them.
#pragma once

#include "core/json.hpp"
#include "core/result.hpp"
#include "http/app_state.hpp"
#include "http/message.hpp"

namespace storage {
// A forward declaration is enough here because text_or_null takes the row by reference; code that
// reads columns through it needs the full definition of Statement.
class Statement;
}

namespace bank {

// A text column as JSON: null when the column is NULL.
core::Json text_or_null(const storage::Statement& row, int column);

// The handlers in this header share one signature. The application state arrives as a const
// reference, while the request is mutable and may be changed in place. A failure comes back inside
// the Result instead of a Response, so a caller has to check which of the two it holds before
// using it.
core::Result<http::Response> post_parse(const http::AppState& state, http::Request& request);

core::Result<http::Response> get_staging(const http::AppState& state, http::Request& request);
core::Result<http::Response> get_staging_count(const http::AppState& state, http::Request& request);
core::Result<http::Response> post_staging_dismiss(const http::AppState& state, http::Request& request);

core::Result<http::Response> post_book(const http::AppState& state, http::Request& request);

core::Result<http::Response> get_open_items(const http::AppState& state, http::Request& request);
core::Result<http::Response> get_open_items_summary(const http::AppState& state, http::Request& request);

core::Result<http::Response> get_profiles(const http::AppState& state, http::Request& request);
core::Result<http::Response> post_profile(const http::AppState& state, http::Request& request);
core::Result<http::Response> delete_profile(const http::AppState& state, http::Request& request);

// Keep the signature of a new or changed handler identical to its neighbours, so that they all
// stay the same function type.
core::Result<http::Response> get_rules(const http::AppState& state, http::Request& request);
core::Result<http::Response> post_rule(const http::AppState& state, http::Request& request);
core::Result<http::Response> put_rule(const http::AppState& state, http::Request& request);
core::Result<http::Response> delete_rule(const http::AppState& state, http::Request& request);
core::Result<http::Response> post_rule_toggle(const http::AppState& state, http::Request& request);

}  // namespace bank
