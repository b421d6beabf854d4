// Clients of an accounting firm are invited by mail into their own company's portal. The token in
// the mailed link is the only proof the two public routes ask for, so the database keeps only its
// SHA-256 digest: a copy of the database accepts no invitation.
#include <fmt/format.h>

#include "access/accounts.hpp"
#include "access/group_ids.hpp"
#include "auth/handlers.hpp"
#include "auth/requests.hpp"
#include "core/crypto.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "core/uuid.hpp"
#include "decode/body.hpp"
#include "decode/query.hpp"
#include "http/admit.hpp"
#include "http/audit.hpp"
#include "http/company.hpp"
#include "mail/send_email.hpp"
#include "storage/db.hpp"
#include "storage/settings.hpp"

namespace access_control {

namespace {

// Only the inviting route asks for this permission. The two token routes are registered as open,
// because the person accepting has no account yet.
constexpr std::string_view kUsersPermission = "admin.users";
// Seven days come to 604800 seconds. The mail text says "7 dagen" in plain words, so a change here
// needs the same change in invite_mail_body.
constexpr std::int64_t kInviteValiditySeconds = 7 * 24 * 3600;
// Counted in bytes of the UTF-8 text, not in characters: "abcdefg" has 7 bytes and is refused,
// while "éééé" has 8 and passes.
constexpr std::size_t kInvitePasswordBytesMin = 8;
// Applied twice: to the request in invite_client, and to the stored list when accept_invite walks
// through it.
constexpr std::size_t kInviteGroupsMax = 100;

// The insert, the lookups and the update that uses up an invitation all go through this one
// function. Another digest here would make the links already mailed impossible to find.
std::string token_digest(std::string_view token) { return core::sha256_hex(token); }

// The arguments are positional: the company name {1} is used both in the opening and in the
// closing line, so the order of the arguments matters more than their number.
std::string invite_mail_body(std::string_view display_name, std::string_view company_name, std::string_view link) {
  return fmt::format(
      "Beste {0},\n"
      "\n"
      "{1} heeft een klant-portal voor je klaargezet in Quorvane.\n"
      "Via deze omgeving kun je:\n"
      "- Bonnen en facturen uploaden zodat je accountant ze direct verwerkt\n"
      "- Je administratie meekijken (read-only)\n"
      "- Boekingen markeren als 'privé' zodat ze niet zakelijk worden verwerkt\n"
      "\n"
      "Klik onderstaande link om een wachtwoord te kiezen en in te loggen:\n"
      "\n"
      "{2}\n"
      "\n"
      "De link is 7 dagen geldig. Zie 'm je niet? Check je spam-map.\n"
      "\n"
      "Vragen? Stuur ze rechtstreeks naar {1}.\n",
      display_name, company_name, link);
}

// Checks the input, settles the groups, stores the invitation and only then mails it. No user
// account is made here: the row waits in user_invites until accept_invite turns it into one.
core::Result<http::Response> invite_client(const http::AppState& state, http::Request& request) {
  auto body = decode::decode_body<auth::InviteClientBody>(request.header("content-type"), request.body);
  if (!body) return http::rejection_response(body.error());
  storage::Pool& pool = *state.pool;
  // Stored as invited_by; a request without a session user leaves that column an empty string.
  const std::string admin = http::session_user(request).value_or("");

  const std::string email = core::to_lower_unicode(core::trim_unicode(body->email));
  // The address becomes the client's user name; lower case may have made it longer.
  const bool too_long = email.size() > auth::kUserNameBytesMax;
  if (email.empty() || email.find('@') == std::string::npos || too_long) {
    return core::fail(core::DomainError::validation("error.invite.invalid_email"));
  }
  const std::string display_name(core::trim_unicode(body->display_name));
  if (display_name.empty()) return core::fail(core::DomainError::validation("error.invite.no_name"));

  // A missing list and an empty one mean the same: the client gets the company's Klant group,
  // looked up below.
  std::vector<std::string> groups = body->group_ids.value_or(std::vector<std::string>{});
  if (groups.size() > kInviteGroupsMax) return core::fail(core::DomainError::validation("error.invite.invalid_group"));
  // This step only reads. It fills the captured group list with the default if needed, and any
  // refusal comes before the invitation is written or mailed.
  TRY(pool.with_connection([&](storage::Connection& connection) -> core::Result<void> {
    TRY(require_own_groups(connection, body->company_id));
    if (groups.empty()) {
      // The is_system condition keeps a group that the company itself happened to call Klant from
      // being taken for the built-in one.
      const auto klant = TRY(connection.query_text(
          "SELECT id FROM groups WHERE company_id = ?1 AND name = 'Klant' AND is_system = 1 LIMIT 1", body->company_id));
      if (!klant) return core::fail(core::DomainError::validation("error.invite.no_klant_group"));
      groups.push_back(*klant);
      return {};
    }
    // A group id of another company would grant nothing there but could name that company's
    // administrators' group; only the invited company's own groups are accepted.
    for (const auto& group : groups) {
      // The first id that is not found ends the whole request, so an invitation never holds just
      // part of the groups asked for.
      const auto found = TRY(connection.query_int("SELECT 1 FROM groups WHERE company_id = ?1 AND id = ?2",
                                                  body->company_id, group));
      if (!found) return core::fail(core::DomainError::not_found("Group", group));
    }
    return {};
  }));

  // Kept as text, because open_invitation compares it as text with the current time. Both sides
  // must keep coming from to_rfc3339.
  const std::string expires_at = core::now().plus_seconds(kInviteValiditySeconds).to_rfc3339();
  const std::string token = TRY(core::new_uuid_v4());
  // The ids are stored as one JSON array, such as ["g1","g2"]. They become memberships only at
  // acceptance, when each is looked up again.
  core::Json group_list = core::Json::array();
  for (const auto& group : groups) group_list.push(group);
  // Only the digest goes into the row. The plain token lives on in this call alone, for the link
  // and the response, and cannot be recovered from the database afterwards.
  TRY(pool.write([&](storage::Connection& connection) -> core::Result<void> {
    TRY(connection.execute(
        "INSERT INTO user_invites (token, company_id, email, display_name, group_ids_json, invited_by, expires_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
        token_digest(token), body->company_id, email, display_name, group_list.dump(), admin, expires_at));
    return {};
  }));

  // Trailing slashes are removed, however many there are, because the path appended below starts
  // with its own.
  std::string base = storage::get_setting(pool, "default", "public_base_url", "");
  while (!base.empty() && base.back() == '/') base.pop_back();
  const std::string link = base + "/klant-accept.html?token=" + token;
  // A company without a name setting appears in the mail under its id.
  const std::string company_name = storage::get_setting(pool, body->company_id, "company_name", body->company_id);
  // The result is kept instead of passed through TRY: the invitation is already stored, so a mail
  // that fails must not turn the request into an error.
  const auto sent = mail::send_email(pool, email, company_name + " \u2014 uitnodiging Quorvane klant-portal",
                                     invite_mail_body(display_name, company_name, link));
  // With "failed" the invitation is still valid. The response carries accept_url, so the
  // administrator can hand over the link in another way.
  const std::string mail_status = sent ? "sent" : "failed";
  if (!sent) core::log::warn("invite-mail mislukt: {}", sent.error().text());
  // The subject is the mail address, since there is no user id until the invitation is accepted.
  // The token stays out of the entry.
  http::write_audit_log(pool, body->company_id, "client_invite", "user", email,
                        fmt::format("mail={} expires={}", mail_status, expires_at));
  return http::Response::json(core::Json::object({
      {"status", "invited"},
      {"token", token},
      {"expires_at", expires_at},
      {"accept_url", link},
      {"mail_status", mail_status},
  }));
}

// Values copied out of the row, so that they remain usable after the statement and its connection
// are gone. The expiry is left out: open_invitation has already judged it.
struct Invitation {
  std::string company_id;
  std::string email;
  std::string display_name;
  // Still the raw JSON text; only accept_invite parses it.
  std::string group_ids_json;
  // Empty when the company's row no longer exists, because the query uses a left join with
  // COALESCE.
  std::string company_name;
};

// The open invitation of the token, or the refusal that says why there is none.
core::Result<Invitation> open_invitation(storage::Connection& connection, std::string_view token) {
  // The left join keeps a missing company from looking like an unknown token.
  auto statement = TRY(connection.prepare(
      "SELECT i.company_id, i.email, i.display_name, i.group_ids_json, i.expires_at, i.used_at, "
      "COALESCE(c.name, '') AS company_name FROM user_invites i LEFT JOIN companies c ON c.id = i.company_id "
      "WHERE i.token = ?1"));
  statement.bind_all(token_digest(token));
  // The order of the checks decides the message: an invitation that was used and has since expired
  // is reported as already used.
  if (!TRY(statement.step())) return core::fail(core::DomainError::validation("error.invite.unknown_token"));
  if (!statement.is_null("used_at")) return core::fail(core::DomainError::validation("error.invite.already_used"));
  // Text order equals time order as long as both strings have the same offset and precision. The
  // comparison is strict, so an invitation is still open at the exact moment of its expiry.
  if (TRY(statement.text("expires_at")) < core::now().to_rfc3339()) {
    return core::fail(core::DomainError::validation("error.invite.expired"));
  }
  Invitation invitation;
  invitation.company_id = TRY(statement.text("company_id"));
  invitation.email = TRY(statement.text("email"));
  invitation.display_name = TRY(statement.text("display_name"));
  invitation.group_ids_json = TRY(statement.text("group_ids_json"));
  invitation.company_name = TRY(statement.text("company_name"));
  return invitation;
}

// Lets the accept page show whom the link is for. It only reads, so opening the page repeatedly
// does not use up the invitation.
core::Result<http::Response> get_invite_info(const http::AppState& state, http::Request& request) {
  auto query = decode::decode_query<auth::TokenQuery>(request.query);
  if (!query) return http::rejection_response(query.error());
  auto invitation = TRY(state.pool->with_connection(
      [&](storage::Connection& connection) { return open_invitation(connection, query->token); }));
  // Invitation does not carry the expiry, so it is read separately. Should the row disappear
  // between the two reads, the answer holds an empty expires_at.
  auto expires = TRY(state.pool->with_connection([&](storage::Connection& connection) {
    return connection.query_text("SELECT expires_at FROM user_invites WHERE token = ?1", token_digest(query->token));
  }));
  return http::Response::json(core::Json::object({
      {"email", invitation.email},
      {"display_name", invitation.display_name},
      {"company_name", invitation.company_name},
      {"expires_at", expires.value_or("")},
  }));
}

// Turns an open invitation into an account with its company link and groups. The caller supplies
// only the token and a password; address, name, company and groups come from the stored row, so
// the accepting person cannot change them.
core::Result<http::Response> accept_invite(const http::AppState& state, http::Request& request) {
  auto body = decode::decode_body<auth::AcceptInviteBody>(request.header("content-type"), request.body);
  if (!body) return http::rejection_response(body.error());
  if (body->password.size() < kInvitePasswordBytesMin) {
    return core::fail(core::DomainError::validation("error.invite.password_too_short"));
  }
  storage::Pool& pool = *state.pool;
  // The checks are read once before the costly hash, and again inside the transaction that uses
  // the invitation, where the conditional update decides which of two concurrent acceptances wins.
  TRY(pool.with_connection([&](storage::Connection& connection) -> core::Result<void> {
    // The invitation itself is dropped here, as only a refusal matters: an unknown, used or
    // expired token costs no password hash.
    TRY(open_invitation(connection, body->token));
    return {};
  }));
  // The id, hash and time are prepared outside the transaction, which keeps the slow hash from
  // holding it open.
  const std::string user_id = TRY(core::new_uuid_v4());
  const std::string hash = TRY(core::hash_password(body->password));
  const std::string now = core::now().to_rfc3339();

  // Declared outside the lambda because the audit entry and the response need it after the commit.
  Invitation invitation;
  TRY(pool.transaction([&](storage::Connection& connection) -> core::Result<void> {
    invitation = TRY(open_invitation(connection, body->token));
    // An invitation made before user names were bounded may name a longer address, which could
    // never sign in.
    if (invitation.email.size() > auth::kUserNameBytesMax) {
      return core::fail(core::DomainError::validation("error.invite.invalid_email"));
    }
    // The number of changed rows is the verdict: 1 for the acceptance that set used_at, 0 for one
    // that came too late. Since it shares the transaction, a refusal further down also takes back
    // this mark and the invitation stays open.
    const auto used = TRY(connection.execute(
        "UPDATE user_invites SET used_at = ?1 WHERE token = ?2 AND used_at IS NULL", now, token_digest(body->token)));
    if (used != 1) return core::fail(core::DomainError::validation("error.invite.already_used"));
    if (TRY(connection.query_int("SELECT 1 FROM users WHERE username = ?1 LIMIT 1", invitation.email))) {
      return core::fail(core::DomainError::validation("error.invite.user_exists"));
    }
    // The address fills both username and email. The role is fixed here; what the client may do in
    // the company comes from the groups added below.
    TRY(connection.execute(
        "INSERT INTO users (id, username, password_hash, display_name, email, role) "
        "VALUES (?1, ?2, ?3, ?4, ?5, 'Readonly')",
        user_id, invitation.email, hash, invitation.display_name, invitation.email));
    TRY(connection.execute("INSERT OR IGNORE INTO user_companies (user_id, company_id) VALUES (?1, ?2)", user_id,
                           invitation.company_id));
    // A list that cannot be parsed does not stop the acceptance: the account is made without
    // memberships.
    const auto groups = core::Json::parse(invitation.group_ids_json, 64 * 1024);
    if (groups) {
      for (std::size_t i = 0; i < groups->size() && i < kInviteGroupsMax; ++i) {
        // Entries that are not strings are skipped, and the rest are still processed.
        const std::string* group = (*groups)[i].as_string();
        if (group == nullptr) continue;
        // A group deleted since the invitation grants nothing: no membership is written for it.
        TRY(connection.execute("INSERT OR IGNORE INTO user_groups (company_id, user_id, group_id) SELECT ?1, ?2, id "
                               "FROM groups WHERE company_id = ?1 AND id = ?3",
                               invitation.company_id, user_id, *group));
      }
    }
    return {};
  }));
  // Written after the commit, so a refused acceptance leaves no such entry.
  http::write_audit_log(pool, invitation.company_id, "client_invite_accepted", "user", user_id, invitation.email);
  return http::Response::json(core::Json::object({
      {"status", "activated"},
      {"user_id", user_id},
      {"username", invitation.email},
      {"company_id", invitation.company_id},
  }));
}

}  // namespace

void add_invitation_routes(http::Router& router, const std::shared_ptr<const http::AppState>& state) {
  using Fn = core::Result<http::Response> (*)(const http::AppState&, http::Request&);
  // The returned handler holds its own copy of the shared pointer, so the state lives as long as
  // the routes do. The reference to state is used only while this function runs.
  auto bind = [&state](Fn handler) {
    return [state, handler](http::Request& request) { return handler(*state, request); };
  };
  using namespace http::rights;
  // The invitation names its company in the body without the inviting administrator's own access
  // to it being asked: inviting is installation-wide administration.
  router.post("/invite-client", global(kUsersPermission).no_company(), bind(invite_client));
  router.get("/invite-info", open(), bind(get_invite_info));
  router.post("/accept-invite", open(), bind(accept_invite));
}

}  // namespace access_control
