#include "admin/routes.hpp"

#include "admin/handlers.hpp"

namespace admin {

namespace {

// A whole database can come with a restore upload; it is written to a private file as it is read
// from the body. Every other route keeps the JSON decoding's cap.
constexpr std::size_t kRestoreUploadBytesMax = std::size_t{1} << 30;
constexpr std::string_view kRestoreUploadPath = "/api/v1/settings/backup/restore";

http::Handler bind(std::shared_ptr<const http::AppState> state, Handler handler) {
  return [state = std::move(state), handler](http::Request& request) { return handler(*state, request); };
}

}  // namespace

http::Router settings_router(std::shared_ptr<const http::AppState> state) {
  http::Router router;
  router.get("/", bind(state, &list_settings));
  router.post("/", bind(state, &save_setting));
  router.get("/get", bind(state, &read_setting));
  router.post("/backup-now", bind(state, &backup_now));
  router.get("/backup/list", bind(state, &list_backups));
  router.get("/backup/download", bind(state, &download_backup));
  router.post("/backup/delete", bind(state, &delete_backup));
  router.post("/backup/restore", bind(state, &restore_backup_upload));
  router.post("/backup/restore-from-list", bind(state, &restore_backup_from_list));
  router.post("/backup/preview", bind(state, &preview_backup));
  router.post("/backup/restore-as-scenario", bind(state, &restore_backup_as_scenario));
  router.post("/restart", bind(state, &restart_app));
  router.post("/send-test-email", bind(state, &send_test_email));
  router.get("/version-check", bind(state, &version_check));
  router.get("/version", bind(state, &get_version));
  router.get("/country-profile", bind(state, &get_country_profile));
  return router;
}

http::Router monitor_router(std::shared_ptr<const http::AppState> state) {
  http::Router router;
  router.get("/status", bind(state, &monitor_status));
  return router;
}

std::size_t body_size_max_for_path(std::string_view path, std::size_t fallback) {
  return path == kRestoreUploadPath ? kRestoreUploadBytesMax : fallback;
}

std::optional<std::string> body_spool_folder_for(const storage::Pool& pool, const http::Request& head) {
  if (head.method != http::Method::Post || head.path != kRestoreUploadPath) return std::nullopt;
  return upload_spool_folder(pool.url());
}

std::optional<std::string> upload_spool_folder(const storage::DatabaseUrl& url) {
  const auto file = url.file();
  if (!file) return std::nullopt;
  return file->has_parent_path() ? file->parent_path().string() : std::string(".");
}

}  // namespace admin
