#include "annual_report/routes.hpp"

#include "annual_report/handlers.hpp"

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
  // The report figures (profit shares, capital mutations, fixed assets, the report as data and
  // as PDF) are added to this router by the figures area, between the stakeholders and the
  // template, and after the configuration routes.
  router.post("/apply-template", [state](Request& r) { return post_apply_template(*state, r); });
  router.get("/config/export", [state](Request& r) { return get_config_export(*state, r); });
  router.post("/config/import", [state](Request& r) { return post_config_import(*state, r); });
  router.get("/multi-year", [state](Request& r) { return get_multi_year(*state, r); });
  return router;
}

}  // namespace annual_report
