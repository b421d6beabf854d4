// User names and passwords have one bound on every road that reads or sets them, enforced by the
// body reader: a longer value is refused with its plain-text 422 before the handler runs, so it
// reaches neither the login limiter nor a row. Over the real server, every road in one table.
#include "auth/requests.hpp"
#include "fixture.hpp"

namespace {

using namespace access_test;

// Sends each road a value just over its bound and then values that fill it, and tells from the
// reply whether the body reader or the handler answered. The table in the fixture supplies the
// request and the bound, so both passes run over the same roads. The passes must keep their order:
// the zero counts between them hold only while no request has got past the reader, and the second
// pass does reach the handlers. The bounds come from the server's own header, so the test follows
// them when they change.
constexpr std::size_t kName = auth::kUserNameBytesMax;
constexpr std::size_t kPassword = auth::kPasswordBytesMax;

// One endpoint and one bounded field of its body. An endpoint with two bounded fields has a row
// for each, so that only one value is too long at a time.
struct Road {
  const char* name;
  const char* method;
  const char* path;
  // The field's JSON name, which the refusal has to repeat.
  const char* field;
  std::size_t bound;
  // The body with `value` as the bounded field, written out as JSON text.
  std::function<std::string(const std::string& value)> body;
};

// Escapes nothing: the value goes into the body as it stands. That lets the test pass JSON escapes
// through, and means a value must not hold a bare quote or backslash.
std::string quoted(const std::string& value) { return "\"" + value + "\""; }

class NamePasswordBounds : public AccessApi {
 protected:
  // Sends the text exactly as the road wrote it instead of building it from a Json value, because
  // the expected column depends on each byte of the body.
  HttpResponse send(const Road& road, const std::string& value) {
    testing_support::HttpRequest request;
    request.method = road.method;
    request.target = road.path;
    request.headers = {{"content-type", "application/json"}};
    request.body = road.body(value);
    return client.send(request);
  }

  // The other fields hold short values that the reader accepts, so a 422 can only come from the
  // field under test.
  const std::vector<Road> roads = {
      {"login name", "POST", "/api/v1/auth/login", "username", kName,
       [](const std::string& v) { return R"({"username":)" + quoted(v) + R"(,"password":"x"})"; }},
      {"login password", "POST", "/api/v1/auth/login", "password", kPassword,
       [](const std::string& v) { return R"({"username":"admin","password":)" + quoted(v) + "}"; }},
      {"set-up name", "POST", "/api/v1/auth/setup", "username", kName,
       [](const std::string& v) { return R"({"username":)" + quoted(v) + R"(,"password":"geheim-1"})"; }},
      {"set-up password", "POST", "/api/v1/auth/setup", "password", kPassword,
       [](const std::string& v) { return R"({"username":"baas","password":)" + quoted(v) + "}"; }},
      {"forgotten password's address", "POST", "/api/v1/auth/forgot-password", "email", kName,
       [](const std::string& v) { return R"({"email":)" + quoted(v) + "}"; }},
      {"reset by code", "POST", "/api/v1/auth/reset-password-token", "new_password", kPassword,
       [](const std::string& v) { return R"({"token":"t","new_password":)" + quoted(v) + "}"; }},
      {"own password, current", "PUT", "/api/v1/auth/change-own-password", "current_password", kPassword,
       [](const std::string& v) { return R"({"current_password":)" + quoted(v) + R"(,"new_password":"nieuw-1"})"; }},
      {"own password, new", "PUT", "/api/v1/auth/change-own-password", "new_password", kPassword,
       [](const std::string& v) { return R"({"current_password":"x","new_password":)" + quoted(v) + "}"; }},
      {"second factor set-up", "POST", "/api/v1/auth/totp/setup", "password", kPassword,
       [](const std::string& v) { return R"({"password":)" + quoted(v) + "}"; }},
      {"second factor verify", "POST", "/api/v1/auth/totp/verify", "password", kPassword,
       [](const std::string& v) { return R"({"code":"123456","password":)" + quoted(v) + "}"; }},
      {"second factor off", "POST", "/api/v1/auth/totp/disable", "password", kPassword,
       [](const std::string& v) { return R"({"password":)" + quoted(v) + "}"; }},
      {"new user's name", "POST", "/api/v1/auth/users", "username", kName,
       [](const std::string& v) {
         return R"({"username":)" + quoted(v) + R"(,"password":"geheim-1","display_name":"B","groups":["g"]})";
       }},
      {"new user's password", "POST", "/api/v1/auth/users", "password", kPassword,
       [](const std::string& v) {
         return R"({"username":"bea","password":)" + quoted(v) + R"(,"display_name":"B","groups":["g"]})";
       }},
      {"password set by an administrator", "PUT", "/api/v1/auth/users/password", "new_password", kPassword,
       [](const std::string& v) { return R"({"user_id":"u","new_password":)" + quoted(v) + "}"; }},
      {"invited address (the client's name)", "POST", "/api/v1/auth/invite-client", "email", kName,
       [](const std::string& v) { return R"({"company_id":"acme","email":)" + quoted(v) + R"(,"display_name":"K"})"; }},
      {"invitation's password", "POST", "/api/v1/auth/accept-invite", "password", kPassword,
       [](const std::string& v) { return R"({"token":"t","password":)" + quoted(v) + "}"; }},
  };
};

TEST_F(NamePasswordBounds, ALongerValueIsRefusedByTheBodyReaderBeforeAnyWork) {
  const std::string data = "Failed to deserialize the JSON body into the target type: ";
  // The fixture has users of its own, so the test compares with this count and not with zero.
  const std::int64_t users_before = count("SELECT COUNT(*) FROM users");
  for (const Road& road : roads) {
    // One byte over, in ASCII and in two-byte characters: the bound counts bytes.
    for (const std::string& value : {std::string(road.bound + 1, 'a'), [&] {
                                       // Adds two bytes at a time until the bound is passed: a
                                       // bound of 10 would give 12 bytes but only 6 characters,
                                       // which a check that counted characters would let through.
                                       std::string text;
                                       while (text.size() <= road.bound) text += "\u00e9";
                                       return text;
                                     }()}) {
      auto reply = send(road, value);
      const std::string body = road.body(value);
      // The column, counted from 1 in bytes, is that of the value's closing quote. For the login
      // name, `{"username":"` takes 13 bytes, so a value of n bytes ends at column 13 + n + 1. The
      // search cannot hit an earlier field, as those are far shorter than the value.
      const std::size_t column = body.find(value) + value.size() + 1;
      EXPECT_EQ(reply.status, 422) << road.name;
      EXPECT_EQ(reply.header("content-type"), "text/plain; charset=utf-8") << road.name;
      // The refusal names the field, the length it came with and the bound.
      EXPECT_EQ(reply.body, data + road.field + ": invalid length " + std::to_string(value.size()) +
                                ", expected at most " + std::to_string(road.bound) + " bytes at line 1 column " +
                                std::to_string(column))
          << road.name;
    }
  }
  // Nothing counted, nothing stored, nothing audited.
  EXPECT_EQ(server().state()->login_limiter->key_count(), 0u);
  // The refusals come before any handler, so even roads that would normally leave an audit entry
  // have left none.
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM users"), users_before);
  EXPECT_EQ(count("SELECT COUNT(*) FROM user_invites"), 0);

  // At the bound itself, written with escapes as well, every road reads the body and its
  // handler answers.
  for (const Road& road : roads) {
    std::string escaped;
    // Each escape is six bytes in the body and two once decoded. With a bound of 10 that is 5
    // escapes, 30 bytes of text and a value of 10 bytes, so the bound has to be measured on the
    // decoded value.
    for (std::size_t i = 0; i < road.bound / 2; ++i) escaped += "\\u00e9";
    for (const std::string& value : {std::string(road.bound, 'a'), escaped}) {
      auto reply = send(road, value);
      // The handlers may still refuse, for instance an unknown token, so no exact status is
      // expected: only the reader's 422 and its plain text must be absent.
      EXPECT_NE(reply.status, 422) << road.name << ": " << reply.body.substr(0, 200);
      EXPECT_NE(reply.header("content-type"), "text/plain; charset=utf-8") << road.name;
    }
  }
}

}  // namespace
