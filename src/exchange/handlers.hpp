// The handlers of the exchange areas and what they share; the routers are in routes.cpp.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/result.hpp"
#include "decode/record.hpp"
#include "http/app_state.hpp"
#include "http/message.hpp"
#include "http/router.hpp"

namespace exchange {

// The query of the four imports.
struct DryRunQuery {
  std::optional<std::string> company_id;
  bool dry_run = false;
};
constexpr auto describe(decode::Tag<DryRunQuery>) {
  using R = DryRunQuery;
  return decode::record<R>("DryRunQuery", decode::optional("company_id", &R::company_id),
                           decode::defaulted("dry_run", &R::dry_run));
}

// The body of the accountant package's mailing.
struct EmailBundleBody {
  std::optional<std::string> company_id;
  std::int32_t year = 0;
  std::optional<std::string> to;
  std::optional<std::string> message;
  bool include_attachments = true;
};
constexpr auto describe(decode::Tag<EmailBundleBody>) {
  using R = EmailBundleBody;
  return decode::record<R>("EmailBundleBody", decode::optional("company_id", &R::company_id),
                           decode::required("year", &R::year), decode::optional("to", &R::to),
                           decode::optional("message", &R::message),
                           decode::defaulted("include_attachments", &R::include_attachments));
}

// The 400 refusal of a body that is not multipart/form-data with a boundary; nullopt otherwise.
std::optional<http::Response> refuse_non_multipart(const http::Request& request);

void add_csv_export_routes(http::Router& router, const std::shared_ptr<const http::AppState>& state);
void add_csv_import_routes(http::Router& router, const std::shared_ptr<const http::AppState>& state);

core::Result<http::Response> get_ubl_invoice(const http::AppState& state, http::Request& request);
core::Result<http::Response> get_ubl_preview(const http::AppState& state, http::Request& request);
core::Result<http::Response> post_peppol_upload(const http::AppState& state, http::Request& request);

core::Result<http::Response> get_accountant_export(const http::AppState& state, http::Request& request);
core::Result<http::Response> post_accountant_email(const http::AppState& state, http::Request& request);
core::Result<http::Response> get_full_export(const http::AppState& state, http::Request& request);

}  // namespace exchange
