// What a caller must be to use a route, declared where the route is registered. The frame reads
// these declarations and checks them; a handler never decides on its own who may call it, only
// (through http/admit.hpp) what its body adds to that.
//
//   router.get("/trial-balance", rights::signed_in(), ...);
//   router.post("/book", rights::key("booking.create").from_body(), ...);
//   router.del("/:id", rights::global("admin.users").no_company(), ...);
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace http {

// Where a route finds the company it works on.
enum class CompanySource : std::uint8_t {
  Query,     // the query's `company_id` ("default" when absent), checked on the head
  Body,      // the body's `company_id` over the query's, checked once the body is decoded
  BodyOnly,  // the body's `company_id` alone ("default" when absent); the route reads no query
  Path,      // the path's `:id` names the company, checked on the head
  None,      // the route works on no company (the caller's own account, the installation)
};

// What a request gets on a route that needs a session user when it comes with an API key alone.
enum class NoSessionAnswer : std::uint8_t {
  Unauthorized,      // 400 "error.unauthorized", as every permission check answers it
  AuthFailed,        // 401 "error.unauthorized"
  PermissionDenied,  // 403 "error.permission_denied"
  InvalidSession,    // 401 "error.auth.invalid_session": the key is taken for a session id that names none
};

class Rights {
 public:
  enum class Kind : std::uint8_t {
    Public,    // no credentials at all
    SignedIn,  // a session or an API key that may reach the route's company
    Key,       // and one of `keys` in that company (any of them, or every one where all_keys())
    Global,    // a session whose user holds the key in company "default"
  };

  Kind kind() const { return kind_; }
  CompanySource company() const { return company_; }
  const std::vector<std::string_view>& keys() const { return keys_; }
  // Kind Key: every one of keys() is needed, not one of them.
  bool all_keys() const { return all_keys_; }
  // What the handler asks beyond these rights for some requests, as the route reference shows it
  // after them (empty when it asks nothing more).
  std::string_view handler_asks() const { return handler_asks_; }
  bool needs_session() const { return session_only_; }
  NoSessionAnswer no_session_answer() const { return no_session_answer_; }
  // The keys are checked when the handler calls http::admit() after decoding its request, not on
  // the head: always for a company taken from the body, and where a refusal of the decoding must
  // come before the permission's.
  bool checked_after_decoding() const {
    return after_decoding_ || company_ == CompanySource::Body || company_ == CompanySource::BodyOnly;
  }

  Rights from_body() const { return with_company(CompanySource::Body); }
  Rights body_only() const { return with_company(CompanySource::BodyOnly); }
  Rights from_path() const { return with_company(CompanySource::Path); }
  Rights no_company() const { return with_company(CompanySource::None); }
  // A request by API key alone is refused, with `answer`.
  Rights session_only(NoSessionAnswer answer = NoSessionAnswer::Unauthorized) const;
  Rights after_decoding() const;
  // `note` (a string literal) says what the handler asks beyond the declaration, and when.
  Rights handler_also_asks(std::string_view note) const;

  // "public", "signed_in", "key:a|b" (one of them), "key:a&b" (both), "global:a", with ";session"
  // when a session is required.
  std::string text() const;
  // "query", "body", "body_only", "path", "none".
  std::string_view company_text() const;

 private:
  friend Rights make_rights(Kind kind, std::initializer_list<std::string_view> keys);
  friend Rights every_key(std::initializer_list<std::string_view> keys);
  Rights with_company(CompanySource company) const;

  Kind kind_ = Kind::SignedIn;
  CompanySource company_ = CompanySource::Query;
  bool session_only_ = false;
  bool after_decoding_ = false;
  NoSessionAnswer no_session_answer_ = NoSessionAnswer::Unauthorized;
  bool all_keys_ = false;
  // String literals of the permission catalogue; never owned.
  std::vector<std::string_view> keys_;
  std::string_view handler_asks_;
};

Rights make_rights(Rights::Kind kind, std::initializer_list<std::string_view> keys);
Rights every_key(std::initializer_list<std::string_view> keys);

namespace rights {

// No credentials: sign-in, set-up, invitations, the provider callbacks, the version.
inline Rights open() { return make_rights(Rights::Kind::Public, {}); }
// Every user of the company, read-only users included.
inline Rights signed_in() { return make_rights(Rights::Kind::SignedIn, {}); }
// One of the keys in the route's company. Keys are string literals.
inline Rights key(std::string_view key) { return make_rights(Rights::Kind::Key, {key}); }
inline Rights any_key(std::initializer_list<std::string_view> keys) { return make_rights(Rights::Kind::Key, keys); }
// Every one of the keys in the route's company.
inline Rights all_keys(std::initializer_list<std::string_view> keys) { return every_key(keys); }
// The key in company "default", for a session only: installation-wide administration.
inline Rights global(std::string_view key) { return make_rights(Rights::Kind::Global, {key}); }

}  // namespace rights

}  // namespace http
