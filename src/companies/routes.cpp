#include "companies/routes.hpp"

#include "companies/handlers.hpp"

namespace companies {

http::Router companies_router(std::shared_ptr<const http::AppState> state) {
  http::Router router;
  auto bind = [state](auto handler) { return http::handler_of(state, handler); };
  using namespace http::rights;
  // The list shows the companies the caller may reach, so it works on no company of its own.
  router.get("/", signed_in().no_company(), bind(list_companies));
  router.post("/", global("admin.companies").no_company(), bind(create_company));
  router.post("/purge", global("admin.companies"), bind(purge_company));
  router.get("/backup", global("admin.settings").no_company(), http::LargeReply{}, bind(download_database));
  router.get("/backup-sql", global("admin.settings").no_company(), http::LargeReply{}, bind(download_sql_dump));
  router.get("/dashboard", signed_in().no_company(), bind(accountant_dashboard));
  // Moving a client through its year is the reviewer's work, not the client's.
  router.put("/:id/workflow", key("booking.review").from_path().after_decoding(), bind(set_workflow_status));
  router.get("/:id", signed_in().from_path(), bind(get_company));
  router.put("/:id", global("admin.companies").from_path(), bind(update_company));
  return router;
}

http::Router email_router(std::shared_ptr<const http::AppState> state) {
  http::Router router;
  using namespace http::rights;
  router.post("/send-monthly-pl", key("report.export").body_only(),
              [state](http::Request& request) { return send_monthly_pl(*state, request); });
  router.post("/send-weekly-summary", key("report.export").body_only(),
              [state](http::Request& request) { return send_weekly_summary(*state, request); });
  return router;
}

}  // namespace companies
