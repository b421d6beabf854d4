// The request records of the login area (/api/v1/auth) and the identity-provider area
// (/api/v1/oauth). The user, API-key and invitation routes that share /api/v1/auth read their
// records from here too. Decoding checks shape, and the length of names and passwords, only:
// values reach the handlers untrimmed.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "decode/record.hpp"

namespace auth {

// The longest user name and password that any road reads or sets: the login, the first-run
// set-up, the password reset, the second factor's routes, user creation, passwords set by an
// administrator, the own password change, and invitations (whose address becomes the client's
// user name). A longer value is refused by the body reader, before any limiter, hash or row:
// nothing a client sends as a name is kept at more than this size. 254 bytes is the longest mail
// address that mail can carry, and names are often addresses.
inline constexpr std::size_t kUserNameBytesMax = 254;
inline constexpr std::size_t kPasswordBytesMax = 1024;

// ---- sign-in, set-up and the own account ----------------------------------------------------

struct LoginRequest {
  std::string username;
  std::string password;
};
constexpr auto describe(decode::Tag<LoginRequest>) {
  using R = LoginRequest;
  return decode::record<R>("LoginRequest", decode::required("username", &R::username).at_most_bytes(kUserNameBytesMax),
                           decode::required("password", &R::password).at_most_bytes(kPasswordBytesMax));
}

struct SetupBody {
  std::string username;
  std::string password;
  std::optional<std::string> display_name;
};
constexpr auto describe(decode::Tag<SetupBody>) {
  using R = SetupBody;
  return decode::record<R>("SetupBody", decode::required("username", &R::username).at_most_bytes(kUserNameBytesMax),
                           decode::required("password", &R::password).at_most_bytes(kPasswordBytesMax),
                           decode::defaulted("display_name", &R::display_name));
}

struct ChangeOwnPasswordBody {
  std::string current_password;
  std::string new_password;
};
constexpr auto describe(decode::Tag<ChangeOwnPasswordBody>) {
  using R = ChangeOwnPasswordBody;
  return decode::record<R>(
      "ChangeOwnPasswordBody",
      decode::required("current_password", &R::current_password).at_most_bytes(kPasswordBytesMax),
      decode::required("new_password", &R::new_password).at_most_bytes(kPasswordBytesMax));
}

struct ChangeLocaleBody {
  std::string locale;
};
constexpr auto describe(decode::Tag<ChangeLocaleBody>) {
  using R = ChangeLocaleBody;
  return decode::record<R>("ChangeLocaleBody", decode::required("locale", &R::locale));
}

// ---- password reset by mailed code ----------------------------------------------------------

struct ForgotPasswordBody {
  std::string email;
};
constexpr auto describe(decode::Tag<ForgotPasswordBody>) {
  using R = ForgotPasswordBody;
  // The address is looked up as an invited client's user name would be.
  return decode::record<R>("ForgotPasswordBody", decode::required("email", &R::email).at_most_bytes(kUserNameBytesMax));
}

struct ResetPasswordTokenBody {
  std::string token;
  std::string new_password;
};
constexpr auto describe(decode::Tag<ResetPasswordTokenBody>) {
  using R = ResetPasswordTokenBody;
  return decode::record<R>("ResetPasswordTokenBody", decode::required("token", &R::token),
                           decode::required("new_password", &R::new_password).at_most_bytes(kPasswordBytesMax));
}

// ---- second factor --------------------------------------------------------------------------

// Every change of the second factor asks the account's password again: a session alone, stolen
// perhaps, must not be enough to put another authenticator on the account or take it off.
struct TotpSetupBody {
  std::string password;
};
constexpr auto describe(decode::Tag<TotpSetupBody>) {
  using R = TotpSetupBody;
  return decode::record<R>("TotpSetupBody",
                           decode::required("password", &R::password).at_most_bytes(kPasswordBytesMax));
}

struct TotpVerifyBody {
  std::string code;  // codes travel as strings: a leading zero is part of the code
  std::string password;
};
constexpr auto describe(decode::Tag<TotpVerifyBody>) {
  using R = TotpVerifyBody;
  return decode::record<R>("TotpVerifyBody", decode::required("code", &R::code),
                           decode::required("password", &R::password).at_most_bytes(kPasswordBytesMax));
}

struct TotpDisableBody {
  std::string password;
};
constexpr auto describe(decode::Tag<TotpDisableBody>) {
  using R = TotpDisableBody;
  return decode::record<R>("TotpDisableBody",
                           decode::required("password", &R::password).at_most_bytes(kPasswordBytesMax));
}

struct TotpLoginBody {
  std::string session_id;
  std::string code;
};
constexpr auto describe(decode::Tag<TotpLoginBody>) {
  using R = TotpLoginBody;
  return decode::record<R>("TotpLoginBody", decode::required("session_id", &R::session_id),
                           decode::required("code", &R::code));
}

// ---- identity providers ---------------------------------------------------------------------

struct SaveProviderBody {
  std::string id;
  std::string name;
  bool enabled = false;
  std::string issuer_url;
  std::string client_id;
  std::string client_secret;
  std::optional<std::string> scopes;
  std::optional<bool> auto_create_users;
  std::optional<std::string> default_role;
};
constexpr auto describe(decode::Tag<SaveProviderBody>) {
  using R = SaveProviderBody;
  return decode::record<R>("SaveProviderBody", decode::required("id", &R::id), decode::required("name", &R::name),
                           decode::required("enabled", &R::enabled), decode::required("issuer_url", &R::issuer_url),
                           decode::required("client_id", &R::client_id),
                           decode::required("client_secret", &R::client_secret),
                           decode::optional("scopes", &R::scopes),
                           decode::optional("auto_create_users", &R::auto_create_users),
                           decode::optional("default_role", &R::default_role));
}

// ---- users, API keys and invitations --------------------------------------------------------

struct CreateUserBody {
  std::string username;
  std::string password;
  std::string display_name;
  std::optional<std::vector<std::string>> companies;
  std::vector<std::string> groups;
};
constexpr auto describe(decode::Tag<CreateUserBody>) {
  using R = CreateUserBody;
  return decode::record<R>("CreateUserBody",
                           decode::required("username", &R::username).at_most_bytes(kUserNameBytesMax),
                           decode::required("password", &R::password).at_most_bytes(kPasswordBytesMax),
                           decode::required("display_name", &R::display_name),
                           decode::defaulted("companies", &R::companies), decode::defaulted("groups", &R::groups));
}

struct UpdateUserBody {
  std::string id;
  std::optional<std::string> display_name;
  std::optional<bool> active;
  std::optional<std::string> email;
};
constexpr auto describe(decode::Tag<UpdateUserBody>) {
  using R = UpdateUserBody;
  return decode::record<R>("UpdateUserBody", decode::required("id", &R::id),
                           decode::optional("display_name", &R::display_name), decode::optional("active", &R::active),
                           decode::optional("email", &R::email));
}

struct SetUserGroupsBody {
  std::string user_id;
  std::string company_id = "default";
  std::vector<std::string> groups;
};
constexpr auto describe(decode::Tag<SetUserGroupsBody>) {
  using R = SetUserGroupsBody;
  return decode::record<R>("SetUserGroupsBody", decode::required("user_id", &R::user_id),
                           decode::defaulted("company_id", &R::company_id), decode::required("groups", &R::groups));
}

struct ChangePasswordBody {
  std::string user_id;
  std::string new_password;
};
constexpr auto describe(decode::Tag<ChangePasswordBody>) {
  using R = ChangePasswordBody;
  return decode::record<R>("ChangePasswordBody", decode::required("user_id", &R::user_id),
                           decode::required("new_password", &R::new_password).at_most_bytes(kPasswordBytesMax));
}

struct AdminResetPasswordBody {
  std::string user_id;
};
constexpr auto describe(decode::Tag<AdminResetPasswordBody>) {
  using R = AdminResetPasswordBody;
  return decode::record<R>("AdminResetPasswordBody", decode::required("user_id", &R::user_id));
}

struct SetCompaniesBody {
  std::string user_id;
  std::vector<std::string> companies;
};
constexpr auto describe(decode::Tag<SetCompaniesBody>) {
  using R = SetCompaniesBody;
  return decode::record<R>("SetCompaniesBody", decode::required("user_id", &R::user_id),
                           decode::required("companies", &R::companies));
}

struct CreateApiKeyBody {
  std::string name;
  std::string company_id;
  std::optional<std::string> user_id;
};
constexpr auto describe(decode::Tag<CreateApiKeyBody>) {
  using R = CreateApiKeyBody;
  return decode::record<R>("CreateApiKeyBody", decode::required("name", &R::name),
                           decode::required("company_id", &R::company_id), decode::optional("user_id", &R::user_id));
}

struct InviteClientBody {
  std::string company_id;
  std::string email;
  std::string display_name;
  std::optional<std::vector<std::string>> group_ids;
};
constexpr auto describe(decode::Tag<InviteClientBody>) {
  using R = InviteClientBody;
  // The address becomes the client's user name when the invitation is accepted.
  return decode::record<R>("InviteClientBody", decode::required("company_id", &R::company_id),
                           decode::required("email", &R::email).at_most_bytes(kUserNameBytesMax),
                           decode::required("display_name", &R::display_name),
                           decode::defaulted("group_ids", &R::group_ids));
}

struct AcceptInviteBody {
  std::string token;
  std::string password;
};
constexpr auto describe(decode::Tag<AcceptInviteBody>) {
  using R = AcceptInviteBody;
  return decode::record<R>("AcceptInviteBody", decode::required("token", &R::token),
                           decode::required("password", &R::password).at_most_bytes(kPasswordBytesMax));
}

// The query of the invitation lookup (decode::decode_query).
struct TokenQuery {
  std::string token;
};
constexpr auto describe(decode::Tag<TokenQuery>) {
  using R = TokenQuery;
  return decode::record<R>("TokenQuery", decode::required("token", &R::token));
}

// ---- sign-in through an identity provider -----------------------------------------------------

struct OAuthLoginQuery {
  std::string provider;
  std::optional<std::string> redirect_uri;
};
constexpr auto describe(decode::Tag<OAuthLoginQuery>) {
  using R = OAuthLoginQuery;
  return decode::record<R>("OAuthLoginQuery", decode::required("provider", &R::provider),
                           decode::optional("redirect_uri", &R::redirect_uri));
}

struct OAuthCallbackQuery {
  std::string code;
  std::optional<std::string> state;
};
constexpr auto describe(decode::Tag<OAuthCallbackQuery>) {
  using R = OAuthCallbackQuery;
  return decode::record<R>("OAuthCallbackQuery", decode::required("code", &R::code),
                           decode::optional("state", &R::state));
}

}  // namespace auth
