// The handlers of the upload routes and what they share.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "core/result.hpp"
#include "decode/record.hpp"
#include "http/app_state.hpp"
#include "http/message.hpp"
#include "xaf/readers.hpp"

namespace xaf {

struct XafImportQuery {
  std::optional<std::string> company_id;
  std::optional<std::string> opening_balance_mode;
};
constexpr auto describe(decode::Tag<XafImportQuery>) {
  using R = XafImportQuery;
  return decode::record<R>("XafImportQuery", decode::optional("company_id", &R::company_id),
                           decode::optional("opening_balance_mode", &R::opening_balance_mode));
}

// The uploaded file read into its model, or the reply that refuses it: every part of the
// multipart body appended in order ("Failed to read upload: …" when the body breaks the format,
// 413 past the cap, "No file uploaded" when nothing came), then the chosen reader's refusal. The
// request's body is taken over and gone once the model is made.
std::expected<ParsedAuditFile, http::Response> read_upload(http::Request& request);
// The 400 refusal of a body that is not multipart/form-data with a boundary; nullopt otherwise.
std::optional<http::Response> refuse_non_multipart(const http::Request& request);

core::Result<http::Response> post_xaf_peek(const http::AppState& state, http::Request& request);
core::Result<http::Response> post_xaf_import(const http::AppState& state, http::Request& request);

}  // namespace xaf
