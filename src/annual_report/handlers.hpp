// The handlers of the annual-report set-up, one file per subject; routes.cpp mounts them.
#pragma once

#include "core/result.hpp"
#include "http/app_state.hpp"
#include "http/message.hpp"

namespace annual_report {

using HandlerResult = core::Result<http::Response>;

// sections.cpp
HandlerResult get_sections(const http::AppState& state, http::Request& request);
HandlerResult post_section(const http::AppState& state, http::Request& request);
HandlerResult put_section_update(const http::AppState& state, http::Request& request);
HandlerResult delete_section(const http::AppState& state, http::Request& request);
HandlerResult post_sections_reorder(const http::AppState& state, http::Request& request);

// mappings.cpp
HandlerResult get_section_accounts(const http::AppState& state, http::Request& request);
HandlerResult post_section_account(const http::AppState& state, http::Request& request);
HandlerResult delete_section_account(const http::AppState& state, http::Request& request);
HandlerResult post_section_accounts_bulk(const http::AppState& state, http::Request& request);

// suggestions.cpp, reclassify.cpp, auto_assign.cpp
HandlerResult get_suggest_mappings(const http::AppState& state, http::Request& request);
HandlerResult get_reclassify_suggestions(const http::AppState& state, http::Request& request);
HandlerResult post_auto_assign_mappings(const http::AppState& state, http::Request& request);

// texts.cpp
HandlerResult get_texts(const http::AppState& state, http::Request& request);
HandlerResult post_text(const http::AppState& state, http::Request& request);
HandlerResult get_text_defaults(const http::AppState& state, http::Request& request);
HandlerResult post_apply_template(const http::AppState& state, http::Request& request);

// stakeholders.cpp
HandlerResult get_stakeholders(const http::AppState& state, http::Request& request);
HandlerResult post_stakeholder(const http::AppState& state, http::Request& request);
HandlerResult put_stakeholder_update(const http::AppState& state, http::Request& request);
HandlerResult delete_stakeholder(const http::AppState& state, http::Request& request);

// config_export.cpp, config_import.cpp
HandlerResult get_config_export(const http::AppState& state, http::Request& request);
HandlerResult post_config_import(const http::AppState& state, http::Request& request);

// multi_year.cpp
HandlerResult get_multi_year(const http::AppState& state, http::Request& request);

}  // namespace annual_report
