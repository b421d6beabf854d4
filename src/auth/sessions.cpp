/*
 * Opens, describes and ends login sessions, with the database as the only state kept between
 * calls. open_session turns the duration setting into an expiry through parse_session_hours and
 * session_expiry, stores the row under a digest and hands the plain id back. login_reply then puts
 * that id in front of the client together with the user's groups and companies. On later requests
 * session_user_info and end_session hash the presented token again to find the same row, so all
 * three must use the same digest function.
 */
#include "auth/sessions.hpp"

#include <charconv>
#include <limits>

#include "core/log.hpp"
#include "core/uuid.hpp"
#include "http/admit.hpp"
#include "http/auth.hpp"
#include "http/rate_limiter.hpp"
#include "storage/db.hpp"
#include "storage/settings.hpp"

namespace auth {

namespace {

// 0001-01-01T00:00:00 and 9999-12-31T23:59:59 UTC: the instants a four-digit RFC 3339 year holds.
constexpr std::int64_t kEarliestStoredSeconds = -62'135'596'800;
constexpr std::int64_t kLatestStoredSeconds = 253'402'300'799;
constexpr std::int64_t kSecondsPerHour = 3600;

// Nobody belongs to more groups or companies than this; the bound keeps a damaged table from
// filling a reply.
constexpr std::int64_t kMembershipRowsMax = 10'000;

}  // namespace

std::string client_ip(const http::AppState& state, const http::Request& request) {
  return http::client_address(request, *http::trusted_proxies(*state.pool));
}

// DISTINCT folds groups that carry the same name in several companies into one entry. A failed
// read is logged and becomes an empty list, so login_reply and session_user_info still answer; an
// empty result therefore does not prove that the user has no groups.
std::vector<std::string> user_group_names(storage::Pool& pool, std::string_view user_id) {
  auto names = pool.with_connection([&](storage::Connection& connection) -> core::Result<std::vector<std::string>> {
    auto statement = TRY(connection.prepare(
        "SELECT DISTINCT g.name FROM user_groups ug JOIN groups g ON g.company_id = ug.company_id "
        "AND g.id = ug.group_id WHERE ug.user_id = ?1 ORDER BY g.name LIMIT ?2"));
    statement.bind_all(user_id, kMembershipRowsMax);
    std::vector<std::string> found;
    while (TRY(statement.step())) found.push_back(statement.text_at(0));
    return found;
  });
  if (!names) {
    core::log::warn("Reading the groups of user {} failed: {}", user_id, names.error().display());
    return {};
  }
  return std::move(*names);
}

// Unlike user_group_names, a failed read is passed on to the caller. Links beyond the row limit
// are dropped without an error.
core::Result<std::vector<std::string>> user_company_ids(storage::Pool& pool, std::string_view user_id) {
  return pool.with_connection([&](storage::Connection& connection) -> core::Result<std::vector<std::string>> {
    auto statement = TRY(connection.prepare("SELECT company_id FROM user_companies WHERE user_id = ?1 LIMIT ?2"));
    statement.bind_all(user_id, kMembershipRowsMax);
    std::vector<std::string> found;
    while (TRY(statement.step())) found.push_back(statement.text_at(0));
    return found;
  });
}

// The sign is split off first so that the rest can be checked as plain digits: "+12" gives 12,
// "-3" gives -3, and a lone "-", " 24" or "24h" gives nullopt.
std::optional<std::int64_t> parse_session_hours(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  // This check also stops a second sign: "+-5" leaves "-5" here, which from_chars alone would
  // accept.
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // from_chars reads the sign itself, so the negative form is parsed with its "-" in place; the
  // minimum of the range is thereby reachable.
  std::string_view number = negative ? text : digits;
  std::int64_t value = 0;
  // from_chars takes no leading "+", which is why the positive form is parsed from the stripped
  // text. A number too large for 64 bits, such as 9223372036854775808, comes back as an error and
  // ends as nullopt.
  auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (error != std::errc{} || end != number.data() + number.size()) return std::nullopt;
  return value;
}

core::Timestamp session_expiry(core::Timestamp now, std::int64_t hours) {
  // The product is taken in 128 bits because any 64-bit hour count may arrive here, and
  // multiplying a large one by 3600 would overflow 64 bits before the range check could reject it.
  const __int128 seconds = static_cast<__int128>(now.unix_seconds()) + static_cast<__int128>(hours) * kSecondsPerHour;
  // A five-digit year would also break the comparison of expiries as text, since "10000" sorts
  // before "9999". For example, 100,000,000 hours is 360,000,000,000 seconds, past the upper bound
  // from any present-day `now`, so the default of 24 hours applies.
  if (seconds < kEarliestStoredSeconds || seconds > kLatestStoredSeconds) {
    core::log::warn("session_duration_hours {} gives an expiry that cannot be stored; using {} hours", hours,
                    kDefaultSessionHours);
    return now.plus_seconds(kDefaultSessionHours * kSecondsPerHour);
  }
  return now.plus_seconds(hours * kSecondsPerHour);
}

// The duration is read at each opening and fixed in the row as an expiry, so changing the setting
// does not alter rows already stored. Text that parse_session_hours rejects counts as the default.
core::Result<OpenedSession> open_session(storage::Pool& pool, std::string_view user_id, bool verified) {
  OpenedSession session;
  session.id = TRY(core::new_uuid_v4());
  const std::string setting =
      storage::get_setting(pool, "default", "session_duration_hours", std::to_string(kDefaultSessionHours));
  const std::int64_t hours = parse_session_hours(setting).value_or(kDefaultSessionHours);
  session.expires_at = session_expiry(core::now(), hours).to_rfc3339();
  // A failed insert returns here, so the caller never receives an id that has no row behind it.
  TRY(pool.write([&](storage::Connection& connection) -> core::Result<void> {
    TRY(connection.execute("INSERT INTO sessions (id, user_id, expires_at, verified) VALUES (?1, ?2, ?3, ?4)",
                           http::session_digest(session.id), user_id, session.expires_at, verified ? 1 : 0));
    return {};
  }));
  return session;
}

// `session_id` is echoed without a check and must be the plain id from open_session, not its
// digest. An unreadable company list fails the whole reply, while unreadable groups only leave
// that array empty.
core::Result<core::Json> login_reply(storage::Pool& pool, const SignedInUser& user, std::string_view session_id,
                                     bool with_locale) {
  core::Json::Array companies;
  for (auto& id : TRY(user_company_ids(pool, user.id))) companies.emplace_back(std::move(id));
  core::Json::Array groups;
  for (auto& name : user_group_names(pool, user.id)) groups.emplace_back(std::move(name));

  core::Json profile = core::Json::object({
      {"id", user.id},
      {"username", user.username},
      {"display_name", user.display_name},
      {"groups", core::Json(std::move(groups))},
      {"companies", core::Json(std::move(companies))},
  });
  if (with_locale) profile.set("locale", user.locale);
  return core::Json::object({{"status", "ok"}, {"session_id", session_id}, {"user", std::move(profile)}});
}

core::Result<core::Json> session_user_info(const http::AppState& state, const http::Request& request) {
  const auto token = http::session_token(request);
  if (!token) return core::fail(core::DomainError::auth_failed("error.auth.no_session"));

  struct Row {
    std::string user_id;
    std::string expires_at;
    bool verified = false;
    std::string username;
    std::string display_name;
    bool active = false;
    std::string locale;
  };
  const std::string digest = http::session_digest(*token);
  // The inner join fetches session and account in one read, so a session whose user row is gone
  // yields no row and is answered as an invalid session.
  auto row = TRY(state.pool->with_connection([&](storage::Connection& connection) -> core::Result<std::optional<Row>> {
    auto statement = TRY(connection.prepare(
        "SELECT s.user_id, s.expires_at, s.verified, u.username, u.display_name, u.active, u.locale "
        "FROM sessions s JOIN users u ON s.user_id = u.id WHERE s.id = ?1"));
    statement.bind_all(digest);
    if (!TRY(statement.step())) return std::optional<Row>{};
    Row found;
    found.user_id = TRY(statement.text("user_id"));
    found.expires_at = TRY(statement.text("expires_at"));
    // A NULL flag reads as false, here and for `active`, so an incomplete row is refused rather
    // than admitted.
    found.verified = statement.optional_int64("verified").value_or(0) != 0;
    found.username = TRY(statement.text("username"));
    found.display_name = TRY(statement.text("display_name"));
    found.active = statement.optional_int64("active").value_or(0) != 0;
    found.locale = statement.optional_text("locale").value_or(std::string(kDefaultLocale));
    return std::optional<Row>{std::move(found)};
  }));
  if (!row) return core::fail(core::DomainError::auth_failed("error.auth.invalid_session"));
  // Text order equals time order only because open_session writes the expiry with the same
  // to_rfc3339. A duration of -1 hours stores an instant one hour past, so such a session is
  // refused here on first use.
  if (row->expires_at < core::now().to_rfc3339()) {
    return core::fail(core::DomainError::auth_failed("error.auth.session_expired"));
  }
  if (!row->active) return core::fail(core::DomainError::auth_failed("error.auth.account_deactivated"));
  if (!row->verified) return core::fail(core::DomainError::auth_failed("error.auth.2fa_required"));

  core::Json::Array groups;
  for (auto& name : user_group_names(*state.pool, row->user_id)) groups.emplace_back(std::move(name));
  return core::Json::object({
      {"valid", true},
      {"user_id", row->user_id},
      {"username", row->username},
      {"display_name", row->display_name},
      {"groups", core::Json(std::move(groups))},
      {"locale", row->locale},
  });
}

// The row is deleted even when it is expired or unverified, and a token that matches no row
// deletes nothing without an error. When the delete itself fails, the row stays and only the log
// tells, as the caller gets no result.
void end_session(storage::Pool& pool, const http::Request& request) {
  const auto token = http::session_token(request);
  if (!token) return;
  auto deleted = pool.write([&](storage::Connection& connection) {
    return connection.execute("DELETE FROM sessions WHERE id = ?1", http::session_digest(*token));
  });
  if (!deleted) core::log::warn("Ending a session failed: {}", deleted.error().display());
}

}  // namespace auth
