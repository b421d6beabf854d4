#include "companies/routes.hpp"

#include "companies/handlers.hpp"
#include "companies/visibility.hpp"

namespace companies {

http::Router companies_router(std::shared_ptr<const http::AppState> state) {
  http::Router router;
  auto bind = [state](auto handler) {
    return [state, handler](http::Request& request) -> core::Result<http::Response> {
      TRY(check_query_company(*state, request));
      return handler(*state, request);
    };
  };
  router.get("/", bind(list_companies));
  router.post("/", bind(create_company));
  router.post("/purge", bind(purge_company));
  router.get("/backup", bind(download_database));
  router.get("/backup-sql", bind(download_sql_dump));
  router.get("/dashboard", bind(accountant_dashboard));
  router.put("/:id/workflow", bind(set_workflow_status));
  router.get("/:id", bind(get_company));
  router.put("/:id", bind(update_company));
  return router;
}

http::Router email_router(std::shared_ptr<const http::AppState> state) {
  http::Router router;
  router.post("/send-monthly-pl", [state](http::Request& request) { return send_monthly_pl(*state, request); });
  router.post("/send-weekly-summary",
              [state](http::Request& request) { return send_weekly_summary(*state, request); });
  return router;
}

}  // namespace companies
