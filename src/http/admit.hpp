// What handlers use of the caller the frame worked out (http/caller.hpp) against the rights their
// route declares (http/rights.hpp). The frame has authenticated the request and, for a route
// whose company comes from the query or the path, checked that company and the declared keys
// before the handler runs. A route whose company comes from the body (or whose keys are checked
// after decoding) calls admit() right after decoding, before it reads or writes anything.
//
// Refusals, the same everywhere: a company the caller may not reach is AccessDenied
// "error.access_denied.company" (403); a permission key missing in the company is Validation
// "error.permission_denied" (400); a key required in company "default" is AccessDenied
// "error.access_denied.admin_only" (403); a request by API key alone on a route that needs a
// session user gets the answer its route declares.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "http/app_state.hpp"
#include "http/message.hpp"

namespace http {

// The company the request works on: the one the frame checked on the head, or the one admit()
// found. "default" on a public route or before a body has named one.
const std::string& target_company(const Request& request);

// The user behind the request: the session's user, or the user an API key belongs to.
// Nullopt on a public route.
std::optional<std::string> caller_user(const Request& request);
// The user of the request's session; nullopt for a request by API key alone or a public route.
std::optional<std::string> session_user(const Request& request);

// Checks the route's declared rights for the company the request works on and returns it. `named`
// is the company the decoded request names (the body's `company_id`, or the company a handler
// found for the record the request addresses), trimmed. When it is absent the company is the
// query's for a route that reads one (the one the frame checked), else "default". When it is
// given but blank, a route whose company comes from the body over the query's refuses it as a
// company no one may address (a route that reads a blank body company otherwise passes what it
// means instead); every other route treats it as absent. Call it once the request
// is decoded; it records the company for the audit row.
core::Result<std::string> admit(const AppState& state, Request& request, std::optional<std::string_view> named);
// The same for a route whose company is the query's or the path's.
core::Result<std::string> admit(const AppState& state, Request& request);
// For a request that names several companies: the declared rights in each of them (none at all for
// an empty list). The company of the audit row stays the query's.
core::Result<void> admit_each(const AppState& state, Request& request, const std::vector<std::string>& companies);
// For a request the declared keys cannot fit, where the handler asks an installation-wide key in
// their place (a company the request itself creates, a rule shared by every company).
core::Result<void> admit_instead(const AppState& state, Request& request, std::string_view global_key);

// For what a body adds to the declared rights (an item in another company, a system setting, a
// delete among other actions). `company` must be reachable by the caller (checked here too).
// Passes at once in single-user mode.
core::Result<void> require_key(const AppState& state, Request& request, std::string_view company,
                               std::initializer_list<std::string_view> keys);
// The key in company "default", held by a session's user (never by an API key alone).
core::Result<void> require_global(const AppState& state, Request& request, std::string_view key);
// The company itself: AccessDenied "error.access_denied.company" unless the caller may reach it.
// Returns the company trimmed, "default" when blank.
core::Result<std::string> require_company(const AppState& state, Request& request, std::string_view company);

// The same questions as yes or no, where a handler chooses what to show rather than refusing.
bool holds_key(const AppState& state, Request& request, std::string_view company, std::string_view key);
bool holds_global(const AppState& state, const Request& request, std::string_view key);

// The caller may send a company's figures to an address of its own choosing: single-user mode, or
// a session user or installation-wide API key's user holding admin.settings in company "default".
// Everyone else mails only to the address the company has stored.
bool may_name_any_recipient(const AppState& state, const Request& request);

}  // namespace http
