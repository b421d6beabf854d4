/*
 * Builds the routing table of the annual-report area, tying a method and path to the rights a
 * caller needs and to the function that answers. A matching request reaches a small lambda, which
 * passes the shared application state and the request on to a handler and returns its result.
 * Nothing is read or stored while the table is built. The rights differ in the key they ask for
 * and in whether the company is expected in the request body.
 */
#include "annual_report/routes.hpp"

#include "annual_report/figures_handlers.hpp"

namespace annual_report {

// The lambdas copy the shared pointer, so the application state lives at least as long as the
// returned router, even after the caller drops its own pointer. The pointer must not be null: the
// lambdas dereference it for the handlers without a test.
http::Router annual_report_router(std::shared_ptr<const http::AppState> state) {
  using http::Request;
  using namespace http::rights;
  http::Router router;
  // The set-up and the report are read with report.view in the company (the PDF with report.export); changing the set-up takes
  // ledger.manage, booking from the report booking.create.
  const http::Rights view = key("report.view");
  // Used unchanged on the delete routes. The section and stakeholder handlers behind it take the
  // company from target_company and the id from the query, so no body is decoded there.
  const http::Rights manage = key("ledger.manage");
  // For routes whose company is named in the request body. The section and stakeholder handlers
  // behind it pass body->company_id to http::admit before they touch the database, and continue
  // with the company it returns; a new handler under this right needs the same step.
  const http::Rights manage_from_body = manage.body_only();
  // A path answers only the methods listed for it; any other method reaches no handler.
  router.get("/sections", view, [state](Request& r) { return get_sections(*state, r); });
  router.post("/sections", manage_from_body, [state](Request& r) { return post_section(*state, r); });
  // The section id travels in the body, so the path stays a fixed text; the delete route takes its
  // id from the query instead.
  router.put("/sections/update", manage_from_body, [state](Request& r) { return put_section_update(*state, r); });
  router.del("/sections/delete", manage, [state](Request& r) { return delete_section(*state, r); });
  router.post("/sections/reorder", manage_from_body, [state](Request& r) { return post_sections_reorder(*state, r); });
  router.get("/sections/accounts", view, [state](Request& r) { return get_section_accounts(*state, r); });
  router.post("/sections/accounts", manage_from_body, [state](Request& r) { return post_section_account(*state, r); });
  router.del("/sections/accounts/delete", manage, [state](Request& r) { return delete_section_account(*state, r); });
  router.post("/sections/accounts/bulk", manage_from_body,
              [state](Request& r) { return post_section_accounts_bulk(*state, r); });
  router.get("/suggest-mappings", view, [state](Request& r) { return get_suggest_mappings(*state, r); });
  router.get("/reclassify-suggestions", view,
             [state](Request& r) { return get_reclassify_suggestions(*state, r); });
  router.post("/auto-assign-mappings", manage_from_body,
              [state](Request& r) { return post_auto_assign_mappings(*state, r); });
  router.get("/texts", view, [state](Request& r) { return get_texts(*state, r); });
  router.post("/texts", manage_from_body, [state](Request& r) { return post_text(*state, r); });
  // The default texts of a legal form belong to no company.
  router.get("/text-defaults", signed_in().no_company(), [state](Request& r) { return get_text_defaults(*state, r); });
  router.get("/stakeholders", view, [state](Request& r) { return get_stakeholders(*state, r); });
  router.post("/stakeholders", manage_from_body, [state](Request& r) { return post_stakeholder(*state, r); });
  router.put("/stakeholders/update", manage_from_body,
             [state](Request& r) { return put_stakeholder_update(*state, r); });
  router.del("/stakeholders/delete", manage, [state](Request& r) { return delete_stakeholder(*state, r); });
  // The report figures: the report as data, profit shares, capital mutations and their
  // corrections, the fixed-asset register with depreciation and the investment deduction.
  router.get("/generate", view, [state](Request& r) { return get_annual_report_generate(*state, r); });
  // The PDF is an export of the report: the export key, as the other report exports ask.
  router.get("/pdf", key("report.export"), [state](Request& r) { return get_annual_report_pdf(*state, r); });
  router.get("/profit-shares", view, [state](Request& r) { return get_annual_report_profit_shares(*state, r); });
  router.post("/profit-shares", manage_from_body,
              [state](Request& r) { return post_annual_report_profit_share(*state, r); });
  router.del("/profit-shares/delete", manage,
             [state](Request& r) { return delete_annual_report_profit_share(*state, r); });
  router.get("/capital-mutations", view,
             [state](Request& r) { return get_annual_report_capital_mutations(*state, r); });
  // Booking needs booking.create, so holding only ledger.manage is not enough for this route.
  router.post("/capital-mutations/book-correction", key("booking.create").body_only(),
              [state](Request& r) { return post_annual_report_capital_correction(*state, r); });
  router.post("/capital-mutations/book-voorraadmutation", key("booking.create").body_only(),
              [state](Request& r) { return post_annual_report_voorraad_mutation(*state, r); });
  router.get("/fixed-assets", view, [state](Request& r) { return get_annual_report_fixed_assets(*state, r); });
  router.post("/fixed-assets", manage_from_body,
              [state](Request& r) { return post_annual_report_fixed_asset(*state, r); });
  router.put("/fixed-assets/update", manage_from_body,
             [state](Request& r) { return put_annual_report_fixed_asset_update(*state, r); });
  router.del("/fixed-assets/delete", manage,
             [state](Request& r) { return delete_annual_report_fixed_asset(*state, r); });
  // A POST that asks only for the view key: a reader may request the calculation, while booking
  // depreciation needs the booking key of the next route.
  router.post("/fixed-assets/calculate-depreciation", view,
              [state](Request& r) { return post_annual_report_calculate_depreciation(*state, r); });
  router.post("/fixed-assets/post-depreciation", key("booking.create").session_only(),
              [state](Request& r) { return post_annual_report_post_depreciation(*state, r); });
  router.get("/fixed-assets/kia", view, [state](Request& r) { return get_annual_report_kia(*state, r); });
  router.post("/apply-template", manage, [state](Request& r) { return post_apply_template(*state, r); });
  // Export is a read under the view key, whereas the import below changes the set-up and therefore
  // takes the manage key.
  router.get("/config/export", view, [state](Request& r) { return get_config_export(*state, r); });
  router.post("/config/import", manage_from_body, [state](Request& r) { return post_config_import(*state, r); });
  router.get("/multi-year", view, [state](Request& r) { return get_multi_year(*state, r); });
  return router;
}

}  // namespace annual_report
