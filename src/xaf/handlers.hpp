// The handlers of the upload routes and what they share.
#pragma once

#include <optional>
#include <string>

#include "core/result.hpp"
#include "decode/record.hpp"
#include "http/app_state.hpp"
#include "http/message.hpp"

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

// Every part of the multipart body appended in order: "Failed to read upload: …" when the body
// breaks the format or is larger than 2 MiB, "No file uploaded" when nothing came.
core::Result<std::string> collect_upload_bytes(const http::Request& request);
// The 400 refusal of a body that is not multipart/form-data with a boundary; nullopt otherwise.
std::optional<http::Response> refuse_non_multipart(const http::Request& request);

core::Result<http::Response> post_xaf_peek(const http::AppState& state, http::Request& request);
core::Result<http::Response> post_xaf_import(const http::AppState& state, http::Request& request);

}  // namespace xaf
