#include "annual_report/routes.hpp"

#include "annual_report/figures_handlers.hpp"

namespace annual_report {

http::Router annual_report_router(std::shared_ptr<const http::AppState> state) {
  using http::Request;
  http::Router router;
  // A path answers only the methods listed for it; any other method reaches no handler.
  router.get("/sections", [state](Request& r) { return get_sections(*state, r); });
  router.post("/sections", [state](Request& r) { return post_section(*state, r); });
  router.put("/sections/update", [state](Request& r) { return put_section_update(*state, r); });
  router.del("/sections/delete", [state](Request& r) { return delete_section(*state, r); });
  router.post("/sections/reorder", [state](Request& r) { return post_sections_reorder(*state, r); });
  router.get("/sections/accounts", [state](Request& r) { return get_section_accounts(*state, r); });
  router.post("/sections/accounts", [state](Request& r) { return post_section_account(*state, r); });
  router.del("/sections/accounts/delete", [state](Request& r) { return delete_section_account(*state, r); });
  router.post("/sections/accounts/bulk", [state](Request& r) { return post_section_accounts_bulk(*state, r); });
  router.get("/suggest-mappings", [state](Request& r) { return get_suggest_mappings(*state, r); });
  router.get("/reclassify-suggestions", [state](Request& r) { return get_reclassify_suggestions(*state, r); });
  router.post("/auto-assign-mappings", [state](Request& r) { return post_auto_assign_mappings(*state, r); });
  router.get("/texts", [state](Request& r) { return get_texts(*state, r); });
  router.post("/texts", [state](Request& r) { return post_text(*state, r); });
  router.get("/text-defaults", [state](Request& r) { return get_text_defaults(*state, r); });
  router.get("/stakeholders", [state](Request& r) { return get_stakeholders(*state, r); });
  router.post("/stakeholders", [state](Request& r) { return post_stakeholder(*state, r); });
  router.put("/stakeholders/update", [state](Request& r) { return put_stakeholder_update(*state, r); });
  router.del("/stakeholders/delete", [state](Request& r) { return delete_stakeholder(*state, r); });
  // The report figures: the report as data, profit shares, capital mutations and their
  // corrections, the fixed-asset register with depreciation and the investment deduction.
  router.get("/generate", [state](Request& r) { return get_annual_report_generate(*state, r); });
  router.get("/pdf", [state](Request& r) { return get_annual_report_pdf(*state, r); });
  router.get("/profit-shares", [state](Request& r) { return get_annual_report_profit_shares(*state, r); });
  router.post("/profit-shares", [state](Request& r) { return post_annual_report_profit_share(*state, r); });
  router.del("/profit-shares/delete", [state](Request& r) { return delete_annual_report_profit_share(*state, r); });
  router.get("/capital-mutations",
             [state](Request& r) { return get_annual_report_capital_mutations(*state, r); });
  router.post("/capital-mutations/book-correction",
              [state](Request& r) { return post_annual_report_capital_correction(*state, r); });
  router.post("/capital-mutations/book-voorraadmutation",
              [state](Request& r) { return post_annual_report_voorraad_mutation(*state, r); });
  router.get("/fixed-assets", [state](Request& r) { return get_annual_report_fixed_assets(*state, r); });
  router.post("/fixed-assets", [state](Request& r) { return post_annual_report_fixed_asset(*state, r); });
  router.put("/fixed-assets/update", [state](Request& r) { return put_annual_report_fixed_asset_update(*state, r); });
  router.del("/fixed-assets/delete", [state](Request& r) { return delete_annual_report_fixed_asset(*state, r); });
  router.post("/fixed-assets/calculate-depreciation",
              [state](Request& r) { return post_annual_report_calculate_depreciation(*state, r); });
  router.post("/fixed-assets/post-depreciation",
              [state](Request& r) { return post_annual_report_post_depreciation(*state, r); });
  router.get("/fixed-assets/kia", [state](Request& r) { return get_annual_report_kia(*state, r); });
  router.post("/apply-template", [state](Request& r) { return post_apply_template(*state, r); });
  router.get("/config/export", [state](Request& r) { return get_config_export(*state, r); });
  router.post("/config/import", [state](Request& r) { return post_config_import(*state, r); });
  router.get("/multi-year", [state](Request& r) { return get_multi_year(*state, r); });
  return router;
}

}  // namespace annual_report
