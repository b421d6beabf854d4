#include "admin/routes.hpp"

#include "admin/handlers.hpp"
#include "http/spool_files.hpp"

namespace admin {

namespace {

// A whole database can come with a restore upload; it is written to a private file as it is read
// from the body. Every other route keeps the JSON decoding's cap.
constexpr std::size_t kRestoreUploadBytesMax = std::size_t{1} << 30;

http::Handler bind(std::shared_ptr<const http::AppState> state, Handler handler) {
  return [state = std::move(state), handler](http::Request& request) { return handler(*state, request); };
}

}  // namespace

http::Router settings_router(std::shared_ptr<const http::AppState> state) {
  http::Router router;
  using namespace http::rights;
  // The installation's upkeep: backups, restores, mail and the monitor are the administrators' of
  // company "default".
  const http::Rights upkeep = global("admin.settings").no_company();
  router.get("/", signed_in(), bind(state, &list_settings));
  // A company's ordinary settings need ledger.manage there; a system key needs admin.settings in
  // "default" as well (the handler knows which key it is).
  router.post("/", key("ledger.manage").from_body(), bind(state, &save_setting));
  router.get("/get", signed_in(), bind(state, &read_setting));
  router.post("/backup-now", upkeep, bind(state, &backup_now));
  router.get("/backup/list", upkeep, bind(state, &list_backups));
  router.get("/backup/download", upkeep, http::LargeReply{}, bind(state, &download_backup));
  router.post("/backup/delete", upkeep, bind(state, &delete_backup));
  router.post("/backup/restore", upkeep, http::spooled_body(kRestoreUploadBytesMax, state->pool),
              bind(state, &restore_backup_upload));
  router.post("/backup/restore-from-list", upkeep, bind(state, &restore_backup_from_list));
  router.post("/backup/preview", upkeep, bind(state, &preview_backup));
  router.post("/backup/restore-as-scenario", upkeep, bind(state, &restore_backup_as_scenario));
  router.post("/restart", global("admin.users").no_company(), bind(state, &restart_app));
  router.post("/send-test-email", upkeep, bind(state, &send_test_email));
  // Whether a newer version exists is no secret of any company.
  router.get("/version-check", signed_in().no_company(), bind(state, &version_check));
  router.get("/version", open(), bind(state, &get_version));
  router.get("/country-profile", signed_in(), bind(state, &get_country_profile));
  return router;
}

http::Router monitor_router(std::shared_ptr<const http::AppState> state) {
  http::Router router;
  router.get("/status", http::rights::global("admin.settings").no_company(), bind(state, &monitor_status));
  return router;
}

}  // namespace admin
